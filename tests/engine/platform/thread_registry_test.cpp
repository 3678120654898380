// Engine thread registry: the creation hand-shake, stop requests with and
// without waiting, a thread that stops itself, stale counts and the joins
// that the globals' end performs. Also run under helgrind and drd.
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "helpers/ipc_fixture.h"
#include "os_file.h"
#include "vl_errors.h"
#include "vl_thread_registry.h"

using namespace velto_test;

namespace {

void SleepMs(u32 ms)
{
    // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns, keeping the
    // second field below one billion as nanosleep requires.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal can end the sleep early; that does no harm, as the callers sleep inside loops that
    // check their condition again.
    nanosleep(&ts, nullptr);
}

// Switches and results shared by a test and its thread, atomic because both sides touch them
// without a lock. The thread holds only a pointer, so a Probe must live until its thread has
// finished with it.
struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> keepAliveCalls{0};
    std::atomic<bool> sleepWithoutKeepAlive{false};
    std::atomic<bool> stopSelf{false};
    std::atomic<int> stopSelfResult{-1};
    std::atomic<u32> stampShift{0};
};

// Body of the test threads: reports its start, then loops until keepAlive answers false, which is
// how a stop request reaches it.
int ProbeThread(void* arg, EngineKeepAliveFn keepAlive, EngineAliveRecord* record)
{
    Probe* p = static_cast<Probe*>(arg);
    p->started = 1;
    if (p->stopSelf) {
        // Asks for a waiting stop of the calling thread itself, where a real wait would never end.
        p->stopSelfResult = StopEngineThread(OsGetCurrentThread(), 1);
    }
    while (keepAlive(record)) {
        p->keepAliveCalls.fetch_add(1);
        if (p->stampShift != 0)
            record->stamp.store(record->stamp.load() - p->stampShift);
        // While this loop runs, keepAlive is not called, so the thread neither shows a sign of
        // life nor learns of a stop request.
        while (p->sleepWithoutKeepAlive)
            SleepMs(5);
        SleepMs(2);
    }
    // The thread's last access to the Probe, so a test that sees it set may let the Probe go.
    p->ended = 1;
    return 7;
}

class ThreadRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        // The OS layer is attached before the engine globals, and TearDown detaches them in the
        // reverse order.
        ASSERT_EQ(OsLayerAttach(1), 1u);
        ASSERT_EQ(EngineAttach(1, dir_.path().c_str(), dir_.path().c_str()), 1u);
    }
    void TearDown() override
    {
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
    }
    ScratchDir dir_;
};

