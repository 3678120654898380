/*
 * Maps files, System V segments, anonymous memory and page blocks into the process and keeps a
 * record of each view in the mapping table, under a key made from its address. The creating and
 * opening paths map first, enter the record second and undo the mapping when that fails, all under
 * the table's guard. Releasing a view looks its record up again to learn the kind, the length and
 * whether a segment is to be removed. Named segments get their key from a key file, and an
 * existing one is attached only after its creator, owner and mode pass OsIpcTrusted; a refusal is
 * kept per thread until cleared.
 */
#include "os_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "os_sync.h"
#include "vl_errors.h"
#include "vl_str.h"

namespace {

// BaseDir of the engine globals while they exist (see OsSetIpcKeyDirectory).
std::atomic<const CStr*> g_keyDirectory{nullptr};
// A key file of the process's own (see OsSetIpcKeyFile), or null.
std::atomic<const CStr*> g_keyFile{nullptr};
// Plain data: no destructor runs at thread exit.
thread_local OsIpcRefusal t_refusal = {false, 0, 0, 0};

// The size has 32 bits and is what munmap later receives, so the mapping paths refuse lengths
// above 0xFFFFFFFF before they enter a record.
struct OsMappingRecord {
    u32 id;          // segment id, file descriptor, or 0xFFFFFFFF
    u32 size;        // view length
    u8 createdHere;  // this process removes the segment when it detaches
    OsMappingKind kind;
    CStr name;  // segment name; empty for the other kinds
};

// Frees the record alone; a view still mapped at that moment is not unmapped here, nor its segment
// removed.
void DestroyMappingRecord(void* p) { delete static_cast<OsMappingRecord*>(p); }

u32 ViewKey(const void* view) { return static_cast<u32>(reinterpret_cast<uintptr_t>(view)); }

OsMappingRecord* FindRecord(OsHandleTable* table, const void* view)
{
    return static_cast<OsMappingRecord*>(table->Find(ViewKey(view)));
}

u32 PageSize() { return OsGetPageSize(); }

// With pages of 4096, 5000 becomes 8192 and 4096 stays as it is. The sum is made in 64 bits, so a
// length near 4 GiB does not wrap to a small one.
u64 RoundUp(u64 n, u64 to) { return (n + to - 1) / to * to; }

// On success the table holds the record until Remove. On failure the record is already freed, but
// the mapping is still the caller's to undo.
int Enter(OsHandleTable* table, void* view, u32 id, u32 size, u8 createdHere, OsMappingKind kind, const char* name)
{
    OsMappingRecord* rec = new (std::nothrow) OsMappingRecord();
    if (!rec)
        return VL_ERR_NO_MEMORY;
    rec->id = id;
    rec->size = size;
    rec->createdHere = createdHere;
    rec->kind = kind;
    try {
        rec->name = name ? name : "";
    } catch (...) {
        delete rec;
        return VL_ERR_NO_MEMORY;
    }
    int rc = table->Insert(ViewKey(view), rec, DestroyMappingRecord);
    if (rc != 0)
        delete rec;
    return rc;
}

int ProtFromAccess(u32 access) { return (access & OS_MAP_READ_WRITE) ? PROT_READ | PROT_WRITE : PROT_READ; }

// Opens an existing segment; the caller holds the mapping-table mutex.
int OpenSegmentLocked(OsHandleTable* table, void** view, const char* name)
{
    OsIpcKey key;
    // Without a key file this answers ENOENT: creators then make private segments, which no name
    // can find.
    int rc = OsGetExistingIpcKey(name, &key);
    if (rc != 0)
        return rc;
    // The load-time sweep of another process may remove the segment between
    // the look-up and the attach: one more try then.
    for (int attempt = 0;; ++attempt) {
        // Size 0 and no flags only look the key up; nothing is created here.
        int id = shmget(key.key, 0, 0);
        if (id < 0)
            return errno;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            int e = errno;
            if ((e == EIDRM || e == EINVAL) && attempt == 0)
                continue;
            return e;
        }
        // The attach below uses the id that was checked, not the key, so a segment made anew under
        // the key in between is not attached unchecked.
        if (!OsIpcTrusted(ds.shm_perm, key))
            return VL_ERR_ACCESS;
        // Read-only whatever access was asked for, also when CreateSegment comes here because the
        // segment existed already.
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void*>(-1)) {
            int e = errno;
            if ((e == EIDRM || e == EINVAL) && attempt == 0)
                continue;
            return e;
        }
        if (ds.shm_segsz > 0xFFFFFFFFu) {
            shmdt(p);
            return VL_ERR_NO_MEMORY;
        }
        // With createdHere 0, OsUnmap only detaches the view and leaves the segment, unless the
        // hand-over of the loaded marker sets the flag later.
        rc = Enter(table, p, static_cast<u32>(id), static_cast<u32>(ds.shm_segsz), 0, OS_MAPPING_SEGMENT, name);
        if (rc != 0) {
            shmdt(p);
            return rc;
        }
        *view = p;
        return 0;
    }
}

