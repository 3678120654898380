// The ARC unpacker over archives built here: the listing order of extracted,
// skipped and failed members, names the sender chose, headers between
// members, damaged squeeze trees and LZW streams, the bounds on output and
// the private directory left behind by none of the ways out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_arc.h"
#include "scan_info.h"
#include "vl_checksum.h"

namespace {

typedef std::vector<u8> Bytes;

// Google Test calls SetUp once before the first test and TearDown once after the last, so the OS
// layer stays attached while the tests run.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

// The initializer runs before main, which registers the environment ahead of RUN_ALL_TESTS. Google
// Test owns the object from then on, so nothing here may delete it.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// Appends the low n bytes of v, lowest byte first: 5000 (0x1388) with n = 4 becomes 88 13 00 00.
void Le(Bytes* b, u32 v, int n)
{
    for (int i = 0; i < n; ++i)
        b->push_back(static_cast<u8>(v >> (8 * i)));
}

// Describes one archive member for Add. The checksum and unpacked size in the header come from
// data while the bytes that follow come from packed, so a test can make the two disagree. It stays
// an aggregate, so the brace lists in the tests depend on the order of the fields.
struct Member {
    u32 method;
    std::string name;
    std::string data;    // the unpacked bytes (for the CRC and the size)
    std::string packed;  // the packed bytes; the data itself when empty and stored
    // Added to the correct CRC; any value that is not a multiple of 65536 makes the stored
    // checksum wrong.
    int crcDelta = 0;
    // A signed 64-bit type leaves room for the -1 marker beside the whole 32-bit range, so a size
    // of 0 can be written on purpose.
    long long size = -1;   // the unpacked size written, -1 for the data's
    bool rawName = false;  // all 13 bytes of the name field, without a NUL
};

// Sets data and packed to the same bytes, because Add writes packed exactly as it is given.
Member Stored(const std::string& name, const std::string& data) { return Member{2, name, data, data}; }

// Writes one header and its packed bytes. The offsets that the tests patch follow from this order:
// marker at 0, method at 1, name at 2 to 14, packed size at 15 to 18, CRC at 23, unpacked size at
// 25.
void Add(Bytes* arc, const Member& m)
{
    arc->push_back(0x1A);
    arc->push_back(static_cast<u8>(m.method));
    // The zero fill ends shorter names with a NUL. A name of 13 characters or more fills the field
    // and leaves no NUL, which the reader has to cope with.
    u8 field[13] = {0};
    memcpy(field, m.name.data(), m.name.size() < 13 ? m.name.size() : 13);
    arc->insert(arc->end(), field, field + 13);
    Le(arc, static_cast<u32>(m.packed.size()), 4);
    Le(arc, 0, 4);
    const u16 crc = Crc16Update(m.data.data(), m.data.size(), 0);
    Le(arc, static_cast<u16>(crc + m.crcDelta), 2);
    // Method 1 headers have no unpacked size and end after the CRC, at 25 bytes instead of 29.
    if (m.method != 1)
        Le(arc, m.size >= 0 ? static_cast<u32>(m.size) : static_cast<u32>(m.data.size()), 4);
    arc->insert(arc->end(), m.packed.begin(), m.packed.end());
}

Bytes Archive(const std::vector<Member>& members, bool end = true)
{
    Bytes arc;
    for (const Member& m : members)
        Add(&arc, m);
    // The end header is the marker followed by method 0. Tests pass end = false to cut the last
    // member short or to put other bytes behind it.
    if (end) {
        arc.push_back(0x1A);
        arc.push_back(0);
    }
    return arc;
}

// One step of the walk. The code is Next's answer, replaced by Extract's when Next succeeded, so a
// failure from either call shows up in the same place.
struct Listed {
    VlErrorCode code;
    std::string name;
    std::string data;
};

// A fresh VELTO4TMPDIR for every test, checked empty at its end.
class ArcUnpacker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/arctest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        // Set before the test body runs, so that each Open in it already sees the private folder.
        setenv("VELTO4TMPDIR", m_dir.c_str(), 1);
        m_limits = ScanLimitsGet();
    }
    void TearDown() override
    {
        // Several tests lower the limits through ScanLimitsSet. Without this the lower values
        // would still apply to the tests that run later.
        ScanLimitsSet(m_limits);
        // Counted before rmdir, which removes only an empty directory and would otherwise fail
        // without a word.
        EXPECT_EQ(0u, Entries()) << "left in the temporary folder";
        rmdir(m_dir.c_str());
        unsetenv("VELTO4TMPDIR");
    }
    // Counts files and subdirectories at the top level, leaving out the two dot entries. A folder
    // that cannot be opened counts as empty.
    u32 Entries()
    {
        u32 n = 0;
        DIR* d = opendir(m_dir.c_str());
        if (!d)
            return 0;
        while (dirent* e = readdir(d))
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
        return n;
    }
    // Opens bytes, walks Next to its end (extracting what it gives); *open
    // receives Open's answer and *end the last Next's.
    std::vector<Listed> List(Bytes bytes, VlErrorCode* end, VlErrorCode* open = nullptr)
    {
        // The bytes parameter is a copy that lives until the return, so the buffer attached to
        // object outlives both the context and the map.
        std::vector<Listed> out;
        CFMap object;
        EXPECT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
        void* context = nullptr;
        VlErrorCode rc = m_arc.Open(object, &context);
        if (open)
            *open = rc;
        if (rc != 0) {
            // A failed Open must hand out no context, since the walk and the Close below are
            // skipped for it.
            EXPECT_EQ(nullptr, context);
            // Checked here as well as in TearDown, so that leftovers are blamed on the Open that
            // made them even when one test calls List many times.
            EXPECT_EQ(0u, Entries()) << "a failed Open left files";
            *end = rc;
            return out;
        }
        // The bound turns an endless listing into a failed comparison instead of a hang. Only
        // VL_ERR_NO_MORE stops the walk early; other errors are recorded as entries and the walk
        // goes on.
        for (int guard = 0; guard < 100; ++guard) {
            CStr name, second;
            u32 size = 0;
            rc = m_arc.Next(context, name, second, &size);
            if (rc == VL_ERR_NO_MORE)
                break;
            Listed l{rc, name.Std(), std::string()};
            if (rc == 0) {
                // The extra byte keeps &buffer[0] usable for an empty member. Extract is still
                // told the exact size, because got carries the capacity in and the length out.
                std::string buffer(size + 1, '\0');
                u32 got = size;
                l.code = m_arc.Extract(context, &buffer[0], &got);
                l.data = buffer.substr(0, got);
            }
            out.push_back(l);
        }
        *end = rc;
        // The context is closed before the object it was opened on.
        EXPECT_EQ(0, m_arc.Close(context));
        object.Close();
        return out;
    }

    CPackArc m_arc;
    std::string m_dir;
    ScanLimits m_limits;
};

