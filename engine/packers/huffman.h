// Canonical Huffman codes from lists of code lengths, in the two shapes the
// unpackers read them:
// - HuftBuild: LSB-first lookup tables with sub-tables (deflate, deflate64,
//   implode), read with an LsbBitReader.
// - MakeTable: an MSB-first lookup table with a left/right tree for the
//   codes longer than the table (the LZH family), read with an
//   MsbBitReader; MsbHuffmanCode wraps it with its storage and a decoder.
// In both, codes of one length are given in increasing symbol order, and
// shorter codes come first (the canonical order of deflate and LZH alike).
#pragma once

#include "bits_msb.h"
#include "vl_types.h"

// --- LSB-first lookup tables (deflate, implode) ----------------------------------

// One entry of a lookup table. A look-up takes the table's number of bits
// from the input; an entry with HUFT_LINK sends the next (op & 0x3F) bits
// into the sub-table at val.
struct HuftEntry {
    u8 op;    // HUFT_LITERAL, HUFT_END, HUFT_INVALID, HUFT_LINK | sub-table bits, HUFT_BASE | extra bits
    u8 bits;  // input bits this entry consumes
    u16 val;  // literal value, base value, or sub-table offset
};

enum : u8 {
    HUFT_LITERAL = 0x00,  // a symbol that stands for itself (val)
    HUFT_END = 0x01,      // the end-of-block code
    HUFT_INVALID = 0x02,  // no code, or a symbol without meaning
    HUFT_LINK = 0x40,     // low 6 bits: index bits of the sub-table
    HUFT_BASE = 0x80,     // low 6 bits: extra bits added to the base val
};

// Extra-bit count that marks a symbol as invalid in the base tables.
constexpr u8 HUFT_NO_SYMBOL = 0xFF;

// What HuftBuild answers; up to HUFT_INCOMPLETE a table was made.
enum HuftResult : int {
    HUFT_COMPLETE = 0,
    HUFT_INCOMPLETE = 1,      // part of the code space is unused (also: no code at all)
    HUFT_OVERSUBSCRIBED = 2,  // more codes than the code space holds, or a length above 16
    HUFT_NO_MEMORY = 3,
    HUFT_TOO_MANY_SYMBOLS = 4,  // n above HUFT_MAX_SYMBOLS
    HUFT_TABLE_TOO_LARGE = 5,   // the sub-tables would pass 65536 entries
};

constexpr u32 HUFT_MAX_SYMBOLS = 320;  // 288 literal/length + 32 distance codes

// Builds the lookup tables of a canonical code from n code lengths (0 =
// unused, at most 16). Symbols below s stand for themselves (256 is the
// end-of-block code); symbol i >= s has base[i - s] and extra[i - s] extra
// bits (HUFT_NO_SYMBOL, or no base table: invalid). *bits is the wished
// first-level depth in, the depth used out (0 for an empty code). The table
// comes from one allocation that HuftFree releases; it is set even for an
// incomplete code, whose missing codes are HUFT_INVALID entries, and null
// for every other answer but HUFT_COMPLETE.
HuftResult HuftBuild(const u8* lengths, u32 n, u32 s, const u16* base, const u8* extra, HuftEntry** table,
                     u32* bits);
void HuftFree(HuftEntry* table);

// --- MSB-first lookup tables with a tree (the LZH family) ---------------------------

// What MakeTable answers.
enum MakeTableResult : int {
    MAKE_TABLE_OK = 0,
    MAKE_TABLE_BAD_LENGTH = 1,      // a length above 16
    MAKE_TABLE_INCOMPLETE = 2,      // the codes leave part of the code space unused (an empty code too)
    MAKE_TABLE_OVERSUBSCRIBED = 3,  // more codes than the code space holds
    MAKE_TABLE_BAD_ARGUMENT = 4,    // n of 0 or above the limit, tableBits of 0 or above 16, a null array
};

constexpr u32 MSB_TABLE_MAX_SYMBOLS = 1024;
constexpr u32 MSB_TABLE_MAX_BITS = 16;

