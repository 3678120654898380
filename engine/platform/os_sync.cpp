#include "os_sync.h"

#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <time.h>

#include <atomic>
#include <new>
#include <utility>

#include "os_file.h"
#include "os_socket.h"
#include "vl_errors.h"

namespace {

// Layer state. Everything here is constant-initialised, so no constructor
// or destructor runs at load or unload.
pthread_mutex_t g_layerMutex = PTHREAD_MUTEX_INITIALIZER;
// Attaches not yet matched by a detach. Kept apart from g_setupCount because OsLayerSetup can also
// be called directly: with one attach and one direct set-up the counts are 1 and 2, and a second
// detach cannot take away the direct caller's set-up.
u32 g_attachCount;
u32 g_setupCount;
bool g_socketLayerStarted;
bool g_eventLayerStarted;
// Set only after OsFindTableSetup succeeded, so that tearing down a half-finished set-up does not
// tear down a find table that was not made.
bool g_findTableStarted;
// A null slot means that the table does not exist. The slots are atomic because OsGetHandleTable
// reads them without g_layerMutex.
std::atomic<OsHandleTable*> g_tables[OS_TABLE_COUNT];

// g_layerMutex is not recursive, so a scope holding this guard must not call OsLayerSetup,
// OsLayerTeardown or OsLayerSetupCount; it would wait for itself.
struct LayerGuard {
    LayerGuard() { pthread_mutex_lock(&g_layerMutex); }
    ~LayerGuard() { pthread_mutex_unlock(&g_layerMutex); }
    LayerGuard(const LayerGuard&) = delete;
    LayerGuard& operator=(const LayerGuard&) = delete;
};

// Returns the pthread error code. The attribute object is released on success and on failure
// alike, since the finished mutex no longer needs it.
int InitRecursiveMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Caller holds g_layerMutex.
void TeardownLocked()
{
    if (g_setupCount == 0)
        return;
    if (--g_setupCount != 0)
        return;
    // Threads first: their records close start events, which live in the
    // event table.
    static const OsTableId order[] = {OS_TABLE_THREAD, OS_TABLE_MAPPING, OS_TABLE_NAMED_EVENT, OS_TABLE_EVENT};
    for (OsTableId id : order) {
        OsHandleTable* table = g_tables[id].load(std::memory_order_acquire);
        if (!table)
            continue;
        table->Lock();
        table->DestroyAll();
        table->Unlock();
    }
    for (OsTableId id : order) {
        OsHandleTable* table = g_tables[id].exchange(nullptr, std::memory_order_acq_rel);
        delete table;
    }
    g_eventLayerStarted = false;
    if (g_socketLayerStarted)
        OsSocketInit(0);
    g_socketLayerStarted = false;
    if (g_findTableStarted) {
        OsFindTableTeardown();
        g_findTableStarted = false;
    }
}

// Caller holds g_layerMutex.
int CreateTable(OsTableId id)
{
    OsHandleTable* table = new (std::nothrow) OsHandleTable();
    if (!table)
        return VL_ERR_NO_MEMORY;
    // The constructor cannot return a code, so a failed mutex initialisation shows up here, before
    // other threads can see the table.
    if (!table->IsValid()) {
        delete table;
        return VL_ERR_NO_MEMORY;
    }
    // The release store pairs with the acquire load in OsGetHandleTable: whoever sees the pointer
    // also sees the finished table.
    g_tables[id].store(table, std::memory_order_release);
    return 0;
}

// --- unnamed events ---------------------------------------------------------

const i64 kNsPerSecond = 1000000000;

// The timed wait is called through the entry that takes a 32-bit time. It
// only ever gets CLOCK_MONOTONIC deadlines (seconds since boot, 68 years of
// room), so the calendar's 2038 limit does not apply, and it is the entry
// that thread checkers (helgrind, drd) of this platform instrument; the
// 64-bit-time entry escapes them and breaks their view of the mutex.
struct OsTimespec32 {
    // Both fields must stay 32 bits wide, because the function bound below reads the deadline in
    // exactly this layout.
    i32 tv_sec;
    i32 tv_nsec;
};
extern "C" int OsCondTimedWait32(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                 const OsTimespec32* deadline) __asm__("pthread_cond_timedwait");

// Timed waits on this condition compare their deadline with CLOCK_MONOTONIC, so the deadline in
// WaitUnnamed has to be computed on that clock too.
int InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// The caller must hold the table's mutex, and may use the result after releasing it only if it
// raised busy first.
OsEventRecord* FindEvent(OsHandleTable* table, OsEventHandle handle)
{
    return static_cast<OsEventRecord*>(table->Find(handle));
}

// Destroy function for the event table, also used by OsCreateEvent for a record that could not be
// entered.
void DestroyEventRecord(void* p)
{
    OsEventRecord* rec = static_cast<OsEventRecord*>(p);
    pthread_cond_destroy(&rec->cond);
    pthread_mutex_destroy(&rec->mutex);
    delete rec;
}

// Ends one wait: releases the event's mutex, then gives back the busy mark
// under the table mutex. Runs also when the waiting thread is cancelled.
struct EventWaitScope {
    OsHandleTable* table;
    OsEventRecord* rec;
    // True once the waiting thread holds rec->mutex. A cancelled condition wait takes the mutex
    // again before it unwinds, so the flag is still right then.
    bool locked;
    ~EventWaitScope()
    {
        // The event's mutex goes first: OsSetEvent takes the table mutex and then the event's, so
        // holding the event's while locking the table could deadlock.
        if (locked)
            pthread_mutex_unlock(&rec->mutex);
        table->Lock();
        // Once busy is 0 and the table mutex is free, OsCloseEvent may delete the record, so rec
        // must not be touched after this.
        --rec->busy;
        table->Unlock();
    }
};

int WaitUnnamed(OsHandleTable* table, OsEventHandle handle, u32 timeoutMs)
{
    OsEventRecord* rec;
    table->Lock();
    rec = FindEvent(table, handle);
    // Raised under the same lock as the lookup. Otherwise OsCloseEvent could free the record
    // between finding it and locking its mutex.
    if (rec)
        ++rec->busy;
    table->Unlock();
    if (!rec)
        return VL_ERR_INVALID;

    // From here on every return gives the busy mark back through the scope's destructor, including
    // the one after a failed lock.
    EventWaitScope scope{table, rec, false};
    int rc = pthread_mutex_lock(&rec->mutex);
    if (rc != 0)
        return rc;
    scope.locked = true;

    // An event already signalled skips the deadline and both loops, so even a time-out of 0
    // succeeds and takes the signal.
    if (rec->state == 0 && timeoutMs != OS_INFINITE) {
        // The deadline is the calendar's current whole second plus the
        // time-out's whole seconds. It is waited for on the monotonic clock
        // (the event's condition uses it), so a step of the calendar clock
        // does not move it.
        struct timespec calendar;
        struct timespec mono;
        clock_gettime(CLOCK_REALTIME, &calendar);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        // Milliseconds below a full second are dropped, and the part of the current calendar
        // second already gone is subtracted. With 2500 ms at .3 s into a second, 2 s - 0.3 s
        // leaves 1.7 s; with 999 ms the result is 0 or less and the wait ends at once.
        const i64 remainingNs = static_cast<i64>(timeoutMs / 1000) * kNsPerSecond - calendar.tv_nsec;
        if (remainingNs <= 0)
            return OS_ERR_TIMEOUT;  // state is 0: the deadline has passed
        const i64 deadlineNs = static_cast<i64>(mono.tv_sec) * kNsPerSecond + mono.tv_nsec + remainingNs;
        OsTimespec32 deadline;
        deadline.tv_sec = static_cast<i32>(deadlineNs / kNsPerSecond);
        deadline.tv_nsec = static_cast<i32>(deadlineNs % kNsPerSecond);
        // Condition waits may wake without a signal, and another waiter may have taken it, so the
        // state decides. The deadline is absolute and needs no recomputing per round.
        while (rec->state == 0) {
            rc = OsCondTimedWait32(&rec->cond, &rec->mutex, &deadline);
            if (rc == ETIMEDOUT) {
                // The state can be set just as the time runs out. The wait then counts as
                // successful and goes on to consume the signal.
                if (rec->state == 0)
                    return OS_ERR_TIMEOUT;
                break;
            }
            if (rc != 0 && rc != EINTR)
                return rc;
        }
    } else {
        while (rec->state == 0) {
            rc = pthread_cond_wait(&rec->cond, &rec->mutex);
            if (rc != 0 && rc != EINTR)
                return rc;
        }
    }
    // The state is cleared while rec->mutex is still held, so one signal lets a single waiter
    // through on an auto-reset event.
    if (!rec->manualReset)
        rec->state = 0;
    return 0;
}

// --- threads ----------------------------------------------------------------

struct ThreadStartBlock {
    OsThreadFunction function;
    void* argument;
    // A copy for the new thread to wait on, 0 when it starts at once. The OsThreadRecord owns the
    // event and closes it.
    OsEventHandle startEvent;
};

// Closing the start event locks the event table, so callers must not hold an event's mutex here.
void DestroyThreadRecord(void* p)
{
    OsThreadRecord* rec = static_cast<OsThreadRecord*>(p);
    if (rec->startEvent != 0)
        OsCloseEvent(rec->startEvent);
    delete rec;
}

}  // namespace

