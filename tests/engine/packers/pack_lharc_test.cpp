// The LHA unpacker over archives built here and the public samples: header
// bounds at every level, the mode a header claims, unknown and undecoded
// methods, CRC-16 checks, damaged block streams, removal in place, and
// mutated samples.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_lharc.h"
#include "vl_checksum.h"
#include "vl_errors.h"

namespace {

typedef std::vector<u8> Bytes;

class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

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

struct Member {
    std::string method;
    std::string name;
    std::string data;        // the packed bytes
    u32 unpacked;            // the unpacked size
    u16 crc;                 // the CRC-16 of the unpacked bytes
    std::vector<Bytes> ext;  // level-1 extended headers: type and data, without the size word
};

Member Stored(const std::string& name, const std::string& data, const char* method = "-lh0-")
{
    return Member{method, name, data, static_cast<u32>(data.size()), ChecksumCrc16(data.data(), data.size()), {}};
}

// A level-1 header (with its extended headers) and the data.
Bytes Level1(const Member& m)
{
    Bytes h;
    u32 extTotal = 0;
    for (const Bytes& e : m.ext)
        extTotal += static_cast<u32>(e.size()) + 2;
    h.push_back(0);
    h.push_back(0);
    h.insert(h.end(), m.method.begin(), m.method.end());
    Put32(h, static_cast<u32>(m.data.size()) + extTotal);
    Put32(h, m.unpacked);
    Put32(h, 0);
    h.push_back(0x20);
    h.push_back(1);
    h.push_back(static_cast<u8>(m.name.size()));
    h.insert(h.end(), m.name.begin(), m.name.end());
    Put16(h, m.crc);
    h.push_back('U');
    Put16(h, m.ext.empty() ? 0 : static_cast<u32>(m.ext[0].size()) + 2);
    h[0] = static_cast<u8>(h.size() - 2);
    u32 sum = 0;
    for (size_t i = 2; i < h.size(); ++i)
        sum += h[i];
    h[1] = static_cast<u8>(sum);
    for (size_t i = 0; i < m.ext.size(); ++i) {
        h.insert(h.end(), m.ext[i].begin(), m.ext[i].end());
        Put16(h, i + 1 < m.ext.size() ? static_cast<u32>(m.ext[i + 1].size()) + 2 : 0);
    }
    h.insert(h.end(), m.data.begin(), m.data.end());
    return h;
}

// A level-2 header holding the name in an extended header; `extra` is
// appended raw inside the header, before the end of the list, so tests can
// plant bad sizes.
Bytes Level2(const Member& m, const Bytes* rawList = nullptr)
{
    Bytes list;
    if (rawList) {
        list = *rawList;
    } else {
        Bytes name(1, 1);
        name.insert(name.end(), m.name.begin(), m.name.end());
        Put16(list, static_cast<u32>(name.size()) + 2);
        list.insert(list.end(), name.begin(), name.end());
        Put16(list, 0);
    }
    Bytes h;
    Put16(h, 0);
    h.insert(h.end(), m.method.begin(), m.method.end());
    Put32(h, static_cast<u32>(m.data.size()));
    Put32(h, m.unpacked);
    Put32(h, 0);
    h.push_back(0x20);
    h.push_back(2);
    Put16(h, m.crc);
    h.push_back('U');
    h.insert(h.end(), list.begin(), list.end());
    h[0] = static_cast<u8>(h.size());
    h[1] = static_cast<u8>(h.size() >> 8);
    h.insert(h.end(), m.data.begin(), m.data.end());
    return h;
}

Bytes Join(const std::vector<Bytes>& parts, bool endByte = true)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    if (endByte)
        out.push_back(0);
    return out;
}

struct Listed {
    VlErrorCode code;
    std::string name;
    u32 size;
    std::string data;
};

