// libprobe COMMAND ARGS...
//   list DIR            one "name kind" line per entry (kind: dir, file, link, other)
//   webdate N           the HTTP date of time N
//   parsedate TEXT      the time of an HTTP date (0 when it is not one)
//   copy SRC DST        1 or 0 (and the error text on standard error)
//   mkdirs PATH MODE    1 or 0 (MODE in octal)
//   itoa N              the short size text of N
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.h"

static int usage(void) {
  fputs("usage: libprobe list DIR | webdate N | parsedate TEXT | copy SRC DST |"
        " mkdirs PATH MODE | itoa N\n",
        stderr);
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const char *cmd = argv[1];
  if (strcmp(cmd, "list") == 0) {
    char pat[WILD_TEXT];
    lprintf(pat, "%s/*", argv[2]);
    wild_handle *h = nullptr;
    wild_entry e;
    for (int ok = wild_first(&h, pat, &e); ok; ok = wild_next(h, &e)) {
      const char *kind = e.islink ? "link" : e.isdir ? "dir" : e.isreg ? "file" : "other";
      printf("%s %s\n", e.name, kind);
    }
    wild_end(&h);
    return 0;
  }
  if (strcmp(cmd, "webdate") == 0) {
    char buf[LIB_DATE_BUF];
    printf("%s\n", lib_web_date2((time_t)strtoll(argv[2], nullptr, 10), buf, sizeof buf));
    return 0;
  }
  if (strcmp(cmd, "parsedate") == 0) {
    printf("%lld\n", (long long)web_date_get_correct(argv[2]));
    return 0;
  }
  if (strcmp(cmd, "copy") == 0) {
    if (argc < 4) return usage();
    char err[400];
    int r = lib_file_copy(argv[2], argv[3], err);
    printf("%d\n", r);
    if (!r) fprintf(stderr, "%s\n", err);
    return 0;
  }
  if (strcmp(cmd, "mkdirs") == 0) {
    if (argc < 4) return usage();
    printf("%d\n", lib_mkdir_all(argv[2], (int)strtol(argv[3], nullptr, 8)));
    return 0;
  }
  if (strcmp(cmd, "itoa") == 0) {
    char buf[LIB_NUM_BUF];
    printf("%s\n", lib_itoa(buf, strtoll(argv[2], nullptr, 10)));
    return 0;
  }
  return usage();
}
