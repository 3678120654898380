#include "pack_zip.h"

#include <atomic>
#include <cstring>
#include <new>

#include "os_file.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

const u32 kEndSignature = 0x06054B50u;
const u32 kCentralSignature = 0x02014B50u;
const u32 kLocalSignature = 0x04034B50u;

const u32 kMinArchive = 19;
// The end record is looked for in this many bytes at the end of the object,
// so an archive comment may be up to 4978 bytes long.
const u32 kTailBytes = 5000;
// A self-extractor must hold a local header within its first bytes.
const u32 kSelfExtractorSearch = 0x2FFFC;
const u32 kCentralBytes = 46;
const u32 kLocalBytes = 30;

std::atomic<u32> g_maxMember(ZIP_DEFAULT_MAX_MEMBER);

VlErrorCode ErrorOr(const CGenericFile& f, VlErrorCode fallback)
{
    const u32 e = f.GetLastError();
    return e != 0 ? e : fallback;
}

// Reads up to n bytes at pos. 0 with *got bytes read (fewer than n at the end
// of the object, none at or past it), or the object's error.
VlErrorCode ReadAt(CGenericFile& f, u64 pos, void* buffer, u32 n, u32* got)
{
    *got = 0;
    if (n == 0 || pos >= f.GetSize())
        return 0;
    if (!f.SeekTo(pos))
        return ErrorOr(f, VL_ERR_IO);
    u32 count = n;
    if (!f.Read(static_cast<u8*>(buffer), &count))
        return ErrorOr(f, VL_ERR_IO);
    *got = count;
    return 0;
}

// Reads exactly n bytes at pos; a short read answers `shortCode`.
VlErrorCode ReadExact(CGenericFile& f, u64 pos, void* buffer, u32 n, VlErrorCode shortCode)
{
    u32 got = 0;
    VlErrorCode rc = ReadAt(f, pos, buffer, n, &got);
    if (rc != 0)
        return rc;
    return got == n ? 0 : shortCode;
}

// What the end record tells.
struct EndRecord {
    u64 offset;        // of its signature
    u64 directoryEnd;  // where the central directory ends
    u32 entries;       // entries on this disk
    u64 directorySize;
    u64 directoryOffset;  // the directory-offset field (valid when haveOffset)
    bool haveOffset;
};

const u32 kZip64LocatorSignature = 0x07064B50u;
const u32 kZip64EndSignature = 0x06064B50u;
const u32 kZip64LocatorBytes = 20;
const u32 kZip64EndBytes = 56;

// A ZIP64 archive keeps a ZIP64 end record and its locator between the
// directory and the end record; the directory then ends in front of them, and
// fields of the end record that overflowed (all ones) are taken from the
// ZIP64 record. Read failures leave the end record as it is.
void ApplyZip64(CGenericFile& f, EndRecord* end)
{
    if (end->offset < kZip64LocatorBytes + kZip64EndBytes)
        return;
    u8 locator[kZip64LocatorBytes];
    if (ReadExact(f, end->offset - kZip64LocatorBytes, locator, kZip64LocatorBytes, VL_ERR_IO) != 0 ||
        LoadLe32(locator) != kZip64LocatorSignature)
        return;
    const u64 recordAt = end->offset - kZip64LocatorBytes - kZip64EndBytes;
    u8 record[kZip64EndBytes];
    if (ReadExact(f, recordAt, record, kZip64EndBytes, VL_ERR_IO) != 0 || LoadLe32(record) != kZip64EndSignature)
        return;
    end->directoryEnd = recordAt;
    if (end->entries == 0xFFFFu) {
        const u64 entries = LoadLe64(record + 24);
        end->entries = entries > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(entries);
    }
    if (end->directorySize == 0xFFFFFFFFu)
        end->directorySize = LoadLe64(record + 40);
    if (end->haveOffset && end->directoryOffset == 0xFFFFFFFFu)
        end->directoryOffset = LoadLe64(record + 48);
}

