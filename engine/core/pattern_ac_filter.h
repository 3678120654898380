// CAcPrefilter: where a candidate of either pattern automaton can begin,
// so that the scans skip the other positions without walking the automata.
//
// A scan at the root state at p goes on exactly as it would at the root
// state at p + 1 unless the three bytes from p lead through the two dense
// levels to a depth-2 node and on from it: to a child labelled with the
// third byte, or (automaton 1) to its wildcard child whatever the third
// byte is, or (automaton 1) to the node itself when the third byte is 0x90,
// which the node skips. Every other way on fails at the depth-2 node, whose
// failure link (or restart) lands where the root state at p + 1 would have
// gone, without accepting anything on the way: only a leaf reached by a
// sparse step is accepted. So skipping such positions keeps every result,
// including which record is accepted first or last, and patterns shorter
// than three bytes, which are never accepted, need nothing.
//
// A depth-2 node of automaton 1 with a wildcard child would let every
// third byte through. Where that child is no leaf, has no wildcard child of
// its own and no failure link (the builder gives none to the children of a
// node with a wildcard child), the fourth byte decides instead: the
// wildcard move takes any third byte to that child, and unless the fourth
// byte is one of the child's labels or 0x90, the walk there ends with
// nothing pending but the third byte's own child, whose key is kept, and
// restarts at p + 1 without accepting anything, as a skip does. Such a pair
// passes the first table for every third byte; its second look-up is of
// the first two bytes and the fourth ("gap keys"), and a position without a
// fourth byte in the buffer passes.
//
// Automaton 2 is judged by four bytes where it can be: after its depth-3
// node for the first three, a fourth byte that is none of the node's labels
// fails to the node's failure link. Where that link is the state a scan
// from the root at p + 1 is in after the second and third bytes (the
// depth-2 node for them, else the depth-1 node for the third, else the
// root), which the filter checks for each node, the scan from p goes on
// exactly as the one from p + 1, having accepted nothing: only a leaf
// reached by a sparse step is accepted, and from p + 1 the two bytes are
// walked in the dense levels. A leaf at depth 3, or a node whose link is
// another, lets every fourth byte through. A third table (2^20 bits, 128
// KiB) holds these four-byte keys, hashed; it is read only for a position
// that automaton 2's three-byte key passed, and a position without a
// fourth byte in the buffer passes.
//
// Two tables hold the three-byte keys (with the gap keys, the four-byte
// keys and a bitmap of the gap pairs: 904 KiB in all). The first has one
// bit for each key of the first two bytes and the low five bits of the
// third, for both automata together: a word of 32 bits for each pair of
// first bytes (2^16 words, 256 KiB), so a look-up is one load indexed by the two bytes as they lie
// and one shift by the third. A key that stands for more than one third
// byte, or for the other automaton, only lets more positions through; those
// that pass are confirmed in a second table indexed by a hash of all three
// bytes, with two bits for each slot (bit 0 for automaton 2, bit 1 for
// automaton 1; 2^21 slots, 512 KiB), read only for the few positions that
// pass the first, before the walk. Each table only ever answers yes for a
// key that was added or one that shares its slot, never no for one that was
// added, so a position the filter skips has no key of its automaton. Built
// in private memory from the arena when the automata are built or
// attached; the arena is not changed. The last two positions of a buffer
// are never skipped, so a scan that stops at a buffer's end stops in the
// same state as without the filter.
#pragma once

#include <cstring>

#include "pattern_ac.h"

class CAcPrefilter {
public:
    enum : u32 { kSet2 = 1, kSet1 = 2 };

    // The filter of both automata (either root may be null), or null when
    // it cannot be made (no memory, or a node outside the arena's used
    // size: the scans then walk every position as they always did).
    static CAcPrefilter* Make(const AcContext& cx1, const AcRoot* root1, const AcContext& cx2, const AcRoot* root2,
                              u32 arenaSize);
    ~CAcPrefilter();
    CAcPrefilter(const CAcPrefilter&) = delete;
    CAcPrefilter& operator=(const CAcPrefilter&) = delete;

    // The first position from p on that may begin a candidate of the
    // automata in mask (kSet1, kSet2); when none of those with three bytes
    // left may, the first of the last two positions (p itself when fewer
    // than three bytes are left).
    const u8* Next(const u8* p, const u8* end, u32 mask) const
    {
        for (; end - p >= 3; ++p) {
            if (Pass(p) && (Confirm(p, end) & mask))
                return p;
        }
        return p;
    }

    // Marks, for every position q of [p, end) with three bytes left before
    // end, bit q - p of marks2 when automaton 2 may begin there and of
    // marks1 when automaton 1 may: one look-up per position for both. The
    // arrays hold (end - p + 31) / 32 words. Done in blocks of kMarkBlock
    // positions: the first table for the whole block, then the second for
    // those that passed.
    enum : u32 { kMarkBlock = 1024 };
    void Mark(const u8* p, const u8* end, u32* marks2, u32* marks1) const;

