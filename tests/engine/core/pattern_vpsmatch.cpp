// vpsmatch: runs the pattern test of a database over files and prints, per
// file, its base name and the name of the virus found ("-" for none).
//
//   vpsmatch [--flags HEX] [--attach-in-child] DB.vps FILE...
//   vpsmatch [--flags HEX] --section SECTION0 [--hint N] FILE...
//
// The database's section 0 is built into blocks "s" and "a" in this
// process (inside an IPC namespace of its own when run as root) and
// attached twice; with --attach-in-child an exec'd copy of this program
// attaches the same blocks and scans too, and the three must agree.
// Without --flags a file starting with "MZ" or "ZM" is tested as an EXE,
// any other file as an object of no class. Exit status: 0, 1 on a
// disagreement, 2 on a usage or load error.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "generic_file.h"
#include "os_sync.h"
#include "std_vir.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vps_reader.h"

namespace {

struct Options {
    bool haveFlags = false;
    u32 flags = 0;
    bool attachInChild = false;
    bool attachOnly = false;
    std::string keyDir;
    std::string db, section;
    u32 hint = 0;
    std::vector<std::string> files;
};

std::string BaseName(const std::string& path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

bool ReadAll(const std::string& path, std::vector<u8>& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Section 0 and the size hint of a compiled database.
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
        return VL_ERR_DB_CORRUPT;
    }
    section.assign(image + off, image + off + size);
    VpsFreeImage(image, length);
    return 0;
}

std::string Scan(CStdVir& v, const Options& o, const VirusNameMap& names)
{
    std::ostringstream out;
    for (const std::string& path : o.files) {
        CGenericFile f(path.c_str(), false, false, false);
        std::string found = "-";
        if (f.GetLastError() == 0 && f.GetSize() != 0 && f.Map()) {
            u32 flags = o.flags;
            if (!o.haveFlags) {
                const u8* d = f.GetData();
                flags = f.GetSize() >= 2 && ((d[0] == 'M' && d[1] == 'Z') || (d[0] == 'Z' && d[1] == 'M'))
                            ? FILE_CLASS_EXE
                            : 0;
            }
            u32 id = 0;
            v.Test(&f, f.GetSize(), flags, &id);
            if (id != 0) {
                auto it = names.find(id);
                if (it != names.end()) {
                    found = it->second.name;
                } else {
                    char hex[16];
                    snprintf(hex, sizeof hex, "%08x", id);
                    found = hex;
                }
            }
        }
        out << BaseName(path) << " " << found << "\n";
    }
    return out.str();
}

// The names of section 0's records, for a process that did not build.
void CollectNames(const std::vector<u8>& section, VirusNameMap& names)
{
    if (section.size() < STDVIR_SECTION_HEADER)
        return;
    for (u32 set = 0; set < 2; ++set) {
        u32 n = 0, off = 0;
        std::memcpy(&n, &section[set ? 12 : 0], 4);
        std::memcpy(&off, &section[set ? 16 : 4], 4);
        if (n > STDVIR_MAX_RECORDS)
            return;
        std::vector<const u8*> recs(n ? n : 1);
        if (StdVirWalkSet(section.data(), static_cast<u32>(section.size()), n, off, recs.data()) != 0)
            return;
        for (u32 i = 0; i < n; ++i)
            names.Add(recs[i][0], recs[i][1], reinterpret_cast<const char*>(recs[i] + 3 + recs[i][2]));
    }
}

int Usage()
{
    fprintf(stderr, "usage: vpsmatch [--flags HEX] [--attach-in-child] DB.vps FILE...\n"
                    "       vpsmatch [--flags HEX] --section SECTION0 [--hint N] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--flags" && i + 1 < argc) {
            o.haveFlags = true;
            o.flags = static_cast<u32>(strtoul(argv[++i], nullptr, 16));
        } else if (a == "--attach-in-child") {
            o.attachInChild = true;
        } else if (a == "--attach-only" && i + 1 < argc) {
            o.attachOnly = true;
            o.keyDir = argv[++i];
        } else if (a == "--section" && i + 1 < argc) {
            o.section = argv[++i];
        } else if (a == "--hint" && i + 1 < argc) {
            o.hint = static_cast<u32>(strtoul(argv[++i], nullptr, 0));
        } else {
            return Usage();
        }
    }
    if (o.section.empty()) {
        if (i >= argc)
            return Usage();
        o.db = argv[i++];
    }
    for (; i < argc; ++i)
        o.files.push_back(argv[i]);

