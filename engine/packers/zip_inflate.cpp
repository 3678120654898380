// Inflate: RFC 1951 deflate (method 8) and deflate64 (method 9).
//
// The output goes straight into the caller's buffer, which holds the whole
// member and so serves as the sliding window: a copy reaches back at most the
// window size (32768 or 65536 bytes), and a distance before the first byte of
// the member reads zeros, as from a freshly cleared window. Every write is
// bounded by the announced size: a stream that would produce more is damage.
#include "zip_decomp.h"

#include <cstddef>
#include <cstring>

#include "vl_bytes.h"

namespace {

// Length codes 257..287 and distance codes 0..31; HUFT_NO_SYMBOL marks codes
// without meaning (286 and 287, and distances 30 and 31 outside deflate64).
const u16 kLenBase[2][31] = {
    {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0},
    {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19, 23, 27, 31,
     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3,  0,  0},
};
const u8 kLenExtra[2][31] = {
    {0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     1,
     1,
     1,
     1,
     2,
     2,
     2,
     2,
     3,
     3,
     3,
     3,
     4,
     4,
     4,
     4,
     5,
     5,
     5,
     5,
     0,
     HUFT_NO_SYMBOL,
     HUFT_NO_SYMBOL},
    {0,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     1,
     1,
     1,
     1,
     2,
     2,
     2,
     2,
     3,
     3,
     3,
     3,
     4,
     4,
     4,
     4,
     5,
     5,
     5,
     5,
     16,
     HUFT_NO_SYMBOL,
     HUFT_NO_SYMBOL},
};
const u16 kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                           49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                           2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const u8 kDistExtra[2][32] = {
    {0,
     0,
     0,
     0,
     1,
     1,
     2,
     2,
     3,
     3,
     4,
     4,
     5,
     5,
     6,
     6,
     7,
     7,
     8,
     8,
     9,
     9,
     10,
     10,
     11,
     11,
     12,
     12,
     13,
     13,
     HUFT_NO_SYMBOL,
     HUFT_NO_SYMBOL},
    {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14},
};

// Order in which a dynamic block gives the lengths of the code-length code.
const u8 kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline u32 Mask(u32 n) { return (1u << n) - 1; }

// The fast loop runs while the current input window holds at least
// kFastInput bytes (so never in the zero slack behind the end, which is
// shorter) and the member at least kFastOutput bytes of room. One
// length/distance pair takes at most 15 + 16 + 15 + 14 bits; with up to 31
// bits buffered, its refills read no further than 14 bytes on. A match of
// deflate is at most 258 bytes long, so it fits without a check (deflate64's
// longer ones are checked), and so does the overlong store of a short match.
constexpr u32 kFastInput = 16;
constexpr u32 kFastOutput = 258;

// Copies 8 bytes; the two ranges may overlap only when dst - src >= 8.
inline void Copy8(u8* dst, const u8* src)
{
    u32 a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + 4, &b, 4);
}

