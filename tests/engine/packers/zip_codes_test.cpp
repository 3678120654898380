// Inflate, deflate64, explode and unshrink on streams made here: by zlib, by
// the archivers zip and 7z, and by small test-side encoders for what the
// sample archives lack (deflate64 long lengths and far distances, implode with
// flag values 2 and 4, unshrink escapes). Each hand-made stream is checked
// with unzip and 7z before the decoders' output is compared.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zip_decomp.h"
#include "zip_test_files.h"

namespace {

typedef std::vector<u8> Bytes;

using zip_test::HaveTool;
using zip_test::ReadFile;
using zip_test::RunCapture;
using zip_test::ScratchDir;
using zip_test::WriteFile;

u32 Crc(const Bytes& b)
{
    return static_cast<u32>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// Least-significant-bit-first writer, as deflate and implode store bits.
class BitWriter {
public:
    void Bit(u32 b)
    {
        if (b & 1)
            m_cur |= static_cast<u8>(1u << m_n);
        if (++m_n == 8)
            Align();
    }
    void Bits(u32 v, u32 n)
    {
        for (u32 i = 0; i < n; ++i)
            Bit(v >> i);
    }
    // A Huffman code, first bit its most significant one; implode stores its
    // codes inverted.
    void Code(u32 code, u32 len, bool invert = false)
    {
        for (u32 i = len; i-- > 0;)
            Bit(((code >> i) & 1) ^ (invert ? 1 : 0));
    }
    void Align()
    {
        if (m_n != 0) {
            m_out.push_back(m_cur);
            m_cur = 0;
            m_n = 0;
        }
    }
    void Byte(u8 b) { m_out.push_back(b); }
    Bytes Finish()
    {
        Align();
        return m_out;
    }

private:
    Bytes m_out;
    u8 m_cur = 0;
    u32 m_n = 0;
};

// Canonical codes for a list of code lengths (RFC 1951, 3.2.2).
std::vector<u32> Canonical(const std::vector<u8>& lens)
{
    u32 count[17] = {};
    for (u8 l : lens)
        ++count[l];
    count[0] = 0;
    u32 next[17] = {};
    u32 code = 0;
    for (u32 b = 1; b <= 16; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    std::vector<u32> codes(lens.size());
    for (size_t i = 0; i < lens.size(); ++i)
        if (lens[i] != 0)
            codes[i] = next[lens[i]]++;
    return codes;
}

// Fixed-Huffman literal/length symbol.
void FixedSym(BitWriter& w, u32 sym)
{
    if (sym < 144)
        w.Code(0x30 + sym, 8);
    else if (sym < 256)
        w.Code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.Code(sym - 256, 7);
    else
        w.Code(0xC0 + sym - 280, 8);
}

// A one-member archive around a compressed stream.
Bytes MakeZip(const std::string& name, u16 method, u16 flags, const Bytes& plain, const Bytes& packed)
{
    Bytes z;
    auto put16 = [&](u32 v) {
        z.push_back(static_cast<u8>(v));
        z.push_back(static_cast<u8>(v >> 8));
    };
    auto put32 = [&](u32 v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    u32 crc = Crc(plain);
    u16 version = method == 9 ? 21 : (method == 8 ? 20 : 10);
    put32(0x04034B50);
    put16(version);
    put16(flags);
    put16(method);
    put16(0);
    put16(0x21);
    put32(crc);
    put32(static_cast<u32>(packed.size()));
    put32(static_cast<u32>(plain.size()));
    put16(static_cast<u32>(name.size()));
    put16(0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), packed.begin(), packed.end());
    u32 cdStart = static_cast<u32>(z.size());
    put32(0x02014B50);
    put16(version);
    put16(version);
    put16(flags);
    put16(method);
    put16(0);
    put16(0x21);
    put32(crc);
    put32(static_cast<u32>(packed.size()));
    put32(static_cast<u32>(plain.size()));
    put16(static_cast<u32>(name.size()));
    put16(0);
    put16(0);
    put16(0);
    put16(0);
    put32(0);
    put32(0);
    z.insert(z.end(), name.begin(), name.end());
    u32 cdSize = static_cast<u32>(z.size()) - cdStart;
    put32(0x06054B50);
    put16(0);
    put16(0);
    put16(1);
    put16(1);
    put32(cdSize);
    put32(cdStart);
    put16(0);
    return z;
}

// Decodes a raw stream (no archive around it) into exactly `size` bytes;
// damage when the decoder succeeds but the bytes are not `want`'s CRC.
VlErrorCode Decode(CZipDecoder& dec, const Bytes& stream, u16 method, u16 flags, u32 size, Bytes* out)
{
    out->assign(size, 0xEE);
    ZipMemoryReader reader(stream.data(), stream.size());
    return dec.Decompress(&reader, 0, method, flags, out->data(), size);
}

// Both archivers must pass the archive, or the fixture is not what it claims.
void ExpectToolsAccept(const Bytes& zip, const char* what)
{
    ScratchDir dir;
    std::string path = dir.Path() + "/fixture.zip";
    ASSERT_TRUE(WriteFile(path, zip));
    if (HaveTool("unzip")) {
        EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()), 0) << what << ": unzip -t";
    }
    if (HaveTool("7z")) {
        EXPECT_EQ(std::system(("7z t '" + path + "' >/dev/null 2>&1").c_str()), 0) << what << ": 7z t";
    }
}

// Data with long and short repeats, text and noise.
Bytes MixedData(u32 size, u32 seed)
{
    std::mt19937 rng(seed);
    const char* words[] = {"virus ", "scanner ", "mail ", "archive ", "member ", "deflate ", "window ", "\r\n"};
    Bytes d;
    while (d.size() < size) {
        switch (rng() % 4) {
        case 0:
            for (int i = 0; i < 20; ++i) {
                const char* wd = words[rng() % 8];
                d.insert(d.end(), wd, wd + std::strlen(wd));
            }
            break;
        case 1:
            for (int i = 0; i < 200; ++i)
                d.push_back(static_cast<u8>(rng()));
            break;
        case 2:
            if (d.size() > 1000) {
                u32 from = static_cast<u32>(rng() % (d.size() - 500));
                for (u32 i = 0; i < 300; ++i)
                    d.push_back(d[from + i]);
            }
            break;
        default:
            d.insert(d.end(), rng() % 600, static_cast<u8>(rng() % 3));
            break;
        }
    }
    d.resize(size);
    return d;
}

Bytes ZlibRaw(const Bytes& data, int level, int strategy)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// ---------------------------------------------------------------------------
// HuftBuild

TEST(ZipHuftBuild, ResultsAndDepths)
{
    struct Case {
        const char* what;
        std::vector<u8> lengths;
        u32 wish;
        int result;
        u32 bits;
    };
    std::vector<u8> eob(288, 0);
    eob[0] = 1;
    eob[256] = 2;
    eob[257] = 3;
    eob[258] = 3;
    std::vector<u8> shortest(10, 4);  // ten codes of 4 bits: incomplete
    const Case cases[] = {
        {"two codes of one bit", {1, 1}, 7, HUFT_COMPLETE, 1},
        {"one code of one bit", {1, 0}, 7, HUFT_INCOMPLETE, 1},
        {"three codes of one bit", {1, 1, 1}, 7, HUFT_OVERSUBSCRIBED, 0},
        {"a length above 16", {1, 17}, 7, HUFT_OVERSUBSCRIBED, 0},
        {"no code at all", {0, 0, 0}, 7, HUFT_INCOMPLETE, 0},
        {"depth raised to the shortest code", shortest, 2, HUFT_INCOMPLETE, 4},
        {"depth lowered to the longest code", {2, 2, 2, 3, 3}, 9, HUFT_COMPLETE, 3},
        {"depth no deeper than the end-of-block code", eob, 9, HUFT_COMPLETE, 2},
        {"16-bit codes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16}, 9, HUFT_COMPLETE, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HuftEntry* t = nullptr;
        u32 bits = c.wish;
        int r = CZipDecoder::HuftBuild(c.lengths.data(), static_cast<u32>(c.lengths.size()), 257, nullptr, nullptr,
                                       &t, &bits);
        EXPECT_EQ(r, c.result);
        if (r <= HUFT_INCOMPLETE) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(bits, c.bits);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        CZipDecoder::HuftFree(t);
    }
}

// ---------------------------------------------------------------------------
// Inflate

TEST(ZipInflate, ZlibStreamsOfEveryKind)
{
    const struct {
        const char* what;
        int level;
        int strategy;
    } modes[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY}, {"fast", 1, Z_DEFAULT_STRATEGY}, {"default", 6, Z_DEFAULT_STRATEGY},
        {"best", 9, Z_DEFAULT_STRATEGY},   {"fixed", 6, Z_FIXED},           {"huffman only", 6, Z_HUFFMAN_ONLY},
        {"rle", 6, Z_RLE},                 {"filtered", 9, Z_FILTERED},
    };
    std::mt19937 rng(7);
    Bytes noise(70000);
    for (u8& b : noise)
        b = static_cast<u8>(rng());
    const struct {
        const char* what;
        Bytes data;
    } inputs[] = {
        {"mixed 300 KiB", MixedData(300000, 1)},
        {"noise", noise},
        {"zeros", Bytes(200000, 0)},
        {"one byte", Bytes(1, 'x')},
    };
    CZipDecoder dec;  // one decoder for all: the fixed tables are reused
    for (const auto& in : inputs) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(in.what) + ", " + m.what);
            Bytes stream = ZlibRaw(in.data, m.level, m.strategy);
            Bytes out;
            ASSERT_EQ(Decode(dec, stream, 8, 0, static_cast<u32>(in.data.size()), &out), VL_ERR_OK);
            EXPECT_EQ(dec.OutputCount(), in.data.size());
            EXPECT_TRUE(out == in.data);
        }
    }
}

