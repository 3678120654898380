#include "pack_arj.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "archive_cut.h"
#include "bits_msb.h"
#include "lzh_decoder.h"
#include "os_file.h"
#include "pack_mime_rewrite.h"
#include "packer_io.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

const u32 kHeaderId = 0xEA60;
const u32 kMaxHeader = 2600;
const u32 kSearch = 65536;
const u32 kWindow = 26624;
const u32 kMinFixed = 24;

enum : u32 {
    kFlags = 8,
    kMethod = 9,
    kType = 10,
    kPacked = 16,
    kUnpacked = 20,
    kCrc = 24,
};

VlErrorCode MapError(u32 code)
{
    if (code == VL_ERR_IO || code == VL_ERR_SHORT_READ || code == VL_ERR_END_OF_DATA)
        return VL_ERR_ARJ_DATA;
    return code;
}

// Maps the object for the duration of a call when nobody has.
class MapHold {
public:
    explicit MapHold(CFMap& object) : m_object(object), m_held(false)
    {
        if (!object.IsMapped())
            m_held = object.Map();
    }
    ~MapHold()
    {
        if (m_held)
            m_object.Unmap();
    }
    MapHold(const MapHold&) = delete;
    MapHold& operator=(const MapHold&) = delete;
    bool Ok() const { return m_object.IsMapped(); }

private:
    CFMap& m_object;
    bool m_held;
};

// A main header at p of the n bytes at data (the object's first bytes,
// size of them in the object).
bool IsMainHeader(const u8* data, u64 n, u64 p)
{
    if (p + 11 > n || data[p + 1] != 0xEA)
        return false;
    const u32 b = LoadLe16(data + p + 2);
    if (b < kMinFixed || b > kMaxHeader || p + 8 + b > n || data[p + 10] != 2)
        return false;
    const u32 f = data[p + 4];
    if (f < kMinFixed || f > b)
        return false;
    return ChecksumCrc32(data + p + 4, b, CRC32_MODE_STANDARD) == LoadLe32(data + p + 4 + b);
}

// A match: a forward byte copy (an overlap repeats the bytes just written)
// from distance + 1 bytes back. The output is the window; a source before
// its first byte reads zeros, as from a cleared window.
inline void CopyMatch(u8* out, u32 pos, u32 distance, u32 length)
{
    u8* dst = out + pos;
    if (distance < pos) {
        const u8* src = dst - distance - 1;
        for (u32 t = 0; t < length; ++t)
            dst[t] = src[t];
        return;
    }
    // Source before the start: zeros until it reaches the output.
    u32 zeros = distance + 1 - pos;
    if (zeros > length)
        zeros = length;
    memset(dst, 0, zeros);
    for (u32 t = zeros; t < length; ++t)
        dst[t] = out[pos + t - distance - 1];
}

}  // namespace