// --- OsHandleTable ------------------------------------------------------------

OsHandleTable::OsHandleTable() : m_mutexOk(InitRecursiveMutex(&m_mutex) == 0) {}

// The map would free its entries but not the records they point to, so these are destroyed first,
// while the table's mutex still exists.
OsHandleTable::~OsHandleTable()
{
    DestroyAll();
    if (m_mutexOk)
        pthread_mutex_destroy(&m_mutex);
}

void OsHandleTable::Lock() { pthread_mutex_lock(&m_mutex); }

void OsHandleTable::Unlock() { pthread_mutex_unlock(&m_mutex); }

void* OsHandleTable::Find(u32 handle) const
{
    Map::const_iterator it = m_map.find(handle);
    return it == m_map.end() ? nullptr : it->second.record;
}

// An entry already present is left as it is. On both error codes the table has not taken the
// record, and the caller still has to free it.
int OsHandleTable::Insert(u32 handle, void* record, OsRecordDestroy destroy)
{
    try {
        if (!m_map.emplace(handle, Entry{record, destroy}).second)
            return EEXIST;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
    return 0;
}

// Ownership of the record passes to the caller; the destroy function stored with the entry is not
// run.
void* OsHandleTable::Remove(u32 handle)
{
    Map::iterator it = m_map.find(handle);
    if (it == m_map.end())
        return nullptr;
    void* record = it->second.record;
    m_map.erase(it);
    return record;
}

int OsHandleTable::Rekey(u32 from, u32 to)
{
    Map::iterator it = m_map.find(from);
    if (it == m_map.end())
        return VL_ERR_INVALID;
    Map::iterator old = m_map.find(to);
    // Inserting a node whose key is taken would fail and lose its record, so the old entry must go
    // first. When from equals to, both iterators are the same and nothing is destroyed.
    if (old != m_map.end() && old != it) {
        Entry stale = old->second;
        m_map.erase(old);
        if (stale.destroy)
            stale.destroy(stale.record);
    }
    // Extracting the node and changing its key reuses its memory, so the move cannot fail for lack
    // of memory after the thread has started.
    Map::node_type node = m_map.extract(from);
    node.key() = to;
    m_map.insert(std::move(node));
    return 0;
}

void OsHandleTable::DestroyAll()
{
    while (!m_map.empty()) {
        // The entry is copied and erased before its destroy function runs, and the loop starts
        // again from begin(), so a destroy function that changes this table invalidates no
        // iterator in use.
        Entry e = m_map.begin()->second;
        m_map.erase(m_map.begin());
        if (e.destroy)
            e.destroy(e.record);
    }
}

// Takes no lock. The last teardown deletes the table, so calls using the pointer must have
// finished before then.
OsHandleTable* OsGetHandleTable(OsTableId id)
{
    if (id >= OS_TABLE_COUNT)
        return nullptr;
    return g_tables[id].load(std::memory_order_acquire);
}

// --- Events -----------------------------------------------------------------

int OsCreateEvent(const char* name, OsEventHandle* out, bool initialState, bool manualReset)
{
    if (!out)
        return VL_ERR_INVALID;
    *out = 0;
    if (name && *name)
        return OsNamedCreateEvent(name, out, initialState, manualReset);

    OsHandleTable* table = OsGetHandleTable(OS_TABLE_EVENT);
    if (!table)
        return VL_ERR_INVALID;
    OsEventRecord* rec = new (std::nothrow) OsEventRecord;
    if (!rec)
        return VL_ERR_NO_MEMORY;
    int rc = pthread_mutex_init(&rec->mutex, nullptr);
    if (rc != 0) {
        delete rec;
        return rc;
    }
    rc = InitMonotonicCond(&rec->cond);
    if (rc != 0) {
        pthread_mutex_destroy(&rec->mutex);
        delete rec;
        return rc;
    }
    // The fields are set before the record is entered, because after the insert other threads may
    // find it by its handle.
    rec->state = initialState ? 1 : 0;
    rec->manualReset = manualReset ? 1 : 0;
    rec->busy = 0;

    const OsEventHandle handle = static_cast<OsEventHandle>(reinterpret_cast<uintptr_t>(&rec->cond));
    table->Lock();
    rc = table->Insert(handle, rec, DestroyEventRecord);
    table->Unlock();
    if (rc != 0) {
        DestroyEventRecord(rec);
        return rc;
    }
    *out = handle;
    return 0;
}

// Only named events can be opened; an unnamed one is reached through the handle its creator
// received.
int OsOpenEvent(const char* name, OsEventHandle* out)
{
    if (!name || !*name)
        return VL_ERR_NOT_SUPPORTED;
    if (!out)
        return VL_ERR_INVALID;
    return OsNamedOpenEvent(name, out);
}

int OsCloseEvent(OsEventHandle handle)
{
    if (handle == 0)
        return VL_ERR_INVALID;
    if (OsIsNamedEventHandle(handle))
        return OsNamedCloseEvent(handle);
    OsHandleTable* table = OsGetHandleTable(OS_TABLE_EVENT);
    if (!table)
        return VL_ERR_INVALID;
    // Held to the end, so no new wait can find the record between the busy check and its removal.
    OsTableGuard guard(OS_TABLE_EVENT);
    OsEventRecord* rec = FindEvent(table, handle);
    if (!rec)
        return VL_ERR_INVALID;
    // A thread still waits on it or is about to return from its wait.
    if (rec->busy != 0)
        return EBUSY;
    // If this fails the record stays in the table and the handle remains valid.
    int rc = pthread_cond_destroy(&rec->cond);
    if (rc != 0)
        return rc;
    pthread_mutex_destroy(&rec->mutex);
    table->Remove(handle);
    delete rec;
    return 0;
}

int OsWaitEvent(OsEventHandle handle, u32 timeoutMs)
{
    if (handle == 0)
        return VL_ERR_INVALID;
    if (OsIsNamedEventHandle(handle))
        return OsNamedWaitEvent(handle, timeoutMs);
    OsHandleTable* table = OsGetHandleTable(OS_TABLE_EVENT);
    if (!table)
        return VL_ERR_INVALID;
    return WaitUnnamed(table, handle, timeoutMs);
}

int OsSetEvent(OsEventHandle handle)
{
    if (handle == 0)
        return VL_ERR_INVALID;
    if (OsIsNamedEventHandle(handle))
        return OsNamedSetEvent(handle);
    OsHandleTable* table = OsGetHandleTable(OS_TABLE_EVENT);
    if (!table)
        return VL_ERR_INVALID;
    // The table mutex keeps the record alive; the event's mutex is never
    // held while the table mutex is taken, so this order cannot deadlock.
    OsTableGuard guard(OS_TABLE_EVENT);
    OsEventRecord* rec = FindEvent(table, handle);
    if (!rec)
        return VL_ERR_INVALID;
    int rc = pthread_mutex_lock(&rec->mutex);
    if (rc != 0)
        return rc;
    // The state stays 1 until a wait consumes it, so a set with no waiter is not lost; two sets
    // before one wait count as one.
    rec->state = 1;
    rc = pthread_cond_signal(&rec->cond);
    pthread_mutex_unlock(&rec->mutex);
    return rc;
}

// Changes no state; the lookup only decides which error is returned.
int OsResetEvent(OsEventHandle handle)
{
    if (handle == 0)
        return VL_ERR_INVALID;
    if (OsIsNamedEventHandle(handle))
        return OsNamedEventKnown(handle) ? VL_ERR_NOT_SUPPORTED : VL_ERR_INVALID;
    OsTableGuard guard(OS_TABLE_EVENT);
    if (!guard.table() || !guard.table()->Find(handle))
        return VL_ERR_INVALID;
    return VL_ERR_NOT_SUPPORTED;
}

// --- Mutexes ----------------------------------------------------------------

int OsCreateMutex(OsMutexHandle* out)
{
    if (!out)
        return VL_ERR_INVALID;
    *out = 0;
    pthread_mutex_t* mutex = new (std::nothrow) pthread_mutex_t;
    if (!mutex)
        return VL_ERR_NO_MEMORY;
    // On failure the handle stays 0, which the lock and unlock calls accept as success without
    // locking.
    int rc = InitRecursiveMutex(mutex);
    if (rc != 0) {
        delete mutex;
        return rc;
    }
    *out = static_cast<OsMutexHandle>(reinterpret_cast<uintptr_t>(mutex));
    return 0;
}

int OsDestroyMutex(OsMutexHandle handle)
{
    if (handle == 0)
        return 0;
    // Mutex handles are not kept in a table but used directly as addresses, so a non-zero handle
    // must come from OsCreateMutex and must not have been destroyed.
    pthread_mutex_t* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<uintptr_t>(handle));
    int rc = pthread_mutex_destroy(mutex);
    // When the system refuses, for instance because the mutex is locked, the memory is kept and
    // the handle stays usable.
    if (rc != 0)
        return rc;
    delete mutex;
    return 0;
}