std::vector<Listed> ListBytes(const Bytes& bytes, VlErrorCode* end)
{
    std::vector<Listed> out;
    Bytes copy(bytes);
    CFMap object;
    EXPECT_EQ(0, object.AttachBuffer(copy.data(), static_cast<u32>(copy.size())));
    CPackLharc packer;
    void* context = nullptr;
    VlErrorCode rc = packer.Open(object, &context);
    if (rc == 0) {
        for (int guard = 0; guard < 1000; ++guard) {
            CStr name, second;
            u32 size = 0;
            rc = packer.Next(context, name, second, &size);
            if (rc != 0)
                break;
            Listed l{rc, name.Std(), size, std::string()};
            // Mutated sizes: a capacity below the size must answer 42056.
            const u32 capacity = size < (1u << 24) ? size : 64;
            std::string buffer(capacity + 1, '\0');
            u32 got = capacity;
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
    CPackLharc packer;
    const VlErrorCode rc = packer.Identify(object);
    object.Close();
    return rc;
}

Bytes Ext(u8 type, const Bytes& data)
{
    Bytes e(1, type);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

TEST(LhaUnpacker, ListsStoredMembersAtLevels1And2)
{
    VlErrorCode end;
    Member dir = Stored("", "", "-lhd-");
    dir.ext.push_back(Ext(2, Bytes{'d', 0xFF, 's', '\\'}));
    Member inDir = Stored("b.txt", "in a directory");
    inDir.ext.push_back(Ext(2, Bytes{'d', 0xFF}));
    const auto l = ListBytes(Join({Level1(Stored("a.txt", "first member")), Level1(dir), Level1(inDir),
                                   Level2(Stored("c.txt", "level two", "-lz4-"))}),
                             &end);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ("a.txt", l[0].name);
    EXPECT_EQ("first member", l[0].data);
    EXPECT_EQ("d/s/", l[1].name);
    EXPECT_EQ(0u, l[1].code);
    EXPECT_EQ("", l[1].data);
    EXPECT_EQ("d/b.txt", l[2].name);
    EXPECT_EQ("in a directory", l[2].data);
    EXPECT_EQ("c.txt", l[3].name);
    EXPECT_EQ("level two", l[3].data);
    for (const Listed& m : l)
        EXPECT_EQ(0u, m.code) << m.name;
}

// A mode in the Unix extended header does not hide a member's data: a
// "directory" or "link" with content is extracted and checked.
TEST(LhaUnpacker, ModeDoesNotHideData)
{
    for (u32 mode : {0x41EDu, 0xA1FFu, 0x11FFu}) {
        SCOPED_TRACE(mode);
        Member m = Stored("x.txt", "content behind a mode");
        m.ext.push_back(Ext(0x50, Bytes{static_cast<u8>(mode), static_cast<u8>(mode >> 8)}));
        VlErrorCode end;
        const auto l = ListBytes(Join({Level1(m)}), &end);
        ASSERT_EQ(1u, l.size());
        EXPECT_EQ(0u, l[0].code);
        EXPECT_EQ("content behind a mode", l[0].data);
    }
}

// An id the unpacker does not know skips its member only; -lh2- and -lh3-
// are decoded, so bytes that are no such stream are damage.
TEST(LhaUnpacker, UnknownMethodSkipsOnlyItsMember)
{
    VlErrorCode end;
    const auto l =
        ListBytes(Join({Level1(Stored("a.txt", "first")), Level1(Stored("x.bin", "whatever", "-lhx-")),
                        Level1(Stored("one.bin", "single set", "-lh3-")),
                        Level1(Stored("z.bin", "adaptive", "-lh2-")), Level1(Stored("b.txt", "last one"))}),
                  &end);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    ASSERT_EQ(5u, l.size());
    EXPECT_EQ(VL_ERR_METHOD_SKIPPED, l[1].code);  // the members behind it still come
    EXPECT_EQ("x.bin", l[1].name);
    EXPECT_EQ(VL_ERR_LHA_DATA, l[2].code);
    EXPECT_EQ("one.bin", l[2].name);
    EXPECT_EQ(VL_ERR_LHA_DATA, l[3].code);
    EXPECT_EQ(0u, l[4].code);
    EXPECT_EQ("last one", l[4].data);
}

// MSB-first bits, as the LZH family packs them.
class BitWriter {
public:
    BitWriter& Put(u32 value, u32 bits)
    {
        for (u32 i = bits; i-- > 0;) {
            m_acc = (m_acc << 1) | ((value >> i) & 1);
            if (++m_n == 8) {
                m_out.push_back(static_cast<char>(m_acc));
                m_acc = 0;
                m_n = 0;
            }
        }
        return *this;
    }
    std::string Bytes() const
    {
        std::string out = m_out;
        if (m_n)
            out.push_back(static_cast<char>(m_acc << (8 - m_n)));
        return out;
    }

private:
    std::string m_out;
    u32 m_acc = 0;
    u32 m_n = 0;
};

// The three leading lengths of 1 that stand for a single literal/length
// code, then that code in 9 bits.
BitWriter& Lh3SingleChar(BitWriter& w, u32 symbol)
{
    for (int i = 0; i < 3; ++i)
        w.Put(1, 1).Put(0, 4);
    return w.Put(symbol, 9);
}

// A single position code (7 bits) after the explicit-lengths flag.
BitWriter& Lh3SinglePosition(BitWriter& w, u32 slot)
{
    w.Put(1, 1);
    for (int i = 0; i < 3; ++i)
        w.Put(1, 4);
    return w.Put(slot, 7);
}

// -lh3- blocks a sender controls: single codes decode without bits, a
// block size of 0 is 65536 codes, the escape reaches 287-byte matches, and
// every length set that is no code, or a single code outside the symbols,
// is damage.
TEST(LhaUnpacker, Lh3Blocks)
{
    struct Case {
        const char* what;
        std::string packed;
        std::string want;  // empty: damage
    };
    std::vector<Case> cases;
    {
        BitWriter w;
        w.Put(0, 16);  // 65536 codes
        Lh3SingleChar(w, 'A');
        w.Put(0, 1);  // the fixed position code, unused
        cases.push_back({"size 0 is 65536 codes of no bits", w.Bytes(), std::string(65536, 'A')});
    }
    {
        BitWriter w;
        w.Put(1, 16);
        Lh3SingleChar(w, 'B').Put(0, 1);
        w.Put(2, 16);
        Lh3SingleChar(w, 285);
        Lh3SinglePosition(w, 0);
        w.Put(255, 8).Put(0, 6);  // length 287, distance 1
        w.Put(30, 8).Put(0, 6);   // length 62
        cases.push_back({"escape up to 287, single position", w.Bytes(), std::string(1 + 287 + 62, 'B')});
    }
    {
        BitWriter w;
        w.Put(1, 16);
        Lh3SingleChar(w, 286);
        w.Put(0, 1);
        cases.push_back({"single code past the symbols", w.Bytes(), ""});
    }
    {
        BitWriter w;
        w.Put(1, 16);
        w.Put(1, 1).Put(0, 4);  // one code of length 1, the rest none
        for (int i = 1; i < 286; ++i)
            w.Put(0, 1);
        w.Put(0, 1);
        cases.push_back({"incomplete literal code", w.Bytes(), ""});
    }
    {
        BitWriter w;
        w.Put(1, 16);
        w.Put(1, 1).Put(0, 4).Put(1, 1).Put(1, 4).Put(1, 1).Put(0, 4);  // 1, 2, 1: oversubscribed
        for (int i = 3; i < 286; ++i)
            w.Put(0, 1);
        w.Put(0, 1);
        cases.push_back({"oversubscribed literal code", w.Bytes(), ""});
    }
    {
        BitWriter w;
        w.Put(1, 16);
        Lh3SingleChar(w, 'C');
        w.Put(1, 1);
        for (int i = 0; i < 128; ++i)
            w.Put(i == 0 ? 1 : 0, 4);  // one position code of length 1
        cases.push_back({"incomplete position code", w.Bytes(), ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 size = c.want.empty() ? 100 : static_cast<u32>(c.want.size());
        const u16 crc = c.want.empty() ? 0 : ChecksumCrc16(c.want.data(), c.want.size());
        VlErrorCode end;
        const auto l = ListBytes(Join({Level1(Member{"-lh3-", "x.bin", c.packed, size, crc, {}})}), &end);
        ASSERT_EQ(1u, l.size());
        if (c.want.empty()) {
            EXPECT_EQ(VL_ERR_LHA_DATA, l[0].code);
        } else {
            EXPECT_EQ(0u, l[0].code);
            EXPECT_TRUE(l[0].data == c.want);
        }
    }
}

TEST(LhaUnpacker, CrcAndCapacity)
{
    Member bad = Stored("a.txt", "checked bytes");
    bad.crc ^= 1;
    VlErrorCode end;
    auto l = ListBytes(Join({Level1(bad)}), &end);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(VL_ERR_LHA_DATA, l[0].code);

    Bytes copy = Join({Level1(Stored("a.txt", "twenty bytes of text"))});
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(copy.data(), static_cast<u32>(copy.size())));
    CPackLharc packer;
    void* context = nullptr;
    ASSERT_EQ(0u, packer.Open(object, &context));
    CStr name, second;
    u32 size = 0;
    ASSERT_EQ(0u, packer.Next(context, name, second, &size));
    char buffer[32];
    u32 got = size - 1;
    EXPECT_EQ(VL_ERR_UNMONITORABLE, packer.Extract(context, buffer, &got));
    packer.Close(context);
    object.Close();
}

// Headers whose sizes do not hold together are damage, never a read past
// the header or a length below zero.
TEST(LhaUnpacker, HeaderBounds)
{
    const Bytes good = Level1(Stored("a.txt", "some data"));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes b = good;
        b[0] = 21;  // below the fixed part
        cases.push_back({"level 1 size below 22", b});
    }
    {
        Bytes b = good;
        b[21] = 200;  // the name runs past the header
        cases.push_back({"name past the header", b});
    }
    {
        Bytes b = good;
        b[20] = 0;
        b[21] = static_cast<u8>(b[0] - 21);  // level 0: S - n - 22 = -1
        cases.push_back({"level 0 remainder -1", b});
    }
    for (u32 size : {1u, 2u}) {
        Bytes b = good;
        const u32 s = b[0];
        b[s] = static_cast<u8>(size);  // the first extended header's size
        cases.push_back({"extended size 1 or 2", b});
    }
    {
        Member m = Stored("a.txt", "x");
        m.ext.push_back(Ext(0x40, Bytes(40, 0)));  // larger than the packed size allows once data is cut
        Bytes b = Level1(m);
        b[7] = 3;  // packed size below the extended headers
        b[8] = b[9] = b[10] = 0;
        cases.push_back({"extended headers above the packed size", b});
    }
    {
        Bytes b = Level1(Stored("a.txt", "x"));
        b[b[0]] = 0xFF;  // an extended header past the end of the object
        b[b[0] + 1] = 0x0F;
        cases.push_back({"extended header past the object", b});
    }
    {
        Bytes b = Level2(Stored("a.txt", "data"));
        b[0] = 25;
        b[1] = 0;
        cases.push_back({"level 2 total below 26", b});
    }
    {
        Bytes list;
        Put16(list, 200);  // runs past the total header size
        list.push_back(1);
        list.push_back('a');
        Put16(list, 0);
        cases.push_back({"level 2 extended header past the header", Level2(Stored("a", "data"), &list)});
    }
    {
        Bytes b = good;
        b[1] ^= 1;
        cases.push_back({"checksum", b});
    }
    {
        Bytes b = good;
        b.resize(15);
        cases.push_back({"truncated fixed part", b});
    }
    {
        Bytes b = good;
        b[20] = 3;
        cases.push_back({"level 3", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlErrorCode end;
        const auto l = ListBytes(Join({c.bytes}, false), &end);
        EXPECT_TRUE(l.empty());
        EXPECT_EQ(VL_ERR_LHA_DATA, end);
    }
}

TEST(LhaUnpacker, Identify)
{
    const Bytes good = Join({Level1(Stored("a.txt", "some data"))});
    EXPECT_EQ(0u, IdentifyBytes(good));
    Bytes b = good;
    b[20] = 3;
    EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(b));
    b = good;
    b[5] = 'x';  // -lhx-
    EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(b));
    b = good;
    b.insert(b.begin(), 0);  // only offset 0 is looked at
    EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(b));
    EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(Bytes(good.begin(), good.begin() + 20)));
}

// Block streams a sender controls: zeros (block size 0 means 65536 codes,
// single codes everywhere), all ones, and random bytes end with damage or a
// CRC failure for a large announced size, never a long decode or a crash.
TEST(LhaUnpacker, DamagedBlockStreams)
{
    std::mt19937 rng(11);
    for (const char* method : {"-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lzs-", "-lz5-"}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::string packed(64, kind == 0 ? '\0' : '\xff');
            if (kind == 2) {
                for (char& c : packed)
                    c = static_cast<char>(rng());
            }
            Member m{method, "a.bin", packed, 1u << 20, 0, {}};
            VlErrorCode end;
            const auto l = ListBytes(Join({Level1(m)}), &end);
            ASSERT_EQ(1u, l.size());
            EXPECT_EQ(VL_ERR_LHA_DATA, l[0].code) << method << " kind " << kind;
        }
    }
}

