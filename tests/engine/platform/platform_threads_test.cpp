// Threads, recursive locks and unnamed events across threads. Also run under
// helgrind and drd (see threads.cmake), so every shared value is either
// atomic or guarded by the locks under test.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "os_sync.h"
#include "vl_lock.h"

namespace {

// The layer is attached once for the whole program, before the first test, and released after the
// last one. A failed ASSERT in an environment's SetUp keeps gtest from running the tests at all,
// so no test body starts on an unattached layer.
class LayerEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(OsLayerAttach(1), 1u); }
    void TearDown() override { OsLayerAttach(0); }
};
// The initializer registers the environment during static initialization, before the tests are
// run. gtest takes ownership of the object and deletes it, so nothing here may do so.
testing::Environment* const g_layer = testing::AddGlobalTestEnvironment(new LayerEnvironment);

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

u32 SetFlag(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->store(1);
    return 0;
}

// The 300 ms are far longer than the 10 which one test passes to OsJoinThread, so a join that gave
// up early would still find the flag at 0.
u32 SleepThenSetFlag(void* arg)
{
    SleepMs(300);
    static_cast<std::atomic<int>*>(arg)->store(1);
    return 0;
}

u32 ExitEarlyThenGoOn(void* arg)
{
    OsExitThread(OsGetCurrentThread(), 5);
    // Still running: the bookkeeping call does not end the thread.
    static_cast<std::atomic<int>*>(arg)->store(1);
    return 5;
}

u32 Throw(void*) { throw std::runtime_error("thread body failed"); }

// A result of -1 means the wait has not returned yet. Two waiters may share one WaitArgs; result
// then keeps only the last answer, so woken, which counts the waits that returned 0, is the value
// to check.
struct WaitArgs {
    OsEventHandle event;
    u32 timeout;
    std::atomic<int> result{-1};
    std::atomic<int> woken{0};
};

u32 WaitOnEvent(void* arg)
{
    WaitArgs* w = static_cast<WaitArgs*>(arg);
    const int rc = OsWaitEvent(w->event, w->timeout);
    w->result.store(rc);
    if (rc == 0)
        w->woken.fetch_add(1);
    return 0;
}

}  // namespace

TEST(Threads, SuspendedThreadRunsOnlyAfterResume)
{
    // The new thread writes to this local through a pointer, so the join has to come before the
    // end of the test.
    std::atomic<int> ran{0};
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(SetFlag, &ran, OS_THREAD_SUSPENDED, &t), 0);
    EXPECT_NE(t, 0u);
    // Gives a thread that ignored the suspended flag time to run and be noticed. A slow machine
    // can hide such a mistake here but cannot cause a false failure.
    SleepMs(200);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(OsSuspendResumeThread(t, true), 0);  // still waiting for its start
    EXPECT_EQ(OsSuspendResumeThread(t, false), 0);
    EXPECT_EQ(OsSuspendResumeThread(t, false), 0);  // a second resume changes nothing
    EXPECT_EQ(OsJoinThread(t, 10), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(OsSuspendResumeThread(t, false), 22);  // the entry went with the join
}

TEST(Threads, JoinWaitsForTheEndWhateverTheTimeout)
{
    std::atomic<int> done{0};
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(SleepThenSetFlag, &done, 0, &t), 0);
    EXPECT_EQ(OsJoinThread(t, 10), 0);
    EXPECT_EQ(done.load(), 1);
}

TEST(Threads, ExitThreadIsBookkeepingOnly)
{
    std::atomic<int> after{0};
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(ExitEarlyThenGoOn, &after, 0, &t), 0);
    // The body has called OsExitThread on itself by the time it ends, yet the join still answers 0
    // and returns only after the store that follows that call.
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(after.load(), 1);
}

TEST(Threads, AnswersForOtherOperations)
{
    std::atomic<int> done{0};
    OsThreadHandle t = 0;
    // Without a handle this thread cannot be joined, and it writes to the local done. The sleep at
    // the end therefore also keeps done alive until that write.
    ASSERT_EQ(OsCreateThread(SleepThenSetFlag, &done, 0, nullptr), 0);  // out may be null
    // The body sleeps 300 ms first, which is the window in which the priority and suspend calls
    // below meet a running thread.
    ASSERT_EQ(OsCreateThread(SleepThenSetFlag, &done, 0, &t), 0);
    EXPECT_EQ(OsSetThreadPriority(t, 5), 38);
    EXPECT_EQ(OsSuspendResumeThread(t, true), 38);  // running threads are not suspended
    EXPECT_EQ(OsSuspendResumeThread(t, false), 0);
    EXPECT_EQ(OsSuspendResumeThread(12345, false), 22);
    EXPECT_EQ(OsCreateThread(nullptr, nullptr, 0, &t), 22);
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(OsJoinThread(OsGetCurrentThread(), 0), EDEADLK);
    EXPECT_EQ(OsGetCurrentThread(), static_cast<OsThreadHandle>(pthread_self()));
    SleepMs(400);  // let the unjoined one finish before the layer goes
}

