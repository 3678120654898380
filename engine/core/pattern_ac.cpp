/*
 * Builds two multi-pattern automata in one shared memory block and runs them over the bytes of an
 * object. CVirusTestAC either builds the block from record arrays or attaches to a finished one,
 * whose nodes hold addresses of the building process that are corrected by a relocation
 * difference. Each automaton is first built as a tree in a temporary pool, one first byte at a
 * time, then compacted into the arena and given failure links. Automaton 2 matches plain bytes by
 * those links, while automaton 1 also backtracks over wildcards and skipped 0x90 bytes. After
 * attaching, SetInfoTables must be called before a scan can report a match.
 */
#include "pattern_ac.h"

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "generic_file.h"
#include "os_shm.h"
#include "pattern_block.h"
#include "vl_errors.h"

// Nodes, roots and the visited-state keys keep addresses in u32 words; with wider pointers Addr
// would drop the upper half and Ptr would lead to a wrong place.
static_assert(sizeof(void*) == 4, "arena words hold addresses in 32 bits");

namespace {

inline u32 Addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
inline u32* Ptr(u32 a) { return reinterpret_cast<u32*>(static_cast<uintptr_t>(a)); }
inline const u32* CPtr(u32 a) { return reinterpret_cast<const u32*>(static_cast<uintptr_t>(a)); }

// Word 0 of a node holds the child count in bits 0 to 7, the depth in bits 8 to 15 and the record
// index in bits 16 to 31; word 1 is the failure link and the children start at word 2. A node of
// depth 2 with 3 children has 0x00000203.
inline u32 Count(const u32* n) { return n[0] & 0xFFu; }
inline u32 Depth(const u32* n) { return (n[0] >> 8) & 0xFFu; }
inline u16 Index(const u32* n) { return static_cast<u16>(n[0] >> 16); }
inline u32 Word0(u32 count, u32 depth, u32 index)
{
    return (count & 0xFFu) | ((depth & 0xFFu) << 8) | (index << 16);
}
inline void SetCount(u32* n, u32 count) { n[0] = (n[0] & ~0xFFu) | (count & 0xFFu); }
inline void SetDepth(u32* n, u32 depth) { n[0] = (n[0] & ~0xFF00u) | ((depth & 0xFFu) << 8); }
inline void SetIndex(u32* n, u32 index) { n[0] = (n[0] & 0xFFFFu) | (index << 16); }

// A sparse child word carries its label in the top byte and the child's offset from the block base
// below it: label 0x41 at offset 0x1234 gives 0x41001234. Being an offset, it needs no relocation,
// but it limits the block to what 24 bits can reach.
inline u32 ChildWord(u32 label, u32 offset) { return (label << 24) | (offset & 0xFFFFFFu); }

// --- Build-time node access ----------------------------------------------------
//
// In the building process every stored address is real (the relocation
// difference is 0), so the builders follow words directly.

// A node of the arena (or of automaton 2's pool, with poolBase as the base
// of sparse child offsets).
struct NodeView {
    const u32* root;
    const u8* base;  // base of sparse child offsets

    // The root has depth 0 and is recognised by its address alone; depth 1 marks the other dense
    // nodes. Dense nodes are indexed by label and hold full addresses, whereas deeper nodes hold
    // label and offset pairs that must be searched.
    bool IsDense(const u32* n) const { return n == root || Depth(n) == 1; }
    u32* Child(const u32* n, u8 b) const
    {
        // An absent child is a zero word and comes back as null. While failure links are being
        // made, the root's empty entries point to the root itself, so there this returns the root
        // instead.
        if (IsDense(n))
            return Ptr(n[2 + b]);
        const u32 c = Count(n);
        for (u32 k = 0; k < c; ++k) {
            const u32 w = n[2 + k];
            if ((w >> 24) == b)
                return Ptr(Addr(base) + (w & 0xFFFFFFu));
        }
        return nullptr;
    }
    // Dense nodes answer null even if their wildcard entry is filled, so a caller that cares about
    // that entry has to look at it directly.
    u32* Wild(const u32* n) const { return IsDense(n) ? nullptr : Child(n, AC_WILDCARD); }
};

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
        // This is deliberately not an else branch: a data byte equal to the wildcard label must
        // yield the same child as both exact and wild.
        if (label == AC_WILDCARD)
            d = reinterpret_cast<const u32*>(cx.arenaBase + (w[k] & 0xFFFFFFu));
    }
    *exact = e;
    *wild = d;
}

inline bool Accepted(const AcContext& cx, const AcRoot& root, const u32* leaf, u8 kind)
{
    // The index selects an entry of the table in root.info, whose first byte is judged together
    // with the kind of the scanned object. A count of 0, as after attaching, refuses every leaf,
    // and a null entry refuses just its own record.
    const u32 index = Index(leaf);
    if (index >= cx.infoCount)
        return false;
    const u8* entry = reinterpret_cast<const u8* const*>(static_cast<uintptr_t>(root.info))[index];
    return entry && AcAccept(kind, entry[0]);
}

