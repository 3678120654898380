// Named events: one System V semaphore each, shared by every engine process
// of the machine and keyed like the shared segments (os_shm.h). The value is
// 0 when the event is signalled and 1 when it is not. Only a process whose
// real user and group own the semaphore changes the value; the others can
// only wait for it (mode 0644 gives them read access, which waiting needs).
//
// Events with automatic reset serve as locks between processes (the database
// build lock "P", the log lock). The owner takes one with a single atomic
// operation {wait for 0, +1 with undo}, so two takers can never both see 0,
// and a taker that dies gives it back. The process remembers that it holds
// the lock and releases only then, with undo, so the kernel's adjustment
// returns to zero and an exit never frees somebody else's hold. Such keyed
// events are never removed at close (a closing creator would pull the lock
// from under its waiters and holder); the sweep at load and the clean-up at
// unload remove them.
//
// Events with manual reset (the database-changed signal "N"): waiters of
// any user wait until the value is 0; an owner whose wait finds it 0 takes
// it back to 1; the owner's set lowers it to 0. The creator removes it at
// its last close.
//
// Timed waits use semtimedop, and EINTR resumes the wait with the time that
// is left. The one signal involved is the wake of OsWaitEventWakeable: a
// semaphore wait cannot wait for anything else, so a stop within the
// process interrupts it with SIGURG instead of changing the semaphore.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "os_shm.h"
#include "os_sync.h"
#include "vl_errors.h"
#include "vl_str.h"

