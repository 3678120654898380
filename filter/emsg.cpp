// The log writer. One instance per process; the main thread and the
// background thread both write through it, serialised by mutex_file.
#include "emsg.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "thread.h"

namespace {

const int MSG_BUF = 1000;

FILE *logfile = nullptr;
FILE *errfile = nullptr;  // error-only log: never opened by this program
char save_name[301];
char save_name_err[301];
long logsize = 0;
int log_lvl = 1;
int doflush = 0;
int showthread = 0;
int isdebug = 0;
int emsg_printf = 0;
th_mutex *mutex_file = nullptr;

const char *const log_names[] = {"error", "info", "debug"};
const char *const slvl[] = {"Err", "Info", "dbg"};

// Opens path for the log: created with 0644 at most, never writable by
// group or others whatever the umask allows. The working directory may be
// one that others can write, so nothing planted there is written through:
// no link is followed, a FIFO is not waited for, and only a regular file of
// this process's user with no second name is used; only such a file is
// emptied (truncate). nullptr with why filled otherwise.
FILE *open_log(const char *path, bool truncate, char *why, int size) {
  why[0] = 0;
  int fd = open(
      path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    lprintf(why, size, "%s", strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
    lprintf(why, size, "%s", strerror(errno));
  else if (!S_ISREG(st.st_mode))
    lprintf(why, size, "not a regular file, so it is not used");
  else if (st.st_uid != geteuid())
    lprintf(why, size,
            "belongs to uid %u, not to uid %u that the filter runs as, so it is not used",
            (unsigned)st.st_uid, (unsigned)geteuid());
  else if (st.st_nlink != 1)
    lprintf(why, size, "has %u names (hard links), so it is not used", (unsigned)st.st_nlink);
  else if (truncate && ftruncate(fd, 0) != 0)
    lprintf(why, size, "%s", strerror(errno));
  if (why[0]) {
    close(fd);
    return nullptr;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE *f = fdopen(fd, "a");
  if (!f) {
    lprintf(why, size, "%s", strerror(errno));
    close(fd);
  }
  return f;
}

// The log could not be used: said on standard error, never on standard
// output, which carries the replies.
void log_refused(const char *why) {
  char name[sizeof save_name];
  fprintf(stderr, "%s: %s\n", emsg_clean(name, sizeof name, save_name), why);
}

// Whether the log on disk is the file this process has open and has grown
// past the limit: a file put in its place (by someone else, or a link) is
// never emptied by the size rule.
bool log_too_big(void) {
  struct stat disk, open_st;
  if (!logfile || lstat(save_name, &disk) != 0 || !S_ISREG(disk.st_mode)) return false;
  if (fstat(fileno(logfile), &open_st) != 0) return false;
  return disk.st_dev == open_st.st_dev && disk.st_ino == open_st.st_ino &&
         disk.st_size > (off_t)logsize;
}

void write_line(int lvl, const char *text) {
  int taken = mutex_file ? th_mutex_wait_remember(mutex_file, 60000, "emsg.c", 120) : 0;
  if (logsize && save_name[0] && log_too_big()) emsg_reopen();
  if (!logfile) {
    // Standard output carries the protocol replies: a line there before the
    // log is open would be read by the mail server as the reply to its next
    // command, and every later reply would answer the wrong message.
    fputs(text, stderr);
  } else {
    char stamp[16];
    lib_logtime(stamp);
    char prefix[32] = "";
    if (showthread) lprintf(prefix, "t=%d ", th_id());
    fprintf(logfile, "%s:%s:%s %s", stamp, slvl[lvl], prefix, text);
    if (lvl == 0 && errfile) fprintf(errfile, "%s:%s:%s %s", stamp, slvl[lvl], prefix, text);
    if (lvl == 0 || doflush) {
      fflush(logfile);
      if (errfile) fflush(errfile);
    }
    if (isdebug || (emsg_printf && lvl == 0)) fputs(text, stdout);
  }
  if (taken) th_mutex_release(mutex_file);
}

int vmsg(int lvl, const char *fmt, va_list ap) {
  if (lvl > log_lvl) return 0;
  char buf[MSG_BUF];
  int need = vsnprintf(buf, sizeof buf, fmt, ap);
  if (need < 0) return 0;
  if (need >= MSG_BUF) {
    // vsnprintf has already cut the text to 999 characters.
    write_line(0, "FATAL, INMSG ERROR TOO LONG\n");
  }
  write_line(lvl, buf);
  return 1;
}

}  // namespace

int emsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vmsg(0, fmt, ap);
  va_end(ap);
  return r;
}

int imsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vmsg(1, fmt, ap);
  va_end(ap);
  return r;
}

int dmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vmsg(2, fmt, ap);
  va_end(ap);
  return r;
}

int emsg_init(long size_limit) {
  if (!mutex_file) mutex_file = th_mutex_new_remember("mutex_file", "emsg.c", 52);
  if (!mutex_file) return 0;
  int taken = th_mutex_wait_remember(mutex_file, 60000, "emsg.c", 54);
  logsize = size_limit;
  if (taken) th_mutex_release(mutex_file);
  return 1;
}

int emsg_open(const char *path) {
  ncpy(save_name, path ? path : "", 300);
  if (logfile) fclose(logfile);
  char why[200];
  logfile = open_log(save_name, false, why, sizeof why);
  if (!logfile) {
    log_refused(why);
    return 0;
  }
  return 1;
}

int emsg_reopen(void) {
  if (logfile) fclose(logfile);
  char why[200];
  logfile = open_log(save_name, true, why, sizeof why);
  if (!logfile) {
    log_refused(why);
    return 0;
  }
  return 1;
}

int emsg_setlvl(const char *word) {
  if (!word) return -1;
  for (int i = 0; i < 3; i++) {
    if (strcmp(word, log_names[i]) == 0) {
      log_lvl = i;
      dmsg("Loglvl (%.300s) %d\n", word, i);
      return i;
    }
  }
  return -1;
}

int emsg_getlvl(void) { return log_lvl; }
void emsg_set_flush(int flag) { doflush = flag; }
void emsg_showthread(int flag) { showthread = flag; }
void emsg_setdebug(int flag) { isdebug = flag; }
void emsg_setprint(int flag) { emsg_printf = flag; }
int emsg_isdebug(void) { return isdebug; }

int emsg_flush(void) {
  if (mutex_file && !th_mutex_wait_remember(mutex_file, 1000, "emsg.c", 200)) return 0;
  if (logfile) fflush(logfile);
  if (errfile) fflush(errfile);
  if (mutex_file) th_mutex_release(mutex_file);
  return 1;
}

void emsg_close(void) {
  if (logfile) fclose(logfile);
  if (errfile) fclose(errfile);
  logfile = errfile = nullptr;
}

const char *emsg_fname(void) { return save_name; }
const char *emsg_fname_err(void) { return save_name_err; }
int emsg_open_error(void) { return 1; }

char *emsg_clean(char *dest, int size, const char *text) {
  if (!dest || size < 1) return dest;
  int i = 0;
  if (text)
    for (; text[i] && i < size - 1; i++) {
      unsigned char c = (unsigned char)text[i];
      dest[i] = (c < 0x20 || c == 0x7F) ? '.' : (char)c;
    }
  dest[i] = 0;
  return dest;
}
