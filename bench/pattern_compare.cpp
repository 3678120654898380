// pattern_compare: speed of the pattern test of a compiled database over
// data files, next to the frozen reference scan (tests/engine/core's
// pattern_reference) and a byte-serial table walk over the same bytes.
// bench/compare_pattern.sh runs it beside Vectorscan and ClamAV.
//
//   pattern_compare [--repeat N] [--kind HEX] DB.vps FILE...
//
// The database's section 0 is built into blocks "s" and "a" of this process
// (in an IPC namespace of its own when run as root) and attached as a
// scanner attaches them. Each file is read into
// memory and tested whole, as one window, N times (3 by default); the best
// time counts. Per file it prints lines of the form
//   result FILE SCAN MB/S ANSWER
// for SCAN in ours, reference, set2, set1 and walk, where ANSWER is "none",
// "set2:INDEX" or "set1:INDEX". Exit status 1 when ours and the reference
// disagree, 2 on a usage or load error.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "os_sync.h"
#include "pattern_ac.h"
#include "pattern_reference.h"
#include "std_vir.h"
#include "virus_names.h"
#include "vl_globals.h"
#include "vps_reader.h"

namespace {

// The whole buffer as one window.
class MemoryWindow : public CAcWindowSource {
public:
    MemoryWindow(const u8* data, u64 size) : m_data(data), m_size(size) {}
    u64 GetSize() const override { return m_size; }
    void SeekTo(u64) override {}
    u64 GetWindowStart() const override { return 0; }
    u64 GetWindowLength() const override { return m_size; }
    const u8* GetWindowData() const override { return m_data; }

private:
    const u8* m_data;
    u64 m_size;
};

struct Answer {
    bool found = false;
    u16 index = 0;
    u8 inSet2 = 0;
    std::string Text() const
    {
        if (!found)
            return "none";
        return std::string(inSet2 ? "set2:" : "set1:") + std::to_string(index);
    }
};

double Best(int repeat, const std::function<void()>& run)
{
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

int LoadSection(const std::string& path, std::vector<u8>& section, u32& hint)
{
    u8* image = nullptr;
    u32 length = 0;
    int rc = ReadVpsFile(path.c_str(), &image, &length);
    if (rc != 0)
        return rc;
    hint = VpsHeaderWord(image, VPS_OFF_SIZE_HINT);
    const u32 off = VpsHeaderWord(image, VPS_OFF_DIRECTORY);
    const u32 size = VpsHeaderWord(image, VPS_OFF_DIRECTORY + 4);
    if (static_cast<u64>(off) + size > length) {
        VpsFreeImage(image, length);
        return 1;
    }
    section.assign(image + off, image + off + size);
    VpsFreeImage(image, length);
    return 0;
}

bool ReadAll(const std::string& path, std::vector<u8>& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    f.seekg(0, std::ios::end);
    const std::streamoff n = f.tellg();
    f.seekg(0);
    out.resize(static_cast<size_t>(n));
    return n == 0 || static_cast<bool>(f.read(reinterpret_cast<char*>(out.data()), n));
}

int Compare(const CVirusTestAC& ac, const std::vector<std::string>& files, int repeat, u8 kind)
{
    int status = 0;
    printf("arena %.2f MiB\n", ac.GetUsedSize() / 1048576.0);
    for (const std::string& path : files) {
        std::vector<u8> data;
        if (!ReadAll(path, data) || data.size() > 0xFFFFFFFFu) {
            fprintf(stderr, "pattern_compare: cannot read %s\n", path.c_str());
            return 2;
        }
        const u8* p = data.data();
        const u32 n = static_cast<u32>(data.size());
        const double mb = n / 1e6;
        Answer ours, ref, s2, s1;
        s2.inSet2 = 1;
        const double tOurs = Best(repeat, [&] {
            MemoryWindow w(p, n);
            ours.found = ac.TestWindows(w, 0, n, kind, &ours.index, &ours.inSet2);
        });
        const double tRef =
            Best(repeat, [&] { ref.found = pattern_reference::Test(ac, p, n, kind, &ref.index, &ref.inSet2); });
        const double t2 = Best(repeat, [&] { s2.found = ac.ScanSet2(p, n, kind, &s2.index); });
        const double t1 = Best(repeat, [&] { s1.found = ac.ScanSet1(p, n, kind, &s1.index); });
        // A dependent walk of a 256-entry table: one load per byte, each
        // waiting for the last, the least any byte-at-a-time automaton does.
        u32 table[256];
        for (u32 i = 0; i < 256; ++i)
            table[i] = (i * 2654435761u) >> 24;
        volatile u32 sink = 0;
        const double tWalk = Best(repeat, [&] {
            u32 s = 0;
            for (u32 i = 0; i < n; ++i)
                s = table[(s ^ p[i]) & 0xFF];
            sink = s;
        });
        (void)sink;
        const struct {
            const char* scan;
            double seconds;
            std::string answer;
        } rows[] = {{"ours", tOurs, ours.Text()},
                    {"reference", tRef, ref.Text()},
                    {"set2", t2, s2.Text()},
                    {"set1", t1, s1.Text()},
                    {"walk", tWalk, "-"}};
        for (const auto& r : rows)
            printf("result %s %s %.1f %s\n", path.c_str(), r.scan, mb / r.seconds, r.answer.c_str());
        if (ours.Text() != ref.Text()) {
            fprintf(stderr, "pattern_compare: %s: ours %s, reference %s\n", path.c_str(), ours.Text().c_str(),
                    ref.Text().c_str());
            status = 1;
        }
        fflush(stdout);
    }
    return status;
}

int Usage()
{
    fprintf(stderr, "usage: pattern_compare [--repeat N] [--kind HEX] DB.vps FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 3;
    u8 kind = 0x03;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, atoi(argv[++i]));
        else if (a == "--kind" && i + 1 < argc)
            kind = static_cast<u8>(strtoul(argv[++i], nullptr, 16));
        else
            return Usage();
    }
    if (i >= argc)
        return Usage();
    const std::string db = argv[i++];
    std::vector<std::string> files(argv + i, argv + argc);

    std::vector<u8> section;
    u32 hint = 0;
    if (LoadSection(db, section, hint) != 0) {
        fprintf(stderr, "pattern_compare: %s does not load\n", db.c_str());
        return 2;
    }
    if (geteuid() == 0 && unshare(CLONE_NEWIPC) != 0)
        perror("pattern_compare: unshare");
    char tmpl[] = "/tmp/pattern-compare-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        return 2;
    const std::string keyFile = std::string(dir) + "/400.vps";
    std::ofstream(keyFile) << "key file\n";
    int status = 2;
    if (OsLayerAttach(1) == 1 && EngineAttach(1, dir, dir) == 1) {
        VirusNameMap names;
        CStdVir builder;
        VpsSection s{section.data(), static_cast<u32>(section.size())};
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = builder.Create(&s, hint, &names);
        const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            fprintf(stderr, "pattern_compare: the pattern test cannot be built (%d)\n", rc);
        } else {
            printf("build %.3f s\n", build);
            // The builder drops its record tables; a scanner attaches.
            CStdVir scanner;
            const auto a0 = std::chrono::steady_clock::now();
            if (scanner.Attach() != 0) {
                fprintf(stderr, "pattern_compare: the attach failed\n");
            } else {
                printf("attach %.6f s\n",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count());
                status = Compare(scanner.GetAutomata(), files, repeat, kind);
            }
        }
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
    }
    // The engine makes its working folders inside the key directory.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