namespace {

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

struct NamedEventRecord {
    int semId;
    u8 manualReset;
    u8 createdHere;  // this process made the semaphore
    u8 keyed;        // 0: private (no key file), removed at its last close
    u32 openCount;
    pid_t heldBy;  // process that took the lock (0 = not held); a forked
                   // child inherits the record but not the kernel's undo
    CStr name;
};

bool HeldHere(const NamedEventRecord* rec) { return rec->heldBy != 0 && rec->heldBy == getpid(); }

void ReleaseHold(NamedEventRecord* rec)
{
    rec->heldBy = 0;
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    semop(rec->semId, &op, 1);
}

void DestroyNamedRecord(void* p)
{
    NamedEventRecord* rec = static_cast<NamedEventRecord*>(p);
    if (HeldHere(rec))
        ReleaseHold(rec);
    delete rec;
}

NamedEventRecord* Find(OsHandleTable* table, OsEventHandle handle)
{
    if (!OsIsNamedEventHandle(handle))
        return nullptr;
    return static_cast<NamedEventRecord*>(table->Find(handle));
}

int StatSem(int semId, struct semid_ds* ds)
{
    SemArg arg;
    arg.buf = ds;
    return semctl(semId, 0, IPC_STAT, arg) == 0 ? 0 : errno;
}

int Enter(OsHandleTable* table, int semId, bool manualReset, bool createdHere, bool keyed, const char* name,
          OsEventHandle* out)
{
    NamedEventRecord* rec = new (std::nothrow) NamedEventRecord();
    if (!rec)
        return VL_ERR_NO_MEMORY;
    rec->semId = semId;
    rec->manualReset = manualReset;
    rec->createdHere = createdHere;
    rec->keyed = keyed;
    rec->openCount = 1;
    rec->heldBy = 0;
    try {
        rec->name = name;
    } catch (...) {
        delete rec;
        return VL_ERR_NO_MEMORY;
    }
    const OsEventHandle handle = OsNamedEventHandle(semId);
    // Live semaphores never share an id: a record still holding this one
    // names a semaphore that was removed meanwhile.
    delete static_cast<NamedEventRecord*>(table->Remove(handle));
    int rc = table->Insert(handle, rec, DestroyNamedRecord);
    if (rc != 0) {
        delete rec;
        return rc;
    }
    *out = handle;
    return 0;
}

// The caller holds the named-event table's mutex.
int OpenLocked(OsHandleTable* table, const char* name, OsEventHandle* out, NamedEventRecord** record)
{
    for (auto& entry : table->GetMap()) {
        NamedEventRecord* rec = static_cast<NamedEventRecord*>(entry.second.record);
        struct semid_ds ds;
        // A record whose semaphore was removed meanwhile is not handed out.
        if (rec->name == name && StatSem(rec->semId, &ds) == 0) {
            ++rec->openCount;
            *out = entry.first;
            *record = rec;
            return 0;
        }
    }
    OsIpcKey key;
    const int keyRc = OsGetExistingIpcKey(name, &key);
    if (keyRc != 0)
        return keyRc;
    for (int attempt = 0;; ++attempt) {
        int id = semget(key.key, 0, 0);
        if (id < 0)
            return errno;
        struct semid_ds ds;
        int rc = StatSem(id, &ds);
        if (rc == EIDRM || rc == EINVAL) {
            if (attempt == 0)
                continue;
            return rc;
        }
        if (rc != 0)
            return rc;
        if (!OsIpcTrusted(ds.sem_perm, key) || ds.sem_nsems < 1)
            return VL_ERR_ACCESS;
        rc = Enter(table, id, false, false, true, name, out);
        if (rc == 0)
            *record = static_cast<NamedEventRecord*>(table->Find(*out));
        return rc;
    }
}

u64 NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// One semaphore operation bounded by timeoutMs (OS_INFINITE: no bound).
// 203 when the time passes first; EIDRM and EINVAL (the semaphore was
// removed) pass through.
bool Woken(const OsWaitWaker* waker) { return waker && waker->woken.load() != 0; }

// The waker's thread is inside the wait while it lives.
class WaitingMark {
public:
    explicit WaitingMark(OsWaitWaker* waker) : m_waker(waker)
    {
        if (m_waker)
            m_waker->waiting.store(1);
    }
    ~WaitingMark()
    {
        if (m_waker)
            m_waker->waiting.store(0);
    }
    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;

private:
    OsWaitWaker* m_waker;
};

int TimedSemop(int semId, struct sembuf* ops, size_t count, u32 timeoutMs, OsWaitWaker* waker)
{
    // Marked before the wake is checked, and the waker sets the wake before
    // it looks at the mark: a wake is never missed between the two.
    WaitingMark mark(waker);
    if (timeoutMs == OS_INFINITE) {
        for (;;) {
            if (Woken(waker))
                return OS_ERR_WOKEN;
            if (semop(semId, ops, count) == 0)
                return 0;
            if (errno != EINTR)
                return errno;
        }
    }
    const u64 deadline = NowMs() + timeoutMs;
    for (;;) {
        if (Woken(waker))
            return OS_ERR_WOKEN;
        const u64 now = NowMs();
        const u64 left = deadline > now ? deadline - now : 0;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000);
        ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
        if (semtimedop(semId, ops, count, &ts) == 0)
            return 0;
        if (errno == EAGAIN)
            return OS_ERR_TIMEOUT;
        if (errno != EINTR)
            return errno;
    }
}

// --- The wake signal ----------------------------------------------------------

void IgnoreWake(int) {}

pthread_mutex_t g_wakeMutex = PTHREAD_MUTEX_INITIALIZER;
u32 g_wakeUsers = 0;
bool g_wakeInstalled = false;
struct sigaction g_wakePrevious;

}  // namespace

int OsNamedCreateEvent(const char* name, OsEventHandle* out, bool initialState, bool manualReset)
{
    if (!out)
        return VL_ERR_INVALID;
    *out = 0;
    if (!name || !*name)
        return VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_NAMED_EVENT);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;

    OsIpcKey key;
    OsGetIpcKey(name, &key);
    const key_t k = key.key != 0 ? key.key : IPC_PRIVATE;
    int id = semget(k, 1, IPC_CREAT | IPC_EXCL | OS_IPC_MODE);
    if (id < 0) {
        if (errno != EEXIST || key.key == 0)
            return errno;
        NamedEventRecord* rec = nullptr;
        int rc = OpenLocked(table, name, out, &rec);
        if (rc == 0 && rec)
            rec->manualReset = manualReset;
        return rc;
    }
    // A new semaphore holds 0 (signalled). Setting 0 again is left out: a
    // process that opened and took it meanwhile would lose its hold.
    if (!initialState) {
        SemArg arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) != 0) {
            int e = errno;
            semctl(id, 0, IPC_RMID);
            return e;
        }
    }
    int rc = Enter(table, id, manualReset, true, key.key != 0, name, out);
    if (rc != 0)
        semctl(id, 0, IPC_RMID);
    return rc;
}

