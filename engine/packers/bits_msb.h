// An MSB-first bit reader over a ByteReader: the first bit of the input is
// the highest bit of the first byte (the LZH family: ARJ methods 1 to 3,
// LHA lh4 to lh7).
//
// As in those formats' own decoders, the next 16 bits of the stream stand
// in a 16-bit buffer, the next bit highest: Peek(n) looks at the top n of
// them, Fill(n) drops n and shifts as many new ones in, Get(n) does both.
// The reader takes at most packedSize bytes from its start, and past them
// (or past the input's end, or after a read failure) shifts in zero bits;
// Overrun tells whether any of those zeros was consumed, Error whether a
// read failed. It never reads outside the windows the ByteReader hands out
// and never asks it again once it answered the end or an error.
#pragma once

#include "packer_io.h"
#include "vl_types.h"

class MsbBitReader {
public:
    // Starts on packedSize bytes of input at absolute offset pos and loads
    // the first 16 bits.
    void Reset(ByteReader* input, u64 pos, u64 packedSize)
    {
        m_input = input;
        m_pos = pos;
        m_left = input ? packedSize : 0;
        m_total = m_left;
        m_p = m_end = nullptr;
        m_buf = 0;
        m_sub = 0;
        m_subCount = 0;
        m_consumed = 0;
        m_error = VL_ERR_OK;
        Shift(16);
        m_consumed = 0;
    }

    // The 16-bit buffer: the next 16 bits of the stream, the next bit highest.
    u32 Buffer() const { return m_buf; }

    // The next n bits (0 <= n <= 16) without consuming them.
    u32 Peek(u32 n) const { return n == 0 ? 0 : m_buf >> (16 - n); }

    // Consumes n bits (0 <= n <= 16).
    void Fill(u32 n)
    {
        m_consumed += n;
        Shift(n);
    }

    // The next n bits (0 <= n <= 16), consumed.
    u32 Get(u32 n)
    {
        const u32 v = Peek(n);
        Fill(n);
        return v;
    }

    // True once bits from beyond the packed size, or beyond an earlier end
    // of the input (zeros), were consumed.
    bool Overrun() const { return m_consumed > m_total * 8; }
    // The ByteReader's error once a read failed (then the rest reads as
    // zeros); 0 otherwise, also at a plain early end of the input.
    VlErrorCode Error() const { return m_error; }
    // Bits consumed since Reset.
    u64 Consumed() const { return m_consumed; }

private:
    // Shifts n bits (n <= 16) into the buffer from the byte stream.
    void Shift(u32 n)
    {
        while (n > m_subCount) {
            n -= m_subCount;
            m_buf = ((m_buf << m_subCount) | (m_subCount ? m_sub >> (8 - m_subCount) : 0)) & 0xFFFF;
            m_sub = NextByte();
            m_subCount = 8;
        }
        m_subCount -= n;
        m_buf = ((m_buf << n) | (n ? m_sub >> (8 - n) : 0)) & 0xFFFF;
        m_sub = (m_sub << n) & 0xFF;
    }

    u32 NextByte()
    {
        if (m_left == 0)
            return 0;
        if (m_p == m_end) {
            const u8* data = nullptr;
            const u32 n = m_input->Window(m_pos, &data);
            if (n == 0 || data == nullptr) {
                // The input ends (or fails) inside the packed size: what
                // follows counts as beyond it.
                m_error = m_input->LastError();
                m_total -= m_left;
                m_left = 0;
                return 0;
            }
            m_pos += n;
            m_p = data;
            m_end = data + n;
        }
        --m_left;
        return *m_p++;
    }

    ByteReader* m_input = nullptr;
    u64 m_pos = 0;    // absolute offset behind the current window
    u64 m_left = 0;   // packed bytes not taken yet
    u64 m_total = 0;  // the packed size
    const u8* m_p = nullptr;
    const u8* m_end = nullptr;
    u32 m_buf = 0;       // 16 bits, the next one highest
    u32 m_sub = 0;       // the current byte's bits not in m_buf yet, left-aligned
    u32 m_subCount = 0;  // how many bits m_sub holds
    u64 m_consumed = 0;
    VlErrorCode m_error = VL_ERR_OK;
};
