// Inflate against zlib and against its own checked loop. Streams that zlib
// makes at every level and strategy (and small windows, flushes, stored
// blocks) must come out as their plain bytes; corrupted ones must fail as
// zlib fails on them, after the same output. The input is read three ways:
// in one piece (the fast loop decodes nearly everything), in windows too
// short for the fast loop (the checked loop decodes everything), and in
// windows of random sizes (the two take turns at every window end): all
// three give the same result, reason, count and bytes. Every window and the
// output are heap blocks of their exact size, so that the sanitizer build
// catches a read or a write past one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zip_decomp.h"
#include "zip_test_files.h"

namespace {

typedef std::vector<u8> Bytes;

// ---------------------------------------------------------------------------
// Inputs

enum Kind { TEXT, CODE, NOISE, RUNS, PERIODIC, MIXED, KIND_COUNT };
const char* const kKindNames[KIND_COUNT] = {"text", "code", "noise", "runs", "periodic", "mixed"};

void AppendText(Bytes& d, std::mt19937& rng, size_t n)
{
    static const char* words[] = {"the ",      "of ",     "and ",    "message ", "virus ",  "scanner ",
                                  "archive ",  "member ", "please ", "\r\n",     "<p>",     "</p>\r\n",
                                  "Subject: ", "From: ",  "2024 ",   "payment ", "report ", "attached "};
    const size_t count = sizeof(words) / sizeof(words[0]);
    const size_t end = d.size() + n;
    while (d.size() < end) {
        const char* s = words[std::min<size_t>(count - 1, (rng() % count) * (rng() % count) / count)];
        d.insert(d.end(), s, s + std::strlen(s));
    }
    d.resize(end);
}

void AppendCode(Bytes& d, std::mt19937& rng, size_t n)
{
    static const u8 ops[] = {0x55, 0x89, 0x8B, 0xE8, 0x83, 0xC3, 0x50, 0x5D, 0x74, 0x75, 0xFF, 0x31, 0x00};
    const size_t end = d.size() + n;
    while (d.size() < end) {
        d.push_back(ops[rng() % sizeof(ops)]);
        for (u32 k = rng() % 5; k != 0; --k)
            d.push_back(static_cast<u8>(rng() % 4 ? rng() % 16 : rng()));
    }
    d.resize(end);
}

// Runs of one byte and patterns of period 2 to 16, long and short: matches
// at the distances below 8 that the fast loop copies apart.
void AppendPeriodic(Bytes& d, std::mt19937& rng, size_t n, bool runs)
{
    const size_t end = d.size() + n;
    while (d.size() < end) {
        const u32 period = runs ? 1 : 2 + rng() % 15;
        u8 unit[16];
        for (u32 k = 0; k < period; ++k)
            unit[k] = static_cast<u8>(rng() % 4 ? 'a' + rng() % 4 : rng());
        const size_t len = rng() % 3 ? 3 + rng() % 24 : 200 + rng() % 2000;
        for (size_t k = 0; k < len; ++k)
            d.push_back(unit[k % period]);
        d.push_back(static_cast<u8>(rng()));
    }
    d.resize(end);
}

Bytes MakeData(Kind kind, size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    Bytes d;
    d.reserve(n + 4096);
    switch (kind) {
    case TEXT:
        AppendText(d, rng, n);
        break;
    case CODE:
        AppendCode(d, rng, n);
        break;
    case NOISE:
        while (d.size() < n)
            d.push_back(static_cast<u8>(rng()));
        break;
    case RUNS:
    case PERIODIC:
        AppendPeriodic(d, rng, n, kind == RUNS);
        break;
    default:
        while (d.size() < n) {
            const size_t part = std::min<size_t>(n - d.size(), 64 + rng() % 6000);
            switch (rng() % 5) {
            case 0:
                AppendText(d, rng, part);
                break;
            case 1:
                AppendCode(d, rng, part);
                break;
            case 2:
                AppendPeriodic(d, rng, part, rng() % 2 == 0);
                break;
            case 3:
                for (size_t k = 0; k < part; ++k)
                    d.push_back(static_cast<u8>(rng()));
                break;
            default:
                if (d.size() > 100) {
                    // A repeat from far back, beyond the window at times.
                    const size_t from = rng() % d.size();
                    for (size_t k = 0; k < part; ++k)
                        d.push_back(d[from + k]);
                }
                break;
            }
        }
        break;
    }
    d.resize(n);
    return d;
}

// How zlib is asked to compress.
struct Config {
    int level;
    int strategy;
    int windowBits;  // 9 to 15
    int memLevel;
    size_t flushEvery;  // 0: one deflate call; else a full flush after each such piece
};

std::string Describe(const Config& c)
{
    static const char* strategies[] = {"default", "filtered", "huffman-only", "rle", "fixed"};
    char b[128];
    std::snprintf(b, sizeof(b), "level %d, %s, window 2^%d, memLevel %d, flush every %zu", c.level,
                  strategies[c.strategy], c.windowBits, c.memLevel, c.flushEvery);
    return b;
}

Bytes ZlibDeflate(const Bytes& in, const Config& c)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (deflateInit2(&zs, c.level, Z_DEFLATED, -c.windowBits, c.memLevel, c.strategy) != Z_OK)
        return Bytes();
    Bytes out(deflateBound(&zs, in.size()) + 64 + (c.flushEvery ? in.size() / c.flushEvery * 16 + 16 : 0));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    int rc = Z_OK;
    do {
        const size_t piece = c.flushEvery ? std::min(c.flushEvery, in.size() - at) : in.size() - at;
        zs.next_in = const_cast<Bytef*>(in.data() + at);
        zs.avail_in = static_cast<uInt>(piece);
        at += piece;
        rc = deflate(&zs, at == in.size() ? Z_FINISH : Z_FULL_FLUSH);
    } while (rc == Z_OK && at < in.size());
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : Bytes();
}