VlErrorCode ArjFindMainHeader(CFMap& object, u64* at)
{
    MapHold hold(object);
    if (!hold.Ok()) {
        const u32 e = object.GetLastError();
        return e != 0 ? e : VL_ERR_IO;
    }
    const u64 size = object.GetSize();
    const u64 limit = size < kSearch ? size : kSearch;
    // The bytes a header starting below the limit can reach.
    const u64 need = size < kSearch + kMaxHeader + 8 ? size : kSearch + kMaxHeader + 8;
    if (need < 11)
        return VL_ERR_INVALID;
    FileByteReader reader(&object);
    const u8* data = nullptr;
    const u32 n = reader.Window(0, &data);
    std::vector<u8> copy;
    if (n < need || data == nullptr) {
        try {
            copy.resize(static_cast<size_t>(need));
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        const u32 rc = MimeReadAt(&object, 0, copy.data(), static_cast<u32>(need));
        if (rc != 0)
            return rc;
        data = copy.data();
    }
    for (u64 p = 0; p < limit;) {
        const void* hit = memchr(data + p, 0x60, static_cast<size_t>(limit - p));
        if (!hit)
            break;
        p = static_cast<u64>(static_cast<const u8*>(hit) - data);
        if (IsMainHeader(data, need, p)) {
            *at = p;
            return 0;
        }
        ++p;
    }
    return VL_ERR_INVALID;
}

// --- CContextArj ------------------------------------------------------------------------

CContextArj::CContextArj(CFMap* archive)
    : m_archive(archive), m_main(0), m_current(0), m_next(0), m_data(0), m_announced(0), m_head()
{
}

CContextArj::~CContextArj() {}

VlErrorCode CContextArj::Open()
{
    const VlErrorCode rc = ArjFindMainHeader(*m_archive, &m_main);
    if (rc == VL_ERR_INVALID)
        return VL_ERR_ARJ_DATA;
    if (rc != 0)
        return MapError(rc);
    m_next = m_main;
    return 0;
}

// Reads and checks the header at `at`: 0 with m_head, m_name, m_data and
// m_next set; 202 at the closing header; 42120 for anything that does not
// hold (no id, a size out of range, a bad CRC, a fixed part that does not
// fit, an extended header chain past the end) or cannot be read.
VlErrorCode CContextArj::ReadHeader(u64 at)
{
    u8 h[4 + kMaxHeader + 4];
    u32 rc = MimeReadAt(m_archive, at, h, 4);
    if (rc != 0)
        return MapError(rc);
    if (LoadLe16(h) != kHeaderId)
        return VL_ERR_ARJ_DATA;
    const u32 b = LoadLe16(h + 2);
    if (b == 0)
        return VL_ERR_NO_MORE;
    if (b > kMaxHeader)
        return VL_ERR_ARJ_DATA;
    rc = MimeReadAt(m_archive, at + 4, h + 4, b + 4);
    if (rc != 0)
        return MapError(rc);
    if (ChecksumCrc32(h + 4, b, CRC32_MODE_STANDARD) != LoadLe32(h + 4 + b))
        return VL_ERR_ARJ_DATA;
    const u32 f = h[4];
    if (f < kMinFixed || f > b)
        return VL_ERR_ARJ_DATA;
    memset(m_head, 0, sizeof m_head);
    memcpy(m_head, h, 4 + b < sizeof m_head ? 4 + b : sizeof m_head);
    const char* name = reinterpret_cast<const char*>(h + 4 + f);
    m_name.assign(name, strnlen(name, b - f));
    // Extended headers: a chain of {u16 size, size bytes, u32 CRC} ended by
    // a zero size word; the data follows that word.
    u64 p = at + 8 + b;
    const u64 end = m_archive->GetSize();
    for (;;) {
        u8 w[2];
        rc = MimeReadAt(m_archive, p, w, 2);
        if (rc != 0)
            return MapError(rc);
        const u32 e = LoadLe16(w);
        p += 2;
        if (e == 0)
            break;
        p += e + 4;
        if (p > end)
            return VL_ERR_ARJ_DATA;
    }
    m_data = p;
    m_next = m_head[kType] == 2 ? p : p + LoadLe32(m_head + kPacked);
    return 0;
}

VlErrorCode CContextArj::Next(CStr& name, u32* size)
{
    m_announced = 0;
    for (;;) {
        m_current = m_next;
        const VlErrorCode rc = ReadHeader(m_current);
        if (rc != 0)
            return rc;
        const u8* h = m_head;
        const u32 type = h[kType];
        if (type == 2)
            continue;
        const u32 unpacked = LoadLe32(h + kUnpacked);
        // Newer formats, other methods, directories and other kinds, and
        // members too small to carry anything stay unlisted.
        if (h[6] >= 4 || h[kMethod] > 4 || type > 1 || unpacked <= 7)
            continue;
        try {
            name.Std() = m_name;
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        OsArchiveNameToNative(name);
        if (size)
            *size = unpacked;
        m_announced = unpacked;
        return 0;
    }
}

VlErrorCode CContextArj::Extract(u8* buffer, u32* size)
{
    const u32 capacity = *size;
    const u32 unpacked = LoadLe32(m_head + kUnpacked);
    *size = 0;
    if (m_announced < 8 || m_announced < unpacked || !buffer)
        return VL_ERR_INVALID;
    if (unpacked > capacity)
        return VL_ERR_UNMONITORABLE;
    // A garbled (password-protected) member cannot be read without its key.
    if (m_head[kFlags] & 1)
        return VL_ERR_UNMONITORABLE;
    VlErrorCode rc;
    if (m_head[kMethod] == 0) {
        rc = MapError(MimeReadAt(m_archive, m_data, buffer, unpacked));
    } else {
        MapHold hold(*m_archive);
        if (!hold.Ok()) {
            const u32 e = m_archive->GetLastError();
            return MapError(e != 0 ? e : VL_ERR_IO);
        }
        rc = Decode(buffer, unpacked);
    }
    *size = unpacked;
    if (rc != 0)
        return rc;
    if (ChecksumCrc32(buffer, unpacked, CRC32_MODE_STANDARD) != LoadLe32(m_head + kCrc))
        return VL_ERR_ARJ_DATA;
    return rc;
}

VlErrorCode CContextArj::Decode(u8* out, u32 size)
{
    const u64 packed = LoadLe32(m_head + kPacked);
    FileByteReader reader(m_archive);
    MsbBitReader in;
    in.Reset(&reader, m_data, packed);
    const u64 bitLimit = packed * 8 + 32;
    u32 pos = 0;
    if (m_head[kMethod] == 4) {
        while (pos < size) {
            u32 c = 0;
            u32 width = 0;
            for (u32 step = 1; width < 7 && in.Get(1); step <<= 1, ++width)
                c += step;
            c += in.Get(width);
            if (c == 0) {
                out[pos++] = static_cast<u8>(in.Get(8));
            } else {
                const u32 length = c + 2;
                if (length > size - pos)
                    return VL_ERR_ARJ_DATA;
                u32 d = 0;
                width = 9;
                for (u32 step = 1u << 9; width < 13 && in.Get(1); step <<= 1, ++width)
                    d += step;
                d += in.Get(width);
                CopyMatch(out, pos, d, length);
                pos += length;
            }
            if (in.Consumed() > bitLimit)
                return VL_ERR_ARJ_DATA;
        }
    } else {
        LzhBlockDecoder dec;
        dec.Reset(&in, packed, 17, 5);
        while (pos < size) {
            u32 c;
            if (!dec.NextSymbol(&c))
                return VL_ERR_ARJ_DATA;
            if (c < 256) {
                out[pos++] = static_cast<u8>(c);
                continue;
            }
            const u32 length = c - 253;
            u32 d;
            if (length > size - pos || !dec.NextDistance(&d) || d >= kWindow)
                return VL_ERR_ARJ_DATA;
            CopyMatch(out, pos, d, length);
            pos += length;
        }
    }
    return in.Error() != 0 ? MapError(in.Error()) : 0;
}

// --- CPackArj ---------------------------------------------------------------------------

VlErrorCode CPackArj::Identify(CFMap& object)
{
    u64 at;
    return ArjFindMainHeader(object, &at);
}

VlErrorCode CPackArj::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextArj>(archive, context);
}

VlErrorCode CPackArj::Close(void* context) { return PackerCloseContext<CContextArj>(context); }

VlErrorCode CPackArj::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    return PackerNextOfContext<CContextArj>(context, name, size);
}

VlErrorCode CPackArj::Extract(void* context, void* buffer, u32* size)
{
    return PackerExtractOfContext<CContextArj>(context, buffer, size);
}

VlErrorCode CPackArj::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackArj::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackArj::DeleteByPath(const char* archivePath, const char* memberName)
{
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackArj::DeleteInMap(CFMap& archive, const char* memberName)
{
    // The closing header stays behind the previous member.
    return RemoveNamedMember<CContextArj>(archive, memberName, VL_ERR_ARJ_DATA, false);
}
