// Owner-tracked mutexes, detached threads, fair queues and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "lib.h"
#include "thread.h"

namespace {

// A clock that only moves when someone sleeps on it.
std::atomic<int64_t> g_fake_ms{0};
// Lets a test check how often a wait slept, and so tell an immediate answer from one after a
// time-out.
std::atomic<int> g_sleeps{0};
// Truncates to whole seconds: 1000999 ms is still second 1000. The time-out table below depends on
// this.
int fake_now(void) { return (int)(g_fake_ms.load() / 1000); }
void fake_sleep(int ms) {
  g_sleeps++;
  g_fake_ms += ms;
}
// For tests with several threads: fake time, but a short real pause so the
// others run.
void fake_sleep_yield(int ms) {
  g_sleeps++;
  g_fake_ms += ms;
  usleep(200);
}

// Installs the fake clock for the whole process and clears both hooks when it goes out of scope,
// so only one may be alive at a time. Each new one restarts the time and the sleep count.
struct FakeClock {
  explicit FakeClock(int64_t start_ms, th_sleep_fn s = fake_sleep) {
    g_fake_ms = start_ms;
    g_sleeps = 0;
    th_mutex_set_clock(fake_now, s);
  }
  ~FakeClock() { th_mutex_set_clock(nullptr, nullptr); }
};

// Holds a mutex on its own thread until told to let go.
struct Holder {
  th_mutex *m;
  std::atomic<int> state{0};  // 1 holding, 2 let go
  std::thread t;
  // Returns only once the thread reports that it holds the mutex, so the caller can count on it
  // being owned by someone else. The thread uses this object through its this pointer, so the
  // object must stay where it is until the join.
  explicit Holder(th_mutex *mm) : m(mm) {
    t = std::thread([this] {
      if (!th_mutex_wait(m, 1000)) return;
      state = 1;
      while (state.load() != 2) usleep(100);
      // Released on the thread that took it, because the mutex keeps track of its owner.
      th_mutex_release(m);
    });
    while (state.load() != 1) usleep(100);
  }
  ~Holder() {
    // After the join the thread no longer touches m, so the mutex may be freed once the Holder is
    // gone.
    state = 2;
    t.join();
  }
};

// Death tests match their pattern against the child's stderr, so the library's messages have to be
// sent there.
int stderr_hook(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  return 1;
}

void abort_line_hook(const char *file, int line) { fprintf(stderr, "abort at %s:%d\n", file, line); }

// A file that cannot be opened gives an empty string, which the caller's search then reports as
// text not found.
std::string read_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives a test a working directory of its own, because the library writes startstop.log into the
// current one.
class TempCwd {
 public:
  TempCwd() {
    char tmpl[] = "/tmp/vlthreadXXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!getcwd(old_, sizeof old_)) old_[0] = 0;
    // An empty dir_ marks the failure; the constructor cannot return one, so a test checks dir()
    // itself.
    if (chdir(dir_.c_str()) != 0) dir_.clear();
  }
  ~TempCwd() {
    // The old directory is entered again before the temporary one is removed. The empty branches
    // here and below use up results that nothing could be done about in a destructor.
    if (chdir(old_) != 0) {
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  char old_[4096];
};

}  // namespace

TEST(ThMutex, NullMutexAnswersZeroWithoutWaiting) {
  FakeClock clock(5000);
  EXPECT_EQ(0, th_mutex_wait(nullptr, 15000));
  // A zero count shows that the answer came at once and not after the 15 seconds asked for.
  EXPECT_EQ(0, g_sleeps.load());
  EXPECT_EQ(0, th_mutex_release(nullptr));
}

TEST(ThMutex, CreationRecordsNameAndCreator) {
  th_mutex *m = th_mutex_new_remember("ini", "vl_velto.c", 594);
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("ini", m->name);
  EXPECT_STREQ("vl_velto.c", m->file.load());
  EXPECT_EQ(594, m->line.load());
  // 0 means not taken yet; after a full release the field holds -1 instead, as the next test
  // checks.
  EXPECT_EQ(0, m->threadid.load());
  EXPECT_EQ(0, m->nref.load());
  EXPECT_EQ(0, m->aquired.load());
  EXPECT_EQ(1, th_mutex_free(m));
  EXPECT_EQ(0, th_mutex_free(nullptr));
}

TEST(ThMutex, OwnerNestsAndThirdReleaseFreesIt) {
  th_mutex *m = th_mutex_new("nest");
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, th_mutex_wait_remember(m, 500, "a.c", 10 + i));
  EXPECT_EQ(th_id(), m->threadid.load());
  // nref counts the takes beyond the first, so three takes give 2. The first two releases only
  // lower it, and the third gives the mutex up.
  EXPECT_EQ(2, m->nref.load());
  EXPECT_STREQ("a.c", m->file.load());
  EXPECT_EQ(10, m->line.load());  // a nested take does not move the taker
  EXPECT_NE(0, m->aquired.load());
  EXPECT_EQ(1, th_mutex_release(m));
  EXPECT_EQ(1, th_mutex_release(m));
  EXPECT_EQ(th_id(), m->threadid.load());
  EXPECT_EQ(1, th_mutex_release(m));
  EXPECT_EQ(-1, m->threadid.load());
  EXPECT_EQ(0, m->aquired.load());
  // Free for another thread now.
  int got = 0;
  std::thread([&] {
    got = th_mutex_wait(m, 500);
    if (got) th_mutex_release(m);
  }).join();
  EXPECT_EQ(1, got);
  th_mutex_free(m);
}

TEST(ThMutexDeathTest, ReleaseOfAFreeMutexAbortsAtLine396) {
  // Forked child: it writes its abort report into our working directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempCwd cwd;
  ASSERT_FALSE(cwd.dir().empty());
  th_mutex *m = th_mutex_new("twice");
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, th_mutex_wait(m, 500));
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, th_mutex_release(m));
  // The "fast" style forks right here, so the child inherits the mutex already released three
  // times and the directory made above. A style that runs the test again from its start would
  // create another directory, and the log would not be found in this one. The backslashes make the
  // dots in the pattern match literally.
  EXPECT_DEATH(
      {
        lib_abort_do2(abort_line_hook);
        th_mutex_release(m);
      },
      "abort at \\.\\./\\.\\./brel/thread\\.c:396");
  std::string log = read_text(cwd.dir() + "/startstop.log");
  EXPECT_NE(std::string::npos, log.find("lib_abort called ../../brel/thread.c:396 ")) << log;
  th_mutex_free(m);
}

