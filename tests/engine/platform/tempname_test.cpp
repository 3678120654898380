// Temporary directory, temporary names and exclusive temporary files.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vl_path.h"

namespace {

// Copies by length, so a stray zero byte inside the result would make a comparison fail instead of
// hiding what follows it.
std::string S(const CStr& s) {
    return std::string(s.GetText(), s.GetLength());
}

// Sets an environment variable for one scope, or removes it when value is null, and restores the
// earlier state at the end. Only the pointer to the name is kept, so the name must outlive the
// guard; string literals do.
struct EnvGuard {
    EnvGuard(const char* n, const char* value) : name(n) {
        const char* old = getenv(n);
        had = old != nullptr;
        // The old value is copied because the text getenv returned may be changed by the setenv or
        // unsetenv below.
        if (had) saved = old;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name, saved.c_str(), 1);
        else unsetenv(name);
    }
    const char* name;
    bool had = false;
    std::string saved;
};

// Gives each test its own new directory, with VELTO4TMPDIR pointing at it and no global override,
// so names made by one test cannot collide with another's.
class TempNames : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tempname_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        PathSetGlobals(nullptr, nullptr);
        env_.reset(new EnvGuard("VELTO4TMPDIR", dir_.c_str()));
    }
    void TearDown() override {
        PathSetGlobals(nullptr, nullptr);
        // The variable is restored before the directory is deleted, so it does not go on naming a
        // directory that is gone.
        env_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Permission bits of the entry itself, since lstat does not follow a link. A missing path
    // gives 0, which matches none of the modes expected here.
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir_;
    std::unique_ptr<EnvGuard> env_;
};

TEST(TempDirectory, OverrideEnvironmentAndDefault) {
    PathSetGlobals(nullptr, nullptr);
    CStr out;
    {
        // Removing the variable makes the /tmp default testable even when the surrounding shell
        // has set it.
        EnvGuard env("VELTO4TMPDIR", nullptr);
        EXPECT_EQ(GetTempDirectory(out, "_velto4_"), 0);
        EXPECT_EQ(S(out), "/tmp/_velto4_");
        EXPECT_EQ(GetTempDirectory(out, nullptr), 0);
        EXPECT_EQ(S(out), "/tmp");
        EXPECT_EQ(GetTempDirectory(out, ""), 0);
        EXPECT_EQ(S(out), "/tmp");
    }
    {
        EnvGuard env("VELTO4TMPDIR", "/var/tmp");
        EXPECT_EQ(GetTempDirectory(out, "_velto4_"), 0);
        EXPECT_EQ(S(out), "/var/tmp/_velto4_");
        CStr empty;
        PathSetGlobals(&empty, nullptr);  // an empty override counts as unset
        EXPECT_EQ(GetTempDirectory(out, "sub"), 0);
        EXPECT_EQ(S(out), "/var/tmp/sub");
        CStr override_("/srv/tmp/_velto4_");
        PathSetGlobals(&override_, nullptr);
        // The override is taken as the complete directory: the sub-directory argument is not added
        // again, so the result does not end in _velto4_/_velto4_.
        EXPECT_EQ(GetTempDirectory(out, "_velto4_"), 0);
        EXPECT_EQ(S(out), "/srv/tmp/_velto4_");
        PathSetGlobals(nullptr, nullptr);
    }
}

