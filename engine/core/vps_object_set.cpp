#include "vps_object_set.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "macro_vir.h"
#include "os_shm.h"
#include "os_sync.h"
#include "packer.h"
#include "poly_vir.h"
#include "shared_object.h"
#include "std_vir.h"
#include "virus_names.h"
#include "vl_bytes.h"
#include "vl_checksum.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_path.h"
#include "vps_reader.h"

// --- Process state ---------------------------------------------------------------------------

namespace {

struct ReloadContext;

struct VpsProcess {
    CLockCS dbLock;
    CLockCS listLock;
    std::vector<CVpsObjectSet*> sets;  // every live set, in creation order
    CVpsObjectSet* loader = nullptr;
    CVpsObjectSet* primary = nullptr;
    u32 openCount = 0;
    u32 threadId = NO_THREAD_ID;
    bool threadStarted = false;
    // The running reload thread's context, for the wake that ends its wait
    // on "N" when it is asked to stop. Set and cleared under dbLock.
    ReloadContext* reloadContext = nullptr;
    u32 reloadWaitMs = VPS_RELOAD_WAIT_MS;
    std::atomic<u32> reloadStatus{0};
    std::atomic<u32> reloadCount{0};
    // A thread asked to stop while the locks were held; joined once they
    // are released (it may be waiting for one of them).
    u32 joinPending = NO_THREAD_ID;
    // "P": this process holds it while buildDepth > 0. Taken and released
    // only under dbLock, so the holder of dbLock is the holder of "P".
    OsEventHandle buildEvent = 0;
    u32 buildDepth = 0;
    // The database this process's sets are attached to.
    VpsFileIdentity attached{};
    bool haveAttached = false;
    // The last file a reload checked while it waited for another process
    // to rebuild, and what the check answered: each file is read once.
    VpsFileIdentity checked{};
    int checkedCode = -1;  // -1: nothing checked yet
};

// Created on first use or at process attach, freed at detach. Plain
// pointer and a statically initialised mutex: nothing runs at load or exit.
pthread_mutex_t g_stateMutex = PTHREAD_MUTEX_INITIALIZER;
VpsProcess* g_vps = nullptr;

VpsProcess* State()
{
    pthread_mutex_lock(&g_stateMutex);
    if (!g_vps) {
        VpsProcess* s = new (std::nothrow) VpsProcess();
        if (s && (s->dbLock.GetHandle() == 0 || s->listLock.GetHandle() == 0)) {
            delete s;
            s = nullptr;
        }
        g_vps = s;
    }
    VpsProcess* s = g_vps;
    pthread_mutex_unlock(&g_stateMutex);
    return s;
}

class Hold {
public:
    explicit Hold(CLockCS& lock) : m_lock(lock) { m_lock.Lock(OS_INFINITE); }
    ~Hold() { m_lock.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CLockCS& m_lock;
};

// The thread asked to stop itself or gave up a wait because of it.
const int kStopRequested = VL_ERR_TIMEOUT;
// The database file changed while it was read.
const int kFileChanging = EAGAIN;

void SleepWhileAlive(u32 ms, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    for (u32 slept = 0; slept < ms; slept += 100) {
        if (keepAlive && !keepAlive(alive))
            return;
        usleep(100 * 1000);
    }
}

int SyncName(CStr& out, const char* letter) { return MakeSyncObjectName(out, CStr(letter), true); }

// --- The build lock "P" ------------------------------------------------------------------------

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

// --- Slots ----------------------------------------------------------------------------------------

enum ArgKind : u8 { ARG_ZERO, ARG_SIZE_HINT, ARG_SECTION_SIZE, ARG_PAGE_SIZE };

struct SlotInfo {
    char letter;
    i8 section;      // -1: none
    ArgKind arg;
    bool names;      // gets the name map
    bool perInstance;
};

const SlotInfo kSlots[VPS_SLOT_COUNT] = {
    {'s', 0, ARG_SIZE_HINT, true, false},     {'p', 1, ARG_ZERO, true, true},
    {'m', 2, ARG_SECTION_SIZE, true, true},   {'i', 3, ARG_SECTION_SIZE, false, false},
    {'d', 5, ARG_ZERO, false, true},          {'u', 4, ARG_ZERO, false, true},
    {'v', 8, ARG_ZERO, false, true},          {'f', 6, ARG_ZERO, false, true},
    {'t', 7, ARG_ZERO, false, true},          {'n', -1, ARG_ZERO, true, false},
    {'r', 9, ARG_ZERO, false, true},          {'e', 10, ARG_ZERO, false, false},
    {'l', -1, ARG_PAGE_SIZE, false, false},
};

CSharedObject* MakeObject(u32 slot, void* userArgument)
{
    switch (slot) {
    case VPS_SLOT_STDVIR: return new (std::nothrow) CStdVir();
    case VPS_SLOT_POLY: return new (std::nothrow) CPolyVir();
    case VPS_SLOT_MACRO: return new (std::nothrow) CMacroVir();
    case VPS_SLOT_FILEID: return new (std::nothrow) CFileID();
    case VPS_SLOT_DESCR: return new (std::nothrow) CVirusDescription('d');
    case VPS_SLOT_URL: return new (std::nothrow) CVirusDescription('u');
    case VPS_SLOT_FLAGS: return new (std::nothrow) CVirusDescription('v');
    case VPS_SLOT_TYPES_F: return new (std::nothrow) CFileTypesGlobal('f');
    case VPS_SLOT_TYPES_T: return new (std::nothrow) CFileTypesGlobal('t');
    case VPS_SLOT_NAMES: return new (std::nothrow) CVirusNames(userArgument);
    case VPS_SLOT_INI: return new (std::nothrow) CIniRecords();
    case VPS_SLOT_DLLS: return new (std::nothrow) CExternalDlls();
    case VPS_SLOT_LOADED: return new (std::nothrow) CVpsLoaded();
    default: return nullptr;
    }
}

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

bool AnySetWithoutDatabase(VpsProcess* s)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader() && set->GetLoadError() != 0)
            return true;
    }
    return false;
}