// Locates the one member of an archive the archivers wrote.
bool OnlyMember(const Bytes& z, u16* method, u64* dataOffset, u32* usize, u32* crc)
{
    if (z.size() < 30 || z[0] != 'P' || z[1] != 'K' || z[2] != 3 || z[3] != 4)
        return false;
    *method = static_cast<u16>(z[8] | (z[9] << 8));
    *crc = z[14] | (z[15] << 8) | (z[16] << 16) | (static_cast<u32>(z[17]) << 24);
    *usize = z[22] | (z[23] << 8) | (z[24] << 16) | (static_cast<u32>(z[25]) << 24);
    *dataOffset = 30 + (z[26] | (z[27] << 8)) + (z[28] | (z[29] << 8));
    return true;
}

// zip -9, 7-Zip's deflate and deflate64 over members larger than both
// windows, with repeats that reach back up to 64 KiB and long runs (deflate64
// lengths with 16 extra bits).
TEST(ZipInflate, ArchiverStreamsBeyondTheWindow)
{
    if (!HaveTool("zip") || !HaveTool("7z"))
        GTEST_SKIP() << "zip and 7z are needed";
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::mt19937 rng(3);
    Bytes a(48 * 1024);
    for (u8& b : a)
        b = static_cast<u8>(rng());
    Bytes data = a;
    for (u32 i = 0; i < 16 * 1024; ++i)
        data.push_back(static_cast<u8>(rng()));
    data.insert(data.end(), a.begin(), a.end());  // 64 KiB back
    data.insert(data.end(), 150000, 'A');          // runs far longer than 258
    Bytes text = MixedData(200000, 9);
    data.insert(data.end(), text.begin(), text.end());
    ASSERT_TRUE(WriteFile(dir.Path() + "/data.bin", data));

    const struct {
        const char* what;
        const char* cmd;
        u16 method;
    } makers[] = {
        {"zip -9", "cd '%s' && zip -q -9 out.zip data.bin", 8},
        {"7z deflate", "cd '%s' && 7z a -tzip -mm=Deflate -mx=9 out.zip data.bin >/dev/null", 8},
        {"7z deflate64", "cd '%s' && 7z a -tzip -mm=Deflate64 -mx=9 out.zip data.bin >/dev/null", 9},
        {"7z deflate64 fast", "cd '%s' && 7z a -tzip -mm=Deflate64 -mx=1 out.zip data.bin >/dev/null", 9},
    };
    CZipDecoder dec;
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        std::remove((dir.Path() + "/out.zip").c_str());
        char cmd[512];
        std::snprintf(cmd, sizeof(cmd), m.cmd, dir.Path().c_str());
        ASSERT_EQ(std::system(cmd), 0);
        Bytes z;
        ASSERT_TRUE(ReadFile(dir.Path() + "/out.zip", &z));
        u16 method;
        u64 off;
        u32 usize;
        u32 crc;
        ASSERT_TRUE(OnlyMember(z, &method, &off, &usize, &crc));
        ASSERT_EQ(method, m.method);
        ASSERT_EQ(usize, data.size());
        Bytes out(usize);
        ZipMemoryReader reader(z.data(), z.size());
        ASSERT_EQ(dec.Decompress(&reader, off, method, 0, out.data(), usize), VL_ERR_OK);
        EXPECT_EQ(Crc(out), crc);
        EXPECT_TRUE(out == data);
    }
}

