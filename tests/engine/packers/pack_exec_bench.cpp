// What recognising packed programs costs the objects that reach the
// unpacker, and what unpacking the LZEXE samples costs.
//
// 1000 ordinary objects (text, PE and MZ programs, COM-sized binaries) and
// the LZEXE samples (when the public test data is there), all as mapped
// memory objects. Identify is timed against one memchr pass over the same
// bytes; after the benchmarks the ratios and the unpack times are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "os_sync.h"
#include "pack_exec.h"

namespace {

// Builds a fixed set of pseudo-random objects plus whatever samples are on disk, then times
// recognition, unpacking and a memchr pass over them. Objects() makes the set at its first call
// and keeps it for the whole run, so the benchmarks and the ratios printed by main work on the
// same objects. IdentifyAll and MemchrAll walk one set per call, and SecondsPerRun averages such
// calls by wall clock. main attaches the OS layer before the first Objects() call and detaches it
// after the last unpack.
typedef std::vector<u8> Bytes;

Bytes Ordinary(int i, std::mt19937& rng)
{
    // Every fourth object has 1000 to 60999 bytes and the others 65536 to 327679, so no COM-sized
    // object reaches the 64 KiB line.
    const size_t size = i % 4 == 3 ? 1000 + rng() % 60000 : 65536 + rng() % 262144;
    Bytes b(size);
    for (auto& c : b)
        c = static_cast<u8>(i % 4 == 0 ? 'a' + rng() % 26 : rng());
    if (i % 4 == 1 || i % 4 == 2) {
        // An MZ header describing the whole object (a PE has its stub too).
        std::memset(b.data(), 0, 64);
        b[0] = 'M';
        b[1] = 'Z';
        // The size is split into a remainder and a page count rounded up: 70000 bytes give 368 and
        // 137 pages, and 136 * 512 + 368 is 70000 again.
        b[2] = static_cast<u8>(size % 512);
        b[3] = static_cast<u8>((size % 512) >> 8);
        const u32 pages = static_cast<u32>((size + 511) / 512);
        b[4] = static_cast<u8>(pages);
        b[5] = static_cast<u8>(pages >> 8);
        b[8] = 4;
        if (i % 4 == 2)
            b[0x3C] = 0x80;
    }
    return b;
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, which Corpus takes as a missing sample.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The objects as mapped memory objects, made once so that only Identify
// is timed.
std::vector<CFMap*> MapsOf(const std::vector<Bytes>& set)
{
    std::vector<CFMap*> maps;
    for (const Bytes& b : set) {
        CFMap* map = new CFMap();
        map->AttachBuffer(const_cast<u8*>(b.data()), static_cast<u32>(b.size()));
        map->Map();
        maps.push_back(map);
    }
    return maps;
}

struct Corpus {
    std::vector<Bytes> ordinary;
    std::vector<Bytes> large;  // the ordinary objects of 64 KiB and more
    std::vector<Bytes> samples;
    std::vector<std::string> names;
    std::vector<CFMap*> ordinaryMaps, largeMaps, sampleMaps;
    Corpus()
    {
        // The fixed seed gives the same objects in each run, so timings of different runs stay
        // comparable.
        std::mt19937 rng(23);
        for (int i = 0; i < 1000; ++i) {
            ordinary.push_back(Ordinary(i, rng));
            if (ordinary.back().size() >= 65536)
                large.push_back(ordinary.back());
        }
        for (const char* n :
             {"lzexe-default.bin", "lzexe-lzexe90.bin", "lzexe-lzexe91.bin", "lzexe-lzexe91e.bin"}) {
            Bytes b = ReadFile(std::string(VELTO_TESTDATA_DIR) + "/exe/gamecompjs/" + n);
            // samples and names grow together, so one index serves both even when some files are
            // absent.
            if (!b.empty()) {
                samples.push_back(b);
                names.push_back(n);
            }
        }
        // The maps come last: no set changes after this, so the buffers handed to AttachBuffer
        // stay where they are.
        ordinaryMaps = MapsOf(ordinary);
        largeMaps = MapsOf(large);
        sampleMaps = MapsOf(samples);
    }
};

const Corpus& Objects()
{
    // Built at the first call and never freed, so references to it hold until the process ends.
    static const Corpus* corpus = new Corpus();
    return *corpus;
}

u32 IdentifyAll(const std::vector<CFMap*>& maps)
{
    CPackExec exec;
    u32 found = 0;
    for (CFMap* map : maps)
        found += exec.Identify(*map) == 0;
    return found;
}

// Over zeros, so that the byte looked for never turns up.
size_t MemchrAll(const std::vector<Bytes>& set)
{
    // Only the lengths of the set matter here. The buffer has 327680 bytes, one more than the
    // largest ordinary object, and no object passed in may be longer than that.
    static const Bytes* zeros = new Bytes(65536 + 262144, 0);
    size_t sum = 0;
    for (const Bytes& b : set)
        sum += memchr(zeros->data(), 1, b.size()) != nullptr;
    return sum;
}

u32 UnpackOne(const Bytes& b)
{
    CFMap map;
    map.AttachBuffer(const_cast<u8*>(b.data()), static_cast<u32>(b.size()));
    CPackExec exec;
    void* ctx = nullptr;
    if (exec.Open(map, &ctx) != 0)
        return 0;
    CStr name, second;
    u32 size = 0;
    exec.Next(ctx, name, second, &size);
    // Static, so that the timed runs do not pay for allocating and clearing 1 MiB each time.
    static Bytes out(1 << 20);
    u32 got = static_cast<u32>(out.size());
    exec.Extract(ctx, out.data(), &got);
    exec.Close(ctx);
    return got;
}

void BM_IdentifyOrdinary(benchmark::State& state)
{
    const Corpus& c = Objects();
    for (auto _ : state)
        benchmark::DoNotOptimize(IdentifyAll(c.ordinaryMaps));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.ordinary.size()));
}
BENCHMARK(BM_IdentifyOrdinary);

