// Lookup tables for canonical Huffman codes (inflate and explode).
//
// A table is a first level of 2^bits entries indexed by the next input bits
// (least significant first, so codes are stored bit-reversed), and one
// sub-table per first-level prefix that longer codes share, sized for the
// longest code behind that prefix. Every slot no code reaches is
// HUFT_INVALID, so an incomplete code decodes safely.
#include "zip_decomp.h"

#include <new>

namespace {

constexpr u32 kMaxBits = 16;
constexpr u32 kMaxSymbols = 320;  // 288 literal/length + 32 distance codes at most
constexpr u32 kMaxEntries = 65536;  // sub-table offsets are u16

u32 Reverse(u32 code, u32 len)
{
    u32 r = 0;
    for (u32 i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

} // namespace

void CZipDecoder::HuftFree(HuftEntry* table)
{
    delete[] table;
}

int CZipDecoder::HuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, HuftEntry** table,
                           u32* bits)
{
    *table = nullptr;
    if (n > kMaxSymbols)
        return HUFT_NO_MEMORY;

    u32 count[kMaxBits + 1] = {};
    for (u32 i = 0; i < n; ++i) {
        if (lengths[i] > kMaxBits)
            return HUFT_OVERSUBSCRIBED;
        ++count[lengths[i]];
    }
    count[0] = 0;

    // Kraft sum: how much of the code space is left over.
    int left = 1;
    u32 minLen = 0;
    u32 maxLen = 0;
    for (u32 len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= static_cast<int>(count[len]);
        if (left < 0)
            return HUFT_OVERSUBSCRIBED;
        if (count[len] != 0) {
            if (minLen == 0)
                minLen = len;
            maxLen = len;
        }
    }
    int result = left > 0 ? HUFT_INCOMPLETE : HUFT_COMPLETE;

    if (maxLen == 0) {
        // No code at all: a zero-bit table whose one entry is invalid.
        HuftEntry* t = new (std::nothrow) HuftEntry[1];
        if (t == nullptr)
            return HUFT_NO_MEMORY;
        t[0] = HuftEntry{HUFT_INVALID, 0, 0};
        *table = t;
        *bits = 0;
        return HUFT_INCOMPLETE;
    }

    u32 root = *bits;
    if (root > maxLen)
        root = maxLen;
    if (root < minLen)
        root = minLen;
    // The end-of-block code is the one every block meets; no deeper than it.
    if (n > 256 && lengths[256] != 0 && root > lengths[256])
        root = lengths[256];

    // Symbols in canonical order (by length, then by value).
    u16 sorted[kMaxSymbols];
    u32 offs[kMaxBits + 2];
    offs[1] = 0;
    for (u32 len = 1; len <= kMaxBits; ++len)
        offs[len + 1] = offs[len] + count[len];
    for (u32 i = 0; i < n; ++i)
        if (lengths[i] != 0)
            sorted[offs[lengths[i]]++] = static_cast<u16>(i);
    u32 used = offs[kMaxBits + 1];  // offs[len] now marks the end of each length

    // First code of each length (most significant bit first).
    u32 next[kMaxBits + 1];
    u32 code = 0;
    next[0] = 0;
    for (u32 len = 1; len <= kMaxBits; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }

    // Pass 1: the sub-tables. Codes longer than root that share their first
    // root bits are neighbours in canonical order, the longest last.
    u32 groupPrefix[kMaxSymbols];
    u32 groupBits[kMaxSymbols];
    u32 groups = 0;
    u32 total = 1u << root;
    {
        u32 nx[kMaxBits + 1];
        for (u32 len = 0; len <= kMaxBits; ++len)
            nx[len] = next[len];
        for (u32 k = 0; k < used; ++k) {
            u32 len = lengths[sorted[k]];
            u32 c = nx[len]++;
            if (len <= root)
                continue;
            u32 prefix = c >> (len - root);
            if (groups == 0 || groupPrefix[groups - 1] != prefix) {
                groupPrefix[groups] = prefix;
                groupBits[groups] = 0;
                ++groups;
            }
            groupBits[groups - 1] = len - root;
        }
        for (u32 g = 0; g < groups; ++g) {
            total += 1u << groupBits[g];
            if (total > kMaxEntries)
                return HUFT_NO_MEMORY;
        }
    }

    HuftEntry* t = new (std::nothrow) HuftEntry[total];
    if (t == nullptr)
        return HUFT_NO_MEMORY;
    for (u32 i = 0; i < total; ++i)
        t[i] = HuftEntry{HUFT_INVALID, static_cast<u8>(root), 0};

    // Pass 2: fill the entries.
    u32 rootSize = 1u << root;
    u32 subOffset = rootSize;
    u32 g = 0;
    u32 currentSub = 0;  // offset of the sub-table being filled
    u32 currentBits = 0;
    bool inGroup = false;
    u32 currentPrefix = 0;
    for (u32 k = 0; k < used; ++k) {
        u32 sym = sorted[k];
        u32 len = lengths[sym];
        u32 c = next[len]++;

        HuftEntry e;
        if (sym < s) {
            e.op = sym < 256 ? HUFT_LITERAL : HUFT_END;
            e.val = static_cast<u16>(sym);
        } else if (base == nullptr || extra == nullptr || extra[sym - s] == HUFT_NO_SYMBOL) {
            e.op = HUFT_INVALID;
            e.val = 0;
        } else {
            e.op = static_cast<u8>(HUFT_BASE | extra[sym - s]);
            e.val = base[sym - s];
        }

        if (len <= root) {
            e.bits = static_cast<u8>(len);
            for (u32 idx = Reverse(c, len); idx < rootSize; idx += 1u << len)
                t[idx] = e;
            continue;
        }
        u32 prefix = c >> (len - root);
        if (!inGroup || prefix != currentPrefix) {
            inGroup = true;
            currentPrefix = prefix;
            currentBits = groupBits[g++];
            currentSub = subOffset;
            subOffset += 1u << currentBits;
            t[Reverse(prefix, root)] =
                HuftEntry{static_cast<u8>(HUFT_LINK | currentBits), static_cast<u8>(root), static_cast<u16>(currentSub)};
        }
        u32 subLen = len - root;
        e.bits = static_cast<u8>(subLen);
        u32 low = c & ((1u << subLen) - 1);
        for (u32 idx = Reverse(low, subLen); idx < (1u << currentBits); idx += 1u << subLen)
            t[currentSub + idx] = e;
    }

    *table = t;
    *bits = root;
    return result;
}
