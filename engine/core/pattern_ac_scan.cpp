#include "pattern_ac.h"

#include <algorithm>
#include <vector>

#include "generic_file.h"
#include "pattern_ac_filter.h"
#include "pattern_ac_nodes.h"

using namespace ac_nodes;

namespace {

// --- Run-time node access --------------------------------------------------------

inline const u32* Reloc(const AcContext& cx, u32 word) { return word ? CPtr(word + cx.diff) : nullptr; }

inline const u32* SparseChild(const AcContext& cx, const u32* n, u8 b)
{
    const u32 c = Count(n);
    const u32* w = n + 2;
    for (u32 k = 0; k < c; ++k)
        if ((w[k] >> 24) == b)
            return reinterpret_cast<const u32*>(cx.arenaBase + (w[k] & 0xFFFFFFu));
    return nullptr;
}

// The child labelled b and the wildcard child, in one pass.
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
        if (label == AC_WILDCARD)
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
    return entry && AcAccept(kind, entry[0]);
}

// The first position from p on where a candidate may begin, from the
// buffer's marks or the filter's look-up (pattern_ac_filter.h); the last two
// positions of the buffer are never skipped.
inline const u8* SkipTo(const AcContext& cx, const u8* p, const u8* end)
{
    if (!cx.marks)
        return cx.filter->Next(p, end, cx.filterMask);
    if (end - p < 3)
        return p;
    const size_t lim = static_cast<size_t>(end - 2 - cx.marksBase);
    size_t w = static_cast<size_t>(p - cx.marksBase) >> 5;
    u32 bits = cx.marks[w] & (~0u << ((p - cx.marksBase) & 31));
    for (;;) {
        if (bits) {
            const size_t q = (w << 5) + static_cast<size_t>(__builtin_ctz(bits));
            return q < lim ? cx.marksBase + q : end - 2;
        }
        if ((++w << 5) >= lim)
            return end - 2;
        bits = cx.marks[w];
    }
}

// The two dense levels, which both automata walk alike: from the root (node
// null) the byte's child, then that depth-1 node's child for the next byte;
// a depth-1 node without that child fails to the root at the same byte.
// Given a depth-1 node (a failure link's target) the walk starts there.
// True with node := the depth-2 node and p past its byte; false when the
// buffer ends before a node with a byte after it is reached, with p at the
// end and node := the state reached there (null for the root).
inline __attribute__((always_inline)) bool WalkDense(const AcContext& cx, const u32* rootChild, const u32*& node,
                                                     const u8*& p, const u8* end)
{
    const u32* c = node ? Reloc(cx, node[2 + *p]) : nullptr;
    // One loop with one entry: the root's look-up and the depth-1 node's.
    while (!c) {
        u32 w;
        do {
            if (cx.filter)
                p = SkipTo(cx, p, end);
            if (p >= end) {
                node = nullptr;
                return false;
            }
            w = rootChild[*p++];
        } while (!w);
        if (p == end) {
            node = CPtr(w + cx.diff);
            return false;
        }
        c = Reloc(cx, CPtr(w + cx.diff)[2 + *p]);
    }
    node = c;
    return ++p != end;
}

