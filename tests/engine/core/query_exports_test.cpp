// The query and settings exports: the buffer rule of the text queries, the
// name-table queries, the room vlscanGetViruses relies on, the answers to a
// null handle, the handle settings (scan flags, test size, unpacker
// restriction against real ZIP archives made by python3's zipfile) and the
// database information read from "400.vps" files.
#include "scan_test_fakes.h"

#include <zlib.h>

#include "query_exports.h"
#include "scan_target.h"
#include "vl_globals.h"
#include "vps_format.h"

using namespace scantest;

namespace {

// The initializer runs before main, so the environment is registered in time for the test run.
// googletest takes ownership of the object, which is why nothing here deletes it.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

const char kMarker[] = "VLTEST-MARKER-7f3a";
const u32 kId = 0x1d;

// Each test gets its own fake database and its own open handle. install is built from a reference
// to db, so db has to stay declared first. h comes last from SetUp and is closed in TearDown,
// while both fakes are still alive.
class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.AddMarker(kMarker, kId, "Test.Marker");
        // Nine characters, so a caller needs ten bytes with the NUL; the sizes 10 and 9 in
        // TextBufferRule depend on this length. The entry under id 0 is the one a query falls back
        // to when a default is asked for.
        db.descriptions[kId] = "123456789";
        db.descriptions[0] = "default text";
        db.links[kId] = "https://example.invalid/v";
        db.iniRecords["Key"] = "value";
        db.dataFiles["notes.txt"] = "/tmp/_velto4_/notes.txt";
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 1u << PACKER_BIT_ZIP, SCAN_F_ALL_TYPES, 32, RecordReport,
                                       nullptr, nullptr, &h));
    }
    void TearDown() override { vlworkClose(h); }

    FakeDatabase db;
    FakeInstall install{db};
    void* h = nullptr;
};

TEST_F(Query, TextBufferRule)
{
    // The description and URL queries share this signature, which lets one table drive both.
    typedef VlErrorCode (*ById)(void*, u32, bool, char*, u32*);
    struct Case {
        const char* label;
        ById query;
        u32 id;
        bool useDefault;
        u32 size;
        u32 code;
        const char* text;  // what the buffer holds afterwards
    } cases[] = {
        {"fits with its NUL", vlscanGetVirusDescription, kId, false, 10, 0, "123456789"},
        {"one byte short", vlscanGetVirusDescription, kId, false, 9, VL_ERR_BUFFER_SMALL, "untouched"},
        {"size 0", vlscanGetVirusDescription, kId, false, 0, VL_ERR_BUFFER_SMALL, "untouched"},
        {"absent", vlscanGetVirusDescription, 0x999, false, 100, VL_ERR_NO_ENTRY, "untouched"},
        {"absent with default", vlscanGetVirusDescription, 0x999, true, 100, 0, "default text"},
        {"link", vlscanGetVirusURL, kId, false, 100, 0, "https://example.invalid/v"},
        {"absent link", vlscanGetVirusURL, 0x999, true, 100, VL_ERR_NO_ENTRY, "untouched"},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so a failing query that wrote even the first byte would show up
        // in the text comparison.
        char buffer[128] = "untouched";
        u32 size = c.size;
        EXPECT_EQ(c.code, c.query(h, c.id, c.useDefault, buffer, &size)) << c.label;
        EXPECT_STREQ(c.text, buffer) << c.label;
        // The size is not changed on success or failure. A caller that passes 9 for the ten-byte
        // text gets 9 back and is not told how much room is needed.
        EXPECT_EQ(c.size, size) << c.label;
    }

    char buffer[64] = "untouched";
    u32 size = sizeof buffer;
    EXPECT_EQ(0u, vlscanGetIniRecord(h, "Key", buffer, &size));
    EXPECT_STREQ("value", buffer);
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_ENTRY), vlscanGetIniRecord(h, "Other", buffer, &size));
    // "value" takes six bytes with its NUL, so 5 is one byte short.
    size = 5;
    EXPECT_EQ(static_cast<u32>(VL_ERR_BUFFER_SMALL), vlscanGetIniRecord(h, "Key", buffer, &size));
    EXPECT_EQ(0u, vlscanSetIniRecord(h, "Key", "longer value"));
    // size still holds 5 from the short call and must be restored, or the longer text would be
    // refused too.
    size = sizeof buffer;
    EXPECT_EQ(0u, vlscanGetIniRecord(h, "Key", buffer, &size));
    EXPECT_STREQ("longer value", buffer);
    EXPECT_EQ(0u, vlscanGetExternModuleName(h, "notes.txt", buffer, &size));
    EXPECT_STREQ("/tmp/_velto4_/notes.txt", buffer);
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_ENTRY), vlscanGetExternModuleName(h, "none", buffer, &size));
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlscanGetIniRecord(h, "Key", nullptr, &size));
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlscanGetIniRecord(h, "Key", buffer, nullptr));
}

