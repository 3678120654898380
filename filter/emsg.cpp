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
// group or others whatever the umask allows.
FILE *open_log(const char *path, bool truncate) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, truncate ? "w" : "a");
  if (!f) close(fd);
  return f;
}

void write_line(int lvl, const char *text) {
  int taken = mutex_file ? th_mutex_wait_remember(mutex_file, 60000, "emsg.c", 120) : 0;
  if (logsize && save_name[0]) {
    struct stat st;
    if (stat(save_name, &st) == 0 && st.st_size > (off_t)logsize) emsg_reopen();
  }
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
  logfile = open_log(save_name, false);
  if (!logfile) {
    perror(save_name);
    return 0;
  }
  return 1;
}

int emsg_reopen(void) {
  if (logfile) fclose(logfile);
  logfile = open_log(save_name, true);
  if (!logfile) {
    perror(save_name);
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
