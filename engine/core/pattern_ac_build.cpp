/*
 * Turns two sets of byte patterns into automata stored in one named memory block, or attaches to a
 * block another process has finished. Build runs BuildInto and BuildArena: the patterns of one
 * first byte grow as a trie in a scratch pool, are copied compactly into the arena, and get
 * failure links once the pool is gone. The roots live in heap objects and are saved in the block
 * header last, where AttachTo copies them out and works out the address difference. Both paths end
 * in MakePrefilters, and DropAutomata undoes either of them.
 */
#include "pattern_ac.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "os_shm.h"
#include "pattern_ac_filter.h"
#include "pattern_ac_nodes.h"
#include "pattern_block.h"
#include "vl_errors.h"

using namespace ac_nodes;

namespace {

// --- Build-time node access ----------------------------------------------------
//
// In the building process every stored address is real (the relocation
// difference is 0), so the builders follow words directly.

// A node of the arena (or of automaton 2's pool, with poolBase as the base
// of sparse child offsets).
struct NodeView {
    const u32* root;
    const u8* base;  // base of sparse child offsets

    // The root and the depth 1 nodes hold 256 full addresses indexed by label. Deeper nodes hold
    // packed words, so the two forms must never be read as each other.
    bool IsDense(const u32* n) const { return n == root || Depth(n) == 1; }
    u32* Child(const u32* n, u8 b) const
    {
        // While links are being made the root's empty slots point at the root itself, so a lookup
        // there does not give null and a walk along failure links ends at the root.
        if (IsDense(n))
            return Ptr(n[2 + b]);
        const u32 c = Count(n);
        for (u32 k = 0; k < c; ++k) {
            // The top 8 bits are the label and the low 24 the offset from base: 0x41001234 is the
            // child for label 0x41 at base + 0x1234.
            const u32 w = n[2 + k];
            if ((w >> 24) == b)
                return Ptr(Addr(base) + (w & 0xFFFFFFu));
        }
        return nullptr;
    }
    u32* Wild(const u32* n) const { return IsDense(n) ? nullptr : Child(n, AC_WILDCARD); }
};

}  // namespace

// --- CAcArena ----------------------------------------------------------------------

CAcArena::CAcArena(u8* base, u32 size, bool attached)
    : m_size(size), m_base(base), m_fill(attached ? size : AC_HEADER_BYTES), m_owner(0),
      m_attached(attached ? 1 : 0)
{
    // Records where the builder sees the block, so that a process mapping it elsewhere can
    // relocate the stored addresses. An attached arena skips this and also starts full, so it is
    // not written to.
    if (!attached && base && size >= 4) {
        const u32 a = Addr(base);
        std::memcpy(base + AC_OFF_BASE, &a, 4);
    }
}

// The pool owns its mapping and unmaps it when deleted. An arena over the shared block has m_owner
// 0 and leaves the view alone.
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
    // Summed in 64 bits so that a large n cannot wrap past the tests. A refused request leaves
    // m_fill as it was.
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
    // Pool nodes of automaton 1 are dense at every depth, so the children are counted from the
    // table before the exact size of the sparse copy is known.
    u32 count = 0;
    for (u32 c = 0; c < 256; ++c)
        if (pn[2 + c])
            ++count;
    if (count == 0) {
        u32* leaf = reinterpret_cast<u32*>(arena.Allocate(AC_LEAF_BYTES));
        if (!leaf)
            return nullptr;
        leaf[0] = pn[0];
        leaf[1] = pn[1];
        leaf[2] = 0;
        return leaf;
    }
    // The count is kept in one byte, so a node with all 256 labels has no sparse form.
    if (count > 255)
        return nullptr;
    u32* node = reinterpret_cast<u32*>(arena.Allocate(8 + 4 * count));
    if (!node)
        return nullptr;
    node[0] = Word0(count, Depth(pn), 0);
    node[1] = 0;
    u32 k = 0;
    for (u32 c = 0; c < 256; ++c) {
        if (!pn[2 + c])
            continue;
        // The node is allocated before its subtrees, so a parent lies below its children in the
        // arena. Recursion goes as deep as the longest pattern of the group.
        u32* copy = CopySubtree1(arena, CPtr(pn[2 + c]));
        if (!copy)
            return nullptr;
        // Stores an offset rather than an address, so this word needs no relocation in another
        // process. The scan over c leaves the children sorted by label.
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
        // A dense slot takes the full address as the builder sees it. A reader at another base
        // must add its relocation difference, unlike with the sparse offsets.
        dn[2 + c] = Addr(copy);
    }
    return true;
}

