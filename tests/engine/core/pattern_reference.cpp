/*
 * Scans a buffer for the patterns of the two automata in a CVirusTestAC by walking their node
 * words directly, without calling the engine's own scan methods. Test tries set 2 first and turns
 * to set 1 when that finds nothing accepted. Both scans take the first two pattern bytes through
 * WalkDense and later bytes through sparse child lists, and let Accepted judge a leaf they reach.
 * Scan2 stops at its first accepted leaf; Scan1 also handles wildcards and skipped 0x90 bytes,
 * with a backtracking stack, a VisitedSet and a NopRuns that are local to one call.
 */
#include "pattern_reference.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace pattern_reference {

namespace {

// The constants the matchers were written against, kept here so that a
// change in the engine's header shows up as a difference, not as a silent
// change of the reference.
const u8 kWildcard = 0xDD;
const u8 kNop = 0x90;
const u32 kNopRunMax = 8;

// --- Node words ---------------------------------------------------------------------

inline const u32* CPtr(u32 a) { return reinterpret_cast<const u32*>(static_cast<uintptr_t>(a)); }
// Keeps the low 32 bits. Positions in one buffer still differ, because its length is a u32 too.
inline u32 Addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
// Word 0 packs the child count in bits 0 to 7, the depth in bits 8 to 15 and the pattern index
// above: 0x00050403 is count 3, depth 4, index 5. A count of 0 marks a leaf, where the scans read
// the index.
inline u32 Count(const u32* n) { return n[0] & 0xFFu; }
inline u32 Depth(const u32* n) { return (n[0] >> 8) & 0xFFu; }
inline u16 Index(const u32* n) { return static_cast<u16>(n[0] >> 16); }

// Dense child words are addresses from the building process, so diff moves them to this mapping.
// Zero means no child and has to be tested before diff is added.
inline const u32* Reloc(const AcContext& cx, u32 word) { return word ? CPtr(word + cx.diff) : nullptr; }

// The wildcard label has no special meaning here, so in set 2 a 0xDD label matches just the byte
// 0xDD.
inline const u32* SparseChild(const AcContext& cx, const u32* n, u8 b)
{
    const u32 c = Count(n);
    const u32* w = n + 2;
    for (u32 k = 0; k < c; ++k)
        if ((w[k] >> 24) == b)
            return reinterpret_cast<const u32*>(cx.arenaBase + (w[k] & 0xFFFFFFu));
    return nullptr;
}

// For the byte 0xDD both results are the same child; the caller has to allow for that.
inline void SparseChildren(const AcContext& cx, const u32* n, u8 b, const u32** exact, const u32** wild)
{
    const u32 c = Count(n);
    const u32* w = n + 2;
    const u32* e = nullptr;
    const u32* d = nullptr;
    for (u32 k = 0; k < c; ++k) {
        const u32 label = w[k] >> 24;
        if (label == b)
            e = reinterpret_cast<const u32*>(cx.arenaBase + (w[k] & 0xFFFFFFu));
        if (label == kWildcard)
            d = reinterpret_cast<const u32*>(cx.arenaBase + (w[k] & 0xFFFFFFu));
    }
    *exact = e;
    *wild = d;
}

inline bool Accepted(const AcContext& cx, const AcRoot& root, const u32* leaf, u8 kind)
{
    const u32 index = Index(leaf);
    if (index >= cx.infoCount)
        return false;
    const u8* entry = reinterpret_cast<const u8* const*>(static_cast<uintptr_t>(root.info))[index];
    return entry && Accept(kind, entry[0]);
}

// The two dense levels: the root's child for the byte, then the depth-1
// node's child for the next byte; a depth-1 node without that child fails
// to the root at the same byte. Given a depth-1 node the walk starts there.
// True with node := the depth-2 node and p past its byte; false when the
// buffer ends before a node with a byte after it is reached.
inline bool WalkDense(const AcContext& cx, const u32* rootChild, const u32*& node, const u8*& p, const u8* end)
{
    const u32* c = node ? Reloc(cx, node[2 + *p]) : nullptr;
    while (!c) {
        u32 w;
        do {
            if (p >= end)
                return false;
            w = rootChild[*p++];
        } while (!w);
        if (p == end)
            return false;
        // A miss loops back with p still on this byte. With "AB" in the tree and "AAB" as data,
        // the second A fails as a child of the first, then is looked up again as a first byte.
        c = Reloc(cx, CPtr(w + cx.diff)[2 + *p]);
    }
    // The callers read *p at once, so a depth-2 node on the last byte is of no use to them.
    if (++p == end)
        return false;
    node = c;
    return true;
}

// States (node, position) of one candidate of set 1 explored already.
class VisitedSet {
public:
    VisitedSet() : m_epoch(1), m_used(0), m_mask(0) {}
    bool TestAndSet(const u32* node, const u8* pos)
    {
        // Allocated on first use, so a scan that meets no 0x90 in the sparse levels pays nothing.
        // Sizes stay powers of two for the mask, and at most half the slots are used, so a probe
        // reaches a free slot: with 1024 slots, the call that finds 512 used doubles the table.
        if (m_slots.empty())
            Resize(1024);
        else if ((m_used + 1) * 2 > m_slots.size())
            Resize(static_cast<u32>(m_slots.size()) * 2);
        const u32 a = Addr(node), b = Addr(pos);
        for (u32 i = Hash(a, b) & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            // A slot from another epoch counts as free, which lets Clear empty the table by
            // raising the epoch.
            if (s.epoch != m_epoch) {
                s.node = a;
                s.pos = b;
                s.epoch = m_epoch;
                ++m_used;
                return false;
            }
            if (s.node == a && s.pos == b)
                return true;
        }
    }
    void Clear()
    {
        if (m_used == 0)
            return;
        m_used = 0;
        // On wrap-around old slots could look current again, so they are reset to 0, a value
        // m_epoch does not keep.
        if (++m_epoch == 0) {
            for (Slot& s : m_slots)
                s.epoch = 0;
            m_epoch = 1;
        }
    }

private:
    struct Slot {
        u32 node;
        u32 pos;
        u32 epoch;
    };
    static u32 Hash(u32 a, u32 b)
    {
        u32 h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
        // The mask takes the low bits, so the high ones are folded into them.
        return h ^ (h >> 15);
    }
    void Resize(u32 size)
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(size, Slot{0, 0, 0});
        m_mask = size - 1;
        const u32 epoch = m_epoch;
        m_used = 0;
        for (const Slot& s : old) {
            // Slots left over from earlier candidates are dropped here, not carried over.
            if (s.epoch != epoch)
                continue;
            for (u32 i = Hash(s.node, s.pos) & m_mask;; i = (i + 1) & m_mask) {
                if (m_slots[i].epoch != epoch) {
                    m_slots[i] = s;
                    ++m_used;
                    break;
                }
            }
        }
    }

