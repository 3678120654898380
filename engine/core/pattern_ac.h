// CVirusTestAC: the two multi-pattern automata of the pattern test in one
// node arena, the data of block "a".
//
// Automaton 1 holds set 1 (patterns that may carry the wildcard label and
// are matched with backtracking and skipping of 0x90 bytes), automaton 2
// holds set 2 (exact patterns). The building process builds both straight
// into the block; every other database set, in this and in other
// processes, attaches the block wherever the system maps it and corrects
// the stored addresses by one relocation difference.
//
// Arena layout (offsets from the arena base, the block's data):
//   0     u32  base address of the arena in the building process
//   4     u32  used size: the arena's final length (a multiple of 65536
//              unless the block is smaller)
//   8     262 x u32  saved root of automaton 1
//   1056  262 x u32  saved root of automaton 2 (zero when set 2 is empty)
//   2104  nodes
// Node word 0: u8 child count, u8 depth, u16 pattern index; word 1: the
// failure link (an address in the building process, 0 = none). Roots and
// depth-1 nodes hold 256 child words indexed by byte value (builder
// addresses); deeper nodes hold count words of label << 24 | offset from
// the arena base; a leaf holds one zero word.
#pragma once

#include <vector>

#include "shared_object.h"
#include "vl_types.h"

class CGenericFile;
class CAcPrefilter;

enum : u32 {
    AC_ROOT_WORDS = 262,
    AC_ROOT_BYTES = AC_ROOT_WORDS * 4,  // 1048
    AC_DENSE_BYTES = 1032,              // words 0 and 1 and 256 child words
    AC_LEAF_BYTES = 12,
    AC_POOL2_SPARSE_BYTES = 72,  // a new sparse pool node: room for 16 children
    AC_HEADER_BYTES = 2104,
    AC_OFF_BASE = 0,
    AC_OFF_USED = 4,
    AC_OFF_ROOT1 = 8,
    AC_OFF_ROOT2 = 8 + AC_ROOT_BYTES,  // 1056
    AC_POOL1_BYTES = 3145728,
    AC_POOL2_BYTES = 9437184,
    AC_ARENA_LIMIT = 16777216,  // child offsets have 24 bits
    AC_SIZE_ROUND = 65536,
    AC_DEFAULT_SIZE_NO_SET2 = 1048576,
    AC_DEFAULT_SIZE = 10485760,
    AC_BLOCK_SLACK = 256,  // the block is the size hint + 256 bytes
    AC_WINDOW_OVERLAP = 32,
    AC_SCAN_CHUNK = 32768,  // bytes the window walk gives both automata at a time
};

// Stored pattern bytes are (byte + shift) & 0xFF; the builders undo it.
const u8 AC_PATTERN_SHIFT = 0x3B;
// In set 1, a pattern byte of this (unshifted) value at index 2 or later
// matches any byte.
const u8 AC_WILDCARD = 0xDD;
// Inside a match of automaton 1 this byte may be skipped; a run longer
// than AC_NOP_RUN_MAX counts as its last AC_NOP_RUN_MAX bytes.
const u8 AC_NOP = 0x90;
const u32 AC_NOP_RUN_MAX = 8;

inline u8 AcUnshift(u8 stored) { return static_cast<u8>(stored - AC_PATTERN_SHIFT); }

// The accept rule: a pattern of kind mask k is reported to a request for
// kind r when r asks for every pattern and k is not restricted (0x80), or
// when r and k share a kind, a restricted pattern is asked for as such,
// and a request for 0x04 is met only by patterns of 0x04.
inline bool AcAccept(u8 requested, u8 mask)
{
    if ((requested & 0x20) && !(mask & 0x80))
        return true;
    return (requested & mask) != 0 && (!(mask & 0x80) || (requested & 0x80)) &&
           (!(requested & 0x04) || (mask & 0x04));
}

// A pattern record of section 0 as the builders read it: kind mask, sub
// byte, length L, L stored pattern bytes, NUL-terminated name.
inline u8 AcRecordKind(const u8* record) { return record[0]; }
inline u8 AcRecordLength(const u8* record) { return record[2]; }
inline const u8* AcRecordPattern(const u8* record) { return record + 3; }

// Addressing of one automaton in one process. Every CVirusTestAC keeps its
// own, so a rebuild or re-attach never changes the addresses that another
// instance is scanning with.
struct AcContext {
    const u8* arenaBase;  // this process's address of the arena
    u32 diff;             // arenaBase - the builder's base (mod 2^32); 0 in the builder
    u32 infoCount;        // entries of the root's information table
    // The positions the scan may skip at the root (pattern_ac_filter.h):
    // marks of this buffer's positions when given (bit q - marksBase), else
    // the filter's look-up for the automata in filterMask; neither: every
    // position is walked. Either way the results are the same.
    const CAcPrefilter* filter = nullptr;
    u32 filterMask = 0;
    const u32* marks = nullptr;
    const u8* marksBase = nullptr;
};

