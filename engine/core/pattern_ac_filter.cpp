#include "pattern_ac_filter.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "pattern_ac_nodes.h"

using namespace ac_nodes;

namespace {

const u32 kPairWords = 1u << 16;
const u32 kHashedWords = (1u << 21) / 16;
const u32 kDeepWords = (1u << 20) / 32;

// Whether fail, the failure link of automaton 2's node for b0 b1 b2, is the
// state a scan from the root at the next position is in after b1 b2: the
// depth-2 node for b1 b2, else the depth-1 node for b2, else the root (as
// builder addresses).
bool DeepLinkHolds(const AcContext& cx, const AcRoot& root, u64 lo, u64 top, u32 b1, u32 b2, u32 fail)
{
    u32 want = 0;
    if (root.child[b1]) {
        const u64 x = static_cast<u64>(root.child[b1] + cx.diff);
        if (x < lo || x + AC_DENSE_BYTES > top)
            return false;
        want = CPtr(static_cast<u32>(x))[2 + b2];
    }
    if (!want)
        want = root.child[b2];
    if (!want)
        return fail == 0 || fail == root.prevRoot;
    return fail == want;
}

// Adds the keys of one automaton; false when a node lies outside the arena.
// A depth-2 node of automaton 1 whose wildcard child can be judged by the
// fourth byte (see pattern_ac_filter.h) adds its pair to gapPairs and the
// pair with each of that child's labels and 0x90 to gapKeys; any other
// wildcard child lets every third byte through. A depth-3 node of automaton
// 2 whose failure link is the state a scan from the next position reaches
// adds the four bytes to each of its labels to deepKeys; a leaf or any
// other node adds its three bytes with every fourth.
bool AddTree(const AcContext& cx, const AcRoot& root, u32 arenaSize, bool set1, std::vector<u32>& keys,
             std::vector<u32>& gapPairs, std::vector<u32>& gapKeys, std::vector<u32>& deepKeys)
{
    const u64 lo = Addr(cx.arenaBase) + static_cast<u64>(AC_HEADER_BYTES);
    const u64 top = Addr(cx.arenaBase) + static_cast<u64>(arenaSize);
    for (u32 b = 0; b < 256; ++b) {
        const u32 w = root.child[b];
        if (w == 0)
            continue;
        const u32 x = w + cx.diff;
        if (x < lo || x + static_cast<u64>(AC_DENSE_BYTES) > top)
            return false;
        const u32* dense = CPtr(x);
        for (u32 c = 0; c < 256; ++c) {
            const u32 wc = dense[2 + c];
            if (wc == 0)
                continue;
            const u32 n = wc + cx.diff;
            if (n < lo || n + 8ull > top)
                return false;
            const u32* node = CPtr(n);
            const u32 count = Count(node);
            if (n + 8ull + 4ull * count > top)
                return false;
            const u32 pair = b | (c << 8);
            if (set1)
                keys.push_back(pair | (static_cast<u32>(AC_NOP) << 16));
            for (u32 k = 0; k < count; ++k) {
                const u32 label = node[2 + k] >> 24;
                if (!set1) {
                    keys.push_back(pair | (label << 16));
                    const u64 ta = Addr(cx.arenaBase) + static_cast<u64>(node[2 + k] & 0xFFFFFFu);
                    const u32* three = ta >= lo && ta + 8ull <= top ? CPtr(static_cast<u32>(ta)) : nullptr;
                    const bool deep = three && Count(three) != 0 && ta + 8ull + 4ull * Count(three) <= top &&
                                      Depth(three) == 3 && DeepLinkHolds(cx, root, lo, top, c, label, three[1]);
                    if (deep) {
                        for (u32 j = 0; j < Count(three); ++j)
                            deepKeys.push_back(pair | (label << 16) | ((three[2 + j] >> 24) << 24));
                    } else {
                        for (u32 t = 0; t < 256; ++t)
                            deepKeys.push_back(pair | (label << 16) | (t << 24));
                    }
                    continue;
                }
                if (label != AC_WILDCARD) {
                    keys.push_back(pair | (label << 16));
                    continue;
                }
                const u64 wa = Addr(cx.arenaBase) + static_cast<u64>(node[2 + k] & 0xFFFFFFu);
                const u32* wild = wa >= lo && wa + 8ull <= top ? CPtr(static_cast<u32>(wa)) : nullptr;
                bool gapped = wild && Count(wild) != 0 && wa + 8ull + 4ull * Count(wild) <= top && wild[1] == 0 &&
                              Depth(wild) == 3;
                for (u32 j = 0; gapped && j < Count(wild); ++j)
                    gapped = (wild[2 + j] >> 24) != AC_WILDCARD;
                if (gapped) {
                    gapPairs.push_back(pair);
                    gapKeys.push_back(pair | (static_cast<u32>(AC_NOP) << 16));
                    for (u32 j = 0; j < Count(wild); ++j)
                        gapKeys.push_back(pair | ((wild[2 + j] >> 24) << 16));
                } else {
                    // Any third byte.
                    for (u32 t = 0; t < 256; ++t)
                        keys.push_back(pair | (t << 16));
                }
            }
        }
    }
    return true;
}

}  // namespace

CAcPrefilter::~CAcPrefilter()
{
    std::free(m_pairs);
    std::free(m_hashed);
    std::free(m_gap);
    std::free(m_deep);
}