// A deflate64 stream that uses what only deflate64 has: length code 285 with
// 16 extra bits (up to 65538 bytes, longer than the window) and distance codes
// 30 and 31 (up to 65536 bytes back), in a fixed-Huffman block behind a
// stored one.
struct Deflate64Fixture {
    Bytes stream;
    Bytes plain;
};

Deflate64Fixture MakeDeflate64Fixture()
{
    Deflate64Fixture f;
    std::mt19937 rng(64);
    BitWriter w;
    w.Bits(0, 1);
    w.Bits(0, 2);
    w.Align();
    const u32 stored = 60000;
    w.Bits(stored, 16);
    w.Bits(~stored & 0xFFFF, 16);
    for (u32 i = 0; i < stored; ++i) {
        u8 b = static_cast<u8>(rng());
        w.Byte(b);
        f.plain.push_back(b);
    }
    w.Bits(1, 1);
    w.Bits(1, 2);
    auto copy = [&](u32 lenExtra, u32 distCode, u32 distExtraBits, u32 distExtra, u32 distBase) {
        FixedSym(w, 285);
        w.Bits(lenExtra, 16);
        w.Code(distCode, 5);
        w.Bits(distExtra, distExtraBits);
        u32 len = 3 + lenExtra;
        u32 dist = distBase + distExtra;
        size_t from = f.plain.size() - dist;
        for (u32 i = 0; i < len; ++i)
            f.plain.push_back(f.plain[from + i]);
    };
    copy(40000, 0, 0, 0, 1);            // 40003 bytes, distance 1
    copy(65535, 30, 14, 1234, 32769);   // 65538 bytes, distance 34003
    copy(100, 31, 14, 16383, 49153);    // 103 bytes, distance 65536
    FixedSym(w, 'Z');
    f.plain.push_back('Z');
    FixedSym(w, 256);
    f.stream = w.Finish();
    return f;
}

