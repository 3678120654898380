// Start-up, the command loop and the line protocol with the mail server.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emsg.h"
#include "lib.h"
#include "lstat.h"
#include "vl_velto.h"

// The answer to the current command: do_command empties and fills it, command_loop sends it.
char outbf[OUTBF_SIZE];
// Indexed by the result of ScanMessage, so the order of the words is fixed: 0 accepts and 1
// rejects.
const char *const actions[3] = {"OK", "REJECT", "CLEANED"};
int scanned = 0;
int infected = 0;
double scanned_bytes = 0;
double scanned_pk = 0;
// Total and peak are in milliseconds; write_status turns them into seconds.
double scantime = 0;
double scantime_pk = 0;
time_t start_time = 0;
char tollinifile[TOLL_TEXT];
int allow_unmonitorable = 0;
th_mutex *mutex_ini = nullptr;
th_mutex *mutex_status = nullptr;

// Cuts at the first CR or LF, wherever it stands. Without one, strcspn gives the full length and
// the write only repeats the final zero. A null text is returned as it is.
char *stripcrlf(char *text) {
  if (text) text[strcspn(text, "\r\n")] = 0;
  return text;
}

// Switches the process to uid and gid; 1 only when the real ids then match both. The order is
// groups, gid, uid, because once setuid has given up root the process may no longer change its
// groups.
int become(int uid, int gid) {
  // Root's supplementary groups must not survive the switch: the user's
  // own groups take their place (just gid when it has no entry).
  if (geteuid() == 0) {
    struct passwd *pw = getpwuid((uid_t)uid);
    if (!pw || initgroups(pw->pw_name, (gid_t)gid) != 0) {
      gid_t g = (gid_t)gid;
      setgroups(1, &g);
    }
  }
  if (gid != 0 && setgid((gid_t)gid) != 0) {
    // checked below
  }
  // The outcome is judged by the id itself, not by the call. This also covers gid 0, for which
  // setgid is skipped: it passes only if the group is 0 already.
  if ((int)getgid() != gid) {
    emsg("Can't setgid to %d \n", gid);
    return 0;
  }
  if (uid != 0 && setuid((uid_t)uid) != 0) {
    // checked below
  }
  if ((int)getuid() != uid) {
    emsg("Can't setuid to %d \n", uid);
    return 0;
  }
  return 1;
}

// On failure uid and gid are left untouched.
int get_uidgid(const char *path, int *uid, int *gid) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    emsg("Can't determine tollbrook home directory \n");
    return 0;
  }
  *uid = (int)st.st_uid;
  *gid = (int)st.st_gid;
  return 1;
}