// Long random streams drive the adaptive trees of -lh2- (and -lh1-)
// through many halvings with symbol orders no encoder makes; the
// sanitizer build checks every access. They end as damage (the bits run
// out before the announced size, or the CRC fails).
TEST(LhaUnpacker, AdaptiveTreesSurviveLongRandomStreams)
{
    std::mt19937 rng(23);
    for (const char* method : {"-lh1-", "-lh2-"}) {
        for (int round = 0; round < 2; ++round) {
            std::string packed(1024 * 1024, '\0');
            for (char& c : packed)
                c = static_cast<char>(rng());
            Member m{method, "a.bin", packed, 8u << 20, 0, {}};
            VlErrorCode end;
            const auto l = ListBytes(Join({Level1(m)}), &end);
            ASSERT_EQ(1u, l.size());
            EXPECT_EQ(VL_ERR_LHA_DATA, l[0].code) << method << " round " << round;
        }
    }
}

// --- Samples, removal and fuzzing -------------------------------------------------------

std::string SampleDir() { return std::string(VELTO_TESTDATA_DIR) + "/lha/"; }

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

TEST(LhaUnpacker, PublicSamples)
{
    Bytes b;
    if (!ReadFile(SampleDir() + "lhasa/regression/truncated.lzh", &b))
        GTEST_SKIP() << "the public samples are not in " << SampleDir();
    VlErrorCode end;
    auto l = ListBytes(b, &end);
    bool damaged = end == VL_ERR_LHA_DATA;
    for (const Listed& m : l)
        damaged = damaged || m.code == VL_ERR_LHA_DATA;
    EXPECT_TRUE(damaged);
    for (const char* name : {"lhasa/pmarc2/pm2.pma", "lhasa/lha_os2_208/h3_lh5.lzh", "lhasa/unlha32/h2_lhx.lzh"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ReadFile(SampleDir() + name, &b));
        EXPECT_EQ(VL_ERR_INVALID, IdentifyBytes(b));
    }
    for (const char* name : {"lhasa/regression/dotdot.lzh", "lhasa/regression/abspath.lzh"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ReadFile(SampleDir() + name, &b));
        l = ListBytes(b, &end);
        EXPECT_EQ(VL_ERR_NO_MORE, end);
        ASSERT_FALSE(l.empty());
    }
    // -lzs- (no other reader here lists it) and the -lz5- preset.
    for (const char* name : {"lhasa/generated/lzs/lzs.lzs", "lhasa/larc333/initial.lzs"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ReadFile(SampleDir() + name, &b));
        l = ListBytes(b, &end);
        ASSERT_EQ(1u, l.size());
        EXPECT_EQ(0u, l[0].code);
    }
    ASSERT_TRUE(ReadFile(SampleDir() + "lhasa/regression/abspath.lzh", &b));
    l = ListBytes(b, &end);
    EXPECT_EQ('/', l.back().name[0]) << "names are listed as stored";
    // One text in -lh2- and in -lh3-, written by UNLHA32; unar and jlha give
    // 2853 bytes of CRC-32 2cfe6fc4.
    for (const char* name : {"lhasa/unlha32/lh2.lzh", "lhasa/unlha32/lh3.lzh"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ReadFile(SampleDir() + name, &b));
        l = ListBytes(b, &end);
        ASSERT_EQ(1u, l.size());
        EXPECT_EQ(0u, l[0].code);
        EXPECT_EQ(2853u, l[0].data.size());
        EXPECT_EQ(0x2cfe6fc4u, ChecksumCrc32(l[0].data.data(), l[0].data.size(), 1));
    }
}