int CreateSegment(OsHandleTable* table, u32 access, void** view, u64 size, const char* name, bool* created)
{
    if (size == 0)
        return VL_ERR_INVALID;
    if (size > 0xFFFFFFFFu)
        return VL_ERR_NO_MEMORY;
    OsIpcKey key;
    OsGetIpcKey(name, &key);
    // A missing key file or a failed ftok leaves the key at 0. The segment is then private to this
    // process and its children, and a name collision cannot occur.
    const key_t k = key.key != 0 ? key.key : IPC_PRIVATE;
    for (int attempt = 0;; ++attempt) {
        // IPC_EXCL lets exactly one process create the segment; the others get EEXIST and open it.
        // The size asked for is not compared then: the record takes the segment's own.
        int id = shmget(k, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | OS_IPC_MODE);
        if (id < 0) {
            if (errno == EEXIST && key.key != 0)
                return OpenSegmentLocked(table, view, name);
            return errno;
        }
        void* p = shmat(id, nullptr, (access & OS_MAP_READ) ? SHM_RDONLY : 0);
        if (p == reinterpret_cast<void*>(-1)) {
            // Saved first, since the removal that follows may overwrite errno.
            int e = errno;
            shmctl(id, IPC_RMID, nullptr);
            // Another process's sweep took the new segment away.
            if ((e == EIDRM || e == EINVAL) && attempt == 0)
                continue;
            return e;
        }
        int rc = Enter(table, p, static_cast<u32>(id), static_cast<u32>(size), 1, OS_MAPPING_SEGMENT, name);
        if (rc != 0) {
            shmdt(p);
            shmctl(id, IPC_RMID, nullptr);
            return rc;
        }
        if (created)
            *created = true;
        *view = p;
        return 0;
    }
}

int MapFile(OsHandleTable* table, OsFileHandle file, u32 access, void** view, u64 size, u64 offset)
{
    if (size == 0)
        return VL_ERR_INVALID;
    if (size > 0xFFFFFFFFu)
        return VL_ERR_NO_MEMORY;
    // Written as a subtraction so that the test itself cannot overflow; past it, offset + size
    // fits in off_t.
    if (offset > static_cast<u64>(INT64_MAX) - size)
        return VL_ERR_INVALID;
    const int prot = ProtFromAccess(access);
    // Mapped first: a view that does not fit in the address space fails
    // here, before any disk space is spent on it.
    void* p = mmap(nullptr, static_cast<size_t>(size), prot, MAP_SHARED, file, static_cast<off_t>(offset));
    if (p == MAP_FAILED)
        return errno;
    // Only a writable view lengthens the file. With 1000 bytes in it, offset 4096 and size 4096,
    // need is 8192 and 7192 bytes are allocated from position 1000. posix_fallocate returns its
    // error instead of setting errno.
    if (prot & PROT_WRITE) {
        struct stat st;
        int rc = fstat(file, &st) != 0 ? errno : 0;
        const u64 need = offset + size;
        if (rc == 0 && S_ISREG(st.st_mode) && static_cast<u64>(st.st_size) < need) {
            // Real blocks, not a hole: a full file system answers here
            // instead of with SIGBUS at the first write through the view.
            rc = posix_fallocate(file, st.st_size, static_cast<off_t>(need - st.st_size));
        }
        if (rc != 0) {
            munmap(p, static_cast<size_t>(size));
            return rc;
        }
    }
    // The record keeps the descriptor's number, not a duplicate: OsRemapView maps through it
    // again, so the file must still be open then.
    int rc = Enter(table, p, static_cast<u32>(file), static_cast<u32>(size), 1, OS_MAPPING_FILE, nullptr);
    if (rc != 0) {
        munmap(p, static_cast<size_t>(size));
        return rc;
    }
    *view = p;
    return 0;
}

