// Log writer and request service benchmarks, one run:
//
// - Logger::Write lines/s against one write(2) per line of the same length
//   to an O_APPEND file (the writer also takes the machine-wide lock and a
//   byte-range lock, and composes the line with the date and time);
// - requests/s through SendRequest and the request server (a connection
//   thread per request) against a bare one-thread loop of connect, send,
//   accept, receive and close.
//
// Prints each ratio ours/bare at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "os_socket.h"
#include "os_sync.h"
#include "vl_globals.h"
#include "vl_log.h"

namespace {

// Times four benchmarks in two pairs, each pair setting engine code against bare system calls that
// do similar work. Three of them call Attach first, which sets up the engine once in a temporary
// directory held in g_dir; the bare socket loop needs no engine. The results pass through
// RatioReporter, which keeps a time per benchmark name, and main prints the ratios from it after
// the run and then deletes the directory.
const char kMessage[] = "scan of /var/spool/mail/incoming/message-000123 ended: clean";

// Empty until Attach has run; main takes an empty value to mean there is nothing to delete.
std::string g_dir;

// The library may call a benchmark function several times while it settles on an iteration count,
// so the static flag makes repeated calls return at once. The callers run it before their timed
// loops, which keeps the setup out of the figures.
void Attach()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/velto-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    setenv("VELTO4DIR", g_dir.c_str(), 1);
    OsLayerAttach(1);
    EngineAttach(1, g_dir.c_str(), g_dir.c_str());
}

void LoggerWrite(benchmark::State& state)
{
    Attach();
    Logger log;
    for (auto _ : state) {
        if (log.Write(6, kMessage, nullptr, 0) != 0) {
            state.SkipWithError("Logger::Write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void AppendWrite(benchmark::State& state)
{
    Attach();
    // The same line as the Logger writes, composed once.
    LogLineFields fields;
    GetLogLineFields(fields);
    CStr line;
    ComposeLogLine(line, fields, kMessage, nullptr, 0);
    const std::string path = g_dir + "/plain.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (auto _ : state) {
        if (write(fd, line.GetText(), line.GetLength()) != static_cast<ssize_t>(line.GetLength())) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // The file itself stays, so a later call appends to what this one wrote.
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::atomic<u32> g_served;

int CountingHandler(void*, OsSocket connection, const OsInetAddress*)
{
    char buffer[64];
    int rc = OsSocketReceiveText(connection, buffer, sizeof buffer);
    // Counts the request even when the receive failed; otherwise RequestServer would wait forever
    // for g_served to reach its sent count.
    g_served.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

void RequestServer(benchmark::State& state)
{
    Attach();
    RequestServerOptions options;
    options.maxConnections = 64;
    u32 id = 0;
    u16 port = 0;
    if (StartRequestServer(0, CountingHandler, nullptr, &id, options) != 0 || GetRequestServerPort(id, &port) != 0) {
        state.SkipWithError("no server");
        return;
    }
    // A count left by an earlier call would stall the loop: with sent 0 and g_served 5000 the
    // unsigned difference wraps to 4294962296, far above the limit of 32.
    g_served = 0;
    u32 sent = 0;
    for (auto _ : state) {
        // Keep the connections in flight below the cap.
        while (sent - g_served.load(std::memory_order_relaxed) >= options.maxConnections / 2)
            sched_yield();
        if (SendRequest(port, OS_LOOPBACK_ADDRESS, "hello") != 0) {
            state.SkipWithError("SendRequest failed");
            break;
        }
        ++sent;
    }
    // Waits for the requests still in flight, outside the timed loop, before the server is
    // stopped.
    while (g_served.load() < sent)
        sched_yield();
    StopRequestServer(id, 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BareSocketLoop(benchmark::State& state)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the bind lets the kernel choose one; getsockname writes it back into a, which the
    // connects below use.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("no listener");
        return;
    }
    // Ten bytes with the closing NUL: four in front, then the six that the first byte counts,
    // "hello" and its NUL.
    const char wire[] = "\x06\x00\x00\x00hello";
    char buffer[64];
    for (auto _ : state) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            send(c, wire, sizeof wire, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof wire)) {
            state.SkipWithError("client failed");
            close(c);
            break;
        }
        // One thread can play both ends because the listen backlog completes the connect before
        // accept, and the bytes sent stay readable after this close.
        close(c);
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        size_t got = 0;
        // TCP may deliver the ten bytes in pieces, so one recv need not return them all.
        while (got < sizeof wire) {
            ssize_t n = recv(s, buffer + got, sizeof buffer - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(s);
        benchmark::DoNotOptimize(got);
    }
    close(listener);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const char kLogOurs[] = "Log/Logger_Write";
const char kLogBare[] = "Log/write2_O_APPEND";
const char kReqOurs[] = "Request/SendRequest_server";
const char kReqBare[] = "Request/bare_socket_loop";

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing if either benchmark was filtered out or failed. With 8 us for ours and 2 us
    // for bare it prints 0.250, so a value below 1 means ours is slower. Both times must be in the
    // same unit, as main registers them.
    void PrintRatio(const char* ours, const char* bare, const char* label) const
    {
        auto a = m_seconds.find(ours);
        auto b = m_seconds.find(bare);
        if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0)
            return;
        // One item per iteration: rate ratio = bare time / our time.
        std::printf("%s rate ratio ours/bare: %.3f\n", label, b->second / a->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark(kLogOurs, LoggerWrite)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kLogBare, AppendWrite)->Unit(benchmark::kMicrosecond);
    // Bounded counts: every request leaves a loopback port in TIME_WAIT.
    benchmark::RegisterBenchmark(kReqOurs, RequestServer)->Unit(benchmark::kMicrosecond)->Iterations(5000);
    benchmark::RegisterBenchmark(kReqBare, BareSocketLoop)->Unit(benchmark::kMicrosecond)->Iterations(5000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio(kLogOurs, kLogBare, "Logger::Write lines/s");
    reporter.PrintRatio(kReqOurs, kReqBare, "Requests/s");
    benchmark::Shutdown();
    if (!g_dir.empty()) {
        const std::string cmd = "rm -rf '" + g_dir + "'";
        // A failed delete leaves the exit status at 0.
        if (system(cmd.c_str()) != 0) {
        }
    }
    return 0;
}
