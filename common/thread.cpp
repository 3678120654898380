// Detached threads, owner-tracked mutexes, fair queues and the thread pool.
#include "thread.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib.h"

namespace {

// Whole seconds are all the waits need: the coarse clock is the cheap one.
int default_now_sec(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int)ts.tv_sec;
}

// The kernel thread id costs a system call; each thread asks once. A child
// made by fork starts with the forking thread's cache, so it is cleared.
thread_local int t_tid = 0;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void tid_after_fork(void) { t_tid = 0; }
void tid_atfork(void) { pthread_atfork(nullptr, nullptr, tid_after_fork); }

void default_sleep_ms(int ms) { lib_msleep(ms); }

std::atomic<th_clock_fn> g_now{nullptr};
std::atomic<th_sleep_fn> g_sleep{nullptr};

// The pointer is loaded once into a local, so the null test and the call use the same hook even
// when th_mutex_set_clock swaps it in between.
void th_sleep(int ms) {
  th_sleep_fn f = g_sleep.load();
  (f ? f : default_sleep_ms)(ms);
}

const char *mname(const th_mutex *m) { return m && m->name ? m->name : "UNNAMED"; }

char *errtext(int code, char *buf, int size) { return vlc::system_error(code, buf, size); }

}  // namespace

void th_mutex_set_clock(th_clock_fn now_sec, th_sleep_fn sleep_ms) {
  g_now.store(now_sec);
  g_sleep.store(sleep_ms);
}

int th_now_sec(void) {
  th_clock_fn f = g_now.load();
  return (f ? f : default_now_sec)();
}

// ---- threads -----------------------------------------------------------------

th_handle th_new(th_start_fn start, void *arg) {
  // Owns the handle cell until it returns it: each failure path frees the cell. errno is set as
  // the last step there, so that reporting and freeing cannot overwrite the code the caller reads.
  char err[120];
  th_handle h = (th_handle)calloc(1, sizeof *h);
  if (!h) {
    lib_emsg("Thread creation failed r=%d %s\n", ENOMEM, errtext(ENOMEM, err, sizeof err));
    errno = ENOMEM;
    return nullptr;
  }
  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r != 0) {
    lib_emsg("Thread creation failed r=%d %s\n", r, errtext(r, err, sizeof err));
    free(h);
    errno = r;
    return nullptr;
  }
  r = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  if (r != 0) lib_emsg("Thread setscope failed %s\n", errtext(r, err, sizeof err));
  r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (r != 0) lib_emsg("Thread setdetachstate failed %s\n", errtext(r, err, sizeof err));
  r = pthread_create(&h->id, &attr, start, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    lib_emsg("Thread creation failed r=%d %s\n", r, errtext(r, err, sizeof err));
    free(h);
    errno = r;
    return nullptr;
  }
  return h;
}

int th_free(th_handle *h) {
  // The thread was started detached: detaching it again is undefined, and
  // an ended thread's id may already name another thread. Only the cell goes.
  if (h) {
    free(*h);
    *h = nullptr;
  }
  return 1;
}

int th_id(void) {
  if (t_tid == 0) {
    // The fork handler is registered before the first id is cached. A child that kept the parent's
    // cached id would pass the owner test in th_mutex_wait_remember for mutexes taken under that
    // id.
    pthread_once(&g_atfork_once, tid_atfork);
    t_tid = (int)gettid();
  }
  return t_tid;
}
int th_pid(void) { return (int)getpid(); }

