// Child processes: environments, detached and piped starts, user switch,
// waits, kill and reap. The children are the helper program net_child.
#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "lib_spawn.h"
#include "net_fixture.h"

using namespace nettest;

namespace {

const std::string CHILD = NET_CHILD;

// Stops at the first null entry, so comparing its result with the expected list also checks that
// the table is terminated right after its last entry.
std::vector<std::string> env_vector(char **env) {
  std::vector<std::string> v;
  for (int i = 0; env[i]; i++) v.push_back(env[i]);
  return v;
}

// A zombie keeps its /proc directory, so false means that the child has ended and has also been
// reaped.
bool proc_exists(int pid) { return exists("/proc/" + std::to_string(pid)); }

// No child of this process is left, not even a zombie.
bool no_children() {
  int st;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid when it has just reaped one;
  // only -1 with ECHILD proves that none is left. A call that finds a zombie takes it away and
  // still answers false.
  return waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

std::string g_log;
int collect(const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_log += buf;
  return 0;
}

// Elements of PATH that are empty or do not start with a slash are dropped, and the default takes
// over when nothing remains. For "::/usr/bin:.:bin:/sbin:" only /usr/bin and /sbin survive. The
// variables stay changed after the test, so later tests that depend on them set them again.
TEST(SpawnEnv, SearchPathKeepsOnlyAbsoluteElements) {
  struct {
    const char *path;  // nullptr = unset
    const char *want;
  } cases[] = {
      {"/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {nullptr, "PATH=" SPAWN_DEFAULT_PATH},
      {"", "PATH=" SPAWN_DEFAULT_PATH},
      {".:bin:", "PATH=" SPAWN_DEFAULT_PATH},
      {"::/usr/bin:.:bin:/sbin:", "PATH=/usr/bin:/sbin"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(unset)");
    if (c.path) setenv("PATH", c.path, 1);
    else unsetenv("PATH");
    char *env[4] = {nullptr, nullptr, nullptr, nullptr};
    // The result is the number of entries filled, PATH at 0 and LD_LIBRARY_PATH at 1. The entry
    // after them must be null, because it ends the table and is where lib_spawn_addenv goes on.
    EXPECT_EQ(2, lib_spawn_setenv(env));
    EXPECT_STREQ(c.want, env[0]);
    EXPECT_EQ(nullptr, env[2]);
    lib_spawn_freeenv(env, 2);
  }
  struct {
    const char *llp;
    const char *want;
  } libs[] = {{nullptr, "LD_LIBRARY_PATH="}, {"/opt/lib::x", "LD_LIBRARY_PATH=/opt/lib"}};
  // The library path has no default: when unset it is still handed on as an entry without a value.
  // The same filter applies, so "/opt/lib::x" loses its empty element and the relative x.
  for (auto &c : libs) {
    if (c.llp) setenv("LD_LIBRARY_PATH", c.llp, 1);
    else unsetenv("LD_LIBRARY_PATH");
    char *env[4] = {nullptr, nullptr, nullptr, nullptr};
    lib_spawn_setenv(env);
    EXPECT_STREQ(c.want, env[1]);
    lib_spawn_freeenv(env, 2);
  }
}

TEST(SpawnEnv, AddLoadAndFree) {
  TempDir d;
  setenv("VLNET_B", "from-process", 1);
  unsetenv("VLNET_UNSET");
  // One line for each rule of the loader: a bare name takes its value from this process, a bare
  // name that is unset is skipped, a carriage return and blank lines are ignored, and a second
  // equals sign belongs to the value. The line of more than 1200 characters is dropped whole, and
  // D=4 shows that reading goes on behind it.
  write_file(d / "env", "A=1\nVLNET_B\r\nVLNET_UNSET\n\nC=x=y\n" + std::string(1200, 'L') + "=v\nD=4\n");
  char *env[16] = {nullptr};
  int n = lib_spawn_loadenv((d / "env").c_str(), env, 16);
  std::vector<std::string> want = {"A=1", "VLNET_B=from-process", "C=x=y", "D=4"};
  EXPECT_EQ(4, n);
  EXPECT_EQ(want, env_vector(env));
  lib_spawn_freeenv(env, n);

  n = lib_spawn_loadenv((d / "env").c_str(), env, 2);  // max - 1 entries
  EXPECT_EQ(1, n);
  EXPECT_EQ(nullptr, env[1]);
  lib_spawn_freeenv(env, n);

  // lib_spawn_addenv writes at index n and then advances it, so the count has to go back to zero
  // before the table is used again.
  n = 0;
  lib_spawn_addenv(env, &n, "NAME", std::string(2000, 'v').c_str());
  EXPECT_EQ(1, n);
  // The limit covers the whole entry, "NAME=" included, and a longer value is cut rather than
  // refused.
  EXPECT_EQ((size_t)SPAWN_ENV_ENTRY, strlen(env[0]));
  lib_spawn_freeenv(env, n);
  EXPECT_STREQ("", spawn_mygetenv("VLNET_UNSET"));
}

TEST(SpawnDetached, ExitCodes) {
  struct {
    std::string args;
    int code;
  } cases[] = {{" exit 3", 3}, {" exit 0", 0}, {" exit 1", 1}, {" exit 255", 255},
               {" segv", -1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    // 99 is a code that no case expects, so a wait that leaves code unset is noticed. Death by a
    // signal gives -1, which stays distinct from a real exit code of 255.
    int pid = 0, code = 99;
    ASSERT_EQ(1, lib_detach_handle((CHILD + c.args).c_str(), "", &pid));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, lib_detach_wait(pid, 10, &code));
    EXPECT_EQ(c.code, code);
    spawn_release(pid);
    EXPECT_FALSE(proc_exists(pid));
  }
  EXPECT_TRUE(no_children());
}

// A failed exec happens in the child after the fork, yet the start call itself must return 0 and
// report the reason, instead of handing out a pid that ends at once with some exit code.
TEST(SpawnDetached, ProgramThatCannotRunIsAFailure) {
  TempDir d;
  write_file(d / "plain", "#!/bin/sh\nexit 0\n", 0644);
  mkdir((d / "dir").c_str(), 0755);
  lib_set_emsg(collect);
  struct {
    std::string cmd;
    const char *why;
  } cases[] = {{d / "missing", "No such file or directory"},
               {d / "plain", "Permission denied"},
               {d / "dir", "Permission denied"},
               {"relative-name", "No such file or directory"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    g_log.clear();
    // A value other than zero shows that the failing start clears the pid, so a caller cannot go
    // on to wait for or kill an unrelated process.
    int pid = 12345;
    EXPECT_EQ(0, lib_detach_handle(c.cmd.c_str(), "", &pid));
    EXPECT_EQ(0, pid);
    std::string want = "lib_spawn: Error on exec2 (" + c.cmd + ") " + c.cmd + " " + c.why + "\n";
    EXPECT_EQ(want, g_log);
  }
  lib_set_emsg(nullptr);
  // The child that failed to run the program must have been reaped by the start call, as the
  // caller received no pid to release.
  EXPECT_TRUE(no_children());
}

TEST(SpawnDetached, EnvironmentIsExactlyTheOneGiven) {
  TempDir d;
  unsetenv("LD_LIBRARY_PATH");
  setenv("PATH", "/usr/bin:/bin", 1);
  char *env[8] = {nullptr};
  int n = lib_spawn_setenv(env);
  lib_spawn_addenv(env, &n, "VELTO4DIR", "/var/lib/velto4");
  lib_spawn_addenv(env, &n, "VELTO4TMPDIR", "/var/tmp");
  int to = -1, from = -1;
  char err[SPAWN_ERRTEXT];
  int pid = lib_spawn_getpid((CHILD + " env").c_str(), env, &to, &from, err, nullptr);
  ASSERT_GT(pid, 0) << err;
  close(to);
  std::string out;
  char buf[512];
  int r;
  while ((r = spawn_read(from, buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
  close(from);
  // The comparison covers the child's whole environment, in table order. A variable leaking in
  // from this process would show as an extra line, and the library path without a value must still
  // be passed on.
  EXPECT_EQ("PATH=/usr/bin:/bin\nLD_LIBRARY_PATH=\nVELTO4DIR=/var/lib/velto4\nVELTO4TMPDIR=/var/tmp\n",
            out);
  int code;
  EXPECT_EQ(1, lib_detach_wait(pid, 10, &code));
  EXPECT_EQ(0, code);
  lib_spawn_freeenv(env, n);
}

TEST(SpawnDetached, TimeOutKillAndReap) {
  int pid = 0, code = 99;
  ASSERT_EQ(1, lib_detach_handle((CHILD + " sleep 30000").c_str(), "", &pid));
  EXPECT_EQ(1, spawn_isalive(pid));
  // A wait that runs out returns 0 and leaves the child running, so the caller has to decide on
  // the kill.
  EXPECT_EQ(0, lib_detach_wait(pid, 1, &code));
  EXPECT_TRUE(proc_exists(pid));
  lib_detach_kill(pid);
  EXPECT_FALSE(proc_exists(pid));  // neither running nor a zombie
  // lib_detach_kill reaps the child itself and leaves nothing on the list of children to be reaped
  // later.
  EXPECT_EQ(0, spawn_later_count());
  EXPECT_TRUE(no_children());
}

// Releasing a child that still runs cannot reap it, so it is counted as pending. Every later
// release call can sweep the pending ones, which bounds how long a zombie stays.
TEST(SpawnDetached, ReleasedChildIsReapedLater) {
  int pid = 0;
  ASSERT_EQ(1, lib_detach_handle((CHILD + " sleep 300").c_str(), "", &pid));
  spawn_release(pid);
  EXPECT_EQ(1, spawn_later_count());
  sleep_ms(600);
  EXPECT_TRUE(proc_exists(pid));  // ended, but a zombie until the next release
  // Pid 0 names no child; the call is made only for the sweep.
  spawn_release(0);
  EXPECT_EQ(0, spawn_later_count());
  EXPECT_FALSE(proc_exists(pid));

  // Starting and releasing at once works the same way.
  ASSERT_EQ(1, lib_detach_prog((CHILD + " exit 0").c_str()));
  sleep_ms(300);
  spawn_release(0);
  EXPECT_EQ(0, spawn_later_count());
  EXPECT_TRUE(no_children());
}

TEST(SpawnDetached, AliveCheckDoesNotReap) {
  int pid = 0, code = 0;
  ASSERT_EQ(1, lib_detach_handle((CHILD + " exit 4").c_str(), "", &pid));
  // Polls for up to 300 times 10 ms, about three seconds. The check may see that the child has
  // ended but must not take its status, or the wait below could no longer deliver the 4.
  for (int i = 0; i < 300 && spawn_isalive(pid); i++) sleep_ms(10);
  EXPECT_EQ(0, spawn_isalive(pid));
  EXPECT_EQ(1, lib_detach_wait(pid, 1, &code));
  EXPECT_EQ(4, code);
}

TEST(SpawnDetached, ForeignAndInvalidPidsAreLeftAlone) {
  // A child this library did not start, and pids 0 and -1.
  pid_t other = fork();
  if (other == 0) {
    sleep_ms(400);
    // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
    // program.
    _exit(5);
  }
  ASSERT_GT(other, 0);
  int code = 99;
  // To the system calls 0 and -1 mean groups of processes: kill would signal this process's own
  // group, and waitpid would take the status of any child. The library therefore answers "ended"
  // with code -1 at once.
  for (int bad : {0, -1}) {
    EXPECT_EQ(1, lib_detach_wait(bad, 1, &code));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(0, spawn_isalive(bad));
    EXPECT_EQ(1, spawn_release(bad));
  }
  // The call reports success although nothing is sent. The exit code 5 collected below proves that
  // the child ran to its end undisturbed.
  EXPECT_EQ(1, spawn_kill(other));  // not ours: nothing is sent
  int st = 0;
  ASSERT_EQ(other, waitpid(other, &st, 0));  // its status was not taken
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(5, WEXITSTATUS(st));
}

// The detached start splits at blanks only and keeps quote characters, so "a b" in quotes arrives
// as two arguments, each with one quote. The piped start treats the quoted text as one argument,
// removes the quotes and also splits at tabs and line ends.
TEST(SpawnSplit, QuotesDifferBetweenDetachedAndPiped) {
  TempDir d;
  std::string cmd = CHILD + "  argsto " + (d / "out") + "   \"a b\"  c";
  int pid = 0, code;
  ASSERT_EQ(1, lib_detach_handle(cmd.c_str(), "", &pid));
  ASSERT_EQ(1, lib_detach_wait(pid, 10, &code));
  EXPECT_EQ("\"a\nb\"\nc\n", read_file(d / "out"));

  int to, from;
  char err[SPAWN_ERRTEXT];
  std::string piped = CHILD + "\targs \t\"a b\"\r\nc";
  pid = lib_spawn_getpid(piped.c_str(), nullptr, &to, &from, err, nullptr);
  ASSERT_GT(pid, 0) << err;
  close(to);
  // The same carry buffer has to go into every call for this pipe, since one read can bring in
  // more than one line.
  char line[100], carry[100] = "";
  int len;
  std::vector<std::string> lines;
  while (spawn_gets_timed(from, line, carry, sizeof line, &len, 5000)) lines.push_back(line);
  close(from);
  std::vector<std::string> want = {"a b", "c"};
  EXPECT_EQ(want, lines);
  ASSERT_EQ(1, lib_detach_wait(pid, 10, &code));
}

TEST(SpawnPiped, TalkThroughPipes) {
  int to, from;
  char err[SPAWN_ERRTEXT];
  int pid = lib_spawn_noenv_getpid((CHILD + " cat").c_str(), &to, &from, err, nullptr);
  ASSERT_GT(pid, 0) << err;
  // The 13 bytes are 6 for the first line and 7 for the second. Both are sent at once, so the
  // second spawn_gets_timed call must still find its line after the first has returned.
  EXPECT_EQ(13, spawn_printf(to, "hello\nworld\r\n"));
  char line[100], carry[100] = "";
  int len = 0;
  ASSERT_EQ(1, spawn_gets_timed(from, line, carry, sizeof line, &len, 5000));
  EXPECT_STREQ("hello", line);
  ASSERT_EQ(1, spawn_gets_timed(from, line, carry, sizeof line, &len, 5000));
  EXPECT_STREQ("world", line);
  EXPECT_EQ(5, len);
  // 0 stands for a time-out here and for the end of data below, so the result alone does not tell
  // the two apart.
  EXPECT_EQ(0, spawn_gets_timed(from, line, carry, sizeof line, &len, 100));  // nothing yet
  // Closing the write end gives the child its end of input. Without it the child would keep
  // running and the untimed spawn_gets would go on waiting.
  EXPECT_EQ(1, spawn_close_pipex(to));
  EXPECT_EQ(0, spawn_gets(from, line, carry, sizeof line, &len));  // end of data
  spawn_close_pipex(from);
  int code;
  EXPECT_EQ(1, lib_detach_wait(pid, 10, &code));
  EXPECT_EQ(0, code);
}

TEST(SpawnPiped, WriteToAGoneReaderFailsWithoutSignal) {
  int to, from;
  char err[SPAWN_ERRTEXT];
  int pid = lib_spawn_getpid((CHILD + " exit 0").c_str(), nullptr, &to, &from, err, nullptr);
  ASSERT_GT(pid, 0) << err;
  int code;
  // Once the child has ended nobody holds the read end of its input pipe, so the write is certain
  // to meet a broken pipe.
  ASSERT_EQ(1, lib_detach_wait(pid, 10, &code));
  EXPECT_EQ(-1, lib_sp_write(to, "anyone there?\n"));
  EXPECT_EQ(EPIPE, errno);
  // A SIGPIPE that was merely blocked during the write could remain pending and strike later. The
  // default handler must also still be in place, so the library may not ignore the signal for the
  // whole process.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(SIG_DFL, sa.sa_handler);
  close(to);
  close(from);
}

TEST(SpawnPiped, OtherDescriptorsStayOutOfTheChild) {
  int stray = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(stray, 0);
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    lib_spawn_noclose(keep);
    int to, from;
    char err[SPAWN_ERRTEXT];
    int pid = lib_spawn_getpid((CHILD + " fds").c_str(), nullptr, &to, &from, err, nullptr);
    ASSERT_GT(pid, 0) << err;
    close(to);
    std::string out;
    char buf[256];
    int r;
    while ((r = spawn_read(from, buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    close(from);
    int code;
    lib_detach_wait(pid, 10, &code);
    // The child lists the descriptors it inherited. With keep set the stray one must be among
    // them; otherwise the list must be blank.
    if (keep) EXPECT_NE(std::string::npos, out.find(std::to_string(stray) + "\n")) << out;
    else EXPECT_EQ("", out);
  }
  // The setting outlasts a single start, so it is put back for the tests that follow.
  lib_spawn_noclose(0);
  close(stray);
}

// Returns the child's output, or the error text when the start failed; result tells which of the
// two it is. A uid and gid of -1 together mean no switch of user.
std::string run_piped(const std::string &cmd, int uid, int gid, const std::string &dir,
                      int *result) {
  int to, from;
  char err[SPAWN_ERRTEXT] = "";
  int pid = lib_spawn_user_getpid(cmd.c_str(), nullptr, uid, gid, dir.empty() ? nullptr : dir.c_str(),
                                  &to, &from, err, nullptr);
  *result = pid;
  if (pid <= 0) return err;
  close(to);
  std::string out;
  char buf[256];
  int r;
  while ((r = spawn_read(from, buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
  close(from);
  int code;
  // The wait comes after the output has been read to its end: a child blocked on a full pipe would
  // never exit if it were waited for first.
  lib_detach_wait(pid, 10, &code);
  return out;
}

TEST(SpawnPiped, DirectoryAndUserSwitch) {
  TempDir d;
  // The switched user below must be able to enter this directory and run the copy placed in it.
  chmod(d.path.c_str(), 0755);
  int r;
  std::string out = run_piped(CHILD + " ids", -1, -1, d.path, &r);
  EXPECT_GT(r, 0);
  EXPECT_NE(std::string::npos, out.find(" " + d.path + "\n")) << out;

  // Changing directory and switching user are part of the start, so their failures come back as
  // the reason text with result 0.
  EXPECT_EQ("No such file or directory", run_piped(CHILD + " ids", -1, -1, d / "none", &r));
  EXPECT_EQ(0, r);
  // A uid without a gid is refused, since the child would otherwise keep the group of this
  // process.
  EXPECT_EQ("Invalid argument", run_piped(CHILD + " ids", 65534, -1, "", &r));
  EXPECT_EQ(0, r);

  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // A copy the other user can reach wherever the build tree lies.
  write_file(d / "net_child", read_file(CHILD), 0755);
  EXPECT_EQ("65534 65534 65534 " + d.path + "\n",
            run_piped((d / "net_child") + " ids", 65534, 65534, d.path, &r));
  EXPECT_GT(r, 0);
  EXPECT_TRUE(no_children());
}

TEST(SpawnPiped, FailedUserSwitchIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user first";
  // A process that is not root asks for root: the child must not start.
  pid_t p = fork();
  if (p == 0) {
    gid_t g = 65534;
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them.
    if (setgroups(1, &g) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int r;
    std::string out = run_piped(CHILD + " ids", 0, 0, "", &r);
    // A failed expectation in a forked copy would not reach the test program, so the outcome
    // travels as the exit code: 0 as expected, 1 wrong result, 2 the preparation failed.
    _exit(r == 0 && out == "Operation not permitted" ? 0 : 1);
  }
  int st;
  ASSERT_EQ(p, waitpid(p, &st, 0));
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST(SpawnRuns, WaitForExitCodes) {
  char err[SPAWN_ERRTEXT];
  char *args[] = {(char *)CHILD.c_str(), (char *)"exit", (char *)"7", nullptr};
  EXPECT_EQ(7, lib_spawnv_wait(CHILD.c_str(), args, err));
  char *segv[] = {(char *)CHILD.c_str(), (char *)"segv", nullptr};
  EXPECT_EQ(-1, lib_spawnv_wait(CHILD.c_str(), segv, err));
  EXPECT_EQ(-1, lib_spawnv_wait("/nonexistent/prog", nullptr, err));
  EXPECT_STREQ("lib_spawn: Error on exec3 /nonexistent/prog No such file or directory\n", err);
  EXPECT_TRUE(no_children());
}

TEST(SpawnRuns, PathSearchNeverUsesTheWorkingDirectory) {
  TempDir d;
  // The script leaves a file in its working directory, so a run would be noticed even if the exit
  // code hid it.
  write_file(d / "vlnet_planted", "#!/bin/sh\ntouch RAN\n", 0755);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(d.path.c_str()));
  char err[SPAWN_ERRTEXT];
  // By convention an empty PATH element means the current directory, whether it stands at the
  // start, at the end or alone. Each of these values would find the planted script in an ordinary
  // search.
  for (const char *path : {"", ".", ":/usr/bin", "/usr/bin::"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    EXPECT_EQ(-1, lib_spawnv_wait_no_path("vlnet_planted", nullptr, err, nullptr));
    EXPECT_FALSE(exists(d / "RAN"));
  }
  unsetenv("PATH");
  EXPECT_EQ(0, lib_spawnv_wait_no_path("true", nullptr, err, nullptr)) << err;
  EXPECT_EQ(1, lib_spawnv_wait_no_path("false", nullptr, err, nullptr)) << err;
  EXPECT_EQ(0, chdir(cwd));

  // The directory argument is where the program runs.
  setenv("PATH", "/usr/bin:/bin", 1);
  char *args[] = {(char *)"net_child", (char *)"touch", (char *)"HERE", nullptr};
  EXPECT_EQ(0, lib_spawnv_wait_no_path(CHILD.c_str(), args, err, d.path.c_str())) << err;
  EXPECT_TRUE(exists(d / "HERE"));
  // When the directory cannot be entered the program must not run somewhere else instead.
  EXPECT_EQ(-1, lib_spawnv_wait_no_path(CHILD.c_str(), args, err, (d / "none").c_str()));
}

TEST(SpawnLog, LinesAndRestart) {
  TempDir d;
  std::string log = d / "spawn.log";
  write_file(log, std::string(100001, 'x'));  // past the limit: started again
  lib_spawn_logfile(log.c_str());
  int pid = 0, code;
  ASSERT_EQ(1, lib_detach_handle((CHILD + " exit 0").c_str(), "", &pid));
  lib_detach_wait(pid, 10, &code);
  lib_spawn_logfile(nullptr);
  std::string text = read_file(log);
  std::string want = " Created process " + std::to_string(pid) + " " + CHILD + " exit 0\n";
  // "dd hh:mm:ss" then the text.
  ASSERT_EQ(11 + want.size(), text.size()) << text;
  // The stamp "dd hh:mm:ss" takes 11 characters, with its first colon at index 5. Together with
  // the exact size this shows that the 100001 old bytes are gone and a single line was written.
  EXPECT_EQ(want, text.substr(11));
  EXPECT_EQ(':', text[5]);
}

}  // namespace
