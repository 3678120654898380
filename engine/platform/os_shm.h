// Operating-system layer: named System V shared-memory segments, file and
// anonymous mappings with re-mapping at another offset, and page blocks
// with access protection. Every view handed out is recorded in the layer's
// mapping table (OS_TABLE_MAPPING), so closing a view knows what it is.
//
// Segments and named events are keyed by ftok on the key file BaseDir +
// "/400.vps" with the first character of the name as the project id. The
// key follows the file's inode: replacing "400.vps" by a new file (rename)
// gives new keys, and engines that started before and after the change no
// longer share segments or events. Without the key file (no regular file
// there) the key is 0 and every object is private to its process.
//
// An existing segment or semaphore is trusted only when its creator and
// its owner are root, this process's effective user or the owner of the key
// file, and neither group nor others may write it: keys are predictable,
// and anyone could plant one. Anything else is refused with 13.
#pragma once

#include <sys/ipc.h>

#include "os_file.h"
#include "vl_str.h"
#include "vl_types.h"

// Name of the virus database file; BaseDir + "/" + this is the key file of
// every shared segment and named event.
#define VL_DATABASE_FILE "400.vps"

// The directory of the key file (the engine globals' BaseDir), handed to
// this layer at attach by the globals; null (as before they exist and
// after they are gone) reads as an empty BaseDir. A plain pointer: the
// layer never reaches into the globals itself.
void OsSetIpcKeyDirectory(const CStr* baseDir);
// A key file that replaces BaseDir + "/400.vps" for every key made from
// now on (a process that refuses the objects under the database's keys
// keeps its own); null returns to the key directory. The string must live
// until it is replaced.
void OsSetIpcKeyFile(const CStr* keyFile);
// The key file that keys are made from now (out: its path).
void OsGetCurrentKeyFile(CStr& out);

// Access codes of the mapping calls (bits).
const u32 OS_MAP_READ = 1;
const u32 OS_MAP_READ_WRITE = 4;

// Protection codes of OsAllocPages (bits, combined).
const u32 OS_PAGE_NOACCESS = 0x01;
const u32 OS_PAGE_READ = 0x02;
const u32 OS_PAGE_READ_WRITE = 0x04;
const u32 OS_PAGE_EXECUTE = 0x10;
const u32 OS_PAGE_EXECUTE_READ = 0x20;
const u32 OS_PAGE_EXECUTE_READ_WRITE = 0x40;

// Mode of the segments and semaphores this layer creates.
const u32 OS_IPC_MODE = 0644;

// What a key is made from: key 0 means private (no key file, or ftok
// failed: error holds its errno then, 0 otherwise).
struct OsIpcKey {
    i32 key;
    int error;
    bool haveKeyFile;
    u32 keyFileOwner;
};
// Key of an object name (its first character) on the key file, BaseDir +
// "/400.vps" (see OsSetIpcKeyDirectory).
int OsGetIpcKey(const char* name, OsIpcKey* out);
// Key on an explicit key file (the sweep at load and the clean-up at unload).
int OsGetIpcKeyFor(const char* keyFile, char letter, OsIpcKey* out);
// The key of an object that must exist already: the key's error, or ENOENT
// for a private key (there is nothing another process made to open).
int OsGetExistingIpcKey(const char* name, OsIpcKey* out);
// Whether an existing object with this creator, owner and mode may be used
// (see above).
bool OsIpcTrusted(u32 creatorUid, u32 ownerUid, u32 mode, const OsIpcKey& key);
bool OsIpcTrusted(const struct ipc_perm& perm, const OsIpcKey& key);
// The last object that OsIpcTrusted refused on this thread: whose it was
// (the first of creator and owner that is not trusted, else the owner) and
// its key. Cleared by OsClearIpcRefusal; a caller that gets 13 can tell
// from it whether the trust check gave that answer.
struct OsIpcRefusal {
    bool refused;
    u32 uid;
    i32 key;
    u32 mode;
};
void OsClearIpcRefusal();
OsIpcRefusal OsGetIpcRefusal();
// Whether this process's real user and group own the object: only then
// does it change or remove it.
bool OsIpcOwnedHere(const struct ipc_perm& perm);

// Kinds of views in the mapping table.
enum OsMappingKind : u8 {
    OS_MAPPING_SEGMENT = 1,
    OS_MAPPING_FILE = 2,
    OS_MAPPING_ANONYMOUS = 3,
    OS_MAPPING_PAGES = 4,
};

// file != -1: a shared mapping of the file at offset (read or read-write by
// access); a writable mapping of a file shorter than offset + size first
// extends the file with posix_fallocate (28 when the space is missing), so
// that no page of the view lies past the end of the file.
// file == -1 and a non-empty name: the named segment is created exclusively
// (mode 0644) and attached (read-only when access holds bit 1); *created
// (may be null) tells whether this call made it. When it exists already the
// answer is that of OsOpenMapping and *created is false: such a view is
// read-only and must not be written.
// file == -1 and no name: private zero-filled memory.
// 22 for access 0, a null view or a bad size; 12 for a size past 4 GiB.
int OsCreateMapping(OsFileHandle file, u32 access, void** view, u64 size, u64 offset, const char* name,
                    bool* created = nullptr);
// Attaches an existing, trusted segment read-only. 2 when it does not exist
// (always so without a key file), 13 when it is not trusted, 38 for an empty
// name. Opening never makes this process the segment's remover.
int OsOpenMapping(u32 access, void** view, const char* name);
// Maps a file view again with length and offset. Unless keepOld the old
// view is unmapped first (its address is invalid afterwards, even when the
// new mapping fails). 22 for an unknown view, 38 for anything but a file view.
int OsRemapView(void* oldView, u32 access, void** newView, u64 length, u64 offset, bool keepOld);
// Detaches or unmaps a view. A segment is removed when this process created
// it and its real user and group own it; removing "e" hands the removal of
// this process's "l" to it as well. 22 for an unknown view.
int OsUnmap(void* view);

int OsCreateSharedMemory(u32 size, const char* name, void** view, bool* created = nullptr);
int OsOpenSharedMemory(const char* name, u32 access, void** view);
int OsCloseSharedMemory(void* view);

// Page blocks of their own (mmap), so that changing their protection never
// touches neighbouring heap memory. 22 for size 0 or an unknown protection.
int OsAllocPages(void** block, u32 size, u32 ignored, u32 protection);
// 22 for null or a block that OsAllocPages did not hand out.
int OsFreePages(void* block);
// The pages covering [address, address + length) become read-only when
// readOnly, else readable and writable. 22 for null or length 0.
int OsProtectPages(u8* address, u32 length, bool readOnly);
// The whole recorded view becomes readable and executable (it stays
// readable, loses write access). Works on read-only segment views too. Only
// the block that carries native routines asks for it. 22 for an unknown view.
int OsProtectViewExecutable(void* view);

// The table's record of a view, for callers that need its size and tests.
// 22 for an unknown view. Any out-pointer may be null.
int OsGetMappingInfo(const void* view, u32* id, u32* size, bool* createdHere, OsMappingKind* kind);