TEST(ZipInflate, Deflate64LongLengthsAndFarDistances)
{
    Deflate64Fixture f = MakeDeflate64Fixture();
    ASSERT_GT(f.plain.size(), 65536u * 2);
    ExpectToolsAccept(MakeZip("d64.bin", 9, 0, f.plain, f.stream), "deflate64 fixture");

    CZipDecoder dec;
    Bytes out;
    ASSERT_EQ(Decode(dec, f.stream, 9, 0, static_cast<u32>(f.plain.size()), &out), VL_ERR_OK);
    EXPECT_TRUE(out == f.plain);
    // The same bits as plain deflate mean something else, and cannot match.
    VlErrorCode rc = Decode(dec, f.stream, 8, 0, static_cast<u32>(f.plain.size()), &out);
    EXPECT_TRUE(rc == VL_ERR_ZIP_DATA || Crc(out) != Crc(f.plain));
}

// Deflate and deflate64 members of one archive, both with fixed blocks, in
// turns on one decoder: each method keeps its own cached tables.
TEST(ZipInflate, DeflateAndDeflate64ShareOneDecoder)
{
    Deflate64Fixture f64 = MakeDeflate64Fixture();
    Bytes plain(5000, 'q');  // runs: zlib uses length code 285 = 258 here
    for (char c : {'a', 'b', 'c'})
        plain.push_back(static_cast<u8>(c));
    Bytes fixed = ZlibRaw(plain, 9, Z_FIXED);
    CZipDecoder dec;
    for (int round = 0; round < 2; ++round) {
        Bytes out;
        ASSERT_EQ(Decode(dec, fixed, 8, 0, static_cast<u32>(plain.size()), &out), VL_ERR_OK);
        EXPECT_TRUE(out == plain);
        ASSERT_EQ(Decode(dec, f64.stream, 9, 0, static_cast<u32>(f64.plain.size()), &out), VL_ERR_OK);
        EXPECT_TRUE(out == f64.plain);
    }
}

// Dynamic block header with a code-length code of the given lengths and the
// given sequence of code-length symbols (with their extra-bit values).
struct ClSym {
    u32 sym;
    u32 extra;
};

const u8 kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void DynamicHeader(BitWriter& w, u32 nlit, u32 ndist, const std::vector<u8>& clLens, const std::vector<ClSym>& seq)
{
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(nlit - 257, 5);
    w.Bits(ndist - 1, 5);
    w.Bits(19 - 4, 4);
    for (u32 i = 0; i < 19; ++i)
        w.Bits(clLens[kClOrder[i]], 3);
    std::vector<u32> codes = Canonical(clLens);
    for (const ClSym& s : seq) {
        w.Code(codes[s.sym], clLens[s.sym]);
        if (s.sym == 16)
            w.Bits(s.extra, 2);
        else if (s.sym == 17)
            w.Bits(s.extra, 3);
        else if (s.sym == 18)
            w.Bits(s.extra, 7);
    }
}

// Code-length code: lengths 0 to 15 with 4 bits each (complete), no repeats.
std::vector<u8> PlainClLens()
{
    std::vector<u8> cl(19, 0);
    for (u32 i = 0; i < 16; ++i)
        cl[i] = 4;
    return cl;
}