// Node arena with a bump allocator: the data of block "a", or a private
// build pool of anonymous memory.
class CAcArena {
public:
    // Over memory of the caller's. A new arena (not attached) writes its
    // base address into its first word and starts filling at 2104.
    CAcArena(u8* base, u32 size, bool attached);
    // A private pool of size bytes; null when it cannot be mapped.
    static CAcArena* MakePool(u32 size);
    ~CAcArena();
    CAcArena(const CAcArena&) = delete;
    CAcArena& operator=(const CAcArena&) = delete;

    // base + fill, advancing the fill by n; null when the arena would pass
    // its size or reach the 24-bit offset limit.
    u8* Allocate(u32 n);
    void Reset() { m_fill = AC_HEADER_BYTES; }

    u32 m_size;
    u8* m_base;
    u32 m_fill;
    u8 m_owner;
    u8 m_attached;
};

// Last-in first-out (node, position) pairs of one scan of automaton 1:
// 127 inline, then everything moves to a growable store.
class CAcBacktrackStack {
public:
    struct Entry {
        const u32* node;
        const u8* pos;
    };
    CAcBacktrackStack() : m_count(0) {}
    void Push(const u32* node, const u8* pos)
    {
        if (m_count < kInline && m_more.empty()) {
            m_inline[m_count++] = Entry{node, pos};
            return;
        }
        if (m_more.empty()) {
            m_more.assign(m_inline, m_inline + m_count);
            m_count = 0;
        }
        m_more.push_back(Entry{node, pos});
    }
    bool Empty() const { return m_count == 0 && m_more.empty(); }
    Entry Top() const { return m_more.empty() ? m_inline[m_count - 1] : m_more.back(); }
    Entry Pop()
    {
        if (!m_more.empty()) {
            Entry e = m_more.back();
            m_more.pop_back();
            return e;
        }
        return m_inline[--m_count];
    }
    void Clear()
    {
        m_count = 0;
        m_more.clear();
    }
    bool Spilled() const { return !m_more.empty(); }
    size_t Size() const { return m_more.empty() ? m_count : m_more.size(); }

private:
    static const u32 kInline = 127;
    Entry m_inline[kInline];
    u32 m_count;
    std::vector<Entry> m_more;
};

// Work counters of one scan of automaton 1 (tests and benchmarks).
struct AcScanStats {
    u64 visits = 0;  // sparse steps and resumed alternatives
    u64 pushes = 0;
    u64 skippedVisited = 0;  // states not explored again
    u64 restarts = 0;
    u64 runBytes = 0;  // bytes read while measuring runs of 0x90
    u32 maxStack = 0;
};

// One window of a range that the scan walks in several windows. In: the
// state to enter with (node null: the root step; otherwise a node the walk
// had reached, with p at buffer + skip, where skip is the node's depth) and
// whether the range goes on past the buffer. Out, when more was set and the
// buffer ran out: a state of the same scan (node, p at buffer + at) from
// which the walk over the rest of the range goes on exactly as one scan of
// the whole range would. It is the latest state the scan passed that holds
// no pending alternative, so every byte the scan may still read lies at or
// after buffer + at - the node's depth.
struct AcCarry {
    const u32* node = nullptr;
    u32 skip = 0;
    bool more = false;
    const u32* outNode = nullptr;
    u32 outAt = 0;
};

// Where a walk of one automaton over a range stands: p at pos + the depth
// of node (the root when node is null).
struct AcRangeState {
    u64 pos;
    const u32* node;
    u32 depth;
    bool done;
};

// The 262 words of a root, in this order.
struct AcRoot {
    u32 word0;
    u32 fail;
    u32 child[256];
    u32 own;       // this root's address
    u32 arena;     // the arena object (builder only)
    u32 info;      // array of information-entry addresses, by pattern index
    u32 prevRoot;  // the building process's root address
};
static_assert(sizeof(AcRoot) == AC_ROOT_BYTES, "a root is 262 words");

// Root of automaton 1.
class CAcTree1 : public AcRoot {
public:
    // Builds set 1 (record addresses in section order; each first byte in
    // one run) into the arena. False when it cannot be built.
    bool Build(const AcContext& cx, CAcArena& arena, u32 n, const u8* const* records);
    // Scans the buffer; true when an accepted pattern was found, *index is
    // then the last one accepted.
    bool Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const;
    // The same scan, counting its work into *stats.
    bool ScanCounted(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index,
                     AcScanStats* stats) const;
    // One window of a longer range (see AcCarry); true when an accepted
    // pattern was found in it, *index then the last one accepted.
    bool ScanWindow(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index, AcCarry* carry) const;

private:
    template <bool kCount, bool kCarry>
    bool ScanImpl(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index, AcScanStats* stats,
                  AcCarry* carry) const;
};

// Root of automaton 2.
class CAcTree2 : public AcRoot {
public:
    // Builds set 2 (record addresses sorted by first byte) into the arena.
    bool Build(const AcContext& cx, CAcArena& arena, u32 n, const u8* const* records);
    // True at the first accepted pattern; *index is its pattern index.
    bool Scan(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index) const;
    // One window of a longer range (see AcCarry).
    bool ScanWindow(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index, AcCarry* carry) const;

private:
    template <bool kCarry>
    bool ScanImpl(const AcContext& cx, const u8* buffer, u32 length, u8 kind, u16* index, AcCarry* carry) const;
};