    std::vector<Slot> m_slots;
    u32 m_epoch;
    u32 m_used;
    u32 m_mask;
};

// Lengths of runs of 0x90 from a position to the run's end, each long run
// measured once per scan.
class NopRuns {
public:
    NopRuns() : m_lastFrom(nullptr), m_lastTo(nullptr) {}
    u32 From(const u8* p, const u8* end)
    {
        // Looks at nine bytes at most. A run that ends within them, or at the buffer's end, is
        // cheap to measure again and is not stored.
        const u8* lim = end - p > static_cast<ptrdiff_t>(kNopRunMax + 1) ? p + kNopRunMax + 1 : end;
        const u8* q = p;
        while (q < lim && *q == kNop)
            ++q;
        if (q < lim || q == end)
            return static_cast<u32>(q - p);
        if (p >= m_lastFrom && p < m_lastTo)
            return static_cast<u32>(m_lastTo - p);
        // m_runs holds disjoint runs in address order, so the first one ending after p is the one
        // that can contain p.
        auto it =
            std::upper_bound(m_runs.begin(), m_runs.end(), p, [](const u8* x, const Run& r) { return x < r.to; });
        if (it != m_runs.end() && it->from <= p) {
            m_lastFrom = it->from;
            m_lastTo = it->to;
            return static_cast<u32>(it->to - p);
        }
        while (q < end && *q == kNop)
            ++q;
        // The same run was measured earlier from a later start, so it is extended backwards: {104,
        // 150} asked from 101 becomes {101, 150}.
        if (it != m_runs.end() && it->to == q) {
            it->from = p;
        } else {
            m_runs.insert(it, Run{p, q});
        }
        m_lastFrom = p;
        m_lastTo = q;
        return static_cast<u32>(q - p);
    }

private:
    struct Run {
        const u8* from;
        const u8* to;
    };
    const u8* m_lastFrom;
    const u8* m_lastTo;
    std::vector<Run> m_runs;
};