// Each damaged case changes one thing in a valid archive, so the table shows which header fields
// Identify looks at.
TEST_F(ArcUnpacker, IdentifyNeedsAWholeFirstHeader)
{
    const Bytes good = Archive({Stored("A", "abc")});
    Bytes old = Archive({Member{1, "A", "abc", "abc"}});
    // A method 2 header takes 29 bytes, so this prefix ends just before the unpacked size. The
    // same 25 bytes would be a whole header for method 1.
    Bytes shortHeader(good.begin(), good.begin() + 25);
    Bytes method0 = good, method10 = good, big = good, other = good;
    // Method 0 turns the first header into an end header, which does not identify an archive even
    // with data behind it.
    method0[1] = 0;
    method10[1] = 10;
    // This is the top byte of the packed size, so 3 becomes 0x10000003, far more than the object
    // holds.
    big[18] = 0x10;  // packed size past the object
    other[0] = 0x1B;
    Bytes endOnly = {0x1A, 0};
    struct Case {
        const char* what;
        Bytes* bytes;
        VlErrorCode want;
    } cases[] = {{"stored", const_cast<Bytes*>(&good), 0},       {"method 1", &old, 0},
                 {"short header", &shortHeader, VL_ERR_INVALID}, {"end header", &method0, VL_ERR_INVALID},
                 {"method 10", &method10, VL_ERR_INVALID},       {"packed past the end", &big, VL_ERR_INVALID},
                 {"first byte", &other, VL_ERR_INVALID},         {"end header alone", &endOnly, VL_ERR_INVALID}};
    for (const Case& c : cases) {
        CFMap object;
        ASSERT_EQ(0, object.AttachBuffer(c.bytes->data(), static_cast<u32>(c.bytes->size())));
        EXPECT_EQ(c.want, m_arc.Identify(object)) << c.what;
        object.Close();
    }
}