// Looks for the end record in the object's last 5000 bytes, nearest to the end
// first. 22 when there is none.
VlErrorCode FindEnd(CGenericFile& f, EndRecord* end)
{
    const u64 size = f.GetSize();
    if (size < kMinArchive)
        return VL_ERR_INVALID;
    const u32 n = size < kTailBytes ? static_cast<u32>(size) : kTailBytes;
    u8 tail[kTailBytes];
    VlErrorCode rc = ReadExact(f, size - n, tail, n, VL_ERR_IO);
    if (rc != 0)
        return rc;
    for (u32 i = n - 18 + 1; i-- > 0;) {
        if (tail[i] != 0x50 || LoadLe32(tail + i) != kEndSignature)
            continue;
        end->offset = size - n + i;
        end->directoryEnd = end->offset;
        end->entries = LoadLe16(tail + i + 8);
        end->directorySize = LoadLe32(tail + i + 12);
        end->haveOffset = i + 20 <= n;
        end->directoryOffset = end->haveOffset ? LoadLe32(tail + i + 16) : 0;
        ApplyZip64(f, end);
        return 0;
    }
    return VL_ERR_INVALID;
}

// The first local signature that starts in p[0, n) and ends inside it; a
// memchr for its first byte does most of the work.
const u8* FindLocalSignature(const u8* p, size_t n)
{
    const u8* end = p + n;
    while (n >= 4) {
        const u8* hit = static_cast<const u8*>(memchr(p, 0x50, n - 3));
        if (!hit)
            return nullptr;
        if (hit[1] == 0x4B && hit[2] == 0x03 && hit[3] == 0x04)
            return hit;
        p = hit + 1;
        n = static_cast<size_t>(end - p);
    }
    return nullptr;
}

// Calls onHit(position) for each local signature that starts within the
// object's first `limit` bytes (all four bytes inside), in file order, until
// onHit answers true. Searches the mapped window in place when the object is
// mapped, else reads it piece by piece; every byte is looked at once.
template <typename OnHit>
VlErrorCode ForEachLocalSignature(CGenericFile& f, u64 limit, OnHit onHit)
{
    if (limit > f.GetSize())
        limit = f.GetSize();
    if (limit < 4)
        return 0;
    if (f.IsMapped()) {
        u64 pos = 0;
        while (pos + 4 <= limit) {
            // onHit may move the window: take the pointer afresh each time.
            if (!f.SeekTo(pos))
                return ErrorOr(f, VL_ERR_IO);
            const u8* p = f.GetPointer();
            if (!p)
                return ErrorOr(f, VL_ERR_IO);
            const u64 windowEnd = f.GetWindowStart() + f.GetWindowLength();
            if (pos < f.GetWindowStart() || pos >= windowEnd)
                return VL_ERR_IO;
            u64 n = windowEnd - pos;
            if (n > limit - pos)
                n = limit - pos;
            const u8* hit = FindLocalSignature(p, static_cast<size_t>(n));
            if (hit) {
                const u64 at = pos + static_cast<u64>(hit - p);
                if (onHit(at))
                    return 0;
                pos = at + 1;
                continue;
            }
            if (pos + n >= limit || n < 4)
                return 0;
            pos += n - 3;
        }
        return 0;
    }
    const u32 kChunk = 65536;
    u8* buffer = new (std::nothrow) u8[kChunk];
    if (!buffer)
        return VL_ERR_NO_MEMORY;
    VlErrorCode rc = 0;
    u64 pos = 0;
    bool stop = false;
    while (!stop && pos < limit) {
        const u64 left = limit - pos;
        const u32 want = left < kChunk ? static_cast<u32>(left) : kChunk;
        rc = ReadExact(f, pos, buffer, want, VL_ERR_IO);
        if (rc != 0 || want < 4)
            break;
        u32 from = 0;
        while (!stop && from + 4 <= want) {
            const u8* hit = FindLocalSignature(buffer + from, want - from);
            if (!hit)
                break;
            const u32 k = static_cast<u32>(hit - buffer);
            stop = onHit(pos + k);
            from = k + 1;
        }
        if (pos + want >= limit)
            break;
        pos += want - 3;
    }
    delete[] buffer;
    return rc;
}

}  // namespace