// One block's symbols, decoded without the checked loop's tests for input
// and room: see kFastInput and kFastOutput. It writes exactly the bytes the
// checked loop writes, in the same order (a short match may store a few
// bytes more past its end, inside the member's room, which later output
// overwrites), and stops at the same bad code with the same reason. The bit
// buffer is refilled a word at a time; the bits above the count hold the
// next input bytes, and are cleared before the checked loop takes over.
// Answers false when it stopped near an edge (nothing decoded wrongly, the
// checked loop goes on), true when the block ended (*why INFLATE_OK) or a
// code was bad (*why says which).
bool InflateFast(const HuftEntry* lit, u32 litMask, const HuftEntry* dist, u32 distMask, u32 window, LsbState& in,
                 u8* out, u8*& at, u8* outEnd, InflateReason* why)
{
    u32 bb = in.bits;
    u32 bc = in.count;
    const u8* p = in.p;
    u8* o = at;
    const u8* const pLast = in.end - kFastInput;
    u8* const oLast = outEnd - kFastOutput;
    bool ended = true;

#define VL_FAST_REFILL()                                                                                          \
    do {                                                                                                          \
        if (bc < 24) {                                                                                            \
            bb |= LoadLe32(p) << bc;                                                                              \
            p += (31 - bc) >> 3;                                                                                  \
            bc |= 24;                                                                                             \
        }                                                                                                         \
    } while (0)
#define VL_FAST_DROP(n)                                                                                           \
    do {                                                                                                          \
        bb >>= (n);                                                                                               \
        bc -= (n);                                                                                                \
    } while (0)

    do {
        VL_FAST_REFILL();
        HuftEntry e = lit[bb & litMask];
        if ((e.op & (HUFT_LINK | HUFT_BASE)) == HUFT_LINK) {
            VL_FAST_DROP(e.bits);
            e = lit[e.val + (bb & Mask(e.op & 0x3F))];
        }
        if (e.op == HUFT_LITERAL) {
            VL_FAST_DROP(e.bits);
            *o++ = static_cast<u8>(e.val);
            continue;
        }
        if (!(e.op & HUFT_BASE)) {
            if (e.op != HUFT_END) {
                *why = INFLATE_BAD_LITERAL_CODE;
                goto leave;
            }
            VL_FAST_DROP(e.bits);
            *why = INFLATE_OK;
            goto leave;
        }
        VL_FAST_DROP(e.bits);
        u32 len = e.val;
        u32 ex = e.op & 0x3F;
        if (ex != 0) {
            if (bc < ex)
                VL_FAST_REFILL();  // deflate64's 16 extra bits
            len += bb & Mask(ex);
            VL_FAST_DROP(ex);
        }

        VL_FAST_REFILL();
        HuftEntry d = dist[bb & distMask];
        if ((d.op & (HUFT_LINK | HUFT_BASE)) == HUFT_LINK) {
            VL_FAST_DROP(d.bits);
            d = dist[d.val + (bb & Mask(d.op & 0x3F))];
        }
        if (!(d.op & HUFT_BASE)) {
            *why = INFLATE_BAD_DISTANCE_CODE;
            goto leave;
        }
        VL_FAST_DROP(d.bits);
        u32 distance = d.val;
        ex = d.op & 0x3F;
        if (ex != 0) {
            if (bc < ex)
                VL_FAST_REFILL();
            distance += bb & Mask(ex);
            VL_FAST_DROP(ex);
        }
        if (distance > window) {
            *why = INFLATE_DISTANCE_TOO_FAR;
            goto leave;
        }
        if (len > static_cast<u32>(outEnd - o)) {
            *why = INFLATE_OUTPUT_FULL;
            goto leave;
        }

        if (distance > static_cast<u32>(o - out)) {
            // Reaching back before the member's first byte: zeros, then
            // the member's own bytes (rare: only near its start).
            u32 zeros = distance - static_cast<u32>(o - out);
            if (zeros > len)
                zeros = len;
            std::memset(o, 0, zeros);
            o += zeros;
            len -= zeros;
            const u8* src = o - distance;
            while (len-- != 0)
                *o++ = *src++;
            continue;
        }
        const u8* src = o - distance;
        if (distance >= 8) {
            if (len <= 8) {
                Copy8(o, src);
            } else {
                // Forward in 8-byte steps, each reading bytes already
                // final; the last step ends exactly at the match's end.
                u8* dst = o;
                const u8* s = src;
                u32 n = len;
                do {
                    Copy8(dst, s);
                    dst += 8;
                    s += 8;
                    n -= 8;
                } while (n > 8);
                Copy8(o + len - 8, src + len - 8);
            }
        } else if (distance == 1) {
            if (len <= 8) {
                const u32 v = *src * 0x01010101u;
                std::memcpy(o, &v, 4);
                std::memcpy(o + 4, &v, 4);
            } else {
                std::memset(o, *src, len);
            }
        } else {
            u8* dst = o;
            for (u32 n = len; n != 0; --n)
                *dst++ = *src++;
        }
        o += len;
    } while (p <= pLast && o <= oLast);
    ended = false;
#undef VL_FAST_REFILL
#undef VL_FAST_DROP

leave:
    if (bc < 32)
        bb &= Mask(bc);
    in.bits = bb;
    in.count = bc;
    in.p = p;
    at = o;
    return ended;
}

}  // namespace