TEST(Threads, ExceptionInTheThreadBodyDoesNotEndTheProcess)
{
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(Throw, nullptr, 0, &t), 0);
    // The layer catches what the body throws and turns it into the thread's exit value.
    // OsJoinThread hands back only a status, so the value has to be fetched through pthread_join.
    void* result = nullptr;
    // Joined directly to read the body's result: 42003.
    ASSERT_EQ(pthread_join(static_cast<pthread_t>(t), &result), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(result), 42003u);
    OsExitThread(t, 0);  // drop its entry
}

namespace {
// value is a plain long on purpose: only lock protects it, so the race checkers and the final
// total both depend on the lock working.
struct SharedCounter {
    CLockCS lock;
    long value = 0;
};

u32 CountNested(void* arg)
{
    SharedCounter* c = static_cast<SharedCounter*>(arg);
    for (int i = 0; i < 2000; ++i) {
        c->lock.Lock(0);
        // A lock that did not count its owner's nesting would hang here. Every Lock needs its own
        // Unlock before another thread can get in.
        c->lock.Lock(0);  // recursive
        ++c->value;
        c->lock.Unlock();
        c->lock.Unlock();
    }
    return 0;
}

struct Holder {
    CLockCS* lock;
    std::atomic<int> holding{0};
    std::atomic<int> released{0};
};

u32 HoldForAWhile(void* arg)
{
    Holder* h = static_cast<Holder*>(arg);
    h->lock->Lock(OS_INFINITE);
    h->holding.store(1);
    SleepMs(300);
    // Set while the lock is still held. After the Unlock it would be too late: the waiter could
    // get the lock first and read 0.
    h->released.store(1);
    h->lock->Unlock();
    return 0;
}
}  // namespace

TEST(RecursiveLocks, NestedLockingFromManyThreads)
{
    SharedCounter c;
    OsThreadHandle t[4];
    for (OsThreadHandle& h : t)
        ASSERT_EQ(OsCreateThread(CountNested, &c, 0, &h), 0);
    for (OsThreadHandle h : t)
        EXPECT_EQ(OsJoinThread(h, 0), 0);
    c.lock.Lock(0);
    // Four threads add 2000 each, so 8000 is expected; two threads inside the lock at once could
    // overwrite each other's increment and leave less.
    EXPECT_EQ(c.value, 4 * 2000);
    c.lock.Unlock();
}

TEST(RecursiveLocks, TimeoutZeroStillWaitsForTheHolder)
{
    CLockCS lock;
    Holder h;
    h.lock = &lock;
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(HoldForAWhile, &h, 0, &t), 0);
    // Wait until the other thread owns the lock. Otherwise this thread could take it first, and
    // released would still be 0.
    while (!h.holding.load())
        SleepMs(5);
    EXPECT_EQ(lock.Lock(0), 0);
    EXPECT_EQ(h.released.load(), 1);  // it waited for the holder's release
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(OsJoinThread(t, 0), 0);
}

TEST(UnnamedEvents, TimeoutsCountWholeSeconds)
{
    OsEventHandle ev = 0;
    // The event starts signalled, and the first wait consumes that signal, which is why the later
    // waits can time out.
    ASSERT_EQ(OsCreateEvent(nullptr, &ev, true, false), 0);
    EXPECT_EQ(OsWaitEvent(ev, OS_INFINITE), 0);  // signalled: at once

    // The deadline is the current whole second plus 2: between 1 and 2 s.
    Clock::time_point start = Clock::now();
    // A wait begun at 10.7 s has its deadline at 12.0 s and so lasts 1.3 s. The bounds below allow
    // for rounding at the low end and a slow run at the high end.
    EXPECT_EQ(OsWaitEvent(ev, 2000), OS_ERR_TIMEOUT);
    double s = SecondsSince(start);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 5.0);

    // Below one second the deadline has passed already.
    start = Clock::now();
    // 999 ms hold no whole second, so a wait begun at 10.7 s gets the deadline 10.0 s and times
    // out without blocking.
    EXPECT_EQ(OsWaitEvent(ev, 999), OS_ERR_TIMEOUT);
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(OsCloseEvent(ev), 0);
}

TEST(UnnamedEvents, SetWakesABlockedWaiter)
{
    WaitArgs w;
    ASSERT_EQ(OsCreateEvent(nullptr, &w.event, false, false), 0);
    w.timeout = OS_INFINITE;
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(WaitOnEvent, &w, 0, &t), 0);
    SleepMs(100);
    EXPECT_EQ(w.result.load(), -1);
    EXPECT_EQ(OsSetEvent(w.event), 0);
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(w.result.load(), 0);
    EXPECT_EQ(OsWaitEvent(w.event, 0), OS_ERR_TIMEOUT);  // the waiter consumed it
    EXPECT_EQ(OsCloseEvent(w.event), 0);
}

