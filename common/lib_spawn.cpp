// Child processes: see lib_spawn.h.
#include "lib_spawn.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib.h"
#include "thread.h"

// Handed to the child when the caller passes no environment of its own.
extern char **environ;

#define SPAWN_SRC "../../brel/lib_spawn.c"

namespace {

std::atomic<int> g_silent{0};
std::atomic<int> g_log_closes{0};
// Nonzero makes start_child skip the descriptor sweep, so the program inherits whatever is not
// already marked close-on-exec.
std::atomic<int> g_noclose{0};
std::atomic<spawn_handle_fn> g_handle_cb{nullptr};

// m_spawn guards the child table and the pipe creation. It is made on
// first use; g_guard only protects its creation and release.
pthread_mutex_t g_guard = PTHREAD_MUTEX_INITIALIZER;
th_mutex *g_m_spawn = nullptr;
char *g_logfile = nullptr;  // under g_guard

// Children this library started and has not reaped. `later` marks the
// release-later list.
struct child_rec {
  int pid;
  int later;
};
// Unordered array with g_nchildren used slots out of g_capchildren. An index into it holds only
// while m_spawn is held, because a removal moves the last entry.
child_rec *g_children = nullptr;
int g_nchildren = 0;
int g_capchildren = 0;

// The test and the creation happen under g_guard, so two threads on their first call get the same
// mutex. After lib_spawn_free the next call makes a new one.
th_mutex *m_spawn() {
  pthread_mutex_lock(&g_guard);
  if (!g_m_spawn) g_m_spawn = th_mutex_new_remember("spawn", SPAWN_SRC, __LINE__);
  th_mutex *m = g_m_spawn;
  pthread_mutex_unlock(&g_guard);
  return m;
}

// Holds m_spawn for the length of a scope. is_our_child and forget_child take the lock themselves,
// so the callers here leave their own spawn_lock scope before using them.
struct spawn_lock {
  th_mutex *m;
  spawn_lock() : m(m_spawn()) { th_mutex_wait_or_die_real(m, 600000, SPAWN_SRC, __LINE__); }
  ~spawn_lock() { th_mutex_release(m); }
};

// ---- the child table (callers hold m_spawn) ----------------------------------
int child_find(int pid) {
  for (int i = 0; i < g_nchildren; i++)
    if (g_children[i].pid == pid) return i;
  return -1;
}
// A pid already in the table is left as it is. The table grows from 16 to 32, 64 and so on; the
// result of realloc goes to a separate pointer first, so a failure leaves the old table usable.
void child_add(int pid) {
  if (child_find(pid) >= 0) return;
  if (g_nchildren == g_capchildren) {
    int ncap = g_capchildren ? g_capchildren * 2 : 16;
    child_rec *n = (child_rec *)realloc(g_children, sizeof(child_rec) * (size_t)ncap);
    if (!n) return;  // it is then reaped only by an explicit wait
    g_children = n;
    g_capchildren = ncap;
  }
  g_children[g_nchildren].pid = pid;
  g_children[g_nchildren].later = 0;
  g_nchildren++;
}
void child_remove(int pid) {
  int i = child_find(pid);
  if (i < 0) return;
  // Fills the gap with the last entry: removing 10 from 10, 20, 30 leaves 30, 20. A loop that
  // removes while it walks must look at the same slot again.
  g_children[i] = g_children[g_nchildren - 1];
  g_nchildren--;
}
int is_our_child(int pid) {
  spawn_lock l;
  return child_find(pid) >= 0;
}
void forget_child(int pid) {
  spawn_lock l;
  child_remove(pid);
}

// Reaps pid if it has ended. 1 reaped (status out), 0 still running, -1 not
// a child any more.
int reap_nohang(int pid, int *status) {
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

// Ended without reaping it (so its status stays for the real wait).
int has_ended(int pid) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  for (;;) {
    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0) return si.si_pid != 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

void report_status(int pid, int st) {
  if (WIFSIGNALED(st)) lib_emsg("lib_spawn: process %d ended by signal %d\n", pid, WTERMSIG(st));
}

// A program that returned 3 gives 3; one killed by a signal has no exit status and gives -1.
int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps the rest and
// not the full time again. 1500 ms becomes 1 s and 500000000 ns.
void msleep(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Uses the monotonic clock, so setting the system time neither stretches nor cuts the deadlines
// computed from it.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- command lines -----------------------------------------------------------
// The words of a command line in one heap block: the pointers, then the
// texts. Null on an empty line or no memory.
struct argv_block {
  // Start of the single block that also holds the texts, so one free releases everything. Two
  // copies of this struct would free the same block twice; pass it by pointer.
  char **argv = nullptr;
  int argc = 0;
  ~argv_block() { free(argv); }
};

// Detached form: single blanks separate, runs of blanks count as one;
// quotes are ordinary characters.
int split_blanks(const char *cmd, argv_block *out, int max) {
  size_t len = strlen(cmd);
  // Room for max pointers and the closing null, then a copy of the line that is cut up in place.
  // Words beyond max are dropped.
  char **v = (char **)malloc(sizeof(char *) * (size_t)(max + 1) + len + 1);
  if (!v) return 0;
  char *text = (char *)(v + max + 1);
  memcpy(text, cmd, len + 1);
  int n = 0;
  char *p = text;
  while (*p && n < max) {
    while (*p == ' ') p++;
    if (!*p) break;
    v[n++] = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = 0;
  }
  v[n] = nullptr;
  out->argv = v;
  out->argc = n;
  return n > 0;
}

// Piped form: blanks, tabs, CR and LF separate; a double-quoted part keeps
// its blanks and loses its quotes.
int split_quoted(const char *cmd, argv_block *out, int max) {
  size_t len = strlen(cmd);
  char **v = (char **)malloc(sizeof(char *) * (size_t)(max + 1) + len + 1);
  if (!v) return 0;
  char *text = (char *)(v + max + 1);
  int n = 0;
  const char *p = cmd;
  char *o = text;
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (*p && n < max) {
    while (is_sep(*p)) p++;
    if (!*p) break;
    v[n++] = o;
    int inq = 0;
    while (*p && (inq || !is_sep(*p))) {
      if (*p == '"')
        inq = !inq;
      else
        *o++ = *p;
      p++;
    }
    *o++ = 0;
  }
  v[n] = nullptr;
  out->argv = v;
  out->argc = n;
  return n > 0;
}

// ---- starting ------------------------------------------------------------------
struct child_spec {
  // The pointers are borrowed and must stay valid until start_child returns. Everything is
  // prepared before the fork, since the child must not allocate memory.
  char *const *argv = nullptr;
  const char *const *paths = nullptr;  // exec candidates, null-terminated
  char *const *envp = nullptr;
  int uid = -1;  // < 0: no switch
  int gid = -1;
  const char *dir = nullptr;
  int in_fd = -1;   // becomes the child's standard input
  int out_fd = -1;  // becomes its standard output
};

// What the child reports through the error pipe.
struct child_fail {
  int step;  // 1 chdir, 2 user switch, 3 exec, 4 descriptors
  int err;
};

const char *step_name(int step) {
  switch (step) {
    case 1:
      return "chdir";
    case 2:
      return "setuid";
    case 4:
      return "dup2";
    default:
      return "exec";
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only,
// and _exit.
[[noreturn]] void child_main(const child_spec &s, int errfd, int maxfd) {
  child_fail f;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = s.in_fd, out = s.out_fd;
  if (out == 0) {
    out = fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (out < 0) goto fail_fd;
  }
  if (in >= 0) {
    if (in == 0) {
      if (fcntl(0, F_SETFD, 0) != 0) goto fail_fd;
    } else if (dup2(in, 0) < 0) {
      goto fail_fd;
    }
  }
  if (out >= 0) {
    if (out == 1) {
      if (fcntl(1, F_SETFD, 0) != 0) goto fail_fd;
    } else if (dup2(out, 1) < 0) {
      goto fail_fd;
    }
  }
  if (maxfd > 3) {
    // Everything beyond the standard three stays out of the program; the
    // error pipe itself closes with the exec.
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < maxfd; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (s.dir && *s.dir && chdir(s.dir) != 0) {
    f.step = 1;
    f.err = errno;
    goto report;
  }
  if (s.uid >= 0) {
    gid_t g = (gid_t)s.gid;
    if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid((uid_t)s.uid) != 0) {
      f.step = 2;
      f.err = errno;
      goto report;
    }
    if (getuid() != (uid_t)s.uid || geteuid() != (uid_t)s.uid || getgid() != g || getegid() != g) {
      f.step = 2;
      f.err = EPERM;
      goto report;
    }
  }
  {
    int saved = ENOENT;
    for (int i = 0; s.paths[i]; i++) {
      execve(s.paths[i], s.argv, s.envp);
      int e = errno;
      if (e == EACCES)
        saved = e;
      else if (e != ENOENT && e != ENOTDIR) {
        saved = e;
        break;
      }
    }
    f.step = 3;
    f.err = saved;
  }
  goto report;
fail_fd:
  f.step = 4;
  f.err = errno;
report:
  while (write(errfd, &f, sizeof f) < 0 && errno == EINTR) {
  }
  // Leaves without running exit handlers or flushing stdio buffers, both of which are copies of
  // the parent's and would take effect twice.
  _exit(127);
}

// Starts the child. pid > 0 when the program runs; 0 when it could not be
// run (*fail says why; the child is reaped); -1 when fork failed (errno in
// fail->err).
int start_child(const child_spec &s, child_fail *fail) {
  fail->step = 0;
  fail->err = 0;
  int maxfd = 0;
  if (!g_noclose.load()) {
    struct rlimit rl;
    // Upper bound for the descriptor sweep in the child: a limit of 1024 gives 1024, an unlimited
    // or unreadable one gives 65536, and higher limits are cut to that number.
    maxfd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                ? (int)(rl.rlim_cur > 65536 ? 65536 : rl.rlim_cur)
                : 65536;
  }
  int ep[2];
  // Close-on-exec is what makes this pipe a success signal: a working exec closes the child's
  // write end and the parent reads end of data.
  if (pipe2(ep, O_CLOEXEC) != 0) {
    fail->step = 0;
    fail->err = errno;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fail->err = errno;
    close(ep[0]);
    close(ep[1]);
    return -1;
  }
  if (pid == 0) child_main(s, ep[1], maxfd);
  // Has to come before the read. With a write end still open in the parent the read would never
  // see end of data.
  close(ep[1]);
  child_fail f;
  ssize_t n;
  do {
    n = read(ep[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  close(ep[0]);
  if (n == 0) return pid;  // end of data: the exec closed the pipe
  // A failed or partial read leaves no usable reason, so it counts as a failed exec with EIO.
  if (n != (ssize_t)sizeof f) {
    f.step = 3;
    f.err = EIO;
  }
  *fail = f;
  int st;
  // The child is on its way out through _exit, so this wait is short, and it keeps a failed start
  // from leaving a zombie.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// PATH, or LD_LIBRARY_PATH, reduced to its absolute elements.
void absolute_elements(const char *value, char *out, int size) {
  out[0] = 0;
  if (!value) return;
  int o = 0;
  const char *p = value;
  while (*p) {
    const char *e = strchr(p, ':');
    int l = e ? (int)(e - p) : (int)strlen(p);
    // The extra 1 and the strict comparison reserve a colon and the NUL. An element that does not
    // fit is left out whole, and a shorter one after it may still be taken.
    if (l > 0 && p[0] == '/' && o + l + 1 < size) {
      if (o) out[o++] = ':';
      memcpy(out + o, p, (size_t)l);
      o += l;
      out[o] = 0;
    }
    p += l;
    if (*p == ':') p++;
  }
}

void spawn_info(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
void spawn_info(const char *fmt, ...) {
  if (g_silent.load()) return;
  va_list ap;
  va_start(ap, fmt);
  lib_vimsg(fmt, ap);
  va_end(ap);
}

void spawn_logf(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
// lib_spawn_logit takes g_guard, so this must not be called with g_guard held.
void spawn_logf(const char *fmt, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, fmt);
  lvprintf(text, (int)sizeof text, fmt, ap);
  va_end(ap);
  lib_spawn_logit(text);
}

char *errtext(int e, char *buf, int size) {
  char tmp[256];
  // The GNU form of strerror_r may return a constant text and leave tmp untouched, so the returned
  // pointer is the one to use.
  const char *t = strerror_r(e, tmp, sizeof tmp);
  lprintf(buf, size, "%s", t ? t : "Unknown error");
  return buf;
}

// Starts argv[0] with argv and env as a detached child; cmd is the text the
// reports name the command by.
int detach_argv(char *const *argv, char *const *env, const char *cmd, int *pid) {
  const char *paths[2] = {argv[0], nullptr};
  child_spec s;
  s.argv = argv;
  s.paths = paths;
  s.envp = env ? env : environ;
  child_fail f;
  int p;
  {
    spawn_lock l;  // registered before any release can look for it
    p = start_child(s, &f);
    if (p > 0) child_add(p);
  }
  char et[200];
  if (p < 0) {
    lib_emsg("lib_spawn: Fork failed (%s)\n", errtext(f.err, et, (int)sizeof et));
    return 0;
  }
  if (p == 0) {
    lib_emsg("lib_spawn: Error on exec2 (%s) %s %s\n", argv[0], cmd,
             errtext(f.err, et, (int)sizeof et));
    return 0;
  }
  spawn_logf("Created process %d %s", p, cmd);
  if (pid) *pid = p;
  return 1;
}

int detach_start(const char *cmd, char *const *env, int *pid) {
  if (pid) *pid = 0;
  if (!cmd) return 0;
  argv_block a;
  if (!split_blanks(cmd, &a, SPAWN_DETACH_WORDS)) {
    lib_emsg("lib_spawn: Error on exec2 (%s) %s %s\n", "", cmd, strerror(ENOENT));
    return 0;
  }
  return detach_argv(a.argv, env, cmd, pid);
}

}  // namespace

// ---- environment -------------------------------------------------------------

int lib_spawn_setenv(char **env) {
  if (!env) return 0;
  char v[SPAWN_ENV_ENTRY];
  // The 6 bytes held back are "PATH=" and the NUL, so the finished entry fits in SPAWN_ENV_ENTRY.
  // The 17 below do the same for "LD_LIBRARY_PATH=".
  absolute_elements(getenv("PATH"), v, (int)sizeof v - 6);
  if (!v[0]) ncpy(v, SPAWN_DEFAULT_PATH);
  int n = 0;
  lib_spawn_addenv(env, &n, "PATH", v);
  absolute_elements(getenv("LD_LIBRARY_PATH"), v, (int)sizeof v - 17);
  lib_spawn_addenv(env, &n, "LD_LIBRARY_PATH", v);
  return n;
}

// Appends a heap copy and keeps the array null-terminated, so there must be room for two more
// pointers at *count. Text beyond SPAWN_ENV_ENTRY is cut; without memory the array and the count
// stay as they were.
int lib_spawn_addenv_real(char **env, int *count, const char *text) {
  if (!env || !count || !text) return count ? *count : 0;
  size_t l = strlen(text);
  if (l > SPAWN_ENV_ENTRY) l = SPAWN_ENV_ENTRY;
  char *e = (char *)malloc(l + 1);
  if (!e) return *count;
  memcpy(e, text, l);
  e[l] = 0;
  env[*count] = e;
  (*count)++;
  env[*count] = nullptr;
  return *count;
}

int lib_spawn_addenv(char **env, int *count, const char *name, const char *value) {
  if (!name) return count ? *count : 0;
  char text[SPAWN_ENV_ENTRY + 1];
  lprintf(text, "%s=%s", name, value ? value : "");
  return lib_spawn_addenv_real(env, count, text);
}

int lib_spawn_loadenv(const char *path, char **env, int max) {
  if (!path || !env || max < 1) return 0;
  int n = 0;
  env[0] = nullptr;
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  char line[SPAWN_ENV_ENTRY + 2];
  // Stops at max - 1 entries to leave a slot for the closing null.
  while (n < max - 1 && fgets(line, sizeof line, f)) {
    size_t l = strlen(line);
    // Taken before the line end is stripped, since it tells a complete line from one cut by the
    // buffer. A last line without a newline is still accepted through feof.
    int whole = l > 0 && line[l - 1] == '\n';
    while (l > 0 && (line[l - 1] == '\n' || line[l - 1] == '\r')) line[--l] = 0;
    if (!whole && !feof(f)) {
      // Over-long line: drop it whole rather than hand on a cut value.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    if (!line[0]) continue;
    if (strchr(line, '=')) {
      lib_spawn_addenv_real(env, &n, line);
    } else {
      // A line with just a name passes on this process's own value; a name that is not set here is
      // skipped.
      const char *v = getenv(line);
      if (v) lib_spawn_addenv(env, &n, line, v);
    }
  }
  fclose(f);
  return n;
}

// Frees the entries but not the array, which stays with the caller. The slots are nulled, so a
// second call does no harm.
void lib_spawn_freeenv(char **env, int count) {
  if (!env) return;
  for (int i = 0; i < count; i++) {
    free(env[i]);
    env[i] = nullptr;
  }
}

const char *spawn_mygetenv(const char *name) {
  const char *v = name ? getenv(name) : nullptr;
  return v ? v : "";
}

void lib_spawn_logenv(char *const *env) {
  if (!env || !env[0]) {
    spawn_info("lib_spawn: no env vars\n");
    return;
  }
  for (int i = 0; env[i]; i++) spawn_info("lib_spawn: env(%s)\n", env[i]);
}

// ---- detached start ----------------------------------------------------------

int lib_detach_prog_env(const char *cmd, char *const *env, int *pid) {
  return detach_start(cmd, env, pid);
}

int lib_detach_handle_env(const char *cmd, const char *unused, int *pid, char *const *env) {
  (void)unused;
  return detach_start(cmd, env, pid);
}

int lib_detach_handle(const char *cmd, const char *unused, int *pid) {
  (void)unused;
  return detach_start(cmd, nullptr, pid);
}

int lib_detach_prog(const char *cmd) {
  int pid = 0;
  if (!detach_start(cmd, nullptr, &pid)) return 0;
  // Nobody will wait for this child, so it is handed over at once. If it still runs it is marked
  // for later, and a following release call reaps it.
  spawn_release(pid);
  return 1;
}

int lib_detach_argv_env(char *const *argv, char *const *env, int *pid) {
  if (pid) *pid = 0;
  if (!argv || !argv[0] || !argv[0][0]) return 0;
  return detach_argv(argv, env, argv[0], pid);
}

// Returns 1 when the child has ended or is not a child any more, 0 when the time ran out. The code
// stays -1 unless the program exited by itself.
int lib_detach_wait(int pid, int seconds, int *code) {
  int own;
  if (!code) code = &own;
  *code = -1;
  if (pid <= 0) {
    lib_emsg("lib_spawn: lib_detach_wait(pid=%d) refused\n", pid);
    return 1;
  }
  int64_t end = now_ms() + (int64_t)(seconds > 0 ? seconds : 0) * 1000;
  for (;;) {
    int st = 0;
    int r = reap_nohang(pid, &st);
    if (r != 0) {
      forget_child(pid);
      if (r > 0) {
        report_status(pid, st);
        *code = exit_code(st);
      }
      return 1;
    }
    // Checked after the reap attempt, so zero seconds still tests the child once.
    if (now_ms() >= end) return 0;
    msleep(10);
  }
}

int lib_detach_free(int pid) { return spawn_release(pid); }

int lib_detach_kill(int pid) {
  spawn_kill(pid);
  return spawn_release(pid);
}

// ---- piped start -------------------------------------------------------------

int lib_spawn_user_getpid(const char *cmd, char *const *env, int uid, int gid, const char *dir,
                          int *to_child, int *from_child, char *err, int *pid) {
  char own_err[SPAWN_ERRTEXT];
  if (!err) err = own_err;
  err[0] = 0;
  if (pid) *pid = 0;
  if (to_child) *to_child = -1;
  if (from_child) *from_child = -1;
  if (!cmd) {
    lprintf(err, SPAWN_ERRTEXT, "%s", strerror(EINVAL));
    return 0;
  }
  spawn_info("lib_spawn: lib_spawn(%s)\n", cmd);
  if (!g_silent.load()) lib_spawn_logenv(env);
  if (uid >= 0 && gid < 0) {
    // A user switch without a group would keep this process's groups.
    lprintf(err, SPAWN_ERRTEXT, "%s", strerror(EINVAL));
    return 0;
  }
  argv_block a;
  if (!split_quoted(cmd, &a, SPAWN_PIPE_WORDS)) {
    lprintf(err, SPAWN_ERRTEXT, "%s", strerror(ENOENT));
    return 0;
  }
  const char *paths[2] = {a.argv[0], nullptr};
  child_spec s;
  s.argv = a.argv;
  s.paths = paths;
  s.envp = env ? env : environ;
  s.uid = uid;
  s.gid = gid;
  s.dir = dir;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  child_fail f;
  int p;
  {
    spawn_lock l;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      errtext(errno, err, SPAWN_ERRTEXT);
      int fds[4] = {in[0], in[1], out[0], out[1]};
      for (int fd : fds)
        if (fd >= 0) close(fd);
      return 0;
    }
    s.in_fd = in[0];
    s.out_fd = out[1];
    p = start_child(s, &f);
    if (p > 0) child_add(p);
  }
  close(in[0]);
  close(out[1]);
  if (p <= 0) {
    close(in[1]);
    close(out[0]);
    errtext(f.err, err, SPAWN_ERRTEXT);
    if (p < 0) {
      lib_emsg("lib_spawn: Fork failed (%s)\n", err);
    } else {
      lib_emsg("lib_spawn: %s failed: Error during spawn %s %s %s\n", step_name(f.step), a.argv[0],
               cmd, err);
      spawn_logf("Error during spawn %s %s %s\n", a.argv[0], cmd, err);
    }
    return 0;
  }
  if (to_child)
    *to_child = in[1];
  else
    close(in[1]);
  if (from_child)
    *from_child = out[0];
  else
    close(out[0]);
  spawn_logf("Created process %d %s uid=%d gid=%d", p, cmd, uid, gid);
  if (pid) *pid = p;
  return p;
}

int lib_spawn_user(const char *cmd, char *const *env, int uid, int gid, const char *dir,
                   int *to_child, int *from_child, char *err) {
  return lib_spawn_user_getpid(cmd, env, uid, gid, dir, to_child, from_child, err, nullptr);
}

int lib_spawn_getpid(const char *cmd, char *const *env, int *to_child, int *from_child, char *err,
                     int *pid) {
  return lib_spawn_user_getpid(cmd, env, -1, -1, nullptr, to_child, from_child, err, pid);
}

int lib_spawn(const char *cmd, char *const *env, int *to_child, int *from_child, char *err) {
  return lib_spawn_getpid(cmd, env, to_child, from_child, err, nullptr);
}

int lib_spawn_noenv_getpid(const char *cmd, int *to_child, int *from_child, char *err, int *pid) {
  char *env[3] = {nullptr, nullptr, nullptr};
  int n = lib_spawn_setenv(env);
  int r = lib_spawn_getpid(cmd, env, to_child, from_child, err, pid);
  lib_spawn_freeenv(env, n);
  return r;
}

int lib_spawn_noenv(const char *cmd, int *to_child, int *from_child, char *err) {
  return lib_spawn_noenv_getpid(cmd, to_child, from_child, err, nullptr);
}

// ---- pipe I/O ----------------------------------------------------------------

int spawn_read(int fd, void *buf, int n) {
  if (fd < 0 || !buf || n <= 0) return -1;
  for (;;) {
    ssize_t r = read(fd, buf, (size_t)n);
    if (r >= 0) return (int)r;
    if (errno != EINTR) return -1;
  }
}

// Repeats partial writes until all n bytes are out, so the result is n or -1; after an error the
// caller does not learn how much was written.
int spawn_write(int fd, const void *buf, int n) {
  if (fd < 0 || !buf || n < 0) return -1;
  // SIGPIPE is held back for this thread during the write; one that the
  // write itself raised is taken off again, so a closed reader is an error
  // and never ends the process.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Remembers whether a SIGPIPE was waiting before this call. That one belongs to someone else and
  // must not be consumed below.
  int was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const char *p = (const char *)buf;
  int done = 0, result = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, (size_t)(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      result = -1;
      break;
    }
    done += (int)w;
  }
  // Saved because the signal calls that follow may change errno, and callers read it for the
  // reason.
  int e = errno;
  if (result < 0 && e == EPIPE && !was_pending) {
    // A zero timeout takes the pending signal off without blocking. It has to happen before the
    // old mask returns, or the signal would be delivered then.
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return result < 0 ? -1 : done;
}

int lib_sp_write(int fd, const char *text) {
  return text ? spawn_write(fd, text, (int)strlen(text)) : -1;
}

static int wait_fd(int fd, short ev, int ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = ev;
  p.revents = 0;
  // A fixed end time, so an interrupted poll resumes with the time left and not with the full
  // wait.
  int64_t end = now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    int64_t left = end - now_ms();
    int r = poll(&p, 1, left > 0 ? (int)(left > INT_MAX ? INT_MAX : left) : 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int spawn_read_timed(int fd, void *buf, int n, int ms) {
  int r = wait_fd(fd, POLLIN, ms);
  if (r < 0) return -1;
  if (r == 0) return -2;
  return spawn_read(fd, buf, n);
}

// Returns -2 on timeout and -1 on error, as spawn_read_timed does. The limit covers the wait for
// room, not the write that follows.
int spawn_write_timed(int fd, const void *buf, int n, int ms) {
  int r = wait_fd(fd, POLLOUT, ms);
  if (r < 0) return -1;
  if (r == 0) return -2;
  return spawn_write(fd, buf, n);
}

int spawn_printf(int fd, const char *fmt, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, fmt);
  int n = lvprintf(text, (int)sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  return spawn_write(fd, text, n);
}

// Returns one line per call and keeps bytes read beyond it in carry. The caller passes the same
// carry each time for one descriptor, empty at first, with line and carry both size bytes long. A
// negative ms means no limit. On end of data, error or timeout it returns 0, and an unfinished
// line stays in carry.
static int gets_common(int fd, char *line, char *carry, int size, int *len, int ms) {
  if (len) *len = 0;
  if (fd < 0 || !line || !carry || size < 2) return 0;
  line[0] = 0;
  int64_t end = now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    char *lf = strchr(carry, '\n');
    int clen = (int)strlen(carry);
    if (lf || clen >= size - 1) {
      // A carry full without a line end is handed out as it is.
      int l = lf ? (int)(lf - carry) : clen;
      // For "ab\r\ncd" l is 3 and rest is 4; the CR is dropped, so line gets "ab", and the 3 bytes
      // "cd" with its NUL move to the front of carry.
      int rest = lf ? l + 1 : clen;
      int out = l;
      if (out > 0 && carry[out - 1] == '\r') out--;
      if (out > size - 1) out = size - 1;
      memcpy(line, carry, (size_t)out);
      line[out] = 0;
      memmove(carry, carry + rest, (size_t)(clen - rest + 1));
      if (len) *len = out;
      return 1;
    }
    int r;
    if (ms >= 0) {
      // The limit applies to the whole line, so data arriving in small pieces does not restart it.
      int64_t left = end - now_ms();
      r = spawn_read_timed(fd, carry + clen, size - 1 - clen, left > 0 ? (int)left : 0);
    } else {
      r = spawn_read(fd, carry + clen, size - 1 - clen);
    }
    if (r <= 0) return 0;
    // The carry is searched with strchr and strlen, so a NUL in the data would hide everything
    // after it; it becomes a blank.
    for (int i = 0; i < r; i++)
      if (carry[clen + i] == 0) carry[clen + i] = ' ';
    carry[clen + r] = 0;
  }
}

int spawn_gets(int fd, char *line, char *carry, int size, int *len) {
  return gets_common(fd, line, carry, size, len, -1);
}

int spawn_gets_timed(int fd, char *line, char *carry, int size, int *len, int ms) {
  // Negative values become 0, because gets_common takes them as a wait without limit.
  return gets_common(fd, line, carry, size, len, ms < 0 ? 0 : ms);
}

int spawn_nready(int fd) {
  int n = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int spawn_close_pipex(int fd) {
  if (fd < 0) return 0;
  spawn_handle_fn cb = g_handle_cb.load();
  // Called while the descriptor is still open, before its number can be given to another file.
  if (cb) cb(fd, "close", __FILE__, __LINE__);
  if (g_log_closes.load()) spawn_info("spawn_close fd=%d\n", fd);
  if (close(fd) != 0) {
    lib_emsg("spawn_close: failed (%d) %s\n", fd, strerror(errno));
    return 0;
  }
  return 1;
}

char *spawn_error(char *buf, int size) {
  if (!buf || size < 1) return buf;
  // Reads the current errno, so call this before anything else that could change it.
  return errtext(errno, buf, size < 100 ? size : 100);
}

// ---- blocking runs -------------------------------------------------------------

namespace {
// The child is not entered in the child table, since this function reaps it before returning.
// spawn_kill and spawn_release therefore do not treat it as theirs. Returns -1 for a failed start
// and for a child ended by a signal; *started tells the two apart.
int run_and_wait(const char *const *paths, char *const *argv, const char *dir, char *err,
                 const char *label, int *started) {
  child_spec s;
  s.argv = argv;
  s.paths = paths;
  s.envp = environ;
  s.dir = dir;
  child_fail f;
  int p = start_child(s, &f);
  *started = p > 0;
  if (p <= 0) {
    char et[200];
    errtext(f.err, et, (int)sizeof et);
    lprintf(err, SPAWN_ERRTEXT, "lib_spawn: Error on exec3 %s %s\n", argv[0], et);
    lib_emsg("lib_spawn: %s (%s)\n", label, err);
    return -1;
  }
  spawn_logf("Created process wait %d %s", p, argv[0]);
  int st = 0;
  while (waitpid(p, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  report_status(p, st);
  return exit_code(st);
}
}  // namespace

int lib_spawnv_wait(const char *cmd, char *const *argv, char *err) {
  char own[SPAWN_ERRTEXT];
  if (!err) err = own;
  err[0] = 0;
  if (!cmd || !*cmd) {
    lprintf(err, SPAWN_ERRTEXT, "lib_spawn: Error on exec3 %s %s\n", "", strerror(ENOENT));
    return -1;
  }
  char *alone[2] = {(char *)cmd, nullptr};
  const char *paths[2] = {cmd, nullptr};
  int started;
  return run_and_wait(paths, argv && argv[0] ? argv : alone, nullptr, err, "lib_spawnv_wait",
                      &started);
}

int lib_spawnv_wait_no_path(const char *cmd, char *const *argv, char *err, const char *dir) {
  char own[SPAWN_ERRTEXT];
  if (!err) err = own;
  err[0] = 0;
  if (!cmd || !*cmd) {
    lprintf(err, SPAWN_ERRTEXT, "lib_spawn: Error on exec3 %s %s\n", "", strerror(ENOENT));
    return -1;
  }
  // Candidates are built before the fork: the child only tries them.
  char search[SPAWN_ENV_ENTRY];
  absolute_elements(getenv("PATH"), search, (int)sizeof search);
  if (!search[0]) ncpy(search, SPAWN_DEFAULT_PATH);
  size_t clen = strlen(cmd);
  const int maxc = 64;
  const char *paths[maxc + 1];
  char *block = nullptr;
  int n = 0;
  // A name with a slash is used as given. Otherwise up to 64 absolute PATH elements are tried in
  // order: ls with /bin:/usr/bin gives /bin/ls, then /usr/bin/ls.
  if (strchr(cmd, '/')) {
    paths[n++] = cmd;
  } else {
    // Per candidate clen + 2 covers the slash, the name and its NUL; the elements themselves fit
    // in the length of search.
    block = (char *)malloc(strlen(search) + (clen + 2) * maxc + 1);
    if (!block) {
      lprintf(err, SPAWN_ERRTEXT, "lib_spawn: Error on exec3 %s %s\n", cmd, strerror(ENOMEM));
      return -1;
    }
    char *o = block;
    const char *p = search;
    while (*p && n < maxc) {
      const char *e = strchr(p, ':');
      size_t l = e ? (size_t)(e - p) : strlen(p);
      paths[n++] = o;
      memcpy(o, p, l);
      o += l;
      *o++ = '/';
      memcpy(o, cmd, clen + 1);
      o += clen + 1;
      p += l;
      if (*p == ':') p++;
    }
  }
  paths[n] = nullptr;
  char *alone[2] = {(char *)cmd, nullptr};
  int started;
  int code = run_and_wait(paths, argv && argv[0] ? argv : alone, dir, err,
                          "lib_spawnv_wait_no_path", &started);
  free(block);
  // An exit status has 8 bits, so a program that ends with -1 arrives as 255 and is turned back.
  return code == 255 ? -1 : code;
}

// ---- ending and reaping ----------------------------------------------------------

int spawn_isalive(int pid) {
  if (pid <= 0) return 0;
  // An ended child that has not been reaped counts as not alive, and so does a pid that is no
  // child. The status is left for the real wait.
  return has_ended(pid) == 0;
}

int spawn_kill_real(int pid, int once) {
  // For kill, 0 and negative numbers mean process groups or every process, so they stop here.
  if (pid <= 0) {
    lib_emsg("lib_spawn: spawn_kill(pid=%d) refused\n", pid);
    return 0;
  }
  spawn_info("lib_spawn: spawn_kill(pid=%d) killing process\n", pid);
  // A signal goes out only to a child in the table that still runs. has_ended does not reap, so
  // the pid cannot pass to another process through this check.
  if (!is_our_child(pid) || has_ended(pid) != 0) {
    // Ended (or never ours): reap what is there, send nothing.
    int st;
    if (is_our_child(pid) && reap_nohang(pid, &st) != 0) forget_child(pid);
    spawn_info("lib_spawn: it was already dead\n");
    return 1;
  }
  spawn_info("lib_spawn: killing slave process, handle %d\n", pid);
  if (kill(pid, SIGKILL) != 0)
    lib_emsg("lib_spawn: *** Warning *** kill(%d) Failed, %s\n", pid, strerror(errno));
  // SIGKILL is sent once; the tries only repeat the wait. 100 sleeps of 10 ms make about a second,
  // so about five seconds in all, or one with once set.
  int tries = once ? 1 : 5;
  for (int t = 0; t < tries; t++) {
    // Each try waits up to a second for the child to go.
    for (int i = 0; i < 100; i++) {
      int st;
      int r = reap_nohang(pid, &st);
      if (r != 0) {
        forget_child(pid);
        return 1;
      }
      msleep(10);
    }
    spawn_info("lib_spawn: waitpid(%d) failed, this is normal (%s)\n", pid, "still running");
  }
  spawn_info("lib_spawn: ** Process %d resisted killing\n", pid);
  spawn_lock l;
  int i = child_find(pid);
  // Leaves the child to the sweep at the start of spawn_release_timed.
  if (i >= 0) g_children[i].later = 1;
  return 0;
}

int spawn_kill(int pid) { return spawn_kill_real(pid, 0); }

// First sweeps the children marked for later, then waits for pid and marks it too if it outlasts
// the time. It sends no signal, and the result is 1 in each case. With pid 0 it does just the
// sweep.
int spawn_release_timed(int pid, int seconds) {
  {
    spawn_lock l;
    for (int i = 0; i < g_nchildren;) {
      int st;
      if (g_children[i].later && reap_nohang(g_children[i].pid, &st) != 0) {
        child_remove(g_children[i].pid);  // the last one moves into slot i
        continue;
      }
      i++;
    }
  }
  if (pid <= 0 || !is_our_child(pid)) return 1;
  int64_t end = now_ms() + (int64_t)(seconds > 0 ? seconds : 0) * 1000;
  for (;;) {
    int st;
    if (reap_nohang(pid, &st) != 0) {
      forget_child(pid);
      return 1;
    }
    if (now_ms() >= end) break;
    msleep(100);
  }
  spawn_lock l;
  int i = child_find(pid);
  if (i >= 0) g_children[i].later = 1;
  return 1;
}

int spawn_release(int pid) { return spawn_release_timed(pid, 0); }

int spawn_later_count(void) {
  spawn_lock l;
  int n = 0;
  for (int i = 0; i < g_nchildren; i++)
    if (g_children[i].later) n++;
  return n;
}

// ---- settings --------------------------------------------------------------------

void spawn_silent(int flag) { g_silent.store(flag); }
void spawn_log_closes(int flag) { g_log_closes.store(flag); }
void spawn_set_handle_cb(spawn_handle_fn cb) { g_handle_cb.store(cb); }
void lib_spawn_noclose(int flag) { g_noclose.store(flag); }

void lib_spawn_logfile(const char *path) {
  pthread_mutex_lock(&g_guard);
  // A null or empty path leaves no log file set, and lib_spawn_logit then writes nothing.
  lib_strdup(&g_logfile, path && *path ? path : nullptr);
  pthread_mutex_unlock(&g_guard);
}

void lib_spawn_logit(const char *text) {
  if (!text) return;
  pthread_mutex_lock(&g_guard);
  if (g_logfile) {
    struct stat st;
    // A file past 100000 bytes is deleted, and the open below starts a new one; the earlier lines
    // are gone.
    if (stat(g_logfile, &st) == 0 && st.st_size > 100000) unlink(g_logfile);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and then the line is dropped.
    int fd = open(g_logfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      char stamp[32], line[1100];
      lib_logtime(stamp);
      int n = lprintf(line, "%s %s\n", stamp, text);
      if (n > 0 && write(fd, line, (size_t)n) < 0) {
        // a lost spawn log line changes nothing
      }
      close(fd);
    }
  }
  pthread_mutex_unlock(&g_guard);
}

// Call this when no thread is inside a spawn function any more, since one could still hold the
// mutex freed here. The pointer is cleared under g_guard first, so later calls do not pick up the
// old mutex. The child table is kept.
void lib_spawn_free(void) {
  pthread_mutex_lock(&g_guard);
  th_mutex *m = g_m_spawn;
  g_m_spawn = nullptr;
  lib_strdup(&g_logfile, nullptr);
  pthread_mutex_unlock(&g_guard);
  if (m) th_mutex_free(m);
}

// This and the four functions below ignore their argument and change nothing. Marking a child for
// later is done by spawn_kill_real and spawn_release_timed.
void spawn_kill_later(int pid) { (void)pid; }
void spawn_save_sk(int fd) { (void)fd; }
void spawn_close_on_exec(int fd) { (void)fd; }
void spawn_wait_freebsd(int pid) { (void)pid; }
void spawn_release_freebsd(int pid) { (void)pid; }