std::vector<ClSym> Literally(const std::vector<u8>& lens)
{
    std::vector<ClSym> seq;
    for (u8 l : lens)
        seq.push_back({l, 0});
    return seq;
}

// A dynamic block over the given code lengths whose body is `body`: symbols
// of the literal/length code, a distance symbol after each length symbol.
struct Sym {
    u32 lit;
    u32 dist;  // for length symbols; ~0 for none
};

Bytes DynamicBlock(const std::vector<u8>& litLens, const std::vector<u8>& distLens, const std::vector<Sym>& body,
                   const std::vector<u8>& clLens, const std::vector<ClSym>& seq)
{
    BitWriter w;
    DynamicHeader(w, static_cast<u32>(litLens.size()), static_cast<u32>(distLens.size()), clLens, seq);
    std::vector<u32> lc = Canonical(litLens);
    std::vector<u32> dc = Canonical(distLens);
    for (const Sym& s : body) {
        w.Code(lc[s.lit], litLens[s.lit]);
        if (s.dist != ~0u)
            w.Code(dc[s.dist], distLens[s.dist]);
    }
    return w.Finish();
}

Bytes DynamicBlock(const std::vector<u8>& litLens, const std::vector<u8>& distLens, const std::vector<Sym>& body)
{
    std::vector<u8> all = litLens;
    all.insert(all.end(), distLens.begin(), distLens.end());
    return DynamicBlock(litLens, distLens, body, PlainClLens(), Literally(all));
}

// 'a' (1 bit), end of block (2 bits), length 3 (2 bits): a complete code.
std::vector<u8> SmallLitLens(u32 nlit = 258)
{
    std::vector<u8> l(nlit, 0);
    l['a'] = 1;
    l[256] = 2;
    if (nlit > 257)
        l[257] = 2;
    return l;
}

