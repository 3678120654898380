// Operating-system layer: events, recursive mutexes, threads, the layer's
// handle tables and the layer's own set-up.
//
// Every operation answers an int code (0, a system error number or one of
// the layer's own codes) unless it is documented to return a value.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>

#include "vl_types.h"

// Handles are 32-bit words that may hold an address.
static_assert(sizeof(void*) == 4, "layer handles hold addresses in 32 bits");
static_assert(sizeof(pthread_t) == 4, "a thread handle holds the system thread id");

// An event: for an unnamed event the address of its condition variable (always
// even), for a named event a tagged semaphore id (always odd, see
// OsNamedEventHandle). 0 is never a valid event.
typedef u32 OsEventHandle;
// The address of a recursive mutex; 0 = none (every operation on it is a no-op).
typedef u32 OsMutexHandle;
// The system thread id.
typedef u32 OsThreadHandle;

// The wait ended because its time-out passed first.
const int OS_ERR_TIMEOUT = 203;
// The wait was ended by OsWakeWait.
const int OS_ERR_WOKEN = 4;  // EINTR

// Wait without limit.
const u32 OS_INFINITE = 0xFFFFFFFFu;

// OsCreateThread flag: the thread waits for its first resume before it runs.
const u32 OS_THREAD_SUSPENDED = 4;

// --- Handle tables ---------------------------------------------------------

// Each table maps a handle to a record that its owning module allocated.
// A record left in a table at the layer's teardown is freed by the destroy
// function given when it was entered.
typedef void (*OsRecordDestroy)(void* record);

class OsHandleTable {
public:
    struct Entry {
        void* record;
        OsRecordDestroy destroy;
    };
    typedef std::map<u32, Entry> Map;

    OsHandleTable();
    ~OsHandleTable();
    OsHandleTable(const OsHandleTable&) = delete;
    OsHandleTable& operator=(const OsHandleTable&) = delete;

    // False when the table's mutex could not be made; such a table is unusable.
    bool IsValid() const { return m_mutexOk; }

    // The table's mutex. It is recursive, so a holder may call Lock again.
    void Lock();
    void Unlock();

    // The following need the table's mutex held by the caller.
    void* Find(u32 handle) const;
    // 0; 17 when the handle is present already; 12 when memory runs out.
    int Insert(u32 handle, void* record, OsRecordDestroy destroy);
    // Takes the entry out without destroying its record; null when absent.
    void* Remove(u32 handle);
    // Moves the entry at from to the key to, without allocating; a record
    // already under to is destroyed first. 22 when from is absent.
    int Rekey(u32 from, u32 to);
    u32 GetCount() const { return static_cast<u32>(m_map.size()); }
    const Map& GetMap() const { return m_map; }

    // Destroys every record left (teardown).
    void DestroyAll();

private:
    pthread_mutex_t m_mutex;
    bool m_mutexOk;
    Map m_map;
};

enum OsTableId : u32 {
    OS_TABLE_MAPPING = 0,      // views handed out by the mapping services
    OS_TABLE_THREAD = 1,       // OsThreadRecord by thread id
    OS_TABLE_EVENT = 2,        // OsEventRecord of unnamed events by handle
    OS_TABLE_NAMED_EVENT = 3,  // records of named events, by OsNamedEventHandle
    OS_TABLE_COUNT = 4
};
// The find table of directory searches is kept by the file layer
// (OsFindTableSetup / OsFindTableTeardown), which the set-up calls.

// The table, or null while the layer is not set up.
OsHandleTable* OsGetHandleTable(OsTableId id);

// Holds a table's mutex for one scope. table() is null while the layer is
// not set up; then nothing is locked.
class OsTableGuard {
public:
    explicit OsTableGuard(OsTableId id) : m_table(OsGetHandleTable(id))
    {
        if (m_table)
            m_table->Lock();
    }
    ~OsTableGuard()
    {
        if (m_table)
            m_table->Unlock();
    }
    OsTableGuard(const OsTableGuard&) = delete;
    OsTableGuard& operator=(const OsTableGuard&) = delete;
    OsHandleTable* table() const { return m_table; }

private:
    OsHandleTable* m_table;
};

// --- Events ----------------------------------------------------------------

// Record of an unnamed event in the event table.
struct OsEventRecord {
    pthread_mutex_t mutex;  // guards state
    pthread_cond_t cond;    // the handle is this member's address
    u8 state;               // 1 signalled, 0 not
    u8 manualReset;
    u32 busy;  // waits and sets in progress (under the table mutex)
};

// Named handles are semaphore ids tagged so that id 0 is a real handle and
// no named handle equals an unnamed one (addresses are even).
inline OsEventHandle OsNamedEventHandle(int semId) { return (static_cast<u32>(semId) << 1) | 1u; }
inline int OsNamedEventSemId(OsEventHandle handle) { return static_cast<int>(handle >> 1); }
inline bool OsIsNamedEventHandle(OsEventHandle handle) { return (handle & 1u) != 0; }