// ---------------------------------------------------------------------------
// Decoding

// Hands the input out in windows, each a fresh heap copy of its exact size.
// maxWindow 0: one window for everything.
class WindowReader final : public ByteReader {
public:
    WindowReader(const Bytes& data, u32 maxWindow, u32 seed) : m_data(data), m_max(maxWindow), m_rng(seed) {}
    u32 Window(u64 pos, const u8** data) override
    {
        if (pos >= m_data.size())
            return 0;
        u64 n = m_data.size() - pos;
        if (m_max != 0)
            n = std::min<u64>(n, 1 + m_rng() % m_max);
        m_copy.reset(new u8[n]);
        std::memcpy(m_copy.get(), m_data.data() + pos, n);
        *data = m_copy.get();
        return static_cast<u32>(n);
    }
    VlErrorCode LastError() const override { return VL_ERR_OK; }

private:
    const Bytes& m_data;
    u32 m_max;
    std::mt19937 m_rng;
    std::unique_ptr<u8[]> m_copy;
};

struct Outcome {
    VlErrorCode rc = VL_ERR_OK;
    InflateReason reason = INFLATE_OK;
    Bytes out;  // the bytes delivered (OutputCount of them)
};

bool operator==(const Outcome& a, const Outcome& b)
{
    return a.rc == b.rc && a.reason == b.reason && a.out == b.out;
}

// The three ways of reading the input.
enum Reading { ONE_PIECE, SHORT_WINDOWS, RANDOM_WINDOWS };

Outcome Ours(CZipDecoder& dec, const Bytes& stream, u32 size, Reading how, u16 method = 8)
{
    // Windows of up to 15 bytes keep the fast loop out (it needs 16).
    WindowReader reader(stream,
                        how == ONE_PIECE       ? 0
                        : how == SHORT_WINDOWS ? 15
                                               : 400,
                        static_cast<u32>(stream.size() * 31 + size));
    std::unique_ptr<u8[]> buffer(new u8[size ? size : 1]);
    Outcome o;
    o.rc = dec.Decompress(&reader, 0, method, 0, buffer.get(), size);
    o.reason = dec.LastInflateReason();
    const u32 n = std::min(dec.OutputCount(), size);
    o.out.assign(buffer.get(), buffer.get() + n);
    return o;
}

struct ZlibOutcome {
    int status = Z_OK;    // Z_STREAM_END, Z_DATA_ERROR or Z_BUF_ERROR
    std::string message;  // with Z_DATA_ERROR
    bool inputLeft = false;
    Bytes out;
};

