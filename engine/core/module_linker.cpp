#include "module_linker.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generic_file.h"
#include "os_file.h"
#include "os_shm.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "vl_globals.h"

// Entry points that carried code calls: they may be reached with any stack
// alignment, and no exception may unwind into code that has no unwind data.
#define VL_CARRIED_ENTRY __attribute__((cdecl, force_align_arg_pointer))

static_assert(VL_MODULE_KEY_TABLE[0] != 0, "the descrambling key needs a non-zero byte");

namespace {

// Process-global linker state. Plain words only: the engine has no static
// objects that need construction.
VlModuleDescriptor* g_moduleList = nullptr;
// Receives a module name without its leading "*" and gives the image, a cookie and the number of
// readable bytes. Both callbacks are set by ModuleInit; without this one nothing can be loaded.
ModuleLoadCallback g_loadCallback = nullptr;
ModuleFreeCallback g_freeCallback = nullptr;
// Nesting of ModuleLoad through imports of imports. Each nested module is a
// distinct listed module, so a real chain is short; the bound keeps a crafted
// table from exhausting the stack.
u32 g_loadDepth = 0;
const u32 kMaxLoadDepth = 16;

// Per thread, so runs on different threads cannot reach each other's file. While it is null, read,
// write, tell and lseek answer with their failure values.
thread_local CGenericFile* t_currentFile = nullptr;

// --- "*engine" import group ---------------------------------------------------------

void* g_engineSlots[VL_ENGINE_ENTRY_COUNT] = {};
VlModuleSymbol g_engineSymbols[VL_ENGINE_ENTRY_COUNT] = {
    {"engineThreadStart", &g_engineSlots[0]},
    {"engineThreadStop", &g_engineSlots[1]},
    {"engineMain", &g_engineSlots[2]},
    {"engineThreadSetParameter", &g_engineSlots[3]},
    {"engineGlobalSetParameter", &g_engineSlots[4]},
    {"engineThreadGetParameter", &g_engineSlots[5]},
    {"engineGlobalGetParameter", &g_engineSlots[6]},
    {"engineThreadSetParameters", &g_engineSlots[7]},
    {"engineGlobalSetParameters", &g_engineSlots[8]},
};
// A static group with no successor. Its resolved word doubles as the "already linked" mark that
// ModuleInit tests, and its default value stays null until ModuleInit stores the stub there.
VlImportGroup g_engineGroup = {"*engine", nullptr, VL_ENGINE_ENTRY_COUNT, nullptr, 1, nullptr, g_engineSymbols};
enum { SLOT_THREAD_START = 0, SLOT_THREAD_STOP = 1, SLOT_MAIN = 2, SLOT_THREAD_GET = 5, SLOT_GLOBAL_GET = 6 };

// Stands in for all nine entry points although it takes no arguments, because under cdecl the
// caller pops them. Its 0 reads as a failed engineThreadStart.
u32 VL_CARRIED_ENTRY EngineStubEntry() noexcept { return 0; }

// --- "*runtime" services ------------------------------------------------------------

// The only file the services of this thread accept (see ModuleSetCurrentFile).
CGenericFile* CheckedFile(void* file)
{
    // The module's pointer is only compared, never followed, so a stale or invented value gives
    // null instead of a bad access.
    CGenericFile* current = t_currentFile;
    return current && file == current ? current : nullptr;
}

// A request for 0 bytes becomes 1, so a null answer can only mean that memory ran out.
void* VL_CARRIED_ENTRY RtMalloc(u32 size) noexcept { return std::malloc(size ? size : 1); }

void VL_CARRIED_ENTRY RtFree(void* block) noexcept { std::free(block); }

i32 VL_CARRIED_ENTRY RtOpen(const char*, u32) noexcept { return -1; }

i32 VL_CARRIED_ENTRY RtRead(void* file, void* buffer, u32 count) noexcept
{
    try {
        CGenericFile* f = CheckedFile(file);
        if (!f || !buffer)
            return -1;
        // The answer is a signed word, so the count is capped at the largest value it can carry;
        // the module sees a short read.
        if (count > 0x7FFFFFFFu)
            count = 0x7FFFFFFFu;
        // Answered before the file is asked, so an empty read does not depend on how the file
        // object treats a zero count.
        if (count == 0)
            return 0;
        // Read takes the wanted count through n, and n is what the module is told afterwards.
        u32 n = count;
        if (f->Read(static_cast<u8*>(buffer), &n))
            return static_cast<i32>(n);
        // The end of the object is not a failure: the reader sees 0 bytes.
        if (f->GetLastError() == static_cast<u32>(OS_ERR_PAST_END))
            return 0;
        return -1;
    } catch (...) {
        return -1;
    }
}

i32 VL_CARRIED_ENTRY RtWrite(void* file, const void* buffer, u32 count) noexcept
{
    try {
        CGenericFile* f = CheckedFile(file);
        if (!f || !buffer)
            return -1;
        // Refused rather than capped as in RtRead: the length written could not be reported in the
        // signed answer.
        if (count > 0x7FFFFFFFu)
            return -1;
        u32 n = count;
        if (!f->Write(static_cast<const u8*>(buffer), &n))
            return -1;
        return static_cast<i32>(n);
    } catch (...) {
        return -1;
    }
}

i32 VL_CARRIED_ENTRY RtClose(void*) noexcept { return 0; }

u32 VL_CARRIED_ENTRY RtTell(void* file) noexcept
{
    CGenericFile* f = CheckedFile(file);
    return f ? static_cast<u32>(f->GetPosition()) : 0xFFFFFFFFu;
}

u32 VL_CARRIED_ENTRY RtLseek(void* file, i32 offset, u32 origin) noexcept
{
    try {
        CGenericFile* f = CheckedFile(file);
        if (!f || origin > 2)
            return 0xFFFFFFFFu;
        // Origin 0 counts from the start, 1 from the current position, 2 from the end. With a size
        // of 100, offset -10 and origin 2 give the target 90; offset -101 gives -1 and is refused.
        i64 base = 0;
        if (origin == 1)
            base = static_cast<i64>(f->GetPosition());
        else if (origin == 2)
            base = static_cast<i64>(f->GetSize());
        const i64 target = base + offset;
        // Like lseek: a position before the start is refused and nothing moves.
        if (target < 0)
            return 0xFFFFFFFFu;
        // A position at or past the end is kept (Seek answers false then).
        f->SeekTo(static_cast<u64>(target));
        // Read back from the file rather than taken from target, so the module learns where the
        // file really stands.
        return static_cast<u32>(f->GetPosition());
    } catch (...) {
        return 0xFFFFFFFFu;
    }
}

// Shared by the 13 exports from "diropen" on. They must exist because ModuleLink fails on a
// missing symbol; the 0 also reads as a null pointer.
u32 VL_CARRIED_ENTRY RtNothing() noexcept { return 0; }

VlModuleExport g_runtimeExports[VL_RUNTIME_EXPORT_COUNT] = {
    {"malloc", nullptr},     {"free", nullptr},        {"open", nullptr},
    {"read", nullptr},       {"write", nullptr},       {"close", nullptr},
    {"tell", nullptr},       {"lseek", nullptr},       {"diropen", nullptr},
    {"dirread", nullptr},    {"dirclose", nullptr},    {"move", nullptr},
    {"unlink", nullptr},     {"createtemp", nullptr},  {"opensectordevice", nullptr},
    {"readsector", nullptr}, {"writesector", nullptr}, {"closesectordevice", nullptr},
    {"openmemory", nullptr}, {"getmemory", nullptr},   {"closememory", nullptr},
};
VlModuleDescriptor g_runtime = {
    "*runtime", nullptr, 0, nullptr, nullptr, nullptr, nullptr, VL_RUNTIME_EXPORT_COUNT, g_runtimeExports};

template <typename Fn>
void* Address(Fn fn)
{
    return reinterpret_cast<void*>(fn);
}

void FillRuntimeExports()
{
    void* const addresses[VL_RUNTIME_EXPORT_COUNT] = {
        Address(&RtMalloc),  Address(&RtFree),    Address(&RtOpen),    Address(&RtRead),    Address(&RtWrite),
        Address(&RtClose),   Address(&RtTell),    Address(&RtLseek),   Address(&RtNothing), Address(&RtNothing),
        Address(&RtNothing), Address(&RtNothing), Address(&RtNothing), Address(&RtNothing), Address(&RtNothing),
        Address(&RtNothing), Address(&RtNothing), Address(&RtNothing), Address(&RtNothing), Address(&RtNothing),
        Address(&RtNothing),
    };
    for (u32 i = 0; i < VL_RUNTIME_EXPORT_COUNT; ++i)
        g_runtimeExports[i].address = addresses[i];
}

// --- Image checks -------------------------------------------------------------------

// The loaded code image [base, base + size): every address that the linker
// follows or writes through must lie inside it.
struct ImageBounds {
    uintptr_t base;
    u32 size;

