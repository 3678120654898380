#include "vl_thread_registry.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <map>
#include <new>
#include <set>
#include <vector>

#include "os_file.h"
#include "os_sync.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_lock.h"

struct EngineThreadRegistry {
    CLockCS lock;
    // Running threads: id -> the alive record on the thread's own stack.
    std::map<u32, EngineAliveRecord*> alive;
    // Threads started here that nobody has joined yet. A thread that ended
    // after a stop without wait still runs its last instructions in this
    // library, so unloading joins these before the code goes away.
    std::set<u32> unjoined;
};

namespace {

// Owned by the creator for the duration of CreateEngineThread.
struct ThreadParameterBlock {
    EngineThreadFunction function;
    void* argument;
    u32 threadId;
    u32 priority;
    CLockEvent startEvent;
    // Set by the new thread as its last touch of the block; guarded by
    // doneMutex.
    pthread_mutex_t doneMutex;
    bool done;
    int result;
    EngineThreadRegistry* registry;

    ThreadParameterBlock()
        : function(nullptr), argument(nullptr), threadId(NO_THREAD_ID), priority(0),
          startEvent(nullptr, false, false), done(false), result(0), registry(nullptr)
    {
        pthread_mutex_init(&doneMutex, nullptr);
    }
    ~ThreadParameterBlock() { pthread_mutex_destroy(&doneMutex); }
    ThreadParameterBlock(const ThreadParameterBlock&) = delete;
    ThreadParameterBlock& operator=(const ThreadParameterBlock&) = delete;

    bool IsDone()
    {
        pthread_mutex_lock(&doneMutex);
        bool d = done;
        pthread_mutex_unlock(&doneMutex);
        return d;
    }
    void MarkDone()
    {
        pthread_mutex_lock(&doneMutex);
        done = true;
        pthread_mutex_unlock(&doneMutex);
    }
};

// Takes the id out of the unjoined set; only the caller that took it out
// may join the thread (a second join would be undefined).
bool ClaimJoin(EngineThreadRegistry* reg, u32 id)
{
    reg->lock.Lock(OS_INFINITE);
    bool claimed = reg->unjoined.erase(id) != 0;
    reg->lock.Unlock();
    return claimed;
}

}  // namespace

EngineThreadRegistry* EngineThreadRegistryCreate()
{
    EngineThreadRegistry* reg = new (std::nothrow) EngineThreadRegistry();
    if (reg && reg->lock.GetHandle() == 0) {
        delete reg;
        return nullptr;
    }
    return reg;
}

void EngineThreadRegistryDestroy(EngineThreadRegistry* reg)
{
    if (!reg)
        return;
    const u32 self = OsGetCurrentThread();
    std::vector<u32> toJoin;
    reg->lock.Lock(OS_INFINITE);
    for (auto& entry : reg->alive)
        entry.second->keepRunning.store(0, std::memory_order_release);
    for (u32 id : reg->unjoined) {
        if (id != self)
            toJoin.push_back(id);
    }
    reg->unjoined.clear();
    reg->lock.Unlock();
    for (u32 id : toJoin)
        OsJoinThread(id, OS_INFINITE);
    delete reg;
}

int CreateEngineThread(EngineThreadFunction function, u32* id, void* argument, u32 priority, u32 stackSize)
{
    EngineThreadRegistry* reg = GetEngineThreadRegistry();
    if (!reg || !function)
        return ENGINE_THREAD_START_FAILED;

    reg->lock.Lock(OS_INFINITE);
    int rc = ENGINE_THREAD_START_FAILED;
    {
        ThreadParameterBlock block;
        block.function = function;
        block.argument = argument;
        block.priority = priority;
        block.registry = reg;
        u32 local = NO_THREAD_ID;
        if (block.startEvent.GetHandle() != 0)
            OsCreateThread(EngineThreadStart, &block, OS_THREAD_SUSPENDED, &local, stackSize);
        if (local != NO_THREAD_ID) {
            block.threadId = local;
            reg->unjoined.insert(local);
            OsSetThreadPriority(local, 5);
            OsSuspendResumeThread(local, false);
            // The block lives on this stack: never leave before the thread
            // is done with it, whatever the event answers.
            block.startEvent.Lock(OS_INFINITE);
            while (!block.IsDone())
                sched_yield();
            rc = block.result;
            if (id)
                *id = local;
        }
    }
    reg->lock.Unlock();
    return rc;
}