// A branch of the current candidate still to be tried: the node reached and the position after its
// byte.
struct Entry {
    const u32* node;
    const u8* pos;
};

// Failure links keep p in place, so the current byte is tried again from the shorter match. *index
// is written on success alone.
bool Scan2(const AcRoot& root, const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index)
{
    if (!root.info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    const u32* node = nullptr;
    const u32* c = nullptr;
    u32 w = 0;

root:
    node = nullptr;
depth1:
    if (!WalkDense(cx, root.child, node, p, end))
        return false;
    for (;;) {
        c = SparseChild(cx, node, *p);
        if (c) {
            ++p;
            if (Count(c) == 0) {
                if (Accepted(cx, root, c, kind)) {
                    *index = Index(c);
                    return true;
                }
                if (p == end)
                    return false;
                // One byte after the start of the rejected match.
                p = p - Depth(c) + 1;
                goto root;
            }
            if (p == end)
                return false;
            node = c;
            continue;
        }
        w = node[1];
        // prevRoot is compared with the stored link, before diff is added.
        if (w == 0 || w == root.prevRoot)
            goto root;
        node = CPtr(w + cx.diff);
        // Depth-1 nodes have a dense child table, which SparseChild would misread as a labelled
        // list.
        if (Depth(node) == 1)
            goto depth1;
    }
}

// The scan goes on after an accepted leaf, and *index ends as the last one accepted in the order
// of exploration. In the two dense levels 0x90 is an ordinary byte and wildcards are not looked
// up.
bool Scan1(const AcRoot& root, const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index)
{
    if (!root.info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    bool found = false;
    const u8* matchStart = nullptr;
    bool skipped = false;
    std::vector<Entry> stack;
    VisitedSet visited;
    NopRuns runs;
    const u32* node = nullptr;
    const u32* exact = nullptr;
    const u32* wild = nullptr;
    u32 w = 0;
    u8 b = 0;

root:
    node = nullptr;
depth1:
    if (!WalkDense(cx, root.child, node, p, end))
        return found;
sparse:
    b = *p;
    SparseChildren(cx, node, b, &exact, &wild);
    if (b == kNop) {
        // The start must be noted before the first skip, since afterwards p minus the depth no
        // longer gives it: depth 3 at position 13 started at 10, but one skipped and one matched
        // byte later it is depth 4 at 15.
        if (!matchStart)
            matchStart = p - Depth(node);
        {
            const u32 run = runs.From(p, end);
            // A run of 20 moves p by 12, leaving eight bytes on which to branch.
            if (run > kNopRunMax)
                p += run - kNopRunMax;
        }
        // The 0x90 may also be a pattern byte or fall on a wildcard. Those branches wait on the
        // stack while the skip is followed first.
        if (exact)
            stack.push_back(Entry{exact, p + 1});
        if (wild)
            stack.push_back(Entry{wild, p + 1});
        skipped = true;
        // The node can be a leaf accepted before, as the scan stays on it while it skips.
        if (++p == end) {
            if (Count(node) == 0 && Accepted(cx, root, node, kind)) {
                found = true;
                *index = Index(node);
            }
            return found;
        }
        // Different choices can meet in one state: over two 0x90 bytes, matching the first and
        // skipping the second ends where skipping the first and matching the second does. Without
        // this check the shared rest would be explored again.
        if (visited.TestAndSet(node, p))
            goto dead;
        goto sparse;
    }
    if (wild) {
        // A data byte equal to the wildcard label finds the wildcard child
        // as its exact child too: that move is the one taken.
        if (exact && exact != wild)
            stack.push_back(Entry{exact, p + 1});
        ++p;
        node = wild;
        goto moved;
    }
    if (exact) {
        ++p;
        node = exact;
        goto moved;
    }
dead:
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        node = e.node;
        p = e.pos;
        if (skipped && visited.TestAndSet(node, p))
            continue;
        // Goes past the check at moved, which would find the state just recorded and drop the
        // branch.
        goto arrived;
    }
    w = node[1];
    // A failure link assumes that the bytes before p are the node's path without gaps, which a
    // skip breaks. A zero link also leads to restart here, whereas Scan2 goes to the root at the
    // current byte.
    if (w != 0 && !skipped) {
        visited.Clear();
        if (w == root.prevRoot)
            goto root;
        node = CPtr(w + cx.diff);
        if (Depth(node) == 1)
            goto depth1;
        goto sparse;
    }
    goto restart;
moved:
    if (skipped && visited.TestAndSet(node, p))
        goto dead;
arrived:
    if (Count(node) == 0) {
        if (Accepted(cx, root, node, kind)) {
            // A later accepted match overwrites this one.
            found = true;
            *index = Index(node);
            if (p >= end)
                return found;
            // The leaf has no children, so a byte other than 0x90 leads on to the waiting branches
            // or the failure link.
            goto sparse;
        }
        // The waiting branches belong to the candidate being given up and must not run under the
        // next one.
        stack.clear();
        goto restart;
    }
    if (p == end)
        return found;
    goto sparse;
restart:
    // Resumes one byte after the candidate's start: without a skip, depth 5 at position 12 started
    // at 7, so the scan goes on from 8.
    p = matchStart ? matchStart + 1 : p - Depth(node) + 1;
    matchStart = nullptr;
    skipped = false;
    visited.Clear();
    goto root;
}

}  // namespace