void LockAllSets(VpsProcess* s, bool lock)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader())
            set->Lock(lock);
    }
}

// Under the locks, with every set lock held.
void DetachAllSets(VpsProcess* s)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader() && set != s->primary)
            set->DetachAll();
    }
    if (s->primary)
        s->primary->DetachAll();
    s->haveAttached = false;
}

void MarkSetsWithoutDatabase(VpsProcess* s, int code)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader())
            set->SetLoadError(code);
    }
}

// Makes and attaches the objects of every open set again (no change
// callback: it belongs to the first attach only). A set that cannot attach
// keeps the code instead of a database; sets that would borrow from a
// failed primary set get its code. Answers the first failure.
int AttachSetsAgain(VpsProcess* s, const VpsFileIdentity& identity, bool known)
{
    int first = 0;
    CVpsObjectSet* primary = s->primary;
    if (primary) {
        primary->ConstructAll(true);
        const int rc = primary->AttachAll(nullptr, true);
        primary->SetLoadError(rc);
        first = rc;
    }
    for (CVpsObjectSet* set : s->sets) {
        if (set->IsLoader() || set == primary)
            continue;
        if (primary && primary->GetLoadError() != 0) {
            set->SetLoadError(primary->GetLoadError());
            continue;
        }
        set->ConstructAll(false);
        const int rc = set->AttachAll(nullptr, true);
        set->SetLoadError(rc);
        if (first == 0)
            first = rc;
    }
    if (first == 0 && primary && known) {
        s->attached = identity;
        s->haveAttached = true;
    }
    return first;
}

void WakeReloadThreadLocked(VpsProcess* s);

// Asks the reload thread to stop. It is joined later, by whoever next
// leaves the locks (a thread never joins itself), or at clean-up and
// detach: the process state must not go while it still runs.
void StopReloadThreadLocked(VpsProcess* s)
{
    if (s->threadId != NO_THREAD_ID) {
        StopEngineThread(s->threadId, 0);
        s->joinPending = s->threadId;
    }
    WakeReloadThreadLocked(s);
    s->threadId = NO_THREAD_ID;
    s->threadStarted = false;
}

u32 TakeJoinPending(VpsProcess* s)
{
    const u32 id = s->joinPending;
    s->joinPending = NO_THREAD_ID;
    return id;
}

void JoinThread(u32 id)
{
    if (id != NO_THREAD_ID && id != OsGetCurrentThread())
        StopEngineThread(id, 1);
}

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