int MapAnonymous(OsHandleTable* table, u32 access, void** view, u64 size)
{
    if (size == 0)
        return VL_ERR_INVALID;
    if (size > 0xFFFFFFFFu)
        return VL_ERR_NO_MEMORY;
    void* p = mmap(nullptr, static_cast<size_t>(size), ProtFromAccess(access), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    int rc = Enter(table, p, 0xFFFFFFFFu, static_cast<u32>(size), 1, OS_MAPPING_ANONYMOUS, nullptr);
    if (rc != 0) {
        munmap(p, static_cast<size_t>(size));
        return rc;
    }
    *view = p;
    return 0;
}

// Several bits add up their rights. OS_PAGE_NOACCESS alone gives 0, a valid protection, so a code
// without any known bit needs -1 to be told apart.
int ProtFromPageCode(u32 code)
{
    int prot = 0;
    bool known = (code & OS_PAGE_NOACCESS) != 0;
    if (code & OS_PAGE_READ) {
        prot |= PROT_READ;
        known = true;
    }
    if (code & (OS_PAGE_READ_WRITE | 0x08)) {
        prot |= PROT_READ | PROT_WRITE;
        known = true;
    }
    if (code & OS_PAGE_EXECUTE) {
        prot |= PROT_EXEC;
        known = true;
    }
    if (code & OS_PAGE_EXECUTE_READ) {
        prot |= PROT_READ | PROT_EXEC;
        known = true;
    }
    if (code & (OS_PAGE_EXECUTE_READ_WRITE | 0x80)) {
        prot |= PROT_READ | PROT_WRITE | PROT_EXEC;
        known = true;
    }
    return known ? prot : -1;
}

}  // namespace

// --- Keys -----------------------------------------------------------------------

