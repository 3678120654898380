// Timing slots, clocks, the handle-count table.
#include "lstat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/times.h>
#include <unistd.h>

#include "lib.h"
#include "thread.h"

namespace {
lstat_fig g_figs[LSTAT_SLOTS];
// Slot numbers in the order the last lstat_sort left them; only the first g_nsorted entries count.
int g_lsort[LSTAT_SLOTS];
int g_nslots = 0;
int g_nsorted = 0;
std::atomic<int> g_disabled{0};
th_mutex *g_lstat_mutex = nullptr;

// The processor clock, which tests may replace. The wall clock is the
// library's one millisecond clock, lib_msec_now, so the timing slots and
// the library's own waits read the same time.
std::atomic<long (*)(void)> g_cpu{nullptr};
std::atomic<int64_t> g_saved_total{0};
}  // namespace

// A fake wall clock goes to lib_msec_set_source, which makes the next
// reading fix a new base, so a test's first reading is one day; the real
// clocks come back with null. Every user of lib_msec_now then reads the
// fake clock too.
void lstat_set_clocks(int64_t (*raw_msec)(void), long (*cpu)(void)) {
  lib_msec_set_source(raw_msec);
  g_cpu.store(cpu);
}

uint32_t lstat_lib_msec(void) { return lib_msec_now(); }

long lstat_my_clock(void) {
  long (*f)(void) = g_cpu.load();
  return f ? f() : (long)clock();
}

// User and system time of the process and its children in microseconds.
// 64-bit product: the 32-bit one overflowed after minutes of CPU.
static int64_t process_cpu_usec(void) {
  struct tms t;
  if (times(&t) == (clock_t)-1) return 0;
  long tck = sysconf(_SC_CLK_TCK);
  if (tck <= 0) tck = 100;
  int64_t ticks = (int64_t)(unsigned long)t.tms_utime + (int64_t)(unsigned long)t.tms_stime +
                  (int64_t)(unsigned long)t.tms_cutime + (int64_t)(unsigned long)t.tms_cstime;
  // Multiplying before dividing keeps the fractions of a second: 250 ticks at 100 per second give
  // 2500000 microseconds.
  return ticks * 1000000 / tck;
}

int64_t lstat_save_total(void) {
  int64_t v = process_cpu_usec();
  g_saved_total.store(v);
  return v;
}

int64_t lstat_process_cpu(void) { return lstat_save_total(); }

long lstat_cps(void) { return (long)CLOCKS_PER_SEC; }
long lstat_cpms(void) { return (long)CLOCKS_PER_SEC / 1000; }

// ---- figures ---------------------------------------------------------------

lstat_fig *lstat_get(int slot) {
  if (slot < 0 || slot >= LSTAT_SLOTS) return nullptr;
  return &g_figs[slot];
}

int lstat_n(void) { return g_nslots; }

lstat_fig *lstat_get_sort(int n) {
  if (n < 0 || n >= g_nsorted) return nullptr;
  return &g_figs[g_lsort[n]];
}

void lstat_disable(int flag) { g_disabled.store(flag); }

// Creates the mutex once. Before this call and after lstat_free, waiting and releasing do nothing.
void lstat_init(void) {
  if (!g_lstat_mutex) g_lstat_mutex = th_mutex_new_remember("lstat", LIB_SRC_LSTAT, __LINE__);
}

void lstat_free(void) {
  th_mutex_free(g_lstat_mutex);
  g_lstat_mutex = nullptr;
}

// A failed wait goes to the abort instead of returning a code, so callers carry on as holders
// without a check.
void lstat_mutex_wait(void) {
  if (!g_lstat_mutex) return;
  if (!th_mutex_wait_remember(g_lstat_mutex, 600000, LIB_SRC_LSTAT, __LINE__)) {
    fputs("lstat_mutex_failed\n", stdout);
    fflush(stdout);
    lib_abort_real(LIB_SRC_LSTAT, __LINE__);
  }
}

void lstat_mutex_release(void) {
  if (g_lstat_mutex) th_mutex_release(g_lstat_mutex);
}

int lstat_start(lstat_rec *r, int slot) {
  if (!r || slot < 0 || slot >= LSTAT_SLOTS) return 0;
  if (g_disabled.load()) return 1;
  r->cpu_start = lstat_my_clock();
  r->wall_start = lstat_lib_msec();
  return 1;
}

// Adds the run begun by lstat_start with the same record to the slot's totals, peaks and count.
// Both clocks are read before the mutex is taken, so waiting for it is not counted as run time.
// While disabled it returns 1 and records nothing.
int lstat_end(lstat_rec *r, int slot) {
  if (!r || slot < 0 || slot >= LSTAT_SLOTS) return 0;
  if (g_disabled.load()) return 1;
  long cpu_now = lstat_my_clock();
  // Unsigned subtraction stays right across the wrap: start 4294967290 and now 10 give 16.
  uint32_t wall = (uint32_t)(lstat_lib_msec() - r->wall_start);
  // clock() is 32 bits here and wraps: a negative difference counts as the
  // current processor time.
  long cpu = cpu_now - r->cpu_start;
  if (cpu < 0) cpu = cpu_now;
  lstat_mutex_wait();
  lstat_fig *f = &g_figs[slot];
  f->slot = slot;
  f->cpu_total += cpu;
  if (cpu > f->cpu_peak) f->cpu_peak = cpu;
  f->wall_total += wall;
  if ((int64_t)wall > f->wall_peak) f->wall_peak = wall;
  f->count++;
  // One past the highest slot used so far. lstat_reset leaves it alone, so lstat_n does not fall.
  if (slot + 1 > g_nslots) g_nslots = slot + 1;
  lstat_mutex_release();
  return 1;
}