// Builds the database from checked sections; the locks and "P" are held and
// no loader set exists. The sections are freed.
int BuildLocked(VpsProcess* s, VpsSections* sections, const VpsFileIdentity& identity,
                EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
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

// --- The reload thread -------------------------------------------------------------------------

struct ReloadContext {
    OsEventHandle event = 0;  // "N", this thread's own handle (0 while it cannot be had)
    // Ends the wait on "N" at once when the thread is asked to stop; a
    // reload that has begun is not interrupted by it.
    OsWaitWaker waker;
};

// Waits on "N" that a stop ended (tests read it through VpsGetReloadWakeCount).
std::atomic<u32> g_reloadWakes{0};

// Under dbLock: the thread's wait on "N" ends now; the thread sees the
// stop as soon as it has left the wait or finished its reload.
void WakeReloadThreadLocked(VpsProcess* s)
{
    if (s->reloadContext)
        OsWakeWait(&s->reloadContext->waker);
    s->reloadContext = nullptr;
}

int MakeChangeEvent(OsEventHandle* event)
{
    *event = 0;
    CStr name;
    int rc = SyncName(name, "N");
    if (rc != 0)
        return rc;
    return OsCreateEvent(name.GetText(), event, false, true);
}

enum ReloadOutcome { RELOAD_DONE, RELOAD_RETRY };

void FinishReload(VpsProcess* s, int code)
{
    s->reloadStatus.store(static_cast<u32>(code));
    s->reloadCount.fetch_add(1);
}

ReloadOutcome ReloadOnce(VpsProcess* s, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    CStr path;
    int rc = DatabasePath(path);
    VpsFileIdentity fileId;
    if (rc == 0)
        rc = VpsReadFileIdentity(path.GetText(), &fileId);
    if (rc != 0) {
        // No usable file: everything stays as it is.
        FinishReload(s, rc);
        return RELOAD_DONE;
    }
    Hold db(s->dbLock);
    Hold list(s->listLock);
    if (!keepAlive(alive))
        return RELOAD_DONE;
    s->reloadStatus.store(VPS_RELOAD_BUSY);
    rc = TakeBuildLock(s, keepAlive, alive);
    if (rc != 0) {
        FinishReload(s, rc);
        return RELOAD_DONE;
    }
    VpsFileIdentity loaded;
    bool known = false;
    const int lrc = VpsReadLoaded(&loaded, &known);
    enum { NOTHING, ATTACH, BUILD, RETRY } action;
    if (lrc != 0 && lrc != VL_ERR_NO_ENTRY) {
        ReleaseBuildLock(s);
        FinishReload(s, lrc);
        return RELOAD_DONE;
    }
    if (lrc == 0 && known && VpsSameIdentity(loaded, fileId)) {
        const bool current = s->haveAttached && VpsSameIdentity(s->attached, fileId) && !AnySetWithoutDatabase(s);
        action = (current || !s->primary) ? NOTHING : ATTACH;
    } else if (lrc == VL_ERR_NO_ENTRY || s->loader) {
        action = BUILD;  // none there, or this process built the old one
    } else {
        action = RETRY;  // another process has not replaced its old database yet
    }
    // A loader set of an older file (the database this process built
    // before the file was renamed over, so under other keys) holds a whole
    // database that nobody attaches any more.
    VpsFileIdentity own;
    const bool staleLoader = s->loader && (!LoaderIdentity(s, &own) || !VpsSameIdentity(own, fileId));
    if (action == NOTHING) {
        if (staleLoader)
            DeleteLoaderLocked(s);
        ReleaseBuildLock(s);
        FinishReload(s, 0);
        return RELOAD_DONE;
    }
    if (action == RETRY) {
        ReleaseBuildLock(s);
        // The builder refuses a file that does not load; waiting for it to
        // replace its database would then never end.
        if (s->checkedCode < 0 || !VpsSameIdentity(s->checked, fileId)) {
            VpsSections sections;
            VpsFileIdentity readId;
            const int check = ReadAndCheck(path.GetText(), &sections, &readId);
            if (check == 0)
                VpsFreeSections(&sections);
            if (check == kFileChanging)
                return RELOAD_RETRY;
            s->checked = fileId;
            s->checkedCode = check;
        }
        if (s->checkedCode == 0)
            return RELOAD_RETRY;
        FinishReload(s, s->checkedCode);
        return RELOAD_DONE;
    }
    VpsSections sections;
    VpsFileIdentity readId;
    if (action == BUILD) {
        rc = ReadAndCheck(path.GetText(), &sections, &readId);
        if (rc == 0 && !VpsSameIdentity(readId, fileId)) {
            VpsFreeSections(&sections);
            rc = kFileChanging;
        }
        if (rc == kFileChanging) {
            ReleaseBuildLock(s);
            return RELOAD_RETRY;
        }
        if (rc != 0) {
            // A damaged new file: the old database stays in use.
            ReleaseBuildLock(s);
            FinishReload(s, rc);
            return RELOAD_DONE;
        }
    }
    LockAllSets(s, true);
    DetachAllSets(s);
    if (action == BUILD || staleLoader)
        DeleteLoaderLocked(s);
    if (action == BUILD) {
        const u32 saved = s->openCount;
        s->openCount = 0;
        rc = BuildLocked(s, &sections, readId, keepAlive, alive);
        s->openCount = saved;
        if (rc == 0)
            rc = AttachSetsAgain(s, readId, true);
        else
            MarkSetsWithoutDatabase(s, rc);
    } else {
        rc = AttachSetsAgain(s, loaded, known);
    }
    LockAllSets(s, false);
    ReleaseBuildLock(s);
    FinishReload(s, rc);
    return RELOAD_DONE;
}

int ReloadThreadMain(void* argument, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    ReloadContext* cx = static_cast<ReloadContext*>(argument);
    VpsProcess* s = g_vps;
    const u32 self = OsGetCurrentThread();
    // The semaphore whose signal was handled last: found still signalled
    // after "N" was made again (its owner has not replaced it yet), it is
    // not a new change.
    int handledSem = -1;
    bool pending = false;
    while (keepAlive(alive)) {
        if (cx->event == 0) {
            SleepWhileAlive(s->reloadWaitMs, keepAlive, alive);
            MakeChangeEvent(&cx->event);
            if (pending && keepAlive(alive))
                pending = ReloadOnce(s, keepAlive, alive) == RELOAD_RETRY;
            continue;
        }
        const int rc = OsWaitEventWakeable(cx->event, s->reloadWaitMs, &cx->waker);
        if (rc == OS_ERR_WOKEN)
            g_reloadWakes.fetch_add(1);
        bool changed = rc == 0 || rc == EINVAL || rc == EIDRM;
        if (rc == 0 && OsIsNamedEventHandle(cx->event) && OsNamedEventSemId(cx->event) == handledSem) {
            changed = false;
            SleepWhileAlive(s->reloadWaitMs, keepAlive, alive);
            OsCloseEvent(cx->event);
            MakeChangeEvent(&cx->event);
        }
        if (!keepAlive(alive))
            break;
        if (changed)
            pending = true;
        if (pending)
            pending = ReloadOnce(s, keepAlive, alive) == RELOAD_RETRY;
        if (changed) {
            handledSem = (rc == 0 && OsIsNamedEventHandle(cx->event)) ? OsNamedEventSemId(cx->event) : -1;
            OsCloseEvent(cx->event);
            MakeChangeEvent(&cx->event);
        }
    }
    {
        Hold db(s->dbLock);
        if (s->threadId == self) {
            s->threadId = NO_THREAD_ID;
            s->threadStarted = false;
        }
        if (s->reloadContext == cx)
            s->reloadContext = nullptr;
    }
    if (cx->event != 0)
        OsCloseEvent(cx->event);
    OsWaitWakerRelease(&cx->waker);
    delete cx;
    return 0;
}

// Under the database lock. 13 when "N" exists but is not trusted; other
// failures leave the process without a reload thread (the next load tries
// again).
int EnsureReloadThread(VpsProcess* s)
{
    if (s->threadStarted)
        return 0;
    ReloadContext* cx = new (std::nothrow) ReloadContext();
    if (!cx)
        return 0;
    int rc = MakeChangeEvent(&cx->event);
    if (rc != 0) {
        delete cx;
        return rc == VL_ERR_ACCESS ? rc : 0;
    }
    OsWaitWakerInit(&cx->waker);
    u32 id = NO_THREAD_ID;
    rc = CreateEngineThread(ReloadThreadMain, &id, cx, VPS_RELOAD_PRIORITY);
    if (rc != 0) {
        OsCloseEvent(cx->event);
        OsWaitWakerRelease(&cx->waker);
        delete cx;
        return 0;
    }
    s->threadId = id;
    s->threadStarted = true;
    s->reloadContext = cx;
    return 0;
}

// Under the locks with "P" held.
int OpenSetLocked(VpsProcess* s, VpsChangeCallback changeCallback, void* userArgument, CVpsObjectSet** out)
{
    VpsFileIdentity loaded;
    bool known = false;
    int rc = VpsReadLoaded(&loaded, &known);
    if (rc == VL_ERR_NO_ENTRY) {
        // The database went between the load and this open: load it again.
        rc = EnsureReloadThread(s);
        if (rc == 0)
            rc = LoadLocked(s, nullptr, nullptr);
        if (rc == 0)
            rc = VpsReadLoaded(&loaded, &known);
    }
    if (rc != 0)
        return rc;
    // Sets of this process still on an older database, or left without one:
    // bring them onto this one first, so no set mixes two databases.
    if (s->primary &&
        (AnySetWithoutDatabase(s) || (known && (!s->haveAttached || !VpsSameIdentity(s->attached, loaded))))) {
        LockAllSets(s, true);
        DetachAllSets(s);
        AttachSetsAgain(s, loaded, known);
        LockAllSets(s, false);
    }
    if (s->primary && s->primary->GetLoadError() != 0)
        return s->primary->GetLoadError();
    CVpsObjectSet* set = nullptr;
    try {
        set = new CVpsObjectSet(userArgument, false);
    } catch (...) {
        set = nullptr;
    }
    if (!set)
        return VL_ERR_NO_MEMORY;
    rc = set->AttachAll(changeCallback, false);
    if (rc != 0) {
        set->SetBuildLockHeld(true);
        delete set;
        return rc;
    }
    if (!s->primary) {
        s->primary = set;
        s->attached = loaded;
        s->haveAttached = known;
    }
    ++s->openCount;
    *out = set;
    return 0;
}

bool InSetList(VpsProcess* s, CVpsObjectSet* set)
{
    return std::find(s->sets.begin(), s->sets.end(), set) != s->sets.end();
}

void DeletePrimary(VpsProcess* s)
{
    CVpsObjectSet* primary = s->primary;
    s->primary = nullptr;
    s->haveAttached = false;
    delete primary;
}

void DeleteLoader(VpsProcess* s)
{
    CVpsObjectSet* loader = s->loader;
    s->loader = nullptr;
    if (loader) {
        loader->SetOwnsAll(true);
        delete loader;
    }
}

// Stops the reload thread and waits for its end; no lock is held here, so
// a thread that waits for one can finish.
void StopAndJoinReloadThread(VpsProcess* s)
{
    u32 id;
    u32 pending;
    {
        Hold db(s->dbLock);
        id = s->threadId;
        pending = TakeJoinPending(s);
        if (id != NO_THREAD_ID)
            StopEngineThread(id, 0);
        WakeReloadThreadLocked(s);
        s->threadId = NO_THREAD_ID;
        s->threadStarted = false;
    }
    JoinThread(id);
    JoinThread(pending);
}

}  // namespace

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

