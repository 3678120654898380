#include "vl_checksum.h"

#include <zlib.h>

#include "os_file.h"

namespace {

struct Crc32TableData {
    u32 v[256];
    constexpr Crc32TableData() : v()
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            v[i] = c;
        }
    }
};

// CRC-16/ARC one byte at a time: the same as the nibble table of 0xA001
// applied to the low nibble and then the high nibble.
struct Crc16TableData {
    u16 v[256];
    constexpr Crc16TableData() : v()
    {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
            v[i] = static_cast<u16>(c);
        }
    }
};

constexpr Crc32TableData kCrc32Table;
constexpr Crc16TableData kCrc16Table;

static_assert(kCrc32Table.v[1] == 0x77073096u, "standard CRC-32 table");
static_assert(kCrc16Table.v[1] == 0xC0C1u, "CRC-16/ARC table");

// zlib takes a uInt length; larger inputs go in pieces of this size.
const u64 kZlibChunk = 1u << 30;

}  // namespace

const u32* Crc32Table() { return kCrc32Table.v; }

u32 Crc32Init(u32 mode)
{
    return (mode == CRC32_MODE_STANDARD || mode == CRC32_MODE_RAW) ? 0xFFFFFFFFu : CRC32_ID_SEED;
}

u32 Crc32Update(const void* buffer, u64 length, u32 crc)
{
    // zlib answers 0 for a null buffer, so that case is handled here.
    if (!buffer || length == 0)
        return crc;
    // zlib inverts on entry and exit; undo both so the running value is the
    // plain table register.
    uLong z = ~crc;
    const Bytef* p = static_cast<const Bytef*>(buffer);
    while (length > 0) {
        const u64 n = length < kZlibChunk ? length : kZlibChunk;
        z = crc32(z, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return ~static_cast<u32>(z);
}

u32 Crc32Final(u32 crc, u32 mode) { return mode == CRC32_MODE_STANDARD ? ~crc : crc; }

u32 ChecksumCrc32(const void* buffer, u64 length, u32 mode)
{
    if (!OsCheckReadable(buffer, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length)))
        return 0;
    return Crc32Final(Crc32Update(buffer, length, Crc32Init(mode)), mode);
}

u16 Crc16Update(const void* buffer, u64 length, u16 crc)
{
    if (!buffer)
        return crc;
    const u8* p = static_cast<const u8*>(buffer);
    u32 c = crc;
    for (u64 i = 0; i < length; ++i)
        c = (c >> 8) ^ kCrc16Table.v[(c ^ p[i]) & 0xFF];
    return static_cast<u16>(c);
}

u16 ChecksumCrc16(const void* buffer, u64 length) { return Crc16Update(buffer, length, 0); }

u32 WordSumUpdate(const void* buffer, u64 length, u32 sum)
{
    if (!buffer)
        return sum;
    const u8* p = static_cast<const u8*>(buffer);
    const u64 words = length / 4;
    for (u64 i = 0; i < words; ++i, p += 4)
        sum += static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
               static_cast<u32>(p[3]) << 24;
    switch (length & 3) {
    case 1:
        sum += p[0];
        break;
    case 2:
        sum += static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8;
        break;
    case 3:
        sum += static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16;
        break;
    default:
        break;
    }
    return sum;
}

u32 ChecksumWordSum(const void* buffer, u64 length) { return WordSumUpdate(buffer, length, 0); }
