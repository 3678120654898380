// Timing slots, clocks, handle counts, report hooks and the abort.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "test_shell.h"
#include "lstat.h"

namespace {

using test_shell::stderr_hook;

// The fake clocks read these globals, as the clock hooks are plain functions; a test moves time by
// adding to them.
int64_t g_wall = 0;
long g_cpu = 0;
int64_t fake_wall(void) { return g_wall; }
long fake_cpu(void) { return g_cpu; }

// Puts the fake clocks in place for a scope. The start values must be stored before the first
// reading, because the wall clock counts from it; the destructor passes null pointers so that
// later tests do not run on frozen clocks.
struct FakeClocks {
  explicit FakeClocks(int64_t wall = 1000000, long cpu = 0) {
    g_wall = wall;
    g_cpu = cpu;
    lstat_set_clocks(fake_wall, fake_cpu);
    lstat_lib_msec();  // fixes the base
  }
  ~FakeClocks() { lstat_set_clocks(nullptr, nullptr); }
};

std::string read_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string g_text;
// Stands in for a report hook and gathers the text in g_text. It returns 7, a value the library
// would not give by itself, to show that a hook's result is passed on.
int collect(const char *fmt, ...) {
  // Larger than the longest text sent, so a cut seen in g_text was made before the hook.
  char buf[3000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_text += buf;
  return 7;
}

// Runs a test inside a fresh folder, because the logs under test are opened by relative names and
// would otherwise land wherever the tests were started.
class TempCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vllstatXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(dir.c_str()));
  }
  void TearDown() override {
    // Leaves the folder before it is removed. A failure here or in the removal is ignored, since
    // the test result is already decided.
    if (chdir(old) != 0) {
    }
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string dir;
  char old[4096];
};

}  // namespace

TEST(Lstat, SlotsOutsideTheTableChangeNothing) {
  lstat_reset();
  lstat_rec r;
  // Valid slots run from 0 to 299, so 300 is the first one past the end.
  for (int slot : {300, -1, 1000}) {
    EXPECT_EQ(0, lstat_start(&r, slot));
    EXPECT_EQ(0, lstat_end(&r, slot));
    EXPECT_EQ(nullptr, lstat_get(slot));
  }
  EXPECT_NE(nullptr, lstat_get(299));
  EXPECT_EQ(0, lstat_get(299)->count);
}

TEST(Lstat, TotalsPeaksAndCounts) {
  FakeClocks clocks;
  lstat_reset();
  lstat_rec r;
  struct Step {
    // The larger wall step and the larger CPU step are in different rows, which shows that the two
    // peaks are kept apart.
    int wall_ms;
    long cpu;
  } steps[] = {{5, 300}, {7, 100}};
  for (const Step &s : steps) {
    ASSERT_EQ(1, lstat_start(&r, 12));
    g_wall += s.wall_ms;
    g_cpu += s.cpu;
    ASSERT_EQ(1, lstat_end(&r, 12));
  }
  lstat_fig *f = lstat_get(12);
  EXPECT_EQ(12, f->slot);
  // The sum 5 + 7, equal to the slot number only by chance.
  EXPECT_EQ(12, f->wall_total);
  EXPECT_EQ(7, f->wall_peak);
  EXPECT_EQ(2, f->count);
  EXPECT_EQ(400, f->cpu_total);
  EXPECT_EQ(300, f->cpu_peak);
  // Slot 12 has been used, so the number of slots must reach at least 13.
  EXPECT_GE(lstat_n(), 13);
  lstat_reset();
  EXPECT_EQ(0, lstat_get(12)->count);
  EXPECT_EQ(0, lstat_get(12)->wall_total);
}