const char* InflateReasonText(InflateReason reason)
{
    switch (reason) {
    case INFLATE_OK:
        return "no error";
    case INFLATE_INPUT_ENDED:
        return "unexpected end of input";
    case INFLATE_READ_FAILED:
        return "input read failed";
    case INFLATE_BAD_BLOCK_TYPE:
        return "invalid block type";
    case INFLATE_BAD_STORED_LENGTHS:
        return "invalid stored block lengths";
    case INFLATE_STORED_TOO_LONG:
        return "stored block longer than the member";
    case INFLATE_TOO_MANY_SYMBOLS:
        return "too many length or distance symbols";
    case INFLATE_BAD_CODE_LENGTHS:
        return "invalid code lengths set";
    case INFLATE_BAD_LENGTH_REPEAT:
        return "invalid bit length repeat";
    case INFLATE_BAD_LITERAL_LENGTHS:
        return "invalid literal/lengths set";
    case INFLATE_BAD_DISTANCES:
        return "invalid distances set";
    case INFLATE_FIXED_TABLES:
        return "fixed tables not built";
    case INFLATE_BAD_LITERAL_CODE:
        return "invalid literal/length code";
    case INFLATE_BAD_DISTANCE_CODE:
        return "invalid distance code";
    case INFLATE_DISTANCE_TOO_FAR:
        return "invalid distance too far back";
    case INFLATE_OUTPUT_FULL:
        return "output longer than the member";
    }
    return "unknown reason";
}

VlErrorCode CZipDecoder::InflateResult(InflateReason why)
{
    // Running out of input because a read failed is told apart from a
    // stream that is cut short; the member is damaged either way.
    if (why == INFLATE_INPUT_ENDED && m_in.Error() != VL_ERR_OK)
        why = INFLATE_READ_FAILED;
    m_inflateReason = why;
    return why == INFLATE_OK ? VL_ERR_OK : VL_ERR_ZIP_DATA;
}

VlErrorCode CZipDecoder::Inflate(u8* buffer)
{
    (void)buffer;  // written through m_out
    m_windowSize = m_deflate64 ? 65536u : 32768u;
    bool last = false;
    InflateReason why;
    do {
        why = InflateBlock(&last);
    } while (why == INFLATE_OK && !last);
    // A final code that needed bits from beyond the end of the input.
    if (why == INFLATE_OK && m_in.Overrun())
        why = INFLATE_INPUT_ENDED;
    return InflateResult(why);
}

InflateReason CZipDecoder::InflateBlock(bool* last)
{
    if (!m_in.Need(3))
        return INFLATE_INPUT_ENDED;
    *last = (m_in.Bits() & 1) != 0;
    u32 type = (m_in.Bits() >> 1) & 3;
    m_in.Drop(3);
    switch (type) {
    case 0:
        return InflateStored();
    case 1:
        return InflateFixed();
    case 2:
        return InflateDynamic();
    default:
        return INFLATE_BAD_BLOCK_TYPE;
    }
}

