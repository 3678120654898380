// Matching speed of the pattern automata. Sets of 1k, 10k and 60k random
// records (a tenth in set 1 with wildcards, the rest in set 2, 12 to 32
// bytes) and of 1k, 20k and 45k records of 16 to 40 bytes (BM_Sig*) are
// built into private memory; each is run over random bytes and over word
// text (PATTERN_BENCH_RANDOM_MB and PATTERN_BENCH_WORDS_MB megabytes, both
// PATTERN_BENCH_MB or 32 by default). BM_Sig* run with the prefilter
// (filter:1, a look-up per automaton) and without it (filter:0, every
// position walked), over both sets (set:0) or one; BM_SigTest* run the scan
// driver's window walk in each prefilter mode, BM_SigMark* the prefilter's
// marking alone. The baseline is a dependent walk of a 256-entry
// table over the same bytes, the least any byte-at-a-time automaton does.
// The attach benchmark times the attach of the shared blocks in a second,
// exec'd process.
//
//   pattern_bench --export DIR   writes the data (random.bin, words.txt,
//                                empty.bin) and each set as a ClamAV
//                                signature file for comparison (set-N.ndb: 12 to
//                                32 bytes, sig-N.ndb: 16 to 40 bytes)
//   pattern_bench --attach-child KEYDIR COUNT
//                                (internal) attaches COUNT times, prints the
//                                mean seconds of one attach
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os_sync.h"
#include "pattern_ac.h"
#include "pattern_ac_filter.h"
#include "std_vir.h"
#include "vl_globals.h"

