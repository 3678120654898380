// CGenericFile benchmarks: one sequential pass over a 1 GiB file through the
// mapped window (Read in 1 MiB pieces, and GetCrc32), against a read(2)
// loop with the same pieces and zlib's crc32.
//
// --benchmark_filter=GenericFile runs them all; GenericFile/Ratio times one
// pass of each side per iteration and reports read_ratio and crc_ratio
// (ours / read(2), lower is better). The file goes to $VELTO_BENCH_DIR
// (default /tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "generic_file.h"
#include "os_sync.h"

namespace {

// A whole number of pieces, 1024 of them. The read passes compare their totals with this size to
// notice a short file.
const u64 kFileSize = 1ull << 30;
const u32 kPiece = 1u << 20;

// Null until the file is made. It is never deleted, so the exit handler can still read the path.
std::string* g_path;

void RemoveFile()
{
    if (g_path)
        unlink(g_path->c_str());
}

// Makes the file on the first call and afterwards only returns its path. Benchmarks call it before
// their loop to keep the creation out of the timing.
const char* BenchFile()
{
    if (g_path)
        return g_path->c_str();
    OsLayerAttach(1);  // the mapping table lives in the layer
    const char* dir = getenv("VELTO_BENCH_DIR");
    // The process number keeps runs at the same time from sharing a file.
    g_path = new std::string(std::string(dir && *dir ? dir : "/tmp") + "/velto-gf-bench-" + std::to_string(getpid()));
    std::vector<u8> block(kPiece);
    // A fixed seed gives the same content in each run.
    std::mt19937 rng(7);
    for (u8& b : block)
        b = static_cast<u8>(rng());
    int fd = open(g_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (u64 done = 0; fd >= 0 && done < kFileSize; done += kPiece) {
        // Marks each piece with its number modulo 256: at done = 3 MiB the first byte is 3.
        // Otherwise all pieces would be identical.
        block[0] = static_cast<u8>(done >> 20);
        // A full disk ends the writing early; the read benchmarks then report the shortfall
        // through their totals.
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            break;
    }
    if (fd >= 0)
        close(fd);
    atexit(RemoveFile);
    return g_path->c_str();
}

// One pass of each kind; false when something failed.
bool OursRead(std::vector<u8>& buf)
{
    CGenericFile f(BenchFile(), false, false, false);
    // The window must be mapped before the loop, since the mapped read is what is being measured.
    if (f.GetLastError() != 0 || !f.Map())
        return false;
    u64 total = 0;
    for (;;) {
        // Set again for each call, because Read stores the count it delivered there.
        u32 n = kPiece;
        if (!f.Read(buf.data(), &n))
            break;
        total += n;
    }
    benchmark::DoNotOptimize(buf.data());
    return total == kFileSize;
}

bool SyscallRead(std::vector<u8>& buf)
{
    int fd = open(BenchFile(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    u64 total = 0;
    ssize_t n;
    // Both the end of the file and an error stop the loop; the comparison of the total tells them
    // apart.
    while ((n = read(fd, buf.data(), kPiece)) > 0)
        total += static_cast<u64>(n);
    close(fd);
    benchmark::DoNotOptimize(buf.data());
    return total == kFileSize;
}

u32 OursCrc()
{
    CGenericFile f(BenchFile(), false, false, false);
    return f.GetCrc32(1);
}

u32 SyscallCrc(std::vector<u8>& buf)
{
    int fd = open(BenchFile(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Gives zlib's starting value; each later call continues from the checksum of the pieces
    // before it.
    uLong crc = crc32(0L, Z_NULL, 0);
    ssize_t n;
    while ((n = read(fd, buf.data(), kPiece)) > 0)
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    close(fd);
    return static_cast<u32>(crc);
}

double Seconds()
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize)); }

void GenericFileRead(benchmark::State& state)
{
    std::vector<u8> buf(kPiece);
    BenchFile();
    for (auto _ : state)
        if (!OursRead(buf))
            state.SkipWithError("CGenericFile::Read fell short");
    SetBytes(state);
}

void GenericFileRead2(benchmark::State& state)
{
    std::vector<u8> buf(kPiece);
    BenchFile();
    for (auto _ : state)
        if (!SyscallRead(buf))
            state.SkipWithError("read(2) fell short");
    SetBytes(state);
}

void GenericFileCrc(benchmark::State& state)
{
    BenchFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(OursCrc());
    SetBytes(state);
}

void GenericFileRead2Crc(benchmark::State& state)
{
    std::vector<u8> buf(kPiece);
    BenchFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(SyscallCrc(buf));
    SetBytes(state);
}

void GenericFileRatio(benchmark::State& state)
{
    std::vector<u8> buf(kPiece);
    BenchFile();
    double ours = 0, theirs = 0, oursCrc = 0, theirsCrc = 0;
    // Each iteration runs all four passes in turn, so a slow spell of the machine tends to touch
    // both sides.
    for (auto _ : state) {
        double t0 = Seconds();
        OursRead(buf);
        double t1 = Seconds();
        SyscallRead(buf);
        double t2 = Seconds();
        u32 a = OursCrc();
        double t3 = Seconds();
        u32 b = SyscallCrc(buf);
        double t4 = Seconds();
        // Checks the result as well as the speed, since a ratio means nothing if the checksums
        // differ.
        if (a != b)
            state.SkipWithError("GetCrc32 differs from zlib");
        ours += t1 - t0;
        theirs += t2 - t1;
        oursCrc += t3 - t2;
        theirsCrc += t4 - t3;
    }
    // A ratio of sums over all iterations: 0.9 s against 0.6 s gives 1.5.
    state.counters["read_ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["crc_ratio"] = theirsCrc > 0 ? oursCrc / theirsCrc : 0;
}

BENCHMARK(GenericFileRead)->Name("GenericFile/Read/1GiB")->Unit(benchmark::kMillisecond);
BENCHMARK(GenericFileRead2)->Name("GenericFile/read2/1GiB")->Unit(benchmark::kMillisecond);
BENCHMARK(GenericFileCrc)->Name("GenericFile/GetCrc32/1GiB")->Unit(benchmark::kMillisecond);
BENCHMARK(GenericFileRead2Crc)->Name("GenericFile/read2_zlib_crc32/1GiB")->Unit(benchmark::kMillisecond);
// The count is fixed because one iteration already reads 4 GiB, so three read 12 GiB.
BENCHMARK(GenericFileRatio)->Name("GenericFile/Ratio/1GiB")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
