// Little- and big-endian integer readers and writers for the byte layouts of
// archives, the database and the code modules it carries.
//
// The Load/Store forms read or write at a pointer whose bytes the caller has
// already checked. The Get forms take the buffer and its size and answer
// false, leaving *value untouched, when the field does not lie wholly inside
// it; use them wherever an offset comes from the data itself.
#pragma once

#include <cstddef>

#include "vl_types.h"

inline u16 LoadLe16(const void* at)
{
    const u8* p = static_cast<const u8*>(at);
    return static_cast<u16>(p[0] | (p[1] << 8));
}

inline u32 LoadLe32(const void* at)
{
    const u8* p = static_cast<const u8*>(at);
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

inline u64 LoadLe64(const void* at)
{
    const u8* p = static_cast<const u8*>(at);
    return static_cast<u64>(LoadLe32(p)) | (static_cast<u64>(LoadLe32(p + 4)) << 32);
}

inline u16 LoadBe16(const void* at)
{
    const u8* p = static_cast<const u8*>(at);
    return static_cast<u16>((p[0] << 8) | p[1]);
}

inline u32 LoadBe32(const void* at)
{
    const u8* p = static_cast<const u8*>(at);
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) |
           static_cast<u32>(p[3]);
}

inline void StoreLe16(void* at, u16 v)
{
    u8* p = static_cast<u8*>(at);
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

inline void StoreLe32(void* at, u32 v)
{
    u8* p = static_cast<u8*>(at);
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

inline void StoreLe64(void* at, u64 v)
{
    u8* p = static_cast<u8*>(at);
    StoreLe32(p, static_cast<u32>(v));
    StoreLe32(p + 4, static_cast<u32>(v >> 32));
}

// True when `width` bytes at `offset` lie inside a buffer of `size` bytes;
// written so that no sum can wrap.
inline bool BytesInside(size_t size, size_t offset, size_t width)
{
    return offset <= size && width <= size - offset;
}

inline bool GetLe16(const void* data, size_t size, size_t offset, u16* value)
{
    if (!BytesInside(size, offset, 2))
        return false;
    *value = LoadLe16(static_cast<const u8*>(data) + offset);
    return true;
}

inline bool GetLe32(const void* data, size_t size, size_t offset, u32* value)
{
    if (!BytesInside(size, offset, 4))
        return false;
    *value = LoadLe32(static_cast<const u8*>(data) + offset);
    return true;
}

inline bool GetLe64(const void* data, size_t size, size_t offset, u64* value)
{
    if (!BytesInside(size, offset, 8))
        return false;
    *value = LoadLe64(static_cast<const u8*>(data) + offset);
    return true;
}

inline bool GetBe16(const void* data, size_t size, size_t offset, u16* value)
{
    if (!BytesInside(size, offset, 2))
        return false;
    *value = LoadBe16(static_cast<const u8*>(data) + offset);
    return true;
}

inline bool GetBe32(const void* data, size_t size, size_t offset, u32* value)
{
    if (!BytesInside(size, offset, 4))
        return false;
    *value = LoadBe32(static_cast<const u8*>(data) + offset);
    return true;
}