// --- CVpsObjectSet ---------------------------------------------------------------------------------

struct CVpsObjectSet::Retained {
    std::vector<u8> current[VPS_RETAIN_COUNT];
    std::vector<std::vector<u8>> retired;
};

CVpsObjectSet::CVpsObjectSet(void* userArgument, bool loader)
    : m_userArgument(userArgument), m_ownsAll(false), m_buildLockHeld(false), m_loader(loader), m_loadError(0),
      m_retained(nullptr)
{
    for (u32 i = 0; i < VPS_SLOT_COUNT; ++i) {
        m_objects[i] = nullptr;
        m_owned[i] = false;
    }
    VpsProcess* s = State();
    if (!s)
        throw std::bad_alloc();
    m_retained = new Retained();
    Hold db(s->dbLock);
    Hold list(s->listLock);
    try {
        s->sets.push_back(this);
    } catch (...) {
        delete m_retained;
        throw;
    }
    ConstructAll(loader || !s->primary);
}

CVpsObjectSet::~CVpsObjectSet()
{
    VpsProcess* s = g_vps;
    if (s) {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        DetachAll();
        s->sets.erase(std::remove(s->sets.begin(), s->sets.end(), this), s->sets.end());
        if (s->primary == this)
            s->primary = nullptr;
        if (s->loader == this)
            s->loader = nullptr;
    } else {
        DeleteOwned();
    }
    delete m_retained;
}

