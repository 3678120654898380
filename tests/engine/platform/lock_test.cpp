#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>

#include <vector>

#include "os_sync.h"
#include "vl_lock.h"

namespace {

class LayerEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(OsLayerAttach(1), 1u); }
    void TearDown() override { OsLayerAttach(0); }
};
testing::Environment* const g_layer = testing::AddGlobalTestEnvironment(new LayerEnvironment);

std::vector<int>* g_destroyed;
void RecordDestroy(void* p) { g_destroyed->push_back(*static_cast<int*>(p)); }

u32 Dummy(void*) { return 0; }

}  // namespace

TEST(Layer, SetupIsCountedAndTablesLiveWhileSetUp)
{
    ASSERT_EQ(OsLayerSetupCount(), 1u);
    for (u32 id = 0; id < OS_TABLE_COUNT; ++id)
        EXPECT_NE(OsGetHandleTable(static_cast<OsTableId>(id)), nullptr) << id;
    EXPECT_EQ(OsGetHandleTable(OS_TABLE_COUNT), nullptr);

    OsHandleTable* events = OsGetHandleTable(OS_TABLE_EVENT);
    EXPECT_EQ(OsLayerSetup(), 0);
    EXPECT_EQ(OsLayerSetupCount(), 2u);
    EXPECT_EQ(OsGetHandleTable(OS_TABLE_EVENT), events);  // a later set-up makes nothing new
    EXPECT_EQ(OsLayerTeardown(), 0);
    EXPECT_EQ(OsLayerSetupCount(), 1u);
    EXPECT_EQ(OsGetHandleTable(OS_TABLE_EVENT), events);

    EXPECT_EQ(OsLayerAttach(7), 1u);  // other reasons do nothing
    EXPECT_EQ(OsLayerSetupCount(), 1u);
}

TEST(Layer, WithoutSetupEverythingAnswers22)
{
    ASSERT_EQ(OsLayerAttach(0), 1u);
    ASSERT_EQ(OsLayerSetupCount(), 0u);
    EXPECT_EQ(OsLayerAttach(0), 1u);  // a second detach changes nothing
    EXPECT_EQ(OsLayerSetupCount(), 0u);
    EXPECT_EQ(OsGetHandleTable(OS_TABLE_EVENT), nullptr);

    OsEventHandle ev = 123;
    EXPECT_EQ(OsCreateEvent(nullptr, &ev, false, false), 22);
    EXPECT_EQ(ev, 0u);
    OsThreadHandle t = 0;
    EXPECT_EQ(OsCreateThread(Dummy, nullptr, 0, &t), 22);
    {
        // A lock whose event cannot be made keeps handle 0 and answers 22.
        CLockEvent lock(nullptr, true, false);
        EXPECT_EQ(lock.GetHandle(), 0u);
        EXPECT_EQ(lock.Lock(0), 22);
        EXPECT_EQ(lock.Unlock(), 22);
        EXPECT_EQ(lock.Reset(), 22);
    }
    // Mutexes need no table.
    CLockCS cs;
    EXPECT_NE(cs.GetHandle(), 0u);

    ASSERT_EQ(OsLayerAttach(1), 1u);
    EXPECT_EQ(OsLayerSetupCount(), 1u);
}

TEST(Layer, TeardownFreesWhatIsLeft)
{
    // An event that nobody closes is freed by the last teardown (the sanitizer
    // build reports it otherwise).
    OsEventHandle ev = 0;
    ASSERT_EQ(OsLayerSetup(), 0);
    ASSERT_EQ(OsCreateEvent(nullptr, &ev, false, false), 0);
    ASSERT_EQ(OsLayerAttach(0), 1u);
    EXPECT_EQ(OsLayerSetupCount(), 1u);
    EXPECT_EQ(OsLayerTeardown(), 0);
    EXPECT_EQ(OsGetHandleTable(OS_TABLE_EVENT), nullptr);
    ASSERT_EQ(OsLayerAttach(1), 1u);
    EXPECT_EQ(OsSetEvent(ev), 22);  // the old handle is gone with its table
}

