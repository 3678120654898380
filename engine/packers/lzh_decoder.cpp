/*
 * Reads the block headers of LZH streams and builds from them the Huffman codes that the header's
 * inline NextSymbol and NextDistance decode with. Reset comes first: it sets m_blockLeft to 0, so
 * the first NextSymbol calls ReadBlock, which takes the block size and then the codes in stream
 * order. NextDistance reads no header itself and uses the position code of the block read last.
 * Damage is reported as false up the call chain, and the bits consumed are checked against
 * m_bitLimit.
 */
#include "lzh_decoder.h"

void LzhBlockDecoder::Reset(MsbBitReader* in, u64 packedSize, u32 positions, u32 posBits)
{
    m_in = in;
    // Four zero bytes past the end are tolerated: a stream's last code may
    // sit in the bit buffer's look-ahead.
    m_bitLimit = packedSize * 8 + 32;
    m_positions = positions <= MAX_POSITIONS ? positions : MAX_POSITIONS;
    m_posBits = posBits;
    m_blockLeft = 0;
    m_table.SetSingle(0);
    m_pos.SetSingle(0);
    m_char.SetSingle(0);
}

bool LzhBlockDecoder::ReadBlock()
{
    if (m_in->Consumed() > m_bitLimit)
        return false;
    const u32 size = m_in->Get(16);
    m_blockLeft = size != 0 ? size : 65536;
    // The order is fixed: ReadCharLengths decodes with m_table, so that code has to be built
    // first. The special index ~0u is never reached by i, which turns the zero run off for the
    // positions.
    return ReadSmallLengths(TABLE_SYMBOLS, 5, 3, &m_table) && ReadCharLengths() &&
           ReadSmallLengths(m_positions, m_posBits, ~0u, &m_pos) && m_in->Consumed() <= m_bitLimit;
}

bool LzhBlockDecoder::ReadSmallLengths(u32 n, u32 countBits, u32 special, MsbHuffmanCode<MAX_POSITIONS, 8>* code)
{
    const u32 count = m_in->Get(countBits);
    if (count == 0) {
        const u32 only = m_in->Get(countBits);
        if (only >= n)
            return false;
        code->SetSingle(only);
        return true;
    }
    if (count > n)
        return false;
    u8 lengths[MAX_POSITIONS] = {};
    u32 i = 0;
    while (i < count) {
        u32 len = m_in->Peek(3);
        if (len == 7) {
            // A length of 7 or more is three 1 bits, one more 1 bit for each step above 7, and a
            // closing 0. The bits 11110 give 8 and take 8 - 3 = 5 bits.
            for (u32 mask = 1u << 12; (m_in->Buffer() & mask) != 0 && len <= 16; mask >>= 1)
                ++len;
            if (len > 16)
                return false;
        }
        m_in->Fill(len < 7 ? 3 : len - 3);
        lengths[i++] = static_cast<u8>(len);
        if (i == special) {
            // Encoders count the zeros up to the seventh length even
            // behind the last one they send: the run may pass count, not n.
            const u32 zeros = m_in->Get(2);
            if (i + zeros > n)
                return false;
            i += zeros;  // lengths[] is zero already
        }
    }
    // Build gets all n lengths, not count: symbols that were not sent keep length 0.
    return code->Build(lengths, n) == MAKE_TABLE_OK;
}

bool LzhBlockDecoder::ReadCharLengths()
{
    const u32 count = m_in->Get(9);
    if (count == 0) {
        const u32 only = m_in->Get(9);
        if (only >= CHAR_SYMBOLS)
            return false;
        m_char.SetSingle(only);
        return true;
    }
    if (count > CHAR_SYMBOLS)
        return false;
    u8 lengths[CHAR_SYMBOLS] = {};
    u32 i = 0;
    while (i < count) {
        const u32 t = m_table.Decode(*m_in);
        if (t <= 2) {
            // Runs of zeros: 0 stands for one, 1 for 3 to 18, 2 for 20 to 531.
            const u32 zeros = t == 0 ? 1 : t == 1 ? m_in->Get(4) + 3 : m_in->Get(9) + 20;
            if (i + zeros > CHAR_SYMBOLS)
                return false;
            i += zeros;
        } else {
            lengths[i++] = static_cast<u8>(t - 2);  // t <= 18: lengths up to 16
        }
    }
    return m_char.Build(lengths, CHAR_SYMBOLS) == MAKE_TABLE_OK;
}

void Lh3BlockDecoder::Reset(MsbBitReader* in, u64 packedSize)
{
    m_in = in;
    m_bitLimit = packedSize * 8 + 32;
    m_blockLeft = 0;
    m_char.SetSingle(0);
    m_pos.SetSingle(0);
}

bool Lh3BlockDecoder::ReadBlock()
{
    if (m_in->Consumed() > m_bitLimit)
        return false;
    const u32 size = m_in->Get(16);
    m_blockLeft = size != 0 ? size : 65536;

    u8 lengths[CHAR_SYMBOLS] = {};
    bool single = false;
    for (u32 i = 0; i < CHAR_SYMBOLS; ++i) {
        lengths[i] = m_in->Get(1) ? static_cast<u8>(m_in->Get(4) + 1) : 0;
        if (i == 2 && lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
            const u32 only = m_in->Get(9);
            if (only >= CHAR_SYMBOLS)
                return false;
            m_char.SetSingle(only);
            single = true;
            break;
        }
    }
    if (!single && m_char.Build(lengths, CHAR_SYMBOLS) != MAKE_TABLE_OK)
        return false;

    u8 pos[POSITIONS] = {};
    if (m_in->Get(1)) {
        for (u32 i = 0; i < POSITIONS; ++i) {
            pos[i] = static_cast<u8>(m_in->Get(4));
            if (i == 2 && pos[0] == 1 && pos[1] == 1 && pos[2] == 1) {
                // Seven bits give at most 127, which is below POSITIONS, so no range check is
                // needed here.
                m_pos.SetSingle(m_in->Get(7));
                return m_in->Consumed() <= m_bitLimit;
            }
        }
    } else {
        // The fixed code: 2 bits for slot 0, then one bit more at the slots
        // 1 (twice), 3, 6, 13, 31 and 78, up to 9 bits.
        static const u8 kGrow[] = {1, 1, 3, 6, 13, 31, 78};
        u32 len = 2;
        u32 g = 0;
        for (u32 i = 0; i < POSITIONS; ++i) {
            // A loop and not a single test, because slot 1 is listed twice: its length goes from 2
            // straight to 4.
            while (g < sizeof kGrow && kGrow[g] == i) {
                ++len;
                ++g;
            }
            pos[i] = static_cast<u8>(len);
        }
    }
    return m_pos.Build(pos, POSITIONS) == MAKE_TABLE_OK && m_in->Consumed() <= m_bitLimit;
}