// Seven members go in and six entries come out: the extracted ones in archive order, then the
// skipped ones, then the failure that stopped the extraction. F lies behind that failure and is
// not listed at all.
TEST_F(ArcUnpacker, ExtractedFirstThenSkippedThenTheEnding)
{
    ScanLimits limits = ScanLimitsGet();
    // C declares 5000 bytes against this limit of 1000. It is passed over on its declared size,
    // although only three bytes are stored, and D behind it is still extracted.
    limits.maxMemberBytes = 1000;
    ScanLimitsSet(limits);
    Member unknown = Stored("X", "xxxx");
    unknown.method = 10;
    Member big = Stored("C", "ccc");
    big.size = 5000;
    Member bad = Stored("E", "eeee");
    // Unlike an unknown method or a large size, a wrong checksum ends the extraction, which is why
    // E comes last.
    bad.crcDelta = 1;
    VlErrorCode end = 0;
    const std::vector<Listed> got = List(
        Archive({Stored("A", "aaa"), unknown, Stored("B", "bb"), big, Stored("D", "d"), bad, Stored("F", "f")}),
        &end);
    const Listed want[] = {{0, "A", "aaa"},
                           {0, "B", "bb"},
                           {0, "D", "d"},
                           {VL_ERR_METHOD_SKIPPED, "X", ""},
                           {VL_ERR_UNMONITORABLE, "C", ""},
                           {VL_ERR_ARC_DATA, "E", ""}};
    ASSERT_EQ(sizeof want / sizeof want[0], got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(want[i].code, got[i].code) << i;
        EXPECT_EQ(want[i].name, got[i].name) << i;
        EXPECT_EQ(want[i].data, got[i].data) << i;
    }
    EXPECT_EQ(VL_ERR_NO_MORE, end);
}

// The names must come back exactly as written, including a path, the dot names and an empty one.
// The two members called SAME must each keep their own data, so neither may replace the other.
TEST_F(ArcUnpacker, NamesNeverReachTheFileSystem)
{
    // Thirteen characters fill the name field without a NUL, so the reader has to stop at the
    // field's width.
    Member raw = Stored("ABCDEFGHIJKLM", "13");
    VlErrorCode end = 0;
    const std::vector<Listed> got =
        List(Archive({Stored("a/b", "1"), Stored(".", "2"), Stored("..", "3"), Stored("", "4"),
                      Stored("ABCDEFGH.IJK", "5"), raw, Stored("SAME", "infected"), Stored("SAME", "clean")}),
             &end);
    const char* names[] = {"a/b", ".", "..", "", "ABCDEFGH.IJK", "ABCDEFGHIJKLM", "SAME", "SAME"};
    const char* data[] = {"1", "2", "3", "4", "5", "13", "infected", "clean"};
    ASSERT_EQ(8u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(0u, got[i].code) << i;
        EXPECT_EQ(names[i], got[i].name) << i;
        EXPECT_EQ(data[i], got[i].data) << i;
    }
    EXPECT_EQ(VL_ERR_NO_MORE, end);
}

TEST_F(ArcUnpacker, WhatEndsAnArchive)
{
    // A is followed by four stray bytes and then by a valid member B. The reader does not search
    // for the next marker: it reports damage without a name and B stays unlisted.
    Bytes junk = Archive({Stored("A", "a")}, false);
    const Bytes rest = Archive({Stored("B", "b")});
    junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
    junk.insert(junk.end(), rest.begin(), rest.end());
    Member unknownLast = Stored("X", "xxxx");
    unknownLast.method = 11;
    Bytes cutUnknown = Archive({Stored("A", "a"), unknownLast}, false);
    // Two of X's four packed bytes are gone. An unknown method is still reported as skipped, not
    // as damage, and the listing then ends normally.
    cutUnknown.resize(cutUnknown.size() - 2);
    Bytes cutHeader = Archive({Stored("A", "a"), Stored("B", "b")}, false);
    // B takes 29 header bytes and 1 data byte. Removing 11 leaves 19, which still covers the name
    // and the packed size, so the damage can be reported under the name B.
    cutHeader.resize(cutHeader.size() - 1 - 10);
    // The object ends exactly behind A's data, which is accepted as an ending without an end
    // header.
    Bytes noEnd = Archive({Stored("A", "a")}, false);
    Bytes cutData = Archive({Stored("A", "a"), Stored("B", "bbbbbb")}, false);
    cutData.resize(cutData.size() - 3);
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::pair<VlErrorCode, std::string>> want;
        VlErrorCode end;
    } cases[] = {
        {"junk between members", junk, {{0, "A"}, {VL_ERR_ARC_DATA, ""}}, VL_ERR_NO_MORE},
        {"unknown method past the end", cutUnknown, {{0, "A"}, {VL_ERR_METHOD_SKIPPED, "X"}}, VL_ERR_NO_MORE},
        {"header cut short", cutHeader, {{0, "A"}, {VL_ERR_ARC_DATA, "B"}}, VL_ERR_NO_MORE},
        {"no end header", noEnd, {{0, "A"}}, VL_ERR_NO_MORE},
        {"data cut short", cutData, {{0, "A"}, {VL_ERR_ARC_DATA, "B"}}, VL_ERR_NO_MORE},
    };
    for (const Case& c : cases) {
        VlErrorCode end = 0;
        const std::vector<Listed> got = List(c.bytes, &end);
        ASSERT_EQ(c.want.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.want[i].first, got[i].code) << c.what << " " << i;
            EXPECT_EQ(c.want[i].second, got[i].name) << c.what << " " << i;
        }
        EXPECT_EQ(c.end, end) << c.what;
    }
}

