// A child program for the process tests. Modes:
//   fds          prints the numbers of its open descriptors beyond 0-2
//   env          prints its environment, one entry a line
//   ids          prints "uid gid groups... cwd"
//   args         prints each argument after "args" on a line of its own
//   argsto F ... writes each argument after F on a line of its own to F
//   touch NAME   creates NAME (relative to its working directory)
//   exit N       exits with N
//   segv         dies by SIGSEGV
//   sleep MS     sleeps, then exits 0
//   cat          copies standard input to standard output
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *m = argv[1];
  if (!strcmp(m, "fds")) {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return 3;
    int self = dirfd(d);
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd > 2 && fd != self) printf("%d\n", fd);
    }
    closedir(d);
    return 0;
  }
  if (!strcmp(m, "env")) {
    for (char **e = environ; *e; e++) printf("%s\n", *e);
    return 0;
  }
  if (!strcmp(m, "ids")) {
    gid_t g[64];
    int n = getgroups(64, g);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    printf("%d %d", (int)getuid(), (int)getgid());
    for (int i = 0; i < n; i++) printf(" %d", (int)g[i]);
    printf(" %s\n", cwd);
    return 0;
  }
  if (!strcmp(m, "args")) {
    for (int i = 2; i < argc; i++) printf("%s\n", argv[i]);
    return 0;
  }
  if (!strcmp(m, "argsto") && argc > 2) {
    FILE *f = fopen(argv[2], "w");
    if (!f) return 3;
    for (int i = 3; i < argc; i++) fprintf(f, "%s\n", argv[i]);
    fclose(f);
    return 0;
  }
  if (!strcmp(m, "touch") && argc > 2) {
    FILE *f = fopen(argv[2], "w");
    if (!f) return 3;
    fclose(f);
    return 0;
  }
  if (!strcmp(m, "exit") && argc > 2) return atoi(argv[2]);
  if (!strcmp(m, "segv")) {
    signal(SIGSEGV, SIG_DFL);  // past a sanitizer's own handler
    raise(SIGSEGV);
    return 0;
  }
  if (!strcmp(m, "sleep") && argc > 2) {
    int ms = atoi(argv[2]);
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    return 0;
  }
  if (!strcmp(m, "cat")) {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, (size_t)n) != n) return 4;
    return 0;
  }
  return 2;
}
