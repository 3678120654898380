// bench_rar: what listing and extracting RAR archives costs, in one run.
//
// Every member of Rar.Audio_program.rar (5 MB out) and of
// test_read_format_rar_multi_lzss_blocks.rar (20 MB out) goes through the
// unpacker the way a scan takes it (Open, Next, Extract into the member's
// buffer), best of the rounds, against `bsdtar -xOf` (the first only: it
// decodes the second wrongly) and `unar -q -o -` on the same files. Prints
// MB/s and the ratio tool/ours (aims: 0.5 against bsdtar, 1 against unar).
// Identify over 1000 "MZ" objects of 256 KiB without a signature is timed
// as a ratio to one memchr pass over the same bytes (aim: at most 2).
//
//   bench_rar [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_sync.h"
#include "pack_rar.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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
            const VlErrorCode rc = packer.Next(context, name, second, &size);
            if (rc == VL_ERR_UNMONITORABLE)
                continue;
            if (rc != 0)
                break;
            buffer.resize(size ? size : 1);
            u32 got = size;
            if (packer.Extract(context, buffer.data(), &got) == 0)
                total += got;
        }
        packer.Close(context);
    }
    object.Close();
    return total;
}

double Best(int rounds, const std::string& command)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const double t0 = Now();
        if (system(command.c_str()) != 0)
            return -1;
        const double t = Now() - t0;
        best = t < best ? t : best;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
        rounds = atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
    OsLayerAttach(1);
    const std::string dir = std::string(VELTO_TESTDATA_DIR) + "/rar/";
    const char* files[] = {"sharpcompress/Rar.Audio_program.rar",
                           "libarchive/test_read_format_rar_multi_lzss_blocks.rar"};
    CPackRar rar;
    for (int f = 0; f < 2; ++f) {
        const std::string path = dir + files[f];
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            printf("%s: not found, skipped\n", path.c_str());
            continue;
        }
        double best = 1e30;
        u64 bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            const double t0 = Now();
            bytes = Unpack(rar, path);
            const double t = Now() - t0;
            best = t < best ? t : best;
        }
        const double mb = static_cast<double>(bytes) / 1e6;
        printf("%-52s %7.1f MB out  ours %7.1f ms %7.1f MB/s\n", files[f], mb, best * 1e3, mb / best);
        const double unar = Best(rounds, "unar -q -o - '" + path + "' >/dev/null 2>&1");
        if (unar > 0)
            printf("  unar -o -   %7.1f ms  ratio unar/ours %.2f (aim >= 1)\n", unar * 1e3, unar / best);
        if (f == 0) {
            const double bsd = Best(rounds, "bsdtar -xOf '" + path + "' >/dev/null 2>&1");
            if (bsd > 0)
                printf("  bsdtar -xOf %7.1f ms  ratio bsdtar/ours %.2f (aim >= 0.5)\n", bsd * 1e3, bsd / best);
        }
    }
    // Identify over programs that hold no signature.
    const u32 kSize = 256 * 1024, kCount = 1000;
    std::vector<u8> program(kSize, 0x90);
    program[0] = 'M';
    program[1] = 'Z';
    double t0 = Now();
    u32 hits = 0;
    for (u32 i = 0; i < kCount; ++i) {
        CFMap object;
        object.AttachBuffer(program.data(), kSize);
        hits += rar.Identify(object) == 0;
        object.Close();
    }
    const double identify = Now() - t0;
    t0 = Now();
    u64 found = 0;
    for (u32 i = 0; i < kCount; ++i) {
        program[kSize - 1] = static_cast<u8>(i);
        found += memchr(program.data(), 'R', kSize) != nullptr;
    }
    const double scan = Now() - t0;
    printf("Identify x%u over %u KiB programs: %.1f ms (%u hits), memchr %.1f ms (%llu), ratio %.2f (aim <= 2)\n",
           kCount, kSize / 1024, identify * 1e3, hits, scan * 1e3, static_cast<unsigned long long>(found),
           identify / scan);
    OsLayerAttach(0);
    return 0;
}
