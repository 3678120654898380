/*
 * Compares the CRC-32, CRC-16 and word-sum functions with fixed vectors, with zlib and with
 * external tools. Inputs come from a seeded generator, so a failing length can be repeated. zlib
 * serves as the reference for the CRC-32 modes, the lookup table, the two computing paths and
 * piecewise updates. The tool tests write the bytes to a temporary file, run a command on it and
 * compare the printed text; they skip when the tool is not there.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vl_checksum.h"

namespace {

std::vector<u8> RandomBytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (u8& b : v)
        b = static_cast<u8>(rng());
    return v;
}

// The start value and the result are finished CRCs, as zlib's crc32 takes and returns them. To
// start from a raw register value, callers pass its complement and complement the answer.
u32 ZlibCrc(u32 start, const std::vector<u8>& d)
{
    if (d.empty())
        return start;  // zlib answers 0 for the null data of an empty vector
    return static_cast<u32>(crc32(start, d.data(), static_cast<uInt>(d.size())));
}

// Output of a shell command, or "" when it cannot run.
std::string RunCommand(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // The exit status is dropped, so callers can judge a command by its text alone.
    pclose(f);
    return out;
}

// Holds data in a file for the tools to read and unlinks it at the end of the scope. The path
// stays empty when the file could not be created, so callers check it first.
class TempFile {
public:
    explicit TempFile(const std::vector<u8>& data)
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/vl_checksum_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            size_t off = 0;
            // write may take fewer bytes than asked; the loop goes on from where it stopped.
            while (off < data.size()) {
                ssize_t w = write(fd, data.data() + off, data.size() - off);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
            close(fd);
        }
    }
    ~TempFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Leading zeros are kept, so the text can be compared directly with the digits a tool prints.
std::string Hex8(u32 v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

TEST(Checksum, KnownVectors)
{
    const char* d = "123456789";
    EXPECT_EQ(ChecksumCrc32(d, 9, 0), 0x10F85E79u);
    EXPECT_EQ(ChecksumCrc32(d, 9, 1), 0xCBF43926u);
    // Mode 2 is mode 1 without the final inversion: ~0xCBF43926 is 0x340BC6D9.
    EXPECT_EQ(ChecksumCrc32(d, 9, 2), 0x340BC6D9u);
    EXPECT_EQ(ChecksumCrc32(d, 9, 7), 0x10F85E79u);  // unlisted modes behave as mode 0
    EXPECT_EQ(ChecksumCrc16(d, 9), 0xBB3Du);
    // Little-endian words plus the ninth byte: 0x34333231 + 0x38373635 + 0x39 = 0x6C6A689F.
    EXPECT_EQ(ChecksumWordSum(d, 9), 0x6C6A689Fu);
    const u8 five[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ChecksumWordSum(five, 5), 0x04030206u);
}

TEST(Checksum, EmptyAndNullInput)
{
    EXPECT_EQ(ChecksumCrc32("", 0, 1), 0u);
    EXPECT_EQ(ChecksumCrc32("", 0, 2), 0xFFFFFFFFu);
    // With no bytes, mode 0 gives back the register value it starts from.
    EXPECT_EQ(ChecksumCrc32("", 0, 0), 0x4F3D810Au);
    // A null pointer with a nonzero length counts as no data: the running value comes back
    // unchanged.
    EXPECT_EQ(Crc32Update(nullptr, 10, 0x12345678u), 0x12345678u);
    EXPECT_EQ(ChecksumCrc16(nullptr, 10), 0u);
    EXPECT_EQ(ChecksumWordSum(nullptr, 10), 0u);
}

TEST(Checksum, WordSumRemainders)
{
    const u8 d[] = {0x10, 0x20, 0x30, 0x40, 0xAA, 0xBB, 0xCC};
    const u32 word = 0x40302010u;
    EXPECT_EQ(ChecksumWordSum(d, 4), word);
    EXPECT_EQ(ChecksumWordSum(d, 5), word + 0xAAu);
    EXPECT_EQ(ChecksumWordSum(d, 6), word + 0xBBAAu);
    // Three left-over bytes form the little-endian value 0xCCBBAA, so the sum is 0x40FCDBBA.
    EXPECT_EQ(ChecksumWordSum(d, 7), word + 0xCC * 65536u + 0xBBAAu);
    const u8 ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    EXPECT_EQ(ChecksumWordSum(ff, 9), 0xFFFFFFFEu + 2u);  // wraps mod 2^32
}

TEST(Checksum, TableIsZlibs)
{
    const z_crc_t* z = get_crc_table();
    const u32* t = Crc32Table();
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], static_cast<u32>(z[i])) << i;
}

TEST(Checksum, Crc32ModesAgainstZlib)
{
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; ++n)
        sizes.push_back(n);
    sizes.push_back(3000001);
    for (size_t n : sizes) {
        const std::vector<u8> d = RandomBytes(n, static_cast<u32>(n) * 7919u + 1);
        const u32 z = ZlibCrc(0, d);
        EXPECT_EQ(ChecksumCrc32(d.data(), d.size(), 1), z) << n;
        EXPECT_EQ(ChecksumCrc32(d.data(), d.size(), 2), ~z) << n;
        // zlib inverts the start value on entry and the result on exit. Complementing both cancels
        // that and leaves the raw register, started here at 0x4F3D810A.
        EXPECT_EQ(ChecksumCrc32(d.data(), d.size(), 0), ~ZlibCrc(~0x4F3D810Au, d)) << n;
    }
}

// The folding path takes whole blocks of 16 from any address and leaves
// the tail to zlib: every length around the block and lane sizes, at every
// alignment, on both paths, against zlib itself.
TEST(Checksum, Crc32FoldingAndPortablePathsAgreeWithZlib)
{
    if (!Crc32Carryless())
        std::printf("this processor has no PCLMULQDQ and SSE4.1: only the portable path is compared\n");
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    for (size_t n : {1023, 1024, 1025, 4096 + 7, 65536 + 48, 1000003})
        sizes.push_back(n);
    // The 16 spare bytes let the longest length start at offsets up to 15 and still end inside the
    // buffer.
    const std::vector<u8> all = RandomBytes(1000003 + 16, 99);
    std::mt19937 rng(5);
    for (const bool portable : {false, true}) {
        Crc32ForcePortable(portable);
        for (size_t n : sizes) {
            // Short lengths run at 16 successive offsets, long ones only at 0, 5, 10 and 15 to
            // save time.
            for (size_t at = 0; at < 16; at += (n > 300 ? 5 : 1)) {
                const std::vector<u8> d(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
                const u32 seed = static_cast<u32>(rng());
                ASSERT_EQ(Crc32Update(all.data() + at, n, seed), ~ZlibCrc(~seed, d))
                    << "portable " << portable << " length " << n << " at " << at;
                ASSERT_EQ(ChecksumCrc32(all.data() + at, n, 1), ZlibCrc(0, d));
            }
        }
    }
    // The path choice outlives the calls above, so it is put back for the tests that follow.
    Crc32ForcePortable(false);
}

TEST(Checksum, Crc32UpdateInPiecesIsTheRawRegister)
{
    const std::vector<u8> d = RandomBytes(100000, 42);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const u32 seed = static_cast<u32>(rng());
        // The running value is zlib's without its two inversions.
        EXPECT_EQ(Crc32Update(d.data(), d.size(), seed), ~ZlibCrc(~seed, d));
        u32 crc = Crc32Init(1);
        size_t off = 0;
        while (off < d.size()) {
            // A piece may be empty, which must leave the register as it was.
            size_t n = rng() % 5000;
            if (n > d.size() - off)
                n = d.size() - off;
            crc = Crc32Update(d.data() + off, n, crc);
            off += n;
        }
        EXPECT_EQ(Crc32Final(crc, 1), ZlibCrc(0, d));
    }
}

TEST(Checksum, Crc16PiecesAndWordSumPieces)
{
    const std::vector<u8> d = RandomBytes(4099, 3);
    u16 c = 0;
    c = Crc16Update(d.data(), 1000, c);
    c = Crc16Update(d.data() + 1000, d.size() - 1000, c);
    EXPECT_EQ(c, ChecksumCrc16(d.data(), d.size()));
    // The running sum does not record a position within a word, so the first piece has to be a
    // multiple of four bytes. The CRC-16 cut above has no such limit.
    u32 s = WordSumUpdate(d.data(), 1024, 0);
    s = WordSumUpdate(d.data() + 1024, d.size() - 1024, s);
    EXPECT_EQ(s, ChecksumWordSum(d.data(), d.size()));
}

TEST(Checksum, Crc16AgainstPythonCrcmod)
{
    if (RunCommand("/usr/bin/python3 -c 'import crcmod.predefined' 2>/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "python3-crcmod is not installed";
    for (size_t n : {size_t(1), size_t(2), size_t(77), size_t(3000001)}) {
        const std::vector<u8> d = RandomBytes(n, static_cast<u32>(n) + 11);
        TempFile f(d);
        ASSERT_FALSE(f.path().empty());
        const std::string py = RunCommand("/usr/bin/python3 -c \"import sys,crcmod.predefined;"
                                   "print('%04x' % crcmod.predefined.mkCrcFun('crc-16')(open(sys.argv[1],'rb').read()))\" " +
                                   f.path());
        // Four digits, the newline that Python's print adds and the terminating zero fit in 8.
        char want[8];
        std::snprintf(want, sizeof want, "%04x\n", ChecksumCrc16(d.data(), d.size()));
        EXPECT_EQ(py, want) << n;
    }
}

TEST(Checksum, Crc32AgainstWholeFileTools)
{
    const std::vector<u8> d = RandomBytes(3000001, 99);
    TempFile f(d);
    ASSERT_FALSE(f.path().empty());
    const std::string ours = Hex8(ChecksumCrc32(d.data(), d.size(), 1));
    // One tool is enough for the test to count; it skips only when both printed nothing.
    bool ran = false;
    const std::string rh = RunCommand("rhash --crc32 --printf='%c' " + f.path() + " 2>/dev/null");
    if (!rh.empty()) {
        ran = true;
        EXPECT_EQ(rh, ours) << "rhash";
    }
    const std::string cr = RunCommand("crc32 " + f.path() + " 2>/dev/null");
    if (!cr.empty()) {
        ran = true;
        // Only the eight digits are compared, because this tool's output goes on after them.
        EXPECT_EQ(cr.substr(0, 8), ours) << "crc32 (libarchive-zip-perl)";
    }
    if (!ran)
        GTEST_SKIP() << "neither rhash nor crc32 is installed";
}
