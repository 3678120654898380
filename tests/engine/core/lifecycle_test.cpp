// The life cycle of the process's database: clean-up and unload while
// another process holds "P" (the reload thread ends before anything it uses
// is freed), sets still open at clean-up and at unload, a build that loses
// the race to another one, and objects planted by another user.
#include <sys/sem.h>
#include <sys/shm.h>

#include <thread>

#include "dbset/dbset_fixture.h"
#include "macro_vir.h"
#include "vl_thread_registry.h"

using namespace dbset_test;

namespace {

const uid_t kNobody = 65534;

class Lifecycle : public DbSetTest {
protected:
    // A process of the same user holding "P" for seconds, as a slow builder.
    std::unique_ptr<Child> HoldBuildLock(double seconds)
    {
        return std::unique_ptr<Child>(new Child(
            {DBSET_PYTHON, DBSET_TOOLS_DIR "/dbsegs.py", db_->file(), "--hold-p", std::to_string(seconds)}, {}));
    }
};

// VpsCleanup while another process holds "P" and the reload thread waits
// for it: the thread notices the stop at its next poll and ends, and only
// then are the sets freed (the loader's detach waits for "P" itself).
TEST_F(Lifecycle, CleanupWaitsForReloadThreadWhileBuildLockIsHeld)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &set, nullptr), 0);
    ASSERT_EQ(VpsReleaseSet(set), 0);
    u32 thread = NO_THREAD_ID;
    ASSERT_TRUE(VpsReloadThreadRunning(&thread));

    auto holder = HoldBuildLock(4);
    ASSERT_EQ(holder->Line(), "held");
    ASSERT_EQ(db_->SignalChange(), 0);
    ASSERT_TRUE(WaitFor([] { return VpsGetReloadStatus() == VPS_RELOAD_BUSY; }, 10))
        << "the reload thread never reached the build lock";

    const double start = Now();
    EXPECT_EQ(VpsCleanup(), 0);
    const double took = Now() - start;
    EXPECT_FALSE(IsEngineThreadRegistered(thread));
    EXPECT_FALSE(VpsReloadThreadRunning(nullptr));
    EXPECT_EQ(holder->Line(0.1), "free") << "the clean-up did not wait for \"P\" before freeing the loader";
    EXPECT_GT(took, 2.0);
    EXPECT_EQ(db_->SegmentCount(), 0u);
    EXPECT_FALSE(VpsHasLoaderSet());
    EXPECT_EQ(holder->Wait(), 0);

    // The next load starts it all again.
    ASSERT_EQ(LoadVps(), 0);
    EXPECT_TRUE(VpsReloadThreadRunning(nullptr));
    EXPECT_EQ(db_->SegmentCount(), 14u);
}

// VpsCleanup while the reload thread waits on "N": the stop ends that wait
// at once (the thread reports a wake, not a time-out) and runs no reload,
// so "N" was not signalled to get there.
TEST_F(Lifecycle, CleanupEndsTheWaitOnTheChangeEventAtOnce)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    u32 thread = NO_THREAD_ID;
    ASSERT_TRUE(VpsReloadThreadRunning(&thread));
    // Time for the thread to enter its wait (a stop before it counts too).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const u32 wakes = VpsGetReloadWakeCount();
    const u32 reloads = VpsGetReloadCount();
    EXPECT_EQ(VpsCleanup(), 0);
    EXPECT_FALSE(IsEngineThreadRegistered(thread));
    EXPECT_EQ(VpsGetReloadWakeCount(), wakes + 1) << "the wait on \"N\" ran to its time-out";
    EXPECT_EQ(VpsGetReloadCount(), reloads);
}