// Whole-second time-outs on a mutex another thread holds throughout.
TEST(ThMutex, TimeoutCountsWholeSecondsOnTheClock) {
  // The limit is cut to whole seconds and compared with a clock that also shows only whole
  // seconds. 999 ms therefore means one try without sleeping. 2000 ms from phase 0 takes 200
  // sleeps, but from phase 999 second 1002 is only 1001 ms away, which is 101 sleeps. A wait can
  // thus be almost a second shorter than asked.
  struct Row {
    int ms;
    int phase_ms;     // where in its second the wait starts
    int sleeps;       // 10 ms sleeps before giving up
    int giveup_secs;  // whole seconds after the start second
  } rows[] = {
      {0, 0, 0, 0},          {500, 0, 0, 0},        {999, 999, 0, 0},
      {1000, 0, 100, 1},     {1000, 999, 1, 1},     {2000, 999, 101, 2},
      {2000, 0, 200, 2},     {15000, 0, 1500, 15},  {15000, 999, 1401, 15},
      {-5, 0, 0, 0},
  };
  th_mutex *m = th_mutex_new("held");
  {
    // Taken before the fake clock is installed, so the holder's own wait neither uses the fake
    // time nor adds to the sleep count.
    Holder h(m);
    for (const Row &r : rows) {
      const int64_t s = 1000;  // start second
      FakeClock clock(s * 1000 + r.phase_ms);
      EXPECT_EQ(0, th_mutex_wait(m, r.ms)) << r.ms;
      EXPECT_EQ(r.sleeps, g_sleeps.load()) << r.ms << " ms from +" << r.phase_ms;
      EXPECT_EQ(s + r.giveup_secs, g_fake_ms.load() / 1000) << r.ms << " ms from +" << r.phase_ms;
      // A wait that gave up must not have entered the caller as owner.
      EXPECT_NE(th_id(), m->threadid.load());
    }
  }  // the holder lets go before the mutex is freed
  th_mutex_free(m);
}

