// What recognising ZIP archives costs the objects that reach the unpacker.
//
// 1000 objects that are not archives (noise, programs with an "MZ" header,
// "PK" text without a directory) and self-extractors whose local header
// sits near the end of the 0x2FFFC bytes searched, all as mapped memory
// objects. Identify is timed against one memchr pass over the same bytes;
// after the benchmarks the ratios are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "os_sync.h"
#include "pack_zip.h"
#include "vl_checksum.h"

namespace {

typedef std::vector<u8> Bytes;

Bytes Noise(size_t n, std::mt19937& rng)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<u8>(rng());
    return b;
}

void Put16(Bytes& z, u32 v)
{
    z.push_back(static_cast<u8>(v));
    z.push_back(static_cast<u8>(v >> 8));
}

void Put32(Bytes& z, u32 v)
{
    Put16(z, v & 0xFFFF);
    Put16(z, v >> 16);
}

// A program part of `prefix` bytes, then one stored member with absolute
// offsets.
Bytes SelfExtractor(size_t prefix, std::mt19937& rng)
{
    Bytes z = {'M', 'Z'};
    z.resize(prefix, 0);
    for (size_t i = 2; i < prefix; ++i)
        z[i] = static_cast<u8>(rng() % 0x4F);  // no 'P': nothing to find early
    const Bytes data = Noise(1000, rng);
    const u32 crc = ChecksumCrc32(data.data(), data.size(), CRC32_MODE_STANDARD);
    const u32 local = static_cast<u32>(z.size());
    Put32(z, 0x04034B50);
    Put16(z, 10);
    Put16(z, 0);
    Put16(z, 0);
    Put32(z, 0);
    Put32(z, crc);
    Put32(z, 1000);
    Put32(z, 1000);
    Put16(z, 1);
    Put16(z, 0);
    z.push_back('m');
    z.insert(z.end(), data.begin(), data.end());
    const u32 cd = static_cast<u32>(z.size());
    Put32(z, 0x02014B50);
    Put16(z, 10);
    Put16(z, 10);
    Put16(z, 0);
    Put16(z, 0);
    Put32(z, 0);
    Put32(z, crc);
    Put32(z, 1000);
    Put32(z, 1000);
    Put16(z, 1);
    for (int k = 0; k < 4; ++k)
        Put16(z, 0);
    Put32(z, 0);
    Put32(z, local);
    z.push_back('m');
    const u32 cdSize = static_cast<u32>(z.size()) - cd;
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 1);
    Put16(z, 1);
    Put32(z, cdSize);
    Put32(z, cd);
    Put16(z, 0);
    return z;
}

struct Corpus {
    std::vector<Bytes> foreign;
    std::vector<Bytes> sfx;
    Corpus()
    {
        std::mt19937 rng(0x2FFFC);
        for (int i = 0; i < 1000; ++i) {
            Bytes b = Noise(16384 + rng() % 65536, rng);
            if (i % 4 == 1) {
                b[0] = 'M';
                b[1] = 'Z';
            } else if (i % 4 == 2) {
                b[0] = 'P';
                b[1] = 'K';
            }
            foreign.push_back(b);
        }
        for (int i = 0; i < 20; ++i)
            sfx.push_back(SelfExtractor(0x2FFF0 - i * 8, rng));
    }
};

const Corpus& Objects()
{
    static const Corpus* corpus = new Corpus();
    return *corpus;
}

// One pass of Identify over a set; answers the number recognised.
u32 IdentifyAll(const std::vector<Bytes>& set)
{
    CPackZip zip;
    u32 found = 0;
    for (const Bytes& b : set) {
        CFMap map;
        map.AttachBuffer(const_cast<u8*>(b.data()), static_cast<u32>(b.size()));
        map.Map();
        found += zip.Identify(map) == 0;
        map.Unmap();
    }
    return found;
}

// One full memchr pass over as many bytes as Identify may look at in each
// object (the first 0x2FFFC, or all, and the last 5000), over zeros so that
// the byte looked for never turns up.
size_t MemchrAll(const std::vector<Bytes>& set)
{
    static const Bytes* zeros = new Bytes(0x2FFFC + 5000, 0);
    size_t sum = 0;
    for (const Bytes& b : set) {
        const size_t head = b.size() < 0x2FFFC ? b.size() : 0x2FFFC;
        sum += memchr(zeros->data(), 1, head) != nullptr;
        const size_t tail = b.size() < 5000 ? b.size() : 5000;
        sum += memchr(zeros->data() + head, 1, tail) != nullptr;
    }
    return sum;
}

void BM_IdentifyForeign(benchmark::State& state)
{
    const Corpus& c = Objects();
    for (auto _ : state)
        benchmark::DoNotOptimize(IdentifyAll(c.foreign));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.foreign.size()));
}
BENCHMARK(BM_IdentifyForeign);

void BM_IdentifySelfExtractorsNearLimit(benchmark::State& state)
{
    const Corpus& c = Objects();
    for (auto _ : state)
        benchmark::DoNotOptimize(IdentifyAll(c.sfx));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.sfx.size()));
}
BENCHMARK(BM_IdentifySelfExtractorsNearLimit);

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
    if (IdentifyAll(c.sfx) != c.sfx.size() || IdentifyAll(c.foreign) != 0)
        fprintf(stderr, "bench_zip_identify: unexpected recognition results\n");
    const double idForeign = SecondsPerRun([&] { return IdentifyAll(c.foreign); }, 20);
    const double mcForeign = SecondsPerRun([&] { return MemchrAll(c.foreign); }, 20);
    const double idSfx = SecondsPerRun([&] { return IdentifyAll(c.sfx); }, 50);
    const double mcSfx = SecondsPerRun([&] { return MemchrAll(c.sfx); }, 50);
    printf("Identify per non-archive object: %.2f us, %.2f x one memchr pass\n",
           idForeign / c.foreign.size() * 1e6, idForeign / mcForeign);
    printf("Identify per self-extractor near 0x2FFFC: %.2f us, %.2f x one memchr pass\n",
           idSfx / c.sfx.size() * 1e6, idSfx / mcSfx);
    benchmark::Shutdown();
    OsLayerAttach(0);
    return 0;
}