// The object's bytes as the matcher reads them: a window that slides along
// the object when it is positioned.
class CAcWindowSource {
public:
    virtual ~CAcWindowSource() {}
    virtual u64 GetSize() const = 0;
    // Positions the object; the window moves so that it covers pos, or
    // stays when it cannot.
    virtual void SeekTo(u64 pos) = 0;
    virtual u64 GetWindowStart() const = 0;
    virtual u64 GetWindowLength() const = 0;
    // The first byte of the window; null when nothing is mapped.
    virtual const u8* GetWindowData() const = 0;
};

// CGenericFile's mapped window.
class CAcFileWindow : public CAcWindowSource {
public:
    explicit CAcFileWindow(CGenericFile* file) : m_file(file) {}
    u64 GetSize() const override;
    void SeekTo(u64 pos) override;
    u64 GetWindowStart() const override;
    u64 GetWindowLength() const override;
    const u8* GetWindowData() const override;

private:
    CGenericFile* m_file;
};

// Block "a". Built and attached only through Build; the base's Create and
// Attach answer 38.
class CVirusTestAC : public CSharedObject {
public:
    CVirusTestAC();
    ~CVirusTestAC() override;
    CVirusTestAC(const CVirusTestAC&) = delete;
    CVirusTestAC& operator=(const CVirusTestAC&) = delete;

    // With sets (set1 not null): creates block "a" and builds both automata
    // into it. Without sets: attaches the existing block "a" (2 when there
    // is none). Sorts the set-2 address array in place. Answers 0, 12,
    // 42000 or the block's code.
    int Build(u32 n2, const u8** set2, u32 n1, const u8** set1, u32 sizeHint);

    // The same two paths over a caller's memory (the block's data part).
    // The memory must stay mapped while this object lives.
    u32 BuildInto(u8* data, u32 dataSize, u32 n2, const u8** set2, u32 n1, const u8** set1);
    u32 AttachTo(const u8* data, u32 dataSize);

    // Information-entry addresses by pattern index (their first byte is the
    // kind mask): set 1 to automaton 1, set 2 to automaton 2, each only
    // when that automaton exists. Null tables make the automata match
    // nothing.
    void SetInfoTables(const u8* const* set1Info, u32 n1, const u8* const* set2Info, u32 n2);

    // Tests length bytes from the object's current position: automaton 2
    // over the whole range first, then automaton 1. True on a match. The
    // range is read window by window, each scan carried on from the state
    // the previous window ended in, so the answer is that of one scan of
    // the whole range whatever the windows are.
    bool Test(CGenericFile* object, u64 length, u8 kind, u16* index, u8* inSet2) const;
    bool TestWindows(CAcWindowSource& source, u64 start, u64 length, u8 kind, u16* index, u8* inSet2) const;

    // Direct scans of one buffer (tests, benchmarks).
    bool ScanSet1(const u8* buffer, u32 length, u8 kind, u16* index, AcScanStats* stats = nullptr) const;
    bool ScanSet2(const u8* buffer, u32 length, u8 kind, u16* index) const;

    bool HasTree1() const { return m_tree1 != nullptr; }
    bool HasTree2() const { return m_tree2 != nullptr; }
    const CAcTree1* GetTree1() const { return m_tree1; }
    const CAcTree2* GetTree2() const { return m_tree2; }
    const AcContext& GetContext1() const { return m_cx1; }
    const AcContext& GetContext2() const { return m_cx2; }
    const u8* GetArenaBase() const { return m_cx1.arenaBase; }
    // The prefilter made from the arena in this process (null when it could
    // not be made), and how the scans use it: 2 (after every build or
    // attach) the window walk marks both automata's positions in one pass
    // and the direct scans look up their own; 1 every scan looks up its
    // own; 0 every position is walked. Tests and benchmarks force each.
    const CAcPrefilter* GetPrefilter() const { return m_filter; }
    void UsePrefilter(int mode);
    // Bytes the window walk gives both automata at a time (tests).
    void SetChunkBytes(u32 bytes) { m_chunk = bytes < 64 ? 64 : bytes; }
    u32 GetUsedSize() const { return m_arena ? m_arena->m_size : 0; }
    // Drops the automata and detaches the block (a block made here is
    // removed).
    void Release();

private:
    // One automaton from a state to stop, window by window; found and
    // *index carry what automaton 1 found before.
    bool ScanRange(CAcWindowSource& source, u64 stop, u8 kind, bool set2, const AcRangeState& state, bool found,
                   u16* index) const;
    u32 BuildArena(u32 n2, const u8** set2, u32 n1, const u8** set1);
    void DropAutomata();
    void MakePrefilters();
    bool ScanRangeBoth(CAcWindowSource& source, u64 start, u64 length, u8 kind, u16* index, u8* inSet2) const;

    CAcArena* m_arena;
    CAcTree1* m_tree1;
    CAcTree2* m_tree2;
    AcContext m_cx1;
    AcContext m_cx2;
    CAcPrefilter* m_filter;
    int m_filterMode;
    u32 m_chunk;
};
