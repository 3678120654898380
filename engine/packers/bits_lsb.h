// An LSB-first bit reader over a ByteReader: the first bit of the input is
// the lowest bit of the first byte (deflate, implode, shrink, reduce, and
// the LZW and LZ77 formats of that family).
//
// Bits come in through a 32-bit buffer whose low bits are the next ones.
// Two ways of running out are offered, for the two kinds of decoder:
// - Need/Drop/Overrun (table-driven decoders): past the end of the input the
//   reader hands out a few zero bytes, so that a table look-up wider than
//   the stream's last code still works; Overrun tells afterwards whether
//   any of those zeros was really consumed (the stream was cut short).
// - Read/Exhausted (code-by-code decoders): input that has run out reads as
//   zero bits and Exhausted says so.
// The reader never reads outside the windows the ByteReader hands out, and
// never asks it again once it answered the end or an error.
#pragma once

#include <cstring>

#include "packer_io.h"
#include "vl_types.h"

// Zero bytes handed out once the input has ended (see above).
inline constexpr u8 kLsbZeroSlack[8] = {};

// The reader's state, for loops that keep it in locals: stores through an
// output pointer could otherwise alias the members and force reloads.
struct LsbState {
    u32 bits;       // the buffered bits, next bit lowest
    u32 count;      // how many of them are valid
    const u8* p;    // next input byte of the current window
    const u8* end;  // end of the current window
};

class LsbBitReader {
public:
    struct Span {
        const u8* p;
        const u8* end;
    };

    // Starts reading input at absolute offset pos.
    void Reset(ByteReader* input, u64 pos)
    {
        m_input = input;
        m_pos = pos;
        m_s = LsbState{0, 0, nullptr, nullptr};
        m_padded = false;
        m_error = VL_ERR_OK;
        m_exhausted = false;
    }

    // Lets go of the input (the windows it handed out may go stale).
    void Detach()
    {
        m_input = nullptr;
        m_s.p = m_s.end = nullptr;
    }

    // Fills the buffer to at least n bits (n <= 25), with the zero slack
    // behind the end. False once the input and the slack are exhausted or a
    // read failed.
    bool Need(u32 n)
    {
        while (m_s.count < n) {
            if (m_s.p == m_s.end) {
                Span s = NextSpan(true);
                if (s.p == nullptr)
                    return false;
                m_s.p = s.p;
                m_s.end = s.end;
            }
            m_s.bits |= static_cast<u32>(*m_s.p++) << m_s.count;
            m_s.count += 8;
        }
        return true;
    }

    u32 Bits() const { return m_s.bits; }
    u32 Count() const { return m_s.count; }
    void Drop(u32 n)
    {
        m_s.bits >>= n;
        m_s.count -= n;
    }

    // True when the zero slack behind the end was reached and bits of it
    // were consumed.
    bool Overrun() const { return m_padded && static_cast<u32>(m_s.p - kLsbZeroSlack) * 8 > m_s.count; }

    // n bits (n <= 16); input that has run out reads as zero bits and sets
    // Exhausted (a later read that finds input again clears it).
    u32 Read(u32 n)
    {
        if (n > m_s.count) {
            m_exhausted = true;
            while (m_s.count <= 24) {
                if (m_s.p == m_s.end) {
                    Span s = NextSpan(false);
                    if (s.p == nullptr)
                        break;
                    m_s.p = s.p;
                    m_s.end = s.end;
                }
                m_s.bits |= static_cast<u32>(*m_s.p++) << m_s.count;
                m_s.count += 8;
                m_exhausted = false;
            }
        }
        u32 v = m_s.bits & ((1u << n) - 1);
        m_s.bits >>= n;
        m_s.count = m_s.count > n ? m_s.count - n : 0;
        return v;
    }
    bool Exhausted() const { return m_exhausted; }

    // Drops the bits up to the next byte boundary.
    void AlignToByte() { Drop(m_s.count & 7); }

    // Copies up to len bytes of a byte-aligned stretch (after AlignToByte):
    // the whole bytes still buffered first, then the input itself. Answers
    // how many were copied: fewer than len when the input ended (or failed)
    // first; the zero slack is never copied.
    u32 CopyBytes(u8* out, u32 len);

    // The next window of input after the current one ({nullptr, nullptr} at
    // the end). With pad, the end of the input yields one span of zeros
    // first. Out of line: it is the slow path of every refill, and keeping
    // it out of the hot loops that call it keeps those loops tight.
    Span NextSpan(bool pad);

    // The current window is the zero slack behind the end.
    bool Padded() const { return m_padded; }
    // The ByteReader's error, once it answered one (0 at the plain end).
    VlErrorCode Error() const { return m_error; }

    LsbState& State() { return m_s; }

private:
    ByteReader* m_input = nullptr;
    u64 m_pos = 0;  // absolute offset of the byte behind the current window
    LsbState m_s = {0, 0, nullptr, nullptr};
    bool m_padded = false;
    bool m_exhausted = false;
    VlErrorCode m_error = VL_ERR_OK;
};

inline u32 LsbBitReader::CopyBytes(u8* out, u32 len)
{
    const u32 want = len;
    while (len != 0 && m_s.count >= 8) {
        *out++ = static_cast<u8>(m_s.bits);
        Drop(8);
        --len;
    }
    while (len != 0) {
        if (m_padded)
            break;  // the input ended inside the stretch
        if (m_s.p == m_s.end) {
            Span s = NextSpan(false);
            if (s.p == nullptr)
                break;
            m_s.p = s.p;
            m_s.end = s.end;
        }
        u32 n = static_cast<u32>(m_s.end - m_s.p);
        if (n > len)
            n = len;
        std::memcpy(out, m_s.p, n);
        out += n;
        m_s.p += n;
        len -= n;
    }
    return want - len;
}
