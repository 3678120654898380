// The decoders' shared parts: input windows, the two bit readers, the bounded
// output, stored members and the dispatch by method.
#include "zip_decomp.h"

#include <cstring>
#include <new>

namespace {

// Zero bytes handed to the inflate and explode readers once the input has
// ended, so that a table look-up wider than the last code still works. A
// stream that really uses them is cut short (InputOverrun).
const u8 kZeroSlack[8] = {};

} // namespace

CZipDecoder::CZipDecoder() = default;

CZipDecoder::~CZipDecoder()
{
    for (int k = 0; k < 2; ++k) {
        HuftFree(m_fixedLit[k]);
        HuftFree(m_fixedDist[k]);
    }
    delete[] m_parent;
    delete[] m_suffix;
    delete[] m_stack;
    delete[] m_window;
}

void CZipDecoder::ResetInput(u64 dataOffset)
{
    m_inPos = dataOffset;
    m_inPtr = m_inEnd = nullptr;
    m_inPadded = false;
    m_inError = VL_ERR_OK;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_inputExhausted = 0;
}

CZipDecoder::InputSpan CZipDecoder::NextSpan(bool pad)
{
    // Once the end was met (or the slack handed out) there is nothing more;
    // asking the reader again would only repeat the failed look-up.
    if (m_inPadded || m_inPos == ~u64(0))
        return {nullptr, nullptr};
    const u8* data = nullptr;
    u32 n = m_input->Window(m_inPos, &data);
    if (n != 0 && data != nullptr) {
        m_inPos += n;
        return {data, data + n};
    }
    m_inError = m_input->LastError();
    m_inPos = ~u64(0);
    if (pad && m_inError == VL_ERR_OK) {
        m_inPadded = true;
        return {kZeroSlack, kZeroSlack + sizeof(kZeroSlack)};
    }
    return {nullptr, nullptr};
}

bool CZipDecoder::NeedBits(u32 n)
{
    while (m_bitCount < n) {
        if (m_inPtr == m_inEnd) {
            InputSpan s = NextSpan(true);
            if (s.p == nullptr)
                return false;
            m_inPtr = s.p;
            m_inEnd = s.end;
        }
        m_bitBuf |= static_cast<u32>(*m_inPtr++) << m_bitCount;
        m_bitCount += 8;
    }
    return true;
}

bool CZipDecoder::InputOverrun() const
{
    return m_inPadded && static_cast<u32>(m_inPtr - kZeroSlack) * 8 > m_bitCount;
}

u32 CZipDecoder::ReadBits(u32 n)
{
    if (n > m_bitCount) {
        m_inputExhausted = 1;
        while (m_bitCount <= 24) {
            if (m_inPtr == m_inEnd) {
                InputSpan s = NextSpan(false);
                if (s.p == nullptr)
                    break;
                m_inPtr = s.p;
                m_inEnd = s.end;
            }
            m_bitBuf |= static_cast<u32>(*m_inPtr++) << m_bitCount;
            m_bitCount += 8;
            m_inputExhausted = 0;
        }
    }
    u32 v = m_bitBuf & ((1u << n) - 1);
    m_bitBuf >>= n;
    m_bitCount = m_bitCount > n ? m_bitCount - n : 0;
    return v;
}

VlErrorCode CZipDecoder::FlushWindow(const u8* window, u32 count)
{
    if (count > m_outSize - m_outCount)
        return VL_ERR_ZIP_DATA;
    if (count != 0) {
        std::memcpy(m_out + m_outCount, window, count);
        m_outCount += count;
    }
    return VL_ERR_OK;
}

VlErrorCode CZipDecoder::CopyStored(u8* buffer)
{
    // A short member is not a failure here: the CRC check decides.
    while (m_outCount < m_outSize) {
        const u8* data = nullptr;
        u32 n = m_input->Window(m_inPos, &data);
        if (n == 0 || data == nullptr)
            return m_input->LastError();
        u32 want = m_outSize - m_outCount;
        if (n > want)
            n = want;
        std::memcpy(buffer + m_outCount, data, n);
        m_outCount += n;
        m_inPos += n;
    }
    return VL_ERR_OK;
}

VlErrorCode CZipDecoder::Decompress(ZipReader* input, u64 dataOffset, u16 method, u16 flags, u8* buffer, u32 size)
{
    m_outCount = 0;
    if (input == nullptr || buffer == nullptr)
        return VL_ERR_INVALID;
    m_input = input;
    ResetInput(dataOffset);
    m_out = buffer;
    m_outSize = size;
    m_method = method;
    m_flags = flags;

    VlErrorCode rc;
    switch (method) {
    case 0:
        rc = CopyStored(buffer);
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
        m_deflate64 = method == 9 ? 1 : 0;
        rc = Inflate(buffer);
        break;
    default:
        rc = VL_ERR_INVALID;
        break;
    }
    m_input = nullptr;
    m_inPtr = m_inEnd = nullptr;
    return rc;
}