TEST(HandleTable, InsertFindRemoveRekey)
{
    std::vector<int> destroyed;
    g_destroyed = &destroyed;
    int a = 1, b = 2, c = 3;
    {
        OsHandleTable t;
        ASSERT_TRUE(t.IsValid());
        t.Lock();
        t.Lock();  // recursive
        EXPECT_EQ(t.Insert(10, &a, RecordDestroy), 0);
        EXPECT_EQ(t.Insert(10, &b, RecordDestroy), EEXIST);
        EXPECT_EQ(t.Insert(0, &b, RecordDestroy), 0);
        EXPECT_EQ(t.Find(10), &a);
        EXPECT_EQ(t.Find(11), nullptr);
        EXPECT_EQ(t.GetCount(), 2u);
        // Moving onto a key in use destroys the stale record there.
        EXPECT_EQ(t.Rekey(0, 10), 0);
        EXPECT_EQ(destroyed, std::vector<int>{1});
        EXPECT_EQ(t.Find(10), &b);
        EXPECT_EQ(t.Find(0), nullptr);
        EXPECT_EQ(t.Rekey(0, 5), 22);
        EXPECT_EQ(t.Remove(10), &b);
        EXPECT_EQ(t.Remove(10), nullptr);
        EXPECT_EQ(t.Insert(20, &c, RecordDestroy), 0);
        t.Unlock();
        t.Unlock();
    }
    // The table's end destroys what it still holds.
    EXPECT_EQ(destroyed, (std::vector<int>{1, 3}));
}

TEST(Events, HandlesAndBadHandles)
{
    OsEventHandle a = 0, b = 0;
    ASSERT_EQ(OsCreateEvent(nullptr, &a, false, false), 0);
    ASSERT_EQ(OsCreateEvent("", &b, false, false), 0);  // empty name: unnamed
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_FALSE(OsIsNamedEventHandle(a));
    EXPECT_EQ(OsCreateEvent(nullptr, nullptr, false, false), 22);

    for (OsEventHandle bad : {0u, 4u, 12345678u, a + 8}) {
        EXPECT_EQ(OsWaitEvent(bad, 0), 22) << bad;
        EXPECT_EQ(OsSetEvent(bad), 22) << bad;
        EXPECT_EQ(OsResetEvent(bad), 22) << bad;
        EXPECT_EQ(OsCloseEvent(bad), 22) << bad;
    }
    EXPECT_EQ(OsOpenEvent("", &a), 38);
    EXPECT_EQ(OsOpenEvent(nullptr, &a), 38);

    EXPECT_EQ(OsCloseEvent(a), 0);
    EXPECT_EQ(OsCloseEvent(a), 22);
    EXPECT_EQ(OsSetEvent(a), 22);
    EXPECT_EQ(OsCloseEvent(b), 0);
}

TEST(Events, NamedHandlesNeverCollideWithUnnamedOnes)
{
    // Semaphore id 0 is real; its handle is neither 0 nor even.
    for (int id : {0, 1, 2, 32768, 0x7FFFFFFF}) {
        const OsEventHandle h = OsNamedEventHandle(id);
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(OsIsNamedEventHandle(h)) << id;
        EXPECT_EQ(OsNamedEventSemId(h), id);
    }
    EXPECT_NE(OsNamedEventHandle(0), OsNamedEventHandle(1));
}

TEST(Events, StateAutoAndManualReset)
{
    OsEventHandle ev = 0;
    ASSERT_EQ(OsCreateEvent(nullptr, &ev, true, false), 0);
    EXPECT_EQ(OsWaitEvent(ev, OS_INFINITE), 0);
    EXPECT_EQ(OsWaitEvent(ev, 0), OS_ERR_TIMEOUT);  // the signal was consumed
    EXPECT_EQ(OsSetEvent(ev), 0);
    EXPECT_EQ(OsSetEvent(ev), 0);  // signals do not add up
    EXPECT_EQ(OsWaitEvent(ev, 0), 0);
    EXPECT_EQ(OsWaitEvent(ev, 500), OS_ERR_TIMEOUT);
    EXPECT_EQ(OsCloseEvent(ev), 0);

    ASSERT_EQ(OsCreateEvent(nullptr, &ev, false, true), 0);
    EXPECT_EQ(OsWaitEvent(ev, 0), OS_ERR_TIMEOUT);
    EXPECT_EQ(OsSetEvent(ev), 0);
    EXPECT_EQ(OsWaitEvent(ev, 0), 0);
    EXPECT_EQ(OsWaitEvent(ev, OS_INFINITE), 0);  // stays signalled
    EXPECT_EQ(OsResetEvent(ev), 38);             // and is not reset either
    EXPECT_EQ(OsWaitEvent(ev, 0), 0);
    EXPECT_EQ(OsCloseEvent(ev), 0);
}

