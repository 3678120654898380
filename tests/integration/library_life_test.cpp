// Load and unload of the engine's shared objects with dlopen, as the filter
// does: the load entry finds the directories, makes the sticky temporary
// directory and sweeps stale System V objects; the unload entry stops the
// engine threads and returns. Every case runs in a child process, with an
// alarm as its guard against a hanging unload.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kTestLibrary = std::string(VELTO_BINARY_DIR) + "/bin/libvelto_platform_test.so";
const std::string kEngine = std::string(VELTO_BINARY_DIR) + "/lib/libveltoengine.so";

// Forks, runs fn in the child and turns its end into one number: the exit status, or the negated
// signal number. After 20 seconds the alarm kills a child that hangs, which shows as -14
// (SIGALRM). Results travel only through the return value of fn, since a gtest expectation
// recorded in the child would never reach the parent.
int RunChild(const std::function<int()>& fn)
{
    // Pending output is written before the fork; otherwise the child would hold a copy of it that
    // a flush there could print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // also never unwinds the parent's stack copy, so a Scratch captured by fn is not deleted
        // by the child.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A directory of its own for one test, removed with all its content when the object goes out of
// scope in the parent.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/velto-life-XXXXXX";
        // mkdtemp fills in the X characters of tmpl in place; on failure the path stays empty.
        path_ = mkdtemp(tmpl) ? tmpl : "";
        // mkdtemp creates the directory with mode 0700, so it is opened for reading by other users
        // here.
        chmod(path_.c_str(), 0755);
    }
    ~Scratch()
    {
        // The empty body uses up the result of system, so a failed removal does not fail the test.
        if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) {
        }
    }
    // An empty name yields the directory with a trailing slash, the form the tests pass as
    // VELTO4TMPDIR.
    std::string operator/(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Gives the permission bits in octal, including the sticky bit, as in "1777". lstat does not
// follow links, so a symbolic link would show its own mode and not that of its target.
std::string ModeOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[16];
    snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

int ThreadCountNow()
{
    DIR* d = opendir("/proc/self/task");
    int n = 0;
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    // The listing holds "." and ".." beside one entry per thread, so 3 entries mean 1 thread.
    return n - 2;
}

// A joined thread may stay listed for a moment after its exit.
int ThreadCount(int expected)
{
    int n = ThreadCountNow();
    // Up to 200 waits of 5 ms give the count about one second to settle; after that the last value
    // seen is returned, right or wrong.
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(5000);
        n = ThreadCountNow();
    }
    return n;
}

bool HaveTestLibrary() { return access(kTestLibrary.c_str(), R_OK) == 0; }