ZlibOutcome Zlib(const Bytes& stream, u32 size, int windowBits = 15)
{
    ZlibOutcome z;
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, -windowBits) != Z_OK) {
        z.status = Z_MEM_ERROR;
        return z;
    }
    Bytes in = stream;
    z.out.resize(size + 1);  // never empty: zlib refuses a null output pointer
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = z.out.data();
    zs.avail_out = size;
    z.status = inflate(&zs, Z_FINISH);
    if (z.status == Z_DATA_ERROR && zs.msg)
        z.message = zs.msg;
    z.inputLeft = zs.avail_in != 0;
    z.out.resize(zs.total_out);
    inflateEnd(&zs);
    return z;
}

// The three readings agree, and answer the first of them.
Outcome OursEveryWay(CZipDecoder& dec, const Bytes& stream, u32 size, u16 method = 8)
{
    const Outcome whole = Ours(dec, stream, size, ONE_PIECE, method);
    const Outcome checked = Ours(dec, stream, size, SHORT_WINDOWS, method);
    const Outcome mixed = Ours(dec, stream, size, RANDOM_WINDOWS, method);
    EXPECT_TRUE(whole == checked) << "one piece: " << InflateReasonText(whole.reason) << " after "
                                  << whole.out.size()
                                  << " bytes; short windows: " << InflateReasonText(checked.reason) << " after "
                                  << checked.out.size();
    EXPECT_TRUE(whole == mixed) << "one piece: " << InflateReasonText(whole.reason) << " after "
                                << whole.out.size()
                                << " bytes; random windows: " << InflateReasonText(mixed.reason) << " after "
                                << mixed.out.size();
    return whole;
}

std::vector<Config> Configs()
{
    std::vector<Config> configs;
    for (int level : {0, 1, 6, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            if (level == 0 && strategy != Z_DEFAULT_STRATEGY)
                continue;  // stored blocks whatever the strategy
            configs.push_back({level, strategy, 15, 8, 0});
            if (level != 0)
                configs.push_back({level, strategy, 9, 1 + level % 9, 0});
        }
    configs.push_back({6, Z_DEFAULT_STRATEGY, 15, 9, 4096});
    configs.push_back({9, Z_DEFAULT_STRATEGY, 12, 8, 333});
    return configs;
}

// Sizes around the fast loop's limits, and larger ones.
const size_t kSizes[] = {0, 1, 7, 258, 259, 300, 4000, 40000, 150000};

TEST(InflateDiff, ZlibStreamsComeOutWhole)
{
    CZipDecoder dec;
    u32 streams = 0;
    size_t bytes = 0;
    u32 seed = 1;
    for (const Config& c : Configs()) {
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            for (size_t size : kSizes) {
                // The largest sizes for a few kinds only: enough long
                // streams without making the test slow.
                if (size > 40000 && (kind + c.level + c.strategy) % 3 != 0)
                    continue;
                const Bytes plain = MakeData(static_cast<Kind>(kind), size, ++seed);
                const Bytes stream = ZlibDeflate(plain, c);
                ASSERT_FALSE(stream.empty()) << Describe(c);
                SCOPED_TRACE(Describe(c) + ", " + kKindNames[kind] + ", " + std::to_string(size) + " bytes");
                const Outcome o = OursEveryWay(dec, stream, static_cast<u32>(size));
                EXPECT_EQ(o.rc, VL_ERR_OK) << InflateReasonText(o.reason);
                EXPECT_TRUE(o.out == plain);
                ++streams;
                bytes += size;
            }
        }
    }
    std::printf("compared %u zlib streams (%zu bytes) against their plain bytes, three readings each\n", streams,
                bytes);
}

// One corruption of a stream: bits flipped, a byte overwritten, bytes cut
// off the end, or all of these near the start where the block headers are.
Bytes Corrupt(const Bytes& stream, std::mt19937& rng, u32 which)
{
    Bytes b = stream;
    if (b.empty())
        return b;
    switch (which % 4) {
    case 0:
        for (u32 k = 1 + rng() % 3; k != 0; --k)
            b[rng() % b.size()] ^= static_cast<u8>(1u << (rng() % 8));
        break;
    case 1:
        b[rng() % b.size()] = static_cast<u8>(rng());
        break;
    case 2:
        b.resize(rng() % b.size());
        break;
    default:
        b[rng() % std::min<size_t>(b.size(), 48)] ^= static_cast<u8>(1u << (rng() % 8));
        if (rng() % 2)
            b.resize(b.size() - rng() % std::min<size_t>(b.size(), 8));
        break;
    }
    return b;
}

