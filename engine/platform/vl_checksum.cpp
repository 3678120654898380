#include "vl_checksum.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#include <zlib.h>

#include <atomic>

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

// Inputs shorter than this go to zlib: the folding pays off from four blocks on.
const u64 kFoldMinimum = 64;

bool DetectCarryless()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool kHasCarryless = DetectCarryless();
std::atomic<bool> g_portable(false);

// The CRC-32 register (reflected 0xEDB88320, no inversions) over n bytes,
// n >= 64 and a multiple of 16: four 128-bit lanes folded 64 bytes at a
// time with carry-less products of x^k mod P, folded into one lane, then
// to 64 and 32 bits, and a Barrett reduction. The constants are those of
// the reflected CRC-32 polynomial for the fold distances 512+64, 512, 128+64,
// 128 and 64 bits, P itself and its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) u32 FoldCrc32(const u8* buf, u64 n, u32 crc)
{
    alignas(16) static const u64 k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static const u64 k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const u64 k5k0[2] = {0x0163cd6124ull, 0};
    alignas(16) static const u64 poly[2] = {0x01db710641ull, 0x01f7011641ull};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    n -= 64;
    while (n >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30)));
        buf += 64;
        n -= 64;
    }
    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    const __m128i* const rest[3] = {&x2, &x3, &x4};
    for (const __m128i* next : rest) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, *next), x5);
    }
    // The remaining blocks of 16.
    while (n >= 16) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf))), x5);
        buf += 16;
        n -= 16;
    }
    // 128 bits to 64.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<u32>(_mm_extract_epi32(x1, 1));
}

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
    const Bytef* p = static_cast<const Bytef*>(buffer);
    if (length >= kFoldMinimum && kHasCarryless && !g_portable.load(std::memory_order_relaxed)) {
        const u64 folded = length & ~static_cast<u64>(15);
        crc = FoldCrc32(p, folded, crc);
        p += folded;
        length -= folded;
        if (length == 0)
            return crc;
    }
    uLong z = ~crc;
    while (length > 0) {
        const u64 n = length < kZlibChunk ? length : kZlibChunk;
        z = crc32(z, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return ~static_cast<u32>(z);
}

bool Crc32Carryless() { return kHasCarryless && !g_portable.load(std::memory_order_relaxed); }

void Crc32ForcePortable(bool portable) { g_portable.store(portable, std::memory_order_relaxed); }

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
