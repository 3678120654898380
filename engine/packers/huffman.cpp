// Lookup tables for canonical Huffman codes.
//
// HuftBuild (inflate and explode): a table is a first level of 2^bits entries indexed by the next input bits
// (least significant first, so codes are stored bit-reversed), and one
// sub-table per first-level prefix that longer codes share, sized for the
// longest code behind that prefix. Every slot no code reaches is
// HUFT_INVALID, so an incomplete code decodes safely.
#include "huffman.h"

#include <new>

namespace {

constexpr u32 kMaxBits = 16;
constexpr u32 kMaxSymbols = HUFT_MAX_SYMBOLS;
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

}  // namespace

void HuftFree(HuftEntry* table) { delete[] table; }

HuftResult HuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, HuftEntry** table,
                     u32* bits)
{
    *table = nullptr;
    if (n > kMaxSymbols)
        return HUFT_TOO_MANY_SYMBOLS;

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
    const HuftResult result = left > 0 ? HUFT_INCOMPLETE : HUFT_COMPLETE;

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
                return HUFT_TABLE_TOO_LARGE;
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
            t[Reverse(prefix, root)] = HuftEntry{static_cast<u8>(HUFT_LINK | currentBits), static_cast<u8>(root),
                                                 static_cast<u16>(currentSub)};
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

// --- MakeTable ---------------------------------------------------------------------

namespace {

constexpr u16 kNoNode = 0xFFFF;  // a table slot or tree branch not given yet

}  // namespace

MakeTableResult MakeTable(u32 n, const u8* lengths, u32 tableBits, u16* table, u16* left, u16* right)
{
    if (n == 0 || n > MSB_TABLE_MAX_SYMBOLS || tableBits == 0 || tableBits > MSB_TABLE_MAX_BITS || !lengths ||
        !table || !left || !right)
        return MAKE_TABLE_BAD_ARGUMENT;

    u32 count[kMaxBits + 1] = {};
    for (u32 i = 0; i < n; ++i) {
        if (lengths[i] > kMaxBits)
            return MAKE_TABLE_BAD_LENGTH;
        ++count[lengths[i]];
    }

    // First code of each length, left-aligned in 16 bits; the code space
    // (1 << 16 of those units) must be filled exactly. n <= 1024 codes of
    // weight at most 1 << 15 cannot wrap the sum.
    u32 start[kMaxBits + 1];
    u32 total = 0;
    for (u32 len = 1; len <= kMaxBits; ++len) {
        start[len] = total;
        total += count[len] << (kMaxBits - len);
    }
    if (total > (1u << kMaxBits))
        return MAKE_TABLE_OVERSUBSCRIBED;
    if (total < (1u << kMaxBits))
        return MAKE_TABLE_INCOMPLETE;

    const u32 size = 1u << tableBits;
    const u32 shift = kMaxBits - tableBits;
    for (u32 i = 0; i < size; ++i)
        table[i] = kNoNode;

    u32 avail = n;  // next free tree node
    for (u32 sym = 0; sym < n; ++sym) {
        const u32 len = lengths[sym];
        if (len == 0)
            continue;
        const u32 code = start[len];
        start[len] += 1u << (kMaxBits - len);
        if (len <= tableBits) {
            // A short code fills every slot whose first len bits it is.
            const u32 first = code >> shift;
            const u32 last = first + (1u << (tableBits - len));
            for (u32 i = first; i < last; ++i)
                table[i] = static_cast<u16>(sym);
            continue;
        }
        // A long code: its first tableBits bits pick the slot, the rest walk
        // (and grow) the tree behind it.
        u16* p = &table[code >> shift];
        u32 bits = code << tableBits;
        for (u32 k = tableBits; k < len; ++k) {
            if (*p == kNoNode) {
                if (avail >= 2 * n - 1)
                    return MAKE_TABLE_OVERSUBSCRIBED;  // more nodes than a prefix code has
                left[avail] = kNoNode;
                right[avail] = kNoNode;
                *p = static_cast<u16>(avail++);
            } else if (*p < n) {
                return MAKE_TABLE_OVERSUBSCRIBED;  // a shorter code is a prefix of this one
            }
            p = (bits & 0x8000u) ? &right[*p] : &left[*p];
            bits = (bits << 1) & 0xFFFFu;
        }
        if (*p != kNoNode)
            return MAKE_TABLE_OVERSUBSCRIBED;
        *p = static_cast<u16>(sym);
    }
    // A filled code space leaves no slot and no branch empty; checked all
    // the same, so that a decoder can trust every entry.
    for (u32 i = 0; i < size; ++i)
        if (table[i] == kNoNode)
            return MAKE_TABLE_INCOMPLETE;
    for (u32 i = n; i < avail; ++i)
        if (left[i] == kNoNode || right[i] == kNoNode)
            return MAKE_TABLE_INCOMPLETE;
    return MAKE_TABLE_OK;
}