    // length bytes at address, 4-aligned when aligned is set.
    bool Holds(const void* address, u64 length, bool aligned) const
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(address);
        if (a < base || (aligned && (a & 3) != 0))
            return false;
        // The subtraction cannot wrap after the test above, and the sum is made in 64 bits. With
        // size 0x100, 4 bytes at offset 0xFC just fit; 5 do not.
        return static_cast<u64>(a - base) + length <= size;
    }
    bool HoldsString(const char* text) const
    {
        if (!Holds(text, 1, false))
            return false;
        // The search for the NUL stops at the end of the image, so a string that passes can later
        // be given to strcmp without running past it.
        const uintptr_t left = base + size - reinterpret_cast<uintptr_t>(text);
        return std::memchr(text, 0, left) != nullptr;
    }
};

// Checks the relocated descriptor and everything it reaches. Clears the
// resolved-module word of every import group (the image's value is not
// trusted). False refuses the module.
bool CheckDescriptor(const ImageBounds& image, VlModuleDescriptor* d, const char* name)
{
    // The caller has already placed the descriptor itself inside the image. The string test comes
    // first because strcmp needs a terminated name; the name compared includes the "*".
    if (!image.HoldsString(d->name) || std::strcmp(d->name, name) != 0)
        return false;
    // init and fini may be null; otherwise only the first byte of the entry point is required to
    // lie inside the image.
    if (d->init && !image.Holds(reinterpret_cast<const void*>(d->init), 1, false))
        return false;
    if (d->fini && !image.Holds(reinterpret_cast<const void*>(d->fini), 1, false))
        return false;
    // An export is two 32-bit pointers, 8 bytes. The product is made in 64 bits, so a huge count
    // cannot wrap to a small length.
    if (d->exportCount != 0 && !image.Holds(d->exports, static_cast<u64>(d->exportCount) * 8, true))
        return false;
    for (u32 i = 0; i < d->exportCount; ++i) {
        if (!image.HoldsString(d->exports[i].name) || !image.Holds(d->exports[i].address, 1, false))
            return false;
    }
    // Every group takes 28 bytes of the image, so a longer chain loops.
    const u32 maxGroups = image.size / sizeof(VlImportGroup);
    u32 groups = 0;
    for (VlImportGroup* g = d->imports; g; g = g->next) {
        // The bounds test precedes any use of the group's fields. The count ends a circular chain:
        // an image of 280 bytes allows 10 groups, and the 11th step is refused.
        if (++groups > maxGroups || !image.Holds(g, sizeof(VlImportGroup), true))
            return false;
        if (!image.HoldsString(g->module) || std::strcmp(g->module, name) == 0)
            return false;  // a module cannot import itself
        if (g->symbolCount != 0 && !image.Holds(g->symbols, static_cast<u64>(g->symbolCount) * 8, true))
            return false;
        for (u32 i = 0; i < g->symbolCount; ++i) {
            // The linker writes a pointer through slot, so all four bytes must lie inside the
            // image, not just the first.
            if (!image.HoldsString(g->symbols[i].name) || !image.Holds(g->symbols[i].slot, 4, true))
                return false;
        }
        // ModuleUnlink releases whatever resolved points to; after this only ModuleLink can have
        // set it.
        g->resolved = nullptr;
    }
    return true;
}

