// Engine globals, directory discovery, the temporary directory, and the
// clean-up of System V objects at load and unload. Each case that depends
// on the environment runs in a child process of its own.
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "helpers/ipc_fixture.h"
#include "os_shm.h"
#include "vl_errors.h"
#include "vl_library.h"

using namespace velto_test;

namespace {

// Used as both user and group id. Its decimal text is also written into the expected name
// "_velto4_.65534" further down, so the two must change together.
const uid_t kNobody = 65534;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the sticky bit: 01777 gives "1777" and 0755 gives "755", with no leading zero.
std::string ModeOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[16];
    snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// lstat succeeds on a dangling link too, so a planted link counts as existing even when its target
// does not.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a child with VELTO4DIR and VELTO4TMPDIR set (null: unset) and
// the layer and globals attached by discovery.
int WithDiscovery(const char* dataVar, const char* tmpVar, const std::function<int()>& fn)
{
    return RunChild([&] {
        if (dataVar)
            setenv("VELTO4DIR", dataVar, 1);
        else
            unsetenv("VELTO4DIR");
        if (tmpVar)
            setenv("VELTO4TMPDIR", tmpVar, 1);
        else
            unsetenv("VELTO4TMPDIR");
        // The expected modes of created directories depend on a known umask. An inherited 077
        // would turn a requested 0755 into 0700 and fail the "755" checks.
        umask(022);
        // The layer has to be up before the engine. Null base and data directories make the engine
        // search for them. 80 lies apart from the small codes the cases return, so a failed attach
        // is not mistaken for a failed check.
        if (OsLayerAttach(1) != 1 || EngineAttach(1, nullptr, nullptr) != 1)
            return 80;
        // The code is kept until both detaches have run, in the reverse order of the attaches. A
        // CHILD_EXPECT that fails inside fn returns from fn alone, so the detaches still happen.
        int rc = fn();
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
        return rc;
    });
}

// A gtest failure recorded in a child process would not reach the parent, so a failed check leaves
// the enclosing function or lambda with a code instead. The code must not be 0, and distinct codes
// within a lambda show which check failed.
#define CHILD_EXPECT(cond, code) \
    do {                         \
        if (!(cond))             \
            return (code);       \
    } while (0)

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        tmp_ = dir_ / "tmp";
        ASSERT_EQ(mkdir(tmp_.c_str(), 01777), 0);
        // mkdir applies the umask, so 01777 under 022 would end up as 1755. chmod sets the exact
        // mode, which lets another user create entries here.
        chmod(tmp_.c_str(), 01777);
    }
    ScratchDir dir_;
    std::string tmp_;
};

