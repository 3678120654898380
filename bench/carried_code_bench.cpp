// Carried-code benchmarks, one run each:
//   Thunk/*     10^6 calls of a routine that only returns, through the
//               routine thunk, and 10^6 direct calls of an empty C function;
//               the thunk run reports the ratio of the two.
//   SampleScan/* every public sample file read whole, then the macro and the
//               polymorphic test run over it (the test fixtures' module and
//               routines), or not (as with SCAN_F_NO_MACRO_POLY); the run
//               with the tests reports the ratio of the two.
//   ArchiveMembers/* the members of the public sample ZIP archives (made
//               files by python3's zipfile): each read whole, then each given
//               to the real engine's TestFile with the full-v1 test database
//               (its module and routines), with and without
//               SCAN_F_NO_MACRO_POLY; the run with the tests reports both
//               ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db_set_seam.h"
#include "generic_file.h"
#include "macro_vir.h"
#include "module_linker.h"
#include "os_sync.h"
#include "packer.h"
#include "poly_vir.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_library.h"
#include "vps_object_set.h"

namespace {

// Times work in pairs and reports what the second run costs against the first. The plain run of a
// pair leaves its seconds in a file-level double and a later run divides by them, so the
// registration order at the end of the file matters, and a ratio is left out while its base is
// still zero. ScanSamples and RunMembers hold the timed loops of the sample and archive runs. The
// archive runs share one MemberSet, made by the first to start and torn down by
// ArchiveMembersTestFile.
const int kCalls = 1000000;
double g_directSeconds = 0;
double g_plainScanSeconds = 0;

// noinline keeps a real call in the loop, and the empty volatile asm counts as a side effect, so
// the compiler cannot drop calls to a function that does nothing.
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
    // Both loops make kCalls calls, so the seconds divide straight into a cost per call: 0.006 s
    // against 0.002 s gives 3. The base is zero when ThunkDirect was filtered out.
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

// Appends the paths of regular files below dir, in readdir order, which is not sorted. A folder
// that cannot be opened adds nothing.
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
        // lstat does not follow symbolic links, so a link counts as neither folder nor regular
        // file and a link to a parent folder cannot cause a loop.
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
        // The clock covers reading and copying the files too, so the ratio is read plus tests over
        // read alone. A further pass would overwrite seconds, which suits the single iteration
        // registered below.
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::string& path : files) {
            const std::vector<u8> bytes = ReadAll(path);
            // Skipped with and without tests alike, so both runs cover the same samples.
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
            // The polymorphic test runs only when the macro test left id at 0, so a sample with a
            // macro hit costs one test, not two.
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
        // The inner scope ends before OsLayerAttach(0), so the objects made here are destroyed
        // while the layer is still attached. ms and ps point into m and p, which are declared
        // first and therefore freed last.
        std::vector<u8> m = ReadAll(std::string(VL_LINKER_FIXTURES) + "/m_good.bin");
        std::vector<u8> p = ReadAll(std::string(VL_LINKER_FIXTURES) + "/p_main.bin");
        VpsSection ms{m.data(), static_cast<u32>(m.size())};
        VpsSection ps{p.data(), static_cast<u32>(p.size())};
        VirusNameMap map;
        CVirusNames names;
        auto macro = std::make_unique<CMacroVir>();
        auto poly = std::make_unique<CPolyVir>();
        // Evaluation stops at the first failure, so nothing is created from an empty fixture and
        // poly->Attach is reached only after its Create returned 0.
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

// --- The real engine over archive members --------------------------------------------------

struct MemberSet {
    // Empty until mkdtemp has succeeded; the teardown checks this before it runs rm -rf.
    std::string root;
    std::vector<std::string> members;
    CVpsObjectSet* set = nullptr;
    // Set last, once the database is loaded, the set is open and at least one member was
    // extracted.
    bool ready = false;
};

MemberSet* g_members = nullptr;
double g_memberReadSeconds = 0;
double g_memberNoMacroPolySeconds = 0;

// Once: the members extracted, the full-v1 database copied into a folder of
// its own and loaded in a private IPC namespace.
MemberSet* Members()
{
    if (g_members)
        return g_members;
    // Stored before the set-up starts, so a failed attempt is kept with ready false and is not
    // tried again by the next run.
    g_members = new MemberSet;
    MemberSet& m = *g_members;
    if (geteuid() != 0 || unshare(CLONE_NEWIPC) != 0)
        return g_members;  // the set would share this machine's keys
    char pattern[] = "/tmp/vlcarried-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return g_members;
    m.root = pattern;
    const std::string db = m.root + "/db", out = m.root + "/m", tmp = m.root + "/tmp";
    mkdir(db.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    chmod(m.root.c_str(), 0755);
    // Members are written as 00001, 00002 and so on, so names stored in an archive never become
    // paths. Folders, members over 16 MiB and members that fail to read are passed over, and a
    // broken archive does not fail the command.
    const std::string extract =
        "/usr/bin/python3 -c 'import os, sys, zipfile\n"
        "n = 0\n"
        "for d, _, fs in os.walk(sys.argv[1]):\n"
        "    for f in sorted(fs):\n"
        "        if not f.lower().endswith(\".zip\"): continue\n"
        "        try:\n"
        "            z = zipfile.ZipFile(os.path.join(d, f))\n"
        "            for i in z.infolist():\n"
        "                if i.is_dir() or i.file_size > (16 << 20): continue\n"
        "                try: data = z.read(i)\n"
        "                except Exception: continue\n"
        "                n += 1\n"
        "                open(os.path.join(sys.argv[2], \"%05d\" % n), \"wb\").write(data)\n"
        "        except Exception: pass\n"
        "' " VELTO_TESTDATA_DIR " " + out;
    mkdir(out.c_str(), 0755);
    // A failure here leaves ready false but root set, so the teardown still removes the
    // half-filled folder.
    if (system(extract.c_str()) != 0 ||
        system(("cp " VELTO_FULL_DB " " + db + "/400.vps && chmod 644 " + db + "/400.vps").c_str()) != 0)
        return g_members;
    Walk(out, m.members);
    // Both variables are in place before VlLibraryLoad and LoadVps, so what reads the environment
    // from there on finds the private folders.
    setenv("VELTO4DIR", db.c_str(), 1);
    setenv("VELTO4TMPDIR", tmp.c_str(), 1);
    VlLibraryLoad();
    if (LoadVps() == 0 && VpsOpenSet(nullptr, &m.set, nullptr) == 0 && m.set)
        m.ready = !m.members.empty();
    return g_members;
}

// Every member once: read whole (test false) or given to TestFile.
double RunMembers(benchmark::State& state, bool test, u32 flags)
{
    MemberSet* m = Members();
    if (!m->ready) {
        state.SkipWithError("no members, no private IPC namespace (needs root) or no full-v1 database");
        return 0;
    }
    // Reads go in pieces of at most 65536 bytes: with full reads a 150000-byte member takes 65536,
    // 65536 and 18928. n is set back to the capacity before each call.
    std::vector<u8> buffer(1 << 16);
    double seconds = 0;
    u32 found = 0;
    for (auto _ : state) {
        // Cleared per pass so that the counter gives the hits of the last pass, not a sum.
        found = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::string& path : m->members) {
            CFMap map;
            if (map.Reset(CStr(path.c_str())) != 0 || map.Open(false, false, false, true, 0) != 0)
                continue;
            if (test) {
                u32 id = 0;
                TestFile(m->set, map, map.GetSize(), flags, &id);
                found += id != 0;
            } else {
                for (;;) {
                    u32 n = static_cast<u32>(buffer.size());
                    if (!map.Read(buffer.data(), &n) || n == 0)
                        break;
                }
            }
            map.Close();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["members"] = static_cast<double>(m->members.size());
    if (test)
        state.counters["found"] = found;
    return seconds;
}

void ArchiveMembersRead(benchmark::State& state) { g_memberReadSeconds = RunMembers(state, false, 0); }

void ArchiveMembersNoMacroPoly(benchmark::State& state)
{
    g_memberNoMacroPolySeconds = RunMembers(state, true, SCAN_F_ALL_TYPES | SCAN_F_NO_MACRO_POLY);
}

void ArchiveMembersTestFile(benchmark::State& state)
{
    const double seconds = RunMembers(state, true, SCAN_F_ALL_TYPES);
    if (g_memberNoMacroPolySeconds > 0)
        state.counters["tests/no_macro_poly"] = seconds / g_memberNoMacroPolySeconds;
    if (g_memberReadSeconds > 0)
        state.counters["tests/read"] = seconds / g_memberReadSeconds;
    // ready stays true after this teardown while the files are gone, so no archive run may follow
    // it.
    if (g_members) {
        if (g_members->set)
            VpsReleaseSet(g_members->set);
        g_members->set = nullptr;
        if (!g_members->root.empty())
            system(("rm -rf " + g_members->root).c_str());
    }
}

}  // namespace

// One iteration each, run in the order registered: a base run has to stay ahead of the run that
// divides by it, and ArchiveMembersTestFile has to stay last of the archive runs.
BENCHMARK(ThunkDirect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ThunkRoutine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SampleScanPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SampleScanTests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ArchiveMembersRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ArchiveMembersNoMacroPoly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ArchiveMembersTestFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