std::string TempCopy(const std::string& from)
{
    char path[] = "/tmp/lha_cut_XXXXXX";
    const int fd = mkstemp(path);
    Bytes b;
    EXPECT_TRUE(ReadFile(from, &b));
    EXPECT_EQ(static_cast<ssize_t>(b.size()), write(fd, b.data(), b.size()));
    close(fd);
    return path;
}

TEST(LhaUnpacker, RemovesMembersInPlace)
{
    const std::string sample = SampleDir() + "commons-compress/test-msdos-l1.lha";
    Bytes b;
    if (!ReadFile(sample, &b))
        GTEST_SKIP() << "the public samples are not in " << SampleDir();
    const bool haveLha = system("command -v lha >/dev/null 2>&1") == 0;
    struct Case {
        const char* name;
        size_t left;
    };
    for (const Case& c : {Case{"DIR1/", 4}, Case{"dir1/dir1-1/test1.txt", 4}, Case{"dir1/dir1-2/test2.txt", 4}}) {
        SCOPED_TRACE(c.name);
        const std::string path = TempCopy(sample);
        CPackLharc packer;
        EXPECT_EQ(0u, packer.DeleteByPath(path.c_str(), c.name));
        ASSERT_TRUE(ReadFile(path, &b));
        VlErrorCode end;
        const auto l = ListBytes(b, &end);
        EXPECT_EQ(VL_ERR_NO_MORE, end);
        EXPECT_EQ(c.left, l.size());
        for (const Listed& m : l) {
            EXPECT_NE(std::string(c.name) == "DIR1/" ? "dir1/" : c.name, m.name);
            EXPECT_EQ(0u, m.code);
        }
        if (haveLha) {
            EXPECT_EQ(0, system(("lha tq " + path + " >/dev/null 2>&1").c_str())) << "lhasa rejects the result";
        }
        EXPECT_EQ(VL_ERR_NO_MORE, packer.DeleteByPath(path.c_str(), "not/there.txt"));
        unlink(path.c_str());
    }
}

TEST(LhaUnpacker, MutatedSamplesDoNotCrash)
{
    std::vector<Bytes> samples;
    for (const char* name :
         {"lhasa/lha255e/lh5.lzh", "lhasa/lha_unix114i/h1_lh6.lzh", "lhasa/lha_unix114i/h2_lh7.lzh",
          "commons-compress/test-msdos-l2.lha", "lhasa/lha_unix114i/h1_subdir.lzh", "lhasa/unlha32/lh2.lzh",
          "lhasa/unlha32/lh3.lzh"}) {
        Bytes b;
        if (ReadFile(SampleDir() + name, &b))
            samples.push_back(b);
    }
    if (samples.empty())
        GTEST_SKIP() << "the public samples are not in " << SampleDir();
    std::mt19937 rng(5);
    for (const Bytes& sample : samples) {
        for (int round = 0; round < 200; ++round) {
            Bytes b = sample;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i)
                b[rng() % b.size()] ^= static_cast<u8>(1u << (rng() % 8));
            if (round % 3 == 0)
                b.resize(rng() % b.size());
            VlErrorCode end;
            ListBytes(b, &end);
        }
    }
}

}  // namespace