// The same through dlopen and dlclose of the engine library: the handle's
// close and the unload return after "P" is free and the thread has ended,
// and the library really goes.
TEST_F(Lifecycle, UnloadWhileAnotherProcessHoldsTheBuildLock)
{
    std::vector<std::string> argv;
    const char* valgrind = getenv("DBSET_VALGRIND");
    if (valgrind && *valgrind)
        argv = {valgrind, "--error-exitcode=9", "-q", "--smc-check=all-non-file", "--leak-check=no"};
    argv.push_back(DBSET_DL);
    argv.push_back(DBSET_ENGINE);
    Child dl(argv, EngineEnv(*db_));
    ASSERT_EQ(dl.Line(60), "ready 0");
    auto holder = HoldBuildLock(4);
    ASSERT_EQ(holder->Line(), "held");
    ASSERT_EQ(db_->SignalChange(), 0);
    usleep(500 * 1000);
    dl.Send("");
    EXPECT_EQ(holder->Line(), "free");
    EXPECT_EQ(dl.Line(60), "closed");
    EXPECT_EQ(dl.Line(60), "unloaded 1");
    EXPECT_EQ(dl.Wait(60), 0);
    EXPECT_EQ(holder->Wait(), 0);
    EXPECT_TRUE(WaitFor([&] { return db_->KeysFree(); }, 5));
}

// A clean-up with a set still handed out keeps that set working (it
// borrows from the primary set); the loader set and "l" go.
TEST_F(Lifecycle, CleanupKeepsSetsStillOpen)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    EXPECT_TRUE(VpsOnlyLoaderSetLeft());
    CVpsObjectSet* a = nullptr;
    CVpsObjectSet* b = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &a, nullptr), 0);
    ASSERT_EQ(VpsOpenSet(nullptr, &b, nullptr), 0);
    EXPECT_FALSE(VpsOnlyLoaderSetLeft());
    EXPECT_EQ(VpsCleanup(), 0);
    EXPECT_FALSE(VpsHasLoaderSet());
    EXPECT_FALSE(VpsReloadThreadRunning(nullptr));
    EXPECT_LT(db_->Segment('l'), 0);
    for (CVpsObjectSet* s : {a, b})
        EXPECT_EQ(TestPath(s, db_->sample("eicar.com")).id, kEicarId);
    EXPECT_EQ(VpsReleaseSet(a), 0);
    EXPECT_EQ(TestPath(b, db_->sample("eicar.com")).id, kEicarId);
    EXPECT_EQ(VpsReleaseSet(b), 0);
    EXPECT_TRUE(VpsOnlyLoaderSetLeft());
    EXPECT_EQ(VpsGetSetCount(), 0u);
}

// The unload frees sets that were never released, borrowers before the
// primary set, and leaves no object of the database behind.
TEST_F(Lifecycle, UnloadFreesSetsNeverReleased)
{
    {
        InProcessEngine engine(*db_);
        ASSERT_EQ(LoadVps(), 0);
        CVpsObjectSet* a = nullptr;
        CVpsObjectSet* b = nullptr;
        ASSERT_EQ(VpsOpenSet(nullptr, &a, nullptr), 0);
        ASSERT_EQ(VpsOpenSet(nullptr, &b, nullptr), 0);
        VpsProcessAttach(0);  // the library goes with both sets open
        VpsProcessAttach(1);
        EXPECT_EQ(VpsGetSetCount(), 0u);
        EXPECT_EQ(CMacroVir::GetInstanceCount(), 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return db_->KeysFree(); }, 5));
}

// A build that loses a race (another builder's blocks are there, its "l" not
// yet) fails cleanly, removes what it made, waits for the winner's "l" and
// attaches the winner's database.
TEST_F(Lifecycle, LosingBuildWaitsForTheWinner)
{
    auto winner = Probe(*db_, {"hold", "60"});
    ASSERT_EQ(winner->Line(), "ready 0x00040102 full-v1");
    // The winner's "l" is not there yet, as in the middle of its build.
    ASSERT_EQ(shmctl(db_->Segment('l'), IPC_RMID, nullptr), 0);
    // The winner's "l" comes two seconds later (a block with its size word).
    const std::string later = std::string("(sleep 2; ") + DBSET_PYTHON +
                              " -c 'import sysv_ipc,sys,struct; m = sysv_ipc.SharedMemory(int(sys.argv[1]), "
                              "sysv_ipc.IPC_CREX, 0o644, 4100); m.write(struct.pack(\"<I\", 4100))' " +
                              std::to_string(db_->Key('l')) + ") &";
    ASSERT_EQ(system(later.c_str()), 0);
    InProcessEngine engine(*db_);
    const double start = Now();
    ASSERT_EQ(LoadVps(), 0);
    EXPECT_GT(Now() - start, 1.0) << "did not wait for the winner";
    EXPECT_FALSE(VpsHasLoaderSet());
    CVpsObjectSet* set = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &set, nullptr), 0);
    EXPECT_EQ(TestPath(set, db_->sample("eicar.com")).id, kEicarId);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(db_->Segment('s'), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_cpid, winner->pid());
    VpsReleaseSet(set);
    EXPECT_EQ(winner->Wait(), 0);
    shmctl(db_->Segment('l'), IPC_RMID, nullptr);
}

