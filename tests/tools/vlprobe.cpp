// vlprobe: drives libveltoengine.so the way the filter program does (dlopen
// with lazy binding, the filter's five entry points looked up first, in its
// order) and prints one line per callback report, so tests can compare
// transcripts of real scans.
//
//   vlprobe [options] scan TARGET...      one transcript and "rc=N" per target
//   vlprobe [options] test FILE...        vlscanScanReal with --flags: "rc=N <report line>"
//   vlprobe [options] query restrict MASK | nullhandle | flags | maxtest N...
//   vlprobe [options] info                the database information
//
// A report line reads "flag code name|- [level] object": the virus name for
// a non-zero identifier ("#id" in hex when it has no name), the nesting level
// only when the scan flags hold 0x10000. Object and virus names are printed
// with every byte outside '!'..'~' and the backslash as \xHH: they are
// archive content.
//
// Options: --lib PATH, --dir PATH (VELTO4DIR), --tmp PATH (VELTO4TMPDIR),
// --scanning 0|1, --mask N, --flags N, --depth N (defaults are the filter's:
// 1, 2047, 0x800000, 32), --descend 0|1, --ids (add the identifier in hex
// after the name), --show-flags (the handle's scan flags after each target),
// --memcb (members in memory; prints the acquire and release counts), --stop OBJECT (set the stop byte on its reports),
// --exclude PATTERNS, --repeat N (scan N times, print the first transcript,
// then the descriptor and mapping counts before and after).
//
// Exit status: 0; 1 when the library or one of the five names is missing;
// 2 for a usage error; 3 when vlworkInitialize fails ("init=N" is printed).
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veltoengine.h"