TEST_F(Query, NamesAndFlags)
{
    u32 id = 0;
    // The lookup ignores case: the stored name is "Test.Marker".
    EXPECT_EQ(0u, vlscanGetVirusID(h, "test.MARKER", &id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_ENTRY), vlscanGetVirusID(h, "Nothing", &id));
    VirusInfoRecord record;
    EXPECT_EQ(0u, vlscanGetVirusDetails(h, kId, &record));
    EXPECT_STREQ("Test.Marker", record.name);
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_ENTRY), vlscanGetVirusDetails(h, 0x999, &record));
    // Starts at a value other than the expected 0, so the check below proves that the query wrote
    // its answer.
    u32 flags = 7;
    EXPECT_EQ(0u, vlscanGetVirusFlags(h, kId, false, &flags));
    EXPECT_EQ(0u, flags);
}

// vlscanGetViruses takes no size, so its only limit is the count that vlscanGetVirusCount last
// reported on the handle. The test walks through no count, a matching count, a count gone stale
// and a renewed one.
TEST_F(Query, VirusListNeverOutgrowsTheCountTheCallerAskedFor)
{
    db.AddMarker("second", 0x2d, "Test.Second");
    std::vector<VirusInfoRecord> records(3);
    memset(records.data(), 0xAA, records.size() * sizeof(VirusInfoRecord));
    // Without a count asked for first there is no room.
    EXPECT_EQ(static_cast<u32>(VL_ERR_BUFFER_SMALL), vlscanGetViruses(h, records.data()));
    u32 count = 0;
    EXPECT_EQ(0u, vlscanGetVirusCount(h, &count));
    ASSERT_EQ(2u, count);
    records.resize(count);
    EXPECT_EQ(0u, vlscanGetViruses(h, records.data()));
    EXPECT_STREQ("Test.Marker", records[0].name);
    EXPECT_STREQ("Test.Second", records[1].name);
    // A name added in between would overflow the caller's array.
    db.AddMarker("third", 0x3d, "Test.Third");
    // Room for all three names, so the refusal cannot come from the array itself: the handle still
    // remembers a count of 2. The 0xAA fill shows that the first record was not touched before the
    // refusal.
    std::vector<VirusInfoRecord> guarded(3);
    memset(guarded.data(), 0xAA, guarded.size() * sizeof(VirusInfoRecord));
    EXPECT_EQ(static_cast<u32>(VL_ERR_BUFFER_SMALL), vlscanGetViruses(h, guarded.data()));
    EXPECT_EQ(0xAA, static_cast<u8>(guarded[0].name[0]));
    // Asking again raises the remembered count from 2 to 3, and the call refused just before now
    // succeeds.
    EXPECT_EQ(0u, vlscanGetVirusCount(h, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(0u, vlscanGetViruses(h, guarded.data()));
}

TEST_F(Query, NullHandle)
{
    char buffer[16];
    u32 size = sizeof buffer;
    u32 value = 0;
    VirusInfoRecord record;
    const u32 invalid = VL_ERR_INVALID;
    EXPECT_EQ(invalid, vlscanGetVirusID(nullptr, "x", &value));
    EXPECT_EQ(invalid, vlscanGetVirusDetails(nullptr, 1, &record));
    EXPECT_EQ(invalid, vlscanGetVirusDescription(nullptr, 1, true, buffer, &size));
    EXPECT_EQ(invalid, vlscanGetVirusURL(nullptr, 1, true, buffer, &size));
    EXPECT_EQ(invalid, vlscanGetVirusFlags(nullptr, 1, true, &value));
    EXPECT_EQ(invalid, vlscanGetVirusCount(nullptr, &value));
    EXPECT_EQ(invalid, vlscanGetViruses(nullptr, &record));
    EXPECT_EQ(invalid, vlscanGetIniRecord(nullptr, "k", buffer, &size));
    EXPECT_EQ(invalid, vlscanSetIniRecord(nullptr, "k", "v"));
    EXPECT_EQ(invalid, vlscanGetExternModuleName(nullptr, "n", buffer, &size));
    EXPECT_EQ(invalid, vlscanSetScanFlags(nullptr, 0));
    EXPECT_EQ(invalid, vlscanSetPackersRestriction(nullptr, 0));
    EXPECT_EQ(invalid, vlfilesSetExclude(nullptr, "*"));
    // These two return a value and not an error code, so a null handle gives 0 here.
    EXPECT_EQ(0u, vlscanGetScanFlags(nullptr));
    EXPECT_EQ(0u, vlscanSetMaxTestSize(nullptr, 1000));
    // This export takes no handle; the null is the record to fill.
    EXPECT_EQ(invalid, vlscanGetVpsInformation(nullptr));
}

TEST_F(Query, HandleSettings)
{
    // Each call returns the size in force before it. The third call still gets 307200, so neither
    // 4 nor 0 was stored; the fourth gets 5, so 5 was accepted.
    EXPECT_EQ(307200u, vlscanSetMaxTestSize(h, 4));
    EXPECT_EQ(307200u, vlscanSetMaxTestSize(h, 0));
    EXPECT_EQ(307200u, vlscanSetMaxTestSize(h, 5));
    EXPECT_EQ(5u, vlscanSetMaxTestSize(h, 6));
    // Unlike the size setter, this one returns an error code, so the new flags have to be read
    // back separately.
    EXPECT_EQ(0u, vlscanSetScanFlags(h, 0x900000));
    EXPECT_EQ(0x900000u, vlscanGetScanFlags(h));
}

TEST_F(Query, PackersRestrictionAgainstPythonZipArchives)
{
    if (system("python3 -c 'import zipfile' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is missing";
    ScratchDir dir;
    ScratchDir tmp;
    // Sends temporary files to a directory of the test's own, where leftovers can be counted at
    // the end.
    setenv("VELTO4TMPDIR", tmp.Path().c_str(), 1);
    const std::string zip = dir / "z.zip";
    // The script is passed to the shell inside double quotes, so its Python strings use single
    // quotes. Deflating the members keeps the marker out of the raw archive, so a hit has to come
    // from an unpacked member.
    const std::string script = "import zipfile; z = zipfile.ZipFile('" + zip +
                               "', 'w', zipfile.ZIP_DEFLATED); z.writestr('clean.txt', 'c' * 500); "
                               "z.writestr('in/marker.bin', 'x' * 300 + '" + kMarker + "' + 'y' * 300); z.close()";
    ASSERT_EQ(0, system(("python3 -c \"" + script + "\"").c_str()));
    // The marker is not in the archive's own bytes.
    ASSERT_NE(0, system(("grep -q '" + std::string(kMarker) + "' " + zip).c_str()));
    Transcript t;
    t.base = dir.Path();
    // Each member reports its pair of lines before the archive does. The hit stays with the
    // member: the archive's own final line carries no id.
    EXPECT_EQ(0u, vlfilesScanReal(h, zip.c_str(), &t, 1));
    // A ZIP member is named by the part of its name behind the last "/".
    EXPECT_EQ((std::vector<std::string>{N("z.zip/clean.txt"), Final("z.zip/clean.txt"), N("z.zip/marker.bin"),
                                        Final("z.zip/marker.bin", kId), N("z.zip"), Final("z.zip")}),
              t.lines);
    // The names agree with python's own listing.
    EXPECT_EQ(0, system(("python3 -c \"import zipfile,sys; sys.exit(zipfile.ZipFile('" + zip +
                         "').namelist() != ['clean.txt', 'in/marker.bin'])\"")
                            .c_str()));
    // With no unpacker allowed, just the archive's own pair is left and the marker goes unseen.
    EXPECT_EQ(0u, vlscanSetPackersRestriction(h, 0));
    t.lines.clear();
    EXPECT_EQ(0u, vlfilesScanReal(h, zip.c_str(), &t, 1));
    EXPECT_EQ((std::vector<std::string>{N("z.zip"), Final("z.zip")}), t.lines);
    // Setting every bit brings back all six lines, so the restriction can be lifted on an open
    // handle.
    EXPECT_EQ(0u, vlscanSetPackersRestriction(h, 0xFFFFFFFFu));
    t.lines.clear();
    EXPECT_EQ(0u, vlfilesScanReal(h, zip.c_str(), &t, 1));
    EXPECT_EQ(6u, t.lines.size());
    EXPECT_EQ(0, CountEntries(tmp.Path(), "unp"));
}

// --- Database information ----------------------------------------------------------------------

// A "400.vps" with the given label bytes at 241 and a body of a few zeros.
std::string MakeVps(const std::string& label, u32 info, u32 version, bool goodBody = true)
{
    // The label is copied first and the words are written after it, so where a long label reaches
    // them the words win. The copy has no bound of its own: the label must fit between
    // VPS_OFF_LABEL and the end of the header.
    std::string header(VPS_HEADER_SIZE, '\0');
    memcpy(&header[VPS_OFF_LABEL], label.data(), label.size());
    const std::string body(64, '\0');
    // Stores the lowest byte first, whatever the host's byte order: 0x00040003 becomes 03 00 04
    // 00.
    auto put = [&header](u32 at, u32 v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(VPS_OFF_INFO, info);
    put(VPS_OFF_VERSION, version);
    // The size before packing, 64, and not the length of the compressed stream.
    put(VPS_OFF_BODY_SIZE, static_cast<u32>(body.size()));
    // compressBound gives the worst case; compress then sets packedSize to the real length, and
    // the string is cut to it.
    std::string packed(compressBound(body.size()), '\0');
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(body.data()),
             body.size());
    packed.resize(packedSize);
    // The bad variant keeps a valid header, so it is the body that makes the file corrupt.
    return header + (goodBody ? packed : std::string("not a zlib stream"));
}

TEST(VpsInformation, ReadFromTheFileInTheDataDirectory)
{
    ScratchDir dir;
    const std::string file = dir / "400.vps";
    EngineAttach(1, dir.Path().c_str(), dir.Path().c_str());
    VpsInformation info;
    // A pattern no real answer would have, copied so that any write to the record by a failing
    // call shows up.
    memset(&info, 0x5A, sizeof info);
    const VpsInformation untouched = info;
    // Missing and damaged files leave the record as it was.
    EXPECT_EQ(static_cast<u32>(VL_ERR_NO_ENTRY), vlscanGetVpsInformation(&info));
    EXPECT_EQ(0, memcmp(&info, &untouched, sizeof info));
    ASSERT_TRUE(WriteFile(file, MakeVps("bad", 1, 2, false)));
    EXPECT_EQ(static_cast<u32>(VL_ERR_DB_CORRUPT), vlscanGetVpsInformation(&info));
    EXPECT_EQ(0, memcmp(&info, &untouched, sizeof info));

    // The label's 44 bytes run over the two words behind it; words of four
    // "L" leave a label without any NUL.
    const u32 kLLLL = 0x4C4C4C4C;
    // Eleven "K" end right where the info word begins. Its bytes 11 00 00 00 follow, so the label
    // reads on through 0x11 and stops at the zero. With "L" throughout, all 44 bytes are filled
    // and the last one gives way to the NUL, leaving 43.
    struct Case {
        std::string label;
        u32 info;
        u32 version;
        std::string expected;
    } cases[] = {
        {"4.0-test", 0x11, 0x00040003, "4.0-test"},
        {"", 0x11, 0x00040003, ""},
        {std::string(11, 'K'), 0x11, 0x00040003, std::string(11, 'K') + "\x11"},
        {std::string(60, 'L'), kLLLL, kLLLL, std::string(43, 'L')},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(file, MakeVps(c.label, c.info, c.version)));
        // Refilled so that no case can pass on values left by the one before.
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(0u, vlscanGetVpsInformation(&info));
        EXPECT_EQ(c.expected, std::string(info.label));
        EXPECT_EQ(c.info, info.info);
        EXPECT_EQ(c.version, info.version);
        // The unpacked size that MakeVps put in the header.
        EXPECT_EQ(64u, info.size);
    }
    EngineAttach(0, nullptr, nullptr);
}

TEST(VpsInformation, CompiledDatabase)
{
    // Reads a database from the build tree instead of one made by MakeVps, so the header layout is
    // also checked against a file this test did not write.
    const std::string dir = std::string(VELTO_BINARY_DIR) + "/share/scandb";
    EngineAttach(1, dir.c_str(), dir.c_str());
    VpsInformation info;
    EXPECT_EQ(0u, vlscanGetVpsInformation(&info));
    EXPECT_EQ(1u, info.info);
    EXPECT_EQ(0x00040002u, info.version);
    EXPECT_STREQ("scan-test", info.label);
    EngineAttach(0, nullptr, nullptr);
}

}  // namespace
