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
// The table has two bits for each key of the first two bytes and the low
// five bits of the third (2^21 keys, 512 KiB): bit 0 for automaton 2, bit 1
// for automaton 1. A key that stands for more than one third byte only lets
// more positions through; those that pass are confirmed in a second table
// of the same form indexed by a hash of all three bytes (read only for the
// few positions that pass the first) before the walk. 1 MiB in all. Built in private memory from the arena
// when the automata are built or attached; the arena is not changed. The
// last two positions of a buffer are never skipped, so a scan that stops at
// a buffer's end stops in the same state as without the filter.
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
        if (end - p < 3)
            return p;
        while (end - p >= 8) {
            u32 a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + 4, 4);
            const u32 t0 = Slot(a) & mask;
            const u32 t1 = Slot(a >> 8) & mask;
            const u32 t2 = Slot((a >> 16) | (b << 16)) & mask;
            const u32 t3 = Slot((a >> 24) | (b << 8)) & mask;
            if (t0 | t1 | t2 | t3) {
                // Rare: confirm on all three bytes.
                if (t0 && Exact(a & 0xFFFFFFu, mask))
                    return p;
                if (t1 && Exact(a >> 8, mask))
                    return p + 1;
                if (t2 && Exact(((a >> 16) | (b << 16)) & 0xFFFFFFu, mask))
                    return p + 2;
                if (t3 && Exact(((a >> 24) | (b << 8)) & 0xFFFFFFu, mask))
                    return p + 3;
            }
            p += 4;
        }
        for (; end - p >= 3; ++p) {
            const u32 key = p[0] | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16);
            if ((Slot(key) & mask) && Exact(key, mask))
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
    CAcPrefilter() : m_slots(nullptr), m_hashed(nullptr), m_keys(0) {}

    // Bits 0-20 of three bytes in the order they lie: the first two bytes
    // and the third one's low five bits.
    static u32 Key(u32 bytes) { return bytes & 0x1FFFFFu; }
    u32 Slot(u32 bytes) const
    {
        const u32 k = Key(bytes);
        return (m_slots[k >> 4] >> ((k & 15) * 2)) & 3;
    }
    // The second table's slot: all three bytes hashed.
    static u32 Key2(u32 bytes) { return (bytes * 0x9E3779B1u) >> 11; }
    void Add(u32 bytes, u32 bit)
    {
        const u32 k = Key(bytes);
        m_slots[k >> 4] |= bit << ((k & 15) * 2);
        const u32 h = Key2(bytes);
        m_hashed[h >> 4] |= bit << ((h & 15) * 2);
    }
    // The three bytes (key: 24 bits) in the second table.
    bool Exact(u32 key, u32 mask) const
    {
        const u32 h = Key2(key);
        return ((m_hashed[h >> 4] >> ((h & 15) * 2)) & mask) != 0;
    }

    u32* m_slots;
    u32* m_hashed;  // the same form, indexed by Key2
    u32 m_keys;
};
