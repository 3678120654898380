// vlprobe: drives libveltoengine.so the way the filter program does (dlopen
// with lazy binding, the filter's five entry points looked up first, in its
// order) and prints one line per callback report, so tests can compare
// transcripts of real scans.
//
//   vlprobe [options] scan TARGET...      one transcript and "rc=N" per target
//   vlprobe [options] test FILE...        vlscanScanReal with --flags: "rc=N <report line>"
//   vlprobe [options] query restrict MASK | nullhandle | flags | maxtest N...
//   vlprobe [options] info                the database information
//   vlprobe [options] delete NAME         vlfilesDeleteEx: "rc=N"
//   vlprobe [options] move SRC DST [--newname]   vlfilesMoveEx ("newname=..." first)
//   vlprobe [options] repair NAME VIRUSNAME [--options N] [--vflags N]
//                                         vlscanRepairEx for vlscanGetVirusID's identifier
//   vlprobe [options] exists PATH         vlfilesFileExists
//   vlprobe [options] stats TARGET...     scans quietly, then both statistics exports
//
// --mode M (default 0xFFFFFFFF) is the mode of delete, move and repair.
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
// --memcb (members in memory; prints the acquire and release counts), --stop OBJECT (set the stop byte on its
// reports),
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
typedef decltype(&vlfilesDeleteEx) pfn_DeleteEx;
typedef decltype(&vlfilesMoveEx) pfn_MoveEx;
typedef decltype(&vlscanRepairEx) pfn_RepairEx;
typedef decltype(&vlscanGetVirusID) pfn_GetVirusID;
typedef decltype(&vlfilesFileExists) pfn_FileExists;
typedef decltype(&vlfilesGetStatistics) pfn_Statistics;
typedef decltype(&vlfilesGetStatisticsTest) pfn_StatisticsTest;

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
    uint32_t mode = 0xFFFFFFFFu;
    uint32_t repairOptions = 0;
    uint32_t virusFlags = 0;
    bool newName = false;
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
    fprintf(stderr,
            "usage: vlprobe [options] scan TARGET... | test FILE... | query restrict "
            "MASK|nullhandle|flags|maxtest N... | info\n"
            "       | delete NAME | move SRC DST [--newname] | repair NAME VIRUSNAME [--options N] [--vflags N]\n"
            "       | exists PATH | stats TARGET...\n");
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

// delete, move, repair, exists and stats; prints "rc=N" for each.
int MemberCommand(Engine& engine, void* handle, const Options& options, const std::string& command,
                  const std::vector<char*>& args)
{
    void* lib = engine.library;
    if (command == "delete" && args.size() == 1) {
        pfn_DeleteEx del = reinterpret_cast<pfn_DeleteEx>(dlsym(lib, "vlfilesDeleteEx"));
        if (!del)
            return 1;
        printf("rc=%u\n", del(handle, args[0], 0, options.mode, nullptr, nullptr));
        return 0;
    }
    if (command == "move" && args.size() == 2) {
        pfn_MoveEx move = reinterpret_cast<pfn_MoveEx>(dlsym(lib, "vlfilesMoveEx"));
        if (!move)
            return 1;
        std::vector<char> name(4096, '\0');
        const uint32_t rc = move(handle, args[0], args[1], options.mode, options.newName ? name.data() : nullptr);
        if (options.newName)
            printf("newname=%s\n", Escape(name.data()).c_str());
        printf("rc=%u\n", rc);
        return 0;
    }
    if (command == "repair" && args.size() == 2) {
        pfn_RepairEx repair = reinterpret_cast<pfn_RepairEx>(dlsym(lib, "vlscanRepairEx"));
        pfn_GetVirusID getId = reinterpret_cast<pfn_GetVirusID>(dlsym(lib, "vlscanGetVirusID"));
        if (!repair || !getId)
            return 1;
        uint32_t id = 0;
        const uint32_t idRc = getId(handle, args[1], &id);
        if (idRc != 0) {
            printf("id rc=%u\n", idRc);
            return 1;
        }
        uint32_t flags = options.virusFlags;
        printf("rc=%u\n", repair(handle, args[0], id, options.repairOptions, &flags, options.mode));
        return 0;
    }
    if (command == "exists" && args.size() == 1) {
        pfn_FileExists exists = reinterpret_cast<pfn_FileExists>(dlsym(lib, "vlfilesFileExists"));
        if (!exists)
            return 1;
        printf("rc=%u\n", exists(args[0]));
        return 0;
    }
    if (command == "stats") {
        pfn_Statistics stats = reinterpret_cast<pfn_Statistics>(dlsym(lib, "vlfilesGetStatistics"));
        pfn_StatisticsTest tests = reinterpret_cast<pfn_StatisticsTest>(dlsym(lib, "vlfilesGetStatisticsTest"));
        if (!stats || !tests)
            return 1;
        g_context.quiet = true;
        for (char* target : args)
            engine.scanReal(handle, target, &g_context, options.descend);
        uint64_t objects = 0, directories = 0, bytes = 0, tested = 0, errors = 0;
        const uint32_t rc = stats(handle, &objects, &directories, &bytes);
        const uint32_t rc2 = tests(handle, &tested, &errors);
        printf("objects=%llu directories=%llu bytes=%llu tested=%llu errors=%llu\n",
               static_cast<unsigned long long>(objects), static_cast<unsigned long long>(directories),
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(tested),
               static_cast<unsigned long long>(errors));
        printf("rc=%u\n", rc ? rc : rc2);
        return 0;
    }
    return Usage();
}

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
            else if (opt == "--mode")
                options.mode = v;
            else
                return Usage();
        } else {
            return Usage();
        }
    }
    if (i >= argc)
        return Usage();
    const std::string command = argv[i++];
    // The member commands' own options may follow their arguments.
    std::vector<char*> rest;
    const bool memberCommand = command == "delete" || command == "move" || command == "repair" ||
                               command == "exists" || command == "stats";
    for (int k = i; memberCommand && k < argc; ++k) {
        const std::string a = argv[k];
        uint32_t v = 0;
        if (a == "--newname") {
            options.newName = true;
        } else if ((a == "--options" || a == "--vflags" || a == "--mode") && k + 1 < argc &&
                   ParseNumber(argv[k + 1], &v)) {
            (a == "--options" ? options.repairOptions : a == "--vflags" ? options.virusFlags : options.mode) = v;
            ++k;
        } else {
            rest.push_back(argv[k]);
        }
    }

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
            printf("info=0x%08x version=%x-%u size=%u label=%s\n", info.info, info.version >> 8,
                   info.version & 0xFF, info.size, Escape(info.label).c_str());
        printf("rc=%u\n", rc);
        dlclose(engine.library);
        return 0;
    }

    const bool nested = (options.flags & 0x10000) != 0;
    ScanCallback callback =
        nested ? reinterpret_cast<ScanCallback>(reinterpret_cast<void (*)()>(OnReportNested)) : OnReport;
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
        pfn_Restrict restrict =
            reinterpret_cast<pfn_Restrict>(dlsym(engine.library, "vlscanSetPackersRestriction"));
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
    } else if (memberCommand) {
        status = MemberCommand(engine, handle, options, command, rest);
    } else {
        status = Usage();
    }
    engine.close(handle);
    dlclose(engine.library);
    return status;
}
