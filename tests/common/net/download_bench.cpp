// Download speed on loopback: 50 MB from nginx through tcp_download_file
// against `curl -s -o` fetching the same file from the same server. One run
// of each; the counters give both times and their ratio (ours / curl).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "net_fixture.h"
#include "tcplib.h"

using namespace nettest;

static void BM_Download50MB_vs_Curl(benchmark::State &state) {
  if (access("/usr/sbin/nginx", X_OK) != 0 || !have_program("curl")) {
    state.SkipWithError("nginx or curl is not installed");
    return;
  }
  TempDir d;
  std::string root = d / "www";
  mkdir(root.c_str(), 0755);
  std::string data(50 * 1000 * 1000, '\0');
  // Varied bytes, so the file is not one long run of a single value.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)((i * 2654435761u) >> 11);
  write_file(root + "/big", data);
  data.clear();
  // Declared after d and so destroyed before it: nginx has stopped by the time its folder is
  // removed.
  Server srv;
  if (!start_nginx(srv, d.path, root)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = url_of(srv, "/big");
  const std::string curl = "curl -s -o " + (d / "curl_out") + " " + url;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    char err[TCP_ERRTEXT];
    int changed;
    // Removes the copy of an earlier pass, so the download has to create the file again.
    unlink((d / "ours").c_str());
    if (!tcp_download_file(url.c_str(), nullptr, (d / "ours").c_str(), 0, &changed, err, 1)) {
      state.SkipWithError(err);
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    // This time includes starting a shell and curl, while our download runs inside this process.
    if (system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours = std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    // Manual time is given in seconds and covers our download only; the curl run appears just in
    // the counters.
    state.SetIterationTime(ours / 1000.0);
  }
  state.counters["ours_ms"] = ours;
  state.counters["curl_ms"] = theirs;
  // Below 1 means that our download took less time than curl. The test avoids a division by zero.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetBytesProcessed((int64_t)state.iterations() * 50 * 1000 * 1000);
}
BENCHMARK(BM_Download50MB_vs_Curl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
