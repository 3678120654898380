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
// Two tables hold the keys. The first has one bit for each key of the
// first two bytes and the low five bits of the third, for both automata
// together: a word of 32 bits for each pair of first bytes (2^16 words,
// 256 KiB), so a look-up is one load indexed by the two bytes as they lie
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
            if (Pass(p) && Exact(Key3(p), mask))
                return p;
        }
        return p;
    }

    // Marks, for every position q of [p, end) with three bytes left before
    // end, bit q - p of marks2 when automaton 2 may begin there and of
    // marks1 when automaton 1 may: one look-up per position for both. The
    // arrays hold (end - p + 31) / 32 words.
    void Mark(const u8* p, const u8* end, u32* marks2, u32* marks1) const;

    u32 KeyCount() const { return m_keys; }

private:
    CAcPrefilter() : m_pairs(nullptr), m_hashed(nullptr), m_keys(0) {}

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
    bool Exact(u32 key, u32 mask) const { return (Hashed(key) & mask) != 0; }

    u32* m_pairs;   // 2^16 words: bit b2 & 31 of word b0 | b1 << 8
    u32* m_hashed;  // 2^21 two-bit slots, indexed by Key2
    u32 m_keys;
};