// The base is looked for in $VELTO4DIR and then in its parent; the data directory may then differ
// from the base. In the third row "velto/sub" has no database, so the base is "velto", and because
// "velto/data" holds one as well, that becomes the data directory.
TEST_F(LibraryTest, BaseAndDataDirectoriesComeFromTheFirstCandidateWithADatabase)
{
    const std::string d = dir_ / "velto";
    struct Case {
        const char* what;
        std::string variable;
        std::vector<std::string> dirs;   // created, mode 0755
        std::vector<std::string> files;  // "400.vps" files, mode 0644
        // Expected results; both are empty when no candidate holds a database.
        std::string base, data;
    } cases[] = {
        {"database in $VELTO4DIR", d, {d}, {d + "/400.vps"}, d, d},
        {"database in the parent", d + "/sub", {d, d + "/sub"}, {d + "/400.vps"}, d, d},
        {"parent's data holds one too", d + "/sub", {d, d + "/sub", d + "/data"}, {d + "/400.vps", d + "/data/400.vps"}, d, d + "/data"},
        {"missing $VELTO4DIR", d + "/missing", {d}, {d + "/400.vps"}, d, d},
        {"no database anywhere", d + "/sub", {d, d + "/sub"}, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows share one tree, so it is rebuilt for each. The quotes keep the path a single shell
        // word.
        system(("rm -rf '" + d + "'").c_str());
        // mkdir makes one level at a time, so a row must list a parent before its children.
        for (const std::string& x : c.dirs) {
            ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
            chmod(x.c_str(), 0755);
        }
        for (const std::string& f : c.files)
            WriteFile(f, "db");
        EXPECT_EQ(WithDiscovery(c.variable.c_str(), tmp_.c_str(), [&] {
                      CHILD_EXPECT(c.base == GetBaseDir(), 1);
                      CHILD_EXPECT(c.data == GetDataDir(), 2);
                      // The attach succeeds even when the search finds nothing, so its outcome is
                      // hidden there. Clearing the data directory and calling the search directly
                      // shows the code: 20 without a database, 0 with one.
                      SetDataDir("");
                      const int rc = DiscoverDirectories(nullptr);
                      CHILD_EXPECT(rc == (c.base.empty() ? 20 : 0), 3);
                      return 0;
                  }),
                  0);
        EXPECT_FALSE(Exists(d + "/missing")) << "discovery created the data directory";
    }
}

// Write permission on the directory is enough to rename another file over the database, whatever
// the file's own mode, so both modes count. The sticky bit does not rescue a world-writable
// directory here, unlike for the temporary directory.
TEST_F(LibraryTest, DatabaseOthersCouldReplaceIsRefused)
{
    const std::string d = dir_ / "velto";
    struct Case {
        const char* what;
        mode_t dirMode, fileMode;
        bool accepted;
    } cases[] = {
        {"0755 / 0644", 0755, 0644, true},
        {"group-writable database", 0755, 0664, false},
        {"world-writable database", 0755, 0646, false},
        {"world-writable directory", 0777, 0644, false},
        {"sticky world-writable directory", 01777, 0644, false},
        {"group-writable directory", 0775, 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        system(("rm -rf '" + d + "'").c_str());
        // Starts private and gets its final mode by chmod after the file is written, since the
        // umask would strip the write bits that the refused rows need.
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        WriteFile(d + "/400.vps", "db", c.fileMode);
        chmod(d.c_str(), c.dirMode);
        // A refusal shows up as an empty base directory, not as a failed attach, which would
        // return 80.
        EXPECT_EQ(WithDiscovery(d.c_str(), tmp_.c_str(),
                                [&] { return std::string(GetBaseDir()) == (c.accepted ? d : std::string()) ? 0 : 1; }),
                  0);
    }
}

TEST_F(LibraryTest, SubDirectoriesAreCreatedOnlyBelowAnExistingDataDirectory)
{
    const std::string d = dir_ / "velto";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    chmod(d.c_str(), 0755);
    WriteFile(d + "/400.vps", "db");
    // The usual set-up: every slot is $VELTO4DIR itself.
    EXPECT_EQ(WithDiscovery(d.c_str(), tmp_.c_str(), [&] {
                  // The nine slots share code 1, so a failure does not tell which of them
                  // differed.
                  for (const char* slot : {GetLogDir(), GetPushDir(), GetKeysDir(), GetReportDir(), GetIntegDir(),
                                           GetChestDir(), GetSkinDir(), GetDllCacheDir(), GetMovedDir()})
                      CHILD_EXPECT(d == slot, 1);
                  return 0;
              }),
              0);
    // $VELTO4DIR missing: the slots go below the data directory (created 0755).
    EXPECT_EQ(WithDiscovery((d + "/missing").c_str(), tmp_.c_str(), [&] {
                  CHILD_EXPECT(d + "/log" == GetLogDir(), 1);
                  CHILD_EXPECT(d + "/moved" == GetMovedDir(), 2);
                  return 0;
              }),
              0);
    // Checked in the parent after the child has detached, so the directory must outlast the engine
    // that made it.
    EXPECT_EQ(ModeOf(d + "/log"), "755");
    EXPECT_FALSE(Exists(d + "/missing"));
    // Nothing found: no directory is created anywhere.
    const std::string empty = dir_ / "empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    EXPECT_EQ(WithDiscovery((empty + "/x").c_str(), tmp_.c_str(), [&] {
                  CHILD_EXPECT(std::string(GetDataDir()).empty(), 1);
                  // With an empty data directory the slot is "" + "/log", a path at the file
                  // system root. Root could really create it, hence the check on "/log" after the
                  // child ends; a host that already has such a directory fails that check.
                  CHILD_EXPECT(std::string("/log") == GetLogDir(), 2);
                  return 0;
              }),
              0);
    EXPECT_FALSE(Exists(empty + "/x"));
    EXPECT_FALSE(Exists("/log"));
}