    u32 KeyCount() const { return m_keys; }

private:
    CAcPrefilter() : m_pairs(nullptr), m_hashed(nullptr), m_deep(nullptr), m_gap(nullptr), m_keys(0) {}

    // The sparse way of Mark for whole words of 32 positions, each with a
    // fourth byte: the marks of words words from s; how many passed the
    // first table.
    u32 MarkWords(const u8* s, size_t words, u32* marks2, u32* marks1) const;
    // The first table's bit for the three bytes at p: either automaton.
    bool Pass(const u8* p) const
    {
        u16 pair;
        std::memcpy(&pair, p, 2);
        return ((m_pairs[pair] >> (p[2] & 31)) & 1) != 0;
    }
    static u32 Key3(const u8* p) { return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16); }
    // The second table's slot: all three bytes (key: 24 bits) hashed.
    static u32 Key2(u32 bytes) { return (bytes * 0x9E3779B1u) >> 11; }
    u32 Hashed(u32 key) const
    {
        const u32 h = Key2(key);
        return (m_hashed[h >> 4] >> ((h & 15) * 2)) & 3;
    }
    void Add(u32 bytes, u32 bit)
    {
        m_pairs[bytes & 0xFFFFu] |= 1u << ((bytes >> 16) & 31);
        const u32 h = Key2(bytes & 0xFFFFFFu);
        m_hashed[h >> 4] |= bit << ((h & 15) * 2);
    }
    // A gap key: the first two bytes and the fourth, marked apart from the
    // three-byte keys in the second table by bit 24.
    static u32 GapKey(const u8* p)
    {
        return p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[3]) << 16) | (1u << 24);
    }
    void AddGapKey(u32 bytes)
    {
        const u32 h = Key2((bytes & 0xFFFFFFu) | (1u << 24));
        m_hashed[h >> 4] |= kSet1 << ((h & 15) * 2);
    }
    bool GapPair(const u8* p) const
    {
        const u32 pair = p[0] | (static_cast<u32>(p[1]) << 8);
        return (m_gap[pair >> 5] >> (pair & 31)) & 1;
    }
    // The second table's answer for a position that passed the first (bit
    // 0 automaton 2, bit 1 automaton 1): its three bytes, and for a gap pair
    // its fourth byte too; without a fourth byte before end a gap pair
    // passes.
    u32 Confirm(const u8* p, const u8* end) const
    {
        u32 h = Hashed(Key3(p));
        if (GapPair(p))
            h |= end - p > 3 ? Hashed(GapKey(p)) & kSet1 : kSet1;
        if ((h & kSet2) && end - p > 3 && !Deep(p))
            h &= ~static_cast<u32>(kSet2);
        return h;
    }
    // Confirm for a position with four bytes before end, without a branch:
    // the three look-ups are made whatever the first answers, so that they
    // overlap and no mispredicted branch waits for one.
    u32 ConfirmFour(const u8* p) const
    {
        u32 bytes;
        std::memcpy(&bytes, p, 4);
        const u32 pair = bytes & 0xFFFFu;
        const u32 gap = (m_gap[pair >> 5] >> (pair & 31)) & 1;
        const u32 gapKey = pair | ((bytes >> 8) & 0xFF0000u) | (1u << 24);
        const u32 k = Key4(bytes);
        const u32 deep = (m_deep[k >> 5] >> (k & 31)) & 1;
        u32 h = Hashed(bytes & 0xFFFFFFu);
        h |= Hashed(gapKey) & (gap << 1);
        return h & (~static_cast<u32>(kSet2) | deep);
    }
    // Automaton 2's four bytes at p in the third table.
    static u32 Key4(u32 bytes) { return (bytes * 0x85EBCA77u) >> 12; }
    bool Deep(const u8* p) const
    {
        u32 bytes;
        std::memcpy(&bytes, p, 4);
        const u32 k = Key4(bytes);
        return (m_deep[k >> 5] >> (k & 31)) & 1;
    }
    void AddDeepKey(u32 bytes)
    {
        const u32 k = Key4(bytes);
        m_deep[k >> 5] |= 1u << (k & 31);
    }

    u32* m_pairs;   // 2^16 words: bit b2 & 31 of word b0 | b1 << 8
    u32* m_hashed;  // 2^21 two-bit slots, indexed by Key2
    u32* m_deep;    // 2^20 bits: automaton 2's four-byte keys, indexed by Key4
    u32* m_gap;     // 2^16 bits: the pairs judged by the fourth byte
    u32 m_keys;
};