// Visits every child (label, address) of an arena node in label order.
template <typename Fn>
void ForEachChild(const NodeView& v, const u32* n, Fn fn)
{
    if (v.IsDense(n)) {
        // A slot equal to the root's address stands for a missing child during link building.
        // Following it would queue the root again and again.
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

// Builds one first-byte group at a time, so the pool needs room for just the largest group.
// Records with the same first byte must be adjacent in the input. On false the pool is freed, but
// the arena may hold partial copies.
bool CAcTree1::Build(const AcContext& cx, CAcArena& arena, u32 n, const u8* const* records)
{
    // The root object doubles as a dense node: child[b] and node[2 + b] are the same word, which
    // is why the insertion loop can start from it like from any other node.
    std::memset(this, 0, AC_DENSE_BYTES);
    own = Addr(this);
    prevRoot = own;
    this->arena = Addr(&arena);
    info = 0;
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
        // An empty pattern has no first byte to group by, and its index would land on the root.
        if (length == 0) {
            ok = false;
            break;
        }
        const u32 f = AcUnshift(pat[0]);
        // Group starts at -1, so the first record takes this branch too and resets the pool with
        // nothing to move. With first bytes A A B, group A is moved when B arrives and B after the
        // loop; A B A fails at the third record.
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
            // The old group's pool nodes can go because Compact1 has already pointed the root at
            // the arena copy.
            pool->Reset();
            group = static_cast<int>(f);
        }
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
                // The pool is reused for each group, so the memory can still hold nodes of an
                // earlier one, and stray words would be taken for children.
                std::memset(nn, 0, AC_DENSE_BYTES);
                nn[0] = Word0(0, j + 1, 0);
                *slot = Addr(nn);
                SetCount(node, Count(node) + 1);
            }
            node = Ptr(*slot);
        }
        // Equal patterns end at the same node, so the index of the later record is the one set
        // last.
        if (ok)
            SetIndex(node, i);
    }
    // The last group has no following record to trigger its move.
    if (ok && group >= 0)
        ok = Compact1(*this, arena, static_cast<u32>(group));
    // From here on the nodes reached from the root are arena nodes, so the links made below do not
    // point into the pool.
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
            if (!child[b]) {
                child[b] = rootAddr;
            } else {
                u32* c = Ptr(child[b]);
                c[1] = rootAddr;
                queue.push_back(c);
            }
        }
        // The loop goes by index because the callback appends to the vector, which may move its
        // storage. Breadth-first order means the shallower nodes whose links are followed have
        // been settled already.
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            u32* node = queue[qi];
            // A dense node is tested by its slot because Wild answers null for dense nodes.
            if (v.IsDense(node) ? node[2 + AC_WILDCARD] != 0 : v.Wild(node) != nullptr)
                continue;
            // With patterns ABC and BC, node AB links to node B, found through the root, and then
            // ABC links to BC by following B to its child C.
            ForEachChild(v, node, [&](u8 b, u32* c) {
                u32 f = node[1];
                if (!f)
                    return;
                bool wildMet = false;
                u32* cb = nullptr;
                while (f) {
                    const u32* fn = CPtr(f);
                    // The child is looked up before the wildcard test, but a wildcard met on the
                    // same node still cancels the link.
                    cb = v.Child(fn, b);
                    if (v.Wild(fn))
                        wildMet = true;
                    if (cb || wildMet)
                        break;
                    f = fn[1];
                }
                // A child left without a link is not queued either, so its whole subtree keeps the
                // 0 written by the copy.
                if (!wildMet && f && cb) {
                    c[1] = Addr(cb);
                    queue.push_back(c);
                }
            });
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Back to null for missing children, also after a failed allocation. Left in place, the root's
    // own address would be saved with the root and fail the range test in AttachTo, since the root
    // object is outside the arena.
    for (u32 b = 0; b < 256; ++b)
        if (child[b] == rootAddr)
            child[b] = 0;
    if (!ok)
        return false;
    // The record table is referenced, not copied, so it must stay in place as long as info is
    // used.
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
        // The offset in the pool word counts from poolBase and has no meaning in the arena. Only
        // the label is carried over; the offset is made anew from the copy's place.
        const u32 w = pn[2 + k];
        u32* copy = CopySubtree2(arena, poolBase, CPtr(Addr(poolBase) + (w & 0xFFFFFFu)));
        if (!copy)
            return nullptr;
        node[2 + k] = ChildWord(w >> 24, Addr(copy) - Addr(arena.m_base));
    }
    return node;
}