// Whether zlib's message names the check that failed for us (the texts are
// zlib's where zlib makes the same check).
bool SameCodeCheck(const std::string& zlibMessage, InflateReason ours)
{
    return zlibMessage == InflateReasonText(ours);
}

TEST(InflateDiff, CorruptedStreamsFailAsZlibFails)
{
    CZipDecoder dec;
    std::mt19937 rng(77);
    u32 seed = 1000;
    u32 cases = 0, zlibEnded = 0, sameCodeError = 0, sameHeaderError = 0, reachedBefore = 0, inputOrRoom = 0;
    u32 otherChecks = 0;
    for (const Config& c : Configs()) {
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            for (size_t size : {300, 4000, 40000}) {
                const Bytes plain = MakeData(static_cast<Kind>(kind), size, ++seed);
                const Bytes stream = ZlibDeflate(plain, c);
                for (u32 k = 0; k < 12; ++k) {
                    const Bytes bad = Corrupt(stream, rng, k);
                    // Now and then a member announced shorter than it is.
                    u32 announced = static_cast<u32>(size);
                    if (k % 5 == 4)
                        announced -= 1 + rng() % 300;
                    SCOPED_TRACE(Describe(c) + ", " + kKindNames[kind] + ", corruption " + std::to_string(k) +
                                 ", " + std::to_string(bad.size()) + " bytes of stream");
                    const Outcome o = OursEveryWay(dec, bad, announced);
                    const ZlibOutcome z = Zlib(bad, announced);
                    ++cases;

                    // The bytes both delivered are the same.
                    const size_t common = std::min(o.out.size(), z.out.size());
                    ASSERT_TRUE(std::equal(o.out.begin(), o.out.begin() + common, z.out.begin()))
                        << "ours: " << o.out.size() << " bytes, " << InflateReasonText(o.reason)
                        << "; zlib: " << z.out.size() << " bytes, status " << z.status << " " << z.message;

                    if (z.status == Z_STREAM_END) {
                        // zlib found a whole stream: so do we, byte for byte.
                        EXPECT_EQ(o.rc, VL_ERR_OK) << InflateReasonText(o.reason);
                        EXPECT_EQ(o.out.size(), z.out.size());
                        ++zlibEnded;
                    } else if (z.status == Z_BUF_ERROR) {
                        // Cut short, or more output than announced.
                        EXPECT_EQ(o.rc, VL_ERR_ZIP_DATA);
                        ++inputOrRoom;
                    } else if (z.message == "invalid literal/length code" ||
                               z.message == "invalid distance code") {
                        // A bad code inside a block: the same failure after
                        // the same output. Only where we refused the block's
                        // code lengths outright, which zlib leaves until a
                        // missing code is used (an empty or a one-code
                        // alphabet), do we stop earlier.
                        ASSERT_EQ(z.status, Z_DATA_ERROR);
                        if (SameCodeCheck(z.message, o.reason)) {
                            EXPECT_EQ(o.out.size(), z.out.size());
                            ++sameCodeError;
                        } else {
                            EXPECT_TRUE(o.reason == INFLATE_BAD_DISTANCES ||
                                        o.reason == INFLATE_BAD_LITERAL_LENGTHS)
                                << z.message << " / " << InflateReasonText(o.reason);
                            EXPECT_LE(o.out.size(), z.out.size());
                            ++otherChecks;
                        }
                    } else if (z.message == "invalid distance too far back") {
                        // zlib stops at a match reaching before the first
                        // byte; we stop there only beyond the window, or
                        // when the match passes the announced size, and read
                        // zeros for it otherwise.
                        ASSERT_EQ(z.status, Z_DATA_ERROR);
                        if (o.out.size() == z.out.size()) {
                            EXPECT_TRUE(o.reason == INFLATE_DISTANCE_TOO_FAR || o.reason == INFLATE_OUTPUT_FULL)
                                << InflateReasonText(o.reason);
                            sameCodeError += o.reason == INFLATE_DISTANCE_TOO_FAR;
                        } else {
                            EXPECT_GT(o.out.size(), z.out.size());
                            ++reachedBefore;
                        }
                    } else {
                        // A block header zlib refuses: ours refuses it too,
                        // after the same output, or makes its checks in
                        // another order, or goes on (an incomplete distance
                        // code, which we accept), with the same bytes up to
                        // where the two part.
                        ASSERT_EQ(z.status, Z_DATA_ERROR) << z.message;
                        if (SameCodeCheck(z.message, o.reason)) {
                            EXPECT_EQ(o.out.size(), z.out.size()) << z.message;
                            ++sameHeaderError;
                        } else {
                            ++otherChecks;
                        }
                    }
                }
            }
        }
    }
    std::printf("compared %u corrupted streams with zlib: %u whole for both, %u with the same bad code or "
                "distance and %u with the same bad block header after the same output, %u with zeros read before "
                "the first byte where zlib stops, %u cut short or too long for both, %u refused by different "
                "header checks\n",
                cases, zlibEnded, sameCodeError, sameHeaderError, reachedBefore, inputOrRoom, otherChecks);
}

