// netprobe: drives the download and the child-process layer from the shell.
//
//   netprobe download URL DEST [SINCE]
//       If-Modified-Since = SINCE, else DEST's modification time (0 when it
//       is missing); prints "result=R changed=C" and " error=TEXT" on failure.
//   netprobe detach-wait SECS CMD
//       starts CMD detached with the reload environment (PATH and
//       LD_LIBRARY_PATH, then VELTO4DIR and VELTO4TMPDIR of this process),
//       waits SECS seconds, kills it when it has not ended, releases it;
//       prints "started= ended= code= killed= zombie=".
//   netprobe spawn-user UID GID DIR CMD
//       piped start as UID/GID in DIR; copies the child's output, or prints
//       "started=0" (the reason on standard error).
//   netprobe spawn-path CMD
//       runs CMD found along PATH and prints "code=N".
// Reports of the library go to standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_spawn.h"
#include "tcplib.h"

namespace {

int to_stderr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return r;
}

int usage() {
  fprintf(stderr,
          "usage: netprobe download URL DEST [SINCE] | detach-wait SECS CMD |\n"
          "       spawn-user UID GID DIR CMD | spawn-path CMD\n");
  return 2;
}

// 1 when /proc shows pid as a zombie.
int is_zombie(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  return p && p[1] == ' ' && p[2] == 'Z';
}

int download(int argc, char **argv) {
  if (argc < 4) return usage();
  time_t since = 0;
  if (argc > 4) {
    since = (time_t)atoll(argv[4]);
  } else {
    struct stat st;
    if (stat(argv[3], &st) == 0) since = st.st_mtime;
  }
  char err[TCP_ERRTEXT];
  int changed = -1;
  int r = tcp_download_file(argv[2], nullptr, argv[3], since, &changed, err, 1);
  if (r) {
    printf("result=%d changed=%d\n", r, changed);
  } else {
    size_t l = strlen(err);
    while (l > 0 && err[l - 1] == '\n') err[--l] = 0;
    printf("result=%d changed=%d error=%s\n", r, changed, err);
  }
  return 0;
}

int detach_wait(int argc, char **argv) {
  if (argc < 4) return usage();
  int secs = atoi(argv[2]);
  char *env[8] = {nullptr};
  int n = lib_spawn_setenv(env);
  lib_spawn_addenv(env, &n, "VELTO4DIR", spawn_mygetenv("VELTO4DIR"));
  lib_spawn_addenv(env, &n, "VELTO4TMPDIR", spawn_mygetenv("VELTO4TMPDIR"));
  int pid = 0, code = -1, ended = 0, killed = 0;
  int started = lib_detach_handle_env(argv[3], "", &pid, env);
  if (started) {
    ended = lib_detach_wait(pid, secs, &code);
    if (!ended) {
      lib_detach_kill(pid);
      killed = 1;
    }
    lib_detach_free(pid);
  }
  printf("started=%d ended=%d code=%d killed=%d zombie=%d\n", started, ended, code, killed,
         started ? is_zombie(pid) : 0);
  lib_spawn_freeenv(env, n);
  return 0;
}

int spawn_user(int argc, char **argv) {
  if (argc < 6) return usage();
  int to = -1, from = -1, pid = 0;
  char err[SPAWN_ERRTEXT];
  int r = lib_spawn_user_getpid(argv[5], nullptr, atoi(argv[2]), atoi(argv[3]), argv[4], &to,
                                &from, err, &pid);
  if (r <= 0) {
    printf("started=0\n");
    fprintf(stderr, "netprobe: %s\n", err);
    return 0;
  }
  close(to);
  char buf[4096];
  int k;
  while ((k = spawn_read(from, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)k, stdout);
  close(from);
  int code;
  lib_detach_wait(pid, 30, &code);
  return 0;
}

int spawn_path(int argc, char **argv) {
  if (argc < 3) return usage();
  char err[SPAWN_ERRTEXT];
  int code = lib_spawnv_wait_no_path(argv[2], nullptr, err, nullptr);
  printf("code=%d\n", code);
  if (code < 0 && err[0]) fprintf(stderr, "netprobe: %s", err);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  lib_set_emsg(to_stderr);
  if (getenv("NETPROBE_VERBOSE")) {
    lib_set_imsg(to_stderr);
    lib_set_dmsg(to_stderr);
  }
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "download") return download(argc, argv);
  if (cmd == "detach-wait") return detach_wait(argc, argv);
  if (cmd == "spawn-user") return spawn_user(argc, argv);
  if (cmd == "spawn-path") return spawn_path(argc, argv);
  return usage();
}
