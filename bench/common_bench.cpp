// Ratios that matter: th_mutex against pthread (<= 2x), the listing against
// readdir+lstat (<= 1.5x), domatch_ex against fnmatch on a star-heavy
// pattern (polynomial, not exponential).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "thread.h"

static void BM_ThMutexTakeRelease(benchmark::State &state) {
  th_mutex *m = th_mutex_new("bench");
  for (auto _ : state) {
    // No other thread touches this mutex, so the pair measures the uncontended cost.
    th_mutex_wait(m, 1000);
    th_mutex_release(m);
  }
  th_mutex_free(m);
}
BENCHMARK(BM_ThMutexTakeRelease);

static void BM_PthreadLockUnlock(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    // Makes the compiler treat memory as changed between the lock and the unlock.
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadLockUnlock);

namespace {
// One directory of 100 000 empty files, made once per run.
const std::string &big_dir() {
  // Empty until the folder is made; after that both listing benchmarks share the same files.
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/vlbenchXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    for (int i = 0; i < 100000; i++) {
      std::string p = dir + "/f" + std::to_string(i);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
    }
    // The string was constructed before this registration, so the handler runs before its
    // destructor. Being static, it needs no capture.
    atexit([] {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
    });
  }
  return dir;
}
}  // namespace

static void BM_WildListing100k(benchmark::State &state) {
  std::string pat = big_dir() + "/*";
  for (auto _ : state) {
    wild_handle *h = nullptr;
    wild_entry e;
    int n = 0;
    // The entry from wild_first is counted before wild_next asks for another.
    for (int ok = wild_first(&h, pat.c_str(), &e); ok; ok = wild_next(h, &e)) n++;
    wild_end(&h);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WildListing100k)->Unit(benchmark::kMillisecond);

static void BM_ReaddirLstat100k(benchmark::State &state) {
  const std::string &dir = big_dir();
  for (auto _ : state) {
    DIR *d = opendir(dir.c_str());
    int n = 0;
    char path[1100];
    struct stat st;
    for (struct dirent *de = readdir(d); de; de = readdir(d)) {
      snprintf(path, sizeof path, "%s/%s", dir.c_str(), de->d_name);
      // Nothing filters out "." and "..", so a complete folder counts 100 002.
      if (lstat(path, &st) == 0) n++;
    }
    closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReaddirLstat100k)->Unit(benchmark::kMillisecond);

static void BM_DomatchStars(benchmark::State &state) {
  // The text has no b, so the match can fail only at the pattern's end. A matcher that retries
  // each star would face about C(10000, 5), or 8 * 10^17, placements of the five a's.
  std::string text(10000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(domatch_ex(text.c_str(), "*a*a*a*a*a*b", 0));
}
BENCHMARK(BM_DomatchStars)->Unit(benchmark::kMicrosecond);

static void BM_FnmatchStars(benchmark::State &state) {
  std::string text(10000, 'a');
  // Takes the pattern first, unlike domatch_ex, which takes the text first.
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch("*a*a*a*a*a*b", text.c_str(), 0));
}
BENCHMARK(BM_FnmatchStars)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
