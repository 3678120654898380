// Named events over System V semaphores, between real processes of one and
// of different users, inside an IPC namespace of the test's own.
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>

#include "helpers/ipc_fixture.h"
#include "os_shm.h"
#include "vl_errors.h"
#include "vl_lock.h"

using namespace velto_test;

namespace {

// Checks that the event calls and the kernel semaphore behind them agree, by acting through
// handles and then reading the semaphore directly with semget and semctl. The fixture gives a test
// its own key file and an attached engine, and deletes leftover semaphores afterwards. In the lock
// events the value 0 means free and 1 held; in the change event "N" 0 means signalled and 1 not.
// Children report through their exit status, where 90 to 92 name the step that failed, and pipes
// or short sleeps order them against the parent.
const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

// Monotonic, so setting the wall clock cannot distort a measured wait. Fractions are cut off: 2 s
// and 5,999,999 ns give 2005.
u64 NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

class NamedEventTest : public ::testing::Test {
protected:
    // The key file is written before the engine attaches, because the semaphore keys are derived
    // from it. A skip returns from here with engine_ still null.
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        WriteFile(dir_ / "400.vps", "database");
        engine_.reset(new EngineScope(dir_.path()));
        ASSERT_TRUE(engine_->ok());
    }
    // Semaphores outlive the handles and processes that used them, and closing a keyed lock leaves
    // it in place, so they are deleted by key here. The engine detaches first; dir_ still exists
    // at this point, as it goes only with the fixture object.
    void TearDown() override
    {
        engine_.reset();
        for (char c : {'P', 'N', 'U', 'L'}) {
            int id = SemAt(c);
            if (id >= 0)
                semctl(id, 0, IPC_RMID);
        }
    }

    // Derives the key from the key file's path and the event's letter, so a test can find the
    // semaphore of event "P" with 'P' without going through a handle.
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return key.key;
    }
    // Only looks the semaphore up: without IPC_CREAT a missing one gives -1, which the tests use
    // as proof of removal.
    int SemAt(char letter) const { return semget(Key(letter), 0, 0); }
    int Value(char letter) const { return semctl(SemAt(letter), 0, GETVAL); }

    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
};

TEST_F(NamedEventTest, HandlesTagTheSemaphoreIdSoThatIdZeroIsReal)
{
    OsEventHandle h = 0;
    ASSERT_EQ(OsCreateEvent("P", &h, true, false), 0);
    const int id = SemAt('P');
    ASSERT_GE(id, 0);
    EXPECT_EQ(h, OsNamedEventHandle(id));
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(OsNamedEventKnown(h));
    // A zero time-out still takes a free lock, moving the value from 0 to 1; the set below moves
    // it back to 0.
    EXPECT_EQ(OsWaitEvent(h, 0), 0);
    EXPECT_EQ(Value('P'), 1);
    EXPECT_EQ(OsSetEvent(h), 0);
    EXPECT_EQ(Value('P'), 0);
    EXPECT_EQ(OsResetEvent(h), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_EQ(OsCloseEvent(h), 0);
    EXPECT_FALSE(OsNamedEventKnown(h));
    EXPECT_EQ(OsWaitEvent(h, 0), static_cast<int>(VL_ERR_INVALID));
    // In a fresh namespace the first semaphore gets id 0; it must work too.
    if (id == 0) {
        EXPECT_EQ(h, 1u);
    }
}

TEST_F(NamedEventTest, BuildLockExcludesEveryOtherProcessOfTheOwner)
{
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> total;
    };
    // A shared anonymous mapping stays common to parent and children across fork, so the counters
    // made in it before the first Spawn are seen by all of them.
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared* shared = new (mem) Shared();
    const int kProcesses = 4, kRounds = 40;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        // The parent has not created the lock, so the children also compete to create it.
        children.push_back(Spawn([&] {
            // As the engine does: the lock object is made for each build.
            for (int r = 0; r < kRounds; ++r) {
                CLockEvent lock("P", true, false);
                if (lock.GetHandle() == 0 || lock.Lock(OS_INFINITE) != 0)
                    return 90;
                // fetch_add answers the count before the addition: 0 for a process that is alone,
                // anything else means another is inside at the same time.
                if (shared->inside.fetch_add(1) != 0)
                    shared->overlaps.fetch_add(1);
                // Holding the lock for 200 microseconds widens the window in which a failing
                // exclusion would show as an overlap.
                struct timespec ts = {0, 200 * 1000};
                nanosleep(&ts, nullptr);
                shared->inside.fetch_sub(1);
                shared->total.fetch_add(1);
                if (lock.Unlock() != 0)
                    return 91;
            }
            return 0;
        }));
    }
    for (pid_t pid : children)
        EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(shared->overlaps.load(), 0);
    // 4 processes with 40 rounds each must add up to 160, so a child that gave up early cannot
    // pass for one without overlaps.
    EXPECT_EQ(shared->total.load(), kProcesses * kRounds);
    ASSERT_GE(SemAt('P'), 0) << "closing the lock must not remove it under its waiters";
    EXPECT_EQ(Value('P'), 0);
    munmap(mem, sizeof(Shared));
}