TEST(ZipInflate, ValidCornerStreams)
{
    const u32 none = ~0u;
    struct Case {
        const char* what;
        Bytes stream;
        u16 method;
        std::string want;
    };
    std::vector<Case> cases;

    // An incomplete distance code (one code of one bit) is accepted.
    cases.push_back({"incomplete distance code",
                     DynamicBlock(SmallLitLens(), {1}, {{'a', none}, {257, 0}, {256, none}}), 8, "aaaa"});
    // An empty distance code is accepted when the block has no length codes.
    {
        std::vector<u8> lit(257, 0);
        lit['a'] = 1;
        lit[256] = 1;
        cases.push_back(
            {"empty distance code without lengths", DynamicBlock(lit, {0}, {{'a', none}, {'a', none}, {256, none}}), 8,
             "aa"});
    }
    // A repeat code 16 first repeats length 0.
    {
        std::vector<u8> cl(19, 0);
        for (u32 i = 0; i < 15; ++i)
            cl[i] = 4;  // 15/16
        cl[15] = 5;
        cl[16] = 5;  // + 2/32: complete
        std::vector<ClSym> seq = {{16, 3}};  // six zeros: symbols 0 to 5
        std::vector<u8> lit = SmallLitLens();
        for (u32 i = 6; i < lit.size(); ++i)
            seq.push_back({lit[i], 0});
        seq.push_back({1, 0});  // the distance code
        cases.push_back({"repeat code 16 first", DynamicBlock(lit, {1}, {{'a', none}, {256, none}}, cl, seq), 8, "a"});
    }
    // A copy from before the first byte of the member reads zeros.
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedSym(w, 'x');
        FixedSym(w, 257);  // length 3
        w.Code(4, 5);      // distance 5 + 1 extra bit
        w.Bits(1, 1);      // distance 6
        FixedSym(w, 256);
        cases.push_back({"distance before the start", w.Finish(), 8, std::string("x\0\0\0", 4)});
    }
    // Stored blocks of length 0 and a last stored block.
    {
        BitWriter w;
        for (int i = 0; i < 3; ++i) {
            w.Bits(0, 3);
            w.Align();
            w.Bits(0, 16);
            w.Bits(0xFFFF, 16);
        }
        w.Bits(1, 3);
        w.Align();
        w.Bits(2, 16);
        w.Bits(0xFFFD, 16);
        w.Byte('o');
        w.Byte('k');
        cases.push_back({"empty stored blocks", w.Finish(), 8, "ok"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZipDecoder dec;
        Bytes out;
        ASSERT_EQ(Decode(dec, c.stream, c.method, 0, static_cast<u32>(c.want.size()), &out), VL_ERR_OK);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    }
}

TEST(ZipInflate, InvalidStreamsAreDamage)
{
    const u32 none = ~0u;
    struct Case {
        const char* what;
        Bytes stream;
        u16 method;
    };
    std::vector<Case> cases;
    {
        BitWriter w;
        w.Bits(1, 3);
        w.Align();
        w.Bits(5, 16);
        w.Bits(0, 16);  // not the complement
        for (int i = 0; i < 5; ++i)
            w.Byte('s');
        cases.push_back({"stored length without its complement", w.Finish(), 8});
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(3, 2);
        w.Bits(0, 16);
        cases.push_back({"block type 3", w.Finish(), 8});
    }
    {
        std::vector<u8> lit(257, 8);  // 257 codes of 8 bits
        cases.push_back({"over-subscribed literal/length code", DynamicBlock(lit, {1}, {}), 8});
    }
    {
        std::vector<u8> lit(257, 9);  // 257 codes of 9 bits
        cases.push_back({"incomplete literal/length code", DynamicBlock(lit, {1}, {{256, none}}), 8});
    }
    {
        std::vector<u8> lit = SmallLitLens();
        lit[257] = 0;
        lit[256] = 1;
        cases.push_back({"empty distance code with a length code present",
                         DynamicBlock(lit, {0}, {{'a', none}, {256, none}}), 8});
    }
    {
        std::vector<u8> cl(19, 0);
        cl[1] = 2;
        cl[2] = 2;  // half the code space
        std::vector<u8> lit = SmallLitLens();
        cases.push_back({"incomplete code-length code", DynamicBlock(lit, {1}, {}, cl, {{1, 0}}), 8});
    }
    {
        std::vector<u8> cl = PlainClLens();
        cl[15] = 0;
        cl[18] = 4;  // 18 instead of 15: still 16 codes of 4 bits
        std::vector<u8> lit = SmallLitLens();
        std::vector<ClSym> seq;
        for (u8 l : lit)
            seq.push_back({l, 0});
        seq.push_back({18, 127});  // 138 zeros where one distance length is left
        cases.push_back({"repeat past HLIT + HDIST", DynamicBlock(lit, {1}, {}, cl, seq), 8});
    }
    for (u32 sym : {286u, 287u}) {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedSym(w, 'x');
        FixedSym(w, sym);
        w.Code(0, 5);
        FixedSym(w, 256);
        cases.push_back({sym == 286 ? "length code 286" : "length code 287", w.Finish(), 8});
        cases.push_back({sym == 286 ? "length code 286, deflate64" : "length code 287, deflate64", w.Finish(), 9});
    }
    for (u32 d : {30u, 31u}) {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedSym(w, 'x');
        FixedSym(w, 257);
        w.Code(d, 5);
        w.Bits(0, 14);
        FixedSym(w, 256);
        cases.push_back({d == 30 ? "distance code 30 in deflate" : "distance code 31 in deflate", w.Finish(), 8});
    }
    {
        BitWriter w;  // a block that is not the last, then nothing
        w.Bits(0, 1);
        w.Bits(1, 2);
        FixedSym(w, 'x');
        FixedSym(w, 256);
        cases.push_back({"no last block", w.Finish(), 8});
    }
    {
        BitWriter w;  // the end-of-block code cut off
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedSym(w, 'x');
        cases.push_back({"no end of block", w.Finish(), 8});
    }
    {
        BitWriter w;  // more output than the member announces
        w.Bits(1, 1);
        w.Bits(1, 2);
        for (int i = 0; i < 9; ++i)
            FixedSym(w, 'x');
        FixedSym(w, 256);
        cases.push_back({"more bytes than announced", w.Finish(), 8});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZipDecoder dec;
        Bytes out;
        EXPECT_EQ(Decode(dec, c.stream, c.method, 0, 8, &out), VL_ERR_ZIP_DATA);
        EXPECT_LE(dec.OutputCount(), 8u);
    }
}

// ---------------------------------------------------------------------------
// Explode

// An implode encoder with flat trees (every code of one length), greedy
// matching. Flag value 4: literal tree and matches from 3 bytes; flag value 2:
// 8192-byte dictionary with 7 low distance bits.
Bytes ImplodeFlat(const Bytes& data, u16 flags)
{
    const bool literalTree = (flags & 4) != 0;
    const u32 lowBits = (flags & 2) ? 7 : 6;
    const u32 dict = (flags & 2) ? 8192 : 4096;
    const u32 minMatch = literalTree ? 3 : 2;
    const u32 maxMatch = minMatch + 63 + 255;
    BitWriter w;
    auto tree = [&](u32 symbols, u32 len) {
        u32 entries = symbols / 16;
        w.Bits(entries - 1, 8);
        for (u32 e = 0; e < entries; ++e)
            w.Bits((15u << 4) | (len - 1), 8);
    };
    if (literalTree)
        tree(256, 8);
    tree(64, 6);
    tree(64, 6);

    std::vector<int> head(65536, -1);
    std::vector<int> prev(data.size(), -1);
    auto hash = [&](size_t i) { return (data[i] * 251u + data[i + 1]) & 0xFFFF; };
    size_t i = 0;
    while (i < data.size()) {
        u32 bestLen = 0;
        u32 bestDist = 0;
        if (i + 1 < data.size()) {
            int cand = head[hash(i)];
            for (int chain = 0; cand >= 0 && chain < 64; ++chain, cand = prev[cand]) {
                u32 dist = static_cast<u32>(i - cand);
                if (dist > dict)
                    break;
                u32 len = 0;
                while (len < maxMatch && i + len < data.size() && data[cand + len] == data[i + len])
                    ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = dist;
                }
            }
        }
        u32 step = 1;
        if (bestLen >= minMatch) {
            w.Bit(0);
            u32 d = bestDist - 1;
            w.Bits(d & ((1u << lowBits) - 1), lowBits);
            w.Code(d >> lowBits, 6, true);
            u32 l = bestLen - minMatch;
            if (l >= 63) {
                w.Code(63, 6, true);
                w.Bits(l - 63, 8);
            } else {
                w.Code(l, 6, true);
            }
            step = bestLen;
        } else {
            w.Bit(1);
            if (literalTree)
                w.Code(data[i], 8, true);
            else
                w.Bits(data[i], 8);
        }
        for (u32 k = 0; k < step; ++k, ++i) {
            if (i + 1 < data.size()) {
                u32 h = hash(i);
                prev[i] = head[h];
                head[h] = static_cast<int>(i);
            }
        }
    }
    return w.Finish();
}