// Objects planted at the database's keys by another user: the load answers
// 13 at once (no wait on a planted "P"), attaches nothing, takes nothing
// over and leaves the planted object as it was.
TEST_F(Lifecycle, PlantedObjectsAreRefused)
{
    struct Case {
        char letter;
        bool semaphore;
    };
    const Case cases[] = {{'l', false}, {'s', false}, {'a', false}, {'p', false},
                          {'n', false}, {'P', true},  {'N', true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("planted ") + c.letter);
        DbDir db;
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db.KeysFree()) << Shell("ipcs -m -s");
        // The planter stays attached: the sweep at load removes segments
        // that nobody uses.
        const key_t key = db.Key(c.letter);
        velto_test::Signal ready, release;
        const pid_t planter = velto_test::Spawn([&] {
            if (!velto_test::BecomeUser(kNobody, kNobody))
                return 90;
            const int id = c.semaphore ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0644)
                                       : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0644);
            if (id < 0 || (!c.semaphore && shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1)))
                return 91;
            ready.Post();
            release.Take();
            return 0;
        });
        ASSERT_EQ(ready.Take(), 'x');
        {
            InProcessEngine engine(db);
            const double start = Now();
            EXPECT_EQ(LoadVps(), static_cast<int>(VL_ERR_ACCESS));
            EXPECT_LT(Now() - start, 5.0);
            EXPECT_EQ(VpsGetSetCount(), 0u);
            EXPECT_FALSE(VpsHasLoaderSet());
            CVpsObjectSet* set = nullptr;
            EXPECT_EQ(VpsOpenSet(nullptr, &set, nullptr), static_cast<int>(VL_ERR_ACCESS));
            EXPECT_EQ(set, nullptr);
            EXPECT_EQ(db.SegmentCount(), c.semaphore ? 0u : 1u) << "a block of the refused build is left";
            // Nothing taken over: the planted object is still nobody's.
            if (c.semaphore) {
                struct semid_ds ds;
                union {
                    int val;
                    struct semid_ds* buf;
                } arg;
                arg.buf = &ds;
                ASSERT_EQ(semctl(db.Semaphore(c.letter), 0, IPC_STAT, arg), 0);
                EXPECT_EQ(ds.sem_perm.uid, kNobody);
            } else {
                struct shmid_ds ds;
                ASSERT_EQ(shmctl(db.Segment(c.letter), IPC_STAT, &ds), 0);
                EXPECT_EQ(ds.shm_perm.uid, kNobody);
                EXPECT_EQ(ds.shm_nattch, 1u) << "the refused block stays attached here";
            }
        }
        release.Post();
        EXPECT_EQ(velto_test::Wait(planter), 0);
        if (!c.semaphore)
            shmctl(db.Segment(c.letter), IPC_RMID, nullptr);
        // The unload leaves the semaphores while a planted "s" is attached.
        for (const char* p = kSemLetters; *p; ++p)
            semctl(db.Semaphore(*p), 0, IPC_RMID);
    }
}

// A block replaced by another user's after the build: a new set refuses
// it with 13 and the sets already open keep working.
TEST_F(Lifecycle, BlockPlantedAfterTheBuildIsRefused)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* a = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &a, nullptr), 0);
    ASSERT_EQ(shmctl(db_->Segment('d'), IPC_RMID, nullptr), 0);
    const key_t key = db_->Key('d');
    ASSERT_EQ(velto_test::RunChild([&] {
                  if (!velto_test::BecomeUser(kNobody, kNobody))
                      return 90;
                  return shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0644) >= 0 ? 0 : 91;
              }),
              0);
    CVpsObjectSet* b = nullptr;
    EXPECT_EQ(VpsOpenSet(nullptr, &b, nullptr), static_cast<int>(VL_ERR_ACCESS));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(TestPath(a, db_->sample("eicar.com")).id, kEicarId);
    VpsReleaseSet(a);
    shmctl(db_->Segment('d'), IPC_RMID, nullptr);
}

}  // namespace