TEST_F(ThreadRegistryTest, CreatedThreadIsRegisteredWhenCreationAnswers)
{
    Probe probe;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(CreateEngineThread(ProbeThread, &id, &probe, 3), 0);
    ASSERT_NE(id, NO_THREAD_ID);
    EXPECT_TRUE(IsEngineThreadRegistered(id));
    u32 total = 0, stale = 0;
    // With the largest possible time-out no age can exceed the limit, so the new thread must not
    // count as stale.
    ASSERT_EQ(CountStaleThreads(&total, &stale, 0xFFFFFFFFu), 0);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(stale, 0u);
    ASSERT_EQ(StopEngineThread(id, 1), 0);
    EXPECT_EQ(probe.ended.load(), 1) << "a waiting stop returns after the thread's end";
    EXPECT_FALSE(IsEngineThreadRegistered(id));
    // The first stop has removed the entry, so the same id is now refused like one that was never
    // registered.
    EXPECT_EQ(StopEngineThread(id, 1), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(StopEngineThread(NO_THREAD_ID, 0), static_cast<int>(VL_ERR_INVALID));
}

TEST_F(ThreadRegistryTest, StopWithoutWaitReturnsAtOnce)
{
    Probe probe;
    probe.sleepWithoutKeepAlive = true;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(CreateEngineThread(ProbeThread, &id, &probe, 3), 0);
    while (probe.started == 0)
        SleepMs(1);
    ASSERT_EQ(StopEngineThread(id, 0), 0);
    EXPECT_EQ(probe.ended.load(), 0) << "the thread cannot have noticed yet";
    EXPECT_TRUE(IsEngineThreadRegistered(id));
    // Lets the thread leave its inner loop and call keepAlive again, where it finds the stop
    // request.
    probe.sleepWithoutKeepAlive = false;
    while (IsEngineThreadRegistered(id))
        SleepMs(1);
    EXPECT_EQ(probe.ended.load(), 1);
    // The thread was never joined: the globals' end joins it.
}

TEST_F(ThreadRegistryTest, ThreadThatStopsItselfIsNotJoinedByItself)
{
    Probe probe;
    probe.stopSelf = true;
    u32 id = NO_THREAD_ID;
    ASSERT_EQ(CreateEngineThread(ProbeThread, &id, &probe, 3), 0);
    while (probe.ended == 0)
        SleepMs(1);
    EXPECT_EQ(probe.stopSelfResult.load(), 0);
    // The request is already in place at the first keepAlive call, so the loop body never runs.
    EXPECT_EQ(probe.keepAliveCalls.load(), 0);
}

TEST_F(ThreadRegistryTest, StaleCountsSurviveTheTickCounterWrapping)
{
    Probe quiet, busy;
    quiet.sleepWithoutKeepAlive = true;
    u32 a = NO_THREAD_ID, b = NO_THREAD_ID;
    ASSERT_EQ(CreateEngineThread(ProbeThread, &a, &quiet, 3), 0);
    ASSERT_EQ(CreateEngineThread(ProbeThread, &b, &busy, 3), 0);
    // One counted call means the thread has given a sign of life and will now fall silent.
    while (quiet.keepAliveCalls == 0)
        SleepMs(1);
    // Waits for the tick to change, so that the quiet thread's age is above zero when tested
    // against a time-out of 0.
    const u32 before = OsGetTicks();
    while (OsGetTicks() == before)
        SleepMs(5);
    u32 total = 0, stale = 0;
    EXPECT_EQ(CountStaleThreads(nullptr, &stale, 0), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(CountStaleThreads(&total, nullptr, 0), static_cast<int>(VL_ERR_INVALID));
    ASSERT_EQ(CountStaleThreads(&total, &stale, 0), 0);
    EXPECT_EQ(total, 2u);
    EXPECT_GE(stale, 1u) << "the quiet thread's last sign of life is older than the current tick";
    // A stamp a few ticks back with a time-out near 2^32: stamp + time-out
    // wraps, the age does not.
    ASSERT_EQ(CountStaleThreads(&total, &stale, 0xFFFFFF00u), 0);
    // For example, a stamp of 1000 plus this time-out wraps to 744, which a current tick of 1002
    // has passed; the age, 1002 - 1000 = 2, is far below the limit.
    EXPECT_EQ(stale, 0u);
    // Must come before the waiting stop, which would otherwise wait for a thread that never asks
    // whether to go on.
    quiet.sleepWithoutKeepAlive = false;
    EXPECT_EQ(StopEngineThread(a, 1), 0);
    EXPECT_EQ(StopEngineThread(b, 1), 0);
}

TEST_F(ThreadRegistryTest, EndOfTheGlobalsStopsAndJoinsRunningThreads)
{
    Probe probe[3];
    for (Probe& p : probe) {
        u32 id = NO_THREAD_ID;
        ASSERT_EQ(CreateEngineThread(ProbeThread, &id, &p, 3), 0);
    }
    // Detaching has to stop and join the threads itself, so ended is checked right after it
    // without polling.
    EngineAttach(0, nullptr, nullptr);
    for (Probe& p : probe)
        EXPECT_EQ(p.ended.load(), 1);
    // Attached again so that TearDown has something to detach; the new registry must not have kept
    // the old entries.
    ASSERT_EQ(EngineAttach(1, dir_.path().c_str(), dir_.path().c_str()), 1u);
    // Starts at 1, so a total of 0 proves that the call wrote it.
    u32 total = 1, stale = 1;
    ASSERT_EQ(CountStaleThreads(&total, &stale, 0), 0);
    EXPECT_EQ(total, 0u);
}

TEST_F(ThreadRegistryTest, NoRegistryNoThread)
{
    EngineAttach(0, nullptr, nullptr);
    Probe probe;
    u32 id = NO_THREAD_ID;
    // Without attached globals there is no registry to enter the thread in, so creation fails and
    // leaves the id as it was.
    EXPECT_EQ(CreateEngineThread(ProbeThread, &id, &probe, 3), ENGINE_THREAD_START_FAILED);
    EXPECT_EQ(id, NO_THREAD_ID);
    EXPECT_EQ(StopEngineThread(1, 1), static_cast<int>(VL_ERR_INVALID));
    ASSERT_EQ(EngineAttach(1, dir_.path().c_str(), dir_.path().c_str()), 1u);
}

}  // namespace