// A null or empty name makes an unnamed, process-local event.
int OsCreateEvent(const char* name, OsEventHandle* out, bool initialState, bool manualReset);
// 38 for an empty name.
int OsOpenEvent(const char* name, OsEventHandle* out);
int OsCloseEvent(OsEventHandle handle);
// Unnamed events: the deadline of a finite wait is the calendar time in
// whole seconds plus timeoutMs / 1000 seconds; a signal is consumed unless
// the event resets manually. 203 when the deadline passes first.
int OsWaitEvent(OsEventHandle handle, u32 timeoutMs);
// Unnamed events: the state becomes signalled and one waiter wakes.
int OsSetEvent(OsEventHandle handle);
// 22 for an unknown handle, else 38: events are not reset on this platform.
int OsResetEvent(OsEventHandle handle);

// The named-event back end (System V semaphores). OsCreateEvent and the
// other event operations hand every name and every odd handle to it.
int OsNamedCreateEvent(const char* name, OsEventHandle* out, bool initialState, bool manualReset);
int OsNamedOpenEvent(const char* name, OsEventHandle* out);
int OsNamedCloseEvent(OsEventHandle handle);
int OsNamedWaitEvent(OsEventHandle handle, u32 timeoutMs);
int OsNamedSetEvent(OsEventHandle handle);
// Whether the named-event table holds the handle.
bool OsNamedEventKnown(OsEventHandle handle);

// --- Named-event waits that this process can end early -------------------------------

// Ends a thread's wait on a named event from another thread of the process
// without touching the event, which other processes wait on too. The
// waiting thread is interrupted with SIGURG (ignored by default), whose
// handler does nothing; a wake that comes before the wait begins ends it at
// its start. One waker serves one waiting thread.
struct OsWaitWaker {
    std::atomic<u32> woken{0};                   // a wake was asked for; stays set
    std::atomic<u32> waiting{0};                 // the thread is inside a wait
    std::atomic<pthread_t> thread{pthread_t()};  // the waiting thread
    bool signalled = false;                      // the handler is installed for this waker
};

// Prepares a waker (the handler is installed once per process and counted;
// a process that handles SIGURG itself keeps its handler, and a wake then
// ends only a wait that has not begun yet).
void OsWaitWakerInit(OsWaitWaker* waker);
// Undoes OsWaitWakerInit once no wait on the waker can still run.
void OsWaitWakerRelease(OsWaitWaker* waker);
// OsWaitEvent on a named event, except that a wake ends it: the answer is
// then OS_ERR_WOKEN. Unnamed events are waited for as by OsWaitEvent.
int OsWaitEventWakeable(OsEventHandle handle, u32 timeoutMs, OsWaitWaker* waker);
// Asks for the wake and returns once the waiting thread (if it is in a
// wait) has left it.
void OsWakeWait(OsWaitWaker* waker);

// --- Mutexes ---------------------------------------------------------------

// A recursive mutex on the heap; 12 when it cannot be allocated.
int OsCreateMutex(OsMutexHandle* out);
int OsDestroyMutex(OsMutexHandle handle);
// Waits without limit; the owner may lock again and unlocks as often.
int OsLockMutex(OsMutexHandle handle);
int OsUnlockMutex(OsMutexHandle handle);

// --- Threads -----------------------------------------------------------------

typedef u32 (*OsThreadFunction)(void* argument);

// Value of the thread table.
struct OsThreadRecord {
    u8 suspended;
    u8 waitingForStart;
    OsEventHandle startEvent;  // 0 when none
};

// Starts a joinable thread on OsThreadStart. With OS_THREAD_SUSPENDED the
// function runs only after the first OsSuspendResumeThread(thread, false).
// out may be null. stackSize 0 gives the system's default stack; a size
// below the system's minimum is raised to it.
int OsCreateThread(OsThreadFunction function, void* argument, u32 flags, OsThreadHandle* out, u32 stackSize = 0);
// The new thread's first function (pthread entry); the start block is its own.
void* OsThreadStart(void* startBlock);
OsThreadHandle OsGetCurrentThread();
// Bookkeeping only: closes the thread's start event and drops its entry.
// It does not end the calling thread, which ends by returning from its
// function (ending a thread inside a library's unload would deadlock).
void OsExitThread(OsThreadHandle thread, u32 result);
// 38: priorities are not set on this platform.
int OsSetThreadPriority(OsThreadHandle thread, u32 priority);
// Resuming a thread created suspended releases it (0). Suspending a running
// thread is not supported (38). 22 for a thread not in the table.
int OsSuspendResumeThread(OsThreadHandle thread, bool suspend);
// Waits without limit for the thread's end (the time-out is not used) and
// drops its entry; the system's answer when the thread cannot be joined.
int OsJoinThread(OsThreadHandle thread, u32 timeoutMs);
// Requests the thread's cancellation; the system's answer.
int OsCancelThread(OsThreadHandle thread, u32 code);

// --- Layer set-up -----------------------------------------------------------

// Reason 1: attach (1 on success, 0 on failure); reason 0: detach when
// attached (1); other reasons: 1, nothing done.
u32 OsLayerAttach(u32 reason);
// Counted; the first set-up creates the tables (12 when one cannot be had).
int OsLayerSetup();
// Counted; the last teardown destroys the tables. Always 0.
int OsLayerTeardown();
// The current set-up count (for tests and the life cycle).
u32 OsLayerSetupCount();
