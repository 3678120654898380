#include "vps_object_set.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "macro_vir.h"
#include "os_shm.h"
#include "poly_vir.h"
#include "shared_object.h"
#include "std_vir.h"
#include "vl_bytes.h"
#include "vl_checksum.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_path.h"
#include "vps_internal.h"
#include "vps_reader.h"

namespace vps_internal {

// --- The build lock "P" --------------------------------------------------------------------------

// With keepAlive the wait polls in steps of VPS_RELOAD_WAIT_MS and gives up
// (kStopRequested) once the thread is asked to stop; without it, it waits
// without limit. A process of another user waits until "P" is free and goes
// on without holding it (it cannot change the semaphore).
int TakeBuildLock(VpsProcess* s, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    if (s->buildDepth > 0) {
        ++s->buildDepth;
        return 0;
    }
    CStr name;
    int rc = SyncName(name, "P");
    if (rc != 0)
        return rc;
    for (int attempt = 0; attempt < 3; ++attempt) {
        OsEventHandle event = 0;
        rc = OsCreateEvent(name.GetText(), &event, true, false);
        if (rc != 0)
            return rc;
        for (;;) {
            rc = OsWaitEvent(event, keepAlive ? s->reloadWaitMs : OS_INFINITE);
            if (rc == OS_ERR_TIMEOUT && keepAlive) {
                if (!keepAlive(alive)) {
                    OsCloseEvent(event);
                    return kStopRequested;
                }
                continue;
            }
            break;
        }
        if (rc == 0) {
            s->buildEvent = event;
            s->buildDepth = 1;
            return 0;
        }
        OsCloseEvent(event);
        // Removed under the wait (the load-time sweep of a process that
        // found no database): make it again.
        if (rc != EIDRM && rc != EINVAL)
            return rc;
    }
    return rc;
}

void ReleaseBuildLock(VpsProcess* s)
{
    if (s->buildDepth == 0)
        return;
    if (--s->buildDepth == 0) {
        OsSetEvent(s->buildEvent);
        OsCloseEvent(s->buildEvent);
        s->buildEvent = 0;
    }
}

// --- The database file ---------------------------------------------------------------------------

namespace {

// What the pattern and polymorphic objects would refuse, found before
// anything is created: the reader has checked the other layouts.
int CheckBuildSections(const VpsSections& sections)
{
    if (const u8* s = sections.data[0]) {
        const u32 size = sections.size[0];
        if (size < STDVIR_SECTION_HEADER)
            return VL_ERR_AUTOMATON;
        const u32 n1 = LoadLe32(s), off1 = LoadLe32(s + 4), n2 = LoadLe32(s + 12), off2 = LoadLe32(s + 16);
        if (n1 > STDVIR_MAX_RECORDS || n2 > STDVIR_MAX_RECORDS)
            return VL_ERR_AUTOMATON;
        std::vector<const u8*> records;
        try {
            records.resize(std::max<u32>(std::max(n1, n2), 1));
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        u32 rc = StdVirWalkSet(s, size, n1, off1, records.data());
        if (rc == 0)
            rc = StdVirWalkSet(s, size, n2, off2, records.data());
        if (rc != 0)
            return static_cast<int>(rc);
    }
    if (const u8* p = sections.data[1]) {
        u32 dataLength = 0;
        const int rc = PolyCheckSection(p, sections.size[1], &dataLength);
        if (rc != 0)
            return rc;
    }
    return 0;
}

}  // namespace

int DatabasePath(CStr& path)
{
    const char* dir = GetDataDir();
    if (!dir || !*dir)
        return VL_ERR_NO_ENTRY;
    path = dir;
    return AppendToPath(path, VL_DATABASE_FILE);
}

// Reads, expands and splits the database file and checks every section the
// build will use, creating nothing. *identity describes the bytes read:
// kFileChanging when the file changed while it was read.
int ReadAndCheck(const char* path, VpsSections* sections, VpsFileIdentity* identity)
{
    VpsClearSections(sections);
    VpsFileIdentity before;
    int rc = VpsReadFileIdentity(path, &before);
    if (rc != 0)
        return rc;
    u8* image = nullptr;
    u32 length = 0;
    rc = ReadVpsFile(path, &image, &length);
    if (rc != 0)
        return rc;
    VpsFileIdentity after;
    const bool same = VpsReadFileIdentity(path, &after) == 0 && VpsSameIdentity(before, after) &&
                      length >= VPS_HEADER_SIZE &&
                      ChecksumCrc32(image, VPS_HEADER_SIZE, CRC32_MODE_STANDARD) == before.headerCrc;
    if (!same) {
        VpsFreeImage(image, length);
        return kFileChanging;
    }
    rc = VpsSplitImage(image, length, sections);
    VpsFreeImage(image, length);
    if (rc != 0)
        return rc;
    rc = CheckBuildSections(*sections);
    if (rc != 0) {
        VpsFreeSections(sections);
        return rc;
    }
    *identity = before;
    return 0;
}

// The identity in the loader set's own "l"; false without one.
bool LoaderIdentity(VpsProcess* s, VpsFileIdentity* out)
{
    CSharedObject* loaded = s->loader ? s->loader->GetObject(VPS_SLOT_LOADED) : nullptr;
    if (!loaded || !loaded->IsAttached() || loaded->GetDataSize() < sizeof *out)
        return false;
    memcpy(out, loaded->GetData(), sizeof *out);
    return out->magic == VPS_LOADED_MAGIC;
}

void DeleteLoaderLocked(VpsProcess* s)
{
    CVpsObjectSet* loader = s->loader;
    s->loader = nullptr;
    if (loader) {
        loader->SetBuildLockHeld(true);
        loader->SetOwnsAll(true);
        delete loader;
    }
}

// --- Build and load ------------------------------------------------------------------------------

namespace {

// A process of another user cannot hold "P", so its build may run beside
// this one; the exclusive creates make one of them fail with 17. The loser
// waits for the winner's "l".
int WaitForForeignBuild(EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    for (u32 waited = 0; waited < VPS_FOREIGN_BUILD_WAIT_MS; waited += 100) {
        VpsFileIdentity id;
        bool known = false;
        const int rc = VpsReadLoaded(&id, &known);
        if (rc == 0)
            return 0;
        if (rc != VL_ERR_NO_ENTRY)
            return rc;
        if (keepAlive && !keepAlive(alive))
            return kStopRequested;
        usleep(100 * 1000);
    }
    return EEXIST;
}

}  // namespace

// Builds the database from checked sections; the locks and "P" are held and
// no loader set exists. The sections are freed.
int BuildLocked(VpsProcess* s, VpsSections* sections, const VpsFileIdentity& identity, EngineKeepAliveFn keepAlive,
                EngineAliveRecord* alive)
{
    CVpsObjectSet* loader = nullptr;
    try {
        loader = new CVpsObjectSet(nullptr, true);
    } catch (...) {
        loader = nullptr;
    }
    if (!loader) {
        VpsFreeSections(sections);
        return VL_ERR_NO_MEMORY;
    }
    s->loader = loader;
    int rc = loader->CreateAll(*sections, identity);
    VpsFreeSections(sections);
    if (rc == 0)
        return 0;
    loader->SetBuildLockHeld(true);
    loader->SetOwnsAll(true);
    delete loader;
    s->loader = nullptr;
    CMacroVir::ResetInstanceCount();
    if (rc == EEXIST && WaitForForeignBuild(keepAlive, alive) == 0)
        return 0;
    StopReloadThreadLocked(s);
    return rc;
}

// Makes sure "l" exists, building the database when it does not. The locks
// and "P" are held.
int LoadLocked(VpsProcess* s, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    VpsFileIdentity loaded;
    bool known = false;
    int rc = VpsReadLoaded(&loaded, &known);
    if (rc != VL_ERR_NO_ENTRY)
        return rc;  // 0: a complete database is there; else "l" is not usable
    CStr path;
    rc = DatabasePath(path);
    if (rc != 0)
        return rc;
    VpsSections sections;
    VpsFileIdentity identity;
    for (int attempt = 0;; ++attempt) {
        rc = ReadAndCheck(path.GetText(), &sections, &identity);
        if (rc != kFileChanging || attempt == 2)
            break;
        usleep(200 * 1000);
    }
    if (rc != 0)
        return rc;
    // A loader set whose "l" is gone holds blocks that are no database any
    // more and would stand in the way of the new ones.
    DeleteLoaderLocked(s);
    return BuildLocked(s, &sections, identity, keepAlive, alive);
}

}  // namespace vps_internal

using namespace vps_internal;

// --- Identity ------------------------------------------------------------------------------------

bool VpsSameIdentity(const VpsFileIdentity& a, const VpsFileIdentity& b)
{
    return a.magic == VPS_LOADED_MAGIC && b.magic == VPS_LOADED_MAGIC && a.size == b.size &&
           a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.headerCrc == b.headerCrc;
}

int VpsReadFileIdentity(const char* path, VpsFileIdentity* out)
{
    if (!path || !out)
        return VL_ERR_INVALID;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(VPS_HEADER_SIZE)) {
        close(fd);
        return VL_ERR_DB_CORRUPT;
    }
    u8 header[VPS_HEADER_SIZE];
    u32 got = 0;
    while (got < VPS_HEADER_SIZE) {
        const ssize_t n = pread(fd, header + got, VPS_HEADER_SIZE - got, got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : static_cast<int>(VL_ERR_DB_CORRUPT);
            close(fd);
            return e;
        }
        got += static_cast<u32>(n);
    }
    close(fd);
    VpsFileIdentity id;
    memset(&id, 0, sizeof id);
    id.magic = VPS_LOADED_MAGIC;
    id.format = VPS_LOADED_FORMAT;
    id.size = static_cast<u64>(st.st_size);
    id.mtimeSec = static_cast<i64>(st.st_mtim.tv_sec);
    id.mtimeNsec = static_cast<u32>(st.st_mtim.tv_nsec);
    id.headerCrc = ChecksumCrc32(header, VPS_HEADER_SIZE, CRC32_MODE_STANDARD);
    id.infoWord = VpsHeaderWord(header, VPS_OFF_INFO);
    id.versionWord = VpsHeaderWord(header, VPS_OFF_VERSION);
    if (VpsCopyLabel(header, id.label, sizeof id.label) != 0)
        id.label[0] = 0;
    *out = id;
    return 0;
}