TEST_F(LibraryTest, TemporaryDirectoryIsStickyAndNeverALink)
{
    const std::string t = tmp_;
    const std::string shared = t + "/_velto4_";
    // The fallback name ends in the user id: 0 for root here, 65534 for the other user below.
    const std::string own = t + "/_velto4_.0";
    const std::string elsewhere = dir_ / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // 0777 differs from the modes expected of a temporary directory (1777, 700, 755), so a chmod
    // that followed the planted link would be noticed.
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    struct Case {
        const char* what;
        // Runs in the parent, as root, before discovery starts in the child.
        std::function<void()> plant;
        std::string expected;  // "" = no temporary directory (13)
        // Null where no directory is expected, which skips the mode check.
        const char* mode;
    } cases[] = {
        {"made fresh", [] {}, shared, "1777"},
        {"kept when sticky and root's", [&] { mkdir(shared.c_str(), 0700); chmod(shared.c_str(), 01777); }, shared, "1777"},
        {"kept when private and root's", [&] { mkdir(shared.c_str(), 0700); }, shared, "700"},
        {"link planted", [&] { symlink(elsewhere.c_str(), shared.c_str()); }, own, "755"},
        {"writable but not sticky", [&] { mkdir(shared.c_str(), 0700); chmod(shared.c_str(), 0777); }, own, "755"},
        {"someone else's", [&] { mkdir(shared.c_str(), 0700); chmod(shared.c_str(), 01777); chown(shared.c_str(), kNobody, kNobody); }, own, "755"},
        {"a file", [&] { WriteFile(shared, "x"); }, own, "755"},
        {"both planted", [&] { symlink(elsewhere.c_str(), shared.c_str()); symlink(elsewhere.c_str(), own.c_str()); }, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // rm removes a planted link itself and does not descend into its target, so "elsewhere"
        // survives from row to row.
        system(("rm -rf '" + shared + "' '" + own + "'").c_str());
        c.plant();
        // "nodb" does not exist and its parent holds no database, so these rows also show that the
        // temporary directory is chosen without one.
        EXPECT_EQ(WithDiscovery((dir_ / "nodb").c_str(), t.c_str(), [&] {
                      CHILD_EXPECT(c.expected == GetTempDir(), 1);
                      CHILD_EXPECT(c.expected == GetTempDirOverride(), 2);
                      return 0;
                  }),
                  0);
        if (c.mode) {
            EXPECT_EQ(ModeOf(c.expected), c.mode);
        }
        EXPECT_EQ(ModeOf(elsewhere), "777") << "the planted link's target was changed";
    }
    // Another user keeps using root's sticky directory; root's private one
    // sends it to a directory of its own.
    system(("rm -rf '" + shared + "' '" + own + "'").c_str());
    for (mode_t mode : {mode_t{01777}, mode_t{0755}}) {
        // The trace prints the mode in decimal: 1023 is 01777 and 493 is 0755.
        SCOPED_TRACE(mode);
        system(("rm -rf '" + shared + "'").c_str());
        mkdir(shared.c_str(), 0700);
        chmod(shared.c_str(), mode);
        const std::string expected = mode == 01777 ? shared : t + "/_velto4_.65534";
        EXPECT_EQ(RunChild([&] {
                      // The identity is given up in an outer child and inherited by the one
                      // WithDiscovery starts. The test process stays root and can still clean up
                      // and plant directories for the next pass.
                      CHILD_EXPECT(BecomeUser(kNobody, kNobody), 90);
                      return WithDiscovery((dir_ / "nodb").c_str(), t.c_str(),
                                           [&] { return expected == GetTempDir() ? 0 : 1; });
                  }),
                  0);
    }
    EXPECT_EQ(ModeOf(t + "/_velto4_.65534"), "755");
}

TEST_F(LibraryTest, DefaultsWhenTheVariablesAreUnset)
{
    // /tmp and /var/lib of a mount namespace of the child's own.
    EXPECT_EQ(RunChild([] {
                  // Marking the mounts private keeps the two tmpfs mounts from spreading to the
                  // host, where they would cover the real /tmp and /var/lib. The codes 77 to 79
                  // tell which preparation step failed.
                  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                      mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
                      return 77;
                  if (mkdir("/var/lib/velto4", 0755) != 0)
                      return 78;
                  // An empty file is enough, as the search does not need valid contents to accept
                  // the directory.
                  int fd = open("/var/lib/velto4/400.vps", O_WRONLY | O_CREAT, 0644);
                  if (fd < 0)
                      return 79;
                  close(fd);
                  // The inner child inherits the mount namespace, so it sees the fresh /tmp and
                  // /var/lib.
                  return WithDiscovery(nullptr, nullptr, [] {
                      CHILD_EXPECT(std::string("/tmp/_velto4_") == GetTempDir(), 1);
                      CHILD_EXPECT(ModeOf("/tmp/_velto4_") == "1777", 2);
                      CHILD_EXPECT(std::string("/var/lib/velto4") == GetBaseDir(), 3);
                      CHILD_EXPECT(std::string("/var/lib/velto4") == GetDataDir(), 4);
                      CStr key;
                      GetKeyFilePath(key);
                      CHILD_EXPECT(key == "/var/lib/velto4/400.vps", 5);
                      return 0;
                  });
              }),
              0);
}

TEST_F(LibraryTest, AttachIsCountedAndTheLastDetachDestroysTheGlobals)
{
    const std::string d = dir_ / "velto";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Uses RunChild directly because the counts have to start from zero, and WithDiscovery would
    // already have attached.
    EXPECT_EQ(RunChild([&] {
                  CHILD_EXPECT(std::string(GetBaseDir()).empty(), 1);
                  CHILD_EXPECT(OsLayerAttach(1) == 1, 2);
                  // The directory holds no database, yet it is taken as it stands: a base passed
                  // by the caller is not searched for.
                  CHILD_EXPECT(EngineAttach(1, d.c_str(), d.c_str()) == 1, 3);
                  // A later attach adds to the count and ignores its paths, as the check for d two
                  // lines down confirms.
                  CHILD_EXPECT(EngineAttach(1, "/elsewhere", nullptr) == 1, 4);
                  // The layer's 2 is the test's own attach plus one set-up for the engine; two
                  // engine attaches do not add two.
                  CHILD_EXPECT(EngineAttachCount() == 2 && OsLayerSetupCount() == 2, 5);
                  CHILD_EXPECT(d == GetBaseDir() && d == GetDataDir(), 6);
                  CHILD_EXPECT(std::string(GetInstanceName()).empty(), 7);
                  // Holds only when the test runs as root.
                  CHILD_EXPECT(std::string("root") == GetUserNameText(), 8);
                  CHILD_EXPECT(std::to_string(getpid()) == GetProcessIdText(), 9);
                  CHILD_EXPECT(std::string(GetTempDir()).empty(), 10);  // no discovery with a base given
                  SetTempDir("/t");
                  CHILD_EXPECT(std::string("/t") == GetTempDirOverride(), 11);
                  EngineAttach(0, nullptr, nullptr);
                  CHILD_EXPECT(d == GetBaseDir(), 12);
                  EngineAttach(0, nullptr, nullptr);
                  CHILD_EXPECT(std::string(GetBaseDir()).empty(), 13);
                  CHILD_EXPECT(EngineAttachCount() == 0 && OsLayerSetupCount() == 1, 14);
                  EngineAttach(0, nullptr, nullptr);  // one too many: nothing
                  OsLayerAttach(0);
                  CHILD_EXPECT(OsLayerSetupCount() == 0, 15);
                  return 0;
              }),
              0);
}

// --- Stale System V objects ------------------------------------------------------

class IpcCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        keyFile_ = dir_ / "400.vps";
        WriteFile(keyFile_, "db");
    }
    // System V objects outlive the processes that made them, so they are removed by hand. Letters
    // with no object are skipped, which lets a test call this midway and have it run again at the
    // end.
    void TearDown() override
    {
        for (const char* p = "sapmindftuvrel"; *p; ++p) {
            int id = Segment(*p);
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
        }
        for (const char* p = "PNU"; *p; ++p) {
            int id = Semaphore(*p);
            if (id >= 0)
                semctl(id, 0, IPC_RMID);
        }
    }
    // Takes the key from the layer's own function, so the fixture addresses the same objects as
    // the code under test. The letter selects the object.
    key_t Key(char c) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor(keyFile_.c_str(), c, &key);
        return key.key;
    }
    // Size 0 and no flags look up an existing object without creating one; the result is -1 when
    // there is none. The semaphore lookup works the same way.
    int Segment(char c) const { return shmget(Key(c), 0, 0); }
    int Semaphore(char c) const { return semget(Key(c), 0, 0); }
    // Capitals make a semaphore set of one, other letters a 4096-byte segment. Without IPC_EXCL an
    // object that is already there is accepted. A failed assertion leaves this helper, not the
    // calling test.
    void Plant(const char* letters)
    {
        for (const char* p = letters; *p; ++p) {
            if (*p >= 'A' && *p <= 'Z')
                ASSERT_GE(semget(Key(*p), 1, IPC_CREAT | 0644), 0);
            else
                ASSERT_GE(shmget(Key(*p), 4096, IPC_CREAT | 0644), 0);
        }
    }
    // Letters come out in the order of the two lists, segments first, so expected strings must
    // follow it: "slPNU", not "lsPNU".
    std::string Present() const
    {
        std::string s;
        for (const char* p = "sapmindftuvrel"; *p; ++p)
            if (Segment(*p) >= 0)
                s += *p;
        for (const char* p = "PNU"; *p; ++p)
            if (Semaphore(*p) >= 0)
                s += *p;
        return s;
    }
    // Keeps the segment attached in a child until the returned pipe closes.
    pid_t HoldAttached(char c, Signal& ready, Signal& done)
    {
        // Looked up before the child starts and captured by value, while the signals are captured
        // by reference.
        const int id = Segment(c);
        return Spawn([&, id] {
            if (shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1))
                return 90;
            // Posted after the attach, so a parent that has taken this signal knows the segment is
            // in use.
            ready.Post();
            done.Take();
            return 0;
        });
    }

    ScratchDir dir_;
    std::string keyFile_;
};