namespace {

// Generates seeded pseudo-random patterns, wraps them as records and uses them in benchmark cases
// that scan with the automata, walk a plain table, provoke backtracking, or time an attach in a
// child process. Patterns is the single source of the sets, so the scans, the attach section and
// the exported signatures agree for the same record count. Built keeps the record bytes, the
// pointers into them and the mapped arena together for the life of the process. main chooses
// between export, the child role and the benchmarks; the child hands its result to the parent as
// one number on standard output.
struct Built {
    std::vector<std::vector<u8>> recs;
    std::vector<const u8*> set1, set2;
    u8* memory = nullptr;
    u32 size = 0;
    CVirusTestAC ac;
    int rc = -1;
};

// Lays out one record: three header bytes, the last of them the pattern length, then the shifted
// pattern, 'B' and a zero. A pattern of n bytes gives n + 5, so 12 bytes become 17. The length has
// one byte, so a pattern may not exceed 255.
std::vector<u8> Record(const std::vector<u8>& pattern)
{
    std::vector<u8> r = {0x03, 0, static_cast<u8>(pattern.size())};
    for (u8 b : pattern)
        r.push_back(static_cast<u8>(b + AC_PATTERN_SHIFT));
    r.push_back('B');
    r.push_back(0);
    return r;
}

// The patterns of a set of records (unshifted; AC_WILDCARD in set 1 is a
// wildcard), set 1 grouped by first byte.
void Patterns(u32 records, std::vector<std::vector<u8>>& p1, std::vector<std::vector<u8>>& p2, u32 minLength = 12,
              u32 maxLength = 32)
{
    std::mt19937 rng(minLength == 12 ? records : records + (minLength << 20));
    const u32 n1 = records / 10;
    for (u32 i = 0; i < records; ++i) {
        std::vector<u8> p(minLength + rng() % (maxLength - minLength + 1));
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
}

Built* Build(u32 records, u32 minLength = 12, u32 maxLength = 32)
{
    static std::map<std::pair<u32, u32>, Built*> cache;
    Built*& slot = cache[{records, minLength}];
    if (slot)
        return slot;
    OsLayerAttach(1);
    Built* b = new Built;
    const u32 n1 = records / 10;
    std::vector<std::vector<u8>> p1, p2;
    Patterns(records, p1, p2, minLength, maxLength);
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
    slot = b;
    return b;
}

// Gives the size in bytes, the specific variable winning over the shared one. The megabytes must
// stay below 4096 for the shifted value to fit in 32 bits; 32 gives 33554432.
u32 DataBytes(const char* name)
{
    const char* mb = getenv(name);
    if (!mb)
        mb = getenv("PATTERN_BENCH_MB");
    return (mb ? static_cast<u32>(atoi(mb)) : 32u) << 20;
}

// Filled on first use from a fixed seed and then shared, so the scan and the table walk read
// identical bytes.
const std::string& RandomData()
{
    static std::string* d = nullptr;
    if (!d) {
        d = new std::string(DataBytes("PATTERN_BENCH_RANDOM_MB"), '\0');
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
        const u32 bytes = DataBytes("PATTERN_BENCH_WORDS_MB");
        // The longest word has 9 characters, so the loop overshoots by at most 8 bytes and the
        // spare 16 prevent a reallocation.
        d->reserve(bytes + 16);
        std::mt19937 rng(9);
        while (d->size() < bytes)
            *d += words[rng() % 16];
        // Cuts the last word so that the text has exactly the requested size.
        d->resize(bytes);
    }
    return *d;
}

void Scan(benchmark::State& state, const std::string& data)
{
    // Building happens before the timed loop and so does not count as scan time.
    Built* b = Build(static_cast<u32>(state.range(0)));
    if (b->rc != 0) {
        state.SkipWithError("the automata could not be built");
        return;
    }
    const u8* p = reinterpret_cast<const u8*>(data.data());
    for (auto _ : state) {
        u16 index = 0;
        // Both sets are run on the same buffer, but its size is counted once below, so the
        // reported throughput is that of the two scans together.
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

// Signatures of 16 to 40 bytes. Args: records, prefilter on, sets (0 both,
// 1 or 2 one of them).
void ScanSignatures(benchmark::State& state, const std::string& data)
{
    Built* b = Build(static_cast<u32>(state.range(0)), 16, 40);
    if (b->rc != 0) {
        state.SkipWithError("the automata could not be built");
        return;
    }
    b->ac.UsePrefilter(static_cast<int>(state.range(1)));
    const int sets = static_cast<int>(state.range(2));
    const u8* p = reinterpret_cast<const u8*>(data.data());
    for (auto _ : state) {
        u16 index = 0;
        bool f2 = sets != 1 && b->ac.ScanSet2(p, static_cast<u32>(data.size()), 0x03, &index);
        bool f1 = sets != 2 && b->ac.ScanSet1(p, static_cast<u32>(data.size()), 0x03, &index);
        benchmark::DoNotOptimize(f1);
        benchmark::DoNotOptimize(f2);
    }
    b->ac.UsePrefilter(2);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["used_MiB"] = b->ac.GetUsedSize() / 1048576.0;
}

// The scan driver's path: the window walk over an object in one window (an
// object of up to one window is read whole). Args: records, prefilter mode
// (0 none, 1 a look-up per automaton, 2 both automata marked in one pass).
class WholeWindow : public CAcWindowSource {
public:
    explicit WholeWindow(const std::string& d) : data_(d) {}
    u64 GetSize() const override { return data_.size(); }
    void SeekTo(u64) override {}
    u64 GetWindowStart() const override { return 0; }
    u64 GetWindowLength() const override { return data_.size(); }
    const u8* GetWindowData() const override { return reinterpret_cast<const u8*>(data_.data()); }

private:
    const std::string& data_;
};

void TestSignatures(benchmark::State& state, const std::string& data)
{
    Built* b = Build(static_cast<u32>(state.range(0)), 16, 40);
    if (b->rc != 0) {
        state.SkipWithError("the automata could not be built");
        return;
    }
    b->ac.UsePrefilter(static_cast<int>(state.range(1)));
    WholeWindow w(data);
    for (auto _ : state) {
        u16 index = 0;
        u8 inSet2 = 0;
        bool f = b->ac.TestWindows(w, 0, data.size(), 0x03, &index, &inSet2);
        benchmark::DoNotOptimize(f);
    }
    b->ac.UsePrefilter(2);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_SigTestRandom(benchmark::State& state) { TestSignatures(state, RandomData()); }
void BM_SigTestWords(benchmark::State& state) { TestSignatures(state, WordText()); }

void SigTestArgs(benchmark::internal::Benchmark* b)
{
    for (int records : {1000, 20000, 45000})
        for (int mode : {0, 1, 2})
            b->Args({records, mode});
    b->ArgNames({"records", "mode"});
}

// The prefilter's marking alone, chunk by chunk as the window walk does:
// the part of BM_SigTest* that does not depend on the candidates found.
void MarkSignatures(benchmark::State& state, const std::string& data)
{
    Built* b = Build(static_cast<u32>(state.range(0)), 16, 40);
    const CAcPrefilter* f = b->rc == 0 ? b->ac.GetPrefilter() : nullptr;
    if (!f) {
        state.SkipWithError("the automata or their prefilter could not be built");
        return;
    }
    std::vector<u32> m2(AC_SCAN_CHUNK / 32 + 1), m1(AC_SCAN_CHUNK / 32 + 1);
    const u8* p = reinterpret_cast<const u8*>(data.data());
    const size_t n = data.size();
    for (auto _ : state) {
        for (size_t at = 0; at < n; at += AC_SCAN_CHUNK) {
            const size_t len = n - at < AC_SCAN_CHUNK ? n - at : AC_SCAN_CHUNK;
            f->Mark(p + at, p + at + len, m2.data(), m1.data());
        }
        benchmark::DoNotOptimize(m2.data());
        benchmark::DoNotOptimize(m1.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_SigMarkRandom(benchmark::State& state) { MarkSignatures(state, RandomData()); }
void BM_SigMarkWords(benchmark::State& state) { MarkSignatures(state, WordText()); }

void BM_SigRandom(benchmark::State& state) { ScanSignatures(state, RandomData()); }
void BM_SigWords(benchmark::State& state) { ScanSignatures(state, WordText()); }

void SigArgs(benchmark::internal::Benchmark* b)
{
    for (int records : {1000, 20000, 45000})
        for (int filter : {0, 1})
            b->Args({records, filter, 0});
    for (int sets : {1, 2})
        for (int filter : {0, 1})
            b->Args({20000, filter, sets});
    b->ArgNames({"records", "filter", "set"});
}

void Walk(benchmark::State& state, const std::string& data)
{
    u32 table[256];
    // The top 8 bits of the product keep entries within 0 to 255: entry 1 is 0x9E (158) and entry
    // 2 is 0x3C (60).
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
    // Static, so that repeated calls reuse one arena and do not allocate and clear 4 MiB again.
    static std::vector<u8> mem(4u << 20);
    CVirusTestAC ac;
    if (ac.BuildInto(mem.data(), static_cast<u32>(mem.size()), 0, nullptr, 1, set1) != 0) {
        state.SkipWithError("build failed");
        return;
    }
    // One block is 2 + 9w bytes: 11 for w = 1 and 92 for w = 10. It holds no 'Z', so the pattern
    // starts again and again but is never completed.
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
    AcScanStats stats;
    u16 index = 0;
    // The counters come from one extra scan after the timed loop, so gathering them does not
    // affect the measured speed.
    ac.ScanSet1(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), 0x03, &index, &stats);
    state.counters["visits_per_byte"] = static_cast<double>(stats.visits) / static_cast<double>(data.size());
}

// Section 0 of a set: its records as the compiler stores them.
std::vector<u8> Section0(u32 records, u32 minLength, u32 maxLength)
{
    std::vector<std::vector<u8>> p1, p2;
    Patterns(records, p1, p2, minLength, maxLength);
    std::vector<u8> body1, body2;
    for (auto& p : p1) {
        std::vector<u8> r = Record(p);
        body1.insert(body1.end(), r.begin(), r.end());
    }
    for (auto& p : p2) {
        std::vector<u8> r = Record(p);
        body2.insert(body2.end(), r.begin(), r.end());
    }
    const u32 head[5] = {static_cast<u32>(p1.size()), 20, 0, static_cast<u32>(p2.size()),
                         20 + static_cast<u32>(body1.size())};
    std::vector<u8> out(20);
    std::memcpy(out.data(), head, 20);
    out.insert(out.end(), body1.begin(), body1.end());
    out.insert(out.end(), body2.begin(), body2.end());
    return out;
}

// The attach of every object set in another process: blocks "s" and "a"
// built here, attached by an exec'd copy of this program, which times the
// attach (and its release) itself so that exec and start-up do not count.
void BM_AttachSecondProcess(benchmark::State& state)
{
    char tmpl[] = "/tmp/pattern-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) {
        state.SkipWithError("no key directory");
        return;
    }
    const std::string key = std::string(dir) + "/400.vps";
    std::ofstream(key) << "key file\n";
    OsLayerAttach(1);
    EngineAttach(1, dir, dir);
    {
        const bool sig = state.range(1) != 0;
        std::vector<u8> section = Section0(static_cast<u32>(state.range(0)), sig ? 16 : 12, sig ? 40 : 32);
        VpsSection view{section.data(), static_cast<u32>(section.size())};
        CStdVir builder;
        // The largest hint: the arena may use all 16 MiB.
        int rc = builder.Create(&view, AC_ARENA_LIMIT - AC_BLOCK_SLACK, nullptr);
        if (rc != 0) {
            state.SkipWithError("the blocks could not be built");
        } else {
            const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --attach-child '" + dir + "' 20";
            for (auto _ : state) {
                double seconds = -1;
                if (FILE* p = popen(cmd.c_str(), "r")) {
                    if (fscanf(p, "%lf", &seconds) != 1)
                        seconds = -1;
                    if (pclose(p) != 0)
                        seconds = -1;
                }
                if (seconds < 0) {
                    state.SkipWithError("the second process could not attach");
                    break;
                }
                state.SetIterationTime(seconds);
            }
            state.counters["arena_MiB"] = builder.GetAutomata().GetUsedSize() / 1048576.0;
        }
    }
    EngineAttach(0, nullptr, nullptr);
    unlink(key.c_str());
    rmdir(dir);
}

// Returns 2 if the set-up fails, 1 if an attach fails and 0 on success. Only success prints a
// number, which the parent reads with fscanf. count must be above zero, since the mean is divided
// by it.
int AttachChild(const char* dir, int count)
{
    if (OsLayerAttach(1) != 1 || EngineAttach(1, dir, dir) != 1)
        return 2;
    double total = 0;
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            // The inner scope destroys v before the clock is read again, which is what brings the
            // release into the measured time.
            CStdVir v;
            if (v.Attach() != 0)
                status = 1;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    EngineAttach(0, nullptr, nullptr);
    if (status == 0)
        printf("%.9f\n", total / count);
    return status;
}

std::string Hex(const std::vector<u8>& p, bool set1)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (set1 && i >= 2 && p[i] == AC_WILDCARD) {
            out += "??";
        } else {
            out += digits[p[i] >> 4];
            out += digits[p[i] & 15];
        }
    }
    return out;
}

int Export(const std::string& dir)
{
    mkdir(dir.c_str(), 0755);
    struct {
        u32 records, minLength, maxLength;
        const char* prefix;
    } sets[] = {{1000, 12, 32, "set-"},  {10000, 12, 32, "set-"}, {60000, 12, 32, "set-"},
                {1000, 16, 40, "sig-"},  {20000, 16, 40, "sig-"}, {45000, 16, 40, "sig-"}};
    for (const auto& set : sets) {
        std::vector<std::vector<u8>> p1, p2;
        Patterns(set.records, p1, p2, set.minLength, set.maxLength);
        std::ofstream ndb(dir + "/" + set.prefix + std::to_string(set.records) + ".ndb");
        u32 k = 0;
        for (auto& p : p1)
            ndb << "Bench.S1." << k++ << ":0:*:" << Hex(p, true) << "\n";
        for (auto& p : p2)
            ndb << "Bench.S2." << k++ << ":0:*:" << Hex(p, false) << "\n";
        if (!ndb)
            return 1;
    }
    const std::string& r = RandomData();
    const std::string& w = WordText();
    std::ofstream(dir + "/random.bin", std::ios::binary).write(r.data(), static_cast<std::streamsize>(r.size()));
    std::ofstream(dir + "/words.txt", std::ios::binary).write(w.data(), static_cast<std::streamsize>(w.size()));
    std::ofstream(dir + "/empty.bin");
    return 0;
}

}  // namespace

BENCHMARK(BM_ScanRandom)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWords)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableWalkRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableWalkWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CraftedBacktracking)->Arg(1)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigRandom)->Apply(SigArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigWords)->Apply(SigArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigMarkRandom)->ArgName("records")->Arg(1000)->Arg(20000)->Arg(45000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigMarkWords)->ArgName("records")->Arg(1000)->Arg(20000)->Arg(45000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigTestRandom)->Apply(SigTestArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigTestWords)->Apply(SigTestArgs)->Unit(benchmark::kMillisecond);
// Args: records, and 1 for signatures of 16 to 40 bytes (0: 12 to 32).
BENCHMARK(BM_AttachSecondProcess)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({60000, 0})
    ->Args({20000, 1})
    ->Args({45000, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // The two special modes are handled before the benchmark library sees the arguments, as it
    // would report them as unrecognized.
    if (argc == 3 && std::string(argv[1]) == "--export")
        return Export(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--attach-child")
        return AttachChild(argv[2], atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
