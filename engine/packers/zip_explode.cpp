// Explode (method 6): the imploded method, with two or three Shannon-Fano
// trees and a 4096- or 8192-byte dictionary.
//
// Flag bit 2 (value 4): a literal tree is present and matches are at least 3
// bytes; without it literals are 8 raw bits and matches at least 2. Flag bit 1
// (value 2): 8192-byte dictionary with 7 raw low distance bits, else 4096 with
// 6. The trees' codes are stored bit-inverted, so every look-up inverts the
// input bits.
#include "zip_decomp.h"

#include <new>

namespace {

constexpr u32 kWindow = 16384;

inline u32 Mask(u32 n) { return (1u << n) - 1; }

}  // namespace

int CZipDecoder::ExplodeReadLengths(u8* lengths, u32 count)
{
    // One byte: the number of entries that follow, minus one. Each entry:
    // low 4 bits + 1 = a code length, high 4 bits + 1 = how many symbols have
    // it. They must cover exactly `count` symbols.
    if (!m_in.Need(8))
        return 1;
    u32 entries = (m_in.Bits() & 0xFF) + 1;
    m_in.Drop(8);
    u32 k = 0;
    for (u32 i = 0; i < entries; ++i) {
        if (!m_in.Need(8))
            return 1;
        u32 b = m_in.Bits() & 0xFF;
        m_in.Drop(8);
        u32 len = (b & 0x0F) + 1;
        u32 n = (b >> 4) + 1;
        if (n > count - k)
            return 2;
        while (n-- != 0)
            lengths[k++] = static_cast<u8>(len);
    }
    return k == count ? 0 : 2;
}

template <bool kLiteralTree>
VlErrorCode CZipDecoder::ExplodeCodes(const HuftEntry* lit, u32 litBits, const HuftEntry* len, u32 lenBits,
                                      const HuftEntry* dist, u32 distBits)
{
    const u32 lowBits = (m_flags & 2) ? 7 : 6;
    u8* const win = m_window;
    u32 w = 0;
    u32 remaining = m_outSize;

    // One symbol through a table, with the input bits inverted. Answers the
    // entry, or an invalid one when the input ended.
    auto decode = [&](const HuftEntry* t, u32 bits, HuftEntry* out) -> bool {
        if (!m_in.Need(bits))
            return false;
        HuftEntry e = t[~m_in.Bits() & Mask(bits)];
        if ((e.op & (HUFT_LINK | HUFT_BASE)) == HUFT_LINK) {
            m_in.Drop(e.bits);
            u32 sub = e.op & 0x3F;
            if (!m_in.Need(sub))
                return false;
            e = t[e.val + (~m_in.Bits() & Mask(sub))];
        }
        *out = e;
        return true;
    };

    while (remaining != 0) {
        if (!m_in.Need(1))
            return VL_ERR_OK;  // input ran out: the CRC check reports it
        u32 isLiteral = m_in.Bits() & 1;
        m_in.Drop(1);
        if (isLiteral) {
            u32 byte;
            if (kLiteralTree) {
                HuftEntry e;
                if (!decode(lit, litBits, &e))
                    return VL_ERR_OK;
                if (e.op != HUFT_LITERAL)
                    return VL_ERR_ZIP_DATA;
                m_in.Drop(e.bits);
                byte = e.val;
            } else {
                if (!m_in.Need(8))
                    return VL_ERR_OK;
                byte = m_in.Bits() & 0xFF;
                m_in.Drop(8);
            }
            win[w++] = static_cast<u8>(byte);
            --remaining;
        } else {
            if (!m_in.Need(lowBits))
                return VL_ERR_OK;
            u32 distance = m_in.Bits() & Mask(lowBits);
            m_in.Drop(lowBits);
            HuftEntry e;
            if (!decode(dist, distBits, &e))
                return VL_ERR_OK;
            if (!(e.op & HUFT_BASE))
                return VL_ERR_ZIP_DATA;
            m_in.Drop(e.bits);
            distance += e.val;  // symbol << lowBits, plus 1
            if (!decode(len, lenBits, &e))
                return VL_ERR_OK;
            if (!(e.op & HUFT_BASE))
                return VL_ERR_ZIP_DATA;
            m_in.Drop(e.bits);
            u32 count = e.val;
            u32 ex = e.op & 0x3F;
            if (ex != 0) {
                if (!m_in.Need(ex))
                    return VL_ERR_OK;
                count += m_in.Bits() & Mask(ex);
                m_in.Drop(ex);
            }
            remaining = count > remaining ? 0 : remaining - count;
            // Distances reach at most 8192 bytes back; before the first flush
            // the untouched part of the zeroed window supplies the zeros that
            // precede the member.
            u32 src = (w - distance) & (kWindow - 1);
            while (count-- != 0) {
                win[w++] = win[src];
                src = (src + 1) & (kWindow - 1);
                if (w == kWindow) {
                    VlErrorCode rc = FlushWindow(win, w);
                    if (rc != VL_ERR_OK)
                        return rc;
                    w = 0;
                }
            }
        }
        if (w == kWindow) {
            VlErrorCode rc = FlushWindow(win, w);
            if (rc != VL_ERR_OK)
                return rc;
            w = 0;
        }
    }
    // The last code needed bits from beyond the end: the input ran out.
    if (m_in.Overrun())
        return VL_ERR_OK;
    return FlushWindow(win, w);
}