TEST_F(NamedEventTest, WaiterOfTheOwnerTakesTheLockWhenItIsGivenBack)
{
    OsEventHandle h = 0;
    ASSERT_EQ(OsCreateEvent("P", &h, true, false), 0);
    ASSERT_EQ(OsWaitEvent(h, OS_INFINITE), 0);
    // The pipes must exist before the fork, so that parent and child share their ends.
    Signal timedOut, release, took;
    pid_t child = Spawn([&] {
        OsEventHandle c = 0;
        if (OsCreateEvent("P", &c, true, false) != 0)
            return 90;
        // The parent holds the lock, so this wait has to time out; only then does the child tell
        // the parent to go on.
        if (OsWaitEvent(c, 200) != OS_ERR_TIMEOUT)
            return 91;
        timedOut.Post();
        if (OsWaitEvent(c, OS_INFINITE) != 0)
            return 92;
        took.Post();
        release.Take();
        return 0;  // ends while it holds the lock
    });
    ASSERT_EQ(timedOut.Take(), 'x');
    // A set by a process that does not hold the lock changes nothing.
    EXPECT_EQ(RunChild([] {
                  OsEventHandle c = 0;
                  if (OsOpenEvent("P", &c) != 0)
                      return 90;
                  return OsSetEvent(c);
              }),
              0);
    // The set above answered 0 and still left the value at 1, so success alone does not show that
    // a lock was given back.
    EXPECT_EQ(Value('P'), 1);
    ASSERT_EQ(OsSetEvent(h), 0);
    ASSERT_EQ(took.Take(), 'x');
    EXPECT_EQ(Value('P'), 1) << "the waiter holds it now";
    EXPECT_EQ(OsSetEvent(h), 0) << "the former holder gives back nothing";
    EXPECT_EQ(Value('P'), 1);
    // The child now ends through _exit, without a set or close, so no destructor or exit handler
    // in it can be what frees the lock.
    release.Post();
    EXPECT_EQ(Wait(child), 0);
    EXPECT_EQ(Value('P'), 0) << "a holder that ends gives the lock back";
    EXPECT_EQ(OsWaitEvent(h, 0), 0);
    EXPECT_EQ(OsCloseEvent(h), 0);
    EXPECT_EQ(Value('P'), 0) << "closing a held lock gives it back";
}

TEST_F(NamedEventTest, ForkedChildCannotGiveBackItsParentsHold)
{
    OsEventHandle h = 0;
    ASSERT_EQ(OsCreateEvent("P", &h, true, false), 0);
    ASSERT_EQ(OsWaitEvent(h, OS_INFINITE), 0);
    // The child inherits the handle's value but not the hold: its set succeeds without effect, and
    // the parent's own set below is what frees the lock.
    EXPECT_EQ(RunChild([&] { return OsSetEvent(h); }), 0);
    EXPECT_EQ(Value('P'), 1);
    EXPECT_EQ(OsSetEvent(h), 0);
    EXPECT_EQ(Value('P'), 0);
    EXPECT_EQ(OsCloseEvent(h), 0);
}

