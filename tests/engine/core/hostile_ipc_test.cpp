// What the database's System V objects and data files leave behind when the
// database is renamed over again and again under running engines, when an
// engine is killed, and a database that appears only after the library was
// loaded. ipcs (util-linux) is the outside view of what is left.
#include <dirent.h>
#include <signal.h>
#include <sys/sem.h>

#include <set>

#include "dbset/dbset_fixture.h"
#include "query_exports.h"
#include "work.h"

using namespace dbset_test;

namespace {

class Hostile : public DbSetTest {};

// Keys of every letter on the directory's current "400.vps", as ftok makes
// them (the segments' letters and the semaphores').
std::set<key_t> KeysOf(const DbDir& db)
{
    std::set<key_t> keys;
    for (const char* p = kLetters; *p; ++p)
        keys.insert(db.Key(*p));
    for (const char* p = kSemLetters; *p; ++p)
        keys.insert(db.Key(*p));
    return keys;
}

// The keys that ipcs lists for segments and semaphores.
std::set<key_t> KeysListedByIpcs()
{
    std::set<key_t> keys;
    std::istringstream in(Shell("ipcs -m -s"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0x", 0) == 0)
            keys.insert(static_cast<key_t>(strtoul(line.c_str(), nullptr, 16)));
    }
    return keys;
}

std::vector<std::string> DataFilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("notes", 0) == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Eight engines hold the database while it is renamed over eight times (the
// change signalled as a replacing program does, on the old "N"). Each
// rename gives new keys; once every engine has moved on and exited, no
// object is left under any key the directory ever had, "P" included.
TEST_F(Hostile, RenamesUnderEightEnginesLeaveNoObject)
{
    const int kEngines = 8, kRenames = 8;
    std::set<key_t> everKeys = KeysOf(*db_);
    std::vector<std::unique_ptr<Child>> engines;
    for (int i = 0; i < kEngines; ++i) {
        engines.push_back(Probe(*db_, {"hold", "280"}));
        ASSERT_EQ(engines.back()->Line(), "ready 0x00040102 full-v1");
    }
    for (int round = 1; round <= kRenames; ++round) {
        SCOPED_TRACE("rename " + std::to_string(round));
        const char* label = round % 2 ? "full-v2" : "full-v1";
        // The engines make "N" again after each reload.
        ASSERT_TRUE(WaitFor([&] { return db_->Semaphore('N') >= 0; }, 10));
        const key_t oldN = db_->Key('N');
        // A second name keeps the old inode in use: every rename gives a
        // new inode, so new keys.
        ASSERT_EQ(link(db_->file().c_str(), (db_->path() + "/kept" + std::to_string(round)).c_str()), 0);
        RenameInto(DbDir::Database(label), db_->file());
        const std::set<key_t> now = KeysOf(*db_);
        everKeys.insert(now.begin(), now.end());
        const std::string cmd = "ipcrm -S " + std::to_string(oldN) + " 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << "no \"N\" under the old keys";
        for (auto& engine : engines) {
            const std::string reply = engine->Ask(std::string("wait-version ") + label + " 30", 40);
            ASSERT_NE(reply.find(label), std::string::npos) << reply;
        }
    }
    for (auto& engine : engines)
        engine->Send("quit");
    for (auto& engine : engines)
        EXPECT_EQ(engine->Wait(), 0);
    std::vector<key_t> left;
    for (key_t key : KeysListedByIpcs()) {
        if (everKeys.count(key))
            left.push_back(key);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " objects left:\n" << Shell("ipcs -m -s");
    EXPECT_TRUE(DataFilesIn(db_->tmp() + "/_velto4_").empty());
}

// A killed engine leaves its data file; the next engine's load removes it
// with the killed engine's segments, and after that engine's own exit no
// data file is left.
TEST_F(Hostile, KilledEnginesDataFileGoesAtTheNextLoad)
{
    const std::string temp = db_->tmp() + "/_velto4_";
    auto killed = Probe(*db_, {"hold", "120"});
    ASSERT_EQ(killed->Line(), "ready 0x00040102 full-v1");
    ASSERT_EQ(DataFilesIn(temp), std::vector<std::string>{"notes0.txt"});
    ASSERT_EQ(kill(killed->pid(), SIGKILL), 0);
    ASSERT_EQ(killed->Wait(), -SIGKILL);
    ASSERT_EQ(db_->Attached('e'), 0) << "the killed engine's block stays, unattached";
    ASSERT_EQ(DataFilesIn(temp), std::vector<std::string>{"notes0.txt"});

    auto next = Probe(*db_, {"test", db_->sample("eicar.com")});
    EXPECT_EQ(next->Line(), "EICAR-Test-File 9AF0923D");
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_TRUE(DataFilesIn(temp).empty()) << "left: " << DataFilesIn(temp)[0];
    EXPECT_TRUE(db_->KeysFree()) << Shell("ipcs -m -s");
}

// The sweep removes only what the dead engine's block lists in the
// temporary folder, and only regular files of the block's creator: not a
// file of another user, a link, or a name outside the folder.
TEST_F(Hostile, SweepRemovesOnlyTheDeadEnginesOwnDataFiles)
{
    const std::string temp = db_->tmp() + "/_velto4_";
    mkdir(temp.c_str(), 01777);
    chmod(temp.c_str(), 01777);
    const std::string outside = db_->path() + "/outside.txt";
    velto_test::WriteFile(outside, "keep");
    velto_test::WriteFile(temp + "/mine0.txt", "stale");
    velto_test::WriteFile(temp + "/theirs0.txt", "keep");
    ASSERT_EQ(chown((temp + "/theirs0.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(outside.c_str(), (temp + "/link0.txt").c_str()), 0);
    // An unattached "e" of a dead engine of this user, listing them all.
    std::string pairs;
    for (const std::string& path :
         {temp + "/mine0.txt", temp + "/theirs0.txt", temp + "/link0.txt", outside, temp + "/../outside.txt"})
        pairs += std::string("x.txt") + '\0' + path + '\0';
    pairs.append(16, '\0');
    const int id = shmget(db_->Key('e'), pairs.size() + 4, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    u8* view = static_cast<u8*>(shmat(id, nullptr, 0));
    ASSERT_NE(view, reinterpret_cast<u8*>(-1));
    const u32 size = static_cast<u32>(pairs.size() + 4);
    memcpy(view, &size, 4);
    memcpy(view + 4, pairs.data(), pairs.size());
    shmdt(view);

    {
        InProcessEngine engine(*db_);
    }
    EXPECT_LT(db_->Segment('e'), 0) << "the stale block stays";
    struct stat st;
    EXPECT_NE(lstat((temp + "/mine0.txt").c_str(), &st), 0) << "the dead engine's own file stays";
    EXPECT_EQ(lstat((temp + "/theirs0.txt").c_str(), &st), 0);
    EXPECT_EQ(lstat((temp + "/link0.txt").c_str(), &st), 0);
    EXPECT_EQ(ReadAll(outside), "keep");
}

// "400.vps" is missing when the library loads; a later vlworkInitialize,
// once the file is there, finds it (and the one before answers 2).
TEST_F(Hostile, DatabaseThatAppearsLaterIsFound)
{
    const std::string database = ReadAll(db_->file());
    ASSERT_EQ(unlink(db_->file().c_str()), 0);
    InProcessEngine engine(*db_);
    void* handle = nullptr;
    EXPECT_EQ(vlworkInitialize(nullptr, false, 0, 0, 0, nullptr, nullptr, nullptr, &handle), VL_ERR_NO_ENTRY);
    EXPECT_EQ(handle, nullptr);
    CopyInPlace(database, db_->file());
    ASSERT_EQ(vlworkInitialize(nullptr, true, 0, 0, 0, nullptr, nullptr, nullptr, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(db_->SegmentCount(), 14u);
    u32 count = 0;
    EXPECT_EQ(vlscanGetVirusCount(handle, &count), 0u);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(vlworkClose(handle), 0u);
}

// Under its user's own keys (another user's "P", planted with setpriv, sits
// at the database's key) the engine still follows a database renamed into
// place, though no replacing program reaches its "N"; at the end nothing
// is left under the own keys.
TEST_F(Hostile, OwnKeysFollowARenamedDatabase)
{
    if (Shell("command -v setpriv").empty())
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    const std::string plant = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                              std::string(DBSET_PYTHON) +
                              " -c 'import sysv_ipc,sys; sysv_ipc.Semaphore(int(sys.argv[1]), sysv_ipc.IPC_CREX, "
                              "0o644, 1)' " +
                              std::to_string(db_->Key('P'));
    ASSERT_EQ(system(plant.c_str()), 0);
    const std::string ownKeyFile = db_->path() + "/keys/ipc.0";
    {
        InProcessEngine engine(*db_);
        void* handle = nullptr;
        ASSERT_EQ(vlworkInitialize(nullptr, true, 0, 0, 0, nullptr, nullptr, nullptr, &handle), 0u);
        const std::string log = ReadAll(db_->path() + "/Warning.log");
        EXPECT_NE(log.find("owner uid 65534 (nobody)"), std::string::npos) << log;
        OsIpcKey own;
        ASSERT_EQ(OsGetIpcKeyFor(ownKeyFile.c_str(), 's', &own), 0);
        EXPECT_GE(shmget(own.key, 0, 0), 0) << "not under the own keys";
        EXPECT_LT(db_->Segment('s'), 0);

        RenameInto(DbDir::Database("full-v2"), db_->file());
        EXPECT_TRUE(WaitFor(
            [] {
                VpsFileIdentity id;
                return VpsGetAttachedIdentity(&id) && std::string(id.label) == "full-v2";
            },
            20));
        EXPECT_EQ(vlworkClose(handle), 0u);
    }
    for (const char* p = "sapmindftuvrelPNU"; *p; ++p) {
        OsIpcKey own;
        ASSERT_EQ(OsGetIpcKeyFor(ownKeyFile.c_str(), *p, &own), 0);
        EXPECT_LT(shmget(own.key, 0, 0), 0) << *p;
        EXPECT_LT(semget(own.key, 0, 0), 0) << *p;
    }
}

}  // namespace