// Builds squeezed data: a 16-bit node count, two 16-bit children per node, then the bit stream. A
// child of 0 or more is a node index; a negative v is the leaf -(v + 1), so -98 is 'a' and -257 is
// 256, the end. The count is passed apart from the children so that it can lie.
std::string Tree(u32 count, const std::vector<int>& children, const std::string& data)
{
    std::string s;
    s += static_cast<char>(count & 0xFF);
    s += static_cast<char>(count >> 8);
    for (int v : children) {
        // Masking gives the two's complement bytes of a negative child: -257 is 0xFEFF and is
        // written as FF FE.
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    return s + data;
}

TEST_F(ArcUnpacker, SqueezeTrees)
{
    // One node: bit 0 is 'a', bit 1 the end. 0x04 holds the bits 0, 0, 1.
    const int a = -('a' + 1), end = -257;
    // With one node the only valid index is 0, so a child of 1 is already out of range. Two nodes
    // need 8 bytes of children, and 4 are given. Without an end leaf the zero byte gives eight
    // 'a's, one per bit, and running out of data then counts as the end.
    struct Case {
        const char* what;
        std::string packed;
        std::string data;
        VlErrorCode want;
    } cases[] = {
        {"one node", Tree(1, {a, end}, "\x04"), "aa", 0},
        {"no nodes: no data", Tree(0, {}, ""), "", 0},
        {"no end leaf: the data runs out", Tree(1, {a, a}, std::string(1, '\0')), "aaaaaaaa", 0},
        {"257 nodes", Tree(257, {}, ""), "", VL_ERR_ARC_DATA},
        {"child at the node count", Tree(1, {1, end}, std::string(1, '\0')), "", VL_ERR_ARC_DATA},
        {"leaf 300", Tree(1, {-301, end}, std::string(1, '\0')), "", VL_ERR_ARC_DATA},
        {"tree past the data", Tree(2, {a, end}, ""), "", VL_ERR_ARC_DATA},
        {"count past the data", std::string("\x01", 1), "", VL_ERR_ARC_DATA},
    };
    for (const Case& c : cases) {
        VlErrorCode end = 0;
        const std::vector<Listed> got = List(Archive({Member{4, "S", c.data, c.packed}}), &end);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(c.want, got[0].code) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(c.data, got[0].data) << c.what;
        }
    }
}

// Codes of width bits, least significant bit first, in one group.
std::string Codes(const std::vector<u32>& codes, u32 bits)
{
    // The codes 65, 66 and 257 at 9 bits make 27 bits and come out as 41 84 04 04, with the last
    // byte padded by zero bits. At most 7 bits wait in acc when a code is added, so 9-bit codes
    // cannot overflow it.
    std::string s;
    u32 acc = 0, have = 0;
    for (u32 c : codes) {
        acc |= c << have;
        have += bits;
        while (have >= 8) {
            s += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            have -= 8;
        }
    }
    if (have)
        s += static_cast<char>(acc & 0xFF);
    return s;
}