TEST(ThMutex, WaiterGetsItWhenTheOwnerLetsGo) {
  th_mutex *m = th_mutex_new("handoff");
  ASSERT_EQ(1, th_mutex_wait(m, 500));
  ASSERT_EQ(1, th_mutex_wait(m, 500));  // nested
  std::atomic<int> got{-1};
  std::thread t([&] {
    got = th_mutex_wait_remember(m, 15000, "w.c", 7);
    if (got == 1) {
      EXPECT_EQ(th_id(), m->threadid.load());
      EXPECT_EQ(0, m->nref.load());
      EXPECT_EQ(7, m->line.load());
      th_mutex_release(m);
    }
  });
  // Real time for the waiter to start waiting. Its limit of 15 seconds is far longer than the
  // pauses here, so got stays -1 until it has the mutex.
  usleep(50000);
  th_mutex_release(m);  // still held once
  usleep(50000);
  EXPECT_EQ(-1, got.load());
  th_mutex_release(m);
  t.join();
  EXPECT_EQ(1, got.load());
  th_mutex_free(m);
}

// The release must not write the owner fields after the unlock: they then
// belong to the next owner.
TEST(ThMutex, HandoffNeverClobbersTheNextOwner) {
  th_mutex *m = th_mutex_new("pingpong");
  std::atomic<int> bad{0};
  // Two threads pass the mutex back and forth, 20000 takes each. A late write by the previous
  // owner would show up here as a foreign or cleared id, or as a time of 0.
  auto worker = [&] {
    for (int i = 0; i < 20000; i++) {
      if (!th_mutex_wait(m, 15000)) {
        bad++;
        continue;
      }
      if (m->threadid.load() != th_id() || m->aquired.load() == 0 || m->nref.load() != 0) bad++;
      th_mutex_release(m);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(-1, m->threadid.load());
  th_mutex_free(m);
}

TEST(ThMutexDeathTest, WaitOrDieReportsTheHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  th_mutex *m = th_mutex_new_remember(nullptr, "maker.c", 1);
  // The statement runs in a child process, so its directory and hook do not reach this one. 500 ms
  // is less than a whole second, so the wait fails on its first try. A null name is reported as
  // UNNAMED, and the nref of 0 says the holder took the mutex once.
  EXPECT_DEATH(
      {
        TempCwd cwd;
        lib_set_emsg(stderr_hook);
        Holder h(m);
        th_mutex_wait_or_die_real(m, 500, "caller.c", 42);
      },
      "Mutex wait or die failed: name\\(UNNAMED\\), called by\\(caller\\.c:42\\), held by\\(.*\\), "
      "threadid\\([0-9]+\\), nref\\(0\\)");
  th_mutex_free(m);
}

// stage leads both sides through the test: 1 says the thread runs, 2 lets it go on, 3 says it got
// past the release of its handle. Until 2 the thread stays alive, which the attribute query needs,
// since the id of a detached thread is not valid after it ends.
TEST(ThNew, StartsADetachedThreadAndFreeLeavesItRunning) {
  std::atomic<int> stage{0};
  th_handle h = th_new(
      [](void *p) -> void * {
        auto *st = (std::atomic<int> *)p;
        st->store(1);
        while (st->load() != 2) usleep(100);
        st->store(3);
        return nullptr;
      },
      &stage);
  ASSERT_NE(nullptr, h);
  while (stage.load() != 1) usleep(100);
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_getattr_np(h->id, &attr));
  int detach = -1, scope = -1;
  pthread_attr_getdetachstate(&attr, &detach);
  pthread_attr_getscope(&attr, &scope);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(PTHREAD_CREATE_DETACHED, detach);
  EXPECT_EQ(PTHREAD_SCOPE_SYSTEM, scope);
  EXPECT_EQ(1, th_free(&h));
  EXPECT_EQ(nullptr, h);
  stage = 2;  // the thread runs on after its handle went
  // A detached thread cannot be joined, so this polls, for at least a second, and the check below
  // decides.
  for (int i = 0; i < 10000 && stage.load() != 3; i++) usleep(100);
  EXPECT_EQ(3, stage.load());
  EXPECT_EQ(1, th_free(&h));  // an empty handle is fine
}

TEST(ThNew, IdsAndClocks) {
  EXPECT_EQ((int)getpid(), th_pid());
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ((int)getpid(), th_id());  // the main thread
  int other = 0;
  std::thread([&] { other = th_id(); }).join();
  EXPECT_NE(0, other);
  EXPECT_NE(th_id(), other);
  EXPECT_GE(th_cpu_msec(), 0);
  // A forked child is its own thread: the id is not the parent's.
  pid_t pid = fork();
  // _exit leaves without running exit handlers or the remaining tests in the child. An id
  // remembered from before the fork would be the parent's and give 1.
  if (pid == 0) _exit(th_id() == (int)getpid() ? 0 : 1);
  int st = -1;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// ---- fair queues: their set-up is once per process, so each case runs in a
// child of its own.

TEST(ThQueueDeathTest, MisuseAborts) {
  // Each EXPECT_DEATH gets a new child, so the first sees no set-up and the second starts its own
  // from nothing. The set-up must not be called in the parent part of this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  th_mutex *m = th_mutex_new("q");
  EXPECT_DEATH(
      {
        TempCwd cwd;
        lib_set_emsg(stderr_hook);
        th_mutex_get_queue(m);
      },
      "th_mutex_queue_init not called");
  EXPECT_DEATH(
      {
        TempCwd cwd;
        lib_set_emsg(stderr_hook);
        th_mutex_queue_init();
        th_mutex_queue_init();
      },
      "th_mutex_queue_init called twice");
  th_mutex_free(m);
}

namespace {
// Exits with 0 when the first waiter was served first, 1 when the order was wrong, and 2 when even
// the free mutex could not be taken.
void fair_order_child(void) {
  th_mutex_queue_init();
  th_mutex *m = th_mutex_new("fair");
  if (th_mutex_get_queue(m) != 1) exit(2);  // free: taken at once
  std::atomic<int> order{0};
  int first = 0, second = 0;
  std::thread a([&] {
    if (th_mutex_get_queue(m)) {
      // The number is drawn while the mutex is held, so it gives the order of ownership and not of
      // arrival.
      first = ++order;
      th_mutex_release(m);
    }
  });
  usleep(1300000);  // a tried for its second and is queued now
  std::thread b([&] {
    if (th_mutex_get_queue(m)) {
      second = ++order;
      th_mutex_release(m);
    }
  });
  // Lets b start waiting while the mutex is still held, so the release finds both threads waiting.
  usleep(300000);
  th_mutex_release(m);
  a.join();
  b.join();
  exit(first == 1 && second == 2 ? 0 : 1);
}
}  // namespace

TEST(ThQueueDeathTest, WaitersAreServedInTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fair_order_child(), ::testing::ExitedWithCode(0), "");
}

TEST(ThQueueDeathTest, GivesUpWhenTheOwnerHeldItOverTwoMinutes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  th_mutex *m = th_mutex_new("stuck");
  // The fake clock starts at 100000 ms and is installed before the holder takes the mutex, hence
  // the "aquired (100)" in the message. The wait passes in fake time; the yielding sleep leaves
  // the other thread real time to run.
  EXPECT_DEATH(
      {
        TempCwd cwd;
        lib_set_emsg(stderr_hook);
        th_mutex_queue_init();
        FakeClock clock(100000, fake_sleep_yield);
        Holder h(m);
        th_mutex_get_queue_real(m, "q.c", 9);
      },
      "Mutex get queue failed: name\\(stuck\\), called by\\(q\\.c:9\\), held by\\(.*\\), "
      "threadid\\([0-9]+\\), nref\\(0\\), aquired \\(100\\)");
  th_mutex_free(m);
}

// ---- pool --------------------------------------------------------------------

namespace {
struct PoolJob {
  std::atomic<int> runs{0};
  std::atomic<int> tid{0};
  int answer = 1;
};
int pool_job(void *p) {
  auto *j = (PoolJob *)p;
  // Stored before runs goes up, so a test that has seen the count can rely on tid.
  j->tid = th_id();
  j->runs++;
  return j->answer;
}
// Gives up after at least two seconds without reporting it, so callers check the value themselves
// where it matters.
void wait_for(const std::atomic<int> &v, int want) {
  for (int i = 0; i < 20000 && v.load() < want; i++) usleep(100);
}
}  // namespace

TEST(ThPool, IdleThreadTakesTheNextJobAndKillAllEndsThem) {
  th_init_threads();
  PoolJob a, b, c;
  th_handle h = nullptr;
  ASSERT_EQ(1, th_new_reuse_th(pool_job, &a, &h));
  EXPECT_NE(nullptr, h);
  wait_for(a.runs, 1);
  // A thread that has just finished a job needs a moment before it counts as idle, and until then
  // th_orders_find answers 0. The retry covers that gap.
  for (int i = 0; i < 20000 && th_orders_find(pool_job, &b) == 0; i++) usleep(100);
  wait_for(b.runs, 1);
  EXPECT_EQ(1, b.runs.load());
  EXPECT_EQ(a.tid.load(), b.tid.load());  // the same pool thread
  EXPECT_EQ(1, th_pool_count());
  // A job run through th_new_or_idle ends its thread afterwards.
  for (int i = 0; i < 20000 && th_orders_find(pool_job, &c) == 0; i++) usleep(100);
  wait_for(c.runs, 1);
  EXPECT_EQ(a.tid.load(), c.tid.load());
  th_kill_all_threads_exit();
  EXPECT_EQ(0, th_pool_count());
  EXPECT_EQ(0, th_orders_find(pool_job, &c));  // nobody idle, killing
  // Makes the pool ready again for later tests after the kill.
  th_init_threads();
}

TEST(ThPool, ZeroFromAJobEndsItsThread) {
  th_init_threads();
  PoolJob a;
  a.answer = 0;
  ASSERT_EQ(1, th_new_reuse(pool_job, &a));
  wait_for(a.runs, 1);
  // The job counts its run before it returns 0, so the thread may still be in the pool at this
  // point and the count has to be polled.
  for (int i = 0; i < 20000 && th_pool_count() != 0; i++) usleep(100);
  EXPECT_EQ(0, th_pool_count());
  EXPECT_EQ(0, th_orders_find(pool_job, &a));
}

TEST(ThPool, NewOrIdleRunsOnceOnAFreshThreadWhenNoneIsIdle) {
  th_init_threads();
  PoolJob a;
  ASSERT_EQ(1, th_new_or_idle(pool_job, &a));
  wait_for(a.runs, 1);
  EXPECT_EQ(1, a.runs.load());
  EXPECT_NE(th_id(), a.tid.load());
  // The thread made for this job is not counted as a pool thread.
  EXPECT_EQ(0, th_pool_count());
}