TEST(CLockEvent, UnnamedLock)
{
    CLockEvent lock(nullptr, true, false);
    EXPECT_EQ(lock.GetKind(), static_cast<u32>(CLOCK_KIND_EVENT));
    EXPECT_NE(lock.GetHandle(), 0u);
    EXPECT_TRUE(lock.GetName().IsEmpty());
    EXPECT_EQ(lock.Lock(OS_INFINITE), 0);
    EXPECT_EQ(lock.Lock(0), OS_ERR_TIMEOUT);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(lock.Reset(), 38);
    EXPECT_EQ(lock.Lock(0), 0);  // Reset left the signal in place
}

TEST(CLockEvent, RefusedNameMakesAnUnnamedEvent)
{
    CLockEvent lock("a/b", true, false);
    EXPECT_TRUE(lock.GetName().IsEmpty());
    EXPECT_NE(lock.GetHandle(), 0u);
    EXPECT_FALSE(OsIsNamedEventHandle(lock.GetHandle()));
    EXPECT_EQ(lock.Lock(0), 0);
    CLockEvent empty("", false, false);
    EXPECT_TRUE(empty.GetName().IsEmpty());
    EXPECT_EQ(empty.Lock(0), OS_ERR_TIMEOUT);
}

TEST(CLockEvent, DestructorClosesTheEvent)
{
    OsEventHandle h;
    {
        CLockEvent lock(nullptr, false, false);
        h = lock.GetHandle();
        ASSERT_NE(h, 0u);
    }
    EXPECT_EQ(OsSetEvent(h), 22);
}

namespace {
// A lockable object in the way subsystem classes derive from CLockCS.
class Counter : public CLockCS {
public:
    int value = 0;
};
}  // namespace

TEST(CLockCS, RecursiveAndThroughTheBase)
{
    Counter c;
    EXPECT_EQ(c.GetKind(), static_cast<u32>(CLOCK_KIND_MUTEX));
    EXPECT_NE(c.GetHandle(), 0u);
    CLock& base = c;
    EXPECT_EQ(base.Lock(0), 0);
    EXPECT_EQ(base.Lock(0), 0);  // the owner takes it again at once
    ++c.value;
    EXPECT_EQ(base.Unlock(), 0);
    EXPECT_EQ(base.Unlock(), 0);
}

TEST(Mutexes, NullHandleDoesNothing)
{
    EXPECT_EQ(OsLockMutex(0), 0);
    EXPECT_EQ(OsUnlockMutex(0), 0);
    EXPECT_EQ(OsDestroyMutex(0), 0);
    EXPECT_EQ(OsCreateMutex(nullptr), 22);
    OsMutexHandle m = 0;
    ASSERT_EQ(OsCreateMutex(&m), 0);
    EXPECT_NE(m, 0u);
    EXPECT_EQ(OsLockMutex(m), 0);
    EXPECT_EQ(OsLockMutex(m), 0);
    EXPECT_EQ(OsUnlockMutex(m), 0);
    EXPECT_EQ(OsUnlockMutex(m), 0);
    EXPECT_EQ(OsDestroyMutex(m), 0);
}

namespace {
struct WaitArgs {
    OsEventHandle event;
    u32 timeout;
    std::atomic<int> result{-1};
};

u32 WaitOnEvent(void* arg)
{
    WaitArgs* w = static_cast<WaitArgs*>(arg);
    w->result.store(OsWaitEvent(w->event, w->timeout));
    return 0;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
}  // namespace

// Here rather than with the thread tests that run under helgrind and drd:
// they cannot follow a mutex that glibc re-takes while it cancels a wait.
TEST(Cancellation, CancelledWaiterUnwindsAndReleasesTheEvent)
{
    WaitArgs w;
    ASSERT_EQ(OsCreateEvent(nullptr, &w.event, false, false), 0);
    w.timeout = OS_INFINITE;
    OsThreadHandle t = 0;
    ASSERT_EQ(OsCreateThread(WaitOnEvent, &w, 0, &t), 0);
    SleepMs(100);
    EXPECT_EQ(OsCancelThread(t, 0), 0);
    EXPECT_EQ(OsJoinThread(t, 0), 0);
    EXPECT_EQ(w.result.load(), -1);  // the wait never returned normally
    // The unwinding gave back the event's mutex and its busy mark.
    EXPECT_EQ(OsSetEvent(w.event), 0);
    EXPECT_EQ(OsWaitEvent(w.event, 0), 0);
    EXPECT_EQ(OsCloseEvent(w.event), 0);
}

