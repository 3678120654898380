// Command line of the database compiler.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

#include "sign_cmd.h"
#include "vpsc.h"

#ifndef VPSC_SUPPORT_DIR
// Used when the build passes no directory of its own; "." then means the folder vpsc is run from.
#define VPSC_SUPPORT_DIR "."
#endif
#ifndef VPSC_INCLUDE_DIR
#define VPSC_INCLUDE_DIR "."
#endif

using namespace vpsc;

namespace {

// Returns 2, so a caller can tell a wrong command line from a failed run, which returns 1.
int Usage()
{
    fprintf(stderr, "usage: vpsc build SOURCE -o FILE [--stats] [--allow-overlap] [--max-wildcards N]\n"
                    "                  [-I DIR] [--base-dir DIR] [--support-dir DIR]\n"
                    "       vpsc id --name NAME --type T --sub S [--extra E]\n"
                    "       vpsc dump FILE -o DIR\n"
                    "       vpsc export-ndb FILE -o NDB\n"
                    "       vpsc module SOURCE.c -o IMAGE [--vpse] [--elf FILE] [--object FILE] [-I DIR]\n"
                    "       vpsc keygen -o BASE\n"
                    "       vpsc sign FILE -k KEY [-o SIG]\n"
                    "       vpsc verify FILE -p PUB [-s SIG]\n");
    return 2;
}

// Base 0 takes decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives 8. An empty
// string or trailing text such as "12x" is refused. A value too large for strtoull comes back as
// ULLONG_MAX and fails the range check. v keeps its old value on failure.
bool Num(const char* s, uint32_t max, uint32_t& v)
{
    char* end = nullptr;
    unsigned long long r = strtoull(s, &end, 0);
    if (!*s || *end || r > max)
        return false;
    v = uint32_t(r);
    return true;
}

// Writes beside the target and renames, so a failed run leaves no half file.
bool WriteAtomic(const std::string& path, const Bytes& data)
{
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the target in one step. With process 42, "a.vps" is first written as
    // "a.vps.tmp42".
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::string err;
    if (!WriteFileBytes(tmp, data, err) || rename(tmp.c_str(), path.c_str()) != 0) {
        // Runs after a failed write as well as a failed rename, so a partly written temporary file
        // is removed too.
        unlink(tmp.c_str());
        fprintf(stderr, "vpsc: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

int Main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    // Must come before the option loop: the signing commands take options such as -k and -p, which
    // the loop would refuse as unknown.
    if (IsSignCommand(argv[1]))
        return SignCommand(argc, argv);
    Options opt;
    opt.supportDir = VPSC_SUPPORT_DIR;
    opt.includeDirs.push_back(VPSC_INCLUDE_DIR);
    std::string input, output, name, elfOut, objOut;
    uint32_t type = 0, sub = 0, extra = 0;
    bool haveName = false, haveType = false, haveSub = false, vpse = false;
    // One loop serves all the remaining commands, so an option that the chosen command doesn't use
    // is accepted and ignored.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. The value may
        // itself begin with "-".
        auto next = [&](const char*& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "-o") {
            if (!next(v))
                return Usage();
            output = v;
        } else if (a == "--stats") {
            opt.stats = true;
        } else if (a == "--allow-overlap") {
            opt.allowOverlap = true;
        } else if (a == "--max-wildcards") {
            uint32_t n;
            if (!next(v) || !Num(v, 255, n))
                return Usage();
            opt.maxWildcards = int(n);
        } else if (a == "-I") {
            if (!next(v))
                return Usage();
            opt.includeDirs.push_back(v);
        } else if (a == "--base-dir") {
            if (!next(v))
                return Usage();
            opt.baseDir = v;
        } else if (a == "--support-dir") {
            if (!next(v))
                return Usage();
            opt.supportDir = v;
        } else if (a == "--name") {
            if (!next(v))
                return Usage();
            name = v;
            haveName = true;
        } else if (a == "--type") {
            if (!next(v) || !Num(v, 255, type))
                return Usage();
            haveType = true;
        } else if (a == "--sub") {
            if (!next(v) || !Num(v, 255, sub))
                return Usage();
            haveSub = true;
        } else if (a == "--extra") {
            if (!next(v) || !Num(v, 0xFFFFFFFFu, extra))
                return Usage();
        } else if (a == "--vpse") {
            vpse = true;
        } else if (a == "--elf") {
            if (!next(v))
                return Usage();
            elfOut = v;
        } else if (a == "--object") {
            if (!next(v))
                return Usage();
            objOut = v;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "vpsc: unknown option %s\n", a.c_str());
            return Usage();
        } else if (input.empty()) {
            input = a;
        } else {
            return Usage();
        }
    }

    // Handled before the check below because it needs neither an input nor an output.
    if (cmd == "id") {
        if (!haveName || !haveType || !haveSub)
            return Usage();
        if (name.size() > VIRUS_NAME_MAX) {
            fprintf(stderr, "vpsc: a virus name holds at most 29 characters\n");
            return 1;
        }
        // The casts lose nothing, since Num has limited type and sub to 255.
        printf("%08X\n", VirusId(name, uint8_t(type), uint8_t(sub), extra));
        return 0;
    }
    if (input.empty() || output.empty())
        return Usage();
    std::string err;
    if (cmd == "build") {
        Source src;
        Diag diag;
        // opt is passed by non-const reference here, so Compile has to get this same object after
        // parsing, not a copy made before.
        if (!ParseSource(input, src, opt, diag))
            return 1;
        Compiled c;
        if (!Compile(src, opt, diag, c))
            return 1;
        if (opt.stats) {
            const auto& s = c.stats;
            printf("patterns: set 1 %u, set 2 %u\n", s.n1, s.n2);
            printf("nodes: automaton 1 %llu, automaton 2 %llu\n", (unsigned long long)s.nodes1,
                   (unsigned long long)s.nodes2);
            // The byte is -1 when no group was recorded; the mask turns that into FF, so read it
            // together with the node count.
            printf("largest set-1 group: %u pool nodes (first byte %02X; limit 3046)\n", s.maxGroup1Nodes,
                   s.maxGroup1Byte & 0xFF);
            printf("largest set-2 group: %llu pool bytes (first byte %02X; limit 9437184)\n",
                   (unsigned long long)s.maxPool2Bytes, s.maxPool2Byte & 0xFF);
            printf("arena: fill %llu bytes, used %u bytes (%.2f MiB; limit 16 MiB)\n",
                   (unsigned long long)s.arenaFill, s.usedSize, s.usedSize / 1048576.0);
            printf("hint: %u\n", c.hint);
            printf("body: %zu bytes, file %zu bytes\n", c.body.size(), c.file.size());
        }
        // Nothing touches the output before this point, so a source that fails to parse or compile
        // leaves an existing database as it was.
        return WriteAtomic(output, c.file) ? 0 : 1;
    }
    // Here the output names a directory, not a file.
    if (cmd == "dump") {
        if (!Dump(input, output, err)) {
            fprintf(stderr, "vpsc: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "export-ndb") {
        if (!ExportNdb(input, output, err)) {
            fprintf(stderr, "vpsc: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "module") {
        Bytes image;
        // The image is checked right after it is built, and is written only if both steps pass.
        // Either step leaves its reason in err.
        if (!BuildModuleFromC(input, vpse, opt, image, err, elfOut, objOut) ||
            !CheckModuleImage(image, "engine", err)) {
            fprintf(stderr, "vpsc: %s: %s\n", input.c_str(), err.c_str());
            return 1;
        }
        return WriteAtomic(output, image) ? 0 : 1;
    }
    // Reached by an unknown command given with both an input and an output.
    return Usage();
}

}  // namespace

int main(int argc, char** argv)
{
    // Whatever goes wrong inside ends in a message and exit 1, never in an
    // abort with a core dump.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "vpsc: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "vpsc: an unexpected failure\n");
    }
    return 1;
}