int OsGetIpcKeyFor(const char* keyFile, char letter, OsIpcKey* out)
{
    if (!out)
        return VL_ERR_INVALID;
    out->key = 0;
    out->error = 0;
    out->haveKeyFile = false;
    out->keyFileOwner = 0;
    struct stat st;
    // A missing key file is not an error: the answer is 0 with key 0, and each caller decides what
    // that means.
    if (!keyFile || stat(keyFile, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    out->haveKeyFile = true;
    out->keyFileOwner = st.st_uid;
    // ftok mixes the file's inode and device with the letter, so processes that reach the same
    // file by different paths agree on the key.
    key_t k = ftok(keyFile, static_cast<unsigned char>(letter));
    if (k == static_cast<key_t>(-1)) {
        out->error = errno ? errno : static_cast<int>(VL_ERR_INVALID);
        return out->error;
    }
    out->key = k;
    return 0;
}

// Only the pointer is stored, so the string must outlive its use here, and null must be set before
// it goes. The release store makes its text visible to the acquiring reader.
void OsSetIpcKeyDirectory(const CStr* baseDir) { g_keyDirectory.store(baseDir, std::memory_order_release); }

void OsSetIpcKeyFile(const CStr* keyFile) { g_keyFile.store(keyFile, std::memory_order_release); }

void OsGetCurrentKeyFile(CStr& out)
{
    if (const CStr* own = g_keyFile.load(std::memory_order_acquire)) {
        out = *own;
        return;
    }
    const CStr* baseDir = g_keyDirectory.load(std::memory_order_acquire);
    out = baseDir ? baseDir->GetText() : "";
    out += "/";
    out += VL_DATABASE_FILE;
}

int OsGetIpcKey(const char* name, OsIpcKey* out)
{
    if (!out)
        return VL_ERR_INVALID;
    CStr keyFile;
    OsGetCurrentKeyFile(keyFile);
    // Only the first character of the name enters the key, so names need different first
    // characters to get different segments.
    return OsGetIpcKeyFor(keyFile.GetText(), name ? name[0] : 0, out);
}

int OsGetExistingIpcKey(const char* name, OsIpcKey* out)
{
    const int rc = OsGetIpcKey(name, out);
    if (rc != 0 || out->error != 0)
        return rc != 0 ? rc : out->error;
    return out->key == 0 ? ENOENT : 0;
}

bool OsIpcTrusted(u32 creatorUid, u32 ownerUid, u32 mode, const OsIpcKey& key)
{
    const u32 me = geteuid();
    auto allowed = [&](u32 uid) { return uid == 0 || uid == me || (key.haveKeyFile && uid == key.keyFileOwner); };
    // Mode 0644 passes, while 0664 fails on the group's write bit: whoever can write a segment
    // could change what this process reads from it.
    const bool trusted = allowed(creatorUid) && allowed(ownerUid) && (mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        t_refusal.refused = true;
        // When only the mode was at fault, this names the owner although that user is allowed. A
        // later success does not clear the refusal; OsClearIpcRefusal does.
        t_refusal.uid = !allowed(creatorUid) ? creatorUid : ownerUid;
        t_refusal.key = key.key;
        t_refusal.mode = mode;
    }
    return trusted;
}

void OsClearIpcRefusal() { t_refusal = OsIpcRefusal{false, 0, 0, 0}; }

OsIpcRefusal OsGetIpcRefusal() { return t_refusal; }

bool OsIpcTrusted(const struct ipc_perm& perm, const OsIpcKey& key)
{
    return OsIpcTrusted(perm.cuid, perm.uid, perm.mode, key);
}

// Goes by the real user and group, whereas OsIpcTrusted uses the effective user, so the two can
// differ in a set-id process.
bool OsIpcOwnedHere(const struct ipc_perm& perm) { return perm.uid == getuid() && perm.gid == getgid(); }

// --- Mappings ---------------------------------------------------------------------

int OsCreateMapping(OsFileHandle file, u32 access, void** view, u64 size, u64 offset, const char* name,
                    bool* created)
{
    if (created)
        *created = false;
    if (access == 0 || !view || file < -1)
        return VL_ERR_INVALID;
    // Held until the return, so that other threads see the mapping and its record appear as one
    // step.
    OsTableGuard guard(OS_TABLE_MAPPING);
    if (!guard.table())
        return VL_ERR_INVALID;
    // A file takes precedence and the name is then not used. The created flag can become true only
    // on the segment path.
    if (file != OS_INVALID_FILE)
        return MapFile(guard.table(), file, access, view, size, offset);
    if (name && *name)
        return CreateSegment(guard.table(), access, view, size, name, created);
    return MapAnonymous(guard.table(), access, view, size);
}

int OsOpenMapping(u32 access, void** view, const char* name)
{
    if (access == 0 || !view)
        return VL_ERR_INVALID;
    if (!name || !*name)
        return VL_ERR_NOT_SUPPORTED;
    OsTableGuard guard(OS_TABLE_MAPPING);
    if (!guard.table())
        return VL_ERR_INVALID;
    return OpenSegmentLocked(guard.table(), view, name);
}

int OsRemapView(void* oldView, u32 access, void** newView, u64 length, u64 offset, bool keepOld)
{
    if (!oldView || !newView || access == 0)
        return VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_MAPPING);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;
    OsMappingRecord* rec = FindRecord(table, oldView);
    if (!rec)
        return VL_ERR_INVALID;
    if (rec->kind != OS_MAPPING_FILE)
        return VL_ERR_NOT_SUPPORTED;
    // Copied out because the record may be deleted before the file is mapped again.
    const OsFileHandle fd = static_cast<OsFileHandle>(rec->id);
    // The old view goes first, which frees its address range for the new one; if the new mapping
    // then fails, the old view is gone all the same.
    if (!keepOld) {
        const u32 oldSize = rec->size;
        table->Remove(ViewKey(oldView));
        delete rec;
        munmap(oldView, oldSize);
    }
    return MapFile(table, fd, access, newView, length, offset);
}

int OsUnmap(void* view)
{
    if (!view)
        return VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_MAPPING);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;
    OsMappingRecord* rec = FindRecord(table, view);
    // Page blocks are refused here and go through OsFreePages, which in turn accepts no other
    // kind.
    if (!rec || rec->kind == OS_MAPPING_PAGES)
        return VL_ERR_INVALID;
    if (rec->kind == OS_MAPPING_SEGMENT) {
        if (shmdt(view) != 0)
            return errno;
        if (rec->createdHere) {
            struct shmid_ds ds;
            const int id = static_cast<int>(rec->id);
            // Ownership is read anew, as it may have changed since creation. IPC_RMID only marks
            // the segment: processes still attached keep their views, and the kernel frees it
            // after the last detach.
            if (shmctl(id, IPC_STAT, &ds) == 0 && OsIpcOwnedHere(ds.shm_perm) &&
                shmctl(id, IPC_RMID, nullptr) == 0 && rec->name == "e") {
                // The process that removed the last database block also
                // removes the loaded marker.
                for (auto& entry : table->GetMap()) {
                    OsMappingRecord* other = static_cast<OsMappingRecord*>(entry.second.record);
                    // Makes the later OsUnmap of the marker's view remove that segment too, even
                    // if another process created it.
                    if (other->kind == OS_MAPPING_SEGMENT && other->name == "l")
                        other->createdHere = 1;
                }
            }
        }
    } else if (munmap(view, rec->size) != 0) {
        return errno;
    }
    // Reached only after the view is gone; a failed detach or unmap returns earlier and keeps the
    // record, so the call can be repeated.
    table->Remove(ViewKey(view));
    delete rec;
    return 0;
}