void CVpsObjectSet::DeleteOwned()
{
    // "l" first: it must not outlive the blocks it vouches for.
    for (u32 i = VPS_SLOT_COUNT; i-- > 0;) {
        if (m_owned[i])
            delete m_objects[i];
        m_objects[i] = nullptr;
        m_owned[i] = false;
    }
}

void CVpsObjectSet::ConstructAll(bool primary)
{
    DeleteOwned();
    CVpsObjectSet* from = nullptr;
    if (!primary) {
        VpsProcess* s = g_vps;
        from = s ? s->primary : nullptr;
        if (!from || from == this)
            primary = true;
    }
    for (u32 slot = 0; slot < VPS_SLOT_COUNT; ++slot) {
        bool make = primary;
        if (!make) {
            CSharedObject* theirs = from->m_objects[slot];
            make = theirs ? theirs->IsPerInstance() : kSlots[slot].perInstance;
        }
        if (!make)
            continue;
        CSharedObject* object = nullptr;
        try {
            object = MakeObject(slot, m_userArgument);
        } catch (...) {
            object = nullptr;
        }
        m_objects[slot] = object;
        m_owned[slot] = object != nullptr;
    }
    m_ownsAll = primary;
}

int CVpsObjectSet::CreateAll(const VpsSections& sections, const VpsFileIdentity& identity)
{
    VirusNameMap names;
    for (u32 slot = 0; slot < VPS_SLOT_LOADED; ++slot) {
        CSharedObject* object = m_objects[slot];
        if (!object || !m_owned[slot])
            return VL_ERR_NO_MEMORY;
        const SlotInfo& info = kSlots[slot];
        VpsSection view;
        const VpsSection* section = info.section >= 0 ? sections.Get(static_cast<u32>(info.section), view) : nullptr;
        u32 arg = 0;
        if (info.arg == ARG_SIZE_HINT)
            arg = sections.sizeHint;
        else if (info.arg == ARG_SECTION_SIZE && info.section >= 0)
            arg = sections.size[info.section];
        const int rc = object->Create(section, arg, info.names ? &names : nullptr);
        if (rc != 0)
            return rc;
    }
    // Extra words of the name table: the flag numbers of "v", bit 31 where
    // "u" holds a link. Written before "l" exists, so nobody reads the table
    // while it changes.
    CVirusNames* table = GetNames();
    int rc = table->Protect(false);
    if (rc != 0)
        return rc;
    for (const auto& entry : GetFlagTexts()->GetEntries()) {
        if (entry.first != 0)
            table->SetExtra(entry.first, static_cast<u32>(strtoul(entry.second, nullptr, 10)));
    }
    for (const auto& entry : GetUrls()->GetEntries()) {
        if (entry.first != 0 && table->GetName(entry.first, nullptr) == 0)
            table->SetExtra(entry.first, table->GetExtra(entry.first) | 0x80000000u);
    }
    rc = table->Protect(true);
    if (rc != 0)
        return rc;
    CSharedObject* loaded = m_objects[VPS_SLOT_LOADED];
    if (!loaded || !m_owned[VPS_SLOT_LOADED])
        return VL_ERR_NO_MEMORY;
    rc = loaded->Create(nullptr, OsGetPageSize(), nullptr);
    if (rc != 0)
        return rc;
    if (loaded->GetDataSize() >= sizeof identity && loaded->IsWritable())
        memcpy(loaded->GetData(), &identity, sizeof identity);
    return loaded->Protect(true);
}