u32 EngineThreadStart(void* parameterBlock)
{
    ThreadParameterBlock* block = static_cast<ThreadParameterBlock*>(parameterBlock);
    EngineAliveRecord alive;
    alive.stamp.store(OsGetTicks(), std::memory_order_relaxed);
    alive.keepRunning.store(1, std::memory_order_relaxed);

    // The creator holds the registry lock until the start event is set.
    EngineThreadRegistry* reg = block->registry;
    const u32 id = block->threadId;
    const EngineThreadFunction function = block->function;
    void* const argument = block->argument;
    bool inserted = true;
    try {
        reg->alive[id] = &alive;
    } catch (...) {
        inserted = false;
        block->result = VL_ERR_NO_MEMORY;
    }
    block->startEvent.Unlock();
    // The last touch of the block: the creator frees it once it sees this.
    block->MarkDone();
    if (!inserted) {
        OsExitThread(id, VL_ERR_NO_MEMORY);
        return VL_ERR_NO_MEMORY;
    }

    OsSetThreadPriority(id, 5);
    int result = function(argument, EngineThreadKeepAlive, &alive);

    reg->lock.Lock(OS_INFINITE);
    reg->alive.erase(id);
    reg->lock.Unlock();
    // Bookkeeping only: the thread ends by returning (see OsExitThread).
    OsExitThread(id, static_cast<u32>(result));
    return static_cast<u32>(result);
}

bool EngineThreadKeepAlive(EngineAliveRecord* record)
{
    if (!record)
        return false;
    record->stamp.store(OsGetTicks(), std::memory_order_relaxed);
    return record->keepRunning.load(std::memory_order_acquire) != 0;
}

int StopEngineThread(u32 id, u32 wait)
{
    EngineThreadRegistry* reg = GetEngineThreadRegistry();
    if (!reg)
        return VL_ERR_INVALID;
    reg->lock.Lock(OS_INFINITE);
    auto it = reg->alive.find(id);
    if (it == reg->alive.end()) {
        reg->lock.Unlock();
        return VL_ERR_INVALID;
    }
    it->second->keepRunning.store(0, std::memory_order_release);
    reg->lock.Unlock();

    if (wait != 0 && id != OsGetCurrentThread() && ClaimJoin(reg, id))
        OsJoinThread(id, OS_INFINITE);
    return 0;
}

int JoinEngineThread(u32 id)
{
    EngineThreadRegistry* reg = GetEngineThreadRegistry();
    if (!reg || id == NO_THREAD_ID || id == OsGetCurrentThread() || !ClaimJoin(reg, id))
        return VL_ERR_INVALID;
    return OsJoinThread(id, OS_INFINITE);
}

int CountStaleThreads(u32* total, u32* stale, u32 timeoutTicks)
{
    if (!total || !stale)
        return VL_ERR_INVALID;
    EngineThreadRegistry* reg = GetEngineThreadRegistry();
    if (!reg) {
        *total = 0;
        *stale = 0;
        return 0;
    }
    reg->lock.Lock(OS_INFINITE);
    const u32 now = OsGetTicks();
    u32 count = 0;
    for (auto& entry : reg->alive) {
        const u32 age = now - entry.second->stamp.load(std::memory_order_relaxed);
        if (age > timeoutTicks)
            ++count;
    }
    *total = static_cast<u32>(reg->alive.size());
    *stale = count;
    reg->lock.Unlock();
    return 0;
}

bool IsEngineThreadRegistered(u32 id)
{
    EngineThreadRegistry* reg = GetEngineThreadRegistry();
    if (!reg)
        return false;
    reg->lock.Lock(OS_INFINITE);
    bool found = reg->alive.count(id) != 0;
    reg->lock.Unlock();
    return found;
}
