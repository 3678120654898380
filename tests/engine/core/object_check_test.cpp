// The object test: classification by the file-type table (signatures,
// extensions, corrections, damaged tables), the scan areas of large objects
// and the passes over them, the opener by kind and vlscanScanReal.
#include "scan_test_fakes.h"

#include <sys/sysmacros.h>

#include "object_check.h"

using namespace scantest;

namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// An array and not a pointer, because Make takes the marker's length from sizeof less the NUL,
// which is 18 bytes.
const char kMarker[] = "VLTEST-MARKER-7f3a";
const u32 kId = 0x5eed;

// Gives the four data bytes of an extension-code rule: shorter extensions are filled with NULs,
// longer ones are cut at four. "COM" becomes 43 4F 4D 00, which read as a little-endian word is
// the 0x004D4F43 that FileExtensionCode returns for it.
std::string Code(const char* ext)
{
    std::string s(4, '\0');
    for (size_t i = 0; i < 4 && ext[i]; ++i)
        s[i] = ext[i];
    return s;
}

// Classifies data under the given name (a member held in memory).
u32 Classify(const std::string& name, const std::string& data, const Bytes& table, u32 flags = 0,
             u32 options = 0)
{
    CFMap map;
    map.Reset(CStr(name.c_str()));
    // AttachBuffer takes a writable pointer, so the map gets a private copy and the caller's
    // string stays const.
    std::string copy = data;
    map.AttachBuffer(reinterpret_cast<u8*>(&copy[0]), static_cast<u32>(copy.size()));
    map.SetOptions(options);
    // An empty table is passed as a null pointer with size 0, which is how the "no table" case
    // reaches the classifier.
    FileIdTable t{table.empty() ? nullptr : table.data(), static_cast<u32>(table.size())};
    // flags goes in and out: the caller's bits are there on entry and the class is there on
    // return. By-value passing keeps the caller's own variable unchanged.
    ClassifyFileType(map, &flags, t);
    // Whatever the classifier mapped to look at signatures must be unmapped again when it returns,
    // on every path the cases take.
    EXPECT_EQ(0u, map.GetMapCount());
    return flags;
}