void BM_UnpackSamples(benchmark::State& state)
{
    const Corpus& c = Objects();
    for (auto _ : state)
        for (const Bytes& b : c.samples)
            benchmark::DoNotOptimize(UnpackOne(b));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.samples.size()));
}
BENCHMARK(BM_UnpackSamples);

template <typename Fn>
double SecondsPerRun(Fn fn, int runs)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    OsLayerAttach(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const Corpus& c = Objects();
    // No ordinary object may be recognised and every sample must be. A mismatch is only reported;
    // the timings still follow and the exit code stays 0.
    if (IdentifyAll(c.ordinaryMaps) != 0 || IdentifyAll(c.sampleMaps) != c.samples.size())
        fprintf(stderr, "bench_exec: unexpected recognition results\n");
    const double idAll = SecondsPerRun([&] { return IdentifyAll(c.ordinaryMaps); }, 20);
    const double mcAll = SecondsPerRun([&] { return MemchrAll(c.ordinary); }, 20);
    const double idLarge = SecondsPerRun([&] { return IdentifyAll(c.largeMaps); }, 20);
    const double mcLarge = SecondsPerRun([&] { return MemchrAll(c.large); }, 20);
    // A run covers the whole set, so it is divided by the object count for the time per object:
    // 0.002 s over 1000 objects is 2 us. The ratio needs no such division, as both passes cover
    // the same set.
    printf("Identify per ordinary object: %.3f us, %.3f x one memchr pass\n", idAll / c.ordinary.size() * 1e6,
           idAll / mcAll);
    printf("Identify per ordinary object of 64 KiB and more: %.3f us, %.3f x one memchr pass\n",
           idLarge / c.large.size() * 1e6, idLarge / mcLarge);
    // Without samples the divisions below would be by zero.
    if (!c.samples.empty()) {
        const double idSamples = SecondsPerRun([&] { return IdentifyAll(c.sampleMaps); }, 200);
        const double mcSamples = SecondsPerRun([&] { return MemchrAll(c.samples); }, 200);
        printf("Identify per LZEXE sample: %.3f us, %.3f x one memchr pass\n", idSamples / c.samples.size() * 1e6,
               idSamples / mcSamples);
    }
    for (size_t i = 0; i < c.samples.size(); ++i) {
        const double t = SecondsPerRun([&] { return UnpackOne(c.samples[i]); }, 200);
        printf("Unpack %s: %.2f us\n", c.names[i].c_str(), t * 1e6);
    }
    benchmark::Shutdown();
    OsLayerAttach(0);
    return 0;
}