// Works like Compact1, except that the pool nodes below depth 2 are reached by offsets from
// poolBase. The slots of the depth 1 node itself still hold full addresses.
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

// Follows the same group scheme and input order rule as automaton 1, but keeps pool nodes from
// depth 2 on sparse, so they may have to move while growing. Wildcards get no special treatment in
// the links, and every node receives one.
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
        // The parent and the label leading to the current node are remembered because a node that
        // moves must be re-linked from above.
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
                        std::memcpy(copy, node, 8 + 4 * c);
                        // The parent's word is rewritten in the parent's own form: a full address
                        // in a dense node, a label with an offset in a sparse one.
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
                        node = copy;
                    }
                    childNode = reinterpret_cast<u32*>(pool->Allocate(AC_POOL2_SPARSE_BYTES));
                    if (!childNode) {
                        ok = false;
                        break;
                    }
                    std::memset(childNode, 0, AC_POOL2_SPARSE_BYTES);
                    // The child goes behind the existing ones, so sparse nodes here keep insertion
                    // order. Uses the old count c, which is raised only after the child is in
                    // place.
                    node[2 + c] = ChildWord(b, Addr(childNode) - Addr(poolBase));
                }
                childNode[0] = Word0(0, j + 1, 0);
                childNode[1] = 0;
                SetCount(node, Count(node) + 1);
            }
            // Taken after a possible move, so parent is the live block and not the one left
            // behind.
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
            // With patterns ABC and BD, node AB links to B. For ABC the walk finds no C under B,
            // goes on to the root and gets the root itself from its filled slot, so ABC links to
            // the root.
            ForEachChild(v, node, [&](u8 b, u32* c) {
                u32 f = node[1];
                u32* cb = nullptr;
                while (f && !(cb = v.Child(CPtr(f), b)))
                    f = CPtr(f)[1];
                c[1] = cb ? Addr(cb) : rootAddr;
                queue.push_back(c);
            });
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // The same cleanup as in automaton 1: the filled slots served the link walks only.
    for (u32 b = 0; b < 256; ++b)
        if (child[b] == rootAddr)
            child[b] = 0;
    if (!ok)
        return false;
    info = Addr(records);
    return true;
}

// --- CVirusTestAC --------------------------------------------------------------------

CVirusTestAC::CVirusTestAC()
    : CSharedObject('a'), m_arena(nullptr), m_tree1(nullptr), m_tree2(nullptr), m_filter(nullptr), m_filterMode(0),
      m_chunk(AC_SCAN_CHUNK)
{
    m_cx1 = AcContext{nullptr, 0, 0};
    m_cx2 = m_cx1;
}

CVirusTestAC::~CVirusTestAC() { Release(); }

void CVirusTestAC::Release()
{
    // The automata go first because the arena and contexts point into the block that Detach gives
    // up. Deleting the arena does not unmap it.
    DropAutomata();
    Detach();
}

// A null set1 means attach to an existing block; otherwise a new one is built. Returns 0 or an
// error code, and after an error nothing stays attached. May reorder the array set2.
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
    const u32 size = sizeHint ? sizeHint + AC_BLOCK_SLACK : (n2 == 0 ? AC_DEFAULT_SIZE_NO_SET2 : AC_DEFAULT_SIZE);
    // A leftover segment of the same name is dealt with before the new block is created under that
    // name.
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

void CVirusTestAC::DropAutomata()
{
    delete m_arena;
    delete m_tree1;
    delete m_tree2;
    m_arena = nullptr;
    m_tree1 = nullptr;
    m_tree2 = nullptr;
    // The contexts hold the block's base and the filter pointer, so they are emptied together with
    // what they point to. Calling this twice does no harm, as the pointers are null by then.
    m_cx1 = AcContext{nullptr, 0, 0};
    m_cx2 = m_cx1;
    delete m_filter;
    m_filter = nullptr;
    m_filterMode = 0;
}

// Private to this process; without one (no memory) the scans walk every
// position, with the same results.
void CVirusTestAC::MakePrefilters()
{
    if (m_arena && m_tree1)
        m_filter = CAcPrefilter::Make(m_cx1, m_tree1, m_cx2, m_tree2, m_arena->m_size);
    UsePrefilter(2);
}

