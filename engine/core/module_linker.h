// Module linker: loads the native code modules that the virus database
// carries (images "VPSU" and "VPSE", see module_abi.h) into memory of this
// process, applies their relocations, resolves their imports by module and
// symbol name, runs their init entry and unloads them when their last user
// releases them.
//
// The engine takes part on both sides: it offers the built-in export module
// "*runtime" (file services over the object the macro test scans) and it
// imports the nine entry points of the module "*engine" through a built-in
// import group.
//
// Everything an image says is checked before it is used: sizes, relocation
// offsets, the descriptor, every pointer of the descriptor, of the import
// groups, the symbol and export tables and every string lie inside the
// loaded image; the import chain cannot loop; the descriptor must carry the
// name it was asked for. A module that fails any check is not run.
//
// Module memory is private anonymous memory, writable while it is loaded and
// linked, and readable, writable and executable from just before its init
// runs (a module keeps its globals in its image, and unlinking writes into
// it). It is cleared before it is released.
//
// The linker takes no lock: it runs only from the macro test's Create,
// Attach and destructor, which the object set calls under its database lock.
#pragma once

#include "module_abi.h"
#include "vl_types.h"

class CGenericFile;

// Answers the image of the module-table entry name (without its "*"), and in
// *available the bytes from the image's start to the end of the block that
// holds it; *cookie goes to the free callback. Null when there is none.
typedef const u8* (*ModuleLoadCallback)(const char* name, void** cookie, u32* available);
typedef void (*ModuleFreeCallback)(void* cookie);

// Stores the callbacks, lists "*runtime" (unless a module of that name is
// listed) and links the "*engine" group. 0 on success, 1 when the engine
// module cannot be loaded or linked; the "*engine" slots then hold the
// do-nothing stub again and nothing stays referenced by the group.
int ModuleInit(ModuleLoadCallback load, ModuleFreeCallback release);
// Unlinks the "*engine" group, which releases the engine module.
void ModuleUninit();

// Internal steps, open for the tests.
VlModuleDescriptor* ModuleLoad(const char* name);
VlModuleDescriptor* ModuleFindOrLoad(const char* name, u32 enabled);
void* ModuleFindSymbol(const VlModuleDescriptor* module, u32 enabled, const char* name);
bool ModuleLink(VlImportGroup* first);
void ModuleUnlink(VlImportGroup* first);
void ModuleRelease(VlModuleDescriptor* module, u32 enabled);
void ModuleUnload(VlModuleDescriptor* module);
// False when a module of the same name is listed already (the list is then
// unchanged).
bool ModuleListAdd(VlModuleDescriptor* descriptor, void* base);
void ModuleListRemove(VlModuleDescriptor* descriptor);
void ModuleDescramble(u8* code, u32 length, u32 counter, u32 second);
// Page-granular private memory, readable and writable; null when none.
void* ModuleAllocExec(u32 size);
// Makes the block readable, writable and executable. False when the system
// refuses executable memory.
bool ModuleMakeExec(void* block);
// Clears the block and releases it.
void ModuleFreeExec(void* block);

// The first listed module (for tests and diagnostics).
VlModuleDescriptor* ModuleListHead();
// The listed module of that name, without taking a reference.
VlModuleDescriptor* ModuleFind(const char* name);
// The built-in "*runtime" descriptor.
VlModuleDescriptor* ModuleRuntime();

// The file object that the "*runtime" file services of this thread accept;
// any other file argument gets -1. The macro test sets it around each run
// of engineMain and clears it (null) afterwards.
void ModuleSetCurrentFile(CGenericFile* file);
CGenericFile* ModuleGetCurrentFile();

// Calls of the "*engine" slots (the stub answers 0 while they are unlinked).
// Every call goes through the carried-code thunk.
u32 EngineCallThreadStart(u32 tag, VlModuleCallback callback, void* context);
u32 EngineCallThreadStop(u32 thread);
u32 EngineCallMain(u32 thread, u32 argument, u32 mode);
u32 EngineCallThreadGetParameter(u32 thread, u32 code, u32* value);
u32 EngineCallGlobalGetParameter(u32 code, u32* value);
// Slot i of the "*engine" group (order of VL_ENGINE_ENTRY_NAMES), for tests.
void* EngineSlot(u32 index);
// The do-nothing stub that fills unlinked "*engine" slots.
void* EngineStub();

// The carried-code thunk (module_call.S).
extern "C" u32 VlCallCarried(const void* entry, u32 a, u32 b, u32 c, u32 d);

// Whether the code that a database block carries may be run in this
// process: 0, or 13 when it may not. A segment key is predictable, so a
// block this process did not build could have been planted: the segment
// behind view (null: a block built here from the file, no segment check)
// must have been created by root or this effective user and be writable by
// neither group nor others. Besides, the key file and the database file
// ("400.vps" in the base and in the data directory, where they exist) and
// their directories must belong to root or this effective user and be
// writable by neither group nor others.
int CarriedCodeSourceCheck(const void* view);
