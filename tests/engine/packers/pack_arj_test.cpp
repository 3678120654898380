// The ARJ unpacker over archives built here and the public samples: the
// main-header search and its CRC, member header checks, extended-header
// chains, garbled members, the capacity check, and the block decoder's
// answers to counts, runs, codes and distances a sender controls.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "os_sync.h"
#include "pack_arj.h"
#include "vl_errors.h"

namespace {

typedef std::vector<u8> Bytes;

// Keeps the OS layer attached from before the first test until after the last one; the tests below
// use CFMap and the unpacker in between.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// Appends the low 16 bits of v, low byte first, so the signature 0xEA60 is stored as 60 EA.
void Put16(Bytes& b, u32 v)
{
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
}

void Put32(Bytes& b, u32 v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

u32 Crc(const void* p, size_t n)
{
    return static_cast<u32>(crc32(0, static_cast<const Bytes::value_type*>(p), n));
}

// Describes one header for Header to write. The defaults give a valid stored member, so each test
// changes only the field it is about.
struct Member {
    std::string name = "member.bin";
    u8 type = 0;
    u8 method = 0;
    u8 flags = 0;
    u8 minVersion = 1;
    // Written as the first byte of the header, where it tells the reader how long the fixed part
    // is and so where the name starts.
    u8 fixed = 30;
    Bytes data;        // as stored
    // Any other value also switches the header to the crc field as it stands, so a test that sets
    // unpacked has to set crc too.
    u32 unpacked = 0;  // 0: data.size()
    u32 crc = 0;       // 0 with unpacked 0: the CRC of data
    bool badHeaderCrc = false;
    std::vector<u32> extended;  // sizes of extended headers
};

// One ARJ header (main or member) with its extended headers and data.
Bytes Header(const Member& m)
{
    // The basic header is built apart from the rest because its size and its CRC are written
    // around it and cover exactly these bytes.
    Bytes basic;
    basic.push_back(m.fixed);
    basic.push_back(11);  // archiver version
    basic.push_back(m.minVersion);
    basic.push_back(2);  // host
    basic.push_back(m.flags);
    basic.push_back(m.method);
    basic.push_back(m.type);
    basic.push_back(0);
    Put32(basic, 0x5A210000);  // date
    Put32(basic, static_cast<u32>(m.data.size()));
    Put32(basic, m.unpacked ? m.unpacked : static_cast<u32>(m.data.size()));
    Put32(basic, m.unpacked ? m.crc : Crc(m.data.data(), m.data.size()));
    // The fields above take 24 bytes and are padded to 30 by default. With fixed = 20 nothing is
    // padded or removed, so the header claims a fixed part shorter than the fields it holds.
    while (basic.size() < m.fixed)
        basic.push_back(0);
    basic.insert(basic.end(), m.name.begin(), m.name.end());
    basic.push_back(0);
    basic.push_back(0);  // comment
    Bytes h;
    Put16(h, 0xEA60);
    Put16(h, static_cast<u32>(basic.size()));
    h.insert(h.end(), basic.begin(), basic.end());
    // The CRC leaves out the signature and the size. Flipping one bit of it damages the checksum
    // and nothing else.
    Put32(h, Crc(basic.data(), basic.size()) ^ (m.badHeaderCrc ? 1 : 0));
    // An extended header is its size, its bytes and their own CRC. The size 0 written after the
    // loop closes the chain, and is there even when the chain is empty.
    for (u32 e : m.extended) {
        Put16(h, e);
        Bytes ext(e, 'x');
        h.insert(h.end(), ext.begin(), ext.end());
        Put32(h, Crc(ext.data(), ext.size()));
    }
    Put16(h, 0);
    // Type 2 is the main header, which no data follows.
    if (m.type != 2)
        h.insert(h.end(), m.data.begin(), m.data.end());
    return h;
}

Bytes Archive(const std::vector<Member>& members, bool closed = true)
{
    // The main header is a Member of type 2, so both kinds of header share one writer.
    Member main;
    main.name = "archive.arj";
    main.type = 2;
    Bytes a = Header(main);
    for (const Member& m : members) {
        const Bytes h = Header(m);
        a.insert(a.end(), h.begin(), h.end());
    }
    // The closing header is a signature with a basic header size of 0, four bytes in all.
    // MainHeaderSearch drops exactly these four to join two archives.
    if (closed) {
        Put16(a, 0xEA60);
        Put16(a, 0);
    }
    return a;
}

Member Stored(const std::string& name, const std::string& text)
{
    Member m;
    m.name = name;
    m.data.assign(text.begin(), text.end());
    return m;
}

// A member that Next announced, with Extract's answer in code. Unlike code, size is what Next
// declared, whatever Extract made of it.
struct Listed {
    VlErrorCode code;
    std::string name;
    u32 size;
    std::string data;
};

std::vector<Listed> ListBytes(const Bytes& bytes, VlErrorCode* end, VlErrorCode* open = nullptr, u32 spare = 1)
{
    std::vector<Listed> out;
    // The buffer is attached as writable memory, so the caller's constant bytes are copied. The
    // copy lives until the function returns.
    Bytes copy(bytes);
    CFMap object;
    EXPECT_EQ(0, object.AttachBuffer(copy.data(), static_cast<u32>(copy.size())));
    CPackArj packer;
    void* context = nullptr;
    VlErrorCode rc = packer.Open(object, &context);
    if (open)
        *open = rc;
    if (rc == 0) {
        // Any nonzero answer from Next ends the walk and becomes *end. If the bound of 1000 is
        // reached instead, *end stays 0, which no test takes for a normal ending.
        for (int guard = 0; guard < 1000; ++guard) {
            CStr name, second;
            u32 size = 0;
            rc = packer.Next(context, name, second, &size);
            if (rc != 0)
                break;
            Listed l{rc, name.Std(), size, std::string()};
            std::string buffer(size + spare, '\0');
            // With spare = 1 the capacity is exactly the member's size, and the extra byte keeps
            // the buffer from being empty. With spare = 0 the capacity is one byte short, which
            // needs a member of at least one byte because the type is unsigned.
            u32 got = size + spare - 1;
            // A failing Extract is only recorded. The walk goes on, so a test can check that the
            // members behind a refused one are still reached.
            l.code = packer.Extract(context, &buffer[0], &got);
            l.data = buffer.substr(0, got);
            out.push_back(l);
        }
        packer.Close(context);
    }
    *end = rc;
    object.Close();
    return out;
}

VlErrorCode IdentifyBytes(const Bytes& bytes)
{
    Bytes copy(bytes);
    CFMap object;
    EXPECT_EQ(0, object.AttachBuffer(copy.data(), static_cast<u32>(copy.size())));
    CPackArj packer;
    const VlErrorCode rc = packer.Identify(object);
    object.Close();
    return rc;
}

// Eight bytes is the shortest member that gets listed. The shorter one is passed over without an
// error, and the listing still ends normally.
TEST(ArjUnpacker, ListsAndExtractsStoredMembers)
{
    VlErrorCode end;
    const auto l = ListBytes(Archive({Stored("a.txt", "first member"), Stored("dir/b.txt", "12345678"),
                                      Stored("short.txt", "1234567")}),
                             &end);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    ASSERT_EQ(2u, l.size());  // a member of 7 bytes or less is not announced
    EXPECT_EQ("a.txt", l[0].name);
    EXPECT_EQ(0u, l[0].code);
    EXPECT_EQ("first member", l[0].data);
    EXPECT_EQ("dir/b.txt", l[1].name);
    EXPECT_EQ("12345678", l[1].data);
}

TEST(ArjUnpacker, MainHeaderSearch)
{
    const Bytes good = Archive({Stored("a.txt", "first member")});
    // 0x60 is the first byte of the signature, so each position looks like a start. The last of
    // them stands right before the real 60 EA, so the search must not step over the real one after
    // a failed match.
    Bytes stub(20000, 0x60);  // many false starts
    stub.insert(stub.end(), good.begin(), good.end());
    // The header now starts at offset 65536, which is outside the range that is searched.
    Bytes far(65536, 0);
    far.insert(far.end(), good.begin(), good.end());
    // A planted main header whose CRC fails, then a real one behind it.
    Bytes planted = good;
    // The basic header starts at offset 4 and its date at 12, so this changes a value that matters
    // only to the CRC.
    planted[12] ^= 1;  // inside the main header's CRC range
    // A candidate whose CRC fails must not end the search: the second main header is found and its
    // single member is listed.
    Bytes plantedThenGood = planted;
    plantedThenGood.resize(planted.size() - 4);  // drop the end header
    plantedThenGood.insert(plantedThenGood.end(), good.begin(), good.end());
    Bytes wrongType = good;
    // Offset 10 holds the header type, which is 2 for a main header.
    wrongType[10] = 1;
    Bytes hugeSize = good;
    // The size bytes 29 0A read as 0x0A29 = 2601, the first value above the limit.
    hugeSize[2] = 0x29;  // 2601
    hugeSize[3] = 0x0A;
    struct Case {
        const char* what;
        const Bytes* bytes;
        VlErrorCode identify;
    } cases[] = {
        {"at 0", &good, 0},
        {"behind a stub", &stub, 0},
        {"behind 64 KB", &far, VL_ERR_INVALID},
        {"bad header CRC", &planted, VL_ERR_INVALID},
        {"bad CRC, good one behind", &plantedThenGood, 0},
        {"not a main header", &wrongType, VL_ERR_INVALID},
        {"header size above 2600", &hugeSize, VL_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.identify, IdentifyBytes(*c.bytes));
        VlErrorCode end, open;
        const auto l = ListBytes(*c.bytes, &end, &open);
        // The same bytes get different codes: Identify says the format does not match, while Open
        // reports damaged ARJ data.
        EXPECT_EQ(c.identify == 0 ? 0u : VL_ERR_ARJ_DATA, open);
        if (c.identify == 0) {
            ASSERT_EQ(1u, l.size());
            EXPECT_EQ("first member", l[0].data);
        }
    }
    // A bare signature, with no room for the header size behind it.
    EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(Bytes{0x60, 0xEA}));
}

// The cases fall into three groups. A damaged header ends the listing with VL_ERR_ARJ_DATA; a
// member that cannot be handled is left out without an error; a garbled member or one with a wrong
// content CRC is listed but fails on extraction.
TEST(ArjUnpacker, MemberHeaderChecks)
{
    Member badCrc = Stored("b.txt", "second member");
    badCrc.badHeaderCrc = true;
    Member smallFixed = Stored("b.txt", "second member");
    smallFixed.fixed = 20;
    Member withExt = Stored("b.txt", "second member");
    withExt.extended = {7, 1};
    Member garbled = Stored("b.txt", "second member");
    garbled.flags = 1;
    Member newer = Stored("b.txt", "second member");
    newer.minVersion = 4;
    Member directory = Stored("b.txt", "second member");
    directory.type = 3;
    Member method5 = Stored("b.txt", "second member");
    method5.method = 5;
    Member crcWrong = Stored("b.txt", "second member");
    // "second member" has 13 characters, so the size is the true one. It is set only to make
    // Header write the wrong CRC below instead of working out the right one.
    crcWrong.unpacked = 13;
    crcWrong.crc = 1;
    struct Case {
        const char* what;
        Bytes bytes;
        size_t listed;
        // Meaningful only when two or more members are listed; in the other rows it is a filler
        // and is not compared.
        VlErrorCode second;  // Extract's answer for the second member
        VlErrorCode end;
    } cases[] = {
        {"header CRC", Archive({Stored("a.txt", "first member"), badCrc}), 1, 0, VL_ERR_ARJ_DATA},
        {"fixed part below 24", Archive({Stored("a.txt", "first member"), smallFixed}), 1, 0, VL_ERR_ARJ_DATA},
        {"extended headers", Archive({Stored("a.txt", "first member"), withExt}), 2, 0, VL_ERR_NO_MORE},
        {"garbled", Archive({Stored("a.txt", "first member"), garbled, Stored("c.txt", "third member")}), 3,
         VL_ERR_UNMONITORABLE, VL_ERR_NO_MORE},
        {"newer version", Archive({Stored("a.txt", "first member"), newer}), 1, 0, VL_ERR_NO_MORE},
        {"directory", Archive({Stored("a.txt", "first member"), directory}), 1, 0, VL_ERR_NO_MORE},
        {"method 5", Archive({Stored("a.txt", "first member"), method5}), 1, 0, VL_ERR_NO_MORE},
        {"content CRC", Archive({Stored("a.txt", "first member"), crcWrong}), 2, VL_ERR_ARJ_DATA, VL_ERR_NO_MORE},
        {"no closing header", Archive({Stored("a.txt", "first member")}, false), 1, 0, VL_ERR_ARJ_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlErrorCode end;
        const auto l = ListBytes(c.bytes, &end);
        EXPECT_EQ(c.end, end);
        ASSERT_EQ(c.listed, l.size());
        EXPECT_EQ("first member", l[0].data);
        if (c.listed > 1) {
            EXPECT_EQ(c.second, l[1].code);
            if (c.second == 0) {
                EXPECT_EQ("second member", l[1].data);
            }
        }
    }
    // An extended header chain that runs past the end.
    Member runaway = Stored("b.txt", "second member");
    // Behind the size field come 2000 bytes, a CRC, the closing size and 13 data bytes, 2019 in
    // all. Cutting 1500 leaves 519, so the extended header claims far more than is there. The
    // first member must still be listed.
    runaway.extended = {2000};
    Bytes cut = Archive({Stored("a.txt", "first member"), runaway}, false);
    cut.resize(cut.size() - 1500);
    VlErrorCode end;
    EXPECT_EQ(1u, ListBytes(cut, &end).size());
    EXPECT_EQ(VL_ERR_ARJ_DATA, end);
}

TEST(ArjUnpacker, CapacityBelowTheMemberSize)
{
    VlErrorCode end;
    // The final 0 makes ListBytes offer 11 bytes for a 12-byte member, which has to be refused.
    const auto l = ListBytes(Archive({Stored("a.txt", "first member")}), &end, nullptr, 0);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(VL_ERR_UNMONITORABLE, l[0].code);
}

// --- Block streams ---------------------------------------------------------------------

class BitWriter {
public:
    // Writes the low bits of value, highest bit first, so Put(5, 3) gives 1, 0, 1. Higher bits of
    // value are dropped.
    void Put(u32 value, u32 bits)
    {
        // The test comes before the decrement, so i runs from bits - 1 down to 0 and a width of 0
        // writes nothing, although i is unsigned.
        for (u32 i = bits; i-- > 0;) {
            m_acc = (m_acc << 1) | ((value >> i) & 1);
            if (++m_n == 8) {
                m_bytes.push_back(static_cast<u8>(m_acc));
                m_acc = m_n = 0;
            }
        }
    }
    // Fills the last byte with zero bits and adds nothing when the stream already ends on a byte
    // boundary.
    Bytes Done()
    {
        while (m_n != 0)
            Put(0, 1);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    u32 m_acc = 0, m_n = 0;
};

// A block whose three codes are single symbols (they cost no bits).
void SingleBlock(BitWriter& w, u32 blockSize, u32 charSymbol, u32 position)
{
    // A count of 0 means that one symbol follows and is used without reading any bits. The header
    // takes 16 + 10 + 18 + 10 = 54 bits, and all blockSize codes come from these 7 bytes.
    w.Put(blockSize, 16);
    w.Put(0, 5);
    w.Put(0, 5);  // table code: symbol 0
    w.Put(0, 9);
    w.Put(charSymbol, 9);
    w.Put(0, 5);
    w.Put(position, 5);
}

// Wraps stream in a method 1 member whose CRC is that of expect, so an answer of 0 also shows that
// the decoded bytes match. The unpacked size must be above 7, since ListBytes would not get to see
// a shorter member.
VlErrorCode DecodeMember(const Bytes& stream, const std::string& expect, u32 size = 0, std::string* got = nullptr)
{
    Member m;
    m.method = 1;
    m.data = stream;
    m.unpacked = size ? size : static_cast<u32>(expect.size());
    m.crc = Crc(expect.data(), expect.size());
    VlErrorCode end;
    const auto l = ListBytes(Archive({m}), &end);
    // If the member is not listed this check fails, and the returned value is then the listing's
    // ending code instead of Extract's.
    EXPECT_EQ(1u, l.size());
    if (l.empty())
        return end;
    if (got)
        *got = l[0].data;
    return l[0].code;
}

TEST(ArjUnpacker, SingleCodeBlocks)
{
    {
        // Block size 0 stands for 65536 codes; the next block is read from
        // the zeros past the packed size, which is damage.
        BitWriter w;
        SingleBlock(w, 0, 'A', 0);
        const Bytes s = w.Done();
        EXPECT_EQ(0u, DecodeMember(s, std::string(65536, 'A')));
        EXPECT_EQ(VL_ERR_ARJ_DATA, DecodeMember(s, std::string(65537, 'A')));
    }
    {
        // A match before the first byte reads the cleared window.
        BitWriter w;
        // Symbol 256 is a match of length 3, the shortest, so three codes give nine bytes.
        SingleBlock(w, 3, 256, 0);
        EXPECT_EQ(0u, DecodeMember(w.Done(), std::string(9, '\0')));
    }
    {
        // A match that passes the unpacked size.
        BitWriter w;
        // Two matches give 6 bytes and the third would reach 9, one more than declared. The first
        // 8 bytes do match the CRC, so the overrun has to be reported for itself and not trimmed.
        SingleBlock(w, 3, 256, 0);
        EXPECT_EQ(VL_ERR_ARJ_DATA, DecodeMember(w.Done(), std::string(8, '\0')));
    }
}

// Each case starts with a block size of 10 and then puts one bad value into the code tables or the
// first match. The stream may stop right there, since the decoder has to refuse it before needing
// more.
TEST(ArjUnpacker, DamagedBlocks)
{
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to a plain function pointer.
        void (*write)(BitWriter& w);
    } cases[] = {
        {"table count above 19",
         [](BitWriter& w) {
             w.Put(10, 16);
             w.Put(20, 5);
         }},
        {"single table code 19",
         [](BitWriter& w) {
             w.Put(10, 16);
             w.Put(0, 5);
             // A single table symbol can be 0 to 18, so 19 is the first one outside.
             w.Put(19, 5);
         }},
        {"character count above 510",
         [](BitWriter& w) {
             w.Put(10, 16);
             w.Put(0, 5);
             w.Put(0, 5);
             w.Put(511, 9);
         }},
        {"single character 510",
         [](BitWriter& w) {
             w.Put(10, 16);
             // Ten zero bits cover both five-bit fields of the table code: a count of 0 and the
             // single symbol 0.
             w.Put(0, 10);
             w.Put(0, 9);
             // Characters and match lengths together have 510 symbols, 0 to 509.
             w.Put(510, 9);
         }},
        {"single position 17", [](BitWriter& w) { SingleBlock(w, 10, 'A', 17); }},
        {"distance past the window",
         [](BitWriter& w) {
             // Position symbol 16 takes 15 more bits. With all of them set the distance is 32768 +
             // 32767 = 65535, which lies beyond the window.
             SingleBlock(w, 10, 256, 16);
             w.Put(0x7FFF, 15);
         }},
        {"table length above 16",
         [](BitWriter& w) {
             w.Put(10, 16);
             w.Put(1, 5);
             // A three-bit length of 7 is carried on by 1 bits, each adding one.
             w.Put(7, 3);
             w.Put(0x3FF, 10);  // 7 and ten 1 bits: 17
         }},
        {"table lengths that do not fill the code space",
         [](BitWriter& w) {
             // Two codes of length 2 take up a quarter of the code space each, which leaves half
             // of it without a meaning.
             w.Put(10, 16);
             w.Put(2, 5);
             w.Put(2, 3);
             w.Put(2, 3);
         }},
        {"table lengths that overfill the code space",
         [](BitWriter& w) {
             // Three codes of length 1 would need one and a half times the code space.
             w.Put(10, 16);
             w.Put(3, 5);
             w.Put(1, 3);
             w.Put(1, 3);
             w.Put(1, 3);
             // After the third table length comes a two-bit count of zero lengths to insert; here
             // there are none.
             w.Put(0, 2);
         }},
        {"zero run past the table symbols",
         [](BitWriter& w) {
             w.Put(10, 16);
             w.Put(19, 5);
             for (int i = 0; i < 3; ++i)
                 w.Put(1, 3);
             w.Put(3, 2);  // 3 + 3 zeros, then 13 more lengths: 22
             for (int i = 0; i < 13; ++i)
                 w.Put(1, 3);
         }},
        {"character zero run past 510",
         [](BitWriter& w) {
             w.Put(10, 16);
             // table code: symbols 2 and 3 of length 1
             w.Put(4, 5);
             // These are the lengths of symbols 0, 1 and 2, then the two-bit zero count, then the
             // length of symbol 3. Symbol 2 gets the code 0 and symbol 3 the code 1, which fills
             // the code space exactly, so the table itself is accepted.
             w.Put(0, 3);
             w.Put(0, 3);
             w.Put(1, 3);
             w.Put(0, 2);
             w.Put(1, 3);
             w.Put(2, 9);  // two character lengths
             w.Put(0, 1);  // table code 2: 20 + 9 bits zeros
             // The run is 20 + 511 = 531 zeros, more than the 510 character lengths there are.
             w.Put(511, 9);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitWriter w;
        c.write(w);
        // The expected text is not meant to appear; it only gives the member a size above 7 so
        // that it is listed.
        EXPECT_EQ(VL_ERR_ARJ_DATA, DecodeMember(w.Done(), std::string(100, 'A')));
    }
}

// --- Samples and fuzzing ---------------------------------------------------------------

std::string SampleDir() { return std::string(VELTO_TESTDATA_DIR) + "/arj/"; }

// Returns false only when the file cannot be opened. A read error ends the loop just as the end of
// the file does, and out then holds what was read so far.
bool ReadFile(const std::string& path, Bytes* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    u8 buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

TEST(ArjUnpacker, PublicSamples)
{
    Bytes b;
    // Only the first sample decides whether to skip. Once it is present the others are required,
    // so an incomplete set fails the test.
    if (!ReadFile(SampleDir() + "sharpcompress/Arj.encrypted.arj", &b))
        GTEST_SKIP() << "the public samples are not in " << SampleDir();
    VlErrorCode end;
    auto l = ListBytes(b, &end);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    // Encrypted members are still listed, and each one is refused on extraction.
    ASSERT_EQ(3u, l.size());
    for (const Listed& m : l)
        EXPECT_EQ(VL_ERR_UNMONITORABLE, m.code) << m.name;
    // The last three are the volumes of one archive. Each is opened on its own and must list and
    // extract without an error.
    for (const char* name :
         {"sharpcompress/Arj.method1.arj", "sharpcompress/Arj.method2.arj", "sharpcompress/Arj.method3.arj",
          "sharpcompress/Arj.method4.arj", "sharpcompress/Arj.store.arj", "unarc-rs/arj_multi_test_file.arj",
          "unarc-rs/arj_multi_test_file.a01", "unarc-rs/arj_multi_test_file.a02"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ReadFile(SampleDir() + name, &b));
        l = ListBytes(b, &end);
        EXPECT_EQ(VL_ERR_NO_MORE, end);
        EXPECT_FALSE(l.empty());
        for (const Listed& m : l)
            EXPECT_EQ(0u, m.code) << m.name;
    }
    ASSERT_TRUE(ReadFile(SampleDir() + "commons-compress/zero_sized_headers-fail.arj", &b));
    // Neither the entries nor the ending are compared for this sample; it only has to be walked to
    // an end.
    ListBytes(b, &end);
}

TEST(ArjUnpacker, MutatedSamplesDoNotCrash)
{
    Bytes base;
    if (!ReadFile(SampleDir() + "unarc-rs/arj_method1.arj", &base))
        GTEST_SKIP() << "the public samples are not in " << SampleDir();
    Bytes m4, large;
    ASSERT_TRUE(ReadFile(SampleDir() + "unarc-rs/arj_method4.arj", &m4));
    // Many blocks: damage in a later block table.
    ASSERT_TRUE(ReadFile(SampleDir() + "sharpcompress/Arj.method2.largefile.arj", &large));
    // The standard fixes this generator's sequence for a given seed, so a failing round repeats on
    // any platform.
    std::mt19937 rng(7);
    for (const Bytes* sample : {&base, &m4, &large}) {
        // The large sample gets fewer rounds, because each one unpacks much more data.
        for (int round = 0; round < (sample == &large ? 60 : 300); ++round) {
            Bytes b = *sample;
            // One to eight single-bit flips. Two may hit the same bit and cancel out, so a round
            // can leave the sample unchanged.
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i)
                b[rng() % b.size()] ^= static_cast<u8>(1u << (rng() % 8));
            // Every third round also cuts the file at a random length below its full size, which
            // combines flipped bits with missing data.
            if (round % 3 == 0)
                b.resize(rng() % b.size());
            VlErrorCode end;
            // No result is compared, because some flips do no harm. The round passes when the walk
            // returns, and ListBytes bounds the number of members.
            ListBytes(b, &end);
        }
    }
}

}  // namespace