void CVirusTestAC::UsePrefilter(int mode)
{
    // Mode 0 turns filtering off, and a missing filter forces 0 whatever was asked. Both contexts
    // share one filter and are told apart by their masks.
    m_filterMode = m_filter ? mode : 0;
    m_cx1.filter = m_filterMode ? m_filter : nullptr;
    m_cx2.filter = m_cx1.filter;
    m_cx1.filterMask = CAcPrefilter::kSet1;
    m_cx2.filterMask = CAcPrefilter::kSet2;
}

u32 CVirusTestAC::BuildInto(u8* data, u32 dataSize, u32 n2, const u8** set2, u32 n1, const u8** set1)
{
    DropAutomata();
    // Even a single one-byte pattern needs the header and one dense node.
    if (!data || dataSize < AC_HEADER_BYTES + AC_DENSE_BYTES)
        return VL_ERR_AUTOMATON;
    if (n1 > 0xFFFF || n2 > 0xFFFF)
        return VL_ERR_AUTOMATON;
    m_arena = new (std::nothrow) CAcArena(data, dataSize, false);
    if (!m_arena)
        return VL_ERR_NO_MEMORY;
    // The base must be the one given to the arena, since child offsets are made from m_base and
    // followed from the context. The builder's relocation difference is 0.
    m_cx1 = AcContext{data, 0, n1};
    m_cx2 = AcContext{data, 0, n2};
    u32 rc = BuildArena(n2, set2, n1, set1);
    if (rc != 0)
        DropAutomata();
    else
        MakePrefilters();
    return rc;
}

// Returns at the first failure with whatever has been made so far still in the members; BuildInto
// drops it.
u32 CVirusTestAC::BuildArena(u32 n2, const u8** set2, u32 n1, const u8** set1)
{
    CAcArena& arena = *m_arena;
    m_tree1 = new (std::nothrow) CAcTree1;
    if (!m_tree1)
        return VL_ERR_NO_MEMORY;
    // Set 1 is taken in the caller's order, so it has to arrive grouped by first byte. It may not
    // be empty, while an empty set 2 just leaves m_tree2 null.
    if (!m_tree1->Build(m_cx1, arena, n1, set1))
        return VL_ERR_AUTOMATON;
    if (n2 != 0) {
        if (!set2)
            return VL_ERR_AUTOMATON;
        // Sorts the caller's array in place, and the indexes stored in the nodes are positions
        // after the sort. First bytes 5, 3, 5 put the records in the order 1, 0, 2.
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
    // Goes to the next multiple even from an exact one: with a rounding unit of 0x1000, both
    // 0x5000 and 0x5010 give 0x6000. The mask needs a power of two.
    u32 used = (arena.m_fill & ~(AC_SIZE_ROUND - 1)) + AC_SIZE_ROUND;
    if (used > arena.m_size)
        used = arena.m_size;
    arena.m_fill = used;
    arena.m_size = used;
    std::memcpy(base + AC_OFF_USED, &used, 4);
    std::memcpy(base + AC_OFF_ROOT1, static_cast<AcRoot*>(m_tree1), AC_ROOT_BYTES);
    // A zeroed root has own 0, which is how AttachTo recognises that there is no set 2.
    if (m_tree2)
        std::memcpy(base + AC_OFF_ROOT2, static_cast<AcRoot*>(m_tree2), AC_ROOT_BYTES);
    else
        std::memset(base + AC_OFF_ROOT2, 0, AC_ROOT_BYTES);
    return 0;
}

// The roots are copied into local objects because fields such as own and info differ per process,
// while the nodes stay in the block and are read there.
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
    // Unsigned wraparound makes this work in both directions. Built at 0x30000000 and mapped at
    // 0x20000000, the difference is 0xF0000000, and the stored 0x30001000 becomes 0x20001000.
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
    // The last address at which a whole dense node still fits. The lower bound on used checked
    // above keeps hi from falling below lo.
    const u32 hi = Addr(data) + used - AC_DENSE_BYTES;
    bool ok = t1->own != 0;
    for (AcRoot* r : {static_cast<AcRoot*>(t1), static_cast<AcRoot*>(t2)}) {
        // Saved before own is replaced: failure links in the block that lead to the root still
        // hold the builder's root address, and prevRoot keeps that value.
        r->prevRoot = r->own;
        r->own = Addr(r);
        // These two were addresses in the builder's process and mean nothing here. The info tables
        // come later through SetInfoTables.
        r->arena = 0;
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
    // Has to follow the context assignments, which would otherwise wipe the filter pointers again.
    MakePrefilters();
    return 0;
}

// Call it after a successful build or attach, since dropping the automata discards these settings.
// The tables are kept by address and must outlive their use. A null table sets the count to 0, and
// a set without an automaton is ignored.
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
