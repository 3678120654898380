// The static-Huffman block formats of the LZH family.
//
// LzhBlockDecoder: the format that ARJ methods 1 to 3 and LHA's -lh4- to
// -lh7- share: each block starts with its size in codes, then the code
// lengths of a 19-symbol table code, of the 510 literal/length symbols (as
// table codes) and of the position slots. The decoder hands out symbols;
// the windows and the copying stay with each unpacker.
//
// Lh3BlockDecoder: LHA's older -lh3- blocks, whose code lengths are sent
// as flagged 4-bit fields instead of through a table code.
//
// Everything read from the stream is checked: a count above its symbol
// set, a zero-length run past the symbol set, a single code outside the set, a
// length above 16 or lengths that do not fill the code space exactly make
// the stream damaged, and so does running more than four bytes past the
// packed size (the zeros then read could otherwise drive a long decode).
#pragma once

#include "bits_msb.h"
#include "huffman.h"
#include "vl_types.h"

class LzhBlockDecoder {
public:
    enum : u32 {
        CHAR_SYMBOLS = 510,  // 256 literals and the lengths 3 to 256
        TABLE_SYMBOLS = 19,
        MAX_POSITIONS = 19,
    };

    // Starts on a stream whose packed size is packedSize bytes; positions
    // has that many slots (at most 19), their count in posBits bits.
    void Reset(MsbBitReader* in, u64 packedSize, u32 positions, u32 posBits);

    // The next literal/length symbol (0 to 509) in *symbol; false when the
    // stream is damaged.
    bool NextSymbol(u32* symbol)
    {
        if (m_blockLeft == 0 && !ReadBlock())
            return false;
        --m_blockLeft;
        *symbol = m_char.Decode(*m_in);
        return m_in->Consumed() <= m_bitLimit;
    }

    // The match distance minus one that follows a length symbol.
    bool NextDistance(u32* distance)
    {
        u32 p = m_pos.Decode(*m_in);
        if (p > 1)
            p = (1u << (p - 1)) + m_in->Get(p - 1);
        *distance = p;
        return m_in->Consumed() <= m_bitLimit;
    }

private:
    bool ReadBlock();
    bool ReadSmallLengths(u32 n, u32 countBits, u32 special, MsbHuffmanCode<MAX_POSITIONS, 8>* code);
    bool ReadCharLengths();

    MsbBitReader* m_in = nullptr;
    u64 m_bitLimit = 0;
    u32 m_positions = 0;
    u32 m_posBits = 0;
    u32 m_blockLeft = 0;
    MsbHuffmanCode<MAX_POSITIONS, 8> m_table;
    MsbHuffmanCode<MAX_POSITIONS, 8> m_pos;
    MsbHuffmanCode<CHAR_SYMBOLS, 12> m_char;
};

// -lh3-: blocks of a 16-bit code count (0 means 65536); per block 286
// literal/length lengths (a 1 bit then 4 bits + 1, or a 0 bit for none),
// then a bit choosing 128 position lengths of 4 bits each or the fixed
// position code. Three leading lengths of 1, which no code can have, stand
// for a single code: 9 bits for a literal/length, 7 for a position (the
// position slots of an 8 KiB window).
class Lh3BlockDecoder {
public:
    enum : u32 {
        CHAR_SYMBOLS = 286,  // 256 literals, the lengths 3 to 31 and an escape
        ESCAPE = 285,        // followed by 8 bits added to it: lengths 32 to 287
        POSITIONS = 128,     // slots of 64 bytes
    };

    void Reset(MsbBitReader* in, u64 packedSize);

    // The next literal/length symbol (0 to 540, escape bits added) in
    // *symbol; false when the stream is damaged.
    bool NextSymbol(u32* symbol)
    {
        if (m_blockLeft == 0 && !ReadBlock())
            return false;
        --m_blockLeft;
        u32 c = m_char.Decode(*m_in);
        if (c == ESCAPE)
            c += m_in->Get(8);
        *symbol = c;
        return m_in->Consumed() <= m_bitLimit;
    }

    // The match distance minus one: a slot, then 6 plain bits.
    bool NextDistance(u32* distance)
    {
        const u32 slot = m_pos.Decode(*m_in);
        *distance = (slot << 6) | m_in->Get(6);
        return m_in->Consumed() <= m_bitLimit;
    }

private:
    bool ReadBlock();

    MsbBitReader* m_in = nullptr;
    u64 m_bitLimit = 0;
    u32 m_blockLeft = 0;
    MsbHuffmanCode<CHAR_SYMBOLS, 12> m_char;
    MsbHuffmanCode<POSITIONS, 8> m_pos;
};
