// vpsprobe: runs the database reader and the shared database objects from
// the command line, for checks by independent tools.
//
//   vpsprobe load FILE    print the result code of reading and splitting FILE
//   vpsprobe names FILE   build the name table of FILE in a private segment
//                         and print "IDENTIFIER NAME" in table order
//   vpsprobe hold DIR     build the blocks d u v r f t i e n from DIR/400.vps
//                         keyed on that file, print "ready TEMPDIR", and keep
//                         them until standard input ends
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os_sync.h"
#include "shared_object.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_path.h"
#include "vps_reader.h"

namespace {

// Reads four bytes, lowest first. A failed read clears *ok and gives 0, and a good read leaves *ok
// alone, so a caller can do several reads and test the flag once.
u32 Word(const u8* p, u32 size, u64 at, bool* ok)
{
    // The offset is 64 bits wide, so sums built from 32-bit fields do not wrap before this test.
    // With size 10, offset 6 is the last that passes.
    if (at + 4 > size) {
        *ok = false;
        return 0;
    }
    return static_cast<u32>(p[at]) | (static_cast<u32>(p[at + 1]) << 8) | (static_cast<u32>(p[at + 2]) << 16) |
           (static_cast<u32>(p[at + 3]) << 24);
}

// The names that the pattern and polymorphic tests put into the name map:
// every pattern record of section 0 and the name lists of the routines of
// section 1. Walked with every bound checked; false on a damaged layout.
bool CollectNames(const VpsSections& sections, VirusNameMap& names)
{
    bool ok = true;
    if (const u8* s = sections.data[0]) {
        const u32 size = sections.size[0];
        // Set 0 has its record count at offset 0 and the position of its first record at 4; set 1
        // has them at 12 and 16.
        for (u32 set = 0; set < 2 && ok; ++set) {
            const u32 count = Word(s, size, set ? 12 : 0, &ok);
            u64 pos = Word(s, size, set ? 16 : 4, &ok);
            for (u32 i = 0; i < count && ok; ++i) {
                if (pos + 3 > size)
                    return false;
                // A record is kind, sub, a length byte, that many bytes, then a name ending in
                // zero. With pos 20 and length 5 the name starts at 28; a three-letter name ends
                // at 31 and the next record is at 32.
                const u8 kind = s[pos], sub = s[pos + 1], length = s[pos + 2];
                u64 name = pos + 3 + length;
                u64 end = name;
                while (end < size && s[end])
                    ++end;
                if (end >= size)
                    return false;
                names.Add(kind, sub, reinterpret_cast<const char*>(s + name));
                pos = end + 1;
            }
        }
    }
    if (const u8* s = sections.data[1]) {
        const u32 size = sections.size[1];
        const u32 countA = Word(s, size, 0, &ok), countB = Word(s, size, 4, &ok);
        // The counts are added in 64 bits, because a wrapped 32-bit sum would end the walk early.
        for (u64 t = 0; ok && t < static_cast<u64>(countA) + countB; ++t) {
            const u64 entry = t < countA ? 8 + 24 * t : VPS_POLY_TABLE_B + 24 * (t - countA);
            const u32 offset = Word(s, size, entry, &ok), length = Word(s, size, entry + 4, &ok);
            if (!ok || static_cast<u64>(offset) + length > size)
                return false;
            const u8* part = s + offset;
            u32 run = 0;
            // The name list begins behind the first FF FF pair, which must lie within the first 80
            // bytes of the routine.
            while (run + 1 < length && run + 1 < 80 && !(part[run] == 0xFF && part[run + 1] == 0xFF))
                ++run;
            // A routine without the pair has no name list and is skipped, not treated as damage.
            // Lengths 0 and 1 end here too.
            if (run + 1 >= length || run + 1 >= 80)
                continue;
            u64 pos = run + 2;
            for (;;) {
                // Room for the four-byte end mark is required before each entry, so a list that
                // runs out without its mark counts as damage.
                if (pos + 4 > length)
                    return false;
                if (Word(part, length, pos, &ok) == 0xFFFFFFFFu)
                    break;
                u64 end = pos + 2;
                while (end < length && part[end])
                    ++end;
                if (end >= length)
                    return false;
                names.Add(part[pos], part[pos + 1], reinterpret_cast<const char*>(part + pos + 2));
                // Steps over the closing zero and three more bytes: with pos 10 and a two-letter
                // name, end is 14 and the next entry is at 18.
                pos = end + 4;
            }
        }
    }
    return ok;
}

// On 0 the caller must release the sections with VpsFreeSections; on any other code the callers
// here leave them alone. The image is released whether or not the split worked.
int Load(const char* path, VpsSections& sections)
{
    u8* image = nullptr;
    u32 length = 0;
    int rc = ReadVpsFile(path, &image, &length);
    if (rc != 0)
        return rc;
    rc = VpsSplitImage(image, length, &sections);
    VpsFreeImage(image, length);
    return rc;
}

int CmdLoad(const char* path)
{
    VpsSections sections;
    const int rc = Load(path, sections);
    if (rc == 0)
        VpsFreeSections(&sections);
    printf("%d\n", rc);
    // The exit status is 0 even for a file that fails to load, since the printed code is the
    // result.
    return 0;
}

void PrintNames(CVirusNames& table)
{
    const u8* data = table.GetData();
    u32 count;
    memcpy(&count, data, 4);
    for (u32 i = 0; i < count; ++i) {
        VirusNameRecord record;
        memcpy(&record, data + VIRUS_NAMES_HEADER + i * sizeof(record), sizeof(record));
        char name[31];
        // The name field may fill all 30 bytes without a closing zero, so the copy gets a 31st
        // byte for it.
        memcpy(name, record.info.name, 30);
        name[30] = 0;
        printf("%08X %s\n", record.id, name);
    }
}

// A scratch folder and what the engine made in it.
void RemoveScratch(const char* path)
{
    std::error_code ignored;
    // The error_code form reports failure without throwing, so a failed removal does not change
    // the command's status.
    std::filesystem::remove_all(path, ignored);
}

int CmdNames(const char* path)
{
    // An empty base directory has no key file: the table is private.
    char dir[] = "/tmp/vpsprobe-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    EngineAttach(1, dir, dir);
    VpsSections sections;
    int rc = Load(path, sections);
    // Stays 1 until the table has been printed. A damaged section leaves rc at 0, so it gets its
    // own message and not the error line below.
    int status = 1;
    if (rc == 0) {
        VirusNameMap names;
        if (!CollectNames(sections, names)) {
            fprintf(stderr, "vpsprobe: damaged pattern or routine section\n");
        } else {
            // The table lives in this inner block so that it is destroyed before the engine is
            // detached.
            CVirusNames table;
            rc = table.Create(nullptr, 0, &names);
            if (rc == 0) {
                PrintNames(table);
                status = 0;
            }
        }
        VpsFreeSections(&sections);
    }
    if (rc != 0)
        fprintf(stderr, "vpsprobe: %s: error %d\n", path, rc);
    EngineAttach(0, nullptr, nullptr);
    RemoveScratch(dir);
    return status;
}

int CmdHold(const char* dir)
{
    char temp[] = "/tmp/vpsprobe-tmp-XXXXXX";
    if (!mkdtemp(temp))
        return 1;
    EngineAttach(1, dir, dir);
    SetTempDirOverride(temp);
    std::string file = std::string(dir) + "/400.vps";
    VpsSections sections;
    int rc = Load(file.c_str(), sections);
    if (rc != 0) {
        fprintf(stderr, "vpsprobe: %s: error %d\n", file.c_str(), rc);
        EngineAttach(0, nullptr, nullptr);
        RemoveScratch(temp);
        return 1;
    }
    VirusNameMap names;
    CollectNames(sections, names);
    struct Slot {
        CSharedObject* object;
        int section;
        u32 arg;
    };
    std::vector<std::unique_ptr<CSharedObject>> objects;
    // Slots hold plain pointers in build order, while the vector above owns the objects.
    std::vector<Slot> slots;
    auto add = [&](CSharedObject* object, int section, u32 arg) {
        objects.emplace_back(object);
        slots.push_back(Slot{object, section, arg});
    };
    add(new CFileID, 3, sections.size[3]);
    add(new CVirusDescription('d'), 5, 0);
    add(new CVirusDescription('u'), 4, 0);
    add(new CVirusDescription('v'), 8, 0);
    add(new CFileTypesGlobal('f'), 6, 0);
    add(new CFileTypesGlobal('t'), 7, 0);
    // Section -1 means that the block has no section of its own: Create gets a null section and
    // the collected name map instead.
    add(new CVirusNames, -1, 0);
    add(new CIniRecords, 9, 0);
    add(new CExternalDlls, 10, 0);
    int status = 0;
    for (const Slot& slot : slots) {
        VpsSection view;
        const VpsSection* section = slot.section >= 0 ? sections.Get(static_cast<u32>(slot.section), view) : nullptr;
        rc = slot.object->Create(section, slot.arg, slot.section < 0 ? &names : nullptr);
        if (rc != 0) {
            fprintf(stderr, "vpsprobe: block %s: error %d\n", slot.object->GetName().GetText(), rc);
            status = 1;
            break;
        }
    }
    VpsFreeSections(&sections);
    if (status == 0) {
        printf("ready %s\n", temp);
        // Output to a pipe is held in a buffer, so without the flush the waiting process would not
        // see the line while this one blocks in read.
        fflush(stdout);
        char buffer[256];
        // The input is discarded. End of input gives 0 and an error gives a negative value; both
        // end the wait.
        while (read(0, buffer, sizeof buffer) > 0) {
        }
    }
    // The blocks must go before the engine is detached and the temporary folder removed; left to
    // the end of the function, they would outlive both.
    objects.clear();
    EngineAttach(0, nullptr, nullptr);
    RemoveScratch(temp);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vpsprobe load FILE | names FILE | hold DIR\n");
        return 2;
    }
    OsLayerAttach(1);
    const std::string cmd = argv[1];
    // Stays 2, the same status as for wrong usage, if no sub-command matches.
    int status = 2;
    if (cmd == "load")
        status = CmdLoad(argv[2]);
    else if (cmd == "names")
        status = CmdNames(argv[2]);
    else if (cmd == "hold")
        status = CmdHold(argv[2]);
    else
        fprintf(stderr, "vpsprobe: unknown sub-command %s\n", argv[1]);
    OsLayerAttach(0);
    return status;
}
