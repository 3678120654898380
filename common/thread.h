// Detached threads, owner-tracked recursive mutexes with time-outs in
// milliseconds (counted in whole seconds, polled every 10 ms), optional fair
// waiting queues and a pool of reusable threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// One mutex. The owner may take it again (nref counts the extra takes).
// threadid, nref and aquired are read without the system mutex by other
// threads, hence atomic; only the owner changes them.
struct th_mutex {
  char *name;                      // heap copy or null ("UNNAMED" in reports)
  std::atomic<const char *> file;  // last taker (at creation: the creator)
  std::atomic<int> line;
  pthread_mutex_t mutex;      // error-checking, not recursive
  int broken;                 // the system mutex could not be set up
  std::atomic<int> nref;      // takes beyond the first
  std::atomic<int> threadid;  // owner's thread id; 0 new, -1 released
  std::atomic<int> aquired;   // monotonic whole seconds of the take; 0 free
};

struct th_handle_cell {
  pthread_t id;
};
typedef th_handle_cell *th_handle;
typedef void *(*th_start_fn)(void *);

// Starts a detached thread running start(arg); null on failure (reported,
// the error code left in errno).
th_handle th_new(th_start_fn start, void *arg);
// Frees the handle cell and clears the caller's pointer (the thread itself
// is detached already and runs on); 1.
int th_free(th_handle *h);
int th_id(void);  // kernel thread id of the caller
int th_pid(void);
int64_t th_cpu_msec(void);
[[noreturn]] void th_exit(void);
int th_kill(th_handle h, int sig);

th_mutex *th_mutex_new_remember(const char *name, const char *file, int line);
#define th_mutex_new(name) th_mutex_new_remember(name, __FILE__, __LINE__)
int th_mutex_free(th_mutex *m);
// 1 taken, 0 not. Whole seconds: gives up when now >= start + ms / 1000, so
// any ms below 1000 is a single try.
int th_mutex_wait_remember(th_mutex *m, int ms, const char *file, int line);
#define th_mutex_wait(m, ms) th_mutex_wait_remember(m, ms, __FILE__, __LINE__)
// Gives one take back; only the owner may call it. 1.
int th_mutex_release(th_mutex *m);
// As the wait; failure is reported and aborts the process.
int th_mutex_wait_or_die_real(th_mutex *m, int ms, const char *file, int line);
#define th_mutex_wait_or_die(m, ms) th_mutex_wait_or_die_real(m, ms, __FILE__, __LINE__)

// Clock and sleep used by the waits (seconds, monotonic); tests install fake
// ones. Null restores the system's.
typedef int (*th_clock_fn)(void);
typedef void (*th_sleep_fn)(int ms);
void th_mutex_set_clock(th_clock_fn now_sec, th_sleep_fn sleep_ms);
int th_now_sec(void);

// Fair queues.
void th_mutex_queue_init(void);
int th_mutex_get_queue_real(th_mutex *m, const char *file, int line);
#define th_mutex_get_queue(m) th_mutex_get_queue_real(m, __FILE__, __LINE__)

// Thread pool. A job returning 0 ends its pool thread.
typedef int (*th_job_fn)(void *);
int th_new_reuse_th(th_job_fn fn, void *arg, th_handle *out);
int th_new_reuse(th_job_fn fn, void *arg);
int th_new_or_idle(th_job_fn fn, void *arg);
int th_orders_find(th_job_fn fn, void *arg);
int th_orders_find_th(th_job_fn fn, void *arg, th_handle *out);
void th_kill_all_threads_exit(void);
void th_init_threads(void);
int th_pool_count(void);
