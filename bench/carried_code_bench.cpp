// Carried-code benchmarks, one run each:
//   Thunk/*     10^6 calls of a routine that only returns, through the
//               routine thunk, and 10^6 direct calls of an empty C function;
//               the thunk run reports the ratio of the two.
//   SampleScan/* every public sample file read whole, then the macro and the
//               polymorphic test run over it (the test fixtures' module and
//               routines), or not (as with SCAN_F_NO_MACRO_POLY); the run
//               with the tests reports the ratio of the two.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "generic_file.h"
#include "macro_vir.h"
#include "module_linker.h"
#include "os_sync.h"
#include "poly_vir.h"
#include "virus_names.h"
#include "vl_globals.h"

namespace {

const int kCalls = 1000000;
double g_directSeconds = 0;
double g_plainScanSeconds = 0;

__attribute__((noinline)) void EmptyCall() { __asm__ volatile(""); }

void ThunkDirect(benchmark::State& state)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i)
            EmptyCall();
        g_directSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
}

void ThunkRoutine(benchmark::State& state)
{
    OsLayerAttach(1);
    void* page = ModuleAllocExec(16);
    static_cast<u8*>(page)[0] = 0xC3;  // ret
    ModuleMakeExec(page);
    u8 block[32] = {};
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i)
            benchmark::DoNotOptimize(VlPolyCallRoutine(page, block));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (g_directSeconds > 0)
        state.counters["thunk/direct"] = seconds / g_directSeconds;
    ModuleFreeExec(page);
    OsLayerAttach(0);
}

std::vector<u8> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Walk(const std::string& dir, std::vector<std::string>& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            Walk(path, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(path);
    }
    closedir(d);
}

// Reads each sample into a memory object; with tests, runs both over it.
double ScanSamples(benchmark::State& state, CMacroVir* macro, CPolyVir* poly, CVirusNames* names)
{
    std::vector<std::string> files;
    Walk(VELTO_TESTDATA_DIR, files);
    if (files.empty()) {
        state.SkipWithError("no sample files");
        return 0;
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::string& path : files) {
            const std::vector<u8> bytes = ReadAll(path);
            if (bytes.size() <= 8)
                continue;
            CGenericFile file;
            if (file.OpenMemory(static_cast<u32>(bytes.size())) != 0)
                continue;
            u32 n = static_cast<u32>(bytes.size());
            file.Write(bytes.data(), &n);
            file.SeekTo(0);
            u32 id = 0;
            if (macro)
                macro->Scan(names, &file, file.GetSize(), 0, &id);
            if (poly && id == 0)
                poly->Scan(names, &file, file.GetSize(), 0, &id);
            benchmark::DoNotOptimize(id);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return seconds;
}

void SampleScanPlain(benchmark::State& state) { g_plainScanSeconds = ScanSamples(state, nullptr, nullptr, nullptr); }

void SampleScanTests(benchmark::State& state)
{
    // Blocks of its own: a private IPC namespace when root, else private keys.
    if (geteuid() == 0)
        unshare(CLONE_NEWIPC);
    OsLayerAttach(1);
    {
        std::vector<u8> m = ReadAll(std::string(VL_LINKER_FIXTURES) + "/m_good.bin");
        std::vector<u8> p = ReadAll(std::string(VL_LINKER_FIXTURES) + "/p_main.bin");
        VpsSection ms{m.data(), static_cast<u32>(m.size())};
        VpsSection ps{p.data(), static_cast<u32>(p.size())};
        VirusNameMap map;
        CVirusNames names;
        auto macro = std::make_unique<CMacroVir>();
        auto poly = std::make_unique<CPolyVir>();
        if (m.empty() || p.empty() || names.Create(nullptr, 0, &map) != 0 || macro->Create(&ms, ms.size, nullptr) != 0 ||
            poly->Create(&ps, 0, nullptr) != 0 || poly->Attach() != 0) {
            state.SkipWithError("the carried-code fixtures cannot be set up");
        } else {
            const double seconds = ScanSamples(state, macro.get(), poly.get(), &names);
            if (g_plainScanSeconds > 0)
                state.counters["tests/plain"] = seconds / g_plainScanSeconds;
        }
    }
    OsLayerAttach(0);
}

}  // namespace

BENCHMARK(ThunkDirect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ThunkRoutine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SampleScanPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SampleScanTests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