int OsCreateSharedMemory(u32 size, const char* name, void** view, bool* created)
{
    return OsCreateMapping(OS_INVALID_FILE, OS_MAP_READ_WRITE, view, size, 0, name, created);
}

int OsOpenSharedMemory(const char* name, u32 access, void** view) { return OsOpenMapping(access, view, name); }

int OsCloseSharedMemory(void* view) { return OsUnmap(view); }

// --- Pages --------------------------------------------------------------------------

int OsAllocPages(void** block, u32 size, u32 ignored, u32 protection)
{
    (void)ignored;
    if (!block || size == 0)
        return VL_ERR_INVALID;
    const int prot = ProtFromPageCode(protection);
    if (prot < 0)
        return VL_ERR_INVALID;
    const u64 length = RoundUp(size, PageSize());
    // A size of 0xFFFFFFFF rounds up to 0x100000000, which the record cannot hold.
    if (length > 0xFFFFFFFFu)
        return VL_ERR_NO_MEMORY;
    OsTableGuard guard(OS_TABLE_MAPPING);
    if (!guard.table())
        return VL_ERR_INVALID;
    void* p = mmap(nullptr, static_cast<size_t>(length), prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    // The rounded length is recorded, so OsFreePages unmaps whole pages.
    int rc = Enter(guard.table(), p, 0xFFFFFFFFu, static_cast<u32>(length), 1, OS_MAPPING_PAGES, nullptr);
    if (rc != 0) {
        munmap(p, static_cast<size_t>(length));
        return rc;
    }
    *block = p;
    return 0;
}

int OsFreePages(void* block)
{
    if (!block)
        return VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_MAPPING);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;
    OsMappingRecord* rec = FindRecord(table, block);
    if (!rec || rec->kind != OS_MAPPING_PAGES)
        return VL_ERR_INVALID;
    if (munmap(block, rec->size) != 0)
        return errno;
    table->Remove(ViewKey(block));
    delete rec;
    return 0;
}

int OsProtectPages(u8* address, u32 length, bool readOnly)
{
    if (!address || length == 0)
        return VL_ERR_INVALID;
    const uintptr_t page = PageSize();
    // mprotect works on whole pages, so the range grows at both ends. With pages of 0x1000,
    // address 0x1FF0 and length 0x20 give 0x1000 to 0x3000: both pages change, along with whatever
    // else lies in them.
    const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const u64 end = RoundUp(static_cast<u64>(reinterpret_cast<uintptr_t>(address)) + length, page);
    if (mprotect(reinterpret_cast<void*>(start), static_cast<size_t>(end - start),
                 readOnly ? PROT_READ : PROT_READ | PROT_WRITE) != 0)
        return errno;
    return 0;
}

int OsProtectViewExecutable(void* view)
{
    if (!view)
        return VL_ERR_INVALID;
    u32 size = 0;
    {
        OsTableGuard guard(OS_TABLE_MAPPING);
        if (!guard.table())
            return VL_ERR_INVALID;
        OsMappingRecord* rec = FindRecord(guard.table(), view);
        if (!rec)
            return VL_ERR_INVALID;
        size = rec->size;
    }
    // Write access ends here, so the content must be complete before the call. The guard is
    // already released, so the caller must keep the view mapped meanwhile.
    if (mprotect(view, static_cast<size_t>(RoundUp(size, PageSize())), PROT_READ | PROT_EXEC) != 0)
        return errno;
    return 0;
}

// Each output may be null. createdHere is also true for file, anonymous and page views, where it
// has no bearing on how they are released.
int OsGetMappingInfo(const void* view, u32* id, u32* size, bool* createdHere, OsMappingKind* kind)
{
    if (!view)
        return VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_MAPPING);
    if (!guard.table())
        return VL_ERR_INVALID;
    OsMappingRecord* rec = FindRecord(guard.table(), view);
    if (!rec)
        return VL_ERR_INVALID;
    if (id)
        *id = rec->id;
    if (size)
        *size = rec->size;
    if (createdHere)
        *createdHere = rec->createdHere != 0;
    if (kind)
        *kind = rec->kind;
    return 0;
}
