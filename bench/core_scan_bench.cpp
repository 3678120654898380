// Scan driver benchmarks, reported as ratios (no thresholds):
//   - a ZIP of 50 stored members of 100 KB, members unpacked into temporary
//     files against members held in memory (the memory callback);
//   - a 10 MB object of an unlisted type before the first find (head and
//     tail areas) against after it (tested whole);
//   - the scan of that ZIP against cat(1) of the same bytes to /dev/null.
// The database is a stand-in whose pattern test reads every byte it is
// given, so the costs of the areas show; everything else is the engine's.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "db_set_seam.h"
#include "os_sync.h"
#include "packer.h"
#include "query_exports.h"
#include "scan_target.h"
#include "work.h"

namespace {

// An array, not a pointer, so that sizeof gives its length; the search subtracts one for the
// closing zero.
const char kMarker[] = "BENCH-MARKER-1c9e";

// Reads the bytes the pattern test would read; "finds" the marker.
class ReadingDatabase final : public CVpsDatabase {
public:
    int LoadVps() override { return 0; }
    // Hands out the address of a member as an opaque set. No method here looks through that
    // pointer, so it must only be non-null.
    int OpenSet(VpsChangeCallback, CVpsObjectSet** set, void*) override
    {
        *set = reinterpret_cast<CVpsObjectSet*>(&m_set);
        return 0;
    }
    int ReleaseSet(CVpsObjectSet*) override { return 0; }
    bool OnlyLoaderSetLeft() override { return true; }
    int Cleanup() override { return 0; }
    int ProcessAttach(int) override { return 1; }
    // Tests from the map's current position over at most length bytes, and puts the position back
    // before returning. The result travels through virusId alone; the return value is 0 whether or
    // not the marker was found.
    int TestFile(CVpsObjectSet*, CFMap& map, u64 length, u32 flags, u32* virusId) override
    {
        *virusId = 0;
        // With the standard test switched off no byte is read, so such a call costs next to
        // nothing.
        if (flags & SCAN_F_NO_STANDARD)
            return 0;
        const u64 start = map.GetPosition();
        // Cuts the area off at the end of the object: from position 100 with length 1000 in an
        // object of 600 bytes, end is 600.
        const u64 end = CGenericFile::Min64(map.GetSize(), start + length);
        std::vector<u8> chunk(65536);
        for (u64 pos = start; pos < end;) {
            map.SeekTo(pos);
            // The last piece is shorter: a member of 102400 bytes is read as 65536 and then 36864.
            u32 want = static_cast<u32>(CGenericFile::Min64(chunk.size(), end - pos));
            // A failed or empty read ends the loop; without the zero check pos would stop
            // advancing.
            if (!map.Read(chunk.data(), &want) || want == 0)
                break;
            // The loop goes on after a find, so the cost depends on the size of the area and not
            // on where the marker is.
            if (memmem(chunk.data(), want, kMarker, sizeof kMarker - 1))
                *virusId = 1;
            pos += want;
        }
        map.SeekTo(start);
        return 0;
    }
    // This database holds no entries, so lookups by name or number report that and leave their
    // output untouched.
    int GetVirusID(CVpsObjectSet*, const CStr&, u32*) override { return VL_ERR_NO_ENTRY; }
    int GetVirusDetails(CVpsObjectSet*, u32, VirusInfoRecord*) override { return VL_ERR_NO_ENTRY; }
    int GetVirusDescription(CVpsObjectSet*, u32, bool, CStr&) override { return VL_ERR_NO_ENTRY; }
    int GetVirusURL(CVpsObjectSet*, u32, bool, CStr&) override { return VL_ERR_NO_ENTRY; }
    int GetVirusFlags(CVpsObjectSet*, u32, bool, u32*) override { return VL_ERR_NO_ENTRY; }
    int GetVirusCount(CVpsObjectSet*, u32* count) override
    {
        *count = 0;
        return 0;
    }
    int GetViruses(CVpsObjectSet*, VirusInfoRecord*, u32) override { return 0; }
    int GetIniRecord(CVpsObjectSet*, const CStr&, CStr&) override { return VL_ERR_NO_ENTRY; }
    int SetIniRecord(CVpsObjectSet*, const CStr&, const CStr&) override { return 0; }
    int GetExternModuleName(CVpsObjectSet*, const CStr&, CStr&) override { return VL_ERR_NO_ENTRY; }
    const u8* GetFileIdTable(CVpsObjectSet*, u32* size) override
    {
        *size = 0;
        return nullptr;
    }
    const void* GetFileTypesF(CVpsObjectSet*) override { return nullptr; }
    const void* GetFileTypesT(CVpsObjectSet*) override { return nullptr; }

private:
    // Its value is never used, only its address.
    u32 m_set = 0;
};

ReadingDatabase* g_db = nullptr;
// Prepare fills these paths before any benchmark is registered; main removes the folder at the
// end.
std::string g_dir;
std::string g_zip;
std::string g_big;

// Takes each message, prints nothing and returns 0, so no console output gets into the timing.
int Quiet(const char*, u32, u32, u8, void*, u8*) { return 0; }
// Returns its acquire argument: each request for memory is granted whatever its size, and a
// release gets false.
bool InMemory(bool acquire, u32, void*) { return acquire; }

bool Prepare()
{
    char pattern[] = "/tmp/vlbench-XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    g_dir = pattern;
    mkdir((g_dir + "/tmp").c_str(), 0700);
    // Set before any handle is opened, so that temporary files land in the folder that main
    // deletes.
    setenv("VELTO4TMPDIR", (g_dir + "/tmp").c_str(), 1);
    g_zip = g_dir + "/members.zip";
    g_big = g_dir + "/big.doc";
    // Stored members need no inflating, which leaves the cost of moving and testing bytes. The
    // content is random: 50 members of 102400 bytes, and one file of 10485760 bytes.
    const std::string make = "python3 -c \"import zipfile, os\n"
                             "z = zipfile.ZipFile('" + g_zip + "', 'w', zipfile.ZIP_STORED)\n"
                             "for i in range(50): z.writestr('m%02d.bin' % i, os.urandom(100 * 1024))\n"
                             "z.close()\n"
                             "open('" + g_big + "', 'wb').write(os.urandom(10 << 20))\"";
    return system(make.c_str()) == 0;
}

// Returns null on failure. Otherwise the caller owns the handle and must give it to vlworkClose.
void* OpenHandle(VlMemoryCallback memory)
{
    void* h = nullptr;
    // Only the ZIP unpacker is enabled in the mask. The memory callback is the one argument that
    // differs between the two member benchmarks.
    if (vlworkInitialize(nullptr, true, 1u << PACKER_BIT_ZIP, SCAN_F_ALL_TYPES, 32, Quiet, memory, nullptr, &h) != 0)
        return nullptr;
    return h;
}

void ScanZip(benchmark::State& state, VlMemoryCallback memory)
{
    // Opened once, ahead of the loop, so the initialisation is not timed.
    void* h = OpenHandle(memory);
    if (!h) {
        state.SkipWithError("no handle");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(vlfilesScanReal(h, g_zip.c_str(), nullptr, 1));
    vlworkClose(h);
    // Counts the 5120000 bytes of member content per scan and not the ZIP headers. CatArchive uses
    // the same figure, so the two rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 100 * 1024);
}

void MembersInFiles(benchmark::State& state) { ScanZip(state, nullptr); }
void MembersInMemory(benchmark::State& state) { ScanZip(state, InMemory); }

void CatArchive(benchmark::State& state)
{
    const std::string cat = "cat '" + g_zip + "' > /dev/null";
    // Each iteration starts a shell and a cat process, and that cost is part of the time.
    for (auto _ : state)
        benchmark::DoNotOptimize(system(cat.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 100 * 1024);
}

void LargeObject(benchmark::State& state, bool afterFind)
{
    void* h = OpenHandle(nullptr);
    if (!h) {
        state.SkipWithError("no handle");
        return;
    }
    // The flag puts the handle into the state after a find without needing an infected object
    // first. The flags are set as a whole, so SCAN_F_ALL_TYPES has to be repeated.
    if (afterFind)
        vlscanSetScanFlags(h, SCAN_F_ALL_TYPES | SCAN_F_GAIN_AFTER_FIND);
    for (auto _ : state)
        benchmark::DoNotOptimize(vlfilesScanReal(h, g_big.c_str(), nullptr, 1));
    vlworkClose(h);
}

void LargeBeforeFind(benchmark::State& state) { LargeObject(state, false); }
void LargeAfterFind(benchmark::State& state) { LargeObject(state, true); }

// Prints the usual table and also keeps each benchmark's time by name, so that main can print
// ratios once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates and failed runs are left out. If a name is reported more than once, the last
        // time stays.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* label, const std::string& a, const std::string& b) const
    {
        auto x = m_seconds.find(a);
        auto y = m_seconds.find(b);
        // Prints nothing when either benchmark was filtered out or failed. Both times are in
        // milliseconds, so the unit cancels: 300 against 150 prints 2.00.
        if (x != m_seconds.end() && y != m_seconds.end() && y->second > 0)
            printf("%s: %.2f\n", label, x->second / y->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    OsLayerAttach(1);
    if (!Prepare()) {
        fprintf(stderr, "cannot make the benchmark files (python3)\n");
        return 1;
    }
    ReadingDatabase db;
    g_db = &db;
    // Installed before the first handle is opened, and taken out again while db still exists.
    VpsInstallDatabase(&db);
    benchmark::RegisterBenchmark("Members/temporary-files", MembersInFiles)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Members/memory", MembersInMemory)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Archive/cat", CatArchive)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Large/before-find", LargeBeforeFind)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Large/after-find", LargeAfterFind)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the registered ones exactly, or the ratio silently disappears.
    reporter.PrintRatio("members in temporary files / in memory", "Members/temporary-files", "Members/memory");
    reporter.PrintRatio("10 MB object after / before the first find", "Large/after-find", "Large/before-find");
    reporter.PrintRatio("scan of the archive / cat of its bytes", "Members/temporary-files", "Archive/cat");
    VpsInstallDatabase(nullptr);
    if (system(("rm -rf '" + g_dir + "'").c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
    OsLayerAttach(0);
    return 0;
}
