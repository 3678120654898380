// dbsetprobe: one engine process over the database object set, driven from
// the command line, for the checks that need several real processes. It
// goes through the library's own load and unload entries (attach, sweep,
// reload thread, clean-up), with VELTO4DIR and VELTO4TMPDIR from the
// environment.
//
//   dbsetprobe test FILE...      load, open a set, test each file:
//                                "NAME IDENTIFIER", "clean" or "error CODE";
//                                a failed load prints "load CODE" (exit 3)
//   dbsetprobe version           load, open a set, print its database
//   dbsetprobe timing SECONDS    time the load and the open, then hold the
//                                set for SECONDS
//   dbsetprobe hold SECONDS      load, open a set, print "ready VERSION",
//                                then serve commands from standard input
//                                until it ends or SECONDS pass:
//                                  test FILE | version | sets | reloads
//                                  wait-version LABEL SECONDS | cleanup | quit
//
// VERSION is "0xVERSIONWORD LABEL" of the database the set is attached to,
// or "none".
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "db_set_seam.h"
#include "packer.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_library.h"
#include "vps_object_set.h"

namespace {

CVpsObjectSet* g_set = nullptr;

std::string Version()
{
    VpsFileIdentity id;
    if (!VpsGetAttachedIdentity(&id))
        return "none";
    char text[64];
    snprintf(text, sizeof text, "0x%08X %s", id.versionWord, id.label);
    return text;
}

std::string TestOne(const char* path)
{
    CFMap map;
    int rc = map.Reset(CStr(path));
    if (rc == 0)
        rc = map.Open(false, false, false, true, 0);
    if (rc != 0)
        return "error " + std::to_string(rc);
    u32 id = 0;
    rc = TestFile(g_set, map, map.GetSize(), 0, &id);
    map.Close();
    if (rc != 0 && id == 0)
        return "error " + std::to_string(rc);
    if (id == 0)
        return "clean";
    VirusInfoRecord record;
    char name[31] = "?";
    if (VpsGetVirusDetails(g_set, id, &record) == 0) {
        memcpy(name, record.name, 30);
        name[30] = 0;
    }
    char line[80];
    snprintf(line, sizeof line, "%s %08X", name, id);
    return line;
}

int Open()
{
    int rc = LoadVps();
    if (rc == 0)
        rc = VpsOpenSet(nullptr, &g_set, nullptr);
    if (rc != 0) {
        printf("load %d\n", rc);
        fflush(stdout);
    }
    return rc;
}

void Close()
{
    VpsReleaseSet(g_set);
    g_set = nullptr;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::string WaitVersion(const std::string& label, double seconds)
{
    const double end = Now() + seconds;
    for (;;) {
        VpsFileIdentity id;
        if (VpsGetAttachedIdentity(&id) && label == id.label)
            return "version " + Version();
        if (Now() > end)
            return "timeout " + Version();
        usleep(50 * 1000);
    }
}

// One line of standard input, or false at its end or when the deadline
// passes.
bool ReadLine(std::string& line, double deadline)
{
    line.clear();
    for (;;) {
        const double left = deadline - Now();
        if (left <= 0)
            return false;
        struct pollfd p = {0, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (n <= 0)
            continue;
        char c;
        const ssize_t got = read(0, &c, 1);
        if (got <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

int Hold(double seconds)
{
    if (Open() != 0)
        return 3;
    printf("ready %s\n", Version().c_str());
    fflush(stdout);
    const double deadline = Now() + seconds;
    std::string line;
    while (ReadLine(line, deadline)) {
        std::string reply;
        if (line.rfind("test ", 0) == 0) {
            reply = TestOne(line.c_str() + 5);
        } else if (line == "version") {
            reply = "version " + Version();
        } else if (line == "sets") {
            reply = "sets " + std::to_string(VpsGetSetCount()) + " open " + std::to_string(VpsGetOpenCount()) +
                    " loader " + (VpsHasLoaderSet() ? "1" : "0") + " thread " +
                    (VpsReloadThreadRunning(nullptr) ? "1" : "0");
        } else if (line == "reloads") {
            reply = "reloads " + std::to_string(VpsGetReloadCount()) + " status " +
                    std::to_string(VpsGetReloadStatus());
        } else if (line.rfind("wait-version ", 0) == 0) {
            char label[32] = "";
            double secs = 10;
            sscanf(line.c_str() + 13, "%31s %lf", label, &secs);
            reply = WaitVersion(label, secs);
        } else if (line == "cleanup") {
            Close();
            reply = "cleanup " + std::to_string(VpsCleanup());
        } else if (line == "quit") {
            break;
        } else {
            reply = "unknown";
        }
        printf("%s\n", reply.c_str());
        fflush(stdout);
    }
    Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: dbsetprobe test FILE... | version | hold SECONDS\n");
        return 2;
    }
    VlLibraryLoad();
    const std::string cmd = argv[1];
    int status = 2;
    if (cmd == "test" && argc >= 3) {
        status = Open() == 0 ? 0 : 3;
        for (int i = 2; status == 0 && i < argc; ++i)
            printf("%s\n", TestOne(argv[i]).c_str());
        Close();
    } else if (cmd == "version") {
        status = Open() == 0 ? 0 : 3;
        if (status == 0)
            printf("version %s\n", Version().c_str());
        Close();
    } else if (cmd == "timing" && argc == 3) {
        // Load (a build in the first process, a look at "l" in later ones)
        // and open, each timed; then hold the set for SECONDS.
        const double t0 = Now();
        int rc = LoadVps();
        const double t1 = Now();
        if (rc == 0)
            rc = VpsOpenSet(nullptr, &g_set, nullptr);
        const double t2 = Now();
        printf("load %.3f ms open %.3f ms code %d\n", (t1 - t0) * 1e3, (t2 - t1) * 1e3, rc);
        fflush(stdout);
        usleep(static_cast<useconds_t>(atof(argv[2]) * 1e6));
        Close();
        status = rc == 0 ? 0 : 3;
    } else if (cmd == "hold" && argc == 3) {
        status = Hold(atof(argv[2]));
    } else {
        fprintf(stderr, "dbsetprobe: unknown command %s\n", argv[1]);
    }
    fflush(stdout);
    VlLibraryUnload();
    return status;
}
