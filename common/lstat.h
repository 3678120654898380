// Instruments: millisecond wall clock and processor clock, 300 timing
// slots with totals and peaks, a table of open handles, and (through
// lib_report.h) the report hooks and the abort.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib_report.h"

#define LSTAT_SLOTS 300

struct lstat_fig {
  int slot;
  int64_t cpu_total;  // processor time, clock ticks
  int64_t cpu_peak;
  int64_t wall_total;  // milliseconds
  int64_t wall_peak;
  int count;
};

// A caller's timing record.
struct lstat_rec {
  long cpu_start;
  uint32_t wall_start;
};

// Milliseconds since one day before the first call; wraps at 2^32, so
// differences are taken as uint32_t(after - before).
uint32_t lstat_lib_msec(void);
long lstat_my_clock(void);  // clock() of the process
// The process's and its children's user and system time in microseconds,
// kept and given back.
int64_t lstat_save_total(void);
int64_t lstat_process_cpu(void);
long lstat_cps(void);
long lstat_cpms(void);
// Tests install fake clocks; null restores the system's (and the base).
void lstat_set_clocks(int64_t (*raw_msec)(void), long (*cpu)(void));

void lstat_init(void);
void lstat_free(void);
void lstat_mutex_wait(void);
void lstat_mutex_release(void);
int lstat_start(lstat_rec *r, int slot);
int lstat_end(lstat_rec *r, int slot);
lstat_fig *lstat_get(int slot);
int lstat_n(void);
void lstat_reset(void);
void lstat_sort(void);
lstat_fig *lstat_get_sort(int n);
void lstat_disable(int flag);

// Handle counts: active only while the handle-count log is open.
int hcount_set_log(const char *path);  // 1 opened; null closes
int hcount_open_real(int h, const char *file, int line);
int hcount_close_real(int h, const char *file, int line);
#define hcount_open(h) hcount_open_real(h, __FILE__, __LINE__)
#define hcount_close(h) hcount_close_real(h, __FILE__, __LINE__)
int hcount_report(void);
int hcount_log(int h, const char *file, int line, const char *text);
int hcount_init(void);

void lib_fopen_mutex(int flag);
namespace vlc {
int stack_tot(void);
int stack_init(void);
int stack_ok(void);
int dtrace_fake(void);
}  // namespace vlc