int CVpsObjectSet::AttachAll(VpsChangeCallback changeCallback, bool noCallback)
{
    VpsProcess* s = g_vps;
    if (!s)
        return VL_ERR_NO_MEMORY;
    Hold list(s->listLock);
    if (m_ownsAll && !noCallback && m_objects[VPS_SLOT_NAMES])
        GetNames()->SetChangeCallback(changeCallback);
    CVpsObjectSet* primary = s->primary;
    for (u32 slot = 0; slot < VPS_SLOT_COUNT; ++slot) {
        if (!m_owned[slot]) {
            CSharedObject* theirs = (!m_ownsAll && primary && primary != this) ? primary->m_objects[slot] : nullptr;
            m_objects[slot] = theirs;
            if (!theirs)
                return VL_ERR_NO_MEMORY;
            continue;
        }
        const int rc = m_objects[slot]->Attach();
        if (rc != 0)
            return rc;
    }
    RetainCopies();
    return 0;
}

int CVpsObjectSet::DetachAll()
{
    VpsProcess* s = g_vps;
    if (!s) {
        DeleteOwned();
        return 0;
    }
    Hold db(s->dbLock);
    int rc = 0;
    bool took = false;
    if (!m_buildLockHeld) {
        rc = TakeBuildLock(s, nullptr, nullptr);
        took = rc == 0;
    }
    DeleteOwned();
    if (took)
        ReleaseBuildLock(s);
    return rc;
}

int CVpsObjectSet::Lock(bool lock)
{
    if (lock)
        m_lock.Lock(OS_INFINITE);
    else
        m_lock.Unlock();
    return 0;
}

void CVpsObjectSet::RetainCopies()
{
    if (!m_retained)
        return;
    const u32 slots[VPS_RETAIN_COUNT] = {VPS_SLOT_FILEID, VPS_SLOT_TYPES_F, VPS_SLOT_TYPES_T};
    for (u32 which = 0; which < VPS_RETAIN_COUNT; ++which) {
        CSharedObject* object = m_objects[slots[which]];
        if (!object || !object->IsAttached())
            continue;
        const u8* data = object->GetData();
        const u32 size = object->GetDataSize();
        std::vector<u8>& current = m_retained->current[which];
        if (current.size() == size && (size == 0 || memcmp(current.data(), data, size) == 0))
            continue;
        try {
            std::vector<u8> copy(data, data + size);
            if (!current.empty())
                m_retained->retired.push_back(std::move(current));
            current = std::move(copy);
        } catch (...) {
            // The earlier copy stays: still valid memory.
        }
    }
}

const u8* CVpsObjectSet::GetRetained(u32 which, u32* size) const
{
    if (size)
        *size = 0;
    if (!m_retained || which >= VPS_RETAIN_COUNT || m_retained->current[which].empty())
        return nullptr;
    if (size)
        *size = static_cast<u32>(m_retained->current[which].size());
    return m_retained->current[which].data();
}

