// The LSB-first reader's slow path: taking the next window of input.
#include "bits_lsb.h"

LsbBitReader::Span LsbBitReader::NextSpan(bool pad)
{
    // Once the end was met (or the slack handed out) there is nothing
    // more; asking the reader again would only repeat the failed look-up.
    if (m_padded || m_pos == ~u64(0))
        return {nullptr, nullptr};
    const u8* data = nullptr;
    u32 n = m_input->Window(m_pos, &data);
    if (n != 0 && data != nullptr) {
        m_pos += n;
        return {data, data + n};
    }
    m_error = m_input->LastError();
    m_pos = ~u64(0);
    if (pad && m_error == VL_ERR_OK) {
        m_padded = true;
        return {kLsbZeroSlack, kLsbZeroSlack + sizeof(kLsbZeroSlack)};
    }
    return {nullptr, nullptr};
}