namespace {

// The public header's callbacks, and the entry points typed from its
// declarations for the pointers dlsym's answers are cast to.
typedef VlScanCallback ScanCallback;
typedef VlScanCallbackNested ScanCallbackNested;
typedef VlMemoryCallback MemoryCallback;
typedef VpsChangeCallback ChangeCallback;

typedef decltype(&vlworkInitialize) pfn_Initialize;
typedef decltype(&vlfilesScanReal) pfn_ScanReal;
typedef decltype(&vlworkClose) pfn_Close;
typedef decltype(&vlscanGetVirusDetails) pfn_GetVirusDetails;
typedef decltype(&vlscanGetVpsInformation) pfn_GetVpsInformation;
typedef decltype(&vlscanSetPackersRestriction) pfn_Restrict;
typedef decltype(&vlscanSetMaxTestSize) pfn_MaxTestSize;
typedef decltype(&vlscanGetScanFlags) pfn_Flags;
typedef decltype(&vlfilesSetExclude) pfn_Exclude;
typedef decltype(&vlscanScanReal) pfn_TestReal;

struct Engine {
    pfn_Initialize initialize;
    pfn_ScanReal scanReal;
    pfn_Close close;
    pfn_GetVirusDetails details;
    pfn_GetVpsInformation information;
    void* library;
};

struct Options {
    std::string lib;
    bool scanning = true;
    uint32_t mask = 2047;
    uint32_t flags = 0x800000;
    uint32_t depth = 32;
    uint8_t descend = 1;
    bool ids = false;
    bool memcb = false;
    bool showFlags = false;
    std::string stop;
    std::string exclude;
    long repeat = 1;
};

struct Context {
    Engine* engine;
    void* handle;
    const Options* options;
    bool quiet;
    long acquires;
    long releases;
};

// Set before each scan: the scan callback's context is the caller's record.
Context g_context;

std::string Escape(const char* text)
{
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x21 || *p > 0x7e || *p == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

void PrintReport(Context* c, const char* object, uint32_t id, uint32_t code, uint8_t flag, const uint32_t* level)
{
    if (c->quiet)
        return;
    std::string name = "-";
    if (id != 0) {
        VirusInfoRecord record;
        memset(&record, 0, sizeof record);
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", id);
        if (c->engine->details(c->handle, id, &record) == 0) {
            record.name[sizeof record.name - 1] = '\0';
            name = Escape(record.name);
            if (c->options->ids)
                name += std::string("#") + hex;
        } else {
            name = std::string("#") + hex;
        }
    }
    if (level)
        printf("%u %u %s %u %s\n", flag & 0xFF, code, name.c_str(), *level, Escape(object).c_str());
    else
        printf("%u %u %s %s\n", flag & 0xFF, code, name.c_str(), Escape(object).c_str());
}

int OnReport(const char* object, uint32_t id, uint32_t code, uint8_t flag, void* context, uint8_t* stop)
{
    Context* c = static_cast<Context*>(context);
    PrintReport(c, object, id, code, flag, nullptr);
    if (!c->options->stop.empty() && c->options->stop == object)
        *stop = 1;
    return 0;
}

int OnReportNested(const char* object, uint32_t id, uint32_t code, uint8_t flag, void* context, uint32_t level,
                   uint8_t* stop)
{
    Context* c = static_cast<Context*>(context);
    PrintReport(c, object, id, code, flag, &level);
    if (!c->options->stop.empty() && c->options->stop == object)
        *stop = 1;
    return 0;
}

bool OnMemory(bool acquire, uint32_t, void* context)
{
    Context* c = static_cast<Context*>(context);
    if (acquire) {
        ++c->acquires;
        return true;
    }
    ++c->releases;
    return false;
}

long CountFds()
{
    long n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

long CountMaps()
{
    long n = 0;
    if (FILE* f = fopen("/proc/self/maps", "r")) {
        int ch;
        while ((ch = fgetc(f)) != EOF)
            if (ch == '\n')
                ++n;
        fclose(f);
    }
    return n;
}

bool ParseNumber(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int Usage()
{
    fprintf(stderr, "usage: vlprobe [options] scan TARGET... | test FILE... | query restrict MASK|nullhandle|flags|maxtest N... | info\n");
    return 2;
}

std::string DefaultLibrary(const char* argv0)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/../lib/libveltoengine.so";
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    options.lib = DefaultLibrary(argv[0]);
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        uint32_t v = 0;
        if (opt == "--ids") {
            options.ids = true;
        } else if (opt == "--show-flags") {
            options.showFlags = true;
        } else if (opt == "--memcb") {
            options.memcb = true;
        } else if (!hasValue) {
            return Usage();
        } else if (opt == "--lib") {
            options.lib = argv[++i];
        } else if (opt == "--dir") {
            setenv("VELTO4DIR", argv[++i], 1);
        } else if (opt == "--tmp") {
            setenv("VELTO4TMPDIR", argv[++i], 1);
        } else if (opt == "--stop") {
            options.stop = argv[++i];
        } else if (opt == "--exclude") {
            options.exclude = argv[++i];
        } else if (ParseNumber(argv[i + 1], &v)) {
            ++i;
            if (opt == "--scanning")
                options.scanning = v != 0;
            else if (opt == "--mask")
                options.mask = v;
            else if (opt == "--flags")
                options.flags = v;
            else if (opt == "--depth")
                options.depth = v;
            else if (opt == "--descend")
                options.descend = v != 0;
            else if (opt == "--repeat")
                options.repeat = v;
            else
                return Usage();
        } else {
            return Usage();
        }
    }
    if (i >= argc)
        return Usage();
    const std::string command = argv[i++];

    Engine engine;
    engine.library = dlopen(options.lib.c_str(), RTLD_LAZY);
    if (!engine.library) {
        printf("cannot load %s: %s\n", options.lib.c_str(), dlerror());
        return 1;
    }
    struct {
        const char* name;
        void** slot;
    } names[] = {
        {"vlworkInitialize", reinterpret_cast<void**>(&engine.initialize)},
        {"vlfilesScanReal", reinterpret_cast<void**>(&engine.scanReal)},
        {"vlworkClose", reinterpret_cast<void**>(&engine.close)},
        {"vlscanGetVirusDetails", reinterpret_cast<void**>(&engine.details)},
        {"vlscanGetVpsInformation", reinterpret_cast<void**>(&engine.information)},
    };
    for (auto& n : names) {
        *n.slot = dlsym(engine.library, n.name);
        if (!*n.slot) {
            printf("missing symbol %s\n", n.name);
            return 1;
        }
    }

    if (command == "info") {
        VpsInformation info;
        memset(&info, 0, sizeof info);
        const uint32_t rc = engine.information(&info);
        info.label[sizeof info.label - 1] = '\0';
        if (rc == 0)
            printf("info=0x%08x version=%x-%u size=%u label=%s\n", info.info, info.version >> 8, info.version & 0xFF,
                   info.size, Escape(info.label).c_str());
        printf("rc=%u\n", rc);
        dlclose(engine.library);
        return 0;
    }

    const bool nested = (options.flags & 0x10000) != 0;
    ScanCallback callback = nested ? reinterpret_cast<ScanCallback>(reinterpret_cast<void (*)()>(OnReportNested))
                                   : OnReport;
    void* handle = nullptr;
    const uint32_t init = engine.initialize(nullptr, options.scanning, options.mask, options.flags, options.depth,
                                            callback, options.memcb ? OnMemory : nullptr, nullptr, &handle);
    if (init != 0) {
        printf("init=%u\n", init);
        fprintf(stderr, "vlprobe: the engine did not start: %s\n", VlErrorText(init));
        dlclose(engine.library);
        return 3;
    }
    g_context = Context{&engine, handle, &options, false, 0, 0};
    if (!options.exclude.empty()) {
        if (pfn_Exclude exclude = reinterpret_cast<pfn_Exclude>(dlsym(engine.library, "vlfilesSetExclude")))
            exclude(handle, options.exclude.c_str());
    }

    int status = 0;
    if (command == "scan") {
        if (i >= argc)
            status = Usage();
        for (; i < argc && status == 0; ++i) {
            const long fdsBefore = CountFds(), mapsBefore = CountMaps();
            for (long run = 0; run < options.repeat; ++run) {
                g_context.quiet = run > 0;
                const uint32_t rc = engine.scanReal(handle, argv[i], &g_context, options.descend);
                if (run == 0)
                    printf("rc=%u\n", rc);
            }
            if (options.showFlags) {
                if (pfn_Flags flags = reinterpret_cast<pfn_Flags>(dlsym(engine.library, "vlscanGetScanFlags")))
                    printf("flags=0x%x\n", flags(handle));
            }
            if (options.repeat > 1)
                printf("fds before=%ld after=%ld maps before=%ld after=%ld\n", fdsBefore, CountFds(), mapsBefore,
                       CountMaps());
        }
        if (options.memcb)
            printf("memcb acquire=%ld release=%ld\n", g_context.acquires, g_context.releases);
    } else if (command == "test") {
        // One object's own bytes, without unpacking or reports.
        pfn_TestReal test = reinterpret_cast<pfn_TestReal>(dlsym(engine.library, "vlscanScanReal"));
        if (!test || i >= argc)
            status = test ? Usage() : 1;
        for (; i < argc && status == 0; ++i) {
            uint32_t id = 0;
            const uint32_t rc = test(handle, argv[i], options.flags, &id);
            g_context.quiet = false;
            printf("rc=%u ", rc);
            PrintReport(&g_context, argv[i], id, rc, 0, nullptr);
        }
    } else if (command == "query" && i < argc) {
        const std::string what = argv[i++];
        uint32_t v = 0;
        pfn_Restrict restrict = reinterpret_cast<pfn_Restrict>(dlsym(engine.library, "vlscanSetPackersRestriction"));
        pfn_MaxTestSize maxTest = reinterpret_cast<pfn_MaxTestSize>(dlsym(engine.library, "vlscanSetMaxTestSize"));
        pfn_Flags flags = reinterpret_cast<pfn_Flags>(dlsym(engine.library, "vlscanGetScanFlags"));
        if (!restrict || !maxTest || !flags) {
            printf("missing query symbols\n");
            status = 1;
        } else if (what == "restrict" && i < argc && ParseNumber(argv[i], &v)) {
            printf("rc=%u\n", restrict(handle, v));
        } else if (what == "nullhandle") {
            printf("rc=%u\n", restrict(nullptr, 0));
        } else if (what == "flags") {
            printf("flags=0x%x\n", flags(handle));
        } else if (what == "maxtest" && i < argc) {
            for (; i < argc && status == 0; ++i) {
                if (ParseNumber(argv[i], &v))
                    printf("previous=%u\n", maxTest(handle, v));
                else
                    status = Usage();
            }
        } else {
            status = Usage();
        }
    } else {
        status = Usage();
    }
    engine.close(handle);
    dlclose(engine.library);
    return status;
}
