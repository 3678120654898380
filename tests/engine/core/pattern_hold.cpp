// pattern_hold: builds blocks "s" and "a" of the pattern test and keeps
// them, so that another process can read them (tests/tools/pattern_headers.py).
//
//   pattern_hold DB.vps
//   pattern_hold --section SECTION0 [--hint N]
//
// The blocks are keyed on KEYDIR/400.vps, a key file in a new directory.
// Once built it prints one line
//   ready KEYDIR S_DATA A_DATA ROOT1 ROOT2
// (the data addresses of "s" and "a" in this process and the addresses of
// the two roots, hexadecimal, 0 for a missing root) and keeps the blocks
// until its standard input ends. It does not enter an IPC namespace of its
// own: the reader starts it inside its namespace. Exit status 0, or 2 when
// the database cannot be read or built.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os_sync.h"
#include "std_vir.h"
#include "vl_globals.h"
#include "vps_reader.h"

namespace {

int LoadSection(const char* path, std::vector<u8>& section, u32& hint)
{
    u8* image = nullptr;
    u32 length = 0;
    int rc = ReadVpsFile(path, &image, &length);
    if (rc != 0)
        return rc;
    hint = VpsHeaderWord(image, VPS_OFF_SIZE_HINT);
    const u32 off = VpsHeaderWord(image, VPS_OFF_DIRECTORY);
    const u32 size = VpsHeaderWord(image, VPS_OFF_DIRECTORY + 4);
    rc = static_cast<u64>(off) + size > length ? 1 : 0;
    if (rc == 0)
        section.assign(image + off, image + off + size);
    VpsFreeImage(image, length);
    return rc;
}

unsigned long Addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int main(int argc, char** argv)
{
    std::vector<u8> section;
    u32 hint = 0;
    if (argc >= 3 && std::string(argv[1]) == "--section") {
        std::ifstream f(argv[2], std::ios::binary);
        if (!f) {
            fprintf(stderr, "pattern_hold: cannot read %s\n", argv[2]);
            return 2;
        }
        section.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (argc == 5 && std::string(argv[3]) == "--hint")
            hint = static_cast<u32>(strtoul(argv[4], nullptr, 0));
        else if (argc != 3)
            return 2;
    } else if (argc == 2) {
        int rc = LoadSection(argv[1], section, hint);
        if (rc != 0) {
            fprintf(stderr, "pattern_hold: %s does not load (%d)\n", argv[1], rc);
            return 2;
        }
    } else {
        fprintf(stderr, "usage: pattern_hold DB.vps | --section SECTION0 [--hint N]\n");
        return 2;
    }

    char tmpl[] = "/tmp/pattern-hold-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        return 2;
    const std::string keyFile = std::string(dir) + "/400.vps";
    {
        std::ofstream(keyFile) << "key file\n";
    }
    int status = 2;
    if (OsLayerAttach(1) == 1 && EngineAttach(1, dir, dir) == 1) {
        CStdVir builder;
        VpsSection s{section.data(), static_cast<u32>(section.size())};
        const int rc = builder.Create(&s, hint, nullptr);
        if (rc != 0) {
            fprintf(stderr, "pattern_hold: the pattern test cannot be built (%d)\n", rc);
        } else {
            const CVirusTestAC& ac = builder.GetAutomata();
            printf("ready %s %lx %lx %lx %lx\n", dir, Addr(builder.GetData()), Addr(ac.GetArenaBase()),
                   Addr(static_cast<const AcRoot*>(ac.GetTree1())),
                   ac.GetTree2() ? Addr(static_cast<const AcRoot*>(ac.GetTree2())) : 0ul);
            fflush(stdout);
            char buffer[256];
            while (read(0, buffer, sizeof buffer) > 0) {
            }
            status = 0;
        }
        EngineAttach(0, nullptr, nullptr);
    }
    OsLayerAttach(0);
    // The engine made its sub-directories beside the key file.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