// States (node, position) of one candidate of automaton 1 that were
// explored already. Cleared in O(1) by moving to a new epoch.
class VisitedSet {
public:
    VisitedSet() : m_epoch(1), m_used(0), m_mask(0) {}
    // True when the state was present; otherwise it is added.
    bool TestAndSet(const u32* node, const u8* pos)
    {
        if (m_slots.empty())
            Resize(1024);
        else if ((m_used + 1) * 2 > m_slots.size())
            Resize(static_cast<u32>(m_slots.size()) * 2);
        const u32 a = Addr(node), b = Addr(pos);
        for (u32 i = Hash(a, b) & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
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

// Lengths of runs of 0x90 from a position to the run's end. A long run is
// measured once per scan: the matcher asks for it again from every start
// that reaches it, and counting it each time would make a buffer of 0x90
// bytes cost quadratic time.
class NopRuns {
public:
    explicit NopRuns(u64* measured) : m_lastFrom(nullptr), m_lastTo(nullptr), m_measured(measured) {}
    u32 From(const u8* p, const u8* end)
    {
        const u8* lim = end - p > static_cast<ptrdiff_t>(AC_NOP_RUN_MAX + 1) ? p + AC_NOP_RUN_MAX + 1 : end;
        const u8* q = p;
        while (q < lim && *q == AC_NOP)
            ++q;
        if (m_measured)
            *m_measured += static_cast<u64>(q - p);
        if (q < lim || q == end)
            return static_cast<u32>(q - p);
        if (p >= m_lastFrom && p < m_lastTo)
            return static_cast<u32>(m_lastTo - p);
        // Known runs, ordered by their ends (disjoint runs have distinct ends).
        auto it =
            std::upper_bound(m_runs.begin(), m_runs.end(), p, [](const u8* x, const Run& r) { return x < r.to; });
        if (it != m_runs.end() && it->from <= p) {
            m_lastFrom = it->from;
            m_lastTo = it->to;
            return static_cast<u32>(it->to - p);
        }
        while (q < end && *q == AC_NOP)
            ++q;
        if (m_measured)
            *m_measured += static_cast<u64>(q - p);
        if (it != m_runs.end() && it->to == q) {
            it->from = p;  // the same run, met earlier than before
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
    u64* m_measured;
    std::vector<Run> m_runs;
};

}  // namespace

// --- Matching ----------------------------------------------------------------------
//
// Both automata follow the two dense levels by table look-up: the root's
// child for the byte, then the depth-1 node's child. A stored address is
// used as value + relocation difference; a failure link equal to the
// building process's root address means this process's root.

template <bool kCarry>
bool CAcTree2::ScanImpl(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                        AcCarry* carry) const
{
    if (!info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    const u32* node = nullptr;
    const u32* c = nullptr;
    u32 w = 0;

    if (kCarry && carry->node) {
        // Entered where the previous window stopped.
        node = carry->node;
        p = buffer + carry->skip;
        if (Depth(node) == 1)
            goto depth1;
        goto sparse;
    }
root:
    node = nullptr;
depth1:
    if (!WalkDense(cx, child, node, p, end)) {
        if (kCarry && carry->more) {
            carry->outNode = node;
            carry->outAt = static_cast<u32>(p - buffer);
        }
        return false;
    }
sparse:
    for (;;) {
        c = SparseChild(cx, node, *p);
        if (c) {
            ++p;
            if (Count(c) == 0) {
                if (Accepted(cx, *this, c, kind)) {
                    *index = Index(c);
                    return true;
                }
                if (p == end) {
                    // The range goes on: a whole-range scan restarts after
                    // the rejected match's first byte.
                    if (kCarry && carry->more) {
                        carry->outNode = nullptr;
                        carry->outAt = static_cast<u32>(p - Depth(c) + 1 - buffer);
                    }
                    return false;
                }
                // One byte after the start of the rejected match.
                p = p - Depth(c) + 1;
                goto root;
            }
            if (p == end) {
                if (kCarry && carry->more) {
                    carry->outNode = c;
                    carry->outAt = static_cast<u32>(p - buffer);
                }
                return false;
            }
            node = c;
            continue;
        }
        w = node[1];
        if (w == 0 || w == prevRoot)
            goto root;
        node = CPtr(w + cx.diff);
        if (Depth(node) == 1)
            goto depth1;
    }
}

bool CAcTree2::Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const
{
    return ScanImpl<false>(cx, buffer, length, kind, index, nullptr);
}

bool CAcTree2::ScanWindow(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                          AcCarry* carry) const
{
    return ScanImpl<true>(cx, buffer, length, kind, index, carry);
}

template <bool kCount, bool kCarry>
bool CAcTree1::ScanImpl(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index, AcScanStats* stats,
                        AcCarry* carry) const
{
    if (!info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    bool found = false;
    // Set at the first skipped 0x90 of a candidate, together with skipped.
    const u8* matchStart = nullptr;
    bool skipped = false;
    CAcBacktrackStack stack;
    // Once a candidate skipped a byte, different mixes of skips and
    // wildcard moves reach the same (node, position); each is explored
    // once. Before the first skip no state can be reached twice: every move
    // takes one byte and one level, so the node fixes the position.
    VisitedSet visited;
    NopRuns runs(kCount ? &stats->runBytes : nullptr);
    const u32* node = nullptr;
    const u32* exact = nullptr;
    const u32* wild = nullptr;
    u32 w = 0;
    u8 b = 0;
    // With a carry: the latest state without pending alternatives or skips,
    // where the next window takes over when this buffer ends first.
    const bool more = kCarry && carry->more;
    const u32* safeNode = nullptr;
    const u8* safeAt = buffer;

    if (kCarry && carry->node) {
        node = carry->node;
        p = buffer + carry->skip;
        safeNode = node;
        safeAt = p;
        if (Depth(node) == 1)
            goto depth1;
        goto sparse;
    }
root:
    node = nullptr;
depth1:
    // Entered only without pending alternatives or skips.
    if (!WalkDense(cx, child, node, p, end)) {
        if (more) {
            safeNode = node;
            safeAt = p;
            goto suspend;
        }
        return found;
    }
sparse:
    if (kCarry && !skipped && stack.Empty()) {
        safeNode = node;
        safeAt = p;
    }
    if (kCount)
        ++stats->visits;
    b = *p;
    SparseChildren(cx, node, b, &exact, &wild);
    if (b == AC_NOP) {
        // The candidate starts where the node's bytes begin, before any
        // jump over a long run.
        if (!matchStart)
            matchStart = p - Depth(node);
        {
            const u32 run = runs.From(p, end);
            // A run that reaches the buffer's end may go on in the next
            // window: measure it there.
            if (more && run == static_cast<u32>(end - p))
                goto suspend;
            if (run > AC_NOP_RUN_MAX)
                p += run - AC_NOP_RUN_MAX;
        }
        if (exact) {
            stack.Push(exact, p + 1);
            if (kCount)
                ++stats->pushes;
        }
        if (wild) {
            stack.Push(wild, p + 1);
            if (kCount)
                ++stats->pushes;
        }
        if (kCount && stack.Size() > stats->maxStack)
            stats->maxStack = static_cast<u32>(stack.Size());
        skipped = true;
        if (++p == end) {
            if (more)
                goto suspend;
            if (Count(node) == 0 && Accepted(cx, *this, node, kind)) {
                found = true;
                *index = Index(node);
            }
            return found;
        }
        if (visited.TestAndSet(node, p)) {
            if (kCount)
                ++stats->skippedVisited;
            goto dead;
        }
        goto sparse;
    }
    if (wild) {
        // A data byte equal to the wildcard label finds the wildcard child
        // as its exact child too: that move is the one taken, not an
        // alternative.
        if (exact && exact != wild) {
            stack.Push(exact, p + 1);
            if (kCount) {
                ++stats->pushes;
                if (stack.Size() > stats->maxStack)
                    stats->maxStack = static_cast<u32>(stack.Size());
            }
        }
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
    while (!stack.Empty()) {
        const CAcBacktrackStack::Entry e = stack.Pop();
        node = e.node;
        p = e.pos;
        if (kCount)
            ++stats->visits;
        if (skipped && visited.TestAndSet(node, p)) {
            if (kCount)
                ++stats->skippedVisited;
            continue;
        }
        goto arrived;
    }
    w = node[1];
    if (w != 0 && !skipped) {
        visited.Clear();
        if (w == prevRoot)
            goto root;
        node = CPtr(w + cx.diff);
        if (Depth(node) == 1)
            goto depth1;
        goto sparse;
    }
    goto restart;
moved:
    if (skipped && visited.TestAndSet(node, p)) {
        if (kCount)
            ++stats->skippedVisited;
        goto dead;
    }
arrived:
    if (Count(node) == 0) {
        if (Accepted(cx, *this, node, kind)) {
            // A later accepted match overwrites this one.
            found = true;
            *index = Index(node);
            if (p >= end) {
                if (more)
                    goto suspend;
                return found;
            }
            goto sparse;
        }
        stack.Clear();
        goto restart;
    }
    if (p == end) {
        if (more)
            goto suspend;
        return found;
    }
    goto sparse;
restart:
    if (kCount)
        ++stats->restarts;
    p = matchStart ? matchStart + 1 : p - Depth(node) + 1;
    matchStart = nullptr;
    skipped = false;
    visited.Clear();
    goto root;
suspend:
    if (kCarry) {
        carry->outNode = safeNode;
        carry->outAt = static_cast<u32>(safeAt - buffer);
    }
    return found;
}

bool CAcTree1::Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const
{
    return ScanImpl<false, false>(cx, buffer, length, kind, index, nullptr, nullptr);
}

bool CAcTree1::ScanCounted(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                           AcScanStats* stats) const
{
    AcScanStats local;
    return ScanImpl<true, false>(cx, buffer, length, kind, index, stats ? stats : &local, nullptr);
}

bool CAcTree1::ScanWindow(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                          AcCarry* carry) const
{
    return ScanImpl<false, true>(cx, buffer, length, kind, index, nullptr, carry);
}

// --- Object windows ----------------------------------------------------------------

u64 CAcFileWindow::GetSize() const { return m_file->GetSize(); }
void CAcFileWindow::SeekTo(u64 pos) { m_file->SeekTo(pos); }
u64 CAcFileWindow::GetWindowStart() const { return m_file->GetWindowStart(); }
u64 CAcFileWindow::GetWindowLength() const { return m_file->GetWindowLength(); }
const u8* CAcFileWindow::GetWindowData() const { return m_file->GetData(); }

bool CVirusTestAC::ScanSet1(const u8* buffer, u32 length, u8 kind, u16* index, AcScanStats* stats) const
{
    if (!m_tree1)
        return false;
    if (stats)
        return m_tree1->ScanCounted(m_cx1, buffer, length, kind, index, stats);
    return m_tree1->Scan(m_cx1, buffer, length, kind, index);
}

bool CVirusTestAC::ScanSet2(const u8* buffer, u32 length, u8 kind, u16* index) const
{
    return m_tree2 && m_tree2->Scan(m_cx2, buffer, length, kind, index);
}

bool CVirusTestAC::Test(CGenericFile* object, u64 length, u8 kind, u16* index, u8* inSet2) const
{
    if (!object)
        return false;
    CAcFileWindow source(object);
    return TestWindows(source, object->GetPosition(), length, kind, index, inSet2);
}

bool CVirusTestAC::TestWindows(CAcWindowSource& source, u64 start, u64 length, u8 kind, u16* index,
                               u8* inSet2) const
{
    if (m_filterMode == 2 && m_tree1 && m_tree2)
        return ScanRangeBoth(source, start, length, kind, index, inSet2);
    const u64 size = source.GetSize();
    if (length == 0 || start >= size)
        return false;
    // The range ends at the object's end.
    const u64 stop = length < size - start ? start + length : size;
    u16 found = 0;
    AcRangeState s2{start, nullptr, 0, false};
    if (m_tree2 && ScanRange(source, stop, kind, true, s2, false, &found)) {
        *index = found;
        if (inSet2)
            *inSet2 = 1;
        return true;
    }
    AcRangeState s1{start, nullptr, 0, false};
    if (m_tree1 && ScanRange(source, stop, kind, false, s1, false, &found)) {
        *index = found;
        if (inSet2)
            *inSet2 = 0;
        return true;
    }
    return false;
}

bool CVirusTestAC::ScanRange(CAcWindowSource& source, u64 stop, u8 kind, bool set2, const AcRangeState& state,
                             bool found, u16* index) const
{
    // The state the scan goes on from: p at pos + depth of node (the root
    // when node is null); every byte the scan can still read lies at pos or
    // later.
    u64 pos = state.pos;
    const u32* node = state.node;
    u32 depth = state.depth;
    for (;;) {
        source.SeekTo(pos);
        const u64 ws = source.GetWindowStart();
        const u64 wl = source.GetWindowLength();
        const u8* data = source.GetWindowData();
        // The window need not start at a granule boundary below pos (it
        // stays where it is when it already reaches the end), and after a
        // failed move it is empty: scan only what it really covers.
        if (!data || pos < ws || pos >= ws + wl)
            break;
        const u64 wend = ws + wl < stop ? ws + wl : stop;
        const u64 n64 = wend - pos;
        const u32 n = n64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n64);
        AcCarry carry;
        carry.more = pos + n < stop;
        u16 at = 0;
        bool hit = false;
        if (n > depth) {
            carry.node = node;
            carry.skip = depth;
            const u8* buffer = data + static_cast<size_t>(pos - ws);
            hit = set2 ? m_tree2->ScanWindow(m_cx2, buffer, n, kind, &at, &carry)
                       : m_tree1->ScanWindow(m_cx1, buffer, n, kind, &at, &carry);
        } else {
            // The window does not reach past the state carried (a candidate
            // longer than a window): go on as if the scan had stopped there.
            carry.outNode = node;
            carry.outAt = depth;
        }
        if (hit) {
            // Automaton 2 answers at its first accepted match; automaton 1
            // goes on to the range's end, and its later matches win.
            *index = at;
            if (set2)
                return true;
            found = true;
        }
        if (!carry.more)
            break;
        const u32 d = carry.outNode ? Depth(carry.outNode) : 0;
        const u64 next = pos + carry.outAt - d;
        if (next == pos && carry.outNode == node) {
            // No state later than the one entered with lies in this window,
            // whose end the candidate reaches past. Resume from the root a
            // little before the window's end, as overlapping windows would.
            if (wend - pos <= AC_WINDOW_OVERLAP)
                break;
            pos = wend - AC_WINDOW_OVERLAP;
            node = nullptr;
            depth = 0;
            continue;
        }
        pos = next;
        node = carry.outNode;
        depth = d;
    }
    return found;
}

// Both automata in one pass: the range is cut into chunks, the filter marks
// a chunk's positions for both in one look-up each, and each automaton's
// scan of the chunk goes on from the state its scan of the previous chunk
// stopped in, as across windows. Automaton 2's first accepted match anywhere
// answers at once, before anything automaton 1 found; otherwise automaton
// 1's last accepted match of the whole range does. The answer is the same
// as that of the two scans one after the other.
bool CVirusTestAC::ScanRangeBoth(CAcWindowSource& source, u64 start, u64 length, u8 kind, u16* index,
                                 u8* inSet2) const
{
    const u64 size = source.GetSize();
    if (length == 0 || start >= size)
        return false;
    const u64 stop = length < size - start ? start + length : size;
    AcRangeState st[2] = {{start, nullptr, 0, false}, {start, nullptr, 0, false}};  // automaton 2, automaton 1
    bool found1 = false;
    u16 index1 = 0;
    const u32 chunk = m_chunk < AC_SCAN_CHUNK ? m_chunk : static_cast<u32>(AC_SCAN_CHUNK);
    u32 marks[2][AC_SCAN_CHUNK / 32 + 1];

    // One scan of automaton k over [s.pos, end); marks null: the filter's
    // look-up. 1: automaton 2 matched; 0: went on; -1: no later state.
    auto step = [&](int k, const u8* data, u64 ws, u64 end, const u32* mk, const u8* mbase) -> int {
        AcRangeState& s = st[k];
        AcCarry carry;
        carry.more = end < stop;
        if (end - s.pos <= s.depth) {
            if (!carry.more)
                s.done = true;
            return carry.more ? -1 : 0;
        }
        carry.node = s.node;
        carry.skip = s.depth;
        AcContext cx = k == 0 ? m_cx2 : m_cx1;
        cx.marks = mk;
        cx.marksBase = mbase;
        const u8* buffer = data + static_cast<size_t>(s.pos - ws);
        const u32 n = static_cast<u32>(end - s.pos);
        u16 at = 0;
        if (k == 0 ? m_tree2->ScanWindow(cx, buffer, n, kind, &at, &carry)
                   : m_tree1->ScanWindow(cx, buffer, n, kind, &at, &carry)) {
            if (k == 0) {
                *index = at;
                if (inSet2)
                    *inSet2 = 1;
                return 1;
            }
            found1 = true;
            index1 = at;
        }
        if (!carry.more) {
            s.done = true;
            return 0;
        }
        const u32 d = carry.outNode ? Depth(carry.outNode) : 0;
        const u64 next = s.pos + carry.outAt - d;
        if (next == s.pos && carry.outNode == s.node)
            return -1;
        s.pos = next;
        s.node = carry.outNode;
        s.depth = d;
        return 0;
    };

    bool alone = false;
    while (!alone) {
        if (st[0].done && st[1].done)
            break;
        u64 low = st[0].done ? st[1].pos : st[1].done ? st[0].pos : std::min(st[0].pos, st[1].pos);
        source.SeekTo(low);
        const u64 ws = source.GetWindowStart();
        const u64 wl = source.GetWindowLength();
        const u8* data = source.GetWindowData();
        if (!data || low < ws || low >= ws + wl)
            break;
        u64 wend = ws + wl < stop ? ws + wl : stop;
        if (wend - low > 0x7FFFFFFFu)
            wend = low + 0x7FFFFFFFu;  // a scan's length is 32 bits; the rest is the next window's
        for (;;) {
            low = st[0].done ? st[1].pos : st[1].done ? st[0].pos : std::min(st[0].pos, st[1].pos);
            if (low >= wend)
                break;
            const u64 ce = low + chunk < wend ? low + chunk : wend;
            const u8* mbase = data + static_cast<size_t>(low - ws);
            m_filter->Mark(mbase, data + static_cast<size_t>(ce - ws), marks[0], marks[1]);
            for (int k = 0; k < 2; ++k) {
                if (st[k].done || st[k].pos >= ce)
                    continue;
                int r = step(k, data, ws, ce, marks[k], mbase);
                if (r == 1)
                    return true;
                if (r < 0 && ce < wend)
                    r = step(k, data, ws, wend, nullptr, nullptr);  // a candidate longer than a chunk
                if (r == 1)
                    return true;
                // A candidate that reaches past this window: each automaton
                // goes on alone, in windows placed for its own state.
                if (r < 0)
                    alone = true;
            }
            if (alone || (st[0].done && st[1].done))
                break;
            if (ce == wend)
                break;
        }
    }
    if (alone) {
        u16 at = 0;
        if (!st[0].done && ScanRange(source, stop, kind, true, st[0], false, &at)) {
            *index = at;
            if (inSet2)
                *inSet2 = 1;
            return true;
        }
        if (!st[1].done)
            found1 = ScanRange(source, stop, kind, false, st[1], found1, &index1);
    }
    if (!found1)
        return false;
    *index = index1;
    if (inSet2)
        *inSet2 = 0;
    return true;
}