// The deflate64 member of a ZIP archive that 7-Zip writes: its raw stream.
bool SevenZipDeflate64(const Bytes& plain, Bytes* stream)
{
    zip_test::ScratchDir dir("vl_inflate64");
    if (dir.Path().empty() || !zip_test::WriteFile(dir.Path() + "/plain.bin", plain))
        return false;
    const std::string zip = dir.Path() + "/d64.zip";
    Bytes listing;
    if (!zip_test::RunCapture("7z a -tzip -mm=Deflate64 -mx=9 '" + zip + "' '" + dir.Path() + "/plain.bin' 2>&1",
                              &listing))
        return false;
    Bytes a;
    if (!zip_test::ReadFile(zip, &a) || a.size() < 30 + 22)
        return false;
    auto le16 = [&](size_t at) { return static_cast<u32>(a[at] | a[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    // The end record (no comment), the one central record, the local header.
    const size_t end = a.size() - 22;
    if (le32(end) != 0x06054B50)
        return false;
    const size_t central = le32(end + 16);
    if (central + 46 > a.size() || le32(central) != 0x02014B50 || le16(central + 10) != 9 ||
        le32(central + 24) != plain.size())
        return false;
    const size_t local = le32(central + 42);
    const size_t data = local + 30 + le16(local + 26) + le16(local + 28);
    const size_t csize = le32(central + 20);
    if (local + 30 > a.size() || le32(local) != 0x04034B50 || data + csize > a.size())
        return false;
    stream->assign(a.begin() + data, a.begin() + data + csize);
    return true;
}

// Deflate64 (no zlib for it): lengths with 16 extra bits and distances past
// 32 KiB, from 7-Zip, come out whole; corrupted and cut, and announced too
// short, the three readings still agree.
TEST(InflateDiff, SevenZipDeflate64Streams)
{
    if (!zip_test::HaveTool("7z"))
        GTEST_SKIP() << "7z not installed";
    CZipDecoder dec;
    std::mt19937 rng(64);
    u32 streams = 0, corrupted = 0;
    for (u32 seed = 1; seed <= 3; ++seed) {
        Bytes plain = MakeData(MIXED, 150000, seed * 7);
        // Repeats longer than deflate's 258 bytes, from up to 64 KiB back.
        for (u32 k = 0; k < 40; ++k) {
            const size_t from = plain.size() - 1 - rng() % 65000;
            const size_t len = 259 + rng() % 3000;
            for (size_t i = 0; i < len; ++i)
                plain.push_back(plain[from + i]);
            plain.insert(plain.end(), rng() % 2000, static_cast<u8>(rng()));
        }
        Bytes stream;
        ASSERT_TRUE(SevenZipDeflate64(plain, &stream)) << "7z could not make a deflate64 member";
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome o = OursEveryWay(dec, stream, static_cast<u32>(plain.size()), 9);
        EXPECT_EQ(o.rc, VL_ERR_OK) << InflateReasonText(o.reason);
        EXPECT_TRUE(o.out == plain);
        ++streams;
        for (u32 k = 0; k < 40; ++k) {
            const Bytes bad = Corrupt(stream, rng, k);
            const u32 announced = static_cast<u32>(plain.size()) - (k % 3 == 2 ? rng() % 70000 : 0);
            OursEveryWay(dec, bad, announced, 9);
            ++corrupted;
        }
    }
    std::printf("compared %u deflate64 streams of 7z with their plain bytes and %u corrupted ones across the "
                "three readings\n",
                streams, corrupted);
}

// Deflate64 streams written here, with what no encoder at hand writes on
// purpose: lengths up to 65538 (code 285 and its 16 extra bits), distances
// up to 64 KiB (codes 30 and 31), matches at every short distance. Blocks
// are fixed, or dynamic with a skewed code that gives code 285 and the end
// of the block 15 bits (so a long length takes 31 bits). The plain bytes are
// the tokens applied.
class Deflate64Writer {
public:
    // The symbols of the skewed code, from 1 to 14 bits, then 285 and 256
    // with 15: a complete code.
    static constexpr u16 kSkewed[16] = {'a', 257, 'b', 258, 'c', 259, 'd', 260,
                                        'e', 261, 'f', 262, 263, 264, 285, 256};

    void FixedBlock(bool last)
    {
        Put(last ? 1 : 0, 1).Put(1, 2);
        u8 lengths[288];
        for (u32 i = 0; i < 288; ++i)
            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        Canonical(lengths, 288, m_lit);
        std::fill(lengths, lengths + 32, 5);
        Canonical(lengths, 32, m_dist);
        m_skewed = false;
    }
    void SkewedBlock(bool last)
    {
        Put(last ? 1 : 0, 1).Put(2, 2);
        Put(286 - 257, 5).Put(32 - 1, 5).Put(19 - 4, 4);
        // The code-length code: lengths 0 to 15, four bits each; no runs.
        static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (u8 sym : order)
            Put(sym < 16 ? 4 : 0, 3);
        u8 lengths[286 + 32] = {};
        for (u32 i = 0; i < 16; ++i)
            lengths[kSkewed[i]] = static_cast<u8>(i < 14 ? i + 1 : 15);
        std::fill(lengths + 286, lengths + 286 + 32, 5);
        for (u8 l : lengths)
            Code(l, 4);  // the code-length code's code of l is l itself
        Canonical(lengths, 286, m_lit);
        Canonical(lengths + 286, 32, m_dist);
        m_skewed = true;
    }
    bool Skewed() const { return m_skewed; }

    void Literal(u8 c)
    {
        Symbol(m_lit, c);
        m_plain.push_back(c);
    }
    // len 3 to 65538 (3 to 10 or 258 and up in a skewed block).
    void Match(u32 len, u32 distance)
    {
        if (len >= 258) {
            Symbol(m_lit, 285);
            Put(len - 3, 16);
        } else {
            static const u16 base[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                         27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
            u32 i = 27;
            while (base[i] > len)
                --i;
            Symbol(m_lit, 257 + i);
            Put(len - base[i], i < 8 ? 0 : (i - 4) / 4);
        }
        static const u32 dbase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                      49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                      2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
        u32 d = 31;
        while (dbase[d] > distance)
            --d;
        Symbol(m_dist, d);
        Put(distance - dbase[d], d < 4 ? 0 : (d - 2) / 2);
        for (u32 k = 0; k < len; ++k)
            m_plain.push_back(m_plain[m_plain.size() - distance]);
    }
    void EndBlock() { Symbol(m_lit, 256); }
    Bytes Done()
    {
        if (m_n != 0)
            m_out.push_back(static_cast<u8>(m_acc));
        return m_out;
    }
    const Bytes& Plain() const { return m_plain; }

private:
    struct Coded {
        u16 code;
        u8 len;
    };
    // The canonical code of n lengths.
    template <size_t N>
    static void Canonical(const u8* lengths, u32 n, Coded (&out)[N])
    {
        u32 count[16] = {}, next[16] = {};
        for (u32 i = 0; i < n; ++i)
            ++count[lengths[i]];
        count[0] = 0;
        for (u32 b = 1, code = 0; b < 16; ++b) {
            code = (code + count[b - 1]) << 1;
            next[b] = code;
        }
        for (u32 i = 0; i < N; ++i)
            out[i] = {0, 0};
        for (u32 i = 0; i < n; ++i)
            if (lengths[i] != 0)
                out[i] = {static_cast<u16>(next[lengths[i]]++), lengths[i]};
    }
    template <size_t N>
    void Symbol(const Coded (&table)[N], u32 sym)
    {
        ASSERT_NE(table[sym].len, 0) << "symbol " << sym << " has no code in this block";
        Code(table[sym].code, table[sym].len);
    }
    Deflate64Writer& Put(u32 value, u32 bits)
    {
        for (u32 k = 0; k < bits; ++k) {
            m_acc |= ((value >> k) & 1) << m_n;
            if (++m_n == 8) {
                m_out.push_back(static_cast<u8>(m_acc));
                m_acc = 0;
                m_n = 0;
            }
        }
        return *this;
    }
    void Code(u32 code, u32 len)
    {
        for (u32 k = len; k-- > 0;)
            Put((code >> k) & 1, 1);
    }
    Coded m_lit[288];
    Coded m_dist[32];
    bool m_skewed = false;
    Bytes m_out;
    Bytes m_plain;
    u32 m_acc = 0;
    u32 m_n = 0;
};

TEST(InflateDiff, Deflate64LongLengthsAndFarDistances)
{
    CZipDecoder dec;
    std::mt19937 rng(6464);
    u32 streams = 0;
    for (u32 round = 0; round < 4; ++round) {
        Deflate64Writer w;
        std::vector<std::pair<size_t, size_t>> longMatches;  // where a long match begins and ends
        for (u32 block = 0; block < 4; ++block) {
            if ((block + round) % 2)
                w.SkewedBlock(block == 3);
            else
                w.FixedBlock(block == 3);
            for (u32 t = 0; t < 2000; ++t) {
                const size_t have = w.Plain().size();
                const u32 pick = rng() % 64;
                if (have < 8 || pick < 20) {
                    w.Literal(static_cast<u8>(w.Skewed() ? 'a' + rng() % 6 : rng() % 3 ? 'a' + rng() % 8 : rng()));
                } else if (pick < 44) {
                    w.Match(3 + rng() % (w.Skewed() ? 8 : 14),
                            1 + rng() % std::min<size_t>(have, rng() % 2 ? 9 : 65536));
                } else if (pick < 62 && !w.Skewed()) {
                    w.Match(17 + rng() % 300, 1 + rng() % std::min<size_t>(have, 65536));
                } else {
                    const u32 len = rng() % 16 ? 259 + rng() % 2000 : 30000 + rng() % 35539;
                    longMatches.push_back({have, have + len});
                    w.Match(len, 1 + rng() % std::min<size_t>(have, 65536));
                }
            }
            w.EndBlock();
        }
        const Bytes stream = w.Done();
        const Bytes& plain = w.Plain();
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(plain.size()) + " bytes");
        const Outcome o = OursEveryWay(dec, stream, static_cast<u32>(plain.size()), 9);
        EXPECT_EQ(o.rc, VL_ERR_OK) << InflateReasonText(o.reason);
        EXPECT_TRUE(o.out == plain);
        ++streams;
        // Announced one byte short of a long match's end, and exactly at
        // it: the match is refused whole, or fits.
        for (size_t m = 0; m < longMatches.size(); m += longMatches.size() / 5 + 1) {
            const size_t begin = longMatches[m].first, end = longMatches[m].second;
            const Outcome cut = OursEveryWay(dec, stream, static_cast<u32>(end - 1), 9);
            EXPECT_EQ(cut.reason, INFLATE_OUTPUT_FULL);
            ASSERT_EQ(cut.out.size(), begin);
            EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.end(), plain.begin()));
            const Outcome fits = OursEveryWay(dec, stream, static_cast<u32>(end), 9);
            EXPECT_TRUE(fits.reason == INFLATE_OUTPUT_FULL || end == plain.size());
            EXPECT_GE(fits.out.size(), end);
            streams += 2;
        }
    }
    std::printf("compared %u deflate64 streams written here with their plain bytes, three readings each\n",
                streams);
}

}  // namespace