void FreeImage(void* cookie)
{
    // ModuleLoad comes here even when the load callback gave no image, so the free callback must
    // accept the cookie as it then stands, null if it was never set.
    if (g_freeCallback)
        g_freeCallback(cookie);
}

// Takes a module out of the process after a failed link: its groups are
// unlinked (releasing what they resolved), it leaves the list, its memory is
// cleared and released.
void DiscardModule(VlModuleDescriptor* d, void* code)
{
    // The descriptor and its groups lie in the code block, so both steps must precede the freeing.
    // fini is not called, because init has not run yet.
    ModuleUnlink(d->imports);
    ModuleListRemove(d);
    ModuleFreeExec(code);
}

}  // namespace

// --- Loading ----------------------------------------------------------------------------

VlModuleDescriptor* ModuleLoad(const char* name)
{
    if (!name || name[0] != '*' || !g_loadCallback || g_loadDepth >= kMaxLoadDepth)
        return nullptr;
    void* cookie = nullptr;
    u32 available = 0;
    const u8* image = g_loadCallback(name + 1, &cookie, &available);
    if (!image || available < 12) {
        FreeImage(cookie);
        return nullptr;
    }
    const u32 magic = LoadLe32(image);
    if (magic != VL_MODULE_MAGIC_PLAIN && magic != VL_MODULE_MAGIC_SCRAMBLED) {
        FreeImage(cookie);
        return nullptr;
    }
    const u32 n = LoadLe32(image + 8);
    // Header, code image, descriptor offset and relocation count, then R words.
    if (12 + static_cast<u64>(n) + 8 > available || n < sizeof(VlModuleDescriptor)) {
        FreeImage(cookie);
        return nullptr;
    }
    const u32 descriptorOffset = LoadLe32(image + 12 + n);
    const u32 relocCount = LoadLe32(image + 16 + n);
    if (20 + static_cast<u64>(n) + 4 * static_cast<u64>(relocCount) > available ||
        static_cast<u64>(descriptorOffset) + sizeof(VlModuleDescriptor) > n || (descriptorOffset & 3) != 0) {
        FreeImage(cookie);
        return nullptr;
    }
    const u8* relocs = image + 20 + n;
    for (u32 i = 0; i < relocCount; ++i) {
        if (LoadLe32(relocs + 4 * i) > n - 4) {
            FreeImage(cookie);
            return nullptr;
        }
    }
    u8* code = static_cast<u8*>(ModuleAllocExec(n));
    if (!code) {
        FreeImage(cookie);
        return nullptr;
    }
    std::memcpy(code, image + 12, n);
    if (magic == VL_MODULE_MAGIC_SCRAMBLED)
        ModuleDescramble(code, n, 0, 0);
    const u32 base = static_cast<u32>(reinterpret_cast<uintptr_t>(code));
    for (u32 i = 0; i < relocCount; ++i) {
        u8* word = code + LoadLe32(relocs + 4 * i);
        const u32 value = LoadLe32(word) + base;
        std::memcpy(word, &value, 4);
    }
    FreeImage(cookie);

    VlModuleDescriptor* d = reinterpret_cast<VlModuleDescriptor*>(code + descriptorOffset);
    const ImageBounds bounds = {reinterpret_cast<uintptr_t>(code), n};
    if (!CheckDescriptor(bounds, d, name)) {
        ModuleFreeExec(code);
        return nullptr;
    }
    d->next = nullptr;
    d->references = 1;
    if (!ModuleListAdd(d, code)) {
        ModuleFreeExec(code);
        return nullptr;
    }
    if (d->imports) {
        ++g_loadDepth;
        const bool linked = ModuleLink(d->imports);
        --g_loadDepth;
        if (!linked) {
            DiscardModule(d, code);
            return nullptr;
        }
    }
    if (!ModuleMakeExec(code)) {
        DiscardModule(d, code);
        return nullptr;
    }
    if (d->init)
        VlCallCarried(reinterpret_cast<const void*>(d->init), 0, 0, 0, 0);
    return d;
}