TEST_F(ArcUnpacker, DynamicLzwCodes)
{
    // The first string gets code 257. After A and B it stands for "AB", so the third code
    // completes "ABAB". In the KwKwK case 257 is used before it is complete and means "AA", then
    // 258 means "AAA": 1 + 2 + 3 = 6 characters. Code 300 after a single A refers to nothing yet.
    struct Case {
        const char* what;
        u32 method;
        std::string packed;
        std::string data;
        VlErrorCode want;
    } cases[] = {
        {"a string code", 9, Codes({'A', 'B', 257}, 9), "ABAB", 0},
        {"the next free code (KwKwK)", 9, Codes({'A', 257, 258}, 9), "AAAAAA", 0},
        {"method 8 after its 12", 8, "\x0c" + Codes({'A', 'B', 257}, 9), "ABAB", 0},
        {"a code above the next free one", 9, Codes({'A', 300}, 9), "AB", VL_ERR_ARC_DATA},
        {"method 8 not starting with 12", 8, "\x0d" + Codes({'A'}, 9), "A", VL_ERR_ARC_DATA},
        {"method 9 without data", 9, "", "", VL_ERR_ARC_DATA},
        {"method 8 without data", 8, "", "", VL_ERR_ARC_DATA},
    };
    for (const Case& c : cases) {
        VlErrorCode end = 0;
        Member m{c.method, "L", c.data, c.packed};
        const std::vector<Listed> got = List(Archive({m}), &end);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(c.want, got[0].code) << c.what;
        // A failing member must yield no bytes, not even the A decoded before the bad code.
        EXPECT_EQ(c.want == 0 ? c.data : "", got[0].data) << c.what;
    }
}

TEST_F(ArcUnpacker, RunLengthCode)
{
    // The byte after 0x90 is the total run length, so 4 adds three copies and 1 adds none; 0
    // stands for a literal 0x90. Lengths are given explicitly because the strings hold NULs, and
    // one literal is split because "\x90aa" would be read as a single longer hex escape.
    struct Case {
        std::string packed;
        std::string data;
    } cases[] = {
        {std::string("a\x90\x04", 3), "aaaa"},
        {std::string("a\x90\x00\x90\x03", 5), "a\x90"
                                              "aa"},  // a literal 0x90 is not remembered
        {std::string("\x90\x00\x90\x00", 4), "\x90\x90"},
        {std::string("b\x90\x01", 3), "b"},
    };
    for (const Case& c : cases) {
        VlErrorCode end = 0;
        const std::vector<Listed> got = List(Archive({Member{3, "R", c.data, c.packed}}), &end);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0u, got[0].code);
        EXPECT_EQ(c.data, got[0].data);
    }
}

TEST_F(ArcUnpacker, OutputStopsAtTheHeaderSize)
{
    std::string expand;
    // Each triple unpacks to 255 bytes, so 600,000 packed bytes would grow to 51,000,000.
    for (int i = 0; i < 200000; ++i)
        expand += std::string("A\x90\xff", 3);  // 50 MB
    // The header promises 1000 bytes and carries their correct CRC. Cutting the output at 1000
    // would therefore pass the checksum, so the surplus itself has to be reported as damage.
    Member m{3, "X", std::string(1000, 'A'), expand};
    VlErrorCode end = 0;
    const std::vector<Listed> got = List(Archive({Stored("OK", "ok"), m}), &end);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, got[0].code);
    EXPECT_EQ(VL_ERR_ARC_DATA, got[1].code);
}

TEST_F(ArcUnpacker, TheBudgetEndsTheExtraction)
{
    ScanLimits limits = ScanLimitsGet();
    // Two blocks of 409,600 bytes make 819,200 and fit in 1,048,576; the third would reach
    // 1,228,800. C is therefore reported as the ending, and D and E are not listed.
    limits.maxScanBytes = 1048576;
    ScanLimitsSet(limits);
    const std::string block(400 * 1024, 'z');
    VlErrorCode end = 0;
    const std::vector<Listed> got = List(Archive({Stored("A", block), Stored("B", block), Stored("C", block),
                                                  Stored("D", block), Stored("E", block)}),
                                         &end);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0u, got[0].code);
    EXPECT_EQ(0u, got[1].code);
    EXPECT_EQ(VL_ERR_UNMONITORABLE, got[2].code);
    EXPECT_EQ("C", got[2].name);
}

