// bench_gzbz2: what listing and extracting gzip, bzip2 and tar files cost,
// in one run.
//
// 64 MB of mixed text and binary data is made at run time and compressed
// with `gzip -6` and `bzip2 -9`; each file is decoded by the unpacker the
// way a scan does it (Open, Next, Extract into the member's buffer) and by
// `gzip -dc >/dev/null` or `bzip2 -dc >/dev/null`, best of the rounds. A
// 64 MB tar of 64 members is listed and extracted the same way against
// `tar -xOf >/dev/null`. Prints MB/s and the ratio ours/tool (aims: 0.8 for
// the streams, 0.5 for the tar).
//
//   bench_gzbz2 [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_bzip2.h"
#include "pack_gz.h"
#include "pack_tar.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::vector<u8> MixedData(size_t size)
{
    std::mt19937 rng(7);
    static const char* words[] = {"virus ", "mail ", "scan ", "archive ", "member ", "engine ", "filter\n"};
    std::vector<u8> d;
    d.reserve(size);
    while (d.size() < size) {
        const u32 kind = rng() % 4;
        if (kind < 2) {
            for (int i = 0; i < 200; ++i) {
                const char* w = words[rng() % 7];
                d.insert(d.end(), w, w + strlen(w));
            }
        } else if (kind == 2) {
            for (int i = 0; i < 1000; ++i)
                d.push_back(static_cast<u8>(rng()));
        } else if (d.size() > 5000) {
            const size_t from = d.size() - 1 - rng() % 4000;
            for (int i = 0; i < 600; ++i)
                d.push_back(d[from + i % 300]);
        }
    }
    d.resize(size);
    return d;
}

bool WriteFile(const std::string& path, const std::vector<u8>& d)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
    return fclose(f) == 0 && ok;
}

// Lists and extracts every member of path; the bytes extracted, or 0.
u64 Unpack(CCommonPacker& packer, const std::string& path)
{
    CFMap object;
    object.Reset(CStr(path.c_str()));
    if (object.Open(false, false, false, true, 0) != 0)
        return 0;
    void* context = nullptr;
    u64 total = 0;
    if (packer.Open(object, &context) == 0) {
        std::vector<u8> buffer;
        for (;;) {
            CStr name, second;
            u32 size = 0;
            if (packer.Next(context, name, second, &size) != 0)
                break;
            buffer.resize(size + 1);
            u32 got = size;
            if (packer.Extract(context, buffer.data(), &got) == 0)
                total += got;
        }
        packer.Close(context);
    }
    object.Close();
    return total;
}

double TimeCommand(const std::string& command, int rounds)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double t = Now();
        if (system(command.c_str()) != 0)
            return -1;
        best = std::min(best, Now() - t);
    }
    return best;
}

template <typename F>
double TimeOurs(F f, int rounds)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double t = Now();
        f();
        best = std::min(best, Now() - t);
    }
    return best;
}

void Report(const char* what, u64 bytes, double ours, double tool)
{
    const double mb = bytes / 1e6;
    printf("%-6s %8.1f MB  ours %7.1f MB/s  tool %7.1f MB/s  ratio %.2f\n", what, mb, mb / ours, mb / tool,
           tool / ours);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
        rounds = atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
    OsLayerAttach(1);
    char dir[] = "/tmp/bench_gzbz2.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string d = dir;
    const std::vector<u8> data = MixedData(64u << 20);
    if (!WriteFile(d + "/data", data) || system(("gzip -6 -c " + d + "/data > " + d + "/data.gz && bzip2 -9 -c " +
                                                 d + "/data > " + d + "/data.bz2 && mkdir " + d + "/t && cd " + d +
                                                 "/t && split -n 64 ../data m && tar cf ../data.tar m*")
                                                    .c_str()) != 0) {
        fprintf(stderr, "bench_gzbz2: cannot make the files in %s\n", dir);
        return 1;
    }
    CPackGz gz;
    CPackBZip2 bz;
    CPackTar tar;
    u64 got = 0;
    double ours = TimeOurs([&] { got = Unpack(gz, d + "/data.gz"); }, rounds);
    double tool = TimeCommand("gzip -dc " + d + "/data.gz >/dev/null", rounds);
    if (got != data.size())
        fprintf(stderr, "bench_gzbz2: gzip gave %llu bytes\n", static_cast<unsigned long long>(got));
    Report("gzip", data.size(), ours, tool);
    ours = TimeOurs([&] { got = Unpack(bz, d + "/data.bz2"); }, rounds);
    tool = TimeCommand("bzip2 -dc " + d + "/data.bz2 >/dev/null", rounds);
    if (got != data.size())
        fprintf(stderr, "bench_gzbz2: bzip2 gave %llu bytes\n", static_cast<unsigned long long>(got));
    Report("bzip2", data.size(), ours, tool);
    ours = TimeOurs([&] { got = Unpack(tar, d + "/data.tar"); }, rounds);
    tool = TimeCommand("tar -xOf " + d + "/data.tar >/dev/null", rounds);
    if (got != data.size())
        fprintf(stderr, "bench_gzbz2: tar gave %llu bytes\n", static_cast<unsigned long long>(got));
    Report("tar", data.size(), ours, tool);
    system(("rm -rf " + d).c_str());
    OsLayerAttach(0);
    return 0;
}
