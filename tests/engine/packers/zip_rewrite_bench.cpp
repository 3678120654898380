// bench_zip_rewrite: one timed run of removing a 1 KB member from the middle
// of a 200 MB archive of 500 members and adding a 10 MB member, against
// zip -d and zip -q -9 on copies of the same archive. Prints the rates, the
// ratios (ours / zip's rate) and how much the peak resident size grew.
//
//   bench_zip_rewrite [FOLDER]   (scratch folder, default $TMPDIR or /tmp)
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "os_sync.h"
#include "pack_zip.h"

namespace {

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long PeakKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int Shell(const std::string& cmd) { return system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    const std::string dir = base + "/bench_zip_rewrite";
    OsLayerAttach(1);
    // 499 members of 400 KB of random bytes (stored, so the archive is
    // 200 MB) and the 1 KB member in the middle; the 10 MB member to add.
    const std::string make =
        "rm -rf '" + dir + "' && mkdir -p '" + dir + "/m' && cd '" + dir +
        "' && python3 -c \"import os\nfor i in range(499): open('m/f%03d.bin' % i, "
        "'wb').write(os.urandom(409600))\n"
        "open('m/small.txt', 'wb').write(os.urandom(1024))\nopen('big.bin', 'wb').write(os.urandom(10 << 20))\" "
        "&& "
        "cd m && ls f*.bin | head -n 250 > ../list && echo small.txt >> ../list && ls f*.bin | tail -n +251 >> "
        "../list && "
        "zip -q -0 ../base.zip -@ < ../list && cd .. && cp base.zip ours.zip && cp base.zip theirs.zip";
    if (Shell(make) != 0) {
        fprintf(stderr, "cannot make the archive (python3, zip)\n");
        return 1;
    }
    FILE* f = fopen((dir + "/base.zip").c_str(), "rb");
    if (!f)
        return 1;
    fseek(f, 0, SEEK_END);
    const double mb = static_cast<double>(ftell(f)) / 1e6;
    fclose(f);

    const long peak0 = PeakKb();
    CPackZip zip;
    const std::string ours = dir + "/ours.zip";
    double t = Now();
    const u32 drc = zip.DeleteByPath(ours.c_str(), "small.txt");
    const double ourDelete = Now() - t;
    t = Now();
    const u32 arc = zip.AddFile(ours.c_str(), "big.bin", (dir + "/big.bin").c_str());
    const double ourAdd = Now() - t;
    const long growth = PeakKb() - peak0;

    t = Now();
    Shell("cd '" + dir + "' && zip -q -d theirs.zip small.txt");
    const double theirDelete = Now() - t;
    t = Now();
    Shell("cd '" + dir + "' && zip -q -9 theirs.zip big.bin");
    const double theirAdd = Now() - t;

    printf("archive %.1f MB, 500 members\n", mb);
    printf("remove 1 KB member: rc=%u ours %.3f s (%.0f MB/s), zip -d %.3f s (%.0f MB/s), ratio %.2f\n", drc,
           ourDelete, mb / ourDelete, theirDelete, mb / theirDelete, theirDelete / ourDelete);
    printf("add 10 MB member:   rc=%u ours %.3f s (%.0f MB/s), zip -9 %.3f s (%.0f MB/s), ratio %.2f\n", arc,
           ourAdd, mb / ourAdd, theirAdd, mb / theirAdd, theirAdd / ourAdd);
    printf("peak resident growth %.1f MB\n", static_cast<double>(growth) / 1024.0);
    Shell("rm -rf '" + dir + "'");
    OsLayerAttach(0);
    return drc == 0 && arc == 0 ? 0 : 1;
}
