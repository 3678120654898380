// The ZIP member decoders against the public sample archives: every member of
// a method the engine decodes must come out with its central CRC-32, the named
// samples byte for byte equal to their originals and to 7-Zip's output; and
// truncated or corrupted members must answer damage, never crash or hang.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "vl_checksum.h"
#include "zip_decomp.h"
#include "zip_test_files.h"

namespace {

typedef std::vector<u8> Bytes;

using zip_test::HaveTool;
using zip_test::ReadFile;
using zip_test::RunCapture;

std::string TestData()
{
    return VELTO_TESTDATA_DIR;
}

bool HaveTestData()
{
    struct stat st;
    return stat((TestData() + "/zip").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

#define REQUIRE_TESTDATA()                                                                                             \
    do {                                                                                                               \
        if (!HaveTestData())                                                                                           \
            GTEST_SKIP() << "sample archives not found in " << TestData();                                             \
    } while (0)

// The engine's CRC-32, as extraction checks it.
u32 Crc(const u8* data, u32 n)
{
    return ChecksumCrc32(data, n, CRC32_MODE_STANDARD);
}

// zlib's, to check the engine's against.
u32 ZlibCrc(const u8* data, u32 n)
{
    return static_cast<u32>(crc32(crc32(0L, Z_NULL, 0), data, n));
}

u32 Get16(const Bytes& b, u64 at)
{
    return b[at] | (b[at + 1] << 8);
}

u32 Get32(const Bytes& b, u64 at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<u32>(b[at + 3]) << 24);
}

// What the tests need of a member, read from the central directory and the
// local header (a test helper; the unpacker has its own listing).
struct Member {
    std::string name;
    u16 method = 0;
    u16 flags = 0;
    u32 crc = 0;
    u32 csize = 0;
    u32 usize = 0;
    u64 dataOffset = 0;
};

bool ListMembers(const Bytes& zip, std::vector<Member>* out)
{
    out->clear();
    if (zip.size() < 22)
        return false;
    u64 eocd = zip.size() - 22;
    for (;;) {
        if (Get32(zip, eocd) == 0x06054B50)
            break;
        if (eocd == 0 || zip.size() - eocd > 65557)
            return false;
        --eocd;
    }
    u32 entries = Get16(zip, eocd + 10);
    u32 cdSize = Get32(zip, eocd + 12);
    u32 cdOffset = Get32(zip, eocd + 16);
    if (cdSize > eocd)
        return false;
    u64 cd = eocd - cdSize;
    u64 prefix = cd >= cdOffset ? cd - cdOffset : 0;  // bytes in front of the archive
    for (u32 i = 0; i < entries; ++i) {
        if (cd + 46 > zip.size() || Get32(zip, cd) != 0x02014B50)
            return false;
        Member m;
        m.flags = static_cast<u16>(Get16(zip, cd + 8));
        m.method = static_cast<u16>(Get16(zip, cd + 10));
        m.crc = Get32(zip, cd + 16);
        m.csize = Get32(zip, cd + 20);
        m.usize = Get32(zip, cd + 24);
        u32 nameLen = Get16(zip, cd + 28);
        u32 extraLen = Get16(zip, cd + 30);
        u32 commentLen = Get16(zip, cd + 32);
        u32 disk = Get16(zip, cd + 34);
        u64 local = Get32(zip, cd + 42);
        if (cd + 46 + nameLen > zip.size())
            return false;
        m.name.assign(reinterpret_cast<const char*>(&zip[cd + 46]), nameLen);
        cd += 46 + nameLen + extraLen + commentLen;
        if (disk != 0)
            continue;  // a member of another volume
        if (local + 30 > zip.size() || Get32(zip, local) != 0x04034B50)
            local += prefix;
        if (local + 30 > zip.size() || Get32(zip, local) != 0x04034B50)
            continue;
        m.dataOffset = local + 30 + Get16(zip, local + 26) + Get16(zip, local + 28);
        out->push_back(m);
    }
    return true;
}

bool Decodable(const Member& m)
{
    bool method = m.method <= 6 || m.method == 8 || m.method == 9;
    return method && !(m.flags & 1) && m.usize != 0 && m.csize != 0;
}

// Decodes a member the way extraction does: the decoder's answer, and damage
// when the decoder succeeded but the CRC-32 matches neither header.
VlErrorCode Extract(CZipDecoder& dec, const u8* zip, u64 zipSize, const Member& m, Bytes* out)
{
    out->assign(m.usize, 0xEE);
    ZipMemoryReader reader(zip, zipSize);
    VlErrorCode rc = dec.Decompress(&reader, m.dataOffset, m.method, m.flags, out->data(), m.usize);
    if (rc == VL_ERR_OK && Crc(out->data(), m.usize) != m.crc)
        rc = VL_ERR_ZIP_DATA;
    return rc;
}

VlErrorCode Extract(CZipDecoder& dec, const Bytes& zip, const Member& m, Bytes* out)
{
    return Extract(dec, zip.data(), zip.size(), m, out);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string BaseName(const std::string& s)
{
    size_t k = s.find_last_of('/');
    return k == std::string::npos ? s : s.substr(k + 1);
}

void FindZips(const std::string& dir, std::vector<std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            FindZips(path, out);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0)
            out->push_back(path);
        else if (name == "test_read_format_zip_sfx")
            out->push_back(path);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
}

// The method samples: each member must equal its original byte for byte.
struct SampleCase {
    const char* archive;
    int members;         // members the decoders must handle
    u32 methodsWanted;   // bit per method that must be among them
};

const SampleCase kSamples[] = {
    {"zip/sharpcompress/Zip.shrink.zip", 3, 1u << 1 | 1u << 0},
    {"zip/sharpcompress/Zip.reduce1.zip", 3, 1u << 2 | 1u << 1},
    {"zip/sharpcompress/Zip.reduce2.zip", 3, 1u << 3 | 1u << 1},
    {"zip/sharpcompress/Zip.reduce3.zip", 3, 1u << 4 | 1u << 1},
    {"zip/sharpcompress/Zip.reduce4.zip", 3, 1u << 5 | 1u << 1},
    {"zip/sharpcompress/Zip.implode.zip", 3, 1u << 6 | 1u << 0},
    {"zip/sharpcompress/Zip.deflate.zip", 3, 1u << 8},
    {"zip/sharpcompress/Zip.deflate64.zip", 3, 1u << 9},
    {"zip/sharpcompress/Zip.none.zip", 3, 1u << 0},
};

const char* OriginalFor(const std::string& member)
{
    std::string b = Lower(BaseName(member));
    if (b == "test.exe")
        return "originals/sharpcompress/test.exe";
    if (b == "test.jpg")
        return "originals/sharpcompress/test.jpg";
    if (b.find(".txt") != std::string::npos)
        return "originals/derived/sharpcompress/tect.txt";
    return nullptr;
}

TEST(ZipDecompSamples, MethodSamplesEqualTheirOriginals)
{
    REQUIRE_TESTDATA();
    for (const SampleCase& c : kSamples) {
        SCOPED_TRACE(c.archive);
        Bytes zip;
        ASSERT_TRUE(ReadFile(TestData() + "/" + c.archive, &zip));
        std::vector<Member> members;
        ASSERT_TRUE(ListMembers(zip, &members));
        CZipDecoder dec;
        int done = 0;
        u32 methods = 0;
        for (const Member& m : members) {
            if (!Decodable(m))
                continue;
            SCOPED_TRACE(m.name);
            Bytes out;
            ASSERT_EQ(Extract(dec, zip, m, &out), VL_ERR_OK) << "method " << m.method;
            EXPECT_EQ(dec.OutputCount(), m.usize);
            const char* orig = OriginalFor(m.name);
            ASSERT_NE(orig, nullptr);
            Bytes want;
            ASSERT_TRUE(ReadFile(TestData() + "/" + orig, &want));
            EXPECT_TRUE(out == want) << "bytes differ from " << orig;
            EXPECT_EQ(ZlibCrc(out.data(), m.usize), m.crc);
            methods |= 1u << m.method;
            ++done;
        }
        EXPECT_EQ(done, c.members);
        EXPECT_EQ(methods & c.methodsWanted, c.methodsWanted);
    }
}

// Members whose headers carry a wrong CRC on purpose.
bool KnownBadCrc(const std::string& archive, const std::string& member)
{
    return archive.find("test_read_format_zip.zip") != std::string::npos && member == "file2";
}

TEST(ZipDecompSamples, EveryMemberOfEverySampleMatchesItsCrc)
{
    REQUIRE_TESTDATA();
    std::vector<std::string> zips;
    FindZips(TestData() + "/zip", &zips);
    ASSERT_GT(zips.size(), 40u);
    u32 methodsSeen = 0;
    int decoded = 0;
    for (const std::string& path : zips) {
        SCOPED_TRACE(path);
        Bytes zip;
        ASSERT_TRUE(ReadFile(path, &zip));
        std::vector<Member> members;
        if (!ListMembers(zip, &members))
            continue;  // the damaged samples have no directory to walk
        CZipDecoder dec;  // one per archive, as the unpacker's context
        for (const Member& m : members) {
            if (!Decodable(m))
                continue;
            SCOPED_TRACE(m.name);
            Bytes out;
            VlErrorCode rc = Extract(dec, zip, m, &out);
            if (KnownBadCrc(path, m.name)) {
                EXPECT_EQ(rc, VL_ERR_ZIP_DATA);
                continue;
            }
            EXPECT_EQ(rc, VL_ERR_OK) << "method " << m.method << " flags " << m.flags;
            methodsSeen |= 1u << m.method;
            ++decoded;
        }
    }
    EXPECT_GT(decoded, 60);
    EXPECT_EQ(methodsSeen, 0x37Fu) << "methods 0 to 6, 8 and 9 all met";
}

// 7-Zip decodes shrink, implode, deflate and deflate64: compare with it.
TEST(ZipDecompSamples, SameBytesAs7Zip)
{
    REQUIRE_TESTDATA();
    if (!HaveTool("7z"))
        GTEST_SKIP() << "7z not installed";
    const struct {
        const char* archive;
        const char* member;
    } cases[] = {
        {"zip/sharpcompress/Zip.shrink.zip", "TEST.EXE"},
        {"zip/sharpcompress/Zip.shrink.zip", "TECT.TXT"},
        {"zip/sharpcompress/Zip.implode.zip", "EXE/TEST.EXE"},
        {"zip/commons-compress/imploding-4Kdict-2trees.zip", "HEADER.TXT"},
        {"zip/commons-compress/imploding-8Kdict-3trees.zip", "LICENSE.TXT"},
        {"zip/libarchive/test_compat_zip_implode.zip", "4MAP.DOC"},
        {"zip/libarchive/test_compat_zip_implode.zip", "PUTMAP.EXE"},
        {"zip/sharpcompress/Zip.deflate64.zip", "exe/test.exe"},
        {"zip/sharpcompress/Zip.deflate64.zip", "jpg/test.jpg"},
        {"zip/sharpcompress/Zip.deflate.zip", "jpg/test.jpg"},
        {"zip/commons-compress/mixed.zip", "inflated.txt"},
        {"zip/libarchive/test_read_format_zip_high_compression.zip", "char.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.member);
        std::string path = TestData() + "/" + c.archive;
        Bytes zip;
        ASSERT_TRUE(ReadFile(path, &zip));
        std::vector<Member> members;
        ASSERT_TRUE(ListMembers(zip, &members));
        auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == c.member; });
        ASSERT_NE(it, members.end());
        Bytes want;
        ASSERT_TRUE(RunCapture("7z e -so '" + path + "' '" + c.member + "' 2>/dev/null", &want));
        CZipDecoder dec;
        Bytes out;
        ASSERT_EQ(Extract(dec, zip, *it, &out), VL_ERR_OK);
        EXPECT_TRUE(out == want);
    }
}

// ---------------------------------------------------------------------------
// Damage: truncated and corrupted members of every method.

struct MethodSample {
    const char* archive;
    const char* member;
};

const MethodSample kMethodSamples[] = {
    {"zip/sharpcompress/Zip.none.zip", "exe/test.exe"},
    {"zip/sharpcompress/Zip.shrink.zip", "TEST.EXE"},
    {"zip/sharpcompress/Zip.reduce1.zip", "TEST.EXE"},
    {"zip/sharpcompress/Zip.reduce2.zip", "TEST.EXE"},
    {"zip/sharpcompress/Zip.reduce3.zip", "TEST.JPG"},
    {"zip/sharpcompress/Zip.reduce4.zip", "TEST.EXE"},
    {"zip/sharpcompress/Zip.implode.zip", "EXE/TEST.EXE"},
    {"zip/commons-compress/imploding-8Kdict-3trees.zip", "LICENSE.TXT"},
    {"zip/sharpcompress/Zip.deflate.zip", "exe/test.exe"},
    {"zip/sharpcompress/Zip.deflate64.zip", "exe/test.exe"},
};

bool LoadMember(const MethodSample& s, Bytes* zip, Member* m)
{
    if (!ReadFile(TestData() + "/" + s.archive, zip))
        return false;
    std::vector<Member> members;
    if (!ListMembers(*zip, &members))
        return false;
    for (const Member& x : members)
        if (x.name == s.member) {
            *m = x;
            return true;
        }
    return false;
}

// The input ends inside the member: at the start of its data, after a few
// bytes, in the middle and one byte before its end. Nothing behind the member
// is visible, as when a member is the last thing in a cut file.
TEST(ZipDecompDamage, TruncatedMembersAreDamaged)
{
    REQUIRE_TESTDATA();
    for (const MethodSample& s : kMethodSamples) {
        SCOPED_TRACE(std::string(s.archive) + " " + s.member);
        Bytes zip;
        Member m;
        ASSERT_TRUE(LoadMember(s, &zip, &m));
        const u64 cuts[] = {0, 1, 7, m.csize / 2, m.csize - 1};
        for (u64 cut : cuts) {
            SCOPED_TRACE(cut);
            CZipDecoder dec;
            Bytes out;
            VlErrorCode rc = Extract(dec, zip.data(), m.dataOffset + cut, m, &out);
            EXPECT_LE(dec.OutputCount(), m.usize);
            // The last byte of a shrunk, reduced or imploded member may hold
            // nothing but padding: then the member still comes out whole.
            if (cut == m.csize - 1 && m.method >= 1 && m.method <= 6)
                EXPECT_TRUE(rc == VL_ERR_OK || rc == VL_ERR_ZIP_DATA) << rc;
            else
                EXPECT_EQ(rc, VL_ERR_ZIP_DATA);
        }
    }
}

// A buffer one byte short of what the stream produces: the decoders stop at
// the buffer's end; those that can tell answer damage, the others leave it to
// the CRC check.
TEST(ZipDecompDamage, OutputNeverPassesTheAnnouncedSize)
{
    REQUIRE_TESTDATA();
    for (const MethodSample& s : kMethodSamples) {
        SCOPED_TRACE(std::string(s.archive) + " " + s.member);
        Bytes zip;
        Member m;
        ASSERT_TRUE(LoadMember(s, &zip, &m));
        Member shorter = m;
        shorter.usize = m.usize - 1;
        // Guard bytes behind the buffer show any write past its end.
        Bytes out(m.usize + 64, 0xA5);
        ZipMemoryReader reader(zip.data(), zip.size());
        CZipDecoder dec;
        VlErrorCode rc = dec.Decompress(&reader, m.dataOffset, m.method, m.flags, out.data(), shorter.usize);
        EXPECT_LE(dec.OutputCount(), shorter.usize);
        for (u32 i = shorter.usize; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << "write past the buffer at " << i;
        if (m.method == 8 || m.method == 9 || m.method == 6 || m.method == 1)
            EXPECT_EQ(rc, VL_ERR_ZIP_DATA) << "method " << m.method;
        else
            EXPECT_EQ(rc, VL_ERR_OK) << "method " << m.method;
    }
}

// Single-byte corruptions at fixed places of each member's data: the answer
// is damage (the CRC-32 catches what the decoder cannot).
TEST(ZipDecompDamage, CorruptedMembersAreDamaged)
{
    REQUIRE_TESTDATA();
    for (const MethodSample& s : kMethodSamples) {
        SCOPED_TRACE(std::string(s.archive) + " " + s.member);
        Bytes zip;
        Member m;
        ASSERT_TRUE(LoadMember(s, &zip, &m));
        // Not the last few bytes: they may be padding that no code uses.
        const u32 places[] = {0, 1, 2, 5, m.csize / 3, m.csize / 2, m.csize * 3 / 4};
        for (u32 at : places) {
            SCOPED_TRACE(at);
            Bytes bad = zip;
            bad[m.dataOffset + at] ^= 0x5A;
            CZipDecoder dec;
            Bytes out;
            EXPECT_EQ(Extract(dec, bad, m, &out), VL_ERR_ZIP_DATA);
        }
    }
}

// Random corruptions (bounded count, fixed seed): flipped bits, random bytes,
// zeroed and 0xFF runs, and a random cut. Any answer but a crash, a hang or a
// write past the buffer is acceptable; run in the sanitizer tree this is where
// memory faults show.
TEST(ZipDecompDamage, RandomCorruptionsNeverCrash)
{
    REQUIRE_TESTDATA();
    std::mt19937 rng(20240613);
    int damaged = 0;
    int runs = 0;
    for (const MethodSample& s : kMethodSamples) {
        SCOPED_TRACE(std::string(s.archive) + " " + s.member);
        Bytes zip;
        Member m;
        ASSERT_TRUE(LoadMember(s, &zip, &m));
        // Only the member and a little of what follows it, so corruptions
        // land in its data.
        u64 end = std::min<u64>(zip.size(), m.dataOffset + m.csize + 64);
        Bytes base(zip.begin(), zip.begin() + static_cast<long>(end));
        CZipDecoder dec;
        for (int iter = 0; iter < 60; ++iter) {
            Bytes bad = base;
            u32 edits = 1 + rng() % 8;
            for (u32 e = 0; e < edits; ++e) {
                u64 at = m.dataOffset + rng() % m.csize;
                switch (rng() % 4) {
                case 0:
                    bad[at] ^= static_cast<u8>(1u << (rng() % 8));
                    break;
                case 1:
                    bad[at] = static_cast<u8>(rng());
                    break;
                case 2:
                    std::memset(&bad[at], 0, std::min<u64>(16, bad.size() - at));
                    break;
                default:
                    std::memset(&bad[at], 0xFF, std::min<u64>(16, bad.size() - at));
                    break;
                }
            }
            u64 size = bad.size();
            if (rng() % 4 == 0)
                size = m.dataOffset + rng() % m.csize;
            Bytes out(m.usize + 16, 0xA5);
            ZipMemoryReader reader(bad.data(), size);
            VlErrorCode rc = dec.Decompress(&reader, m.dataOffset, m.method, m.flags, out.data(), m.usize);
            ASSERT_LE(dec.OutputCount(), m.usize);
            for (u32 i = m.usize; i < out.size(); ++i)
                ASSERT_EQ(out[i], 0xA5);
            ASSERT_TRUE(rc == VL_ERR_OK || rc == VL_ERR_ZIP_DATA) << rc;
            if (rc != VL_ERR_OK || Crc(out.data(), m.usize) != m.crc)
                ++damaged;
            ++runs;
        }
    }
    // Nearly every corruption must be noticed (a flip in stored data that
    // happens to cancel out is not expected at all).
    EXPECT_GE(damaged, runs - 2);
}

// A reader whose input cannot be had: stored data pass its error on; the
// other decoders report damage.
class FailingReader final : public ZipReader {
public:
    explicit FailingReader(const Bytes& data, u64 failAt) : m_data(data), m_failAt(failAt) {}
    u32 Window(u64 pos, const u8** data) override
    {
        if (pos >= m_failAt)
            return 0;
        *data = m_data.data() + pos;
        // Small windows, so the decoders cross many window edges.
        u64 n = std::min<u64>(m_failAt - pos, 7);
        return static_cast<u32>(n);
    }
    VlErrorCode LastError() const override { return VL_ERR_SHORT_READ; }

private:
    const Bytes& m_data;
    u64 m_failAt;
};

TEST(ZipDecompDamage, ReadFailures)
{
    REQUIRE_TESTDATA();
    for (const MethodSample& s : kMethodSamples) {
        SCOPED_TRACE(std::string(s.archive) + " " + s.member);
        Bytes zip;
        Member m;
        ASSERT_TRUE(LoadMember(s, &zip, &m));
        CZipDecoder dec;
        Bytes out(m.usize);
        // Whole member readable through 7-byte windows: decodes exactly.
        FailingReader whole(zip, zip.size());
        VlErrorCode rc = dec.Decompress(&whole, m.dataOffset, m.method, m.flags, out.data(), m.usize);
        EXPECT_EQ(rc, VL_ERR_OK);
        EXPECT_EQ(Crc(out.data(), m.usize), m.crc);
        // The read fails half way.
        std::fill(out.begin(), out.end(), 0);
        FailingReader half(zip, m.dataOffset + m.csize / 2);
        rc = dec.Decompress(&half, m.dataOffset, m.method, m.flags, out.data(), m.usize);
        if (m.method == 0)
            EXPECT_EQ(rc, VL_ERR_SHORT_READ);
        else if (m.method == 8 || m.method == 9)
            EXPECT_EQ(rc, VL_ERR_ZIP_DATA);
        else
            EXPECT_TRUE(rc == VL_ERR_ZIP_DATA || Crc(out.data(), m.usize) != m.crc);
    }
}

TEST(ZipDecompApi, RejectsWhatItCannotDecode)
{
    u8 data[16] = {};
    u8 out[16];
    ZipMemoryReader reader(data, sizeof(data));
    CZipDecoder dec;
    const u16 noDecoder[] = {7, 10, 12, 14, 98, 99};
    for (u16 method : noDecoder)
        EXPECT_EQ(dec.Decompress(&reader, 0, method, 0, out, sizeof(out)), VL_ERR_INVALID) << method;
    EXPECT_EQ(dec.Decompress(&reader, 0, 0, 0, nullptr, sizeof(out)), VL_ERR_INVALID);
    EXPECT_EQ(dec.Decompress(nullptr, 0, 0, 0, out, sizeof(out)), VL_ERR_INVALID);
    // Stored data that end early are not a failure by themselves.
    EXPECT_EQ(dec.Decompress(&reader, 10, 0, 0, out, sizeof(out)), VL_ERR_OK);
    EXPECT_EQ(dec.OutputCount(), 6u);
    EXPECT_EQ(dec.Decompress(&reader, 100, 0, 0, out, sizeof(out)), VL_ERR_OK);
    EXPECT_EQ(dec.OutputCount(), 0u);
}

} // namespace
