// Matching speed of the pattern automata. Sets of 1k, 10k and 60k random
// records (a tenth in set 1 with wildcards, the rest in set 2, 12 to 32
// bytes) are built into private memory; each is run over random bytes and
// over word text (PATTERN_BENCH_MB megabytes each, 32 by default). The
// baseline is a dependent walk of a 256-entry table over the same bytes,
// the least any byte-at-a-time automaton does.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os_sync.h"
#include "pattern_ac.h"

namespace {

struct Built {
    std::vector<std::vector<u8>> recs;
    std::vector<const u8*> set1, set2;
    u8* memory = nullptr;
    u32 size = 0;
    CVirusTestAC ac;
    int rc = -1;
};

std::vector<u8> Record(const std::vector<u8>& pattern)
{
    std::vector<u8> r = {0x03, 0, static_cast<u8>(pattern.size())};
    for (u8 b : pattern)
        r.push_back(static_cast<u8>(b + AC_PATTERN_SHIFT));
    r.push_back('B');
    r.push_back(0);
    return r;
}

Built* Build(u32 records)
{
    static Built* cache[3] = {};
    const int slot = records <= 1000 ? 0 : records <= 10000 ? 1 : 2;
    if (cache[slot])
        return cache[slot];
    OsLayerAttach(1);
    Built* b = new Built;
    std::mt19937 rng(records);
    const u32 n1 = records / 10;
    std::vector<std::vector<u8>> p1, p2;
    for (u32 i = 0; i < records; ++i) {
        std::vector<u8> p(12 + rng() % 21);
        for (u8& x : p) {
            x = static_cast<u8>(rng());
            if (x == AC_NOP || x == AC_WILDCARD)
                x = 0x41;
        }
        if (i < n1) {
            for (int w = 0; w < 4; ++w)
                p[2 + rng() % (p.size() - 3)] = AC_WILDCARD;
            p1.push_back(p);
        } else {
            p2.push_back(p);
        }
    }
    std::stable_sort(p1.begin(), p1.end(), [](const std::vector<u8>& a, const std::vector<u8>& c) { return a[0] < c[0]; });
    for (auto& p : p1)
        b->recs.push_back(Record(p));
    for (auto& p : p2)
        b->recs.push_back(Record(p));
    for (u32 i = 0; i < b->recs.size(); ++i)
        (i < n1 ? b->set1 : b->set2).push_back(b->recs[i].data());
    b->size = AC_ARENA_LIMIT;
    void* m = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    b->memory = static_cast<u8*>(m);
    b->rc = static_cast<int>(b->ac.BuildInto(b->memory, b->size, static_cast<u32>(b->set2.size()), b->set2.data(),
                                             static_cast<u32>(b->set1.size()), b->set1.data()));
    cache[slot] = b;
    return b;
}

u32 DataBytes()
{
    const char* mb = getenv("PATTERN_BENCH_MB");
    return (mb ? static_cast<u32>(atoi(mb)) : 32u) << 20;
}

const std::string& RandomData()
{
    static std::string* d = nullptr;
    if (!d) {
        d = new std::string(DataBytes(), '\0');
        std::mt19937 rng(7);
        for (char& c : *d)
            c = static_cast<char>(rng());
    }
    return *d;
}

const std::string& WordText()
{
    static std::string* d = nullptr;
    if (!d) {
        static const char* words[] = {"the ", "pattern ", "of ", "a ", "mail ", "message ", "and ", "scanner ",
                                      "virus ", "filter\n", "is ", "with ", "to ", "from ", "subject: ", "hello "};
        d = new std::string;
        d->reserve(DataBytes());
        std::mt19937 rng(9);
        while (d->size() < DataBytes())
            *d += words[rng() % 16];
    }
    return *d;
}

void Scan(benchmark::State& state, const std::string& data)
{
    Built* b = Build(static_cast<u32>(state.range(0)));
    if (b->rc != 0) {
        state.SkipWithError("the automata could not be built");
        return;
    }
    const u8* p = reinterpret_cast<const u8*>(data.data());
    for (auto _ : state) {
        u16 index = 0;
        bool f2 = b->ac.ScanSet2(p, static_cast<u32>(data.size()), 0x03, &index);
        bool f1 = b->ac.ScanSet1(p, static_cast<u32>(data.size()), 0x03, &index);
        benchmark::DoNotOptimize(f1);
        benchmark::DoNotOptimize(f2);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["used_MiB"] = b->ac.GetUsedSize() / 1048576.0;
}

void BM_ScanRandom(benchmark::State& state) { Scan(state, RandomData()); }
void BM_ScanWords(benchmark::State& state) { Scan(state, WordText()); }

void Walk(benchmark::State& state, const std::string& data)
{
    u32 table[256];
    for (u32 i = 0; i < 256; ++i)
        table[i] = (i * 2654435761u) >> 24;
    const u8* p = reinterpret_cast<const u8*>(data.data());
    for (auto _ : state) {
        u32 s = 0;
        for (size_t i = 0; i < data.size(); ++i)
            s = table[(s ^ p[i]) & 0xFF];
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_TableWalkRandom(benchmark::State& state) { Walk(state, RandomData()); }
void BM_TableWalkWords(benchmark::State& state) { Walk(state, WordText()); }

// The crafted input of the backtracking bound: "AB", then w times "x" and
// eight 0x90, against "AB" followed by w wildcards and "Z".
void BM_CraftedBacktracking(benchmark::State& state)
{
    OsLayerAttach(1);
    const int w = static_cast<int>(state.range(0));
    std::vector<u8> pat = {'A', 'B'};
    pat.insert(pat.end(), w, AC_WILDCARD);
    pat.push_back('Z');
    std::vector<u8> rec = Record(pat);
    const u8* set1[1] = {rec.data()};
    static std::vector<u8> mem(4u << 20);
    CVirusTestAC ac;
    if (ac.BuildInto(mem.data(), static_cast<u32>(mem.size()), 0, nullptr, 1, set1) != 0) {
        state.SkipWithError("build failed");
        return;
    }
    std::string block = "AB";
    for (int i = 0; i < w; ++i)
        block += "x" + std::string(8, '\x90');
    std::string data;
    while (data.size() < (1u << 20))
        data += block;
    for (auto _ : state) {
        u16 index = 0;
        bool f = ac.ScanSet1(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), 0x03, &index);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_ScanRandom)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWords)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableWalkRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableWalkWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CraftedBacktracking)->Arg(1)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