CAcPrefilter* CAcPrefilter::Make(const AcContext& cx1, const AcRoot* root1, const AcContext& cx2,
                                 const AcRoot* root2, u32 arenaSize)
{
    if (arenaSize < AC_HEADER_BYTES + AC_DENSE_BYTES)
        return nullptr;
    // Node addresses are checked against the used arena as the attach
    // checks the roots' children: a node a scan would read out of bounds
    // makes no filter.
    std::vector<u32> keys1, keys2, gapPairs, gapKeys, deepKeys;
    try {
        if (root1 &&
            (!cx1.arenaBase || !AddTree(cx1, *root1, arenaSize, true, keys1, gapPairs, gapKeys, deepKeys)))
            return nullptr;
        if (root2 &&
            (!cx2.arenaBase || !AddTree(cx2, *root2, arenaSize, false, keys2, gapPairs, gapKeys, deepKeys)))
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    CAcPrefilter* f = new (std::nothrow) CAcPrefilter;
    if (!f)
        return nullptr;
    f->m_pairs = static_cast<u32*>(std::calloc(kPairWords, 4));
    f->m_hashed = static_cast<u32*>(std::calloc(kHashedWords, 4));
    f->m_gap = static_cast<u32*>(std::calloc(kPairWords / 32, 4));
    f->m_deep = static_cast<u32*>(std::calloc(kDeepWords, 4));
    if (!f->m_pairs || !f->m_hashed || !f->m_gap || !f->m_deep) {
        delete f;
        return nullptr;
    }
    for (u32 k : keys2)
        f->Add(k, kSet2);
    for (u32 k : keys1)
        f->Add(k, kSet1);
    for (u32 pair : gapPairs) {
        f->m_pairs[pair] = ~0u;  // every third byte: the fourth decides
        f->m_gap[pair >> 5] |= 1u << (pair & 31);
    }
    for (u32 k : gapKeys)
        f->AddGapKey(k);
    for (u32 k : deepKeys)
        f->AddDeepKey(k);
    f->m_keys = static_cast<u32>(keys1.size() + keys2.size() + gapKeys.size());
    return f;
}

u32 CAcPrefilter::MarkWords(const u8* s, size_t words, u32* marks2, u32* marks1) const
{
    u32 count = 0;
    for (size_t k = 0; k < words; ++k, s += 32) {
        u32 m = 0;
#pragma GCC unroll 32
        for (int i = 31; i >= 0; --i) {
            u16 pair;
            std::memcpy(&pair, s + i, 2);
            m = (m << 1) | ((m_pairs[pair] >> (s[i + 2] & 31)) & 1);
        }
        u32 m2 = 0, m1 = 0;
        while (m) {
            const u32 i = static_cast<u32>(__builtin_ctz(m));
            m &= m - 1;
            ++count;
            const u32 h = ConfirmFour(s + i);
            m2 |= (h & 1) << i;
            m1 |= ((h >> 1) & 1) << i;
        }
        marks2[k] = m2;
        marks1[k] = m1;
    }
    return count;
}

void CAcPrefilter::Mark(const u8* p, const u8* end, u32* marks2, u32* marks1) const
{
    const size_t n = static_cast<size_t>(end - p);
    const size_t words = (n + 31) / 32;
    std::memset(marks2, 0, words * 4);
    std::memset(marks1, 0, words * 4);
    if (n < 3)
        return;
    const size_t last = n - 3;  // the last position with three bytes; those before it have four
    // In blocks, two ways, which mark alike. Where few positions pass the
    // first table, a word of 32 positions at a time: the first table's bits
    // of all 32 without a branch (built from the last position down, so bit
    // i is position q + i), then the second table for each bit that is set.
    // Where many pass, that loop's branches are mispredicted and the second
    // table's look-ups wait behind them: the first table for every position
    // of the block, without a branch, keeping the offsets that pass, then
    // the second table for each of them in a loop of known length, whose
    // look-ups overlap. The way of each block follows from how many passed
    // in the one before.
    const size_t kBlock = kMarkBlock;
    static_assert(kMarkBlock <= 65536 && kMarkBlock % 32 == 0, "offsets in a block are 16 bits, in whole words");
    u16 passed[kBlock];
    bool sparse = false;
    for (size_t b = 0; b < last; b += kBlock) {
        const size_t e = b + kBlock < last ? b + kBlock : last;
        const u8* s = p + b;
        u32 count = 0;
        size_t q = 0;
        if (sparse) {
            const size_t words = (e - b) / 32;
            count = MarkWords(s, words, marks2 + b / 32, marks1 + b / 32);
            q = words * 32;
            for (; q < e - b; ++q) {  // fewer than a word, at the end of the last block
                if (!Pass(s + q))
                    continue;
                ++count;
                const u32 h = ConfirmFour(s + q);
                marks2[(b + q) / 32] |= (h & 1) << ((b + q) % 32);
                marks1[(b + q) / 32] |= ((h >> 1) & 1) << ((b + q) % 32);
            }
        } else {
            for (; q < e - b; ++q) {
                u16 pair;
                std::memcpy(&pair, s + q, 2);
                passed[count] = static_cast<u16>(q);
                count += (m_pairs[pair] >> (s[q + 2] & 31)) & 1;
            }
            for (u32 i = 0; i < count; ++i) {
                const size_t at = b + passed[i];
                const u32 h = ConfirmFour(p + at);
                marks2[at / 32] |= (h & 1) << (at % 32);
                marks1[at / 32] |= ((h >> 1) & 1) << (at % 32);
            }
        }
        sparse = count < kBlock / 128;
    }
    if (Pass(p + last)) {
        const u32 h = Confirm(p + last, end);
        marks2[last / 32] |= (h & 1) << (last % 32);
        marks1[last / 32] |= ((h >> 1) & 1) << (last % 32);
    }
}