int64_t th_cpu_msec(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  // Widened to 64 bits before the multiplication. 2 s and 345678901 ns give 2000 + 345 = 2345; the
  // rest of the millisecond is cut off.
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void th_exit(void) { pthread_exit(nullptr); }

int th_kill(th_handle h, int sig) {
  if (!h) return 0;
  return pthread_kill(h->id, sig) == 0;
}

// ---- mutexes -----------------------------------------------------------------

th_mutex *th_mutex_new_remember(const char *name, const char *file, int line) {
  // The empty parentheses zero the fields, so a new mutex starts with threadid 0, which equals no
  // caller's thread id, and with nref, aquired and broken at 0.
  th_mutex *m = new (std::nothrow) th_mutex();
  if (!m) return nullptr;
  m->name = name ? strdup(name) : nullptr;
  m->file.store(file, std::memory_order_relaxed);
  m->line.store(line, std::memory_order_relaxed);
  pthread_mutexattr_t attr;
  int r = pthread_mutexattr_init(&attr);
  if (r == 0) {
    // Error-checking (still not recursive: the owner count does that), so a
    // release of a mutex that is not held fails instead of corrupting it.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    r = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (r != 0) {
    char err[120];
    lib_emsg("Mutex init failed %s\n", errtext(r, err, sizeof err));
    m->broken = 1;  // waits on it answer 0
  }
  return m;
}

int th_mutex_free(th_mutex *m) {
  if (!m) return 0;
  // The system mutex exists only when broken is 0. Nobody may hold the mutex or wait on it here,
  // as the fields are released right after.
  if (!m->broken) pthread_mutex_destroy(&m->mutex);
  free(m->name);
  delete m;
  return 1;
}

// Records the new owner; call it only straight after a successful trylock. file is stored as a
// bare pointer, so it has to stay valid as long as the mutex may be reported, which a __FILE__
// literal does.
static void took(th_mutex *m, int me, const char *file, int line) {
  m->aquired.store(th_now_sec(), std::memory_order_relaxed);
  m->threadid.store(me, std::memory_order_relaxed);
  m->nref.store(0, std::memory_order_relaxed);
  m->file.store(file, std::memory_order_relaxed);
  m->line.store(line, std::memory_order_relaxed);
}

int th_mutex_wait_remember(th_mutex *m, int ms, const char *file, int line) {
  if (!m || m->broken) return 0;
  int me = th_id();
  // A relaxed read is enough: only the calling thread ever stores its own id here, so a match
  // means it already owns the mutex. A repeated take leaves file, line and aquired as the first
  // take set them.
  if (m->threadid.load(std::memory_order_relaxed) == me) {
    m->nref.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  int r = pthread_mutex_trylock(&m->mutex);
  if (r == 0) {
    took(m, me, file, line);
    return 1;
  }
  if (r != EBUSY) return 0;
  // The time-out counts in whole seconds: below 1000 ms this is one try.
  int start = th_now_sec();
  int secs = ms > 0 ? ms / 1000 : 0;
  for (;;) {
    // With ms = 2500 secs is 2: a wait begun at clock second 100 gives up once the clock reads
    // 102. As the start may fall late within second 100, the real wait can be little more than one
    // second.
    if (th_now_sec() - start >= secs) return 0;
    r = pthread_mutex_trylock(&m->mutex);
    if (r == 0) {
      took(m, me, file, line);
      return 1;
    }
    if (r != EBUSY) return 0;
    th_sleep(10);
  }
}

int th_mutex_release(th_mutex *m) {
  if (!m) return 0;
  // Three takes by one owner leave nref at 2: two releases count it down to 0 and the third one
  // really unlocks.
  if (m->nref.load(std::memory_order_relaxed) > 0) {
    m->nref.fetch_sub(1, std::memory_order_relaxed);
    return 1;
  }
  // Clear the owner before the unlock: afterwards the fields belong to the
  // next owner.
  m->threadid.store(-1, std::memory_order_relaxed);
  m->aquired.store(0, std::memory_order_relaxed);
  if (m->broken || pthread_mutex_unlock(&m->mutex) != 0) lib_abort_real(LIB_SRC_THREAD, 396);
  return 1;
}

int th_mutex_wait_or_die_real(th_mutex *m, int ms, const char *file, int line) {
  if (th_mutex_wait_remember(m, ms, file, line)) return 1;
  lib_emsg(
      "Mutex wait or die failed: name(%s), called by(%s:%d), held by(%s:%d), threadid(%d), "
      "nref(%d)",
      mname(m), file ? file : "", line, m ? lib_nullok(m->file.load()) : "", m ? m->line.load() : 0,
      m ? m->threadid.load() : 0, m ? m->nref.load() : 0);
  lib_abort_real(LIB_SRC_THREAD, __LINE__);
}

// ---- fair queues -------------------------------------------------------------

namespace {
// The waiting line of one mutex: ids holds thread ids in order of arrival, with ids[0] next in
// turn. An entry stays in g_queues when its line runs empty and is found again by the mutex's
// address.
struct th_queue {
  th_mutex *m;
  int *ids;
  int n;
  int cap;
};
th_mutex *g_mutex_queue = nullptr;
th_queue *g_queues = nullptr;
int g_nqueues = 0, g_capqueues = 0;
std::atomic<int> g_queue_ready{0};

// Called under "mutex_queue".
th_queue *queue_of(th_mutex *m) {
  for (int i = 0; i < g_nqueues; i++)
    if (g_queues[i].m == m) return &g_queues[i];
  if (g_nqueues == g_capqueues) {
    int cap = g_capqueues + g_capqueues / 2;
    th_queue *q = (th_queue *)realloc(g_queues, sizeof *q * (size_t)cap);
    if (!q) return nullptr;
    g_queues = q;
    g_capqueues = cap;
  }
  th_queue *q = &g_queues[g_nqueues++];
  q->m = m;
  q->n = 0;
  q->cap = 16;
  q->ids = (int *)malloc(sizeof(int) * 16);
  if (!q->ids) {
    g_nqueues--;
    return nullptr;
  }
  return q;
}

// Answers 0 when the line cannot grow. The caller then stays unlisted and tries to join again on
// its next round.
int queue_join(th_queue *q, int me) {
  if (q->n == q->cap) {
    int cap = q->cap + q->cap / 2;
    int *ids = (int *)realloc(q->ids, sizeof(int) * (size_t)cap);
    if (!ids) return 0;
    q->ids = ids;
    q->cap = cap;
  }
  q->ids[q->n++] = me;
  return 1;
}

void queue_leave(th_queue *q, int me) {
  for (int i = 0; i < q->n; i++)
    if (q->ids[i] == me) {
      // Closes the gap and keeps the order: leaving as 8 from 7, 8, 9 has i = 1, moves one id and
      // leaves 7, 9.
      memmove(q->ids + i, q->ids + i + 1, sizeof(int) * (size_t)(q->n - i - 1));
      q->n--;
      return;
    }
}
}  // namespace

void th_mutex_queue_init(void) {
  if (g_queue_ready.load()) {
    lib_emsg("th_mutex_queue_init called twice");
    lib_abort_real(LIB_SRC_THREAD, __LINE__);
  }
  g_mutex_queue = th_mutex_new_remember("mutex_queue", LIB_SRC_THREAD, __LINE__);
  g_capqueues = 16;
  g_queues = (th_queue *)calloc((size_t)g_capqueues, sizeof *g_queues);
  // Set last, so a thread that sees the flag also sees the mutex and the table.
  g_queue_ready.store(1);
}

// Each round checks whether the caller is first in line, and only then waits on m for up to a
// second. A caller that fails joins the line once and keeps going round; one that gets m at its
// first attempt never enters the line.
int th_mutex_get_queue_real(th_mutex *m, const char *file, int line) {
  if (!g_queue_ready.load()) {
    lib_emsg("th_mutex_queue_init not called");
    lib_abort_real(LIB_SRC_THREAD, __LINE__);
  }
  if (!m) return 0;
  int me = th_id();
  int joined = 0;
  for (;;) {
    th_mutex_wait_or_die_real(g_mutex_queue, 600000, LIB_SRC_THREAD, __LINE__);
    th_queue *q = queue_of(m);
    int first = !q || q->n == 0 || q->ids[0] == me;
    // Released before the wait on m, or nobody could join or leave a line meanwhile. The answer in
    // first may therefore be outdated: two threads can both find the line empty, and m itself
    // decides between them.
    th_mutex_release(g_mutex_queue);
    if (first && th_mutex_wait_remember(m, 1000, file, line)) {
      if (joined) {
        th_mutex_wait_or_die_real(g_mutex_queue, 600000, LIB_SRC_THREAD, __LINE__);
        if ((q = queue_of(m)) != nullptr) queue_leave(q, me);
        th_mutex_release(g_mutex_queue);
      }
      return 1;
    }
    if (!joined) {
      th_mutex_wait_or_die_real(g_mutex_queue, 600000, LIB_SRC_THREAD, __LINE__);
      if ((q = queue_of(m)) != nullptr) joined = queue_join(q, me);
      th_mutex_release(g_mutex_queue);
    }
    if (!first) th_sleep(1000);
    // Give up when the current owner has held the mutex for more than two
    // minutes: something is stuck.
    int held = m->aquired.load(std::memory_order_relaxed);
    // Measured from the owner's first take, and afresh for each new owner. Held since second 1000,
    // the mutex is still tolerated at 1120 and the process aborts at 1121.
    if (held != 0 && th_now_sec() - held > 120) {
      lib_emsg(
          "Mutex get queue failed: name(%s), called by(%s:%d), held by(%s:%d), "
          "threadid(%d), nref(%d), aquired (%d)",
          mname(m), file ? file : "", line, lib_nullok(m->file.load()), m->line.load(),
          m->threadid.load(), m->nref.load(), held);
      lib_abort_real(LIB_SRC_THREAD, __LINE__);
    }
  }
}

// ---- thread pool -------------------------------------------------------------

namespace {
struct th_orders {
  void *arg;
  th_handle h;
  th_job_fn fn;
  int exit_after;
};
// A pool thread's own record, allocated and deleted by that thread. go is 1 when new orders are in
// ord; listed tells whether the node is on g_idle and changes only under "reuse".
struct pool_node {
  std::atomic<int> go;
  th_orders ord;
  pool_node *next;
  int listed;
};
// Lives on the starter's stack. copied is 0 while the new thread still needs it, 1 once the orders
// are copied, -1 when the thread had no memory for its node.
struct pool_start {
  th_orders ord;
  std::atomic<int> copied;
};

pthread_once_t g_reuse_once = PTHREAD_ONCE_INIT;
th_mutex *g_reuse = nullptr;
pool_node *g_idle = nullptr;  // newest first, under "reuse"
std::atomic<int> g_pool_count{0};
std::atomic<int> g_kill_all{0};

void reuse_create(void) { g_reuse = th_mutex_new_remember("reuse", LIB_SRC_THREAD, __LINE__); }

void reuse_take(void) {
  pthread_once(&g_reuse_once, reuse_create);
  if (!th_mutex_wait_remember(g_reuse, 600000, LIB_SRC_THREAD, __LINE__)) {
    lib_emsg("Cannot get mutex, fatal problem, dieing for reuse\n");
    lib_abort_real(LIB_SRC_THREAD, __LINE__);
  }
}

int end_job(void *) { return 0; }

// Under "reuse": hands a job to the newest idle thread.
int hand_job(th_job_fn fn, void *arg, int exit_after, th_handle *out) {
  pool_node *n = g_idle;
  if (!n) return 0;
  g_idle = n->next;
  n->listed = 0;
  n->ord.fn = fn;
  n->ord.arg = arg;
  n->ord.exit_after = exit_after;
  // Read before go is set: from then on the thread may run the job, end, and free both node and
  // handle cell.
  if (out) *out = n->ord.h;
  // The release store pairs with the acquire load in pool_loop, so the thread that sees 1 also
  // sees the orders written above.
  n->go.store(1, std::memory_order_release);
  return 1;
}

void *pool_loop(void *p) {
  pool_start *st = (pool_start *)p;
  reuse_take();  // waits until the starter has stored the handle
  th_mutex_release(g_reuse);
  pool_node *me = new (std::nothrow) pool_node();
  if (!me) {
    st->copied.store(-1);
    return nullptr;
  }
  me->ord = st->ord;
  st->copied.store(1);  // the starter's record is gone from here on
  g_pool_count.fetch_add(1);
  for (;;) {
    if (g_kill_all.load()) break;
    int r = me->ord.fn(me->ord.arg);
    if (r == 0 || me->ord.exit_after) break;
    reuse_take();
    // Must be cleared before "reuse" is released. Once the node is listed hand_job may set go to
    // 1, and a later reset would lose that job.
    me->go.store(0);
    me->next = g_idle;
    me->listed = 1;
    g_idle = me;
    th_mutex_release(g_reuse);
    int left = 0;
    while (!me->go.load(std::memory_order_acquire)) {
      if (g_kill_all.load()) {
        reuse_take();
        // Checked again under "reuse", since hand_job may have unlinked the node just before. In
        // that case go is already 1 and the waiting loop ends by itself.
        if (me->listed) {  // nobody handed us a job: leave the idle list
          pool_node **pp = &g_idle;
          while (*pp && *pp != me) pp = &(*pp)->next;
          if (*pp) *pp = me->next;
          me->listed = 0;
          left = 1;
        }
        th_mutex_release(g_reuse);
        if (left) break;
      }
      th_sleep(100);
    }
    if (left) break;
  }
  g_pool_count.fetch_sub(1);
  // The thread frees its own handle cell. A handle given out by the pool calls is thus borrowed:
  // the receiver must not free it, nor use it once the thread has ended.
  th_free(&me->ord.h);
  delete me;
  return nullptr;
}

struct once_job {
  th_job_fn fn;
  void *arg;
};

void *once_loop(void *p) {
  // Copied and freed before the job runs, so the record is not lost when the job ends its thread
  // through th_exit.
  once_job j = *(once_job *)p;
  free(p);
  j.fn(j.arg);
  return nullptr;
}
}  // namespace

// Uses idle threads only and answers 0 when there is none. With exit_after at 0 the thread goes
// back to the idle list when the job returns non-zero.
int th_orders_find_th(th_job_fn fn, void *arg, th_handle *out) {
  if (!fn || g_kill_all.load()) return 0;
  reuse_take();
  int r = hand_job(fn, arg, 0, out);
  th_mutex_release(g_reuse);
  return r;
}

int th_orders_find(th_job_fn fn, void *arg) { return th_orders_find_th(fn, arg, nullptr); }

int th_new_reuse_th(th_job_fn fn, void *arg, th_handle *out) {
  if (!fn) return 0;
  if (th_orders_find_th(fn, arg, out)) return 1;
  pool_start st;
  st.ord.arg = arg;
  st.ord.fn = fn;
  st.ord.exit_after = 0;
  st.ord.h = nullptr;
  st.copied.store(0);
  // Held across the start: the new thread blocks in its first reuse_take until st.ord.h is filled
  // in, and so never copies a null handle.
  reuse_take();
  th_handle h = th_new(pool_loop, &st);
  if (!h) {
    th_mutex_release(g_reuse);
    return 0;
  }
  st.ord.h = h;
  if (out) *out = h;
  th_mutex_release(g_reuse);
  while (st.copied.load() == 0) th_sleep(1);
  return 1;
}

int th_new_reuse(th_job_fn fn, void *arg) { return th_new_reuse_th(fn, arg, nullptr); }

// The job's result does not matter here: an idle thread gets exit_after = 1 and ends after this
// job, and a fresh thread runs once_loop, outside the pool and its count.
int th_new_or_idle(th_job_fn fn, void *arg) {
  if (!fn) return 0;
  if (!g_kill_all.load()) {
    reuse_take();
    int r = hand_job(fn, arg, 1, nullptr);
    th_mutex_release(g_reuse);
    if (r) return 1;
  }
  once_job *j = (once_job *)malloc(sizeof *j);
  if (!j) return 0;
  j->fn = fn;
  j->arg = arg;
  th_handle h = th_new(once_loop, j);
  if (!h) {
    free(j);
    return 0;
  }
  th_free(&h);
  return 1;
}

void th_kill_all_threads_exit(void) {
  // Raised before the idle list is emptied. A thread that finishes its job later may still list
  // itself, but then sees the flag in its waiting loop and takes itself off.
  g_kill_all.store(1);
  reuse_take();
  while (hand_job(end_job, nullptr, 1, nullptr)) {
  }
  th_mutex_release(g_reuse);
  // Waits at most 25 * 40 = 1000 ms, so threads busy with a long job may still be running on
  // return.
  for (int i = 0; i < 25 && g_pool_count.load() > 0; i++) th_sleep(40);
}

// Forgets the idle list without waking the threads on it, which could then get no more jobs. Call
// it when no pool thread is left.
void th_init_threads(void) {
  reuse_take();
  g_idle = nullptr;
  th_mutex_release(g_reuse);
  g_pool_count.store(0);
  g_kill_all.store(0);
}

// Counts busy and idle pool threads alike. A new thread adds itself only after releasing its
// starter, so the count may lag briefly behind th_new_reuse.
int th_pool_count(void) { return g_pool_count.load(); }
