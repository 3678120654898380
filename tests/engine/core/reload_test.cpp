// The reload on "N": triggered the way a program that replaced "400.vps"
// does (ipcrm -S on "N"), with the new file copied over the old one (same
// inode, same keys) or renamed into place (new inode, new keys); several
// holders and one signal; a damaged new file; a new file whose build fails;
// a reload waiting for a running test; and processes of another user.
#include <signal.h>
#include <sys/sem.h>

#include "dbset/dbset_fixture.h"
#include "os_sync.h"
#include "vl_path.h"

using namespace dbset_test;

namespace {

const char kV1[] = "version 0x00040102 full-v1";
const char kV2[] = "version 0x00040203 full-v2";
const uid_t kNobody = 65534;

class Reload : public DbSetTest {
protected:
    std::string WaitV2(Child& probe) { return probe.Ask("wait-version full-v2 20", 30); }
    std::string Test(Child& probe, const char* sample) { return probe.Ask("test " + db_->sample(sample)); }
    // The probe's reload count, from "reloads N status S".
    static int Reloads(Child& probe, int* status = nullptr)
    {
        int count = -1, st = -1;
        sscanf(probe.Ask("reloads").c_str(), "reloads %d status %d", &count, &st);
        if (status)
            *status = st;
        return count;
    }
};

std::string V2Only(const std::string& line) { return line.substr(0, line.find(' ')); }

std::string WithoutSection(const std::string& database, u32 index)
{
    std::string data = database;
    const size_t at = VPS_OFF_DIRECTORY + 8 * index + 4;
    if (data.size() >= at + 4)
        memset(&data[at], 0, 4);
    return data;
}

// Copy in place: the keys stay; the builder rebuilds, the other holder
// re-attaches, a fresh process gets the new database, "N" is made again.
TEST_F(Reload, CopyInPlaceSwitchesEveryProcess)
{
    auto a = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(a->Line(), "ready 0x00040102 full-v1");
    auto b = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(b->Line(), "ready 0x00040102 full-v1");
    EXPECT_EQ(V2Only(Test(*b, "v2only.bin")), "clean");
    const key_t keyS = db_->Key('s');
    const int semN = db_->Semaphore('N');
    ASSERT_GE(semN, 0);

    CopyInPlace(DbDir::Database("full-v2"), db_->file());
    EXPECT_EQ(db_->Key('s'), keyS) << "copying in place keeps the inode";
    ASSERT_EQ(db_->SignalChange(), 0);

    EXPECT_EQ(WaitV2(*a), kV2);
    EXPECT_EQ(WaitV2(*b), kV2);
    for (Child* p : {a.get(), b.get()}) {
        EXPECT_EQ(V2Only(Test(*p, "v2only.bin")), "VlTest.V2.Only");
        EXPECT_EQ(Test(*p, "eicar.com"), "EICAR-Test-File 9AF0923D");
    }
    auto fresh = Probe(*db_, {"test", db_->sample("v2only.bin")});
    EXPECT_EQ(V2Only(fresh->Line()), "VlTest.V2.Only");
    EXPECT_EQ(fresh->Wait(), 0);
    auto version = Probe(*db_, {"version"});
    EXPECT_EQ(version->Line(), kV2);
    EXPECT_EQ(version->Wait(), 0);

    EXPECT_EQ(db_->SegmentCount(), 14u);
    EXPECT_EQ(db_->Tool("--loaded"), db_->Tool("--identity"));
    EXPECT_TRUE(WaitFor([&] { return db_->Semaphore('N') >= 0 && db_->Semaphore('N') != semN; }, 10))
        << "\"N\" was not made again";
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_EQ(b->Wait(), 0);
}

// Renamed into place: every key changes. The signal goes to the old "N";
// both holders end on the new database under the new keys, and the old
// database's segments go.
TEST_F(Reload, RenameIntoPlaceChangesTheKeys)
{
    auto a = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(a->Line(), "ready 0x00040102 full-v1");
    auto b = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(b->Line(), "ready 0x00040102 full-v1");
    const key_t oldS = db_->Key('s'), oldN = db_->Key('N');

    RenameInto(DbDir::Database("full-v2"), db_->file());
    ASSERT_NE(db_->Key('s'), oldS) << "a new inode gives new keys";
    const std::string cmd = "ipcrm -S " + std::to_string(oldN);
    ASSERT_EQ(system(cmd.c_str()), 0);

    EXPECT_EQ(WaitV2(*a), kV2);
    EXPECT_EQ(WaitV2(*b), kV2);
    for (Child* p : {a.get(), b.get()})
        EXPECT_EQ(V2Only(Test(*p, "v2only.bin")), "VlTest.V2.Only");
    EXPECT_EQ(db_->SegmentCount(), 14u);
    EXPECT_TRUE(WaitFor([&] { return shmget(oldS, 0, 0) < 0; }, 10)) << "the old database stays in memory";
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_EQ(b->Wait(), 0);
}

// Two holders, one signal. The one that did not build finds the builder's
// old "l" first (the builder is stopped): it keeps its database and tries
// again, instead of re-attaching the old one and forgetting the signal.
TEST_F(Reload, HolderWaitsForTheBuildersNewDatabase)
{
    auto builder = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(builder->Line(), "ready 0x00040102 full-v1");
    auto other = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(other->Line(), "ready 0x00040102 full-v1");
    CopyInPlace(DbDir::Database("full-v2"), db_->file());
    ASSERT_EQ(kill(builder->pid(), SIGSTOP), 0);
    ASSERT_EQ(db_->SignalChange(), 0);
    usleep(4 * 1000 * 1000);
    EXPECT_EQ(other->Ask("version"), kV1);
    EXPECT_EQ(Test(*other, "eicar.com"), "EICAR-Test-File 9AF0923D");
    EXPECT_EQ(Reloads(*other), 0) << "the other holder settled on the old database";
    ASSERT_EQ(kill(builder->pid(), SIGCONT), 0);
    EXPECT_EQ(WaitV2(*builder), kV2);
    EXPECT_EQ(WaitV2(*other), kV2);
    EXPECT_EQ(V2Only(Test(*other, "v2only.bin")), "VlTest.V2.Only");
    EXPECT_EQ(builder->Wait(), 0);
    EXPECT_EQ(other->Wait(), 0);
}

// A damaged new file: checked before anything is detached, so both holders
// stay on the old database and keep finding; a good file later recovers.
TEST_F(Reload, DamagedFileKeepsTheOldDatabase)
{
    auto a = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(a->Line(), "ready 0x00040102 full-v1");
    auto b = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(b->Line(), "ready 0x00040102 full-v1");
    const std::string loaded = db_->Tool("--loaded");

    const std::string v2 = DbDir::Database("full-v2");
    CopyInPlace(v2.substr(0, v2.size() / 2), db_->file());
    ASSERT_EQ(db_->SignalChange(), 0);
    for (Child* p : {a.get(), b.get()}) {
        int status = 0;
        EXPECT_TRUE(WaitFor([&] { return Reloads(*p, &status) >= 1; }, 20));
        EXPECT_EQ(status, static_cast<int>(VL_ERR_DB_CORRUPT));
        EXPECT_EQ(p->Ask("version"), kV1);
        EXPECT_EQ(Test(*p, "eicar.com"), "EICAR-Test-File 9AF0923D");
    }
    EXPECT_EQ(db_->SegmentCount(), 14u);
    EXPECT_EQ(db_->Tool("--loaded"), loaded);
    // A new process attaches the database the machine still holds.
    auto fresh = Probe(*db_, {"test", db_->sample("eicar.com")});
    EXPECT_EQ(fresh->Line(), "EICAR-Test-File 9AF0923D");
    EXPECT_EQ(fresh->Wait(), 0);

    CopyInPlace(v2, db_->file());
    ASSERT_EQ(db_->SignalChange(), 0);
    EXPECT_EQ(WaitV2(*a), kV2);
    EXPECT_EQ(WaitV2(*b), kV2);
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_EQ(b->Wait(), 0);
}

// A first load that fails answers its code, never 0 and never a clean test.
TEST_F(Reload, FailedFirstLoadAnswersItsCode)
{
    const std::string v1 = DbDir::Database("full-v1");
    struct Case {
        std::string data;
        const char* line;
    };
    const Case cases[] = {
        {v1.substr(0, v1.size() / 2), "load 42040"},
        {WithoutSection(v1, 2), "load 12"},
    };
    for (const Case& c : cases) {
        CopyInPlace(c.data, db_->file());
        auto probe = Probe(*db_, {"test", db_->sample("eicar.com")});
        EXPECT_EQ(probe->Line(), c.line);
        EXPECT_EQ(probe->Wait(), 3);
        EXPECT_EQ(db_->SegmentCount(), 0u);
    }
}

// A new file that passes the checks but whose build fails: the sets are
// left without a database and answer the build's code (not "clean"); a
// later load brings them back.
TEST_F(Reload, FailedRebuildLeavesSetsAnsweringItsCode)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &set, nullptr), 0);
    ASSERT_EQ(TestPath(set, db_->sample("eicar.com")).id, kEicarId);

    CopyInPlace(WithoutSection(DbDir::Database("full-v2"), 2), db_->file());
    ASSERT_EQ(db_->SignalChange(), 0);
    ASSERT_TRUE(WaitFor([] { return VpsGetReloadCount() >= 1; }, 20));
    EXPECT_EQ(VpsGetReloadStatus(), VL_ERR_NO_MEMORY);
    const TestResult r = TestPath(set, db_->sample("eicar.com"));
    EXPECT_EQ(r.code, static_cast<int>(VL_ERR_NO_MEMORY));
    EXPECT_EQ(r.id, 0u);
    u32 count = 0;
    EXPECT_EQ(VpsGetVirusCount(set, &count), static_cast<int>(VL_ERR_NO_MEMORY));
    CStr text;
    EXPECT_EQ(VpsGetVirusDescription(set, kEicarId, true, text), static_cast<int>(VL_ERR_NO_MEMORY));
    u32 size = 0;
    EXPECT_NE(VpsGetFileIdTable(set, &size), nullptr) << "the copy handed out earlier stays valid";
    EXPECT_TRUE(WaitFor([] { return !VpsReloadThreadRunning(nullptr); }, 10));
    EXPECT_LT(db_->Segment('l'), 0);

    CopyInPlace(DbDir::Database("full-v2"), db_->file());
    ASSERT_EQ(LoadVps(), 0);
    EXPECT_TRUE(VpsReloadThreadRunning(nullptr));
    CVpsObjectSet* second = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &second, nullptr), 0);
    for (CVpsObjectSet* s : {set, second}) {
        const TestResult v2 = TestPath(s, db_->sample("v2only.bin"));
        EXPECT_EQ(v2.code, 0);
        EXPECT_EQ(v2.id, IdOf(s, "VlTest.V2.Only"));
        EXPECT_NE(v2.id, 0u);
    }
    VpsReleaseSet(second);
    VpsReleaseSet(set);
}