InflateReason CZipDecoder::InflateStored()
{
    m_in.AlignToByte();
    if (!m_in.Need(16))
        return INFLATE_INPUT_ENDED;
    u32 len = m_in.Bits() & 0xFFFF;
    m_in.Drop(16);
    if (!m_in.Need(16))
        return INFLATE_INPUT_ENDED;
    u32 nlen = m_in.Bits() & 0xFFFF;
    m_in.Drop(16);
    if (len != (~nlen & 0xFFFF))
        return INFLATE_BAD_STORED_LENGTHS;
    if (len > m_outSize - m_outCount)
        return INFLATE_STORED_TOO_LONG;
    const u32 got = m_in.CopyBytes(m_out + m_outCount, len);
    m_outCount += got;
    return got == len ? INFLATE_OK : INFLATE_INPUT_ENDED;
}

InflateReason CZipDecoder::InflateFixed()
{
    u32 k = m_deflate64;
    if (m_fixedLit[k] == nullptr) {
        u8 lengths[288];
        u32 i = 0;
        for (; i < 144; ++i)
            lengths[i] = 8;
        for (; i < 256; ++i)
            lengths[i] = 9;
        for (; i < 280; ++i)
            lengths[i] = 7;
        for (; i < 288; ++i)
            lengths[i] = 8;
        HuftEntry* lit = nullptr;
        u32 litBits = 7;
        if (::HuftBuild(lengths, 288, 257, kLenBase[k], kLenExtra[k], &lit, &litBits) != HUFT_COMPLETE) {
            ::HuftFree(lit);
            return INFLATE_FIXED_TABLES;
        }
        for (i = 0; i < 32; ++i)
            lengths[i] = 5;
        HuftEntry* dist = nullptr;
        u32 distBits = 5;
        if (::HuftBuild(lengths, 32, 0, kDistBase, kDistExtra[k], &dist, &distBits) > HUFT_INCOMPLETE) {
            ::HuftFree(lit);
            ::HuftFree(dist);
            return INFLATE_FIXED_TABLES;
        }
        m_fixedLit[k] = lit;
        m_fixedLitBits[k] = litBits;
        m_fixedDist[k] = dist;
        m_fixedDistBits[k] = distBits;
    }
    return InflateCodes(m_fixedLit[k], m_fixedLitBits[k], m_fixedDist[k], m_fixedDistBits[k]);
}

