// The decoders' shared parts: the bounded output, stored members and the
// dispatch by method.
#include "zip_decomp.h"

#include <cstring>
#include <new>

// Points the shared output fields and bit reader at one member, then runs the decoder its method
// selects. Decoders advance m_outCount towards m_outSize, which tells the caller how much arrived.
// Cached inflate tables outlive a member and are freed with the object.
CZipDecoder::CZipDecoder() = default;

CZipDecoder::~CZipDecoder()
{
    for (int k = 0; k < 2; ++k) {
        ::HuftFree(m_fixedLit[k]);
        ::HuftFree(m_fixedDist[k]);
    }
    delete[] m_parent;
    delete[] m_suffix;
    delete[] m_stack;
    // Explode nulls this after its own delete, so nothing is freed twice.
    delete[] m_window;
}

VlErrorCode CZipDecoder::FlushWindow(const u8* window, u32 count)
{
    // While m_outCount stays within m_outSize the subtraction cannot wrap, as a sum could; with 90
    // of 100 bytes delivered, 11 more are refused whole.
    if (count > m_outSize - m_outCount)
        return VL_ERR_ZIP_DATA;
    if (count != 0) {
        std::memcpy(m_out + m_outCount, window, count);
        m_outCount += count;
    }
    return VL_ERR_OK;
}

VlErrorCode CZipDecoder::CopyStored(ByteReader* input, u64 pos, u8* buffer)
{
    // A short member is not a failure here: the CRC check decides.
    while (m_outCount < m_outSize) {
        const u8* data = nullptr;
        u32 n = input->Window(pos, &data);
        if (n == 0 || data == nullptr)
            return input->LastError();
        // With 10 bytes missing and 4096 offered, 10 are copied.
        u32 want = m_outSize - m_outCount;
        if (n > want)
            n = want;
        std::memcpy(buffer + m_outCount, data, n);
        m_outCount += n;
        pos += n;
    }
    return VL_ERR_OK;
}

VlErrorCode CZipDecoder::Decompress(ByteReader* input, u64 dataOffset, u16 method, u16 flags, u8* buffer, u32 size)
{
    // Cleared ahead of the null check, so a refused call reports no earlier output.
    m_outCount = 0;
    m_inflateReason = INFLATE_OK;
    if (input == nullptr || buffer == nullptr)
        return VL_ERR_INVALID;
    m_in.Reset(input, dataOffset);
    m_out = buffer;
    m_outSize = size;
    m_method = method;
    m_flags = flags;

    VlErrorCode rc;
    switch (method) {
    case 0:
        rc = CopyStored(input, dataOffset, buffer);
        break;
    case 1:
        rc = Unshrink(buffer);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
        rc = Unreduce(buffer);
        break;
    case 6:
        rc = Explode(buffer);
        break;
    case 8:
    case 9:
        // Also the index into the fixed-table cache.
        m_deflate64 = method == 9 ? 1 : 0;
        rc = Inflate(buffer);
        break;
    default:
        rc = VL_ERR_INVALID;
        break;
    }
    // Must follow the decoder: InflateResult still asks m_in for a read error.
    m_in.Detach();
    return rc;
}
