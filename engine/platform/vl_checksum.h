// Checksums: CRC-32 in three modes, CRC-16/ARC and an additive word sum.
#pragma once

#include "vl_types.h"

// CRC-32 modes.
enum : u32 {
    CRC32_MODE_ID = 0,  // initial 0x4F3D810A, no final inversion (virus identifiers); also every unlisted mode
    CRC32_MODE_STANDARD = 1,  // initial 0xFFFFFFFF, final inversion (ZIP, ARJ, zlib.crc32)
    CRC32_MODE_RAW = 2,       // initial 0xFFFFFFFF, no final inversion
};
const u32 CRC32_ID_SEED = 0x4F3D810Au;

// The 256 entries of the reflected polynomial 0xEDB88320.
const u32* Crc32Table();
// The mode's initial value.
u32 Crc32Init(u32 mode);
// Feeds bytes; no inversion on either side, so pieces may be fed one after
// the other: Crc32Update(b, n, s) == ~zlib crc32(~s, b, n).
u32 Crc32Update(const void* buffer, u64 length, u32 crc);
// Whether Crc32Update folds with the processor's carry-less multiply
// (PCLMULQDQ and SSE4.1, found at run time) or uses zlib alone; portable
// true makes it use zlib alone from now on (a test compares both).
bool Crc32Carryless();
void Crc32ForcePortable(bool portable);
// NOT crc for mode 1, else crc.
u32 Crc32Final(u32 crc, u32 mode);
// Crc32Final(Crc32Update(buffer, length, Crc32Init(mode)), mode).
u32 ChecksumCrc32(const void* buffer, u64 length, u32 mode);

// CRC-16/ARC (reflected 0xA001, initial 0, no final step).
u16 Crc16Update(const void* buffer, u64 length, u16 crc);
u16 ChecksumCrc16(const void* buffer, u64 length);

// Sum (mod 2^32) of the little-endian u32 words, plus the 1 to 3 remaining
// bytes read as one little-endian value. Pieces fed one after the other must
// have lengths that are multiples of 4, except the last.
u32 WordSumUpdate(const void* buffer, u64 length, u32 sum);
u32 ChecksumWordSum(const void* buffer, u64 length);