void ZipSetMaxMemberSize(u32 bytes) { g_maxMember.store(bytes); }

u32 ZipGetMaxMemberSize() { return g_maxMember.load(); }

// --- CContextZip ------------------------------------------------------------------------

CContextZip::CContextZip(CFMap* archive)
    : m_archive(archive), m_open(0), m_endPosition(0), m_archiveSize(0), m_membersSeen(0), m_entryCount(0),
      m_directorySize(0), m_directoryStart(0), m_cursor(0), m_damaged(0), m_currentSize(0), m_central(), m_local(),
      m_dataOffset(0), m_prefix(0), m_holdsMap(0), m_reader(archive)
{
}

CContextZip::~CContextZip()
{
    if (m_holdsMap)
        m_archive->Unmap();
}

void CContextZip::ReadCentralHeader(const u8* r)
{
    m_central.versionMadeBy[0] = r[0];
    m_central.versionMadeBy[1] = r[1];
    m_central.versionNeeded[0] = r[2];
    m_central.versionNeeded[1] = r[3];
    m_central.flags = LoadLe16(r + 4);
    m_central.method = LoadLe16(r + 6);
    m_central.dosTime = LoadLe32(r + 8);
    m_central.crc = LoadLe32(r + 12);
    m_central.compressedSize = LoadLe32(r + 16);
    m_central.uncompressedSize = LoadLe32(r + 20);
    m_central.nameLength = LoadLe16(r + 24);
    m_central.extraLength = LoadLe16(r + 26);
    m_central.commentLength = LoadLe16(r + 28);
    m_central.diskStart = LoadLe16(r + 30);
    m_central.internalAttributes = LoadLe16(r + 32);
    m_central.externalAttributes = LoadLe32(r + 34);
    m_central.localOffset = LoadLe32(r + 38);
}

void CContextZip::ReadLocalHeader(const u8* r)
{
    m_local.versionNeeded[0] = r[0];
    m_local.versionNeeded[1] = r[1];
    m_local.flags = LoadLe16(r + 2);
    m_local.method = LoadLe16(r + 4);
    m_local.dosTime = LoadLe32(r + 6);
    m_local.crc = LoadLe32(r + 10);
    m_local.compressedSize = LoadLe32(r + 14);
    m_local.uncompressedSize = LoadLe32(r + 18);
    m_local.nameLength = LoadLe16(r + 22);
    m_local.extraLength = LoadLe16(r + 24);
}

bool CContextZip::HasLocalSignatureAt(u64 pos, VlErrorCode* error)
{
    u8 record[kLocalBytes];
    u32 got = 0;
    *error = ReadAt(*m_archive, pos, record, kLocalBytes, &got);
    return *error == 0 && got == kLocalBytes && LoadLe32(record) == kLocalSignature;
}

