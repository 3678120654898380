#include "vps_object_set.h"

#include <errno.h>

#include <atomic>
#include <new>

#include "os_sync.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vps_internal.h"

namespace vps_internal {

struct ReloadContext {
    OsEventHandle event = 0;  // "N", this thread's own handle (0 while it cannot be had)
    // Ends the wait on "N" at once when the thread is asked to stop; a
    // reload that has begun is not interrupted by it.
    OsWaitWaker waker;
};

namespace {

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
        ReleaseOldKeys(s);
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
    // Every set has left the keys of the file that was replaced.
    if (rc == 0)
        NoteCurrentKeys(s);
    ReleaseOldKeys(s);
    ReleaseBuildLock(s);
    FinishReload(s, rc);
    return RELOAD_DONE;
}

// Whether "400.vps" is now another file than the one the sets are on.
bool FileDiffersFromAttached(VpsProcess* s)
{
    CStr path;
    VpsFileIdentity now;
    if (DatabasePath(path) != 0 || VpsReadFileIdentity(path.GetText(), &now) != 0)
        return false;
    Hold db(s->dbLock);
    return s->haveAttached && !VpsSameIdentity(s->attached, now);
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
        // Under the user's own keys no replacing program reaches this "N":
        // the file itself is looked at after every wait.
        if (rc == OS_ERR_TIMEOUT && UsingPrivateIpcKeys() && FileDiffersFromAttached(s))
            changed = true;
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

}  // namespace

// --- Stop and join -------------------------------------------------------------------------------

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

namespace {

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

}  // namespace vps_internal

using namespace vps_internal;

// --- Process state for the life cycle and tests --------------------------------------------------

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

// --- Life cycle ----------------------------------------------------------------------------------

void VpsStopReloadThread()
{
    if (VpsProcess* s = g_vps)
        StopAndJoinReloadThread(s);
}