// Bit 0x20 in the request takes any mask without 0x80. Otherwise a common bit is needed, 0x80 in
// the mask must be requested, and a requested 0x04 must be in the mask. So request 0x03 accepts
// mask 0x03 but not 0x83, and 0x05 does not accept 0x01.
bool Accept(u8 requested, u8 mask)
{
    if ((requested & 0x20) && !(mask & 0x80))
        return true;
    return (requested & mask) != 0 && (!(mask & 0x80) || (requested & 0x80)) &&
           (!(requested & 0x04) || (mask & 0x04));
}

// A set without a tree gives false, like a scan that finds nothing.
bool ScanSet2(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index)
{
    const CAcTree2* t = ac.GetTree2();
    return t && Scan2(*t, ac.GetContext2(), buffer, length, kind, index);
}

bool ScanSet1(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index)
{
    const CAcTree1* t = ac.GetTree1();
    return t && Scan1(*t, ac.GetContext1(), buffer, length, kind, index);
}

// Set 2 wins even when a set-1 pattern lies earlier in the buffer. When nothing is found, *index
// and *inSet2 are left as they were; inSet2 may be null.
bool Test(const CVirusTestAC& ac, const u8* buffer, u32 length, u8 kind, u16* index, u8* inSet2)
{
    u16 found = 0;
    if (ScanSet2(ac, buffer, length, kind, &found)) {
        *index = found;
        if (inSet2)
            *inSet2 = 1;
        return true;
    }
    if (ScanSet1(ac, buffer, length, kind, &found)) {
        *index = found;
        if (inSet2)
            *inSet2 = 0;
        return true;
    }
    return false;
}

}  // namespace pattern_reference