CStdVir* CVpsObjectSet::GetStdVir() const { return static_cast<CStdVir*>(m_objects[VPS_SLOT_STDVIR]); }
CPolyVir* CVpsObjectSet::GetPolyVir() const { return static_cast<CPolyVir*>(m_objects[VPS_SLOT_POLY]); }
CMacroVir* CVpsObjectSet::GetMacroVir() const { return static_cast<CMacroVir*>(m_objects[VPS_SLOT_MACRO]); }
CFileID* CVpsObjectSet::GetFileID() const { return static_cast<CFileID*>(m_objects[VPS_SLOT_FILEID]); }
CVirusDescription* CVpsObjectSet::GetDescriptions() const
{
    return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_DESCR]);
}
CVirusDescription* CVpsObjectSet::GetUrls() const { return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_URL]); }
CVirusDescription* CVpsObjectSet::GetFlagTexts() const
{
    return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_FLAGS]);
}
CFileTypesGlobal* CVpsObjectSet::GetTypesF() const
{
    return static_cast<CFileTypesGlobal*>(m_objects[VPS_SLOT_TYPES_F]);
}
CFileTypesGlobal* CVpsObjectSet::GetTypesT() const
{
    return static_cast<CFileTypesGlobal*>(m_objects[VPS_SLOT_TYPES_T]);
}
CVirusNames* CVpsObjectSet::GetNames() const { return static_cast<CVirusNames*>(m_objects[VPS_SLOT_NAMES]); }
CIniRecords* CVpsObjectSet::GetIniRecords() const { return static_cast<CIniRecords*>(m_objects[VPS_SLOT_INI]); }
CExternalDlls* CVpsObjectSet::GetDlls() const { return static_cast<CExternalDlls*>(m_objects[VPS_SLOT_DLLS]); }
CVpsLoaded* CVpsObjectSet::GetLoaded() const { return static_cast<CVpsLoaded*>(m_objects[VPS_SLOT_LOADED]); }

// --- Load, open, release -------------------------------------------------------------------------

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

int VpsOpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument)
{
    if (!set)
        return VL_ERR_INVALID;
    *set = nullptr;
    VpsProcess* s = State();
    if (!s)
        return VL_ERR_NO_MEMORY;
    int rc;
    u32 join;
    {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        rc = TakeBuildLock(s, nullptr, nullptr);
        if (rc == 0) {
            try {
                rc = OpenSetLocked(s, changeCallback, userArgument, set);
            } catch (...) {
                rc = VL_ERR_EXCEPTION;
            }
            ReleaseBuildLock(s);
        }
        join = TakeJoinPending(s);
    }
    JoinThread(join);
    return rc;
}