TEST_F(NamedEventTest, OtherUsersWaitForTheLockButNeverHoldIt)
{
    OsEventHandle h = 0;
    ASSERT_EQ(OsCreateEvent("P", &h, true, false), 0);
    // Runs in a child because a process that drops root this way cannot get it back. The child's
    // exit status carries the wait's result to the parent.
    auto waitAsNobody = [&](u32 timeout) {
        return RunChild([timeout] {
            if (!BecomeUser(kNobody, kNogroup))
                return 90;
            OsEventHandle c = 0;
            int rc = OsCreateEvent("P", &c, true, false);
            if (rc != 0)
                return 91;
            rc = OsWaitEvent(c, timeout);
            OsCloseEvent(c);
            return rc;
        });
    };
    EXPECT_EQ(waitAsNobody(OS_INFINITE), 0) << "a free lock lets it pass";
    // The other user's wait succeeded but left the value at 0, whereas the owner's wait raises it
    // to 1.
    EXPECT_EQ(Value('P'), 0);
    ASSERT_EQ(OsWaitEvent(h, OS_INFINITE), 0);
    EXPECT_EQ(waitAsNobody(200), OS_ERR_TIMEOUT) << "a held lock makes it wait";
    pid_t waiter = Spawn([] {
        if (!BecomeUser(kNobody, kNogroup))
            return 90;
        OsEventHandle c = 0;
        if (OsOpenEvent("P", &c) != 0)
            return 91;
        // A finite time-out turns a missed release into a failed test rather than a hang.
        return OsWaitEvent(c, 10000);
    });
    // Gives the waiter time to block first. If it is slower than that it finds the lock free and
    // passes too.
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, nullptr);
    ASSERT_EQ(OsSetEvent(h), 0);
    EXPECT_EQ(Wait(waiter), 0);
    EXPECT_EQ(Value('P'), 0);
    struct semid_ds ds;
    ASSERT_EQ(semctl(SemAt('P'), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, 0u) << "nobody took the semaphore over";
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0644u);
    EXPECT_EQ(OsCloseEvent(h), 0);
}