int OsLockMutex(OsMutexHandle handle)
{
    if (handle == 0)
        return 0;
    return pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<uintptr_t>(handle)));
}

int OsUnlockMutex(OsMutexHandle handle)
{
    if (handle == 0)
        return 0;
    return pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(static_cast<uintptr_t>(handle)));
}

// --- Threads ----------------------------------------------------------------

int OsCreateThread(OsThreadFunction function, void* argument, u32 flags, OsThreadHandle* out, u32 stackSize)
{
    if (!function)
        return VL_ERR_INVALID;
    OsHandleTable* table = OsGetHandleTable(OS_TABLE_THREAD);
    if (!table)
        return VL_ERR_INVALID;

    const bool suspended = (flags & OS_THREAD_SUSPENDED) != 0;
    ThreadStartBlock* block = new (std::nothrow) ThreadStartBlock{function, argument, 0};
    if (!block)
        return VL_ERR_NO_MEMORY;
    if (suspended) {
        int rc = OsCreateEvent(nullptr, &block->startEvent, false, false);
        if (rc != 0) {
            delete block;
            return rc;
        }
    }
    OsThreadRecord* rec = new (std::nothrow) OsThreadRecord{suspended, suspended, block->startEvent};
    if (!rec) {
        if (block->startEvent)
            OsCloseEvent(block->startEvent);
        delete block;
        return VL_ERR_NO_MEMORY;
    }

    // The entry is made under id 0 (never a thread id) before the thread
    // exists, so that nothing can fail once it runs; the table mutex is held
    // until it carries the real id, so the new thread never misses it.
    OsTableGuard guard(OS_TABLE_THREAD);
    int rc = table->Insert(0, rec, DestroyThreadRecord);
    if (rc != 0) {
        DestroyThreadRecord(rec);
        delete block;
        return rc;
    }
    pthread_t tid;
    pthread_attr_t attr;
    const bool ownStack = stackSize != 0 && pthread_attr_init(&attr) == 0;
    if (ownStack) {
        const u32 minimum = static_cast<u32>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    }
    rc = pthread_create(&tid, ownStack ? &attr : nullptr, OsThreadStart, block);
    if (ownStack)
        pthread_attr_destroy(&attr);
    if (rc != 0) {
        table->Remove(0);
        DestroyThreadRecord(rec);
        delete block;
        return rc;
    }
    table->Rekey(0, static_cast<u32>(tid));
    if (out)
        *out = static_cast<OsThreadHandle>(tid);
    return 0;
}