TEST(FileExtension, CodesAndComponents)
{
    // The first character lands in the lowest byte and lower case is folded: "exe" gives 45 58 45.
    // Four characters at most count, so DOCX and DOCXYZ share a code. In the table below, the
    // 40-digit extension comes back cut to 31 characters.
    EXPECT_EQ(0x004D4F43u, FileExtensionCode("COM"));
    EXPECT_EQ(0x00455845u, FileExtensionCode("exe"));
    EXPECT_EQ(FileExtensionCode("DOCX"), FileExtensionCode("DOCXYZ"));
    struct Case {
        const char* name;
        const char* extension;
    } cases[] = {
        {"/a/b/x.txt", "TXT"},
        {"/a/v1.2/x", ""},          // a dot in a folder gives no extension
        {"/tmp/dot.dir/unp123", ""},  // nor does a dotted temporary folder
        {"x.", ""},
        {"noext", ""},
        {"a.tar.gz", "GZ"},
        {"a/b.c/d.e", "E"},
        {"x.0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.extension, FileExtensionOf(CStr(c.name)).GetText()) << c.name;
}

// Covers two steps: the table proposes a class, then the name and the program header correct it.
// The same file can therefore end differently by the route taken. "MZ" data named .com is EXE when
// the extension rule proposed COM and the header corrected it, but unknown when the signature rule
// proposed EXE and the .com name contradicted it.
TEST(ClassifyFileType, TableRules)
{
    // Class values that play no part in the COM and EXE corrections, so they come back exactly as
    // the matching rule gave them.
    const u32 kDoc = 0x100, kText = 0x200, kNop = 0x80;
    // Has a signature for "MZ" but none for "ZM". The "ZM" case thus gets COM from its extension
    // first, and becomes EXE through the header correction alone.
    const Bytes standard = MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, FILE_CLASS_COM, Code("COM")},
                                           {FILE_RULE_EXT_CODE, 0, FILE_CLASS_EXE, Code("EXE")},
                                           {FILE_RULE_SIGNATURE, 2, FILE_CLASS_EXE, "MZ"}});
    struct Case {
        const char* label;
        std::string name;
        std::string data;
        Bytes table;
        u32 expected;
    } cases[] = {
        {"MZ program named .com becomes EXE", "x.com", "MZ" + std::string(30, 0),
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, FILE_CLASS_COM, Code("COM")}}), FILE_CLASS_EXE},
        {"EXE class for a .com name becomes unknown", "x.com", "MZ" + std::string(30, 0),
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, FILE_CLASS_EXE, Code("COM")}}), FILE_CLASS_UNKNOWN},
        {"COM class for an .exe name becomes unknown", "x.exe", "hello world",
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, FILE_CLASS_COM, Code("EXE")}}), FILE_CLASS_UNKNOWN},
        {"EXE class without MZ becomes COM", "x.bin", "hello world",
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, FILE_CLASS_EXE, Code("BIN")}}), FILE_CLASS_COM},
        {"ZM counts as a program header", "a.com", "ZM" + std::string(10, 'x'), standard, FILE_CLASS_EXE},
        {"signature wins over the extension", "a.doc", "MZ" + std::string(10, 'x'),
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, kDoc, Code("DOC")}, {FILE_RULE_SIGNATURE, 2, FILE_CLASS_EXE, "MZ"}}),
         FILE_CLASS_EXE},
        {"an MZ signature under a .com name is unknown", "a.com", "MZ" + std::string(10, 'x'), standard,
         FILE_CLASS_UNKNOWN},
        {"the last signature wins", "a", "MZ\x90rest",
         MakeFileIdTable({{FILE_RULE_SIGNATURE, 2, FILE_CLASS_EXE, "MZ"}, {FILE_RULE_SIGNATURE, 3, kNop, "MZ\x90"},
                          {FILE_RULE_SIGNATURE, 2, kDoc, "PK"}}),
         kNop},
        {"the first extension wins", "a.txt", "plain text",
         MakeFileIdTable({{FILE_RULE_EXT_PATTERN, 0, kDoc, "T?T"}, {FILE_RULE_EXT_CODE, 0, kText, Code("TXT")}}),
         kDoc},
        {"extension patterns ignore case", "a.Txt", "plain text",
         MakeFileIdTable({{FILE_RULE_EXT_PATTERN, 0, kDoc, "t*"}}), kDoc},
        {"no extension in a dotted folder", "/a/v1.2/x", "plain text",
         MakeFileIdTable({{FILE_RULE_EXT_PATTERN, 0, kDoc, "*"}}), FILE_CLASS_UNKNOWN},
        {"an object shorter than the signature", "a", "M",
         MakeFileIdTable({{FILE_RULE_SIGNATURE, 2, FILE_CLASS_EXE, "MZ"}}), FILE_CLASS_UNKNOWN},
        {"no table", "a.exe", "MZ....", Bytes(), FILE_CLASS_UNKNOWN},
        {"a table shorter than its header", "a.exe", "MZ....", Bytes(3, 0xff), FILE_CLASS_UNKNOWN},
        {"unknown rule types are ignored", "a.txt", "text",
         MakeFileIdTable({{7, 0, kDoc, "TXT"}, {0, 0, kDoc, "TXT"}}), FILE_CLASS_UNKNOWN},
        // A damaged table: a signature of length 0 would match everything,
        // one above 32 bytes would be read past its entry.
        {"signature of length 0 is skipped", "a", "anything",
         MakeFileIdTable({{FILE_RULE_SIGNATURE, 0, kDoc, ""}}), FILE_CLASS_UNKNOWN},
        {"signature longer than 32 bytes is skipped", "a", std::string(40, 'A'),
         MakeFileIdTable({{FILE_RULE_SIGNATURE, 33, kDoc, std::string(32, 'A')}}), FILE_CLASS_UNKNOWN},
        {"a 32-byte signature is used", "a", std::string(40, 'A'),
         MakeFileIdTable({{FILE_RULE_SIGNATURE, 32, kDoc, std::string(32, 'A')}}), kDoc},
        {"a pattern without NUL is read to its 32 bytes", "x." + std::string(31, 'Q'), "text",
         MakeFileIdTable({{FILE_RULE_EXT_PATTERN, 0, kDoc, std::string(31, 'Q') + "*"}}), kDoc},
        {"a count above the table uses only whole entries", "a.txt", "text",
         MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, kText, Code("TXT")}}, 100000), kText},
        {"a count of 0 uses none", "a.txt", "text", MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, kText, Code("TXT")}}, 0),
         FILE_CLASS_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Classify(c.name, c.data, c.table)) << c.label;

    // A table cut inside its second entry: the count claims two.
    Bytes cut = MakeFileIdTable({{FILE_RULE_EXT_CODE, 0, kText, Code("TXT")}, {FILE_RULE_EXT_CODE, 0, kDoc, Code("DOC")}});
    // Leaves the 4-byte count, one whole 44-byte entry and 20 bytes of the second, 68 bytes in
    // all. The number of usable entries must come from the size as well as from the count: DOC is
    // lost, TXT still works.
    cut.resize(4 + 44 + 20);
    EXPECT_EQ(FILE_CLASS_UNKNOWN, Classify("a.doc", "text", cut));
    EXPECT_EQ(kText, Classify("a.txt", "text", cut));
}