    std::vector<u8> section;
    if (!o.section.empty()) {
        if (!ReadAll(o.section, section)) {
            fprintf(stderr, "vpsmatch: cannot read %s\n", o.section.c_str());
            return 2;
        }
    } else {
        int rc = LoadSection(o.db, section, o.hint);
        if (rc != 0) {
            fprintf(stderr, "vpsmatch: %s does not load (%d)\n", o.db.c_str(), rc);
            return 2;
        }
    }

    if (o.attachOnly) {
        // The exec'd attacher: the blocks are keyed on the builder's key file.
        if (OsLayerAttach(1) != 1 || EngineAttach(1, o.keyDir.c_str(), o.keyDir.c_str()) != 1)
            return 2;
        VirusNameMap names;
        CollectNames(section, names);
        int result = 0;
        {
            CStdVir v;
            int rc = v.Attach();
            if (rc != 0) {
                fprintf(stderr, "vpsmatch: attach answers %d\n", rc);
                result = 2;
            } else {
                fputs(Scan(v, o, names).c_str(), stdout);
            }
        }
        EngineAttach(0, nullptr, nullptr);
        OsLayerAttach(0);
        return result;
    }

    // Blocks of this run only: an IPC namespace of its own (root), keyed on
    // a key file in a directory of its own.
    if (geteuid() == 0 && unshare(CLONE_NEWIPC) != 0)
        perror("vpsmatch: unshare");
    char tmpl[] = "/tmp/vpsmatch-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        return 2;
    const std::string keyFile = std::string(dir) + "/400.vps";
    {
        std::ofstream(keyFile) << "key file\n";
    }
    if (OsLayerAttach(1) != 1 || EngineAttach(1, dir, dir) != 1)
        return 2;
    int result = 0;
    {
        VirusNameMap names;
        CStdVir builder;
        VpsSection s{section.data(), static_cast<u32>(section.size())};
        int rc = builder.Create(&s, o.hint, &names);
        if (rc != 0) {
            fprintf(stderr, "vpsmatch: the pattern test cannot be built (%d)\n", rc);
            result = 2;
        } else {
            CStdVir first, second;
            if (first.Attach() != 0 || second.Attach() != 0) {
                fprintf(stderr, "vpsmatch: attach failed\n");
                result = 2;
            } else {
                const std::string a = Scan(first, o, names);
                const std::string b = Scan(second, o, names);
                if (a != b) {
                    fprintf(stderr, "vpsmatch: the two attaches of this process disagree\n");
                    result = 1;
                }
                if (o.attachInChild) {
                    std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe";
                    if (o.haveFlags) {
                        char f[16];
                        snprintf(f, sizeof f, "%x", o.flags);
                        cmd += std::string(" --flags ") + f;
                    }
                    cmd += " --attach-only '" + std::string(dir) + "'";
                    if (!o.section.empty())
                        cmd += " --section '" + o.section + "'";
                    else
                        cmd += " '" + o.db + "'";
                    for (const std::string& f : o.files)
                        cmd += " '" + f + "'";
                    std::string child;
                    FILE* p = popen(cmd.c_str(), "r");
                    if (p) {
                        char buf[4096];
                        size_t n;
                        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                            child.append(buf, n);
                        if (pclose(p) != 0)
                            result = 1;
                    }
                    if (child != a) {
                        fprintf(stderr, "vpsmatch: the exec'd attacher disagrees:\n%s", child.c_str());
                        result = 1;
                    }
                }
                fputs(a.c_str(), stdout);
            }
        }
    }
    EngineAttach(0, nullptr, nullptr);
    OsLayerAttach(0);
    // The engine made its sub-directories beside the key file.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}