int OsNamedOpenEvent(const char* name, OsEventHandle* out)
{
    if (!out)
        return VL_ERR_INVALID;
    *out = 0;
    if (!name || !*name)
        return VL_ERR_NOT_SUPPORTED;
    OsTableGuard guard(OS_TABLE_NAMED_EVENT);
    if (!guard.table())
        return VL_ERR_INVALID;
    NamedEventRecord* rec = nullptr;
    return OpenLocked(guard.table(), name, out, &rec);
}

int OsNamedCloseEvent(OsEventHandle handle)
{
    OsTableGuard guard(OS_TABLE_NAMED_EVENT);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;
    NamedEventRecord* rec = Find(table, handle);
    if (!rec)
        return VL_ERR_INVALID;
    struct semid_ds ds;
    int rc = StatSem(rec->semId, &ds);
    if (rc == EINVAL || rc == EIDRM) {
        table->Remove(handle);
        delete rec;
        return 0;
    }
    if (rc != 0)
        return rc;
    if (rec->openCount >= 2) {
        --rec->openCount;
        return 0;
    }
    if (HeldHere(rec))
        ReleaseHold(rec);
    const bool removable = rec->manualReset || !rec->keyed;
    if (removable && rec->createdHere && OsIpcOwnedHere(ds.sem_perm)) {
        if (semctl(rec->semId, 0, IPC_RMID) != 0)
            return errno;
    }
    table->Remove(handle);
    delete rec;
    return 0;
}

namespace {

int NamedWait(OsEventHandle handle, u32 timeoutMs, OsWaitWaker* waker)
{
    int semId;
    bool manual;
    {
        OsTableGuard guard(OS_TABLE_NAMED_EVENT);
        if (!guard.table())
            return VL_ERR_INVALID;
        NamedEventRecord* rec = Find(guard.table(), handle);
        if (!rec)
            return VL_ERR_INVALID;
        semId = rec->semId;
        manual = rec->manualReset != 0;
    }
    struct semid_ds ds;
    int rc = StatSem(semId, &ds);
    if (rc != 0)
        return rc;
    const bool owner = OsIpcOwnedHere(ds.sem_perm);

    if (owner && !manual) {
        struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        rc = TimedSemop(semId, take, 2, timeoutMs, waker);
        if (rc == 0) {
            OsTableGuard guard(OS_TABLE_NAMED_EVENT);
            NamedEventRecord* rec = guard.table() ? Find(guard.table(), handle) : nullptr;
            if (rec && rec->semId == semId)
                rec->heldBy = getpid();
            else {
                // Closed while we waited: nobody could release it any more.
                struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
                semop(semId, &give, 1);
            }
        }
        return rc;
    }
    if (owner && manual) {
        int value = semctl(semId, 0, GETVAL);
        if (value < 0)
            return errno;
        if (value == 0) {
            struct sembuf back = {0, 1, SEM_UNDO | IPC_NOWAIT};
            return semop(semId, &back, 1) == 0 ? 0 : errno;
        }
    }
    struct sembuf zero = {0, 0, 0};
    return TimedSemop(semId, &zero, 1, timeoutMs, waker);
}

}  // namespace

int OsNamedWaitEvent(OsEventHandle handle, u32 timeoutMs) { return NamedWait(handle, timeoutMs, nullptr); }