TEST(ClassifyFileType, KeptBitsAndMapOptions)
{
    // With all bits set on entry, bits 22 to 24 (0x1C00000) survive. Any class bits the caller
    // passed are dropped, so a stale class cannot mix with the new one.
    EXPECT_EQ(FILE_CLASS_UNKNOWN | 0x1C00000u, Classify("a", "text", Bytes(), 0xFFFFFFFFu));
    // No table is given and the data is plain text, so the class here comes from the map's option
    // and nothing else.
    EXPECT_EQ(static_cast<u32>(FILE_CLASS_MAP_OPTION0), Classify("a", "text", Bytes(), 0, FMAP_OPTION_0));
    EXPECT_EQ(static_cast<u32>(FILE_CLASS_MAP_OPTION4), Classify("a", "text", Bytes(), 0, FMAP_OPTION_4));
}

// --- Areas and passes ------------------------------------------------------------------------

class ObjectTest : public ::testing::Test {
protected:
    // The table lists a single type, "MZ" as EXE. Files from Make without an image end therefore
    // count as unlisted: they get the small 8192-byte area limit, and are tested at all only with
    // SCAN_F_ALL_TYPES.
    void SetUp() override
    {
        db.AddMarker(kMarker, kId, "Test.Marker");
        db.fileIdTable = MakeFileIdTable({{FILE_RULE_SIGNATURE, 2, FILE_CLASS_EXE, "MZ"}});
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, SCAN_F_ALL_TYPES, 32, RecordReport, nullptr, nullptr, &h));
        work = static_cast<CWork*>(h);
    }
    void TearDown() override { vlworkClose(h); }

    // A file of size bytes; an "MZ" header with the image end when given.
    std::string Make(const char* name, u64 size, u32 imageEnd = 0, u64 markerAt = ~0ull)
    {
        // The zero fill matches neither the signature nor the marker, so a find can come only from
        // a marker placed on purpose.
        std::string data(size, '\0');
        if (imageEnd) {
            data[0] = 'M';
            data[1] = 'Z';
            // The MZ header stores the image size as a count of 512-byte pages and the bytes used
            // in the last one. For imageEnd 500000 that is 977 pages and 288 bytes: (977 - 1) x
            // 512 + 288 = 500000. The object must be at least 6 bytes long to hold these fields.
            const u32 pages = (imageEnd + 511) / 512, last = imageEnd % 512;
            data[2] = static_cast<char>(last);
            data[3] = static_cast<char>(last >> 8);
            data[4] = static_cast<char>(pages);
            data[5] = static_cast<char>(pages >> 8);
        }
        // All ones stands for no marker, since 0 is a valid offset. The copy has no bounds check:
        // markerAt plus 18 must not pass size, and an offset below 6 would overwrite the header.
        if (markerAt != ~0ull)
            memcpy(&data[markerAt], kMarker, sizeof kMarker - 1);
        const std::string path = dir / name;
        // EXPECT and not ASSERT, because the fatal macros return without a value and so need a
        // void function.
        EXPECT_TRUE(WriteFile(path, data));
        return path;
    }

    u32 Test(const std::string& path, u32 flags, u32* id)
    {
        // Clearing first makes db.calls the record of this one scan; the tests compare its whole
        // contents and its size.
        db.calls.clear();
        return vlscanScanReal(h, path.c_str(), flags, id);
    }

    ScratchDir dir;
    // db has to stand before install, which is built from it: members are constructed in this
    // order and destroyed in reverse.
    FakeDatabase db;
    FakeInstall install{db};
    void* h = nullptr;
    // The same object as h, for settings that are made on the class and not through the exported
    // functions.
    CWork* work = nullptr;
};