void lstat_reset(void) {
  lstat_mutex_wait();
  for (int i = 0; i < LSTAT_SLOTS; i++) {
    g_figs[i].cpu_total = g_figs[i].cpu_peak = 0;
    g_figs[i].wall_total = g_figs[i].wall_peak = 0;
    g_figs[i].count = 0;
  }
  lstat_mutex_release();
}

static int lstat_cmp(const void *a, const void *b) {
  int i = *(const int *)a, j = *(const int *)b;
  if (i < 0) lib_emsg("lstat: i is negative\n");
  if (j < 0) lib_emsg("lstat: j is negative\n");
  if (i >= LSTAT_SLOTS) lib_emsg("lstat: i is too big\n");
  if (j >= LSTAT_SLOTS) lib_emsg("lstat: j is too big\n");
  if (i < 0 || j < 0 || i >= LSTAT_SLOTS || j >= LSTAT_SLOTS) return 0;
  // Ascending by processor total, so the heaviest slot comes last. Compared rather than
  // subtracted, as a 64-bit difference need not fit the int result.
  int64_t x = g_figs[i].cpu_total, y = g_figs[j].cpu_total;
  return x < y ? -1 : x > y;
}

// Only slots with at least one run take part. The order is a snapshot: later runs change the
// figures seen through lstat_get_sort, but not their order.
void lstat_sort(void) {
  lstat_mutex_wait();
  int n = 0;
  for (int i = 0; i < g_nslots; i++)
    if (g_figs[i].count > 0) g_lsort[n++] = i;
  qsort(g_lsort, (size_t)n, sizeof g_lsort[0], lstat_cmp);
  g_nsorted = n;
  lstat_mutex_release();
}

// ---- handle counts -----------------------------------------------------------

namespace {
// The last open or close seen for one handle, which is the index. file is kept as a pointer, so it
// must outlive the table, as __FILE__ does.
struct hcount_cell {
  const char *file;
  int line;
  int open;
};
const int HCOUNT_MAX = 2000;
hcount_cell g_hc[HCOUNT_MAX];
FILE *g_hlog = nullptr;
std::atomic<int> g_hlog_busy{0};
}  // namespace

int hcount_set_log(const char *path) {
  if (g_hlog) fclose(g_hlog);
  g_hlog = nullptr;
  if (!path) return 1;
  // Appends to an existing log, and the descriptor is not passed on to programs started by exec.
  g_hlog = fopen(path, "ae");
  return g_hlog != nullptr;
}

int hcount_log(int h, const char *file, int line, const char *text) {
  if (!g_hlog) return 0;
  if (g_hlog_busy.exchange(1)) return 0;  // a report from inside a report
  char msg[600];
  // The earlier place is added only if its line differs from the reporting one, so hcount_report,
  // which passes the stored line, logs a plain "still open".
  if (h >= 0 && h < HCOUNT_MAX && g_hc[h].line != line)
    lprintf(msg, "%s was (%s:%d)", lib_nullok(text), lib_nullok(g_hc[h].file), g_hc[h].line);
  else
    ncpy(msg, lib_nullok(text));
  char stamp[40], out[900];
  lib_emsg_time(stamp, sizeof stamp);
  lprintf(out, "hcount: %d %s %d %s\n", h, lib_nullok(file), line, msg);
  fprintf(g_hlog, "%s %s", stamp, out);
  lib_emsg("%s", out);
  fflush(g_hlog);
  g_hlog_busy.store(0);
  return 1;
}

int hcount_open_real(int h, const char *file, int line) {
  if (!g_hlog) return 0;
  if (h < 0 || h >= HCOUNT_MAX) return 1;
  // Reported before the cell is overwritten, so the message can still name the earlier place.
  if (g_hc[h].open) hcount_log(h, file, line, "is already open");
  g_hc[h].file = file;
  g_hc[h].line = line;
  g_hc[h].open = 1;
  return 1;
}

int hcount_close_real(int h, const char *file, int line) {
  if (!g_hlog) return 0;
  if (h < 0 || h >= HCOUNT_MAX) return 1;
  if (!g_hc[h].open) hcount_log(h, file, line, "is already closed");
  g_hc[h].file = file;
  g_hc[h].line = line;
  g_hc[h].open = 0;
  return 1;
}

int hcount_report(void) {
  if (!g_hlog) return 0;
  int n = 0;
  for (int i = 0; i < HCOUNT_MAX; i++)
    if (g_hc[i].open) {
      hcount_log(i, g_hc[i].file, g_hc[i].line, "still open");
      n++;
    }
  return n;
}

int hcount_init(void) { return 1; }

static std::atomic<int> g_fopen_mutex{0};
void lib_fopen_mutex(int flag) { g_fopen_mutex.store(flag); }

namespace vlc {
int stack_tot(void) { return 0; }
int stack_init(void) { return 1; }
int stack_ok(void) { return 1; }
int dtrace_fake(void) { return 0; }
}  // namespace vlc