int OsNamedSetEvent(OsEventHandle handle)
{
    OsTableGuard guard(OS_TABLE_NAMED_EVENT);
    OsHandleTable* table = guard.table();
    if (!table)
        return VL_ERR_INVALID;
    NamedEventRecord* rec = Find(table, handle);
    if (!rec)
        return VL_ERR_INVALID;
    struct semid_ds ds;
    int rc = StatSem(rec->semId, &ds);
    if (rc != 0)
        return rc;
    if (!rec->manualReset) {
        // Only a hold of this process is given back; the flag is cleared
        // before the release, so a thread that takes the lock next keeps
        // its own mark.
        if (!HeldHere(rec))
            return 0;
        rec->heldBy = 0;
        struct sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(rec->semId, &give, 1) != 0 && errno != EAGAIN)
            return errno;
        return 0;
    }
    if (!OsIpcOwnedHere(ds.sem_perm))
        return 0;
    int value = semctl(rec->semId, 0, GETVAL);
    if (value < 0)
        return errno;
    if (value != 0) {
        struct sembuf lower = {0, -1, IPC_NOWAIT};
        if (semop(rec->semId, &lower, 1) != 0 && errno != EAGAIN)
            return errno;
    }
    return 0;
}

bool OsNamedEventKnown(OsEventHandle handle)
{
    OsTableGuard guard(OS_TABLE_NAMED_EVENT);
    return guard.table() && Find(guard.table(), handle) != nullptr;
}

// --- Wakeable waits -------------------------------------------------------------------

void OsWaitWakerInit(OsWaitWaker* waker)
{
    waker->woken.store(0);
    waker->waiting.store(0);
    waker->thread.store(pthread_t());
    waker->signalled = false;
    pthread_mutex_lock(&g_wakeMutex);
    if (g_wakeUsers == 0) {
        // A handler of the process's own stays: the wake then relies on the
        // check at the start of the wait.
        struct sigaction current;
        if (sigaction(SIGURG, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
            struct sigaction mine;
            memset(&mine, 0, sizeof mine);
            mine.sa_handler = IgnoreWake;
            sigemptyset(&mine.sa_mask);
            mine.sa_flags = SA_RESTART;
            g_wakeInstalled = sigaction(SIGURG, &mine, &g_wakePrevious) == 0;
        } else {
            g_wakeInstalled = false;
        }
    }
    ++g_wakeUsers;
    waker->signalled = g_wakeInstalled;
    pthread_mutex_unlock(&g_wakeMutex);
}

void OsWaitWakerRelease(OsWaitWaker* waker)
{
    pthread_mutex_lock(&g_wakeMutex);
    if (g_wakeUsers > 0 && --g_wakeUsers == 0 && g_wakeInstalled) {
        // The handler lives in this library: it goes before the library,
        // unless the process has put its own in its place meanwhile.
        struct sigaction current;
        if (sigaction(SIGURG, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == IgnoreWake)
            sigaction(SIGURG, &g_wakePrevious, nullptr);
        g_wakeInstalled = false;
    }
    waker->signalled = false;
    pthread_mutex_unlock(&g_wakeMutex);
}

int OsWaitEventWakeable(OsEventHandle handle, u32 timeoutMs, OsWaitWaker* waker)
{
    if (!OsIsNamedEventHandle(handle) || !waker)
        return OsWaitEvent(handle, timeoutMs);
    waker->thread.store(pthread_self());
    return NamedWait(handle, timeoutMs, waker);
}

void OsWakeWait(OsWaitWaker* waker)
{
    if (!waker)
        return;
    waker->woken.store(1);
    if (!waker->signalled || pthread_equal(waker->thread.load(), pthread_self()))
        return;
    // A signal that lands just before the thread enters the system call is
    // lost in the handler; the next one interrupts the call itself.
    // The thread is stored before the mark is set, and cannot end while
    // the mark stands.
    while (waker->waiting.load() != 0) {
        pthread_kill(waker->thread.load(), SIGURG);
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
}