// The forced-unwind handler binds a reference to an exception that has no
// object, which the null-reference check of the sanitizer build reports.
__attribute__((no_sanitize("null"))) void* OsThreadStart(void* startBlock)
{
    ThreadStartBlock* block = static_cast<ThreadStartBlock*>(startBlock);
    const OsThreadFunction function = block->function;
    void* const argument = block->argument;
    const OsEventHandle startEvent = block->startEvent;
    // Freed before the wait, because a thread cancelled while still suspended would not reach a
    // later delete.
    delete block;

    if (startEvent != 0)
        OsWaitEvent(startEvent, OS_INFINITE);

    u32 result;
    try {
        result = function(argument);
    } catch (abi::__forced_unwind&) {
        // Cancellation unwinds through here and must go on.
        throw;
    } catch (...) {
        // An exception leaving a thread's first function would end the process, so it becomes a
        // result code.
        result = VL_ERR_EXCEPTION;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// Also answers for threads that OsCreateThread did not start; such an id has no entry in the
// thread table.
OsThreadHandle OsGetCurrentThread() { return static_cast<OsThreadHandle>(pthread_self()); }

void OsExitThread(OsThreadHandle thread, u32 result)
{
    (void)result;
    OsThreadRecord* rec = nullptr;
    {
        // The lock covers just the removal; the record is destroyed after it is released. A second
        // call finds no entry and does nothing, and the thread can still be joined.
        OsTableGuard guard(OS_TABLE_THREAD);
        if (guard.table())
            rec = static_cast<OsThreadRecord*>(guard.table()->Remove(thread));
    }
    if (rec)
        DestroyThreadRecord(rec);
}

int OsSetThreadPriority(OsThreadHandle thread, u32 priority)
{
    (void)thread;
    (void)priority;
    return VL_ERR_NOT_SUPPORTED;
}

int OsSuspendResumeThread(OsThreadHandle thread, bool suspend)
{
    OsTableGuard guard(OS_TABLE_THREAD);
    if (!guard.table())
        return VL_ERR_INVALID;
    OsThreadRecord* rec = static_cast<OsThreadRecord*>(guard.table()->Find(thread));
    if (!rec || thread == 0)
        return VL_ERR_INVALID;
    // Suspending a thread that has not started answers 0 and counts nothing: after two such calls
    // a single resume still releases it.
    if (suspend)
        return rec->waitingForStart ? 0 : static_cast<int>(VL_ERR_NOT_SUPPORTED);
    if (rec->waitingForStart) {
        // The flags change only after the event was set, so a failed resume can be repeated.
        // Resuming a thread that already runs answers 0.
        int rc = OsSetEvent(rec->startEvent);
        if (rc != 0)
            return rc;
        rec->waitingForStart = 0;
        rec->suspended = 0;
    }
    return 0;
}

int OsJoinThread(OsThreadHandle thread, u32 timeoutMs)
{
    (void)timeoutMs;
    if (thread == 0)
        return VL_ERR_INVALID;
    // Tested before the entry is removed, so a refused self-join leaves the bookkeeping intact.
    if (pthread_equal(static_cast<pthread_t>(thread), pthread_self()))
        return EDEADLK;
    // The entry is taken out before the join: once the thread is joined its
    // id may be given to a new thread at once, whose entry must not be hit.
    OsThreadRecord* rec = nullptr;
    {
        OsTableGuard guard(OS_TABLE_THREAD);
        if (guard.table())
            rec = static_cast<OsThreadRecord*>(guard.table()->Remove(thread));
    }
    // Blocks without holding the table's mutex, so other threads can still be created and resumed.
    // A thread created suspended must be resumed before this call, since resuming needs the entry
    // taken out above.
    int rc = pthread_join(static_cast<pthread_t>(thread), nullptr);
    if (rec)
        DestroyThreadRecord(rec);
    return rc;
}

int OsCancelThread(OsThreadHandle thread, u32 code)
{
    (void)code;
    if (thread == 0)
        return VL_ERR_INVALID;
    // Only asks for the end: the entry stays until OsJoinThread or OsExitThread drops it. A thread
    // blocked in an unnamed wait gives back its busy mark while unwinding.
    return pthread_cancel(static_cast<pthread_t>(thread));
}

// --- Layer set-up ------------------------------------------------------------

u32 OsLayerAttach(u32 reason)
{
    if (reason == 1) {
        OsGetSystemInfo(nullptr, nullptr, nullptr);
        if (OsLayerSetup() != 0)
            return 0;
        // Taken only after OsLayerSetup has returned, because that call locks the same mutex.
        LayerGuard guard;
        ++g_attachCount;
        return 1;
    }
    if (reason == 0) {
        bool attached;
        {
            LayerGuard guard;
            attached = g_attachCount != 0;
            if (attached)
                --g_attachCount;
        }
        // The guard's scope ends before this call, which locks the mutex itself. Without an
        // earlier attach nothing is torn down, yet the answer is still 1.
        if (attached)
            OsLayerTeardown();
        return 1;
    }
    return 1;
}

int OsLayerSetup()
{
    LayerGuard guard;
    if (++g_setupCount != 1)
        return 0;
    int rc = 0;
    // The event table first (the event layer), then the others.
    static const OsTableId order[] = {OS_TABLE_EVENT, OS_TABLE_NAMED_EVENT, OS_TABLE_MAPPING, OS_TABLE_THREAD};
    g_socketLayerStarted = OsSocketInit(1) == 0;
    for (OsTableId id : order) {
        rc = CreateTable(id);
        if (rc != 0)
            break;
        if (id == OS_TABLE_NAMED_EVENT)
            g_eventLayerStarted = true;
    }
    if (rc == 0) {
        rc = OsFindTableSetup();
        if (rc == 0)
            g_findTableStarted = true;
    }
    if (rc != 0)
        TeardownLocked();
    return rc;
}

int OsLayerTeardown()
{
    LayerGuard guard;
    TeardownLocked();
    return 0;
}

u32 OsLayerSetupCount()
{
    LayerGuard guard;
    return g_setupCount;
}