// A semaphore that someone else put at the key first is refused at once
// instead of being waited on for ever.
struct SemPlant {
    const char* what;
    // Used as both user and group id; 0 keeps the child root.
    uid_t creator;
    mode_t mode;
    int value;
    // The answer wanted from both OsCreateEvent and OsOpenEvent.
    int expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the description instead of the
// struct's raw bytes.
void PrintTo(const SemPlant& c, std::ostream* os) { *os << c.what; }

class NamedEventPlantTest : public NamedEventTest, public ::testing::WithParamInterface<SemPlant> {};

TEST_P(NamedEventPlantTest, ExistingSemaphoreIsUsedOnlyWhenTrusted)
{
    const SemPlant& c = GetParam();
    const key_t key = Key('P');
    ASSERT_EQ(RunChild([&] {
                  if (c.creator != 0 && !BecomeUser(c.creator, c.creator))
                      return 90;
                  // IPC_EXCL makes the step fail if the key is already taken, so the case runs
                  // against exactly this creator and mode. The semaphore stays after the child has
                  // ended.
                  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | c.mode);
                  if (id < 0)
                      return 91;
                  return semctl(id, 0, SETVAL, c.value) == 0 ? 0 : 92;
              }),
              0);
    OsEventHandle h = 0;
    const u64 start = NowMs();
    int rc = OsCreateEvent("P", &h, true, false);
    EXPECT_EQ(rc, c.expected);
    if (rc == 0) {
        // Adopting an existing semaphore must keep its value: one planted at 1 counts as held and
        // times out at once, one at 0 can be taken.
        EXPECT_EQ(OsWaitEvent(h, 0), c.value == 0 ? 0 : OS_ERR_TIMEOUT);
        OsCloseEvent(h);
    } else {
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(OsOpenEvent("P", &h), c.expected);
        CLockEvent lock("P", true, false);
        EXPECT_EQ(lock.GetHandle(), 0u);
        // With no handle the lock call must fail straight away even with an infinite time-out.
        EXPECT_EQ(lock.Lock(OS_INFINITE), static_cast<int>(VL_ERR_INVALID));
    }
    EXPECT_LT(NowMs() - start, 5000u);
    struct semid_ds ds;
    ASSERT_EQ(semctl(SemAt('P'), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, c.creator) << "the planted semaphore keeps its owner";
}

// A foreign creator, or a write bit for group or others, is refused: 0666 & 0022 is 0022 and 0664
// & 0022 is 0020, while 0644 leaves 0. The last two rows show that the value does not decide it.
INSTANTIATE_TEST_SUITE_P(Plants, NamedEventPlantTest,
                         ::testing::Values(SemPlant{"nobody, held", kNobody, 0644, 1, VL_ERR_ACCESS},
                                           SemPlant{"root, world-writable", 0, 0666, 0, VL_ERR_ACCESS},
                                           SemPlant{"root, group-writable", 0, 0664, 0, VL_ERR_ACCESS},
                                           SemPlant{"root, 0644, free", 0, 0644, 0, 0},
                                           SemPlant{"root, 0644, held", 0, 0644, 1, 0}),
                         [](const ::testing::TestParamInfo<SemPlant>& info) {
                             // Test names may hold only letters, digits and underscores, which the
                             // descriptions do not keep to, so the index is used: Case0 to Case4.
                             return "Case" + std::to_string(info.index);
                         });

TEST_F(NamedEventTest, WhoseCloseRemovesTheSemaphore)
{
    // Keyed lock (automatic reset): never removed at close.
    OsEventHandle a = 0, b = 0;
    ASSERT_EQ(OsCreateEvent("U", &a, true, false), 0);
    ASSERT_EQ(OsOpenEvent("U", &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(OsCloseEvent(a), 0);
    EXPECT_EQ(OsCloseEvent(b), 0);
    EXPECT_GE(SemAt('U'), 0);

    // Manual reset: the creator's last close removes it.
    ASSERT_EQ(OsCreateEvent("N", &a, false, true), 0);
    ASSERT_EQ(OsOpenEvent("N", &b), 0);
    EXPECT_EQ(OsCloseEvent(b), 0);
    EXPECT_GE(SemAt('N'), 0) << "one close of two leaves it";
    EXPECT_EQ(OsCloseEvent(a), 0);
    EXPECT_LT(SemAt('N'), 0);
    EXPECT_EQ(OsCloseEvent(a), static_cast<int>(VL_ERR_INVALID));

    // Another process's close of a manual-reset event removes nothing.
    ASSERT_EQ(OsCreateEvent("N", &a, false, true), 0);
    EXPECT_EQ(RunChild([] {
                  OsEventHandle c = 0;
                  if (OsCreateEvent("N", &c, false, true) != 0)
                      return 90;
                  return OsCloseEvent(c);
              }),
              0);
    EXPECT_GE(SemAt('N'), 0);
    EXPECT_EQ(OsCloseEvent(a), 0);

    // Without the key file a lock is private to its process and goes at close.
    ASSERT_EQ(unlink((dir_ / "400.vps").c_str()), 0);
    ASSERT_EQ(OsCreateEvent("P", &a, true, false), 0);
    // The id is kept because the semaphore cannot be looked up by the file's key here; the failing
    // IPC_STAT on it then shows the removal.
    const int id = OsNamedEventSemId(a);
    EXPECT_EQ(OsOpenEvent("X", &b), ENOENT);
    EXPECT_EQ(OsCloseEvent(a), 0);
    struct semid_ds ds;
    EXPECT_NE(semctl(id, 0, IPC_STAT, &ds), 0);
}

TEST_F(NamedEventTest, ChangeSignalReleasesEveryWaiter)
{
    OsEventHandle n = 0;
    ASSERT_EQ(OsCreateEvent("N", &n, false, true), 0);
    EXPECT_EQ(Value('N'), 1);
    EXPECT_EQ(OsWaitEvent(n, 50), OS_ERR_TIMEOUT);
    std::vector<pid_t> waiters;
    // One waiter stays root and one becomes another user; a single set must release both.
    for (bool other : {false, true}) {
        waiters.push_back(Spawn([other] {
            if (other && !BecomeUser(kNobody, kNogroup))
                return 90;
            OsEventHandle c = 0;
            if (OsOpenEvent("N", &c) != 0)
                return 91;
            return OsWaitEvent(c, 10000);
        }));
    }
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, nullptr);
    ASSERT_EQ(OsSetEvent(n), 0);
    for (pid_t pid : waiters)
        EXPECT_EQ(Wait(pid), 0);
    // The owner's own wait finds it signalled and takes it back.
    EXPECT_EQ(OsWaitEvent(n, 0), 0);
    // Only the creator's wait put it back to 1. Had a waiter done so, the wait above with its zero
    // time-out would have failed.
    EXPECT_EQ(Value('N'), 1);
    EXPECT_EQ(OsCloseEvent(n), 0);
}

TEST_F(NamedEventTest, RemovalUnderAWaiterIsReported)
{
    OsEventHandle n = 0;
    ASSERT_EQ(OsCreateEvent("N", &n, false, true), 0);
    Signal ready;
    pid_t waiter = Spawn([&] {
        OsEventHandle c = 0;
        if (OsOpenEvent("N", &c) != 0)
            return 90;
        ready.Post();
        return OsWaitEvent(c, OS_INFINITE);
    });
    ASSERT_EQ(ready.Take(), 'x');
    struct timespec ts = {0, 100 * 1000000L};
    // The child posts before it begins to wait, so this pause lets it block; a semaphore call
    // blocked during a removal ends with EIDRM.
    nanosleep(&ts, nullptr);
    ASSERT_EQ(OsCloseEvent(n), 0);  // the creator removes it
    EXPECT_EQ(Wait(waiter), EIDRM);
}

// Empty but needed: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt the wait.
void NoteSignal(int) {}

TEST_F(NamedEventTest, TimedWaitOutlastsSignalsAndUsesNone)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = NoteSignal;  // no SA_RESTART: the semaphore call sees EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    OsEventHandle n = 0;
    ASSERT_EQ(OsCreateEvent("N", &n, false, true), 0);
    const pthread_t self = pthread_self();
    std::atomic<bool> stop(false);
    pthread_t poker;
    struct Poke {
        pthread_t target;
        std::atomic<bool>* stop;
    } poke{self, &stop};
    ASSERT_EQ(pthread_create(
                  &poker, nullptr,
                  [](void* p) -> void* {
                      Poke* k = static_cast<Poke*>(p);
                      while (!k->stop->load()) {
                          struct timespec ts = {0, 50 * 1000000L};
                          nanosleep(&ts, nullptr);
                          // Aimed at the waiting thread itself, since a signal to the whole
                          // process could be taken by another thread.
                          pthread_kill(k->target, SIGUSR1);
                      }
                      return nullptr;
                  },
                  &poke),
              0);
    const u64 start = NowMs();
    // With a signal about every 50 ms the wait is interrupted several times. One that began its
    // full 400 ms anew each time would not end, as stop is set only afterwards.
    EXPECT_EQ(OsWaitEvent(n, 400), OS_ERR_TIMEOUT);
    const u64 elapsed = NowMs() - start;
    stop = true;
    // The poker must be gone before the old action is restored, or a late SIGUSR1 would meet that
    // action.
    pthread_join(poker, nullptr);
    // The 10 ms of slack covers rounding in the clock readings.
    EXPECT_GE(elapsed, 390u) << "a signal cut the wait short";
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(OsCloseEvent(n), 0);
}

// A stop within the process ends a wait on "N" at once, whether it comes
// while the thread waits or before the wait begins, and leaves the event
// (which other processes wait on) as it was; the wake's signal handler goes
// with the last waker.
TEST_F(NamedEventTest, WakeEndsTheWaitWithoutTouchingTheEvent)
{
    struct sigaction before;
    // A null new action only reads the current handler, for the comparison at the end.
    ASSERT_EQ(sigaction(SIGURG, nullptr, &before), 0);
    OsEventHandle n = 0;
    ASSERT_EQ(OsCreateEvent("N", &n, false, true), 0);
    for (bool wakeFirst : {false, true}) {
        SCOPED_TRACE(wakeFirst ? "wake before the wait" : "wake during the wait");
        OsWaitWaker waker;
        OsWaitWakerInit(&waker);
        struct Wait {
            OsEventHandle event;
            OsWaitWaker* waker;
            int rc;
        } wait{n, &waker, -1};
        // No thread is waiting yet, so the waker has to remember this wake until the wait begins.
        if (wakeFirst)
            OsWakeWait(&waker);
        pthread_t waiter;
        ASSERT_EQ(pthread_create(
                      &waiter, nullptr,
                      [](void* p) -> void* {
                          Wait* w = static_cast<Wait*>(p);
                          w->rc = OsWaitEventWakeable(w->event, 20000, w->waker);
                          return nullptr;
                      },
                      &wait),
                  0);
        if (!wakeFirst) {
            // Waits until the thread has announced its wait in the waker, so that this round
            // really tests a wake during it.
            while (waker.waiting.load() == 0) {
                struct timespec ts = {0, 1000000L};
                nanosleep(&ts, nullptr);
            }
            OsWakeWait(&waker);
        }
        // The thread uses wait and waker, both locals of this round, so it must end before rc is
        // read and the waker released.
        pthread_join(waiter, nullptr);
        EXPECT_EQ(wait.rc, OS_ERR_WOKEN);
        EXPECT_EQ(Value('N'), 1) << "the wake changed the shared event";
        OsWaitWakerRelease(&waker);
    }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGURG, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the wake's handler stayed after the last waker";
    EXPECT_EQ(OsCloseEvent(n), 0);
}

}  // namespace