// States (node, position) of one candidate of automaton 1 that were
// explored already. Cleared in O(1) by moving to a new epoch.
class VisitedSet {
public:
    VisitedSet() : m_epoch(1), m_used(0), m_mask(0) {}
    // True when the state was present; otherwise it is added.
    bool TestAndSet(const u32* node, const u8* pos)
    {
        // The table is allocated on first use and kept at most half full: with 1024 slots the
        // 513th state makes it grow to 2048. The free slots this leaves are what ends the probing
        // loop below.
        if (m_slots.empty())
            Resize(1024);
        else if ((m_used + 1) * 2 > m_slots.size())
            Resize(static_cast<u32>(m_slots.size()) * 2);
        const u32 a = Addr(node), b = Addr(pos);
        for (u32 i = Hash(a, b) & m_mask;; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            // A slot of another epoch counts as free. States are never removed singly within an
            // epoch, so meeting a free slot proves that the state is absent.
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
        // After the counter wraps, old slots could carry the same number as a new epoch and look
        // occupied. All slots are therefore zeroed and counting resumes at 1, since 0 marks a slot
        // that was never used.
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
        // The mask keeps only low bits, so the high bits of the products are folded into them.
        return h ^ (h >> 15);
    }
    // The size must be a power of two, because the mask is size - 1. Only states of the current
    // epoch move over; they are distinct, so the first free slot can be taken without comparing.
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
    // Short runs are counted directly, at most AC_NOP_RUN_MAX + 1 bytes. Only a run that fills
    // that limit before the buffer ends goes through the last-run cache, then the list of known
    // runs, and is counted to its end when neither knows it.
    u32 From(const u8* p, const u8* end)
    {
        // The distance is compared before the limit is added, so no pointer is formed beyond the
        // end of the buffer.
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
        auto it = std::upper_bound(m_runs.begin(), m_runs.end(), p,
                                   [](const u8* x, const Run& r) { return x < r.to; });
        // The search gives the first known run that ends after p; p lies inside it exactly when
        // that run also starts at or before p.
        if (it != m_runs.end() && it->from <= p) {
            m_lastFrom = it->from;
            m_lastTo = it->to;
            return static_cast<u32>(it->to - p);
        }
        while (q < end && *q == AC_NOP)
            ++q;
        if (m_measured)
            *m_measured += static_cast<u64>(q - p);
        // A run first measured from 150 to 200 is stored with those ends. Asked again from 120 it
        // is not found, is counted up to 200, and the stored start moves back to 120 instead of a
        // second entry being added. A different run ends before this entry starts, so inserting it
        // here keeps the order by end.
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

// --- CAcArena ----------------------------------------------------------------------

CAcArena::CAcArena(u8* base, u32 size, bool attached)
    : m_size(size), m_base(base), m_fill(attached ? size : AC_HEADER_BYTES), m_owner(0),
      m_attached(attached ? 1 : 0)
{
    // The builder leaves its own base address in the block, from which AttachTo derives the
    // relocation difference. An attached arena must not overwrite it; it also starts full, so
    // Allocate has no room to give.
    if (!attached && base && size >= 4) {
        const u32 a = Addr(base);
        std::memcpy(base + AC_OFF_BASE, &a, 4);
    }
}

CAcArena* CAcArena::MakePool(u32 size)
{
    void* view = nullptr;
    if (OsCreateMapping(OS_INVALID_FILE, OS_MAP_READ_WRITE, &view, size, 0, nullptr) != 0 || !view)
        return nullptr;
    CAcArena* pool = new (std::nothrow) CAcArena(static_cast<u8*>(view), size, false);
    if (!pool) {
        OsUnmap(view);
        return nullptr;
    }
    // Ownership makes the destructor unmap the pool. An arena over the shared block keeps owner 0,
    // because that mapping belongs to CVirusTestAC and is released by Detach.
    pool->m_owner = 1;
    return pool;
}

CAcArena::~CAcArena()
{
    if (m_owner && m_base)
        OsUnmap(m_base);
}

u8* CAcArena::Allocate(u32 n)
{
    // The sum is made in 64 bits so that a large request cannot wrap round and appear to fit. The
    // limit keeps each offset small enough for a sparse child word.
    const u64 end = static_cast<u64>(m_fill) + n;
    if (end > m_size || end >= AC_ARENA_LIMIT)
        return nullptr;
    u8* p = m_base + m_fill;
    m_fill = static_cast<u32>(end);
    return p;
}

// --- Automaton 1: build ------------------------------------------------------------

namespace {

// Copies a dense pool node of automaton 1 (depth 2 or more) and its subtree
// into the arena; the copy's address, or null when the arena is full.
u32* CopySubtree1(CAcArena& arena, const u32* pn)
{
    u32 count = 0;
    for (u32 c = 0; c < 256; ++c)
        if (pn[2 + c])
            ++count;
    // A node without children becomes a short leaf that keeps word 0 whole, since its record index
    // is what a match reports.
    if (count == 0) {
        u32* leaf = reinterpret_cast<u32*>(arena.Allocate(AC_LEAF_BYTES));
        if (!leaf)
            return nullptr;
        leaf[0] = pn[0];
        leaf[1] = pn[1];
        leaf[2] = 0;
        return leaf;
    }
    if (count > 255)
        return nullptr;
    u32* node = reinterpret_cast<u32*>(arena.Allocate(8 + 4 * count));
    if (!node)
        return nullptr;
    // Inner nodes get index 0, as matching reads the index of leaves only.
    node[0] = Word0(count, Depth(pn), 0);
    node[1] = 0;
    u32 k = 0;
    for (u32 c = 0; c < 256; ++c) {
        if (!pn[2 + c])
            continue;
        u32* copy = CopySubtree1(arena, CPtr(pn[2 + c]));
        if (!copy)
            return nullptr;
        // The child is copied first because its position is only known then. Pool addresses must
        // not survive in the arena, so the word is made from the copy's offset.
        node[2 + k++] = ChildWord(c, Addr(copy) - Addr(arena.m_base));
    }
    return node;
}

// Moves automaton 1's group f from the pool into the arena.
bool Compact1(AcRoot& root, CAcArena& arena, u32 f)
{
    const u32* pn = CPtr(root.child[f]);
    if (!pn)
        return false;
    u32* dn = reinterpret_cast<u32*>(arena.Allocate(AC_DENSE_BYTES));
    if (!dn)
        return false;
    // From here on the root leads to the arena copy, so the pool memory of this group can be
    // reused. A failure further on leaves a partial copy behind, which is acceptable only because
    // the whole build is then given up.
    root.child[f] = Addr(dn);
    dn[0] = pn[0];
    SetDepth(dn, 1);
    dn[1] = pn[1];
    for (u32 c = 0; c < 256; ++c) {
        if (!pn[2 + c]) {
            dn[2 + c] = 0;
            continue;
        }
        u32* copy = CopySubtree1(arena, CPtr(pn[2 + c]));
        if (!copy)
            return false;
        // Entries of a dense node are full addresses of the building process; an attached process
        // has to add its difference before following them.
        dn[2 + c] = Addr(copy);
    }
    return true;
}

// Visits every child (label, address) of an arena node in label order.
template <typename Fn>
void ForEachChild(const NodeView& v, const u32* n, Fn fn)
{
    if (v.IsDense(n)) {
        for (u32 b = 0; b < 256; ++b)
            if (n[2 + b] && n[2 + b] != Addr(v.root))
                fn(static_cast<u8>(b), Ptr(n[2 + b]));
        return;
    }
    const u32 c = Count(n);
    for (u32 k = 0; k < c; ++k)
        fn(static_cast<u8>(n[2 + k] >> 24), Ptr(Addr(v.base) + (n[2 + k] & 0xFFFFFFu)));
}

}  // namespace

// The records must arrive grouped by the first byte that AcUnshift yields: first bytes 41, 41, 42
// build, while 41, 42, 41 fail at the third record. Each group grows in the pool with dense nodes
// at every depth and is then compacted, so the pool only has to hold one group. Failure links come
// last, over the arena nodes. On failure info stays 0, which makes Scan answer false.
bool CAcTree1::Build(const AcContext& cx, CAcArena& arena, u32 n, const u8* const* records)
{
    std::memset(this, 0, AC_DENSE_BYTES);
    own = Addr(this);
    prevRoot = own;
    this->arena = Addr(&arena);
    info = 0;
    // A leaf has 16 bits for its record index, hence the upper limit.
    if (n == 0 || n > 0xFFFF || !records)
        return false;
    CAcArena* pool = CAcArena::MakePool(AC_POOL1_BYTES);
    if (!pool)
        return false;
    bool ok = true;
    bool closed[256] = {};
    int group = -1;
    for (u32 i = 0; i < n && ok; ++i) {
        const u8* rec = records[i];
        const u32 length = AcRecordLength(rec);
        const u8* pat = AcRecordPattern(rec);
        if (length == 0) {
            ok = false;
            break;
        }
        // Labels in the tree are the values that AcUnshift gives, so a scan can compare them with
        // the object's bytes as they are.
        const u32 f = AcUnshift(pat[0]);
        if (static_cast<int>(f) != group) {
            if (group >= 0) {
                if (!Compact1(*this, arena, static_cast<u32>(group))) {
                    ok = false;
                    break;
                }
                closed[group] = true;
            }
            // A first byte whose group was moved into the arena already
            // would walk compacted nodes as if they were pool nodes.
            if (closed[f]) {
                ok = false;
                break;
            }
            pool->Reset();
            group = static_cast<int>(f);
        }
        // The root object is walked like any other dense node: its word 2 + b is the entry
        // child[b].
        u32* node = reinterpret_cast<u32*>(static_cast<AcRoot*>(this));
        for (u32 j = 0; j < length; ++j) {
            const u32 b = AcUnshift(pat[j]);
            u32* slot = &node[2 + b];
            if (!*slot) {
                // A node below depth 1 keeps its child count in one byte.
                if (node != reinterpret_cast<u32*>(static_cast<AcRoot*>(this)) && Depth(node) >= 2 &&
                    Count(node) == 255) {
                    ok = false;
                    break;
                }
                u32* nn = reinterpret_cast<u32*>(pool->Allocate(AC_DENSE_BYTES));
                if (!nn) {
                    ok = false;
                    break;
                }
                // Allocate does not clear what it hands out, and leftover words would be taken for
                // children.
                std::memset(nn, 0, AC_DENSE_BYTES);
                nn[0] = Word0(0, j + 1, 0);
                *slot = Addr(nn);
                // On the root or a depth-1 node this byte wraps to 0 at the 256th child. That does
                // no harm, as the children of dense nodes are found by label and not by count.
                SetCount(node, Count(node) + 1);
            }
            node = Ptr(*slot);
        }
        // The end node of the pattern receives the record's position. If two records have the same
        // pattern, the later position replaces the earlier one.
        if (ok)
            SetIndex(node, i);
    }
    if (ok && group >= 0)
        ok = Compact1(*this, arena, static_cast<u32>(group));
    delete pool;
    if (!ok)
        return false;

    // Failure links, breadth first over the arena nodes. A node with a
    // wildcard child gives its children no link, and a link is not made
    // through a node with a wildcard child: the matcher restarts there.
    NodeView v{reinterpret_cast<const u32*>(static_cast<AcRoot*>(this)), cx.arenaBase};
    const u32 rootAddr = Addr(static_cast<AcRoot*>(this));
    std::vector<u32*> queue;
    try {
        for (u32 b = 0; b < 256; ++b) {
            // Pointing empty root entries at the root makes every failure walk that reaches the
            // root end there with a non-null child. The loop after the pass takes these entries
            // out again.
            if (!child[b]) {
                child[b] = rootAddr;
            } else {
                u32* c = Ptr(child[b]);
                c[1] = rootAddr;
                queue.push_back(c);
            }
        }
        // The queue grows during the loop, so it is walked by index; iterators would become
        // invalid when the vector reallocates.
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            u32* node = queue[qi];
            // A dense node's wildcard entry is read directly, because Wild answers null for dense
            // nodes. Skipping the node leaves its children with link 0 and out of the queue, so
            // the whole subtree below it stays without links.
            if (v.IsDense(node) ? node[2 + AC_WILDCARD] != 0 : v.Wild(node) != nullptr)
                continue;
            ForEachChild(v, node, [&](u8 b, u32* c) {
                u32 f = node[1];
                if (!f)
                    return;
                bool wildMet = false;
                u32* cb = nullptr;
                // The walk tries ever shorter suffixes of the child's path until one continues
                // with b. It also stops at a sparse node that has a wildcard child, even if that
                // node has a child for b, and then no link is stored.
                while (f) {
                    const u32* fn = CPtr(f);
                    cb = v.Child(fn, b);
                    if (v.Wild(fn))
                        wildMet = true;
                    if (cb || wildMet)
                        break;
                    f = fn[1];
                }
                if (!wildMet && f && cb) {
                    c[1] = Addr(cb);
                    queue.push_back(c);
                }
            });
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // This must run after a failed pass too. Scans take a zero entry as absent, and a root address
    // left here would be followed as if it were a depth-1 node.
    for (u32 b = 0; b < 256; ++b)
        if (child[b] == rootAddr)
            child[b] = 0;
    if (!ok)
        return false;
    // In the building process the record array itself serves as the info table. Only its address
    // is kept, so the array must outlive the scans or be replaced through SetInfoTables.
    info = Addr(records);
    return true;
}

// --- Automaton 2: build ------------------------------------------------------------

namespace {

// Copies a sparse pool node of automaton 2 and its subtree into the arena,
// children in their existing order.
u32* CopySubtree2(CAcArena& arena, const u8* poolBase, const u32* pn)
{
    const u32 count = Count(pn);
    if (count == 0) {
        u32* leaf = reinterpret_cast<u32*>(arena.Allocate(AC_LEAF_BYTES));
        if (!leaf)
            return nullptr;
        leaf[0] = pn[0];
        leaf[1] = pn[1];
        leaf[2] = 0;
        return leaf;
    }
    u32* node = reinterpret_cast<u32*>(arena.Allocate(8 + 4 * count));
    if (!node)
        return nullptr;
    node[0] = Word0(count, Depth(pn), 0);
    node[1] = 0;
    for (u32 k = 0; k < count; ++k) {
        const u32 w = pn[2 + k];
        // Offsets in the pool count from the pool's base and offsets in the copy from the arena's
        // base, so each child word is taken apart and made anew with the same label.
        u32* copy = CopySubtree2(arena, poolBase, CPtr(Addr(poolBase) + (w & 0xFFFFFFu)));
        if (!copy)
            return nullptr;
        node[2 + k] = ChildWord(w >> 24, Addr(copy) - Addr(arena.m_base));
    }
    return node;
}

// The depth-1 node is dense in the pool as well and its entries are addresses; only the levels
// below it use offsets from poolBase.
bool Compact2(AcRoot& root, CAcArena& arena, const u8* poolBase, u32 f)
{
    const u32* pn = CPtr(root.child[f]);
    if (!pn)
        return false;
    u32* dn = reinterpret_cast<u32*>(arena.Allocate(AC_DENSE_BYTES));
    if (!dn)
        return false;
    root.child[f] = Addr(dn);
    dn[0] = pn[0];
    SetDepth(dn, 1);
    dn[1] = pn[1];
    for (u32 c = 0; c < 256; ++c) {
        if (!pn[2 + c]) {
            dn[2 + c] = 0;
            continue;
        }
        u32* copy = CopySubtree2(arena, poolBase, CPtr(pn[2 + c]));
        if (!copy)
            return false;
        dn[2 + c] = Addr(copy);
    }
    return true;
}

}  // namespace

// Works in groups like automaton 1 and has the same demand on the record order, but pool nodes
// from depth 2 down are sparse, which lets much larger groups fit into a pool of a given size.
// Every node receives a failure link, because this automaton treats all labels as plain bytes.
bool CAcTree2::Build(const AcContext& cx, CAcArena& arena, u32 n, const u8* const* records)
{
    std::memset(this, 0, AC_DENSE_BYTES);
    own = Addr(this);
    prevRoot = own;
    this->arena = Addr(&arena);
    info = 0;
    if (n == 0 || n > 0xFFFF || !records)
        return false;
    CAcArena* pool = CAcArena::MakePool(AC_POOL2_BYTES);
    if (!pool)
        return false;
    const u8* poolBase = pool->m_base;
    u32* const rootNode = reinterpret_cast<u32*>(static_cast<AcRoot*>(this));
    bool ok = true;
    bool closed[256] = {};
    int group = -1;
    for (u32 i = 0; i < n && ok; ++i) {
        const u8* rec = records[i];
        const u32 length = AcRecordLength(rec);
        const u8* pat = AcRecordPattern(rec);
        if (length == 0) {
            ok = false;
            break;
        }
        const u32 f = AcUnshift(pat[0]);
        if (static_cast<int>(f) != group) {
            if (group >= 0) {
                if (!Compact2(*this, arena, poolBase, static_cast<u32>(group))) {
                    ok = false;
                    break;
                }
                closed[group] = true;
            }
            if (closed[f]) {
                ok = false;
                break;
            }
            pool->Reset();
            group = static_cast<int>(f);
        }
        u32* node = rootNode;
        // The parent and the label leading to the current node are remembered because a full node
        // is moved, and the parent's reference must then follow it.
        u32* parent = nullptr;
        u32 parentLabel = 0;
        for (u32 j = 0; j < length; ++j) {
            const u32 b = AcUnshift(pat[j]);
            const bool dense = node == rootNode || Depth(node) == 1;
            u32* childNode = nullptr;
            if (dense) {
                childNode = Ptr(node[2 + b]);
            } else {
                const u32 c = Count(node);
                for (u32 k = 0; k < c; ++k)
                    if ((node[2 + k] >> 24) == b) {
                        childNode = Ptr(Addr(poolBase) + (node[2 + k] & 0xFFFFFFu));
                        break;
                    }
            }
            if (!childNode) {
                if (dense) {
                    childNode = reinterpret_cast<u32*>(pool->Allocate(AC_DENSE_BYTES));
                    if (!childNode) {
                        ok = false;
                        break;
                    }
                    std::memset(childNode, 0, AC_DENSE_BYTES);
                    node[2 + b] = Addr(childNode);
                } else {
                    const u32 c = Count(node);
                    if (c == 255) {
                        ok = false;
                        break;
                    }
                    if (c >= 16) {
                        // Out of room: move the node to a block with room for
                        // every label, and point its parent at the copy.
                        u32* copy = reinterpret_cast<u32*>(pool->Allocate(AC_DENSE_BYTES));
                        if (!copy) {
                            ok = false;
                            break;
                        }
                        // Only the header and the c existing child words are copied. The words
                        // behind them stay undefined, which is harmless because the count bounds
                        // each search.
                        std::memcpy(copy, node, 8 + 4 * c);
                        if (parent == rootNode || Depth(parent) == 1) {
                            parent[2 + parentLabel] = Addr(copy);
                        } else {
                            const u32 pc = Count(parent);
                            for (u32 k = 0; k < pc; ++k)
                                if ((parent[2 + k] >> 24) == parentLabel) {
                                    parent[2 + k] = ChildWord(parentLabel, Addr(copy) - Addr(poolBase));
                                    break;
                                }
                        }
                        // The new child must be added to the copy, which also becomes the parent
                        // for the next byte; the old block is no longer referenced.
                        node = copy;
                    }
                    childNode = reinterpret_cast<u32*>(pool->Allocate(AC_POOL2_SPARSE_BYTES));
                    if (!childNode) {
                        ok = false;
                        break;
                    }
                    std::memset(childNode, 0, AC_POOL2_SPARSE_BYTES);
                    node[2 + c] = ChildWord(b, Addr(childNode) - Addr(poolBase));
                }
                childNode[0] = Word0(0, j + 1, 0);
                childNode[1] = 0;
                // Raising the count is what makes the appended child word visible to the searches,
                // so it comes after the word has been written.
                SetCount(node, Count(node) + 1);
            }
            parent = node;
            parentLabel = b;
            node = childNode;
        }
        if (ok)
            SetIndex(node, i);
    }
    if (ok && group >= 0)
        ok = Compact2(*this, arena, poolBase, static_cast<u32>(group));
    delete pool;
    if (!ok)
        return false;

    // Failure links for every node, breadth first.
    NodeView v{rootNode, cx.arenaBase};
    const u32 rootAddr = Addr(rootNode);
    std::vector<u32*> queue;
    try {
        for (u32 b = 0; b < 256; ++b) {
            if (!child[b]) {
                child[b] = rootAddr;
            } else {
                u32* c = Ptr(child[b]);
                c[1] = rootAddr;
                queue.push_back(c);
            }
        }
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            u32* node = queue[qi];
            ForEachChild(v, node, [&](u8 b, u32* c) {
                u32 f = node[1];
                u32* cb = nullptr;
                // Breadth-first order guarantees that the shallower nodes on this chain have their
                // links already. With patterns 61 62 63 64 and 62 63 65, the node for 61 62 63
                // gets a link to 62 63, so the data 61 62 63 65 is matched without reading a byte
                // again.
                while (f && !(cb = v.Child(CPtr(f), b)))
                    f = CPtr(f)[1];
                c[1] = cb ? Addr(cb) : rootAddr;
                queue.push_back(c);
            });
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    for (u32 b = 0; b < 256; ++b)
        if (child[b] == rootAddr)
            child[b] = 0;
    if (!ok)
        return false;
    info = Addr(records);
    return true;
}

// --- Matching ----------------------------------------------------------------------
//
// Both automata follow the two dense levels by table look-up: the root's
// child for the byte, then the depth-1 node's child. A stored address is
// used as value + relocation difference; a failure link equal to the
// building process's root address means this process's root.

bool CAcTree2::Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const
{
    // An info of 0 means that the tree was not finished or, after attaching, that no info table
    // has been set yet; no leaf could be judged then.
    if (!info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    const u32* node = nullptr;
    const u32* c = nullptr;
    u32 w = 0;

root:
    for (;;) {
        if (p >= end)
            return false;
        // Root entries are only compared with zero here; the difference is added once one is
        // found.
        w = child[*p++];
        if (w)
            break;
    }
    if (p == end)
        return false;
    node = CPtr(w + cx.diff);
depth1:
    c = Reloc(cx, node[2 + *p]);
    if (!c)
        goto root;  // a depth-1 node fails to the root at the same byte
    if (++p == end)
        return false;
    node = c;
    for (;;) {
        // The sparse levels hold offsets from the local base, so only dense entries and failure
        // links need the difference.
        c = SparseChild(cx, node, *p);
        if (c) {
            ++p;
            // A leaf ends the scan at once when it is accepted. When it is refused, a match of 4
            // bytes at 10 to 13 has left p at 14, and 14 - 4 + 1 resumes the search at 11.
            if (Count(c) == 0) {
                if (Accepted(cx, *this, c, kind)) {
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
        // The root lives outside the block, so its address cannot be relocated; it is recognised
        // by the builder's value. The byte that did not fit has not been consumed, and the root
        // loop tries it as a first byte.
        if (w == 0 || w == prevRoot)
            goto root;
        node = CPtr(w + cx.diff);
        // A depth-1 node is dense and must be read by table; searching it as a sparse node would
        // take addresses for label and offset pairs.
        if (Depth(node) == 1)
            goto depth1;
    }
}

// Follows one candidate at a time and saves alternative moves on the stack. A wildcard move is
// preferred to an exact one, and a 0x90 in the data is first skipped, with the other moves saved.
// When nothing is left to try, a failure link is followed if no byte was skipped; otherwise the
// search restarts one byte after the candidate's start. Accepted leaves do not end the scan. With
// kCount false the counting code drops out and stats may be null.
template <bool kCount>
bool CAcTree1::ScanImpl(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                        AcScanStats* stats) const
{
    if (!info || !buffer || length == 0)
        return false;
    const u8* p = buffer;
    const u8* const end = buffer + length;
    bool found = false;
    // Set at the first skipped 0x90 of a candidate, together with skipped.
    const u8* matchStart = nullptr;
    // While this is false, p minus the node's depth is the start of the candidate; after a skip
    // that no longer holds and matchStart has to be used.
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

root:
    for (;;) {
        if (p >= end)
            return found;
        w = child[*p++];
        if (w)
            break;
    }
    if (p == end)
        return found;
    node = CPtr(w + cx.diff);
depth1:
    exact = Reloc(cx, node[2 + *p]);
    if (!exact)
        goto root;
    if (++p == end)
        return found;
    node = exact;
sparse:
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
            // Of an overlong run only the last AC_NOP_RUN_MAX bytes are tried one by one: a run 5
            // bytes over the limit moves p on by 5. The children found above remain right, since
            // the byte at the new position is 0x90 as well.
            if (run > AC_NOP_RUN_MAX)
                p += run - AC_NOP_RUN_MAX;
        }
        if (exact) {
            stack.Push(exact, p + 1);
            if (kCount)
                ++stats->pushes;
        }
        // Pushed after the exact move and therefore popped before it, which keeps the same
        // preference for wildcards as the branch for other bytes.
        if (wild) {
            stack.Push(wild, p + 1);
            if (kCount)
                ++stats->pushes;
        }
        if (kCount && stack.Size() > stats->maxStack)
            stats->maxStack = static_cast<u32>(stack.Size());
        skipped = true;
        if (++p == end) {
            // Data may end in 0x90 bytes after a leaf was reached; the leaf is judged here, as
            // there is no further byte with which to go on.
            if (Count(node) == 0 && Accepted(cx, *this, node, kind)) {
                found = true;
                *index = Index(node);
            }
            return found;
        }
        // Skipping changes the position but not the node. If this pair was reached before by
        // another mix of moves, its continuations have been explored, and without this test their
        // number could multiply along a run.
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
        // The jump must go past the check at moved: the pair has just been added to the visited
        // set, and a second look would find it there and discard it unexplored.
        goto arrived;
    }
    w = node[1];
    // A failure link presumes that the bytes just read equal the node's path without gaps, which
    // is untrue once a byte was skipped. A link of 0 is found below nodes with a wildcard child,
    // and such candidates restart as well.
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
            if (p >= end)
                return found;
            // A leaf has no children, so continuing from it leads to the saved alternatives, then
            // to the failure link or a restart. This lets the scan go on after a match, and the
            // index it returns is that of the last accepted leaf.
            goto sparse;
        }
        // A refused leaf ends the whole candidate. Its saved moves must go, as they would
        // otherwise be popped while the next candidate is being followed.
        stack.Clear();
        goto restart;
    }
    if (p == end)
        return found;
    goto sparse;
restart:
    if (kCount)
        ++stats->restarts;
    // Without a skip the depth gives the start: at depth 3 with p at 13 the candidate began at 10
    // and the search resumes at 11. After a skip p is further on than the depth tells, so the
    // noted start is used.
    p = matchStart ? matchStart + 1 : p - Depth(node) + 1;
    matchStart = nullptr;
    skipped = false;
    visited.Clear();
    goto root;
}

bool CAcTree1::Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const
{
    return ScanImpl<false>(cx, buffer, length, kind, index, nullptr);
}

bool CAcTree1::ScanCounted(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                           AcScanStats* stats) const
{
    // The counting form writes through stats without a test, so a caller that passes null gets a
    // throwaway object.
    AcScanStats local;
    return ScanImpl<true>(cx, buffer, length, kind, index, stats ? stats : &local);
}

// --- Object windows ----------------------------------------------------------------

u64 CAcFileWindow::GetSize() const { return m_file->GetSize(); }
// Seeking can change which bytes are mapped, so TestWindows asks for the window's start, length
// and data anew after it.
void CAcFileWindow::SeekTo(u64 pos) { m_file->SeekTo(pos); }
u64 CAcFileWindow::GetWindowStart() const { return m_file->GetWindowStart(); }
u64 CAcFileWindow::GetWindowLength() const { return m_file->GetWindowLength(); }
const u8* CAcFileWindow::GetWindowData() const { return m_file->GetData(); }

// --- CVirusTestAC --------------------------------------------------------------------

CVirusTestAC::CVirusTestAC() : CSharedObject('a'), m_arena(nullptr), m_tree1(nullptr), m_tree2(nullptr)
{
    m_cx1 = AcContext{nullptr, 0, 0};
    m_cx2 = m_cx1;
}

CVirusTestAC::~CVirusTestAC() { Release(); }

// The automata and their contexts point into the block, so they go before it is detached.
void CVirusTestAC::Release()
{
    DropAutomata();
    Detach();
}

// A null set1 asks to attach to an existing block under this object's name; otherwise a new block
// is created and filled. Either way the previous state is released first, and a failure while
// filling or attaching leaves nothing held. The result is 0 or an error code.
int CVirusTestAC::Build(u32 n2, const u8** set2, u32 n1, const u8** set1, u32 sizeHint)
{
    Release();
    if (!set1) {
        // Attaching never creates the block: an empty block made here
        // would be taken for a finished build by the next builder.
        int rc = AttachBlock();
        if (rc != 0)
            return rc;
        u32 result = AttachTo(GetData(), GetDataSize());
        if (result != 0)
            Release();
        return static_cast<int>(result);
    }
    // The block must hold its offsets in 24 bits.
    if (sizeHint > AC_ARENA_LIMIT - AC_BLOCK_SLACK)
        return VL_ERR_AUTOMATON;
    const u32 size = sizeHint ? sizeHint + AC_BLOCK_SLACK
                              : (n2 == 0 ? AC_DEFAULT_SIZE_NO_SET2 : AC_DEFAULT_SIZE);
    // A leftover segment of the same name has to be dealt with before a new block is created; if
    // that fails, no block is made.
    int rc = PatternRemoveStaleSegment(GetName().GetText());
    if (rc == 0)
        rc = CreateBlock(size);
    if (rc != 0)
        return rc;
    u32 result = BuildInto(GetData(), size, n2, set2, n1, set1);
    // Finished automata are only read, by this process too: a stray write
    // must not reach the block every other scanner shares.
    if (result == 0)
        result = static_cast<u32>(Protect(true));
    if (result != 0)
        Release();  // the block made here goes with it
    return static_cast<int>(result);
}

// The pointers are reset as well, so that a second call, for example from the destructor after a
// failed build, does nothing.
void CVirusTestAC::DropAutomata()
{
    delete m_arena;
    delete m_tree1;
    delete m_tree2;
    m_arena = nullptr;
    m_tree1 = nullptr;
    m_tree2 = nullptr;
    m_cx1 = AcContext{nullptr, 0, 0};
    m_cx2 = m_cx1;
}

u32 CVirusTestAC::BuildInto(u8* data, u32 dataSize, u32 n2, const u8** set2, u32 n1, const u8** set1)
{
    DropAutomata();
    if (!data || dataSize < AC_HEADER_BYTES + AC_DENSE_BYTES)
        return VL_ERR_AUTOMATON;
    if (n1 > 0xFFFF || n2 > 0xFFFF)
        return VL_ERR_AUTOMATON;
    m_arena = new (std::nothrow) CAcArena(data, dataSize, false);
    if (!m_arena)
        return VL_ERR_NO_MEMORY;
    // The contexts are set before the trees are built because the failure-link pass resolves child
    // offsets through arenaBase. The difference is 0, as the builder's addresses are the real ones
    // here.
    m_cx1 = AcContext{data, 0, n1};
    m_cx2 = AcContext{data, 0, n2};
    u32 rc = BuildArena(n2, set2, n1, set1);
    if (rc != 0)
        DropAutomata();
    return rc;
}

u32 CVirusTestAC::BuildArena(u32 n2, const u8** set2, u32 n1, const u8** set1)
{
    CAcArena& arena = *m_arena;
    m_tree1 = new (std::nothrow) CAcTree1;
    if (!m_tree1)
        return VL_ERR_NO_MEMORY;
    if (!m_tree1->Build(m_cx1, arena, n1, set1))
        return VL_ERR_AUTOMATON;
    // Set 2 may be empty. Set 1 may not: its Build refuses a count of 0 and the whole build fails.
    if (n2 != 0) {
        if (!set2)
            return VL_ERR_AUTOMATON;
        // This sorting provides the grouping that Build demands for set 2; set 1 is used in the
        // order given. It rearranges the caller's array itself, and the leaves store positions in
        // the new order, so a table passed to SetInfoTables later has to follow that order too.
        std::stable_sort(set2, set2 + n2, [](const u8* a, const u8* b) {
            return AcUnshift(AcRecordPattern(a)[0]) < AcUnshift(AcRecordPattern(b)[0]);
        });
        m_tree2 = new (std::nothrow) CAcTree2;
        if (!m_tree2)
            return VL_ERR_NO_MEMORY;
        if (!m_tree2->Build(m_cx2, arena, n2, set2))
            return VL_ERR_AUTOMATON;
    }
    // Save the roots; everything behind the last node is zero.
    u8* base = arena.m_base;
    std::memset(base + arena.m_fill, 0, arena.m_size - arena.m_fill);
    // The size goes up to the next multiple even if it is one already: with a unit of 0x1000,
    // fills of 0x2345 and 0x2000 both give 0x3000. The result is then capped at the size of the
    // block.
    u32 used = (arena.m_fill & ~(AC_SIZE_ROUND - 1)) + AC_SIZE_ROUND;
    if (used > arena.m_size)
        used = arena.m_size;
    // Setting the fill and the size to the same value closes the arena, so no node can be added
    // after the size has been recorded.
    arena.m_fill = used;
    arena.m_size = used;
    std::memcpy(base + AC_OFF_USED, &used, 4);
    // The root objects live on the heap of the builder, so other processes see them only through
    // these copies. The copy includes the root's own address, against which failure links are
    // compared after attaching.
    std::memcpy(base + AC_OFF_ROOT1, static_cast<AcRoot*>(m_tree1), AC_ROOT_BYTES);
    if (m_tree2)
        std::memcpy(base + AC_OFF_ROOT2, static_cast<AcRoot*>(m_tree2), AC_ROOT_BYTES);
    else
        std::memset(base + AC_OFF_ROOT2, 0, AC_ROOT_BYTES);
    return 0;
}

u32 CVirusTestAC::AttachTo(const u8* data, u32 dataSize)
{
    DropAutomata();
    if (!data || dataSize < AC_HEADER_BYTES)
        return VL_ERR_AUTOMATON;
    u32 builderBase = 0, used = 0;
    std::memcpy(&builderBase, data + AC_OFF_BASE, 4);
    std::memcpy(&used, data + AC_OFF_USED, 4);
    if (used < AC_HEADER_BYTES + AC_DENSE_BYTES || used > dataSize)
        return VL_ERR_AUTOMATON;
    // The subtraction may wrap, and adding wraps back: for a builder base of 0x50000000 and a
    // local base of 0x40000000 the difference is 0xF0000000, and the stored address 0x50001000
    // becomes 0x40001000.
    const u32 diff = Addr(data) - builderBase;
    CAcTree1* t1 = new (std::nothrow) CAcTree1;
    CAcTree2* t2 = new (std::nothrow) CAcTree2;
    CAcArena* arena = new (std::nothrow) CAcArena(const_cast<u8*>(data), used, true);
    if (!t1 || !t2 || !arena) {
        delete t1;
        delete t2;
        delete arena;
        return VL_ERR_NO_MEMORY;
    }
    std::memcpy(static_cast<AcRoot*>(t1), data + AC_OFF_ROOT1, AC_ROOT_BYTES);
    std::memcpy(static_cast<AcRoot*>(t2), data + AC_OFF_ROOT2, AC_ROOT_BYTES);
    // Every root child must be a dense node inside the used arena.
    const u32 lo = Addr(data) + AC_HEADER_BYTES;
    // The last address at which a whole dense node still fits into the used part; a lookup by any
    // byte then stays inside the block.
    const u32 hi = Addr(data) + used - AC_DENSE_BYTES;
    bool ok = t1->own != 0;
    for (AcRoot* r : {static_cast<AcRoot*>(t1), static_cast<AcRoot*>(t2)}) {
        // The builder's root address is kept first, as failure links to the root still hold it,
        // and only then replaced by the address of the local root.
        r->prevRoot = r->own;
        r->own = Addr(r);
        r->arena = 0;
        // The saved value is an address in the builder's memory and means nothing here. Zero holds
        // back every scan until SetInfoTables provides a local table.
        r->info = 0;
        for (u32 b = 0; b < 256 && ok; ++b) {
            const u32 w = r->child[b];
            if (w == 0)
                continue;
            const u32 a = w + diff;
            if (a < lo || a > hi)
                ok = false;
        }
    }
    if (!ok) {
        delete t1;
        delete t2;
        delete arena;
        return VL_ERR_AUTOMATON;
    }
    // A root that was never built (empty set 2) matches nothing.
    if (t2->prevRoot == 0) {
        delete t2;
        t2 = nullptr;
    }
    m_arena = arena;
    m_tree1 = t1;
    m_tree2 = t2;
    m_cx1 = AcContext{data, diff, 0};
    m_cx2 = AcContext{data, diff, 0};
    return 0;
}

// Only the addresses are stored, so the caller must keep both tables alive while scans run. Entry
// i has to describe the record that was at position i when the block was built. A null table
// switches its automaton off.
void CVirusTestAC::SetInfoTables(const u8* const* set1Info, u32 n1, const u8* const* set2Info, u32 n2)
{
    if (m_tree1) {
        m_tree1->info = Addr(set1Info);
        m_cx1.infoCount = set1Info ? n1 : 0;
    }
    if (m_tree2) {
        m_tree2->info = Addr(set2Info);
        m_cx2.infoCount = set2Info ? n2 : 0;
    }
}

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

// The test starts at the object's current position and covers at most length bytes from there.
bool CVirusTestAC::Test(CGenericFile* object, u64 length, u8 kind, u16* index, u8* inSet2) const
{
    if (!object)
        return false;
    CAcFileWindow source(object);
    return TestWindows(source, object->GetPosition(), length, kind, index, inSet2);
}

// Set 2 goes over the whole range before set 1 starts again at the beginning, so a match in set 2
// wins even if set 1 has one at a lower offset. index is written only on a match, and inSet2 may
// be null.
bool CVirusTestAC::TestWindows(CAcWindowSource& source, u64 start, u64 length, u8 kind, u16* index,
                               u8* inSet2) const
{
    for (int pass = 0; pass < 2; ++pass) {
        const bool set2 = pass == 0;
        if (set2 ? !m_tree2 : !m_tree1)
            continue;
        u64 pos = start;
        u64 remaining = length;
        while (remaining != 0) {
            const u64 size = source.GetSize();
            if (pos < size)
                source.SeekTo(pos);
            const u64 ws = source.GetWindowStart();
            const u64 wl = source.GetWindowLength();
            const u8* data = source.GetWindowData();
            // The window need not start at a granule boundary below pos (it
            // stays where it is when it already reaches the end), and after
            // a failed move it is empty: scan only what it really covers.
            if (!data || pos < ws || pos >= ws + wl)
                break;
            const u64 avail = ws + wl - pos;
            const u64 n64 = remaining < avail ? remaining : avail;
            // The scans take a 32-bit length, so a larger window is cut to the largest value that
            // fits.
            const u32 n = n64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n64);
            const u8* at = data + static_cast<size_t>(pos - ws);
            u16 found = 0;
            if (set2 ? m_tree2->Scan(m_cx2, at, n, kind, &found) : m_tree1->Scan(m_cx1, at, n, kind, &found)) {
                *index = found;
                if (inSet2)
                    *inSet2 = set2 ? 1 : 0;
                return true;
            }
            if (remaining <= avail)
                break;
            // Nothing of the object lies behind this window, or the window is
            // too short to move on past the overlap.
            if (ws + wl >= size || avail <= AC_WINDOW_OVERLAP)
                break;
            // The next window begins a little before the end of this one, so that a pattern lying
            // across the border is seen whole. With an overlap of 100, position 0, 1000 bytes
            // available and 2500 remaining, the next round starts at 900 with 1600 remaining, and
            // the end of the range stays at 2500. The test above makes sure that the position
            // always advances.
            remaining = remaining - avail + AC_WINDOW_OVERLAP;
            pos = pos + avail - AC_WINDOW_OVERLAP;
        }
    }
    return false;
}
