// Unshrink (method 1): LZW with 9- to 13-bit codes, code-size increases and
// partial clearing signalled by the escape code 256.
#include "zip_decomp.h"

#include <cstring>
#include <new>

namespace {

constexpr u32 kCodes = 8192;       // table size; codes have at most 13 bits
constexpr u16 kEscape = 256;       // escape, and the parent of every literal
constexpr u16 kFree = 0x2000;      // parent value of a free slot
constexpr u16 kHasChild = 0x4000;  // partial clear: the slot has a child
constexpr u16 kLinkMask = kCodes - 1;
constexpr u32 kMaxCodeSize = 13;
constexpr u32 kMaxString = kCodes - 1;

}  // namespace

void CZipDecoder::UnshrinkPartialClear()
{
    // Mark every code that some code in use has as its parent, then free the
    // rest: the leaves of the tree.
    for (u32 c = kEscape + 1; c < kCodes; ++c) {
        u16 p = m_parent[c];
        if (p & kFree)
            continue;
        u32 link = p & kLinkMask;
        if (link > kEscape)
            m_parent[link] |= kHasChild;
    }
    for (u32 c = kEscape + 1; c < kCodes; ++c) {
        if (m_parent[c] & kHasChild)
            m_parent[c] &= static_cast<u16>(~kHasChild);
        else
            m_parent[c] = kFree;
    }
}

VlErrorCode CZipDecoder::Unshrink(u8* buffer)
{
    if (m_parent == nullptr) {
        m_parent = new (std::nothrow) u16[kCodes];
        m_suffix = new (std::nothrow) u8[kCodes];
        m_stack = new (std::nothrow) u8[kCodes];
        if (m_parent == nullptr || m_suffix == nullptr || m_stack == nullptr) {
            delete[] m_parent;
            delete[] m_suffix;
            delete[] m_stack;
            m_parent = nullptr;
            m_suffix = m_stack = nullptr;
            return VL_ERR_NO_MEMORY;
        }
    }
    for (u32 c = 0; c < 256; ++c) {
        m_parent[c] = kEscape;
        m_suffix[c] = static_cast<u8>(c);
    }
    m_parent[kEscape] = kEscape;
    m_suffix[kEscape] = 0;
    for (u32 c = kEscape + 1; c < kCodes; ++c) {
        m_parent[c] = kFree;
        m_suffix[c] = 0;
    }

    u32 codeSize = 9;
    u32 lastFree = kEscape;
    u32 prev = m_in.Read(codeSize);
    if (m_in.Exhausted())
        return VL_ERR_OK;
    u8 first = static_cast<u8>(prev);
    if (FlushWindow(&first, 1) != VL_ERR_OK)
        return VL_ERR_ZIP_DATA;

    while (m_outCount < m_outSize) {
        u32 code = m_in.Read(codeSize);
        if (m_in.Exhausted())
            return VL_ERR_OK;
        if (code == kEscape) {
            u32 arg = m_in.Read(codeSize);
            if (arg == 1) {
                if (++codeSize > kMaxCodeSize)
                    return VL_ERR_ZIP_DATA;
            } else if (arg == 2) {
                UnshrinkPartialClear();
                lastFree = kEscape;
            }
            continue;
        }

        // The code's string, built backwards from its last byte. A free slot
        // is the code about to be defined (KwKwK): the previous string plus
        // its own first byte.
        u32 top = kCodes;
        u32 cur = code;
        bool kwkwk = (m_parent[code] & kFree) != 0;
        if (kwkwk) {
            cur = prev;
            --top;
        }
        while (cur != kEscape) {
            // A chain through a free slot has no string; a cycle runs into
            // the length limit.
            if ((m_parent[cur] & kFree) || kCodes - top >= kMaxString)
                return VL_ERR_ZIP_DATA;
            m_stack[--top] = m_suffix[cur];
            cur = m_parent[cur] & kLinkMask;
        }
        u32 len = kCodes - top;
        if (kwkwk) {
            if (len < 2)
                return VL_ERR_ZIP_DATA;  // the previous code had no string
            m_stack[kCodes - 1] = m_stack[top];
        }
        if (len > m_outSize - m_outCount)
            return VL_ERR_ZIP_DATA;
        std::memcpy(buffer + m_outCount, m_stack + top, len);
        m_outCount += len;
        if (m_outCount == m_outSize)
            break;

        // New entry: the previous string extended by this one's first byte,
        // in the next free slot; none left, nothing is added.
        u32 f = lastFree + 1;
        while (f < kCodes && !(m_parent[f] & kFree))
            ++f;
        if (f < kCodes) {
            m_parent[f] = static_cast<u16>(prev);
            m_suffix[f] = m_stack[top];
            lastFree = f;
        } else {
            lastFree = kCodes - 1;
        }
        prev = code;
    }
    return VL_ERR_OK;
}
