// Inflate's failure reasons: one hand-made stream per check, each answering
// VL_ERR_ZIP_DATA with its own reason; where zlib makes the same check, its
// message for the same stream is the reason's text.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zip_decomp.h"

namespace {

typedef std::vector<u8> Bytes;

// Writes a deflate stream: fields lowest bit first, Huffman codes from their
// first bit on.
class BitWriter {
public:
    BitWriter& Put(u32 value, u32 bits)
    {
        for (u32 k = 0; k < bits; ++k) {
            m_acc |= ((value >> k) & 1) << m_n;
            if (++m_n == 8)
                Flush();
        }
        return *this;
    }
    BitWriter& Code(u32 code, u32 len)
    {
        for (u32 k = len; k-- > 0;)
            Put((code >> k) & 1, 1);
        return *this;
    }
    // Fixed-code literal/length symbols and distances.
    BitWriter& Fixed(u32 sym)
    {
        if (sym < 144)
            return Code(0x30 + sym, 8);
        if (sym < 256)
            return Code(0x190 + sym - 144, 9);
        if (sym < 280)
            return Code(sym - 256, 7);
        return Code(0xC0 + sym - 280, 8);
    }
    BitWriter& Align()
    {
        if (m_n != 0)
            Flush();
        return *this;
    }
    BitWriter& Raw(const Bytes& b)
    {
        Align();
        m_out.insert(m_out.end(), b.begin(), b.end());
        return *this;
    }
    // A dynamic block header with HLIT, HDIST and the code-length code's
    // lengths given in symbol order (19 of them).
    BitWriter& Dynamic(u32 nlit, u32 ndist, const std::vector<u32>& clLengths)
    {
        static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        u32 ncode = 19;
        while (ncode > 4 && clLengths[order[ncode - 1]] == 0)
            --ncode;
        Put(1, 1).Put(2, 2).Put(nlit - 257, 5).Put(ndist - 1, 5).Put(ncode - 4, 4);
        for (u32 i = 0; i < ncode; ++i)
            Put(clLengths[order[i]], 3);
        return *this;
    }
    Bytes Done()
    {
        Align();
        return m_out;
    }

private:
    void Flush()
    {
        m_out.push_back(static_cast<u8>(m_acc));
        m_acc = 0;
        m_n = 0;
    }
    Bytes m_out;
    u32 m_acc = 0;
    u32 m_n = 0;
};

// A code-length code of two 1-bit symbols a < b: a is code 0, b code 1.
std::vector<u32> TwoSymbolCl(u32 a, u32 b)
{
    std::vector<u32> cl(19, 0);
    cl[a] = 1;
    cl[b] = 1;
    return cl;
}

// Input that fails (error 5) from failAt on.
class FailingAt final : public ByteReader {
public:
    FailingAt(const Bytes& data, u64 failAt) : m_data(data), m_failAt(failAt) {}
    u32 Window(u64 pos, const u8** data) override
    {
        if (pos >= m_failAt || pos >= m_data.size())
            return 0;
        *data = m_data.data() + pos;
        return static_cast<u32>(std::min<u64>(m_failAt, m_data.size()) - pos);
    }
    VlErrorCode LastError() const override { return VL_ERR_IO; }

private:
    const Bytes& m_data;
    u64 m_failAt;
};

struct Case {
    const char* what;
    Bytes stream;
    u32 size;
    InflateReason reason;
    const char* zlibMessage;  // null: zlib makes no such check, or another one first
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    cases.push_back({"a good fixed block", BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Fixed('B').Fixed(256).Done(), 2,
                     INFLATE_OK, nullptr});
    cases.push_back({"block type 3", BitWriter().Put(1, 1).Put(3, 2).Done(), 4, INFLATE_BAD_BLOCK_TYPE,
                     "invalid block type"});
    cases.push_back({"stored lengths that disagree", BitWriter().Put(1, 1).Put(0, 2).Raw({5, 0, 0, 0}).Done(), 5,
                     INFLATE_BAD_STORED_LENGTHS, "invalid stored block lengths"});
    cases.push_back({"a stored block longer than the member",
                     BitWriter().Put(1, 1).Put(0, 2).Raw({5, 0, 0xFA, 0xFF, 1, 2, 3, 4, 5}).Done(), 3,
                     INFLATE_STORED_TOO_LONG, nullptr});
    cases.push_back({"a stored block cut short", BitWriter().Put(1, 1).Put(0, 2).Raw({5, 0, 0xFA, 0xFF, 1, 2}).Done(),
                     5, INFLATE_INPUT_ENDED, nullptr});
    {
        std::vector<u32> cl(19, 0);  // one 1-bit code: half the space unused
        cl[0] = 1;
        cases.push_back({"an incomplete code-length code", BitWriter().Dynamic(257, 1, cl).Done(), 4,
                         INFLATE_BAD_CODE_LENGTHS, "invalid code lengths set"});
    }
    {
        std::vector<u32> cl(19, 0);  // no code-length code at all
        cases.push_back({"an empty code-length code", BitWriter().Dynamic(257, 1, cl).Done(), 4,
                         INFLATE_BAD_CODE_LENGTHS, nullptr});
    }
    {
        // 0 is code 0, 18 (runs of zeros) code 1: two runs of 138 pass the
        // 258 lengths.
        BitWriter w;
        w.Dynamic(257, 1, TwoSymbolCl(0, 18)).Code(1, 1).Put(127, 7).Code(1, 1).Put(127, 7);
        cases.push_back({"a repeat past the lengths", w.Done(), 4, INFLATE_BAD_LENGTH_REPEAT,
                         "invalid bit length repeat"});
    }
    {
        // Literal 0 and end-of-block with 2 bits each: half the space unused.
        BitWriter w;
        w.Dynamic(257, 1, TwoSymbolCl(2, 18)).Code(0, 1);
        w.Code(1, 1).Put(138 - 11, 7).Code(1, 1).Put(117 - 11, 7);  // 255 zeros
        w.Code(0, 1).Code(0, 1);                                     // 256, and the one distance
        cases.push_back({"an incomplete literal/length code", w.Done(), 4, INFLATE_BAD_LITERAL_LENGTHS,
                         "invalid literal/lengths set"});
    }
    {
        // Literal 0 and end-of-block with 1 bit each, three 1-bit distances.
        BitWriter w;
        w.Dynamic(257, 3, TwoSymbolCl(1, 18)).Code(0, 1);
        w.Code(1, 1).Put(138 - 11, 7).Code(1, 1).Put(117 - 11, 7);
        w.Code(0, 1).Code(0, 1).Code(0, 1).Code(0, 1);
        cases.push_back({"an over-subscribed distance code", w.Done(), 4, INFLATE_BAD_DISTANCES,
                         "invalid distances set"});
    }
    cases.push_back({"literal/length code 286", BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Fixed(286).Done(), 4,
                     INFLATE_BAD_LITERAL_CODE, "invalid literal/length code"});
    cases.push_back({"distance code 30",
                     BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Fixed(257).Code(30, 5).Fixed(256).Done(), 4,
                     INFLATE_BAD_DISTANCE_CODE, "invalid distance code"});
    cases.push_back({"a literal past the member's size",
                     BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Fixed('B').Fixed(256).Done(), 1, INFLATE_OUTPUT_FULL,
                     nullptr});
    cases.push_back({"a match past the member's size",
                     BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Fixed(257).Code(0, 5).Fixed(256).Done(), 3,
                     INFLATE_OUTPUT_FULL, nullptr});
    // The end-of-block code is seven zero bits: here five of them are in the
    // stream and two come from beyond its end.
    cases.push_back({"the last code cut short", BitWriter().Put(1, 1).Put(1, 2).Fixed('A').Done(), 1,
                     INFLATE_INPUT_ENDED, nullptr});
    return cases;
}

TEST(InflateReason, EachCheckNamesItself)
{
    CZipDecoder dec;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        Bytes out(c.size + 16);
        ZipMemoryReader reader(c.stream.data(), c.stream.size());
        const VlErrorCode rc = dec.Decompress(&reader, 0, 8, 0, out.data(), c.size);
        EXPECT_EQ(rc, c.reason == INFLATE_OK ? VL_ERR_OK : VL_ERR_ZIP_DATA);
        EXPECT_EQ(dec.LastInflateReason(), c.reason) << InflateReasonText(dec.LastInflateReason());
    }
}