VlErrorCode CContextZip::FindFirstMemberByName(u16 nameLength)
{
    // Neither the directory-offset field nor the members' sizes lead to the
    // ZIP data (local extra fields or data descriptors, and a forged offset):
    // take the first local header in the program's first bytes that carries
    // the first member's name.
    std::string name;
    std::string local;
    try {
        name.resize(nameLength);
        local.resize(nameLength);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    VlErrorCode rc =
        nameLength == 0 ? 0
                        : ReadExact(*m_archive, m_directoryStart + kCentralBytes, &name[0], nameLength, VL_ERR_IO);
    if (rc != 0)
        return rc;
    bool found = false;
    rc = ForEachLocalSignature(*m_archive, kSelfExtractorSearch, [&](u64 at) {
        u8 header[kLocalBytes];
        if (ReadExact(*m_archive, at, header, kLocalBytes, VL_ERR_IO) != 0 || LoadLe16(header + 26) != nameLength)
            return false;
        if (nameLength != 0 &&
            (ReadExact(*m_archive, at + kLocalBytes, &local[0], nameLength, VL_ERR_IO) != 0 || local != name))
            return false;
        m_prefix = at;
        return found = true;
    });
    if (rc != 0)
        return rc;
    return found ? 0 : static_cast<VlErrorCode>(VL_ERR_NO_MORE);
}

VlErrorCode CContextZip::FindSelfExtractorPrefix(u64 directoryOffsetField, bool haveDirectoryOffset)
{
    u8 record[kCentralBytes];
    u32 got = 0;
    VlErrorCode rc = ReadAt(*m_archive, m_directoryStart, record, kCentralBytes, &got);
    if (rc != 0)
        return rc;
    if (got != kCentralBytes || LoadLe32(record) != kCentralSignature)
        return VL_ERR_ZIP_DATA;
    const u32 firstOffset = LoadLe32(record + 42);
    const u16 firstNameLength = LoadLe16(record + 28);

    if (firstOffset == 0) {
        // Offsets count from the start of the ZIP data. The directory-offset
        // field says where that is; when no local header is there, add up
        // the members' sizes backwards from the directory.
        if (haveDirectoryOffset && directoryOffsetField <= m_directoryStart) {
            const u64 start = m_directoryStart - directoryOffsetField;
            if (HasLocalSignatureAt(start, &rc)) {
                m_prefix = start;
                return 0;
            }
        }
        u64 sum = 0;
        u64 pos = m_directoryStart;
        for (u32 k = 1; k <= m_entryCount; ++k) {
            sum += kLocalBytes + LoadLe16(record + 28) + static_cast<u64>(LoadLe32(record + 20));
            if (k == m_entryCount)
                break;
            pos += kCentralBytes + LoadLe16(record + 28) + LoadLe16(record + 30) + LoadLe16(record + 32);
            if (ReadAt(*m_archive, pos, record, kCentralBytes, &got) != 0 || got != kCentralBytes ||
                LoadLe32(record) != kCentralSignature)
                break;
        }
        if (sum <= m_directoryStart && HasLocalSignatureAt(m_directoryStart - sum, &rc)) {
            m_prefix = m_directoryStart - sum;
            return 0;
        }
        return FindFirstMemberByName(firstNameLength);
    }
    if (HasLocalSignatureAt(firstOffset, &rc)) {
        m_prefix = firstOffset;
        return 0;
    }
    return rc != 0 ? rc : static_cast<VlErrorCode>(VL_ERR_NO_MORE);
}

VlErrorCode CContextZip::Open()
{
    m_archiveSize = m_archive->GetSize();
    if (m_archiveSize < kMinArchive)
        return VL_ERR_INVALID;
    EndRecord end;
    VlErrorCode rc = FindEnd(*m_archive, &end);
    if (rc != 0)
        return rc;
    if (end.directorySize > end.directoryEnd)
        return VL_ERR_INVALID;
    m_entryCount = end.entries;
    m_directorySize = end.directorySize;
    m_endPosition = end.offset + 4;
    m_directoryStart = end.directoryEnd - end.directorySize;
    m_open = 1;

    u8 head[2];
    rc = ReadExact(*m_archive, 0, head, 2, VL_ERR_IO);
    m_archive->SeekTo(0);
    if (rc != 0)
        return rc;
    if (head[0] != 'M' || head[1] != 'Z') {
        m_prefix = 0;
        return 0;
    }
    return FindSelfExtractorPrefix(end.directoryOffset, end.haveOffset);
}

VlErrorCode CContextZip::Next(CStr& name, u32* size)
{
    if (m_damaged)
        return VL_ERR_NO_MORE;
    m_currentSize = 0;
    m_dataOffset = 0;
    if (!m_open)
        return VL_ERR_INVALID;
    VlErrorCode rc = 0;
    while (m_membersSeen < m_entryCount) {
        if (m_cursor == 0)
            m_cursor = m_directoryStart;
        u8 record[kCentralBytes];
        u32 got = 0;
        rc = ReadAt(*m_archive, m_cursor, record, kCentralBytes, &got);
        if (rc != 0)
            return rc;
        if (got < 4 || LoadLe32(record) != kCentralSignature)
            return VL_ERR_NO_MORE;
        if (got != kCentralBytes)
            return VL_ERR_IO;
        ReadCentralHeader(record + 4);
        if (m_central.localOffset >= m_archiveSize) {
            m_damaged = 1;
            return VL_ERR_ZIP_DATA;
        }
        if (static_cast<i16>(m_central.nameLength) < 0)
            return VL_ERR_IO;
        std::string rawName;
        try {
            rawName.resize(m_central.nameLength);
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        if (m_central.nameLength != 0) {
            rc = ReadExact(*m_archive, m_cursor + kCentralBytes, &rawName[0], m_central.nameLength, VL_ERR_IO);
            if (rc != 0)
                return rc;
        }
        if (m_central.localOffset != 0) {
            // An offset that points at a local header as it stands is absolute:
            // the bytes in front of the archive belong to no offset from here on.
            u8 sig[4];
            rc = ReadExact(*m_archive, m_central.localOffset, sig, 4, VL_ERR_IO);
            if (rc != 0)
                return rc;
            if (LoadLe32(sig) == kLocalSignature)
                m_prefix = 0;
        }
        const u64 localPos = static_cast<u64>(m_central.localOffset) + m_prefix;
        u8 local[kLocalBytes];
        rc = ReadExact(*m_archive, localPos, local, kLocalBytes, VL_ERR_IO);
        if (rc != 0)
            return rc;
        if (LoadLe32(local) != kLocalSignature) {
            m_damaged = 1;
            return VL_ERR_ZIP_DATA;
        }
        ReadLocalHeader(local + 4);
        if (m_local.flags & 8) {
            m_local.crc = m_central.crc;
            m_local.compressedSize = m_central.compressedSize;
            m_local.uncompressedSize = m_central.uncompressedSize;
        }
        const u64 dataOffset = localPos + kLocalBytes + m_central.nameLength + m_local.extraLength;
        m_cursor += static_cast<u64>(kCentralBytes) + m_central.nameLength + m_central.extraLength +
                    m_central.commentLength;
        ++m_membersSeen;

        const u16 method = m_central.method;
        const bool encrypted = (m_central.flags & 1) != 0;
        // Methods without a decoder are passed over silently, but an encrypted
        // member is always listed, so that it is reported as unmonitorable.
        if (!encrypted && (method == 7 || method == 10 || method > 10))
            continue;
        if (m_central.uncompressedSize == 0 || m_central.compressedSize == 0)
            continue;

        const size_t slash = rawName.rfind('/');
        try {
            if (slash == std::string::npos)
                name.Std() = rawName;
            else
                name.Std().assign(rawName, slash + 1, std::string::npos);
        } catch (...) {
            return VL_ERR_NO_MEMORY;
        }
        OsArchiveNameToNative(name);

        // A member too large to hold (or a ZIP64 placeholder size) is named but
        // not selected; the listing goes on behind it.
        if (m_central.uncompressedSize == 0xFFFFFFFFu || m_central.compressedSize == 0xFFFFFFFFu ||
            m_central.uncompressedSize > ZipGetMaxMemberSize()) {
            if (size)
                *size = 0;
            return VL_ERR_UNMONITORABLE;
        }
        m_dataOffset = dataOffset;
        m_currentSize = m_central.uncompressedSize;
        if (size)
            *size = m_currentSize;
        return 0;
    }
    return VL_ERR_NO_MORE;
}

VlErrorCode CContextZip::Extract(u8* buffer, u32 capacity)
{
    const u32 size = m_central.uncompressedSize;
    if (m_currentSize < 8 || m_currentSize < size || !buffer || m_dataOffset == 0 || !m_open)
        return VL_ERR_INVALID;
    if (capacity < size)
        return VL_ERR_UNMONITORABLE;
    if (m_central.flags & 1)
        return VL_ERR_UNMONITORABLE;
    if (!m_holdsMap) {
        if (!m_archive->Map())
            return ErrorOr(*m_archive, VL_ERR_IO);
        m_holdsMap = 1;
    }
    VlErrorCode rc =
        m_decoder.Decompress(&m_reader, m_dataOffset, m_central.method, m_central.flags, buffer, size);
    // What a decoder left unwritten holds no stale bytes.
    const u32 produced = m_decoder.OutputCount();
    if (produced < size)
        memset(buffer + produced, 0, size - produced);
    if (rc == 0) {
        const u32 crc = ChecksumCrc32(buffer, size, CRC32_MODE_STANDARD);
        if (crc != m_central.crc && crc != m_local.crc)
            rc = VL_ERR_ZIP_DATA;
    }
    if (rc == VL_ERR_ZIP_DATA)
        m_damaged = 1;
    return rc;
}

// --- CPackZip ---------------------------------------------------------------------------

VlErrorCode CPackZip::Identify(CFMap& object)
{
    const u64 size = object.GetSize();
    if (size < kMinArchive)
        return VL_ERR_INVALID;
    // Only objects that begin like an archive or a DOS program can be one;
    // looking at their first bytes spares every other object the tail read.
    u8 head[2];
    VlErrorCode rc = ReadExact(object, 0, head, 2, VL_ERR_IO);
    if (rc != 0)
        return rc;
    const bool plain = head[0] == 'P' && head[1] == 'K';
    const bool program = head[0] == 'M' && head[1] == 'Z';
    if (!plain && !program)
        return VL_ERR_INVALID;

    EndRecord end;
    rc = FindEnd(object, &end);
    if (rc != 0)
        return rc;
    if (end.directorySize >= size || end.directorySize > end.directoryEnd)
        return VL_ERR_INVALID;
    u8 sig[4];
    rc = ReadExact(object, end.directoryEnd - end.directorySize, sig, 4, VL_ERR_INVALID);
    if (rc != 0)
        return rc;
    if (LoadLe32(sig) != kCentralSignature)
        return VL_ERR_INVALID;
    if (plain)
        return 0;
    bool found = false;
    rc = ForEachLocalSignature(object, kSelfExtractorSearch, [&found](u64) { return found = true; });
    if (rc != 0)
        return rc;
    return found ? 0 : static_cast<VlErrorCode>(VL_ERR_INVALID);
}

VlErrorCode CPackZip::Open(CFMap& archive, void** context)
{
    if (!context)
        return VL_ERR_INVALID;
    *context = nullptr;
    CContextZip* zip = new (std::nothrow) CContextZip(&archive);
    if (!zip)
        return VL_ERR_NO_MEMORY;
    VlErrorCode rc = zip->Open();
    if (rc != 0) {
        delete zip;
        return rc;
    }
    *context = zip;
    return 0;
}

VlErrorCode CPackZip::Close(void* context)
{
    delete static_cast<CContextZip*>(context);
    return 0;
}

VlErrorCode CPackZip::Next(void* context, CStr& name, CStr& /*secondName*/, u32* size)
{
    if (!context)
        return VL_ERR_INVALID;
    return static_cast<CContextZip*>(context)->Next(name, size);
}

VlErrorCode CPackZip::Extract(void* context, void* buffer, u32* size)
{
    if (!context || !size)
        return VL_ERR_INVALID;
    CContextZip* zip = static_cast<CContextZip*>(context);
    const u32 capacity = *size;
    VlErrorCode rc = zip->Extract(static_cast<u8*>(buffer), capacity);
    *size = rc == 0 ? zip->GetCurrentSize() : 0;
    return rc;
}

VlErrorCode CPackZip::AddFile(const char*, const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackZip::AddMap(const char*, const char*, CFMap&) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackZip::DeleteByPath(const char*, const char*) { return VL_ERR_NOT_SUPPORTED; }

VlErrorCode CPackZip::DeleteInMap(CFMap&, const char*) { return VL_ERR_NOT_SUPPORTED; }