VlErrorCode CZipDecoder::ExplodeLiteral(const HuftEntry* lit, u32 litBits, const HuftEntry* len, u32 lenBits,
                                        const HuftEntry* dist, u32 distBits)
{
    return ExplodeCodes<true>(lit, litBits, len, lenBits, dist, distBits);
}

VlErrorCode CZipDecoder::ExplodeNoLiteral(const HuftEntry* len, u32 lenBits, const HuftEntry* dist, u32 distBits)
{
    return ExplodeCodes<false>(nullptr, 0, len, lenBits, dist, distBits);
}

VlErrorCode CZipDecoder::Explode(u8* buffer)
{
    (void)buffer;  // written through FlushWindow
    const bool literalTree = (m_flags & 4) != 0;
    const u32 lowBits = (m_flags & 2) ? 7 : 6;
    const u32 minMatch = literalTree ? 3 : 2;

    u16 lenBase[64];
    u8 lenExtra[64];
    u16 distBase[64];
    u8 distExtra[64];
    for (u32 i = 0; i < 64; ++i) {
        lenBase[i] = static_cast<u16>(i + minMatch);
        lenExtra[i] = i == 63 ? 8 : 0;
        distBase[i] = static_cast<u16>((i << lowBits) + 1);
        distExtra[i] = 0;
    }

    HuftEntry* lit = nullptr;
    HuftEntry* len = nullptr;
    HuftEntry* dist = nullptr;
    u32 litBits = 9;
    u32 lenBits = 7;
    u32 distBits = m_outSize < 200001 ? 7 : 8;
    VlErrorCode rc = VL_ERR_OK;
    u8 lengths[256];
    int r;

    if (literalTree) {
        r = ExplodeReadLengths(lengths, 256);
        if (r == 1)
            return VL_ERR_OK;  // input ran out
        if (r != 0 || ::HuftBuild(lengths, 256, 256, nullptr, nullptr, &lit, &litBits) != HUFT_COMPLETE) {
            rc = VL_ERR_ZIP_DATA;
            goto out;
        }
    }
    r = ExplodeReadLengths(lengths, 64);
    if (r == 1)
        goto out;
    if (r != 0 || ::HuftBuild(lengths, 64, 0, lenBase, lenExtra, &len, &lenBits) != HUFT_COMPLETE) {
        rc = VL_ERR_ZIP_DATA;
        goto out;
    }
    r = ExplodeReadLengths(lengths, 64);
    if (r == 1)
        goto out;
    if (r != 0 || ::HuftBuild(lengths, 64, 0, distBase, distExtra, &dist, &distBits) != HUFT_COMPLETE) {
        rc = VL_ERR_ZIP_DATA;
        goto out;
    }

    m_window = new (std::nothrow) u8[kWindow]();
    if (m_window == nullptr) {
        rc = VL_ERR_NO_MEMORY;
        goto out;
    }
    m_windowBytes = kWindow;
    rc = literalTree ? ExplodeLiteral(lit, litBits, len, lenBits, dist, distBits)
                     : ExplodeNoLiteral(len, lenBits, dist, distBits);
    delete[] m_window;
    m_window = nullptr;
    m_windowBytes = 0;
out:
    ::HuftFree(lit);
    ::HuftFree(len);
    ::HuftFree(dist);
    return rc;
}