// Builds the MSB-first decoding table of the canonical code with n code
// lengths (0 = unused) into table (1 << tableBits entries), left and right
// (2 * n entries each), in the manner of LHa's make_table: the entry at the
// next tableBits input bits is the symbol (when below n) or the root of a
// tree (n and above) that the following bits walk, a 1 bit to right[],
// a 0 bit to left[], until a symbol is reached. The code space must be
// filled exactly; anything else answers its error and leaves the arrays in
// an unspecified state that must not be used. After MAKE_TABLE_OK every
// entry of table, and every tree node reached, holds a symbol below n or a
// node in [n, 2n - 1).
MakeTableResult MakeTable(u32 n, const u8* lengths, u32 tableBits, u16* table, u16* left, u16* right);

// The next symbol of a code MakeTable built: looks up the next tableBits
// bits, walks the tree for longer codes, and consumes the symbol's length
// (lengths[symbol]) from in.
inline u32 MsbDecodeSymbol(MsbBitReader& in, u32 n, const u8* lengths, u32 tableBits, const u16* table,
                           const u16* left, const u16* right)
{
    u32 j = table[in.Peek(tableBits)];
    if (j >= n && tableBits < MSB_TABLE_MAX_BITS) {
        // Codes are at most 16 bits, so the walk ends within the buffer.
        u32 mask = 1u << (15 - tableBits);
        do {
            j = (in.Buffer() & mask) ? right[j] : left[j];
            mask >>= 1;
        } while (j >= n && mask != 0);
    }
    if (j >= n)
        j = 0;  // not reached for a table MakeTable built
    in.Fill(lengths[j]);
    return j;
}

// A code of at most N symbols with a first-level table of TableBits bits,
// with its own storage. Until Build succeeds (and after a failed Build) it
// decodes symbol 0 without consuming bits.
template <u32 N, u32 TableBits>
class MsbHuffmanCode {
    static_assert(N >= 1 && N <= MSB_TABLE_MAX_SYMBOLS, "symbol count out of range");
    static_assert(TableBits >= 1 && TableBits <= MSB_TABLE_MAX_BITS, "table bits out of range");

public:
    MsbHuffmanCode() { SetSingle(0); }

    // Builds the code from n <= N lengths; any other n answers
    // MAKE_TABLE_BAD_ARGUMENT.
    MakeTableResult Build(const u8* lengths, u32 n)
    {
        if (n == 0 || n > N || !lengths) {
            SetSingle(0);
            return MAKE_TABLE_BAD_ARGUMENT;
        }
        for (u32 i = 0; i < n; ++i)
            m_lengths[i] = lengths[i];
        m_n = n;
        const MakeTableResult r = MakeTable(n, m_lengths, TableBits, m_table, m_left, m_right);
        if (r != MAKE_TABLE_OK)
            SetSingle(0);
        return r;
    }

    // The code of one symbol: every look-up answers it and consumes no bits
    // (how the LZH formats store a block that uses a single symbol).
    void SetSingle(u32 symbol)
    {
        if (symbol >= N)
            symbol = 0;
        m_n = symbol + 1;
        for (u32 i = 0; i < m_n; ++i)
            m_lengths[i] = 0;
        for (u32 i = 0; i < (1u << TableBits); ++i)
            m_table[i] = static_cast<u16>(symbol);
    }

    u32 Decode(MsbBitReader& in) const
    {
        return MsbDecodeSymbol(in, m_n, m_lengths, TableBits, m_table, m_left, m_right);
    }

    // The code length of a symbol (0 for one without a code).
    u32 Length(u32 symbol) const { return symbol < m_n ? m_lengths[symbol] : 0; }
    u32 Symbols() const { return m_n; }

private:
    u32 m_n = 0;
    u8 m_lengths[N];
    u16 m_table[1u << TableBits];
    u16 m_left[2 * N];
    u16 m_right[2 * N];
};