// Three rounds of load, thread start and unload in one process, so that state left by one round
// would disturb the next. Each failure has its own return code, which the expectation prints.
TEST(LibraryLife, UnloadStopsAndJoinsTheEngineThread)
{
    if (!HaveTestLibrary())
        GTEST_SKIP() << "not built: " << kTestLibrary;
    Scratch s;
    EXPECT_EQ(RunChild([&] {
                  // The environment is set in the child ahead of dlopen because the load entry
                  // already looks for the directories. The parent's environment stays as it was.
                  setenv("VELTO4TMPDIR", (s / "").c_str(), 1);
                  setenv("VELTO4DIR", (s / "nodb").c_str(), 1);
                  for (int round = 0; round < 3; ++round) {
                      void* lib = dlopen(kTestLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
                      if (!lib)
                          return 1;
                      auto start = reinterpret_cast<int (*)()>(dlsym(lib, "vltestStartThread"));
                      if (!start || start() != 0)
                          return 2;
                      // The main thread and the engine thread make 2.
                      if (ThreadCount(2) != 2)
                          return 3;
                      if (dlclose(lib) != 0)
                          return 4;
                      // RTLD_NOLOAD loads nothing and gives a handle only if the library is still
                      // mapped. This check precedes the thread count, so code 5 means that the
                      // unload ran but left a thread behind.
                      if (dlopen(kTestLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD))
                          return 6;  // still loaded: its unload entry never ran
                      if (ThreadCount(1) != 1)
                          return 5;
                  }
                  return 0;
              }),
              0)
        << "-14 means the unload hung";
}

TEST(LibraryLife, EngineLoadsAndUnloadsLazilyAgainAndAgain)
{
    Scratch s;
    EXPECT_EQ(RunChild([&] {
                  setenv("VELTO4TMPDIR", (s / "").c_str(), 1);
                  setenv("VELTO4DIR", (s / "nodb").c_str(), 1);
                  for (int round = 0; round < 3; ++round) {
                      void* lib = dlopen(kEngine.c_str(), RTLD_LAZY);
                      if (!lib)
                          return 1;
                      if (dlclose(lib) != 0)
                          return 2;
                      if (dlopen(kEngine.c_str(), RTLD_LAZY | RTLD_NOLOAD))
                          return 4;  // still loaded: its unload entry never ran
                  }
                  // Looked at after the last unload: the temporary directory outlives the engine
                  // and keeps its sticky, world-writable mode.
                  return ModeOf(s / "_velto4_") == "1777" ? 0 : 3;
              }),
              0);
}

// Runs twice: first with the name _velto4_ free, then with a symbolic link to d planted there. In
// the second round the library must leave the link alone and use _velto4_.0 instead.
TEST(LibraryLife, LoadMakesAStickyTemporaryDirectoryAndNoDataDirectory)
{
    if (!HaveTestLibrary())
        GTEST_SKIP() << "not built: " << kTestLibrary;
    Scratch s;
    const std::string t = s / "t";
    const std::string d = s / "d";
    ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    // The umask can take bits away from mkdir, so chmod sets the exact mode of a shared temporary
    // directory.
    ASSERT_EQ(chmod(t.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "link planted" : "fresh");
        if (system(("rm -rf '" + t + "/_velto4_' '" + t + "/_velto4_.0'").c_str()) != 0) {
        }
        if (planted) {
            ASSERT_EQ(symlink(d.c_str(), (t + "/_velto4_").c_str()), 0);
        }
        const std::string expected = planted ? t + "/_velto4_.0" : t + "/_velto4_";
        EXPECT_EQ(RunChild([&] {
                      // A fixed umask makes the mode 755 expected below independent of the
                      // caller's setting.
                      umask(022);
                      setenv("VELTO4TMPDIR", t.c_str(), 1);
                      setenv("VELTO4DIR", (d + "/missing").c_str(), 1);
                      void* lib = dlopen(kTestLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
                      if (!lib)
                          return 1;
                      auto temp = reinterpret_cast<const char* (*)()>(dlsym(lib, "vltestTempDir"));
                      // The null test comes first because a missing symbol must not be called.
                      if (!temp || expected != temp())
                          return 2;
                      dlclose(lib);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(ModeOf(expected), planted ? "755" : "1777");
        EXPECT_EQ(ModeOf(d + "/missing"), "missing");
        // Had the load followed the link and changed the mode of its target, d would no longer be
        // 755.
        EXPECT_EQ(ModeOf(d), "755");
    }
}

TEST(LibraryLife, LoadSweepsSegmentsThatNoProcessUses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for an IPC namespace of its own";
    for (const std::string& library : {kTestLibrary, kEngine}) {
        SCOPED_TRACE(library);
        // A library that was not built is passed over, and the loop goes on with the other one.
        if (access(library.c_str(), R_OK) != 0)
            continue;
        Scratch s;
        const std::string d = s / "d";
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        int fd = open((d + "/400.vps").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(RunChild([&] {
                      // The new namespace keeps the sweep away from the machine's real segments,
                      // and the segment made here cannot outlive it.
                      if (unshare(CLONE_NEWIPC) != 0)
                          return 1;
                      // ftok builds the key from the file's device and inode, so 400.vps must
                      // exist before this call.
                      const key_t key = ftok((d + "/400.vps").c_str(), 'a');
                      // The segment is created but never attached, so no process uses it when the
                      // library loads.
                      const int stale = shmget(key, 4096, IPC_CREAT | 0644);
                      if (stale < 0)
                          return 2;
                      setenv("VELTO4TMPDIR", (s / "").c_str(), 1);
                      setenv("VELTO4DIR", d.c_str(), 1);
                      void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
                      if (!lib)
                          return 3;
                      struct shmid_ds ds;
                      // IPC_STAT fails once the identifier has been removed, which is the sign
                      // that the sweep took it.
                      const bool gone = shmctl(stale, IPC_STAT, &ds) != 0;
                      dlclose(lib);
                      return gone ? 0 : 4;
                  }),
                  0);
    }
}

}  // namespace