VlModuleDescriptor* ModuleFindOrLoad(const char* name, u32 enabled)
{
    if (enabled == 0 || !name)
        return nullptr;
    if (VlModuleDescriptor* d = ModuleFind(name)) {
        // The caller gets a reference of its own either way, here or from ModuleLoad, and gives it
        // back with ModuleRelease.
        ++d->references;
        return d;
    }
    return ModuleLoad(name);
}

void* ModuleFindSymbol(const VlModuleDescriptor* module, u32 enabled, const char* name)
{
    if (enabled == 0 || !module || !name)
        return nullptr;
    for (u32 i = 0; i < module->exportCount; ++i) {
        if (std::strcmp(module->exports[i].name, name) == 0)
            return module->exports[i].address;
    }
    return nullptr;
}

bool ModuleLink(VlImportGroup* first)
{
    // Stops at the first failure and leaves earlier groups linked, so after false the caller must
    // run ModuleUnlink over the same chain. A disabled group fails the link too.
    for (VlImportGroup* g = first; g; g = g->next) {
        VlModuleDescriptor* m = ModuleFindOrLoad(g->module, g->enabled);
        if (!m)
            return false;
        // Stored before the symbols are looked up, so that ModuleUnlink returns the reference even
        // when one of them is missing.
        g->resolved = m;
        for (u32 i = 0; i < g->symbolCount; ++i) {
            void* address = ModuleFindSymbol(m, g->enabled, g->symbols[i].name);
            if (!address)
                return false;
            std::memcpy(g->symbols[i].slot, &address, sizeof(address));
        }
    }
    return true;
}

