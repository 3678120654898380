// Engine thread registry: the engine's few background threads (the
// database-reload thread, request-server threads) run through it. A
// registered thread calls its keep-alive callback regularly; the call
// refreshes its sign of life and tells it whether to go on.
#pragma once

#include <atomic>

#include "vl_types.h"

// The value of a thread-id variable that holds no engine thread.
const u32 NO_THREAD_ID = 14;
// A thread that could not be started.
const int ENGINE_THREAD_START_FAILED = 13;

// Owned by the running thread for its whole run. Other threads read and
// write it through the registry, so both fields are atomic.
struct EngineAliveRecord {
    std::atomic<u32> stamp;       // OsGetTicks() of the last sign of life
    std::atomic<u8> keepRunning;  // 1 at start, 0 once a stop was requested
};

typedef bool (*EngineKeepAliveFn)(EngineAliveRecord* record);
typedef int (*EngineThreadFunction)(void* argument, EngineKeepAliveFn keepAlive, EngineAliveRecord* record);

// Starts function(argument, EngineThreadKeepAlive, record) on a new thread
// and answers once the thread is in the registry (the function may not have
// run yet). *id (may be null) receives the thread id. 13 when no thread
// can be started (the id variable is left as it was). The priority has no
// effect on this platform. stackSize 0 gives the system's default stack.
int CreateEngineThread(EngineThreadFunction function, u32* id, void* argument, u32 priority, u32 stackSize = 0);

// The new thread's body (the layer's thread function).
u32 EngineThreadStart(void* parameterBlock);

// Refreshes the stamp; answers whether the thread should go on.
bool EngineThreadKeepAlive(EngineAliveRecord* record);

// Asks the thread to stop; with wait != 0 also waits (without limit) until
// it has ended, unless the caller is that thread itself (a thread never
// joins itself). 22 when the id is not registered. Never cancels a thread.
int StopEngineThread(u32 id, u32 wait);

// Waits (without limit) for the end of a thread started through the
// registry that nobody has joined yet, for callers that stopped it with
// wait 0 or saw it end by itself. 22 for any other id and for the caller's
// own.
int JoinEngineThread(u32 id);

// total := registered threads; stale := those whose last sign of life is
// more than timeoutTicks ticks old (wrap-safe). 22 for a null pointer.
int CountStaleThreads(u32* total, u32* stale, u32 timeoutTicks);

// Whether the id is registered now (for tests and callers that poll).
bool IsEngineThreadRegistered(u32 id);

// Life of the registry, driven by the engine globals.
struct EngineThreadRegistry;
EngineThreadRegistry* EngineThreadRegistryCreate();
// Asks every registered thread to stop, joins every thread started through
// the registry that nobody joined yet (except the caller), then frees it.
void EngineThreadRegistryDestroy(EngineThreadRegistry* registry);