int VpsReleaseSet(CVpsObjectSet* set)
{
    if (!set)
        return 0;
    VpsProcess* s = g_vps;
    if (!s)
        return VL_ERR_INVALID;
    try {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        if (!InSetList(s, set) || set->IsLoader())
            return VL_ERR_INVALID;
        if (s->openCount > 0)
            --s->openCount;
        if (set != s->primary) {
            delete set;
            if (s->openCount == 0 && s->primary)
                DeletePrimary(s);
        } else if (s->openCount == 0) {
            DeletePrimary(s);
        }
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
    return 0;
}

bool VpsOnlyLoaderSetLeft()
{
    VpsProcess* s = g_vps;
    if (!s)
        return true;
    Hold list(s->listLock);
    return s->sets.empty() || (s->sets.size() == 1 && s->sets[0] == s->loader);
}

// --- Test and queries ------------------------------------------------------------------------------

namespace {

// fn runs under the set lock, only while the set has a database.
template <typename Fn>
int Locked(CVpsObjectSet* set, Fn fn)
{
    if (!set)
        return VL_ERR_INVALID;
    CVpsSetLock lock(set);
    try {
        const int rc = set->GetLoadError();
        return rc != 0 ? rc : fn();
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

}  // namespace

int VpsGetVirusID(CVpsObjectSet* set, const CStr& name, u32* id)
{
    if (!id)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        return names ? names->FindByName(name.GetText(), id) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record)
{
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        return names ? names->GetName(id, record) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text)
{
    return Locked(set, [&]() -> int {
        CVirusDescription* d = set->GetDescriptions();
        return d ? d->Lookup(id, useDefault, text) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text)
{
    return Locked(set, [&]() -> int {
        CVirusDescription* u = set->GetUrls();
        return u ? u->Lookup(id, useDefault, text) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags)
{
    if (!flags)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        CVirusDescription* v = set->GetFlagTexts();
        if (!names || !v)
            return VL_ERR_NO_MEMORY;
        VirusInfoRecord record;
        int rc = names->GetName(id, &record);
        if (rc != 0)
            return rc;
        CStr text;
        rc = v->Lookup(id, useDefault, text);
        if (rc != 0)
            return rc;
        u32 value = static_cast<u32>(strtoul(text.GetText(), nullptr, 10));
        if (record.typeWord & VIRUS_NAME_MACRO_TYPE_BIT)
            value |= 1;
        *flags = value;
        return 0;
    });
}

int VpsGetVirusCount(CVpsObjectSet* set, u32* count)
{
    if (!count)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        *count = names ? names->GetCount() : 0;
        return 0;
    });
}

int VpsGetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity)
{
    if (!records && capacity != 0)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CVirusNames* names = set->GetNames();
        return names ? names->GetViruses(records, capacity) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value)
{
    return Locked(set, [&]() -> int {
        CIniRecords* r = set->GetIniRecords();
        return r ? r->Get(key.GetText(), value) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsSetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value)
{
    return Locked(set, [&]() -> int {
        CIniRecords* r = set->GetIniRecords();
        return r ? r->Set(key.GetText(), value.GetText()) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

int VpsGetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path)
{
    return Locked(set, [&]() -> int {
        CExternalDlls* e = set->GetDlls();
        return e ? e->GetPath(name.GetText(), path) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

const u8* VpsGetFileIdTable(CVpsObjectSet* set, u32* size)
{
    u32 local = 0;
    if (!size)
        size = &local;
    *size = 0;
    if (!set)
        return nullptr;
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_FILEID, size);
}

const void* VpsGetFileTypesF(CVpsObjectSet* set)
{
    if (!set)
        return nullptr;
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_TYPES_F, nullptr);
}

const void* VpsGetFileTypesT(CVpsObjectSet* set)
{
    if (!set)
        return nullptr;
    CVpsSetLock lock(set);
    return set->GetRetained(VPS_RETAIN_TYPES_T, nullptr);
}

int VpsRepair(CVpsObjectSet* set, CGenericFile* object, u32 virusId, u32 options, const u32* virusFlags, u32 mode)
{
    (void)mode;
    if (!object)
        return VL_ERR_INVALID;
    return Locked(set, [&]() -> int {
        CMacroVir* macro = set->GetMacroVir();
        return macro ? macro->Repair(object, options, virusId, virusFlags) : static_cast<int>(VL_ERR_NO_MEMORY);
    });
}

// --- Process state for the life cycle and tests -----------------------------------------------------

bool VpsReloadThreadRunning(u32* id)
{
    VpsProcess* s = g_vps;
    u32 value = NO_THREAD_ID;
    if (s) {
        Hold db(s->dbLock);
        value = s->threadId;
    }
    if (id)
        *id = value;
    return value != NO_THREAD_ID && IsEngineThreadRegistered(value);
}

bool VpsGetAttachedIdentity(VpsFileIdentity* out)
{
    VpsProcess* s = g_vps;
    if (!s)
        return false;
    Hold db(s->dbLock);
    if (!s->haveAttached)
        return false;
    if (out)
        *out = s->attached;
    return true;
}

u32 VpsGetSetCount()
{
    VpsProcess* s = g_vps;
    if (!s)
        return 0;
    Hold list(s->listLock);
    return static_cast<u32>(s->sets.size());
}

u32 VpsGetOpenCount()
{
    VpsProcess* s = g_vps;
    if (!s)
        return 0;
    Hold list(s->listLock);
    return s->openCount;
}

bool VpsHasLoaderSet()
{
    VpsProcess* s = g_vps;
    if (!s)
        return false;
    Hold list(s->listLock);
    return s->loader != nullptr;
}

CVpsObjectSet* VpsGetPrimarySet()
{
    VpsProcess* s = g_vps;
    if (!s)
        return nullptr;
    Hold list(s->listLock);
    return s->primary;
}

u32 VpsGetReloadStatus()
{
    VpsProcess* s = g_vps;
    return s ? s->reloadStatus.load() : 0;
}

u32 VpsGetReloadWakeCount() { return g_reloadWakes.load(); }

u32 VpsGetReloadCount()
{
    VpsProcess* s = g_vps;
    return s ? s->reloadCount.load() : 0;
}

// --- Life cycle -------------------------------------------------------------------------------------

void VpsInitProcessState() { State(); }

void VpsStopReloadThread()
{
    if (VpsProcess* s = g_vps)
        StopAndJoinReloadThread(s);
}

void VpsReleaseGlobalSets(bool everySet)
{
    VpsProcess* s = g_vps;
    if (!s)
        return;
    Hold db(s->dbLock);
    Hold list(s->listLock);
    if (everySet) {
        // Sets never released go first (they borrow from the primary set),
        // newest first.
        std::vector<CVpsObjectSet*> rest;
        for (CVpsObjectSet* set : s->sets) {
            if (set != s->primary && set != s->loader)
                rest.push_back(set);
        }
        for (auto it = rest.rbegin(); it != rest.rend(); ++it)
            delete *it;
        s->openCount = 0;
    }
    // Sets still handed out keep the primary set they borrow from; they stay
    // on the database they have (the loader's blocks are removed, but stay
    // mapped here until those sets go).
    if (s->openCount == 0 && s->primary)
        DeletePrimary(s);
    DeleteLoader(s);
}

void VpsFreeProcessState()
{
    pthread_mutex_lock(&g_stateMutex);
    VpsProcess* s = g_vps;
    if (s && s->sets.empty() && s->threadId == NO_THREAD_ID && s->joinPending == NO_THREAD_ID) {
        g_vps = nullptr;
        delete s;
    }
    pthread_mutex_unlock(&g_stateMutex);
}