// 32-bit clocks: the wall clock wraps at 2^32 ms, clock() at 2^31 ticks.
TEST(Lstat, WrappingClocks) {
  for (uint64_t edge : {1ULL << 31, 1ULL << 32}) {
    FakeClocks clocks(1000000);
    lstat_reset();
    // The first reading gave 86400000, so this wall time makes the clock read edge - 5; the 10 ms
    // added below then cross the edge.
    g_wall = 1000000 + (int64_t)edge - 86400000 - 5;
    EXPECT_EQ((uint32_t)(edge - 5), lstat_lib_msec());
    lstat_rec r;
    lstat_start(&r, 3);
    g_wall += 10;
    lstat_end(&r, 3);
    EXPECT_EQ(10, lstat_get(3)->wall_total) << edge;
  }
  FakeClocks clocks(1000000, 2147483000L);
  lstat_reset();
  lstat_rec r;
  lstat_start(&r, 4);
  g_cpu = 500;  // wrapped: the difference is negative
  lstat_end(&r, 4);
  // When the end reading is below the start reading, the end reading itself is counted, here 500,
  // so that a wrap never lowers the total.
  EXPECT_EQ(500, lstat_get(4)->cpu_total);
}

TEST(Lstat, DisabledSortedAndLocked) {
  FakeClocks clocks;
  lstat_reset();
  lstat_disable(1);
  lstat_rec r;
  // While disabled, both calls still report success for a valid slot but record nothing, so
  // callers need no special case.
  EXPECT_EQ(1, lstat_start(&r, 1));
  EXPECT_EQ(1, lstat_end(&r, 1));
  EXPECT_EQ(0, lstat_get(1)->count);
  lstat_disable(0);
  // CPU ticks for slots 0, 1 and 2. Sorting is ascending, so the order becomes slot 1 (10), slot 2
  // (30), slot 0 (50), with no unused slot ahead of them.
  long cpus[] = {50, 10, 30};
  for (int s = 0; s < 3; s++) {
    lstat_start(&r, s);
    g_cpu += cpus[s];
    lstat_end(&r, s);
  }
  lstat_sort();
  EXPECT_EQ(1, lstat_get_sort(0)->slot);
  EXPECT_EQ(2, lstat_get_sort(1)->slot);
  EXPECT_EQ(0, lstat_get_sort(2)->slot);
  EXPECT_EQ(nullptr, lstat_get_sort(-1));
  // Called before the threads start, and lstat_free only after they have joined. Each thread has
  // its own lstat_rec and they share only slot 7; a lost update would leave its count below 4 *
  // 2000.
  lstat_init();
  lstat_reset();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([] {
      for (int i = 0; i < 2000; i++) {
        lstat_rec rr;
        lstat_start(&rr, 7);
        lstat_end(&rr, 7);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(8000, lstat_get(7)->count);
  lstat_free();
}

TEST(Lstat, ProcessCpuInMicroseconds) {
  // volatile keeps the compiler from dropping the additions in the loop below.
  volatile double x = 0;
  clock_t c0 = clock();
  while (clock() - c0 < CLOCKS_PER_SEC / 5) x = x + 1.0;  // burn 200 ms
  int64_t us = lstat_save_total();
  long c = (long)clock();
  // Ticks are 10 ms; clock() counts microseconds of the same CPU time.
  EXPECT_NEAR((double)c, (double)us, 40000.0);
  // CPU time only grows, so a reading taken later cannot be below the saved total.
  EXPECT_GE(lstat_process_cpu(), us);
  EXPECT_EQ((long)CLOCKS_PER_SEC, lstat_cps());
  EXPECT_GE(lstat_my_clock(), 0);
}

// ---- report hooks ------------------------------------------------------------

TEST(Reports, UnsetHooksDropAndSetHooksForward) {
  lib_set_emsg(nullptr);
  lib_set_imsg(nullptr);
  lib_set_dmsg(nullptr);
  // Without a hook the message is dropped and the call returns 0.
  EXPECT_EQ(0, lib_emsg("dropped %d\n", 1));
  EXPECT_EQ(0, lib_imsg("dropped\n"));
  EXPECT_EQ(0, lib_dmsg("dropped\n"));
  g_text.clear();
  lib_set_emsg(collect);
  lib_set_dmsg(collect);
  EXPECT_EQ(7, lib_emsg("e %s %d\n", "x", 5));
  EXPECT_EQ(7, lib_dmsg("%s", "100%"));  // the text is never a format again
  EXPECT_EQ("e x 5\n100%", g_text);
  EXPECT_EQ(collect, lib_get_emsg());
  g_text.clear();
  std::string big(1500, 'b');
  lib_emsg("%s", big.c_str());
  // A long message is cut to 999 characters before the hook gets it.
  EXPECT_EQ(999u, g_text.size());
  // Hooks are shared by the whole process and must be cleared for the tests that follow.
  lib_set_emsg(nullptr);
  lib_set_dmsg(nullptr);
  EXPECT_EQ(nullptr, lib_get_imsg());
}

// ---- abort ---------------------------------------------------------------------

namespace {
void reentrant_hook(const char *file, int line) {
  fprintf(stderr, "line hook %s:%d\n", file, line);
  lib_abort_real("second.c", 2);  // a second abort writes nothing more
}
void plain_hook(void) { fprintf(stderr, "plain hook\n"); }
}  // namespace

TEST_F(TempCwd, AbortWritesStartstopLogOnce) {
  // The fast style forks at the statement, so the child writes its log in this test's folder. The
  // threadsafe style would start the program again and run SetUp for another folder, and the
  // parent would find no log here.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        lib_abort_do(plain_hook);
        lib_abort_do2(reentrant_hook);
        lib_abort_real("first.c", 11);
      },
      "line hook first.c:11");
  std::string log = read_text(dir + "/startstop.log");
  EXPECT_EQ(0u, log.find("lib_abort called first.c:11 0x")) << log;
  // One line only: the abort called from inside the hook must not add a second.
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
  EXPECT_EQ(std::string::npos, log.find("second.c"));
  // Hooks set in the earlier child ended with it, so each death statement installs its own.
  EXPECT_DEATH(
      {
        lib_abort_do(plain_hook);
        lib_abort_real("x.c", 1);
      },
      "plain hook");
  EXPECT_DEATH(
      {
        lib_set_emsg(stderr_hook);
        lib_assert_failed("f.c", 3);
      },
      "assertion failed in f\\.c:3");
}

// ---- handle counts ---------------------------------------------------------------

TEST_F(TempCwd, HandleCountsOnlyWhileTheirLogIsOpen) {
  EXPECT_EQ(1, hcount_init());
  // Until a log is set, opens and reports return 0 and nothing is tracked, even after hcount_init.
  EXPECT_EQ(0, hcount_open(5));
  EXPECT_EQ(0, hcount_report());
  ASSERT_EQ(1, hcount_set_log("hcount.log"));
  g_text.clear();
  lib_set_emsg(collect);
  EXPECT_EQ(1, hcount_open_real(5, "a.c", 10));
  EXPECT_EQ(1, hcount_open_real(5, "b.c", 20));  // already open
  EXPECT_EQ(1, hcount_close_real(5, "c.c", 30));
  EXPECT_EQ(1, hcount_close_real(5, "c.c", 30));  // already closed
  // Numbers outside the handle table, above or below, are accepted with 1 like any other call.
  EXPECT_EQ(1, hcount_open_real(2000, "x.c", 1));
  EXPECT_EQ(1, hcount_open_real(-1, "x.c", 1));
  // Left open on purpose so that the report has a handle to list.
  EXPECT_EQ(1, hcount_open_real(9, "d.c", 40));
  EXPECT_EQ(1, hcount_report());
  // Closes the log, so its text is complete before it is read below, and turns tracking off again,
  // as the last check shows.
  hcount_set_log(nullptr);
  lib_set_emsg(nullptr);
  std::string log = read_text(dir + "/hcount.log");
  EXPECT_NE(std::string::npos, log.find("hcount: 5 b.c 20 is already open was (a.c:10)\n")) << log;
  EXPECT_NE(std::string::npos, log.find("hcount: 5 c.c 30 is already closed\n")) << log;
  EXPECT_NE(std::string::npos, log.find("hcount: 9 d.c 40 still open\n")) << log;
  // The report goes to the error hook as well as to the log.
  EXPECT_NE(std::string::npos, g_text.find("hcount: 9 d.c 40 still open\n"));
  EXPECT_EQ(0, hcount_open(5));
}