TEST(InflateReason, TextsAreZlibsWhereZlibChecksTheSame)
{
    for (const Case& c : Cases()) {
        if (!c.zlibMessage)
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(InflateReasonText(c.reason), c.zlibMessage);
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
        Bytes in = c.stream;
        Bytes out(1 << 16);
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_DATA_ERROR);
        EXPECT_STREQ(zs.msg ? zs.msg : "", c.zlibMessage);
        inflateEnd(&zs);
    }
}

TEST(InflateReason, ReadFailuresAndOtherMethods)
{
    CZipDecoder dec;
    const Bytes stored = BitWriter().Put(1, 1).Put(0, 2).Raw({5, 0, 0xFA, 0xFF, 1, 2, 3, 4, 5}).Done();
    Bytes out(5);
    FailingAt failing(stored, 7);
    EXPECT_EQ(dec.Decompress(&failing, 0, 8, 0, out.data(), 5), VL_ERR_ZIP_DATA);
    EXPECT_EQ(dec.LastInflateReason(), INFLATE_READ_FAILED);
    EXPECT_EQ(dec.OutputCount(), 2u);

    // The whole stream decodes, and the reason is cleared.
    ZipMemoryReader whole(stored.data(), stored.size());
    EXPECT_EQ(dec.Decompress(&whole, 0, 8, 0, out.data(), 5), VL_ERR_OK);
    EXPECT_EQ(dec.LastInflateReason(), INFLATE_OK);

    // Any other method leaves no inflate reason behind.
    const Bytes bad = BitWriter().Put(1, 1).Put(3, 2).Done();
    ZipMemoryReader badReader(bad.data(), bad.size());
    EXPECT_EQ(dec.Decompress(&badReader, 0, 8, 0, out.data(), 5), VL_ERR_ZIP_DATA);
    EXPECT_EQ(dec.LastInflateReason(), INFLATE_BAD_BLOCK_TYPE);
    EXPECT_EQ(dec.Decompress(&whole, 0, 0, 0, out.data(), 5), VL_ERR_OK);
    EXPECT_EQ(dec.LastInflateReason(), INFLATE_OK);

    // Every reason has a text of its own.
    for (int r = INFLATE_OK; r <= INFLATE_OUTPUT_FULL; ++r)
        for (int q = r + 1; q <= INFLATE_OUTPUT_FULL; ++q)
            EXPECT_STRNE(InflateReasonText(static_cast<InflateReason>(r)),
                         InflateReasonText(static_cast<InflateReason>(q)));
}

} // namespace