// The part of a recorded call that the area tests compare: where the tested piece lies, how long
// it is and which class and pass bits it was given.
struct Range {
    u64 offset;
    u64 length;
    u32 flags;
};

std::vector<Range> Ranges(const std::vector<TestCall>& calls)
{
    std::vector<Range> out;
    for (const TestCall& c : calls)
        out.push_back(Range{c.offset, c.length, c.flags});
    return out;
}

// Found through the argument's namespace when std::vector compares its elements, so whole lists
// can go into one EXPECT_EQ.
bool operator==(const Range& a, const Range& b)
{
    return a.offset == b.offset && a.length == b.length && a.flags == b.flags;
}

// GoogleTest picks this up by its name and argument type; a failed comparison then shows offsets,
// lengths and hexadecimal flags in place of raw bytes.
void PrintTo(const Range& r, std::ostream* os) { *os << "{" << r.offset << "," << r.length << "," << std::hex << r.flags << "}"; }

// An object above twice its limit is tested in limit-sized areas and then once whole. For programs
// the limit is 307200, so 600000 stays whole (twice is 614400) and 700000 is split: the tail
// starts at 700000 - 307200 = 392800, the third area at 500000 - 307200 = 192800 so that it stops
// at the image end.
TEST_F(ObjectTest, AreasOfLargeObjects)
{
    // The six-page case rests on this page size: 24576 is 6 x 4096, and its tail starts at 16380,
    // not 16384. With other pages the expected offsets would not hold.
    ASSERT_EQ(4096u, OsGetPageSize());
    const u32 exe = FILE_CLASS_EXE | SCAN_F_ALL_TYPES, doc = FILE_CLASS_UNKNOWN | SCAN_F_ALL_TYPES;
    // The two passes complement each other: areas leave out the macro and polymorphic tests, the
    // whole-object pass leaves out the standard one. An object tested in one piece carries neither
    // bit.
    const u32 areaPass = SCAN_F_NO_MACRO_POLY, wholePass = SCAN_F_NO_STANDARD;
    struct Case {
        const char* label;
        u64 size;
        u32 imageEnd;
        u32 flags;
        std::vector<Range> expected;
    } cases[] = {
        {"program below twice the limit is tested whole", 600000, 500000, SCAN_F_ALL_TYPES,
         {{0, 600000, exe}}},
        {"large program: head, tail, image end, then the whole-object pass", 700000, 500000, SCAN_F_ALL_TYPES,
         {{0, 307200, exe | areaPass},
          {392800, 307200, exe | areaPass},
          {192800, 307200, exe | areaPass},
          {0, 700000, exe | wholePass}}},
        {"image end inside the head gives no third area", 700000, 1000, SCAN_F_ALL_TYPES,
         {{0, 307200, exe | areaPass}, {392800, 307200, exe | areaPass}, {0, 700000, exe | wholePass}}},
        {"image end past the object gives no third area", 700000, 900000, SCAN_F_ALL_TYPES,
         {{0, 307200, exe | areaPass}, {392800, 307200, exe | areaPass}, {0, 700000, exe | wholePass}}},
        {"unlisted document above twice 8192", 20000, 0, SCAN_F_ALL_TYPES,
         {{0, 8192, doc | areaPass}, {11808, 8192, doc | areaPass}, {0, 20000, doc | wholePass}}},
        {"unlisted document of exactly twice 8192 is whole", 16384, 0, SCAN_F_ALL_TYPES, {{0, 16384, doc}}},
        {"six pages: the tail ends 4 bytes early", 24576, 0, SCAN_F_ALL_TYPES,
         {{0, 8192, doc | areaPass}, {16380, 8192, doc | areaPass}, {0, 24576, doc | wholePass}}},
        {"one byte more: the tail ends at the end", 24577, 0, SCAN_F_ALL_TYPES,
         {{0, 8192, doc | areaPass}, {16385, 8192, doc | areaPass}, {0, 24577, doc | wholePass}}},
        {"whole-object flag: a 10 MB program is tested whole", 10u << 20, 500000,
         SCAN_F_ALL_TYPES | SCAN_F_WHOLE_OBJECT, {{0, 10u << 20, exe | SCAN_F_WHOLE_OBJECT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = Make("obj", c.size, c.imageEnd);
        // Starts at 1 so that the 0 checked below proves the scan wrote the result for a file
        // without a find.
        u32 id = 1;
        EXPECT_EQ(0u, Test(path, c.flags, &id));
        EXPECT_EQ(0u, id);
        EXPECT_EQ(c.expected, Ranges(db.calls));
    }
}

TEST_F(ObjectTest, ImageEndWithoutPagesGivesNoThirdArea)
{
    std::string path = Make("obj", 700000, 500000);
    // e_cblp 1, e_cp 0: (0 - 1) x 512 + 1 would lie far outside the object.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    const unsigned char header[4] = {1, 0, 0, 0};
    // Offset 2 is just behind "MZ". The signature stays, so the object is still a program and
    // still large enough to be split.
    fseek(f, 2, SEEK_SET);
    fwrite(header, 1, 4, f);
    fclose(f);
    u32 id = 0;
    EXPECT_EQ(0u, Test(path, SCAN_F_ALL_TYPES, &id));
    // Head, tail and the whole-object pass; an area for the image end would make it four.
    EXPECT_EQ(3u, db.calls.size());
}

// Calls run in the order head, tail, whole, so the number of recorded calls tells where the test
// stopped.
TEST_F(ObjectTest, FindOrErrorInAnAreaEndsTheTest)
{
    u32 id = 0;
    // A find in the head area: neither the tail nor the whole pass runs.
    const std::string head = Make("head", 700000, 500000, 100);
    EXPECT_EQ(0u, Test(head, SCAN_F_ALL_TYPES, &id));
    EXPECT_EQ(kId, id);
    EXPECT_EQ(1u, db.calls.size());
    // A marker only in the middle is seen by the whole-object pass alone,
    // which skips the pattern test; the fake set finds it anyway, as the
    // macro and polymorphic tests would.
    const std::string middle = Make("middle", 100000, 0, 50000);
    EXPECT_EQ(0u, Test(middle, SCAN_F_ALL_TYPES, &id));
    EXPECT_EQ(3u, db.calls.size());
    EXPECT_EQ(kId, id);
    // An error in the first area ends the pass with that error.
    db.testCode = VL_ERR_MACRO_ENGINE;
    EXPECT_EQ(static_cast<u32>(VL_ERR_MACRO_ENGINE), Test(Make("err", 100000), SCAN_F_ALL_TYPES, &id));
    EXPECT_EQ(1u, db.calls.size());
}

TEST_F(ObjectTest, LimitForProgramsFollowsSetMaxTestSize)
{
    // With a limit of 1000 the 2500-byte program is above twice the limit and is split: the tail
    // starts at 2500 - 1000 = 1500, and the third area at 2200 - 1000 = 1200, ending at the image
    // end.
    work->SetMaxTestSize(1000);
    u32 id = 0;
    EXPECT_EQ(0u, Test(Make("p", 2500, 2200), SCAN_F_ALL_TYPES, &id));
    const u32 exe = FILE_CLASS_EXE | SCAN_F_ALL_TYPES;
    EXPECT_EQ((std::vector<Range>{{0, 1000, exe | SCAN_F_NO_MACRO_POLY},
                                  {1500, 1000, exe | SCAN_F_NO_MACRO_POLY},
                                  {1200, 1000, exe | SCAN_F_NO_MACRO_POLY},
                                  {0, 2500, exe | SCAN_F_NO_STANDARD}}),
              Ranges(db.calls));
}

TEST_F(ObjectTest, UnlistedTypeWithoutAllTypesIsNotTested)
{
    u32 id = 0;
    // The marker at offset 10 would be found if the object were tested, so the answer and the
    // empty call list both show that the type check came first.
    EXPECT_EQ(static_cast<u32>(VL_ERR_NOT_TESTED), Test(Make("doc", 100, 0, 10), 0, &id));
    EXPECT_TRUE(db.calls.empty());
    // A listed type is tested without the flag.
    EXPECT_EQ(0u, Test(Make("prog", 100, 80, 10), 0, &id));
    EXPECT_EQ(kId, id);
}

TEST_F(ObjectTest, ScanRealKeepsOnlyTheTestBitsAndRefusesNamesWithoutObject)
{
    u32 id = 0;
    EXPECT_EQ(0u, Test(Make("f", 100, 0, 10), 0xFFFFFFFFu, &id));
    ASSERT_EQ(1u, db.calls.size());
    // Bits outside the test mask are stripped from the caller's flags, and the class bits are the
    // classifier's own, not those passed in.
    EXPECT_EQ(FILE_CLASS_UNKNOWN | SCAN_F_TEST_MASK, db.calls[0].flags);
    EXPECT_EQ(kId, id);
    EXPECT_EQ(static_cast<u32>(VL_ERR_ACCESS), Test(dir / "missing", 0, &id));
    EXPECT_EQ(static_cast<u32>(VL_ERR_ACCESS), Test("relative/path", 0, &id));
    // "x" is a relative name too, yet the answer is INVALID and not ACCESS: the missing result
    // pointer takes precedence over the name.
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlscanScanReal(h, "x", 0, nullptr));
}

TEST_F(ObjectTest, HandleWithoutDatabaseFlagAnswers38)
{
    // The flag sits on the handle, not in the flags of the call, and it still stops the test
    // before the database is asked.
    work->GetScanInfo().SetScanFlags(SCAN_F_NO_DATABASE);
    u32 id = 0;
    EXPECT_EQ(static_cast<u32>(VL_ERR_NOT_SUPPORTED), Test(Make("f", 100), SCAN_F_ALL_TYPES, &id));
    EXPECT_TRUE(db.calls.empty());
}

TEST_F(ObjectTest, MemoryObjectsAreTestedWhole)
{
    // Far above twice 8192, so a file of this size and type would be split into areas. A buffer
    // gives one call without pass bits.
    std::string data(100000, 'm');
    CFMap map;
    map.AttachBuffer(reinterpret_cast<u8*>(&data[0]), static_cast<u32>(data.size()));
    u32 id = 0;
    EXPECT_EQ(0u, vlscanScanObject(h, "unused", &map, SCAN_F_ALL_TYPES, id));
    EXPECT_EQ((std::vector<Range>{{0, 100000, FILE_CLASS_UNKNOWN | SCAN_F_ALL_TYPES}}), Ranges(db.calls));
    EXPECT_EQ(0u, map.GetMapCount());
}

TEST_F(ObjectTest, OpenerByKind)
{
    const std::string file = Make("f", 100);
    struct Case {
        const char* name;
        u32 code;
    } cases[] = {
        {file.c_str(), 0},
        {dir.Path().c_str(), VL_ERR_INVALID},       // a directory is no object
        {"*MEMORY", VL_ERR_NOT_SUPPORTED},
        // A caller's region name is not an address to read blindly.
        {"*MEMORY/lbl/1000/200", VL_ERR_NOT_SUPPORTED},
        {"*PROCESS/a/1f/20", VL_ERR_NOT_SUPPORTED},
        {"*MBR\x01", VL_ERR_NO_ENTRY},
    };
    for (const Case& c : cases) {
        CObjectName name(c.name, false, true);
        ASSERT_TRUE(name.IsValid()) << c.name;
        CFMap map;
        EXPECT_EQ(c.code, static_cast<u32>(FMapOpenByKind(map, name))) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(100u, map.GetSize());
            EXPECT_EQ(CStr(file.c_str()), map.GetName());
        }
        // Closed on each round, also when the open failed.
        map.Close();
    }
    // A process object carries option bit 4 and so its class.
    CObjectName process("*PROCESS/a/1f/20", false, true);
    CFMap map;
    // The result is not checked, since the table above already expects this name to be refused.
    // The option is set on the map even so, and it is what ClassifyFileType turns into
    // FILE_CLASS_MAP_OPTION4.
    FMapOpenByKind(map, process);
    EXPECT_EQ(static_cast<u32>(FMAP_OPTION_4), map.GetOptions());
}

TEST_F(ObjectTest, BlockDeviceIsOpenedOnlyWhereDevicesAreAllowed)
{
    const std::string node = dir / "blk";
    // Making a device node needs privileges that an ordinary test run lacks, hence a skip and not
    // a failure.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0)
        GTEST_SKIP() << "cannot make a block device node";
    CObjectName name(node.c_str(), false, true);
    ASSERT_EQ(static_cast<u32>(OBJECT_KIND_BOOT), name.GetKind());
    CFMap map;
    EXPECT_EQ(static_cast<int>(VL_ERR_SPECIAL_FILE), FMapOpenByKind(map, name));
    CFMap allowed;
    // Has to be set before the open, which is where the special-file check happens; the map above
    // shows that the default is to refuse.
    allowed.SetAllowSpecial(true);
    // Allowed: read as its first 512 bytes (this node has no device behind it).
    EXPECT_NE(static_cast<int>(VL_ERR_SPECIAL_FILE), FMapOpenByKind(allowed, name));
}

}  // namespace