TEST(ZipExplode, EveryFlagCombination)
{
    Bytes data = MixedData(40000, 5);
    CZipDecoder dec;
    for (u16 flags : {0, 2, 4, 6}) {
        SCOPED_TRACE(flags);
        Bytes packed = ImplodeFlat(data, flags);
        ExpectToolsAccept(MakeZip("imploded.bin", 6, flags, data, packed), "implode fixture");
        Bytes out;
        ASSERT_EQ(Decode(dec, packed, 6, flags, static_cast<u32>(data.size()), &out), VL_ERR_OK);
        EXPECT_TRUE(out == data);
        // Read with the other dictionary or tree count, the stream is wrong.
        VlErrorCode rc = Decode(dec, packed, 6, flags ^ 2, static_cast<u32>(data.size()), &out);
        EXPECT_TRUE(rc == VL_ERR_ZIP_DATA || out != data);
    }
}

TEST(ZipExplode, BitLengthListsMustCoverTheCode)
{
    struct Case {
        const char* what;
        std::vector<u8> literalList;  // the literal tree's compressed list
    };
    std::vector<u8> sum255 = {15};
    for (int i = 0; i < 15; ++i)
        sum255.push_back(0xF7);
    sum255.push_back(0xE7);  // 15 codes instead of 16
    std::vector<u8> sum257 = sum255;
    sum257.back() = 0xF7;
    sum257[0] = 16;
    sum257.push_back(0x07);  // one more
    std::vector<u8> incomplete = {15};
    for (int i = 0; i < 16; ++i)
        incomplete.push_back(0xF8);  // 256 codes of 9 bits
    const Case cases[] = {
        {"lengths for 255 symbols", sum255},
        {"lengths for 257 symbols", sum257},
        {"an incomplete code", incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitWriter w;
        for (u8 b : c.literalList)
            w.Bits(b, 8);
        for (int t = 0; t < 2; ++t) {
            w.Bits(3, 8);
            for (int e = 0; e < 4; ++e)
                w.Bits(0xF5, 8);
        }
        for (int k = 0; k < 64; ++k)
            w.Bits(0xFF, 8);
        Bytes stream = w.Finish();
        CZipDecoder dec;
        Bytes out;
        EXPECT_EQ(Decode(dec, stream, 6, 4, 100, &out), VL_ERR_ZIP_DATA);
    }
}

// ---------------------------------------------------------------------------
// Unshrink

// Writes codes of the given sizes.
Bytes ShrinkCodes(const std::vector<std::pair<u32, u32>>& codes)
{
    BitWriter w;
    for (const auto& c : codes)
        w.Bits(c.first, c.second);
    return w.Finish();
}

// Literal pairs, growing strings, a KwKwK code, code size increases and a
// partial clear after which the freed slots are reused; unzip's output is the
// reference.
TEST(ZipUnshrink, EscapesAgainstUnzip)
{
    const std::vector<std::pair<u32, u32>> codes = {
        {'a', 9}, {'b', 9}, {257, 9}, {258, 9}, {259, 9},  // a b ab ba abb
        {256, 9}, {1, 9},                                  // code size 10
        {'c', 10}, {262, 10},                              // c, then KwKwK: cc
        {259, 10},                                         // abb
        {256, 10}, {2, 10},                                // partial clear
        {'d', 10}, {260, 10}, {262, 10}, {263, 10},        // d abbd cc abbdc
        {256, 10}, {1, 10},                                // code size 11
        {'e', 11}, {256, 11}, {1, 11}, {256, 12}, {1, 12}, // e, sizes 12 and 13
        {261, 13}, {'f', 13},                              // da f
    };
    std::string want;
    for (const char* piece : {"a", "b", "ab", "ba", "abb", "c", "cc", "abb", "d", "abbd", "cc", "abbdc", "e", "da", "f"})
        want += piece;
    Bytes stream = ShrinkCodes(codes);
    Bytes plain(want.begin(), want.end());
    Bytes zip = MakeZip("shrunk.txt", 1, 0, plain, stream);
    if (HaveTool("unzip")) {
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir.Path() + "/s.zip", zip));
        Bytes ref;
        ASSERT_TRUE(RunCapture("unzip -p '" + dir.Path() + "/s.zip'", &ref));
        EXPECT_EQ(std::string(ref.begin(), ref.end()), want) << "the fixture is not what the test means";
    }
    CZipDecoder dec;
    Bytes out;
    ASSERT_EQ(Decode(dec, stream, 1, 0, static_cast<u32>(want.size()), &out), VL_ERR_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

// Enough literals to use up every slot of the table: the last slot still
// decodes, later codes add nothing, and decoding goes on without writing past
// the table.
TEST(ZipUnshrink, FullTable)
{
    std::vector<std::pair<u32, u32>> codes;
    std::string want;
    const u32 literals = 7940;  // 7939 new entries wanted, 7935 slots exist
    for (u32 i = 0; i < literals; ++i) {
        char c = static_cast<char>('a' + i % 26);
        codes.push_back({static_cast<u32>(c), 9});
        want += c;
    }
    for (u32 size = 9; size < 13; ++size) {
        codes.push_back({256, size});
        codes.push_back({1, size});
    }
    codes.push_back({8191, 13});  // the last slot: literals 7934 and 7935
    want += static_cast<char>('a' + 7934 % 26);
    want += static_cast<char>('a' + 7935 % 26);
    codes.push_back({'z', 13});
    want += 'z';
    // unzip refuses such a stream outright, so it is no reference here.
    Bytes stream = ShrinkCodes(codes);
    CZipDecoder dec;
    Bytes out;
    ASSERT_EQ(Decode(dec, stream, 1, 0, static_cast<u32>(want.size()), &out), VL_ERR_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

TEST(ZipUnshrink, DamagedStreams)
{
    struct Case {
        const char* what;
        std::vector<std::pair<u32, u32>> codes;
        u32 size;
        VlErrorCode rc;
        u32 produced;
    };
    const Case cases[] = {
        // Code sizes end at 13 bits.
        {"escape to 14 bits",
         {{'a', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11}, {256, 12}, {1, 12}, {256, 13}, {1, 13},
          {'b', 14}},
         100, VL_ERR_ZIP_DATA, 1},
        // After the clear the leaf 257 is free and gets reused with itself
        // as parent: a cycle that must end at the string limit.
        {"cyclic parent chain",
         {{'a', 9}, {'b', 9}, {257, 9}, {256, 9}, {2, 9}, {'c', 9}, {257, 9}},
         100, VL_ERR_ZIP_DATA, 5},
        // A string longer than the member.
        {"string past the announced size", {{'a', 9}, {'b', 9}, {257, 9}}, 3, VL_ERR_ZIP_DATA, 2},
        // KwKwK behind the escape code written as the first byte: no string.
        {"KwKwK without a previous string", {{256, 9}, {257, 9}}, 100, VL_ERR_ZIP_DATA, 1},
        // Input that ends: what was decoded stays, the CRC check decides.
        {"input ends", {{'a', 9}, {'b', 9}}, 100, VL_ERR_OK, 2},
        {"no input", {}, 100, VL_ERR_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZipDecoder dec;
        Bytes out;
        EXPECT_EQ(Decode(dec, ShrinkCodes(c.codes), 1, 0, c.size, &out), c.rc);
        EXPECT_EQ(dec.OutputCount(), c.produced);
    }
}

} // namespace
