// Unreduce (methods 2 to 5): probabilistic follower sets, then a run of
// literal bytes and back-references escaped by 0x90, with factor
// f = method - 1 deciding how a reference splits its length and distance.
#include "zip_decomp.h"

#include <cstring>
#include <new>

namespace {

constexpr u32 kBufferBytes = 32768;
constexpr u32 kWindow = 16384;     // first half of the buffer
constexpr u32 kFollowerSlot = 64;  // second half: 256 sets of up to 63 bytes
constexpr u8 kDle = 0x90;

// Bits needed to index a follower set of n entries.
u32 FollowerBits(u32 n)
{
    u32 b = 1;
    while (b < 8 && (1u << b) < n)
        ++b;
    return b;
}

}  // namespace

void CZipDecoder::UnreduceLoadFollowers()
{
    u8* sets = m_window + kWindow;
    for (int c = 255; c >= 0; --c) {
        u32 n = m_in.Read(6);
        m_followerCount[c] = static_cast<u8>(n);
        for (u32 i = 0; i < n; ++i)
            sets[c * kFollowerSlot + i] = static_cast<u8>(m_in.Read(8));
    }
}

VlErrorCode CZipDecoder::Unreduce(u8* buffer)
{
    (void)buffer;                                  // written through FlushWindow
    const u32 f = static_cast<u32>(m_method) - 1;  // 1 to 4
    const u32 lenMask = 0xFFu >> f;                // 0x7F, 0x3F, 0x1F, 0x0F
    const u32 distShift = 8 - f;                   // 7, 6, 5, 4
    const u32 distMask = (1u << f) - 1;            // 1, 3, 7, 15

    // The window is zeroed, so a reference before the first byte reads zeros.
    m_window = new (std::nothrow) u8[kBufferBytes]();
    if (m_window == nullptr)
        return VL_ERR_NO_MEMORY;
    m_windowBytes = kWindow;
    UnreduceLoadFollowers();
    const u8* sets = m_window + kWindow;
    u8* const win = m_window;

    VlErrorCode rc = VL_ERR_OK;
    u32 remaining = m_outSize;
    u32 w = 0;
    u32 last = 0;
    u32 state = 0;
    u32 v = 0;
    u32 len = 0;
    while (remaining != 0) {
        // Exhausted input reads as zero bits: decoding goes on until the
        // announced size is produced.
        u32 n = m_followerCount[last];
        if (n == 0) {
            last = m_in.Read(8);
        } else if (m_in.Read(1) != 0) {
            last = m_in.Read(8);
        } else {
            last = sets[last * kFollowerSlot + m_in.Read(FollowerBits(n))];
        }

        switch (state) {
        case 0:
            if (last == kDle) {
                state = 1;
            } else {
                win[w++] = static_cast<u8>(last);
                --remaining;
            }
            break;
        case 1:
            if (last == 0) {
                win[w++] = kDle;
                --remaining;
                state = 0;
            } else {
                v = last;
                len = v & lenMask;
                state = len == lenMask ? 2 : 3;
            }
            break;
        case 2:
            len += last;
            state = 3;
            break;
        default: {
            u32 count = len + 3;
            u32 distance = ((v >> distShift) & distMask) * 256 + last + 1;
            remaining = count > remaining ? 0 : remaining - count;
            u32 src = (w - distance) & (kWindow - 1);
            while (count-- != 0) {
                win[w++] = win[src];
                src = (src + 1) & (kWindow - 1);
                if (w == kWindow) {
                    rc = FlushWindow(win, w);
                    if (rc != VL_ERR_OK)
                        goto out;
                    w = 0;
                }
            }
            state = 0;
            break;
        }
        }
        if (w == kWindow) {
            rc = FlushWindow(win, w);
            if (rc != VL_ERR_OK)
                goto out;
            w = 0;
        }
    }
    // A last reference may have run past the announced size; the flush is
    // then refused and the CRC check reports the member.
    (void)FlushWindow(win, w);
    rc = VL_ERR_OK;
out:
    delete[] m_window;
    m_window = nullptr;
    m_windowBytes = 0;
    return rc;
}