TEST_F(IpcCleanupTest, SweepRemovesUnattachedSegmentsThenTheSemaphores)
{
    Plant("saplPNU");
    // The result counts segments only: s, a, p and l make 4, though three semaphores go as well.
    EXPECT_EQ(SweepStaleIpcObjects(keyFile_.c_str()), 4u);
    EXPECT_EQ(Present(), "");
}

TEST_F(IpcCleanupTest, SweepLeavesWhatAProcessStillUses)
{
    Plant("saplPNU");
    Signal ready, done;
    pid_t holder = HoldAttached('s', ready, done);
    // Without this wait the sweep could run before the holder has attached and would remove "s"
    // too.
    ASSERT_EQ(ready.Take(), 'x');
    // "l" has gone, so the semaphores go with the unattached segments.
    EXPECT_EQ(SweepStaleIpcObjects(keyFile_.c_str()), 3u);
    EXPECT_EQ(Present(), "s");
    done.Post();
    EXPECT_EQ(Wait(holder), 0);

    // "s" is still there from the first half, and its holder has exited. The next sweep therefore
    // removes two segments, "s" and "a", while "l" is held.
    Plant("alPNU");
    Signal ready2, done2;
    pid_t lHolder = HoldAttached('l', ready2, done2);
    ASSERT_EQ(ready2.Take(), 'x');
    EXPECT_EQ(SweepStaleIpcObjects(keyFile_.c_str()), 2u);
    EXPECT_EQ(Present(), "lPNU") << "a database is still loaded: its semaphores stay";
    done2.Post();
    EXPECT_EQ(Wait(lHolder), 0);

    // Nothing removed: nothing else touched.
    TearDown();
    Plant("PNU");
    EXPECT_EQ(SweepStaleIpcObjects(keyFile_.c_str()), 0u);
    EXPECT_EQ(Present(), "PNU");
    // Without the key file there is nothing to sweep.
    const int p = Semaphore('P');
    ASSERT_EQ(unlink(keyFile_.c_str()), 0);
    EXPECT_EQ(SweepStaleIpcObjects(keyFile_.c_str()), 0u);
    semctl(p, 0, IPC_RMID);
}