// The reload takes every set lock: it waits for a test that holds one.
TEST_F(Reload, WaitsForARunningTest)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = nullptr;
    ASSERT_EQ(VpsOpenSet(nullptr, &set, nullptr), 0);
    set->Lock(true);  // as TestFile holds it
    CopyInPlace(DbDir::Database("full-v2"), db_->file());
    ASSERT_EQ(db_->SignalChange(), 0);
    usleep(3 * 1000 * 1000);
    EXPECT_EQ(VpsGetReloadCount(), 0u);
    EXPECT_EQ(VpsGetReloadStatus(), VPS_RELOAD_BUSY);
    set->Lock(false);
    ASSERT_TRUE(WaitFor([] { return VpsGetReloadCount() >= 1; }, 20));
    EXPECT_EQ(VpsGetReloadStatus(), 0u);
    EXPECT_NE(TestPath(set, db_->sample("v2only.bin")).id, 0u);
    VpsReleaseSet(set);
}

// A process of another user cannot take "N" back once it is signalled. An
// "N" that its owner keeps signalled gives one reload, not one per wait.
TEST_F(Reload, SignalledEventOfAnotherUserGivesOneReload)
{
    const std::string make = std::string(DBSET_PYTHON) +
                             " -c 'import sysv_ipc,sys; sysv_ipc.Semaphore(int(sys.argv[1]), sysv_ipc.IPC_CREX, "
                             "0o644, 0)' " +
                             std::to_string(db_->Key('N'));
    ASSERT_EQ(system(make.c_str()), 0);  // root's "N", signalled (value 0)
    auto x = Probe(*db_, {"hold", "120"}, kNobody);
    ASSERT_EQ(x->Line(), "ready 0x00040102 full-v1");
    usleep(6 * 1000 * 1000);
    const int reloads = Reloads(*x);
    EXPECT_GE(reloads, 1);
    EXPECT_LE(reloads, 2) << "the still-signalled event made the reload loop";
    EXPECT_EQ(Test(*x, "eicar.com"), "EICAR-Test-File 9AF0923D");
    EXPECT_EQ(x->Wait(), 0);
    semctl(db_->Semaphore('N'), 0, IPC_RMID);
}

// Two users: root builds, another user attaches; after a change the other
// user (which cannot hold "P") follows root's new database.
TEST_F(Reload, AnotherUserFollowsTheBuilder)
{
    auto root = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(root->Line(), "ready 0x00040102 full-v1");
    auto x = Probe(*db_, {"hold", "120"}, kNobody);
    ASSERT_EQ(x->Line(), "ready 0x00040102 full-v1");
    EXPECT_EQ(Test(*x, "eicar.com"), "EICAR-Test-File 9AF0923D");
    for (const char* letter = kLetters; *letter; ++letter) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(db_->Segment(*letter), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.cuid, 0u) << *letter;
    }
    CopyInPlace(DbDir::Database("full-v2"), db_->file());
    ASSERT_EQ(db_->SignalChange(), 0);
    EXPECT_EQ(WaitV2(*root), kV2);
    EXPECT_EQ(WaitV2(*x), kV2);
    EXPECT_EQ(V2Only(Test(*x, "v2only.bin")), "VlTest.V2.Only");
    EXPECT_EQ(x->Wait(), 0);
    EXPECT_EQ(root->Wait(), 0);
}

}  // namespace
