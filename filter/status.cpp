// The status file "vl_velto.status" and the background thread that keeps it
// fresh while no command comes.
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

// Time of the last attempt to write, 0 until the first one. It is atomic because the background
// thread and the command loop both use it.
std::atomic<time_t> laststatuswrite{0};
int toll_veltoenabled = 0;
th_handle t = nullptr;

namespace {
time_t system_now(void) { return time(nullptr); }

const char *const STATUS_FILE = "vl_velto.status";
const char *const STATUS_NEW = "vl_velto.status.new";

// The new text is written under a name of its own and renamed over the old
// file, so a reader never sees half a file and a link planted at either
// name is replaced, never followed.
FILE *open_status_new(void) {
  unlink(STATUS_NEW);
  int fd = open(STATUS_NEW, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

char *database_text(char *buf, int size) {
  VpsInformation info;
  memset(&info, 0, sizeof info);
  // Without the engine's function, or when it reports an error, the text is (unknown) and the
  // status file is still written.
  if (pfGetVpsInformation && pfGetVpsInformation(&info) == 0) {
    info.label[sizeof info.label - 1] = 0;
    char label[sizeof info.label];
    emsg_clean(label, sizeof label, info.label);
    lprintf(buf, size, "%x-%d (%s)", info.version >> 8, (int)(info.version & 0xff), label);
  } else {
    lprintf(buf, size, "(unknown)");
  }
  return buf;
}

char *last_update_text(char *buf, int size, time_t now) {
  const char *path = "velto/lastupdate.dat";
  struct stat st;
  FILE *f = lib_fopen_regular(path, 0);
  // The time is taken from the open file, so it belongs to the same file as the word read below,
  // even if an update renames a new one into place.
  if (f && fstat(fileno(f), &st) != 0) {
    fclose(f);
    f = nullptr;
  }
  if (f) {
    char line[1000] = "";
    if (!fgets(line, 999, f)) line[0] = 0;
    fclose(f);
    stripcrlf(line);
    lprintf(buf, size, "%.1f hrs ago %s", (double)(now - st.st_mtime) / 3600.0, line);
  } else if (toll_veltoenabled) {
    lprintf(buf, size, "(none since startup)");
  } else {
    lprintf(buf, size, "(updates disabled, to use set 'g_virus_velto \"true\"')");
  }
  return buf;
}
}  // namespace

time_t (*status_now)(void) = system_now;

// 93784 seconds give "1 days 02:03:04"; a start time ahead of the clock counts as 0.
char *status_uptime(char *buf, int size, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int days = (int)(seconds / 86400);
  int rest = (int)(seconds % 86400);
  lprintf(buf, size, "%d days %.02d:%.02d:%.02d", days, rest / 3600, rest / 60 % 60, rest % 60);
  return buf;
}

// Returns 1 only when a new file is in place; 0 covers a call that came too soon as well as a
// failure.
int write_status(void) {
  if (laststatuswrite == 0) toll_veltoenabled = toll_ini_true(getconfig("g_virus_velto"));
  time_t now = status_now();
  // With the default gap of 10, a write at 100 holds back the calls up to 110, and one at 111
  // writes again.
  if (laststatuswrite + status_gap() >= now) return 0;
  if (mutex_status && !th_mutex_wait_remember(mutex_status, 15000, "vl_velto.c", 784)) {
    emsg("do_mfilter - Failed to obtain mutex after waiting 15 seconds\n");
    return 0;
  }
  dmsg("Writing status file %s\n", STATUS_FILE);
  char avg[LIB_NUM_BUF], peak[LIB_NUM_BUF], db[200], upd[1100], up[100];
  // scan_command takes the same mutex to change the counters, so the figures belong together. A
  // count of 0 must not be divided by: 3 messages in 4500 ms give 1.5 s, none gives 0.
  int n = scanned;
  lib_itoa(avg, n > 0 ? (int64_t)(scanned_bytes / n) : 0);
  lib_itoa(peak, (int64_t)scanned_pk);
  double tav = n > 0 ? scantime / 1000.0 / n : 0.0;
  double tpk = scantime_pk / 1000.0;
  database_text(db, sizeof db);
  last_update_text(upd, sizeof upd, now);
  status_uptime(up, sizeof up, (int64_t)(now - start_time));

  int ok = 0;
  FILE *f = open_status_new();
  if (f) {
    fprintf(f, "VELTO antivirus blocked %d of %d messages (max concurrent=limited to 1)\n",
            infected, n);
    fprintf(f, "\tScanned message  size: av=%s peak=%s  scantime: av=%.1fs peak=%.1fs\n", avg, peak,
            tav, tpk);
    fprintf(f, "\tvl_velto version: %s\n", VL_VELTO_VERSION);
    fprintf(f, "\tVelto engine version: %s\n", "unknown");
    fprintf(f, "\tVelto virus database version: %s\n", db);
    fprintf(f, "\tLast update run %s\n", upd);
    fprintf(f, "\tVelto scanner uptime %s\n", up);
    fprintf(f, "\tMessages stored as: failed=%d slow=%d (see %s) \n", fail, slow,
            ini_get(HELP_URL));
    // fclose comes first: text that could not be written out must stop the rename, and the old
    // file then stays.
    ok = fclose(f) == 0 && rename(STATUS_NEW, STATUS_FILE) == 0;
    if (!ok) unlink(STATUS_NEW);
  }
  if (!ok) emsg("write_status - Could not update status file");
  // Set after a failure too, so that a full disk costs one attempt per gap, not one per command.
  laststatuswrite = now;
  if (mutex_status) th_mutex_release(mutex_status);
  return ok;
}

// The gap stays below the period, 10 for 60 and 4 for 5, so that a write due in the background
// thread is not refused by write_status.
int status_gap(void) {
  int p = status_period();
  return p - 1 < 10 ? p - 1 : 10;
}

int status_period(void) {
  static std::atomic<int> period{0};
  if (!period) {
    int p = 60;
    const char *v = getenv("VL_VELTO_TEST_STATUS_PERIOD");
    if (v && atoi(v) >= 2 && atoi(v) < 60) p = atoi(v);
    period = p;
  }
  return period;
}

void *background_thread(void *arg) {
  (void)arg;
  int period = status_period();
  for (;;) {
    sleep((unsigned)period);
    // Once cleanup has begun this fails and the thread ends. After a 1 the matching end call is a
    // must, as cleanup waits for it before freeing the mutexes.
    if (!status_write_allowed_begin()) break;
    if (laststatuswrite + (period - 1) < status_now()) {
      dmsg("background thread writing status\n");
      write_status();
    }
    status_write_allowed_end();
  }
  return nullptr;
}

void start_background_thread(void) {
  t = th_new(background_thread, nullptr);
  if (!t) {
    emsg("Could not create background thread, terminating\n");
    exit(1);
  }
}