TEST_F(IpcCleanupTest, FinalCleanupWaitsForTheLastUserOfThePatterns)
{
    Plant("slPNU");
    Signal ready, done;
    pid_t holder = HoldAttached('s', ready, done);
    ASSERT_EQ(ready.Take(), 'x');
    // One attached segment holds everything back: "l" has no user of its own here, yet it stays
    // along with the semaphores.
    FinalIpcCleanup(keyFile_.c_str());
    EXPECT_EQ(Present(), "slPNU");
    done.Post();
    EXPECT_EQ(Wait(holder), 0);
    // With the holder gone, "l" and the semaphores go. Unlike the sweep, this leaves an unattached
    // "s" in place.
    FinalIpcCleanup(keyFile_.c_str());
    EXPECT_EQ(Present(), "s") << "\"s\" is its creator's to remove";
}

TEST_F(IpcCleanupTest, LoadSweepsOnTheDiscoveredBaseAndUnloadCleansUp)
{
    // $VELTO4DIR has no database; its parent has: the keys are the parent's.
    const std::string sub = dir_ / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string tmp = dir_ / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    Plant("slPN");
    // VlLibraryLoad does its own attaches, so the child sets the variables itself and does not go
    // through WithDiscovery.
    EXPECT_EQ(RunChild([&] {
                  setenv("VELTO4DIR", sub.c_str(), 1);
                  setenv("VELTO4TMPDIR", tmp.c_str(), 1);
                  VlLibraryLoad();
                  CHILD_EXPECT(dir_.path() == GetBaseDir(), 1);
                  // Present works with keys of the parent directory's database, so an empty result
                  // also proves that the load swept with the discovered base and not with "sub".
                  CHILD_EXPECT(Present().empty(), 2);
                  void* view = nullptr;
                  CHILD_EXPECT(OsCreateSharedMemory(4096, "l", &view, nullptr) == 0, 3);
                  OsEventHandle p = 0;
                  CHILD_EXPECT(OsCreateEvent("P", &p, true, false) == 0, 4);
                  // Closing the handle leaves the semaphore itself in place, as the next check
                  // shows, so removing it falls to the unload.
                  OsCloseEvent(p);
                  CHILD_EXPECT(Present() == "lP", 5);
                  VlLibraryUnload();
                  CHILD_EXPECT(OsLayerSetupCount() == 0 && std::string(GetBaseDir()).empty(), 6);
                  return 0;
              }),
              0);
    EXPECT_EQ(Present(), "") << "the unload leaves neither \"l\" nor \"P\" behind";
}

}  // namespace
