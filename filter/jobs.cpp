// The command-line options and the one-shot jobs: version, file scan,
// mailstore scan with quarantine, database update and self test.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emsg.h"
#include "lib.h"
#include "vl_velto.h"

// Both flags act in the update job: nofinal stops it once the staged database is verified,
// nodownload makes it use the files already staged. They must stand before -update on the command
// line, because a job exits as soon as its option is reached.
int nofinal = 0;
int nodownload = 0;
const char *const usage_line =
    "Usage \"vl_velto -scan filename\" or run and send commands on stdin \"nn SCAN <msg file> "
    "<env file>\"\n";

namespace {
const int PATH_TEXT = 1000;

// Status 0 says that the job ended, not that it went well: a failed self test leaves through here
// too, so a caller has to read the output.
[[noreturn]] void job_done(void) {
  imsg("done, so exiting\n");
  fflush(stdout);
  exit(0);
}

// A job that needs a path and was given none.
[[noreturn]] void missing_argument(const char *option) {
  emsg("%s needs an argument\n", option);
  usage();
  fflush(stdout);
  exit(2);
}

// Writes a self-test file: never through a link planted at its name, never
// writable by group or others. Only a regular file of this user with no
// second name is emptied: another name planted for someone else's file
// leaves that file alone.
int write_test_file(const char *name, const char *text) {
  // O_TRUNC is left out because nothing may be emptied before the checks below. O_NONBLOCK makes a
  // FIFO without a reader fail here instead of hanging the job.
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return 0;
  }
  // The mode given to open is cut by the umask and ignored for a file left by an earlier run; this
  // sets it in both cases.
  fchmod(fd, 0644);
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return 0;
  }
  fputs(text, f);
  // The text may still sit in the buffer, so a full disk can show up only when fclose writes it
  // out.
  return fclose(f) == 0;
}

void both(int error, const char *text) {
  fputs(text, stdout);
  if (error)
    emsg("%s", text);
  else
    imsg("%s", text);
}
}  // namespace

void usage(void) { fputs(usage_line, stdout); }

// Options are taken in order and a job ends the process, so 1 comes back only when no job was
// named. Flags and unknown words merely move on to the next argument.
int do_cmdline_options(int argc, char **argv) {
  imsg("Processing command line arguments\n");
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    dmsg("arg: %s\n", a);
    if (strncmp(a, "-version", 8) == 0) {
      imsg("running \"-version\" command\n");
      version();
      job_done();
    } else if (strncmp(a, "-scan_mailstore", 15) == 0) {
      // This option has to be tested before -scan: its first five characters are the same, so in
      // the other order a mailstore would go to scan_file.
      imsg("running \"-scan\" command\n");
      if (i + 1 >= argc) missing_argument(a);
      scan_dir(argv[i + 1]);
      job_done();
    } else if (strncmp(a, "-scan", 5) == 0) {
      imsg("running \"-scan\" command\n");
      if (i + 1 >= argc) missing_argument(a);
      scan_file(argv[i + 1]);
      job_done();
    } else if (strncmp(a, "-upda", 5) == 0) {
      imsg("running \"-update\" command\n");
      run_update();
      job_done();
    } else if (strcmp(a, "-test") == 0) {
      imsg("running \"selftest\"\n");
      selftest();
      job_done();
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "/?") == 0 || strcmp(a, "--help") == 0) {
      imsg("running \"display usage\"\n");
      usage();
      job_done();
    } else if (strcmp(a, "-nofinal") == 0) {
      nofinal = 1;
    } else if (strcmp(a, "-nodownload") == 0) {
      nodownload = 1;
    } else {
      emsg("Unrecognised line parameter (%s)\n", a);
    }
  }
  return 1;
}

void version(void) {
  printf("vl_velto version %s \n", VL_VELTO_VERSION);
  init_velto();
  VpsInformation info;
  memset(&info, 0, sizeof info);
  VlErrorCode r = pfGetVpsInformation(&info);
  if (r != 0) {
    emsg("ERR: GetVpsInformation returned %d!\n", (int)r);
    return;
  }
  info.label[sizeof info.label - 1] = 0;
  // The low byte is printed in decimal and the bits above it in hex: 0x1a2b0c gives 1a2b-12.
  printf("VELTO virus database version %x-%d (%s)\n", info.version >> 8, (int)(info.version & 0xff),
         info.label);
}

void scan_file(const char *path) {
  init_velto();
  printf("Scanning %s\n", path);
  int inf = 0;
  char text[1012];
  int r = ScanMessage(path, &inf, text, sizeof text);
  // The line has the shape of a SCAN reply, with 0 in the place of the command's id; r picks the
  // word, 0 for OK, 1 for REJECT and 2 for CLEANED.
  printf("0 %s - %s\n", actions[r], text);
}

void scan_dir(const char *dir) {
  init_velto();
  printf("Scanning mailstore %s\n", dir);
  char base[PATH_TEXT];
  ncpy(base, dir);
  char *last = strrchr(base, '/');
  if (!last) last = strrchr(base, '\\');
  // One trailing separator goes, so /mail/ becomes /mail and the length passed on matches the
  // paths built below it. A lone / is kept, as it would otherwise become empty.
  if (last && last[1] == 0 && last != base) *last = 0;
  if (!scan_path_ok(base)) {
    emsg("velto: Refusing to scan %s (not a plain absolute path)\n", base);
    printf("velto: Refusing to scan %s (not a plain absolute path)\n", base);
    printf("Messages quaranteened:%d\n", 0);
    return;
  }
  printf("Messages quaranteened:%d\n", scandirs_recurse(base, (int)strlen(base), 1));
}