TEST_F(ArcUnpacker, TheMemberLimitEndsTheListing)
{
    ScanLimits limits = ScanLimitsGet();
    // A, X and B use up the three places, so the skipped member counts too. C is the fourth and
    // ends the listing, and D does not appear. The empty members also cover extraction of zero
    // bytes.
    limits.maxMembers = 3;
    ScanLimitsSet(limits);
    Member unknown = Stored("X", "x");
    unknown.method = 12;
    VlErrorCode end = 0;
    const std::vector<Listed> got =
        List(Archive({Stored("A", ""), unknown, Stored("B", ""), Stored("C", ""), Stored("D", "")}), &end);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("B", got[1].name);
    EXPECT_EQ(VL_ERR_METHOD_SKIPPED, got[2].code);
    EXPECT_EQ(VL_ERR_UNMONITORABLE, got[3].code);
    EXPECT_EQ("C", got[3].name);
}

TEST_F(ArcUnpacker, ExtractKeepsToTheCapacity)
{
    Bytes bytes = Archive({Stored("A", "abcdef")});
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
    void* context = nullptr;
    ASSERT_EQ(0u, m_arc.Open(object, &context));
    CStr name, second;
    u32 size = 0;
    ASSERT_EQ(0u, m_arc.Next(context, name, second, &size));
    EXPECT_EQ(6u, size);
    char buffer[8] = {0};
    u32 capacity = 5;
    // One byte too little is refused outright, with no partial copy reported: the capacity comes
    // back as 0.
    EXPECT_EQ(VL_ERR_UNMONITORABLE, m_arc.Extract(context, buffer, &capacity));
    EXPECT_EQ(0u, capacity);
    capacity = 6;
    // The refusal did not use the member up. The same one can be extracted again with enough room,
    // as long as Next has not been called.
    EXPECT_EQ(0u, m_arc.Extract(context, buffer, &capacity));
    EXPECT_EQ(std::string("abcdef"), std::string(buffer, capacity));
    EXPECT_EQ(VL_ERR_NO_MORE, m_arc.Next(context, name, second, &size));
    EXPECT_EQ(0, m_arc.Close(context));
    object.Close();
    // The ARC unpacker only reads, so the calls that would change an archive are refused.
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, m_arc.AddFile("a", "b", "c"));
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, m_arc.AddMap("a", "b", object));
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, m_arc.DeleteByPath("a", "b"));
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, m_arc.DeleteInMap(object, "b"));
}

// Neither input has a whole first header, so Open itself fails. A sole member with a whole header
// but damaged contents does open, and its failure appears in the listing. List checks the null
// context and the empty folder.
TEST_F(ArcUnpacker, AFailingOpenLeavesNothing)
{
    VlErrorCode end = 0, open = 0;
    Bytes endOnly = {0x1A, 0};
    List(endOnly, &end, &open);
    EXPECT_EQ(VL_ERR_ARC_DATA, open);
    Bytes junk = {0x1A, 0x05, 'j', 'u', 'n', 'k'};
    List(junk, &end, &open);
    EXPECT_EQ(VL_ERR_ARC_DATA, open);
}

// Every prefix and many byte flips of a small archive of all methods: no
// crash, no hang, nothing left behind.
TEST_F(ArcUnpacker, DamagedArchivesEndCleanly)
{
    std::vector<Member> members = {
        Stored("A", "abc"),
        Member{3, "R", "aaaa", std::string("a\x90\x04", 3)},
        Member{4, "S", "aa", Tree(1, {-('a' + 1), -257}, "\x04")},
        Member{9, "L", "ABAB", Codes({'A', 'B', 257}, 9)},
        Member{8, "M", "ABAB", "\x0c" + Codes({'A', 'B', 257}, 9)},
    };
    const Bytes base = Archive(members);
    VlErrorCode end = 0;
    const std::vector<Listed> whole = List(base, &end);
    // The undamaged archive must unpack fully first; otherwise the rounds below would start from
    // input that already fails and would hardly reach the decoders.
    ASSERT_EQ(members.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(0u, whole[i].code) << i;
        EXPECT_EQ(members[i].data, whole[i].data) << i;
    }
    for (size_t n = 1; n < base.size(); ++n)
        List(Bytes(base.begin(), base.begin() + n), &end);
    // A fixed seed repeats the same sequence on each run with the same C library, so a failing
    // round can be found again.
    srand(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = base;
        for (int k = 0; k < 3; ++k)
            b[static_cast<size_t>(rand()) % b.size()] = static_cast<u8>(rand());
        // The result is not compared, since a change to an unchecked field can leave the archive
        // valid. What counts is that List's own checks hold and that the walk returns.
        List(b, &end);
    }
}

}  // namespace