TEST_F(TempNames, GivenNumberIsUsedUnchecked) {
    const std::string taken = dir_ + "/unp42";
    ASSERT_EQ(close(open(taken.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    // The name carries the given number plus one, so 41 leads to unp42. That file already exists,
    // yet the call succeeds, because making a name does not look at the disk.
    u32 n = 41;
    CStr out;
    EXPECT_EQ(MakeTempName(out, &n), 0);
    EXPECT_EQ(S(out), taken);
    EXPECT_EQ(n, 41u);
    n = 0xFFFFFFFFu;  // n + 1 does not wrap
    EXPECT_EQ(MakeTempName(out, &n), 0);
    EXPECT_EQ(S(out), dir_ + "/unp4294967296");
}

TEST_F(TempNames, RandomNameWritesItsNumberBack) {
    CStr out;
    // Zero asks for a random number, which the call writes back so that the caller can rebuild the
    // name from it.
    u32 n = 0;
    EXPECT_EQ(MakeTempName(out, &n), 0);
    EXPECT_NE(n, 0u);
    // The sum is widened to 64 bits first; in 32 bits a number of 4294967295 would give 0 instead
    // of 4294967296.
    EXPECT_EQ(S(out), dir_ + "/unp" + std::to_string(static_cast<u64>(n) + 1));
    struct stat st;
    EXPECT_NE(lstat(out.GetText(), &st), 0) << "the name is only a name";
    EXPECT_EQ(MakeTempName(out, nullptr), 0);
    // The added 4 covers the characters of "/unp", so only the part before the random number is
    // compared.
    EXPECT_EQ(S(out).compare(0, dir_.size() + 4, dir_ + "/unp"), 0);
}

TEST_F(TempNames, OverrideDirectoryIsUsed) {
    const std::string sub = dir_ + "/_velto4_";
    // The directory has to be made first, because creating a file in a missing one fails with
    // ENOENT.
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    CStr override_(sub.c_str());
    PathSetGlobals(&override_, nullptr);
    CStr out;
    u32 n = 0;
    ASSERT_EQ(MakeTempFile(out, &n), 0);
    EXPECT_EQ(S(out), sub + "/unp" + std::to_string(static_cast<u64>(n) + 1));
    PathSetGlobals(nullptr, nullptr);
}

TEST_F(TempNames, TempFileIsNewPrivateAndExact) {
    struct Case {
        mode_t umaskValue;
        u32 mode;
    };
    // The pair 077 and 0644 shows why the mode must be exact: a plain open would mask 0644 down to
    // 0600.
    const Case cases[] = {{022, 0600}, {0, 0600}, {077, 0644}, {022, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umaskValue) + " mode " + std::to_string(c.mode));
        const mode_t old = umask(c.umaskValue);
        CStr out;
        u32 n = 0;
        // No valid descriptor is negative, so passing the check below proves that the call stored
        // one.
        OsFileHandle fd = -7;
        const int code = MakeTempFile(out, &n, c.mode, &fd);
        // The umask belongs to the whole process, so it is restored before an ASSERT can leave the
        // test early.
        umask(old);
        ASSERT_EQ(code, 0);
        EXPECT_NE(n, 0u);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Mode(out.GetText()), c.mode);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(OsWriteFile(fd, "abc", 3, nullptr), 0) << "read-write descriptor";
        // After the write the position is 3, at the end of the file; without the rewind the read
        // would find nothing.
        EXPECT_EQ(OsSeekFile(fd, 0, 0, 0), 0);
        char buf[3];
        EXPECT_EQ(OsReadFile(fd, buf, 3, nullptr), 0);
        OsCloseFile(fd);
    }
    CStr out;
    EXPECT_EQ(MakeTempFile(out, nullptr), 0);
    EXPECT_EQ(Mode(out.GetText()), 0600u);
}

TEST_F(TempNames, TakenNameIsRefusedNotReused) {
    const std::string victim = dir_ + "/victim";
    ASSERT_EQ(close(open(victim.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    // Three kinds of taken name follow: a link to an existing file, a link to nothing, and a
    // regular file.
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/unp42").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/unp43").c_str()), 0);
    ASSERT_EQ(close(open((dir_ + "/unp44").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    for (u32 given : {41u, 42u, 43u}) {
        SCOPED_TRACE(given);
        CStr out("before");
        u32 n = given;
        // Starts as a plausible descriptor, so the check below proves that failure overwrites it.
        // The name and the number, in contrast, must stay as they were.
        OsFileHandle fd = 3;
        EXPECT_EQ(MakeTempFile(out, &n, 0600, &fd), EEXIST);
        EXPECT_EQ(S(out), "before");
        EXPECT_EQ(n, given);
        EXPECT_EQ(fd, OS_INVALID_FILE);
    }
    struct stat st;
    // Here stat reads the link's target: size 0 and mode 0644 show that nothing was written
    // through the link and that the mode was not changed.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(lstat((dir_ + "/nowhere").c_str(), &st), 0) << "a dangling link creates nothing";
}

TEST_F(TempNames, MissingDirectoryIsTheSystemError) {
    // This guard saves the fixture's value and restores it when the test body ends, before
    // TearDown runs.
    EnvGuard env("VELTO4TMPDIR", (dir_ + "/none").c_str());
    CStr out;
    u32 n = 0;
    EXPECT_EQ(MakeTempFile(out, &n), ENOENT);
    EXPECT_EQ(n, 0u);
}

TEST_F(TempNames, ConcurrentCallersNeverShareAFile) {
    const int kThreads = 8, kEach = 40;
    std::mutex m;
    std::set<std::string> names;
    int failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                CStr out;
                const int code = MakeTempFile(out, nullptr);
                // Taken only after the file is made, so the calls themselves can overlap; the lock
                // protects just the set and the failure count.
                std::lock_guard<std::mutex> lock(m);
                // The second member of insert's result is false when the name is already in the
                // set, so a repeated name counts as a failure.
                if (code != 0 || !names.insert(S(out)).second) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