// Returns how many files were moved, subfolders included. baselen stays the length of the
// mailstore path at each level, which lets a file deep down find its place in the quarantine tree;
// with move 0 files are scanned but stay.
int scandirs_recurse(const char *dir, int baselen, int move) {
  int count = 0;
  int dirlen = (int)strlen(dir);
  // The quarantine tree (and any directory whose path below the mailstore
  // begins with that word) is never scanned again.
  if (dirlen > baselen && dir[baselen] == '/' && strncmp(dir + baselen + 1, "quarantine", 10) == 0)
    return 0;
  char pat[PATH_TEXT];
  if (lprintf(pat, "%s/*", dir) >= PATH_TEXT - 1) return 0;
  wild_handle *h = nullptr;
  wild_entry *e = (wild_entry *)calloc(1, sizeof *e);
  if (!e) return 0;
  for (int more = wild_first(&h, pat, e); more; more = wild_next(h, e)) {
    if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
    char path[PATH_TEXT];
    // A path that does not fit would name another file: skip it.
    if (lprintf(path, "%s/%s", dir, e->name) >= PATH_TEXT - 1) {
      emsg("Path too long, not scanned (%.300s/%.300s)\n", dir, e->name);
      continue;
    }
    // A link to a folder is not entered, so links cannot lead the walk in circles or out of the
    // mailstore; it goes to ScanMessage like a file.
    if (e->isdir && !e->islink) {
      printf("Scanning %s\n", path);
      count += scandirs_recurse(path, baselen, move);
      continue;
    }
    int inf = 0;
    char text[1012];
    ScanMessage(path, &inf, text, sizeof text);
    if (!inf || !move) continue;
    char dest[PATH_TEXT];
    // With /mail as base, baselen is 5 and /mail/bob/1.msg leaves bob/1.msg, so the target is
    // /mail/quarantine/bob/1.msg.
    const char *rel = path + baselen;
    if (*rel == '/') rel++;
    if (lprintf(dest, "%.*s/quarantine/%s", baselen, path, rel) >= PATH_TEXT - 1) {
      printf("** Failed to quarantine (%s) to (%s)\r\n", path, dest);
      continue;
    }
    // The result is not looked at: without the folder the rename fails, and the file stays where
    // it was, uncounted.
    lib_create_dir(dest, 0700);
    if (rename(path, dest) == 0) {
      printf("Quarantined to (%s)\n", dest);
      count++;
    } else {
      printf("** Failed to quarantine (%s) to (%s)\r\n", path, dest);
    }
  }
  wild_end(&h);
  free(e);
  return count;
}

void selftest(void) {
  fputs(
      "This test will:\n - dynamically load velto libraries (checking dependancies)\n - attempt "
      "to scan an infected message \n - attempt to scan a clean message...\n",
      stdout);
  imsg(
      "This test will dynamically load velto libraries and attempt to scan an infected message "
      "and clean message...\n");
  fputs("Loading velto libraries\n", stdout);
  init_velto();

  char cwd[PATH_TEXT];
  if (!getcwd(cwd, sizeof cwd)) ncpy(cwd, ".");
  // The test string is put together here so that the program file itself
  // does not carry it whole.
  char eicar[100];
  lprintf(eicar, "X5O!P%%@AP[4\\PZX54(P^)7CC)7}$%s-%s-ANTIVIRUS-TEST-FILE!$H+H*", "EICAR",
          "STANDARD");
  // The 20 extra bytes hold the slash and the longer of the two names: 999 + 1 + 17 characters and
  // the terminator make 1018.
  char path[PATH_TEXT + 20];
  lprintf(path, "%s/%s", cwd, "eicar.com");
  int inf = 0;
  char text[1012];
  if (!write_test_file("eicar.com", eicar)) {
    char msg[PATH_TEXT + 200];
    lprintf(msg, "Could not write test file %s (%s)\n", path, strerror(errno));
    both(1, msg);
    both(1, "Scanning infected email: FAILED\n");
    job_done();
  }
  int r = ScanMessage(path, &inf, text, sizeof text);
  imsg("ScanMessage result = %s (%s) scanning (%s)\n", actions[r], text, path);
  // Only 1, REJECT, passes; a message reported as CLEANED counts as a failure as well.
  if (r != 1) {
    both(1, "Scanning infected email: FAILED\n");
    job_done();
  }
  char line[1200];
  lprintf(line, "Scanning infected email : SUCCESS - %s\n", text);
  both(0, line);

  lprintf(path, "%s/%s", cwd, "testmsg_clean.txt");
  if (!write_test_file("testmsg_clean.txt",
                       "From: velto-selftest@localhost\nTo: noone\n\nSome message body\n")) {
    char msg[PATH_TEXT + 200];
    lprintf(msg, "Could not write test file %s (%s)\n", path, strerror(errno));
    both(1, msg);
    both(1, "Scanning clean email    : FAILED\n");
    job_done();
  }
  r = ScanMessage(path, &inf, text, sizeof text);
  imsg("ScanMessage result = %s (%s) scanning (%s)\n", actions[r], text, path);
  if (r != 0) {
    both(1, "Scanning clean email    : FAILED\n");
    job_done();
  }
  lprintf(line, "Scanning clean email    : SUCCESS - %s\n", text);
  both(0, line);
  unlink("testmsg_clean.txt");
  both(0, "Velto installed and working :-)\n");
}