InflateReason CZipDecoder::InflateDynamic()
{
    u32 k = m_deflate64;
    if (!m_in.Need(14))
        return INFLATE_INPUT_ENDED;
    u32 nlit = (m_in.Bits() & 0x1F) + 257;
    u32 ndist = ((m_in.Bits() >> 5) & 0x1F) + 1;
    u32 ncode = ((m_in.Bits() >> 10) & 0xF) + 4;
    m_in.Drop(14);
    if (nlit > 288 || ndist > 32)
        return INFLATE_TOO_MANY_SYMBOLS;

    u8 lengths[288 + 32];
    std::memset(lengths, 0, sizeof(lengths));
    for (u32 i = 0; i < ncode; ++i) {
        if (!m_in.Need(3))
            return INFLATE_INPUT_ENDED;
        lengths[kCodeLengthOrder[i]] = static_cast<u8>(m_in.Bits() & 7);
        m_in.Drop(3);
    }
    HuftEntry* cl = nullptr;
    u32 clBits = 7;
    if (::HuftBuild(lengths, 19, 19, nullptr, nullptr, &cl, &clBits) != HUFT_COMPLETE || clBits == 0) {
        ::HuftFree(cl);
        return INFLATE_BAD_CODE_LENGTHS;
    }

    // The literal/length and distance code lengths, one run-length coded list.
    u32 total = nlit + ndist;
    u32 i = 0;
    u32 prev = 0;
    InflateReason rc = INFLATE_OK;
    while (i < total) {
        if (!m_in.Need(clBits)) {
            rc = INFLATE_INPUT_ENDED;
            break;
        }
        const HuftEntry& e = cl[m_in.Bits() & Mask(clBits)];
        if (e.op != HUFT_LITERAL) {
            rc = INFLATE_BAD_CODE_LENGTHS;
            break;
        }
        m_in.Drop(e.bits);
        u32 sym = e.val;
        if (sym < 16) {
            lengths[i++] = static_cast<u8>(sym);
            prev = sym;
            continue;
        }
        u32 repeat;
        u32 value;
        if (sym == 16) {
            if (!m_in.Need(2)) {
                rc = INFLATE_INPUT_ENDED;
                break;
            }
            repeat = 3 + (m_in.Bits() & 3);
            m_in.Drop(2);
            value = prev;
        } else if (sym == 17) {
            if (!m_in.Need(3)) {
                rc = INFLATE_INPUT_ENDED;
                break;
            }
            repeat = 3 + (m_in.Bits() & 7);
            m_in.Drop(3);
            value = 0;
            prev = 0;
        } else {
            if (!m_in.Need(7)) {
                rc = INFLATE_INPUT_ENDED;
                break;
            }
            repeat = 11 + (m_in.Bits() & 0x7F);
            m_in.Drop(7);
            value = 0;
            prev = 0;
        }
        if (repeat > total - i) {
            rc = INFLATE_BAD_LENGTH_REPEAT;
            break;
        }
        while (repeat-- != 0)
            lengths[i++] = static_cast<u8>(value);
    }
    ::HuftFree(cl);
    if (rc != INFLATE_OK)
        return rc;

    HuftEntry* lit = nullptr;
    u32 litBits = 9;
    if (::HuftBuild(lengths, nlit, 257, kLenBase[k], kLenExtra[k], &lit, &litBits) != HUFT_COMPLETE ||
        litBits == 0) {
        ::HuftFree(lit);
        return INFLATE_BAD_LITERAL_LENGTHS;
    }
    HuftEntry* dist = nullptr;
    u32 distBits = 6;
    const HuftResult dr = ::HuftBuild(lengths + nlit, ndist, 0, kDistBase, kDistExtra[k], &dist, &distBits);
    // An incomplete distance code is accepted; an empty one only in a block
    // that has no length codes at all.
    if (dr > HUFT_INCOMPLETE || (distBits == 0 && nlit > 257)) {
        ::HuftFree(lit);
        ::HuftFree(dist);
        return INFLATE_BAD_DISTANCES;
    }
    rc = InflateCodes(lit, litBits, dist, distBits);
    ::HuftFree(lit);
    ::HuftFree(dist);
    return rc;
}