TEST(UnnamedEvents, OneSetReleasesOneWaiter)
{
    WaitArgs w;
    ASSERT_EQ(OsCreateEvent(nullptr, &w.event, false, false), 0);
    // Must outlast the sleeps below, 200 ms, then up to 10 s of polling, then 300 ms, so that the
    // second waiter is still there for the second set.
    w.timeout = 30000;
    OsThreadHandle a = 0, b = 0;
    ASSERT_EQ(OsCreateThread(WaitOnEvent, &w, 0, &a), 0);
    ASSERT_EQ(OsCreateThread(WaitOnEvent, &w, 0, &b), 0);
    SleepMs(200);
    EXPECT_EQ(OsSetEvent(w.event), 0);
    for (int i = 0; i < 1000 && w.woken.load() == 0; ++i)
        SleepMs(10);
    SleepMs(300);  // room for a second, wrong wake-up
    EXPECT_EQ(w.woken.load(), 1);
    EXPECT_EQ(OsSetEvent(w.event), 0);
    EXPECT_EQ(OsJoinThread(a, 0), 0);
    EXPECT_EQ(OsJoinThread(b, 0), 0);
    EXPECT_EQ(w.woken.load(), 2);
    EXPECT_EQ(OsCloseEvent(w.event), 0);
}

TEST(UnnamedEvents, CloseWhileWaitedOnIsRefused)
{
    WaitArgs w;
    ASSERT_EQ(OsCreateEvent(nullptr, &w.event, false, false), 0);
    w.timeout = OS_INFINITE;
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(WaitOnEvent, &w, 0, &t), 0);
    // The thread has to be inside its wait before the close is tried; a close that came first
    // would find no waiter to refuse for.
    SleepMs(300);
    EXPECT_EQ(OsCloseEvent(w.event), EBUSY);
    // The refused close leaves the event usable: this set still releases the waiter, and after the
    // join the same close succeeds.
    EXPECT_EQ(OsSetEvent(w.event), 0);
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(OsCloseEvent(w.event), 0);
}

namespace {
struct PingPong {
    OsEventHandle ping;
    OsEventHandle pong;
    std::atomic<int> failures{0};
};
const int kRounds = 500;

u32 Ponger(void* arg)
{
    PingPong* p = static_cast<PingPong*>(arg);
    for (int i = 0; i < kRounds; ++i) {
        if (OsWaitEvent(p->ping, 10000) != 0)
            p->failures.fetch_add(1);
        // Answers even after a failed wait, so one lost ping is counted here without also costing
        // the other side its pong.
        OsSetEvent(p->pong);
    }
    return 0;
}
}  // namespace

TEST(UnnamedEvents, PingPongLosesNoSignal)
{
    PingPong p;
    ASSERT_EQ(OsCreateEvent(nullptr, &p.ping, false, false), 0);
    ASSERT_EQ(OsCreateEvent(nullptr, &p.pong, false, false), 0);
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(Ponger, &p, OS_THREAD_SUSPENDED, &t), 0);
    ASSERT_EQ(OsSuspendResumeThread(t, false), 0);
    int failures = 0;
    // Each side waits for the other before it sets again, so no two sets can merge into one. A
    // lost signal shows up as a timeout after 10 s rather than as a hang.
    for (int i = 0; i < kRounds; ++i) {
        OsSetEvent(p.ping);
        if (OsWaitEvent(p.pong, 10000) != 0)
            ++failures;
    }
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(p.failures.load(), 0);
    EXPECT_EQ(OsCloseEvent(p.ping), 0);
    EXPECT_EQ(OsCloseEvent(p.pong), 0);
}

namespace {
// The start hand-shake the engine's thread registry makes: the creator waits
// on a lock event that the new thread signals.
struct HandShake {
    CLockEvent started{nullptr, false, false};
    std::atomic<int> ran{0};
};

u32 SignalStart(void* arg)
{
    HandShake* h = static_cast<HandShake*>(arg);
    // Stored before the signal, so a creator whose Lock has returned is certain to read 1.
    h->ran.store(1);
    h->started.Unlock();
    return 0;
}
}  // namespace

TEST(UnnamedEvents, LockEventStartHandShake)
{
    for (int i = 0; i < 20; ++i) {
        HandShake h;
        OsThreadHandle t = 0;
        ASSERT_EQ(OsCreateThread(SignalStart, &h, OS_THREAD_SUSPENDED, &t), 0);
        ASSERT_EQ(OsSuspendResumeThread(t, false), 0);
        EXPECT_EQ(h.started.Lock(OS_INFINITE), 0);
        EXPECT_EQ(h.ran.load(), 1);
        // The thread may still be inside Unlock when Lock returns here. Joining before h goes out
        // of scope keeps the event alive until the thread has left it.
        EXPECT_EQ(OsJoinThread(t, 0), 0);
    }
}
