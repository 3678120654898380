/*
 * Converts between bytes and base64 text. Encoding works out the text length first and writes only
 * once the buffer is known to hold it. Decoding runs the same internal routine twice, first to
 * count the bytes and then to store them, so both passes must see the same text. There is no
 * shared state.
 */
#include "vl_base64.h"

#include "os_file.h"
#include "vl_errors.h"

namespace {

// Gives a character's 6-bit value, or -1 outside the alphabet. The ranges mirror the order of
// VL_BASE64_ALPHABET, so a change there must be matched here.
int DecodeValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes into out when it is not null (the caller made sure it holds the
// count that a first pass without out gave). Answers 0 or 22; *count gets
// the number of whole bytes.
int Decode(const char* text, u8* out, u32* count)
{
    u32 n = 0;
    u32 group = 0;  // characters in the current group
    u32 bits = 0;
    bool padded = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '=') {
            padded = true;
            break;
        }
        const int v = DecodeValue(*p);
        // A skipped character does not advance the group, so a line break may fall inside one.
        if (v < 0)
            continue;
        bits = bits << 6 | static_cast<u32>(v);
        if (++group == 4) {
            if (out) {
                out[n] = static_cast<u8>(bits >> 16);
                out[n + 1] = static_cast<u8>(bits >> 8);
                out[n + 2] = static_cast<u8>(bits);
            }
            n += 3;
            group = 0;
            bits = 0;
        }
    }
    int rc = 0;
    if (group != 0) {
        // One character carries only 6 bits, too few for a byte even with padding. Bytes from
        // earlier full groups still count: "TWFuTQ" gives 3 and 22.
        if (!padded || group == 1) {
            rc = VL_ERR_INVALID;  // the partial group is dropped
        } else if (group == 2) {
            // Two characters hold 12 bits, the low 4 being filler: "TQ==" gives 19 << 6 | 16 =
            // 1232, and 1232 >> 4 = 77, 'M'.
            if (out)
                out[n] = static_cast<u8>(bits >> 4);
            n += 1;
        } else {
            // Three characters hold 18 bits, the low 2 being filler.
            if (out) {
                out[n] = static_cast<u8>(bits >> 10);
                out[n + 1] = static_cast<u8>(bits >> 2);
            }
            n += 2;
        }
    }
    *count = n;
    return rc;
}

}  // namespace

int Base64Encode(const void* data, u32 length, char* out, u32* outSize)
{
    if (!data || length == 0 || !out || !outSize || *outSize == 0 || !OsCheckReadable(data, length))
        return VL_ERR_INVALID;
    // 4 characters per started group of 3 bytes, counted in 64 bits.
    const u64 textLength = (static_cast<u64>(length) + 2) / 3 * 4;
    // A length that 32 bits cannot express is reported as the largest u32.
    if (textLength >= 0xFFFFFFFFu) {
        *outSize = 0xFFFFFFFFu;
        return VL_ERR_NO_MEMORY;
    }
    const u32 needed = static_cast<u32>(textLength);
    // Equality fails too, because the NUL needs a place: 4 characters need a size of 5.
    if (*outSize <= needed) {
        *outSize = needed;
        return VL_ERR_NO_MEMORY;
    }
    const u8* p = static_cast<const u8*>(data);
    char* o = out;
    u32 i = 0;
    // i never passes length, so the unsigned difference cannot wrap.
    for (; length - i >= 3; i += 3) {
        const u32 v = static_cast<u32>(p[i]) << 16 | static_cast<u32>(p[i + 1]) << 8 | p[i + 2];
        *o++ = VL_BASE64_ALPHABET[v >> 18];
        *o++ = VL_BASE64_ALPHABET[(v >> 12) & 63];
        *o++ = VL_BASE64_ALPHABET[(v >> 6) & 63];
        *o++ = VL_BASE64_ALPHABET[v & 63];
    }
    if (length - i == 1) {
        const u32 v = static_cast<u32>(p[i]) << 16;
        *o++ = VL_BASE64_ALPHABET[v >> 18];
        *o++ = VL_BASE64_ALPHABET[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (length - i == 2) {
        const u32 v = static_cast<u32>(p[i]) << 16 | static_cast<u32>(p[i + 1]) << 8;
        *o++ = VL_BASE64_ALPHABET[v >> 18];
        *o++ = VL_BASE64_ALPHABET[(v >> 12) & 63];
        *o++ = VL_BASE64_ALPHABET[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    *outSize = needed;
    return 0;
}

int Base64Decode(const char* text, void* out, u32* outSize)
{
    if (!text || !outSize)
        return VL_ERR_INVALID;
    u32 count = 0;
    const int rc = Decode(text, nullptr, &count);
    // The capacity must be read before *outSize is overwritten with the count. A null out is
    // accepted only when there is nothing to write.
    const bool fits = count <= *outSize && (count == 0 || out);
    if (fits && count > 0)
        Decode(text, static_cast<u8*>(out), &count);
    *outSize = count;
    // A malformed ending outranks a short buffer, and the whole bytes before it have already been
    // written if they fit.
    if (rc != 0)
        return rc;
    return fits ? 0 : static_cast<int>(VL_ERR_NO_MEMORY);
}