// The hot loop keeps the bit reader in locals: stores through the output
// pointer could otherwise alias the members and force reloads.
InflateReason CZipDecoder::InflateCodes(const HuftEntry* lit, u32 litBits, const HuftEntry* dist, u32 distBits)
{
    LsbState& state = m_in.State();
    u32 bb = state.bits;
    u32 bc = state.count;
    const u8* p = state.p;
    const u8* end = state.end;
    u8* const out = m_out;
    const u32 size = m_outSize;
    u32 count = m_outCount;
    const u32 litMask = Mask(litBits);
    const u32 distMask = Mask(distBits);
    const u32 window = m_windowSize;
    // Each way out of the loop has a label of its own below, which names the
    // reason; the loop itself carries no reason.
    InflateReason rc;

    // Slow refill: a new input window, or the zero slack behind the end.
    auto refill = [&](u32 n) -> bool {
        while (bc < n) {
            if (p == end) {
                LsbBitReader::Span s = m_in.NextSpan(true);
                if (s.p == nullptr)
                    return false;
                p = s.p;
                end = s.end;
            }
            bb |= static_cast<u32>(*p++) << bc;
            bc += 8;
        }
        return true;
    };
#define VL_NEED(n)                                                                                                \
    do {                                                                                                          \
        if (bc < (n)) {                                                                                           \
            if (end - p >= 4) {                                                                                   \
                while (bc <= 24) {                                                                                \
                    bb |= static_cast<u32>(*p++) << bc;                                                           \
                    bc += 8;                                                                                      \
                }                                                                                                 \
            } else if (!refill(n)) {                                                                              \
                goto inputEnded;                                                                                  \
            }                                                                                                     \
        }                                                                                                         \
    } while (0)

    for (;;) {
        if (end - p >= static_cast<std::ptrdiff_t>(kFastInput) && size - count >= kFastOutput) {
            LsbState fast{bb, bc, p, end};
            u8* o = out + count;
            const bool ended = InflateFast(lit, litMask, dist, distMask, window, fast, out, o, out + size, &rc);
            bb = fast.bits;
            bc = fast.count;
            p = fast.p;
            count = static_cast<u32>(o - out);
            if (ended)
                goto done;
            // Near an edge of the input window or of the member: checked
            // symbols until the fast loop's conditions hold again.
        }
        VL_NEED(litBits);
        HuftEntry e = lit[bb & litMask];
        if ((e.op & (HUFT_LINK | HUFT_BASE)) == HUFT_LINK) {
            bb >>= e.bits;
            bc -= e.bits;
            u32 sub = e.op & 0x3F;
            VL_NEED(sub);
            e = lit[e.val + (bb & Mask(sub))];
        }
        if (e.op == HUFT_LITERAL) {
            bb >>= e.bits;
            bc -= e.bits;
            if (count >= size)
                goto outputFull;
            out[count++] = static_cast<u8>(e.val);
            continue;
        }
        if (!(e.op & HUFT_BASE)) {
            if (e.op != HUFT_END)
                goto badLiteral;  // an invalid code
            bb >>= e.bits;
            bc -= e.bits;
            rc = INFLATE_OK;  // the end of the block
            goto done;
        }
        bb >>= e.bits;
        bc -= e.bits;
        u32 ex = e.op & 0x3F;
        u32 len = e.val;
        if (ex != 0) {
            VL_NEED(ex);
            len += bb & Mask(ex);
            bb >>= ex;
            bc -= ex;
        }

        VL_NEED(distBits);
        HuftEntry d = dist[bb & distMask];
        if ((d.op & (HUFT_LINK | HUFT_BASE)) == HUFT_LINK) {
            bb >>= d.bits;
            bc -= d.bits;
            u32 sub = d.op & 0x3F;
            VL_NEED(sub);
            d = dist[d.val + (bb & Mask(sub))];
        }
        if (!(d.op & HUFT_BASE))
            goto badDistance;  // invalid or missing distance code
        bb >>= d.bits;
        bc -= d.bits;
        ex = d.op & 0x3F;
        u32 distance = d.val;
        if (ex != 0) {
            VL_NEED(ex);
            distance += bb & Mask(ex);
            bb >>= ex;
            bc -= ex;
        }
        if (distance > window)
            goto tooFar;
        if (len > size - count)
            goto outputFull;

        u8* dst = out + count;
        if (distance > count) {
            // Reaching back before the member's first byte: zeros.
            u32 zeros = distance - count;
            if (zeros > len)
                zeros = len;
            std::memset(dst, 0, zeros);
            dst += zeros;
            count += zeros;
            len -= zeros;
            if (len == 0)
                continue;
        }
        const u8* src = dst - distance;
        count += len;
        if (distance >= len) {
            std::memcpy(dst, src, len);
        } else if (distance == 1) {
            std::memset(dst, *src, len);
        } else {
            while (len-- != 0)
                *dst++ = *src++;
        }
    }
#undef VL_NEED

inputEnded:
    rc = INFLATE_INPUT_ENDED;
    goto done;
outputFull:
    rc = INFLATE_OUTPUT_FULL;
    goto done;
badLiteral:
    rc = INFLATE_BAD_LITERAL_CODE;
    goto done;
badDistance:
    rc = INFLATE_BAD_DISTANCE_CODE;
    goto done;
tooFar:
    rc = INFLATE_DISTANCE_TOO_FAR;
done:
    state = LsbState{bb, bc, p, end};
    m_outCount = count;
    return rc;
}