namespace {
// The stored copies of failed and slow messages go into velto/. In a
// working directory that others can write and that is not sticky, another
// user could put a folder or a link of theirs in its place: the folder is
// not made there and no copy is stored (each copy checks this again). The
// filter itself runs on and answers every message.
void check_store_folder(void) {
  struct stat st;
  char cwd[TOLL_TEXT], lcwd[700];
  if (!getcwd(cwd, sizeof cwd)) ncpy(cwd, ".");
  emsg_clean(lcwd, sizeof lcwd, cwd);
  if (stat(".", &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    emsg(
        "the working directory %s is writable by others and not sticky: failed and slow "
        "messages are not stored (chmod o-w %s)\n",
        lcwd, lcwd);
    return;
  }
  if (lstat("velto", &st) != 0 && errno == ENOENT) {
    if (mkdir("velto", 0700) == 0)
      imsg("created the folder velto/ for stored copies of failed and slow messages\n");
    else
      emsg("could not create the folder velto/ (%s): failed and slow messages are not stored\n",
           strerror(errno));
    return;
  }
  int dfd =
      S_ISLNK(st.st_mode) ? -1 : open("velto", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  char why[300];
  if (S_ISLNK(st.st_mode))
    lprintf(why, "a symbolic link");
  else if (dfd < 0)
    lprintf(why, "%s", strerror(errno));
  else if (lib_dir_private_fd(dfd, "velto/", why, sizeof why))
    why[0] = 0;
  if (dfd >= 0) close(dfd);
  if (why[0]) {
    char lwhy[sizeof why];
    emsg("the folder velto/ is refused (%s): failed and slow messages are not stored\n",
         emsg_clean(lwhy, sizeof lwhy, why));
  }
}
}  // namespace

int init(void) {
  lib_set_emsg(emsg);
  lib_set_imsg(imsg);
  lib_set_dmsg(dmsg);
  ncpy(tollinifile, "/etc/tollbrook.ini");

  int tried = 0, switched = 0, uid = 0, gid = 0;
  if (getuid() == 0) {
    char home[TOLL_TEXT];
    ncpy(home, getconfig("g_home"));
    if (get_uidgid(home, &uid, &gid) && uid != 0) {
      tried = 1;
      switched = become(uid, gid);
    }
  }
  start_time = time(nullptr);

  mutex_ini = th_mutex_new_remember("mutex_ini", "vl_velto.c", 594);
  mutex_status = th_mutex_new_remember("mutex_status", "vl_velto.c", 595);
  if (!mutex_ini || !mutex_status) {
    emsg("Could not create mutex (ini), terminating\n");
    exit(1);
  }
  emsg_init(1000000);
  emsg_open("vl_velto.log");
  ini_init();
  emsg_setlvl(ini_get(LOG_LEVEL));
  emsg_set_flush(ini_true(LOG_FLUSH));

  allow_unmonitorable = ini_true(VIRUS_ALLOW_UNMONITORABLE) ||
                        toll_ini_true(getconfig("g_virus_allow_unmonitorable"));
  if (allow_unmonitorable) imsg("Allowing unmonitorable content\n");
  if (tried) {
    imsg("Switching vl_velto to be running as same user as tollbrook uid=%d gid=%d\n", uid, gid);
    if (!switched)
      emsg("could not switch to user uid=%d check for file permission problems\n", uid);
  }
  struct stat st;
  if (lstat("vl_velto.ini", &st) != 0) {
    create_ini();
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    // An empty file is what a full disk leaves of an interrupted write; it
    // holds no setting, so the template takes its place again.
    imsg("vl_velto.ini is empty, writing the template again\n");
    if (unlink("vl_velto.ini") == 0) create_ini();
  }
  check_store_folder();
  imsg("VL_VELTO STARTED\n");
  return 1;
}

namespace {
// The background thread announces each status write here, so that the
// mutexes it uses are not freed under it at the end.
std::atomic<int> status_stopping{0};
std::atomic<int> status_busy{0};
}  // namespace

int status_write_allowed_begin(void) {
  // The flag is raised before status_stopping is read, while cleanup sets status_stopping before
  // it reads status_busy. In this order at least one side sees the other: either the thread gives
  // up or cleanup waits for it.
  status_busy = 1;
  if (status_stopping) {
    status_busy = 0;
    return 0;
  }
  return 1;
}

void status_write_allowed_end(void) { status_busy = 0; }

int cleanup(void) {
  th_free(&t);
  status_stopping = 1;
  while (status_busy) lib_msleep(10);
  th_mutex *ini = mutex_ini, *st = mutex_status;
  // The globals are cleared before the mutexes are freed, since write_status locks only when
  // mutex_status is not null.
  mutex_ini = mutex_status = nullptr;
  if (ini) th_mutex_free(ini);
  if (st) th_mutex_free(st);
  return 1;
}

int status_lock(void) { return mutex_status && th_mutex_wait(mutex_status, 15000); }

void status_unlock(int locked) {
  if (locked) th_mutex_release(mutex_status);
}

namespace {
void scan_command(const char *id, const char *msg) {
  int64_t size = lib_file_size(msg);
  uint32_t m0 = lstat_lib_msec();
  long c0 = lstat_my_clock();
  int inf = 0;
  char text[1012];
  int result = ScanMessage(msg, &inf, text, sizeof text);
  uint32_t ms = (uint32_t)(lstat_lib_msec() - m0);
  long cpu = lstat_my_clock() - c0;
  (void)cpu;

  int all_infected = !inf && ini_true(DEBUG_ALLINFECTED);
  if (all_infected) result = 1;
  int locked = status_lock();
  scanned++;
  scanned_bytes += (double)size;
  scantime += ms;
  if ((double)size > scanned_pk) scanned_pk = (double)size;
  if ((double)ms > scantime_pk) scantime_pk = ms;
  if (inf || all_infected) infected++;
  status_unlock(locked);
  lprintf(outbf, "%s %s - %s", id, actions[result], text);
  if ((result == 0 && ini_true(LOG_CLEAN)) || (result == 1 && ini_true(LOG_INFECTED))) {
    char lout[OUTBF_SIZE];
    imsg("Response - (%s)\n", emsg_clean(lout, sizeof lout, outbf));
  }
  char lpath[700];
  emsg_clean(lpath, sizeof lpath, msg);
  if (ms > 200) {
    char sz[LIB_NUM_BUF];
    imsg("velto: took %dmsec to scan message (file=%s size=%s)\n", (int)ms, lpath,
         lib_itoa(sz, size));
  }
  if (ms > 25000 && scan_path_ok(msg)) {
    char name[200];
    store_message("slow", msg, name, sizeof name);
  }
}
}  // namespace

int do_command(char *line) {
  stripcrlf(line);
  // Every word of the line is the mail server's (or whoever writes to it):
  // the log gets it with its control bytes escaped, the reply as it came.
  char lline[OUTBF_SIZE];
  dmsg("Command - %s\n", emsg_clean(lline, sizeof lline, line));
  outbf[0] = 0;
  char copy[OUTBF_SIZE];
  ncpy(copy, line);
  const char *w[4] = {"", "", "", ""};
  char *cursor = copy;
  for (int i = 0; i < 4; i++) {
    cursor += strspn(cursor, " \t\r\n");
    if (!*cursor) break;
    w[i] = cursor;
    cursor += strcspn(cursor, " \t\r\n");
    if (*cursor) *cursor++ = 0;
  }
  const char *id = w[0], *cmd = w[1], *msg = w[2], *env = w[3];
  int result;
  if (strcmp(cmd, "SCAN") == 0) {
    if (msg[0] && env[0]) {
      scan_command(id, msg);
      result = 1;
    } else {
      lprintf(outbf, "%s ERROR Incorrect number of parameters", id);
      emsg("%s ERROR Incorrect number of parameters\n", emsg_clean(lline, sizeof lline, id));
      result = 0;
    }
  } else if (strcmpnc(id, "QUIT") == 0) {
    result = -1;
  } else if (strcmpnc(id, "help") == 0 || strcmp(id, "?") == 0) {
    usage();
    result = 0;
  } else {
    const char *blank = id[0] ? " " : "";
    lprintf(outbf, "%s%sERROR Invalid command", id, blank);
    emsg("%s%sERROR Invalid command\n", emsg_clean(lline, sizeof lline, id), blank);
    result = 0;
  }
  write_status();
  return result;
}

int read_command(FILE *in, char *buf, int size) {
  int n = 0, c = 0;
  while (n < size - 1) {
    c = getc(in);
    if (c == EOF) break;
    buf[n++] = (char)c;
    if (c == '\n') break;
  }
  buf[n] = 0;
  // Only an end of input before the first character gives 0. A last line without an end of line is
  // still a command.
  if (n == 0) return 0;
  if (n == size - 1 && buf[n - 1] != '\n') {
    // The chunk filled the buffer: an end of line right after it belongs to
    // this command, not to an empty one of its own.
    c = getc(in);
    if (c == '\r') {
      // A CR is dropped together with the LF after it. Any other character is pushed back as the
      // start of the next command; one character is all that ungetc is sure to take.
      int d = getc(in);
      if (d != '\n' && d != EOF) ungetc(d, in);
    } else if (c != '\n' && c != EOF) {
      ungetc(c, in);
    }
  }
  return 1;
}

void command_loop(FILE *in, FILE *out) {
  char line[OUTBF_SIZE];
  while (read_command(in, line, sizeof line)) {
    if (do_command(line) < 0) break;
    fprintf(out, "%s\n", outbf);
    // The mail server waits for this answer, and output to a pipe would otherwise stay in the
    // buffer.
    fflush(out);
  }
}