void ModuleUnlink(VlImportGroup* first)
{
    for (VlImportGroup* g = first; g; g = g->next) {
        // The slots get their default before the release below, which may unmap the code they
        // point to.
        for (u32 i = 0; i < g->symbolCount; ++i)
            std::memcpy(g->symbols[i].slot, &g->defaultValue, sizeof(g->defaultValue));
        if (VlModuleDescriptor* m = g->resolved) {
            // Cleared first because the release can unload the module and come back to this group
            // through an import cycle; the reference is then returned only once.
            g->resolved = nullptr;
            ModuleRelease(m, g->enabled);
        }
    }
}

void ModuleRelease(VlModuleDescriptor* module, u32 enabled)
{
    if (!module || enabled == 0)
        return;
    // A count of 0 is a module that is being unloaded already (a release
    // through an import cycle) or "*runtime" before its first importer.
    if (module->references == 0)
        return;
    if (--module->references < 1)
        ModuleUnload(module);
}

void ModuleUnload(VlModuleDescriptor* module)
{
    if (!module)
        return;
    // With the count at 0, a release that arrives through an import cycle during the steps below
    // returns at once instead of unloading again.
    module->references = 0;
    // Runs while the imports are still linked, so fini can call into them.
    if (module->fini)
        VlCallCarried(reinterpret_cast<const void*>(module->fini), 0, 0, 0, 0);
    // This order matters: the groups, the list link and base all lie in the pages freed last.
    ModuleUnlink(module->imports);
    ModuleListRemove(module);
    if (module->base)
        ModuleFreeExec(module->base);
}

bool ModuleListAdd(VlModuleDescriptor* descriptor, void* base)
{
    // The descriptor's next must be null on entry, since it becomes the end of the list. Names
    // stay unique, which lets ModuleFind stop at the first match.
    descriptor->base = base;
    if (!g_moduleList) {
        g_moduleList = descriptor;
        return true;
    }
    VlModuleDescriptor* last = g_moduleList;
    for (VlModuleDescriptor* m = g_moduleList; m; m = m->next) {
        if (m == descriptor || std::strcmp(m->name, descriptor->name) == 0)
            return false;
        last = m;
    }
    last->next = descriptor;
    return true;
}

