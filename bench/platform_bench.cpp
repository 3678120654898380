// Platform layer benchmarks.
//
// --benchmark_filter=Crc32 times ChecksumCrc32 (mode 1) and zlib's crc32
// over the same 64 MiB buffer in one run and prints ours/zlib throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vl_checksum.h"

namespace {

// Times two CRC-32 routines over one shared pseudo-random buffer and prints how fast the first is
// relative to the second. main registers both under fixed names and runs them through
// RatioReporter, which notes the times by name as results arrive and looks the two up afterwards.
// A filter that leaves one of them out therefore gives no ratio.
const size_t kCrcBufferSize = 64u << 20;

// Built on the first call, which both cases make before their timed loop, and never freed.
const std::vector<u8>& CrcBuffer()
{
    static const std::vector<u8>* buffer = [] {
        auto* v = new std::vector<u8>(kCrcBufferSize);
        std::mt19937 rng(2024);
        for (size_t i = 0; i < v->size(); i += 4) {
            const u32 r = static_cast<u32>(rng());
            // One draw fills four bytes, lowest first, whatever the host byte order: 0x11223344
            // gives 44 33 22 11. The second condition covers a size that is not a multiple of
            // four.
            for (size_t k = 0; k < 4 && i + k < v->size(); ++k)
                (*v)[i + k] = static_cast<u8>(r >> (8 * k));
        }
        return v;
    }();
    return *buffer;
}

void Crc32Ours(benchmark::State& state)
{
    const std::vector<u8>& b = CrcBuffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(ChecksumCrc32(b.data(), b.size(), CRC32_MODE_STANDARD));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void Crc32Zlib(benchmark::State& state)
{
    const std::vector<u8>& b = CrcBuffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, b.data(), static_cast<uInt>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

// These must equal the names the library reports. Options such as UseRealTime add a suffix to the
// name, and the lookup would then miss.
const char kOursName[] = "Crc32/ChecksumCrc32_mode1/64MiB";
const char kZlibName[] = "Crc32/zlib_crc32/64MiB";

// Console output as usual, and the time per iteration of each run kept for
// the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates and failed runs are passed over; with repetitions, the last one overwrites the
    // earlier times.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // With 10 ms for ours and 20 ms for theirs it prints 2.000, so above 1 means ours is faster.
    // It prints nothing if a time is absent.
    void PrintRatio(const char* ours, const char* theirs, const char* label) const
    {
        auto a = m_seconds.find(ours);
        auto b = m_seconds.find(theirs);
        if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0)
            return;
        // Same bytes per iteration: throughput ratio = their time / our time.
        std::printf("%s throughput ratio ours/zlib: %.3f\n", label, b->second / a->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    // Both cases need the same unit, because the stored times are expressed in it and divided
    // directly.
    benchmark::RegisterBenchmark(kOursName, Crc32Ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kZlibName, Crc32Zlib)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio(kOursName, kZlibName, "Crc32");
    benchmark::Shutdown();
    return 0;
}