int VpsReadLoaded(VpsFileIdentity* identity, bool* known)
{
    if (known)
        *known = false;
    CStr name;
    int rc = SyncName(name, "l");
    if (rc != 0)
        return rc;
    void* view = nullptr;
    rc = OsOpenSharedMemory(name.GetText(), OS_MAP_READ, &view);
    if (rc != 0)
        return rc;
    u32 segment = 0;
    OsGetMappingInfo(view, nullptr, &segment, nullptr, nullptr);
    const u8* block = static_cast<const u8*>(view);
    const u32 sizeWord = segment >= 4 ? LoadLe32(block) : 0;
    const u32 usable = std::min(sizeWord, segment);
    VpsFileIdentity id;
    if (usable >= 4 + sizeof id) {
        memcpy(&id, block + 4, sizeof id);
        if (id.magic == VPS_LOADED_MAGIC && id.format == VPS_LOADED_FORMAT) {
            id.label[sizeof id.label - 1] = 0;
            if (identity)
                *identity = id;
            if (known)
                *known = true;
        }
    }
    OsCloseSharedMemory(view);
    return 0;
}

// --- Load ----------------------------------------------------------------------------------------

int LoadVps()
{
    VpsProcess* s = State();
    if (!s)
        return VL_ERR_NO_MEMORY;
    int rc;
    u32 join;
    {
        Hold db(s->dbLock);
        rc = TakeBuildLock(s, nullptr, nullptr);
        if (rc == 0) {
            rc = EnsureReloadThread(s);
            if (rc == 0) {
                try {
                    rc = LoadLocked(s, nullptr, nullptr);
                    if (rc == 0)
                        NoteCurrentKeys(s);
                } catch (...) {
                    rc = VL_ERR_EXCEPTION;
                }
            }
            ReleaseBuildLock(s);
        }
        join = TakeJoinPending(s);
    }
    JoinThread(join);
    return rc;
}