void ModuleListRemove(VlModuleDescriptor* descriptor)
{
    // Walks the links rather than the modules, so removing the head needs no special case. A
    // descriptor that is not listed changes nothing.
    VlModuleDescriptor** link = &g_moduleList;
    while (*link) {
        if (*link == descriptor) {
            *link = descriptor->next;
            descriptor->next = nullptr;
            return;
        }
        link = &(*link)->next;
    }
}

void ModuleDescramble(u8* code, u32 length, u32 counter, u32 second)
{
    // The one table of this project (shared with the database compiler).
    VlModuleDescramble(code, length, counter, second);
}

void* ModuleAllocExec(u32 size)
{
    void* block = nullptr;
    // The pages start out without execute permission; ModuleMakeExec adds it once the image is
    // checked and linked.
    if (size == 0 || OsAllocPages(&block, size, 0, OS_PAGE_READ_WRITE) != 0)
        return nullptr;
    return block;
}

bool ModuleMakeExec(void* block)
{
    u32 size = 0;
    if (!block || OsGetMappingInfo(block, nullptr, &size, nullptr, nullptr) != 0)
        return false;
    // Write permission stays because the import slots lie in the same block and ModuleUnlink
    // writes to them later.
    return mprotect(block, size, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

void ModuleFreeExec(void* block)
{
    u32 size = 0;
    // The size comes from the mapping record, so callers need only the block's address.
    if (!block || OsGetMappingInfo(block, nullptr, &size, nullptr, nullptr) != 0)
        return;
    // Writable in every state the linker leaves it in; clear what the
    // database carried before the pages go back.
    if (mprotect(block, size, PROT_READ | PROT_WRITE) == 0)
        std::memset(block, 0, size);
    OsFreePages(block);
}

// --- Set-up -------------------------------------------------------------------------

int ModuleInit(ModuleLoadCallback load, ModuleFreeCallback release)
{
    // Replaced on every call, even when the engine is already linked. Returns 0 when linked and 1
    // on failure, after which a later call may try again.
    g_loadCallback = load;
    g_freeCallback = release;
    // Linked already: the engine module keeps serving its instances.
    if (g_engineGroup.resolved)
        return 0;
    // From here on each slot holds something callable, and ModuleUnlink has a value to put back.
    g_engineGroup.defaultValue = EngineStub();
    for (u32 i = 0; i < VL_ENGINE_ENTRY_COUNT; ++i)
        g_engineSlots[i] = g_engineGroup.defaultValue;
    FillRuntimeExports();
    // "*runtime" leaves the list when its last importer releases it, so it has to be put back
    // before a new link.
    if (!ModuleFind(g_runtime.name)) {
        g_runtime.next = nullptr;
        g_runtime.references = 0;
        ModuleListAdd(&g_runtime, nullptr);
    }
    if (!ModuleLink(&g_engineGroup)) {
        ModuleUnlink(&g_engineGroup);
        return 1;
    }
    return 0;
}

// Puts the stub back in the slots and drops the engine's reference; if it was the last one, the
// engine is unloaded and its own imports are released in turn.
void ModuleUninit() { ModuleUnlink(&g_engineGroup); }

VlModuleDescriptor* ModuleListHead() { return g_moduleList; }

VlModuleDescriptor* ModuleFind(const char* name)
{
    // Takes no reference, so the result stays valid only while someone else holds the module.
    for (VlModuleDescriptor* m = g_moduleList; m; m = m->next) {
        if (std::strcmp(m->name, name) == 0)
            return m;
    }
    return nullptr;
}

VlModuleDescriptor* ModuleRuntime() { return &g_runtime; }

// Only the pointer is kept. It must be reset before the object goes away, or the services would go
// on accepting it.
void ModuleSetCurrentFile(CGenericFile* file) { t_currentFile = file; }

CGenericFile* ModuleGetCurrentFile() { return t_currentFile; }

// --- "*engine" calls ----------------------------------------------------------------

void* EngineSlot(u32 index) { return index < VL_ENGINE_ENTRY_COUNT ? g_engineSlots[index] : nullptr; }

void* EngineStub() { return Address(&EngineStubEntry); }

namespace {
const void* SlotEntry(u32 index)
{
    void* entry = g_engineSlots[index];
    // Before the first ModuleInit the slots are null; the stub then makes the call answer 0.
    return entry ? entry : EngineStub();
}
u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

u32 EngineCallThreadStart(u32 tag, VlModuleCallback callback, void* context)
{
    // The carried call takes four argument words. Entry points with fewer parameters get zeros
    // they ignore, which cdecl allows. A 0 answer means that no thread was started.
    return VlCallCarried(SlotEntry(SLOT_THREAD_START), tag, 0, Word(reinterpret_cast<const void*>(callback)),
                         Word(context));
}

u32 EngineCallThreadStop(u32 thread) { return VlCallCarried(SlotEntry(SLOT_THREAD_STOP), thread, 0, 0, 0); }

u32 EngineCallMain(u32 thread, u32 argument, u32 mode)
{
    return VlCallCarried(SlotEntry(SLOT_MAIN), thread, argument, mode, 0);
}

u32 EngineCallThreadGetParameter(u32 thread, u32 code, u32* value)
{
    // When the stub answers, *value is not written although the result is 0, so the caller should
    // set it beforehand.
    return VlCallCarried(SlotEntry(SLOT_THREAD_GET), thread, code, Word(value), 0);
}

u32 EngineCallGlobalGetParameter(u32 code, u32* value)
{
    return VlCallCarried(SlotEntry(SLOT_GLOBAL_GET), code, Word(value), 0, 0);
}

// --- Trust in the code's source -----------------------------------------------------

namespace {
bool TrustedOwner(u32 uid) { return uid == 0 || uid == static_cast<u32>(geteuid()); }

bool TrustedPath(const char* path, bool mustExist)
{
    struct stat st;
    // A missing path passes only when mustExist is false; any other stat error refuses. stat
    // follows symbolic links, so the target is judged.
    if (stat(path, &st) != 0)
        return !mustExist && errno == ENOENT;
    // Write permission for group or others refuses the path: mode 0644 passes, 0664 does not.
    return TrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file, where it exists, and then its directory.
bool TrustedDatabaseFile(const CStr& path)
{
    struct stat st;
    if (stat(path.GetText(), &st) != 0)
        return errno == ENOENT;
    if (!TrustedPath(path.GetText(), true))
        return false;
    CStr dir;
    const std::string& text = path.Std();
    const size_t slash = text.rfind('/');
    // "/a/b/x" gives "/a/b", "/x" gives "/", and a bare "x" gives ".". The directory counts
    // because whoever can write to it can replace the file.
    dir = slash == std::string::npos ? CStr(".") : slash == 0 ? CStr("/") : CStr(text.substr(0, slash).c_str());
    return TrustedPath(dir.GetText(), true);
}
}  // namespace

int CarriedCodeSourceCheck(const void* view)
{
    // A null view skips the segment test and leaves only the files to be judged. Otherwise the
    // view must belong to a shared memory segment, whose id is needed for the query below.
    if (view) {
        u32 id = 0;
        OsMappingKind kind = OS_MAPPING_FILE;
        if (OsGetMappingInfo(view, &id, nullptr, nullptr, &kind) != 0 || kind != OS_MAPPING_SEGMENT)
            return VL_ERR_ACCESS;
        struct shmid_ds ds;
        if (shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0)
            return VL_ERR_ACCESS;
        // The creator, not the owner: an owner can be handed over.
        if (!TrustedOwner(ds.shm_perm.cuid) || (ds.shm_perm.mode & (S_IWGRP | S_IWOTH)) != 0)
            return VL_ERR_ACCESS;
    }
    CStr keyFile;
    GetKeyFilePath(keyFile);
    CStr dataFile(GetDataDir());
    if (!dataFile.IsEmpty()) {
        dataFile += "/";
        dataFile += VL_DATABASE_FILE;
    }
    // Each file is judged only when its directory is configured; with neither set, the files add
    // no objection.
    if ((GetBaseDir()[0] != 0 && !TrustedDatabaseFile(keyFile)) ||
        (!dataFile.IsEmpty() && !TrustedDatabaseFile(dataFile)))
        return VL_ERR_ACCESS;
    return 0;
}
