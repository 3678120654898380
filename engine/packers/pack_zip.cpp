#include "pack_zip.h"

#include <atomic>
#include <cstring>
#include <new>

#include "os_file.h"
#include "packer_io.h"
#include "scan_info.h"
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

// The last min(5000, limit) bytes in front of `limit`: in place when the
// whole object lies in the mapped window (reads elsewhere in it never move
// the window then, so the bytes stay valid while they are looked at), else
// copied.
struct Tail {
    u8 copy[kTailBytes];
    const u8* p;
    u32 n;
    u64 base;  // file offset of p[0]
};

VlErrorCode LoadTail(CGenericFile& f, u64 limit, Tail* t)
{
    if (limit > f.GetSize())
        limit = f.GetSize();
    t->n = limit < kTailBytes ? static_cast<u32>(limit) : kTailBytes;
    t->base = limit - t->n;
    t->p = t->copy;
    if (t->n == 0)
        return 0;
    if (f.IsMapped() && f.IsWholeMapped() && f.GetWindowStart() == 0 && f.SeekTo(t->base)) {
        const u8* q = f.GetPointer();
        if (q && f.IsWholeMapped() && f.GetWindowStart() == 0) {
            t->p = q;
            return 0;
        }
    }
    return ReadExact(f, t->base, t->copy, t->n, VL_ERR_IO);
}

// Calls onHit(i) for each end-record signature at tail position i (with its
// first 18 bytes inside the tail), nearest the end first, until onHit answers
// true. The search looks for the signature's last byte, which text lacks.
template <typename OnHit>
void ForEachEndSignature(const Tail& t, OnHit onHit)
{
    if (t.n < 18)
        return;
    size_t len = t.n - 18 + 1;  // candidate positions 0 .. n - 18
    const u8* from = t.p + 3;
    while (len > 0) {
        const u8* hit = static_cast<const u8*>(memrchr(from, 0x06, len));
        if (!hit)
            return;
        const size_t i = static_cast<size_t>(hit - from);
        if (t.p[i] == 0x50 && t.p[i + 1] == 0x4B && t.p[i + 2] == 0x05 && onHit(static_cast<u32>(i)))
            return;
        len = i;
    }
}

EndRecord ParseEnd(CGenericFile& f, const Tail& t, u32 i)
{
    EndRecord end;
    const u8* r = t.p + i;
    end.offset = t.base + i;
    end.directoryEnd = end.offset;
    end.entries = LoadLe16(r + 8);
    end.directorySize = LoadLe32(r + 12);
    end.haveOffset = i + 20 <= t.n;
    end.directoryOffset = end.haveOffset ? LoadLe32(r + 16) : 0;
    ApplyZip64(f, &end);
    return end;
}

// The end record nearest the end of the object, as the listing has always
// read it: its directory size is below the object's size and a central
// record begins where the directory should.
bool DirectoryStartsThere(CGenericFile& f, const EndRecord& end, VlErrorCode* error)
{
    *error = 0;
    if (end.directorySize >= f.GetSize() || end.directorySize > end.directoryEnd)
        return false;
    u8 sig[4];
    const VlErrorCode rc = ReadExact(f, end.directoryEnd - end.directorySize, sig, 4, VL_ERR_INVALID);
    if (rc != 0) {
        *error = rc == VL_ERR_INVALID ? 0 : rc;
        return false;
    }
    return LoadLe32(sig) == kCentralSignature;
}

// Whether the end record leads to a consistent directory: a central record
// where the directory begins, whose local header (same name length) lies in
// front of the directory at its offset shifted by one prefix. The prefix
// that the directory-offset field implies is tried first (it absorbs any
// bytes in front of the archive), then none.
bool DirectoryConsistent(CGenericFile& f, const EndRecord& end, u64* prefix)
{
    if (end.directorySize == 0 || end.directorySize >= f.GetSize() || end.directorySize > end.directoryEnd)
        return false;
    const u64 start = end.directoryEnd - end.directorySize;
    u8 record[kCentralBytes];
    if (ReadExact(f, start, record, kCentralBytes, VL_ERR_IO) != 0 || LoadLe32(record) != kCentralSignature)
        return false;
    const u64 local = LoadLe32(record + 42);
    const u16 nameLength = LoadLe16(record + 28);
    auto fits = [&](u64 p) {
        u8 header[kLocalBytes];
        return local + p + kLocalBytes <= start && ReadExact(f, local + p, header, kLocalBytes, VL_ERR_IO) == 0 &&
               LoadLe32(header) == kLocalSignature && LoadLe16(header + 26) == nameLength;
    };
    if (end.haveOffset && end.directoryOffset <= start && fits(start - end.directoryOffset)) {
        *prefix = start - end.directoryOffset;
        return true;
    }
    if (fits(0)) {
        *prefix = 0;
        return true;
    }
    return false;
}

// A local header at pos whose name and extra field lie inside the object.
bool LocalHeaderAt(CGenericFile& f, u64 pos, u8* header)
{
    if (ReadExact(f, pos, header, kLocalBytes, VL_ERR_IO) != 0 || LoadLe32(header) != kLocalSignature)
        return false;
    const u64 fixedEnd = pos + kLocalBytes + LoadLe16(header + 26) + LoadLe16(header + 28);
    return fixedEnd <= f.GetSize();
}

const u32 kDescriptorSignature = 0x08074B50u;

// The data descriptor of a member whose sizes follow its data (flag bit 3),
// found by its compressed size: the first "PK\7\8" from dataStart on whose
// compressed size is its distance from dataStart, or a descriptor without a
// signature just in front of a local or central header. One forward pass.
bool FindDescriptor(CGenericFile& f, u64 dataStart, u32* crc, u32* packed, u32* size, u32* length)
{
    const u64 total = f.GetSize();
    const u32 kChunk = 65536;
    u8* buffer = new (std::nothrow) u8[kChunk];
    if (!buffer)
        return false;
    bool found = false;
    u64 pos = dataStart;
    while (!found && pos + 12 <= total) {
        const u64 left = total - pos;
        const u32 want = left < kChunk ? static_cast<u32>(left) : kChunk;
        if (ReadExact(f, pos, buffer, want, VL_ERR_IO) != 0)
            break;
        const bool last = pos + want >= total;
        const u32 limit = last ? want : want - 16;
        u32 k = 0;
        while (!found && k < limit) {
            const u8* hit = static_cast<const u8*>(memchr(buffer + k, 0x50, limit - k));
            if (!hit)
                break;
            k = static_cast<u32>(hit - buffer);
            const u64 at = pos + k;
            if (k + 4 <= want && buffer[k + 1] == 0x4B) {
                const u8 a = buffer[k + 2], b = buffer[k + 3];
                if (a == 7 && b == 8 && k + 16 <= want && at - dataStart <= 0xFFFFFFFFu &&
                    LoadLe32(buffer + k + 8) == static_cast<u32>(at - dataStart)) {
                    *crc = LoadLe32(buffer + k + 4);
                    *packed = LoadLe32(buffer + k + 8);
                    *size = LoadLe32(buffer + k + 12);
                    *length = 16;
                    found = true;
                } else if (((a == 3 && b == 4) || (a == 1 && b == 2)) && at >= dataStart + 12 &&
                           at - 12 - dataStart <= 0xFFFFFFFFu) {
                    u8 d[12];
                    if (ReadExact(f, at - 12, d, 12, VL_ERR_IO) == 0 &&
                        LoadLe32(d + 4) == static_cast<u32>(at - 12 - dataStart)) {
                        *crc = LoadLe32(d);
                        *packed = LoadLe32(d + 4);
                        *size = LoadLe32(d + 8);
                        *length = 12;
                        found = true;
                    }
                }
            }
            ++k;
        }
        if (last)
            break;
        pos += limit;
    }
    delete[] buffer;
    return found;
}

// The length of the descriptor behind a member's data at dataEnd (flag bit
// 3): 16 with its signature, 12 when a header follows 12 bytes on, else 0.
u32 DescriptorLength(CGenericFile& f, u64 dataEnd)
{
    u8 d[16];
    u32 got = 0;
    if (ReadAt(f, dataEnd, d, 16, &got) != 0 || got < 4)
        return 0;
    if (LoadLe32(d) == kDescriptorSignature)
        return got == 16 ? 16 : 0;
    u8 next[4];
    if (ReadExact(f, dataEnd + 12, next, 4, VL_ERR_IO) == 0 &&
        (LoadLe32(next) == kLocalSignature || LoadLe32(next) == kCentralSignature))
        return 12;
    return 0;
}

bool MethodDecoded(u16 method) { return method <= 6 || method == 8 || method == 9; }

// Flag bit 13: the central directory is encrypted, the local headers masked.
const u16 kFlagMaskedHeaders = 0x2000;
// The archive extra data record in front of an encrypted directory.
const u32 kArchiveExtraSignature = 0x08064B50u;
// How many archives one object may hold for the listing.
const u32 kMaxArchives = 16;
// The listing's answer for a member it passes over (not a result).
const VlErrorCode kSkipped = 0xFFFFFFFFu;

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
      m_dataOffset(0), m_prefix(0), m_holdsMap(0), m_selfExtractor(0), m_walkOnly(0), m_moreArchives(0),
      m_phase(PHASE_DONE), m_budgetReported(0), m_directoryIndex(0), m_walkPos(0), m_walking(0), m_walkEnded(0),
      m_walkSteps(0), m_extraMembers(0), m_extraBytes(0), m_reader(archive)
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
    u8 head[kLocalBytes];
    VlErrorCode rc = ReadExact(*m_archive, 0, head, 4, VL_ERR_IO);
    m_archive->SeekTo(0);
    if (rc != 0)
        return rc;
    m_selfExtractor = head[0] == 'M' && head[1] == 'Z';
    const bool startsWithLocal = LoadLe32(head) == kLocalSignature;

    Tail tail;
    rc = LoadTail(*m_archive, m_archiveSize, &tail);
    if (rc != 0)
        return rc;
    // The end record nearest the end, and the nearest one whose directory is
    // consistent (the same one for every intact archive).
    EndRecord nearest;
    EndRecord consistent;
    bool haveNearest = false;
    bool haveConsistent = false;
    u64 consistentPrefix = 0;
    ForEachEndSignature(tail, [&](u32 i) {
        const EndRecord end = ParseEnd(*m_archive, tail, i);
        if (!haveNearest) {
            nearest = end;
            haveNearest = true;
        }
        if (DirectoryConsistent(*m_archive, end, &consistentPrefix)) {
            consistent = end;
            haveConsistent = true;
        }
        return haveConsistent;
    });

    if (!haveConsistent && startsWithLocal) {
        // No directory to read. Local headers that say the directory is
        // encrypted (or, with an end record there, that the members are):
        // one report, no members. Otherwise the local headers are walked.
        if (!LocalHeaderAt(*m_archive, 0, head))
            return VL_ERR_INVALID;
        const u16 flags = LoadLe16(head + 6);
        bool encrypted = (flags & kFlagMaskedHeaders) != 0 || (haveNearest && (flags & 1) != 0);
        if (haveNearest && !encrypted && nearest.directorySize <= nearest.directoryEnd) {
            u8 sig[4];
            encrypted =
                ReadExact(*m_archive, nearest.directoryEnd - nearest.directorySize, sig, 4, VL_ERR_IO) == 0 &&
                LoadLe32(sig) == kArchiveExtraSignature;
        }
        m_open = 1;
        if (encrypted) {
            const u16 nameLength = LoadLe16(head + 26);
            try {
                m_firstLocalName.resize(nameLength);
            } catch (...) {
                return VL_ERR_NO_MEMORY;
            }
            if (nameLength != 0 &&
                ReadExact(*m_archive, kLocalBytes, &m_firstLocalName[0], nameLength, VL_ERR_IO) != 0)
                m_firstLocalName.clear();
            m_phase = PHASE_ENCRYPTED;
            return 0;
        }
        m_walkOnly = 1;
        m_walkStarts.push_back(0);
        m_phase = PHASE_WALK;
        return 0;
    }
    if (!haveConsistent && !haveNearest)
        return VL_ERR_INVALID;

    const EndRecord& end = haveConsistent ? consistent : nearest;
    if (end.directorySize > end.directoryEnd)
        return VL_ERR_INVALID;
    m_entryCount = end.entries;
    m_directorySize = end.directorySize;
    m_endPosition = end.offset + 4;
    m_directoryStart = end.directoryEnd - end.directorySize;
    m_open = 1;
    if (m_selfExtractor) {
        rc = FindSelfExtractorPrefix(end.directoryOffset, end.haveOffset);
        if (rc != 0) {
            if (!haveConsistent)
                return rc;
            m_prefix = consistentPrefix;
        }
    } else {
        // Bytes in front of the archive are found from the directory; an
        // archive whose directory does not lead to its members is read with
        // offsets from the start of the object.
        m_prefix = haveConsistent ? consistentPrefix : 0;
    }
    try {
        m_directories.push_back(Directory{m_directoryStart, m_prefix, m_entryCount});
        if (startsWithLocal)
            m_walkStarts.push_back(0);
        if (m_prefix != 0)
            m_walkStarts.push_back(m_prefix);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    FindEarlierArchives(m_prefix);
    m_phase = PHASE_DIRECTORY;
    SelectDirectory(0);
    return 0;
}

void CContextZip::FindEarlierArchives(u64 before)
{
    // Archives glued in front of this one: an end record in the last bytes
    // in front of its data whose directory is consistent, and so on.
    Tail tail;
    while (before != 0 && m_directories.size() < kMaxArchives) {
        if (LoadTail(*m_archive, before, &tail) != 0)
            return;
        bool found = false;
        u64 prefix = 0;
        u64 start = 0;
        u32 entries = 0;
        ForEachEndSignature(tail, [&](u32 i) {
            const EndRecord end = ParseEnd(*m_archive, tail, i);
            if (!DirectoryConsistent(*m_archive, end, &prefix))
                return false;
            start = end.directoryEnd - end.directorySize;
            entries = end.entries;
            return found = true;
        });
        if (!found || prefix >= before)
            return;
        try {
            m_directories.push_back(Directory{start, prefix, entries});
            if (prefix != 0)
                m_walkStarts.push_back(prefix);
        } catch (...) {
            return;
        }
        before = prefix;
    }
    // More archives than one listing reads: what lies further in front is
    // not looked at, and the listing says so at its end.
    if (before != 0 && m_directories.size() >= kMaxArchives)
        m_moreArchives = 1;
}

void CContextZip::SelectDirectory(size_t index)
{
    m_directoryIndex = index;
    const Directory& d = m_directories[index];
    m_directoryStart = d.start;
    m_prefix = d.prefix;
    m_entryCount = d.entries;
    m_membersSeen = 0;
    m_cursor = 0;
}

VlErrorCode CContextZip::SetName(const std::string& rawName, CStr& name)
{
    const size_t slash = rawName.rfind('/');
    try {
        m_storedName = rawName;
        if (slash == std::string::npos)
            name.Std() = rawName;
        else
            name.Std().assign(rawName, slash + 1, std::string::npos);
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    OsArchiveNameToNative(name);
    return 0;
}

bool CContextZip::FirstListing(u64 pos, u64 dataEnd)
{
    try {
        return m_listed.emplace(pos, dataEnd).second;
    } catch (...) {
        return false;
    }
}

bool CContextZip::WithinBudget(u32 size)
{
    const ScanLimits limits = ScanLimitsGet();
    ++m_extraMembers;
    m_extraBytes += size;
    return m_extraMembers <= limits.maxMembers && m_extraBytes <= limits.maxScanBytes;
}

VlErrorCode CContextZip::Select(u64 dataOffset, u32* size)
{
    if (m_central.uncompressedSize == 0 || m_central.compressedSize == 0)
        return kSkipped;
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
    // Members this small are never extracted by a scan: an encrypted one is
    // reported here, and stays selected so that Extract says the same.
    if ((m_central.flags & 1) && m_currentSize < 8) {
        if (size)
            *size = 0;
        return VL_ERR_UNMONITORABLE;
    }
    if (size)
        *size = m_currentSize;
    return 0;
}

VlErrorCode CContextZip::NextFromDirectory(CStr& name, u32* size)
{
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
        // The record is consumed whatever its member turns out to be: a
        // damaged member does not end the listing.
        m_cursor += static_cast<u64>(kCentralBytes) + m_central.nameLength + m_central.extraLength +
                    m_central.commentLength;
        ++m_membersSeen;
        rc = SetName(rawName, name);
        if (rc != 0)
            return rc;
        if (m_central.localOffset >= m_archiveSize) {
            m_damaged = 1;
            return VL_ERR_ZIP_DATA;
        }
        if (m_selfExtractor && m_directoryIndex == 0 && m_central.localOffset != 0) {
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
        if (!FirstListing(localPos, dataOffset + m_central.compressedSize))
            continue;
        if (m_directoryIndex != 0 && !WithinBudget(m_central.uncompressedSize))
            return kSkipped;
        rc = Select(dataOffset, size);
        if (rc == kSkipped)
            continue;
        return rc;
    }
    return VL_ERR_NO_MORE;
}

VlErrorCode CContextZip::NextFromWalk(CStr& name, u32* size)
{
    const u64 maxSteps = static_cast<u64>(ScanLimitsGet().maxMembers) * 4 + 64;
    for (;;) {
        if (!m_walking) {
            // The next start whose header no directory listed.
            while (!m_walkStarts.empty() && m_listed.count(m_walkStarts.front()) != 0 && !m_walkOnly)
                m_walkStarts.erase(m_walkStarts.begin());
            if (m_walkStarts.empty())
                return VL_ERR_NO_MORE;
            m_walkPos = m_walkStarts.front();
            m_walkStarts.erase(m_walkStarts.begin());
            m_walking = 1;
        }
        if (++m_walkSteps > maxSteps)
            return kSkipped;
        const u64 pos = m_walkPos;
        u8 header[kLocalBytes];
        u32 got = 0;
        if (ReadAt(*m_archive, pos, header, kLocalBytes, &got) != 0)
            got = 0;
        const u32 sig = got >= 4 ? LoadLe32(header) : 0;
        if (sig != kLocalSignature) {
            // Records of a directory and an end record are stepped over: an
            // archive may follow them.
            u64 skip = 0;
            if (sig == kCentralSignature && got >= kCentralBytes - 16) {
                u8 record[kCentralBytes];
                if (ReadExact(*m_archive, pos, record, kCentralBytes, VL_ERR_IO) == 0)
                    skip = kCentralBytes + static_cast<u64>(LoadLe16(record + 28)) + LoadLe16(record + 30) +
                           LoadLe16(record + 32);
            } else if (sig == kEndSignature && got >= 22) {
                skip = 22 + static_cast<u64>(LoadLe16(header + 20));
                m_walkEnded = 1;
            } else if (sig == kZip64LocatorSignature && got >= kZip64LocatorBytes) {
                skip = kZip64LocatorBytes;
            } else if (sig == kZip64EndSignature && got >= 12) {
                const u64 length = LoadLe64(header + 4);
                skip = length < m_archiveSize ? 12 + length : 0;
            } else if (sig == kDescriptorSignature && got >= 16) {
                skip = 16;
            }
            if (skip != 0 && pos + skip <= m_archiveSize) {
                m_walkPos = pos + skip;
                continue;
            }
            m_walking = 0;
            if (m_walkOnly && !m_walkEnded) {
                // Without a directory, the walk ends where the archive is
                // damaged: at a header that does not parse or at the cut.
                m_walkStarts.clear();
                m_damaged = 1;
                name.Std().clear();
                return VL_ERR_ZIP_DATA;
            }
            continue;
        }
        m_walkEnded = 0;
        const auto listed = m_listed.find(pos);
        u16 flags = LoadLe16(header + 6);
        u64 dataEnd;
        if (listed != m_listed.end()) {
            dataEnd = listed->second;
        } else {
            const u16 nameLength = LoadLe16(header + 26);
            const u16 extraLength = LoadLe16(header + 28);
            const u64 dataStart = pos + kLocalBytes + nameLength + extraLength;
            ReadLocalHeader(header + 4);
            m_central = ZipCentralHeader();
            memcpy(m_central.versionNeeded, m_local.versionNeeded, 2);
            m_central.flags = m_local.flags;
            m_central.method = m_local.method;
            m_central.dosTime = m_local.dosTime;
            m_central.crc = m_local.crc;
            m_central.compressedSize = m_local.compressedSize;
            m_central.uncompressedSize = m_local.uncompressedSize;
            m_central.nameLength = nameLength;
            m_central.extraLength = extraLength;
            u32 descriptor = 0;
            bool parses = dataStart <= m_archiveSize && !(flags & kFlagMaskedHeaders);
            if (parses && (flags & 8) && m_local.compressedSize == 0) {
                u32 crc = 0, packed = 0, unpacked = 0;
                parses = FindDescriptor(*m_archive, dataStart, &crc, &packed, &unpacked, &descriptor);
                if (parses) {
                    m_central.crc = m_local.crc = crc;
                    m_central.compressedSize = m_local.compressedSize = packed;
                    m_central.uncompressedSize = m_local.uncompressedSize = unpacked;
                    descriptor = 0;  // stepped over below
                }
            }
            dataEnd = dataStart + m_central.compressedSize;
            if (parses && (m_central.compressedSize == 0xFFFFFFFFu || dataEnd > m_archiveSize))
                parses = false;
            std::string rawName;
            try {
                rawName.resize(nameLength);
            } catch (...) {
                return VL_ERR_NO_MEMORY;
            }
            if (nameLength != 0 &&
                (dataStart > m_archiveSize ||
                 ReadExact(*m_archive, pos + kLocalBytes, &rawName[0], nameLength, VL_ERR_IO) != 0))
                rawName.clear();
            VlErrorCode rc = SetName(rawName, name);
            if (rc != 0)
                return rc;
            if (!parses) {
                // A local header that does not parse ends the walk: damage.
                m_walking = 0;
                m_walkStarts.clear();
                m_damaged = 1;
                return VL_ERR_ZIP_DATA;
            }
            m_walkPos = dataEnd + ((flags & 8) ? DescriptorLength(*m_archive, dataEnd) : 0);
            if (!FirstListing(pos, dataEnd))
                continue;
            if (!WithinBudget(m_central.uncompressedSize))
                return kSkipped;
            rc = Select(dataStart, size);
            if (rc == kSkipped)
                continue;
            return rc;
        }
        m_walkPos = dataEnd + ((flags & 8) ? DescriptorLength(*m_archive, dataEnd) : 0);
        if (m_walkPos <= pos || m_walkPos > m_archiveSize) {
            m_walking = 0;
            continue;
        }
    }
}

VlErrorCode CContextZip::Next(CStr& name, u32* size)
{
    m_currentSize = 0;
    m_dataOffset = 0;
    if (size)
        *size = 0;
    if (!m_open)
        return VL_ERR_INVALID;
    for (;;) {
        VlErrorCode rc;
        switch (m_phase) {
        case PHASE_DIRECTORY:
            rc = NextFromDirectory(name, size);
            if (rc == VL_ERR_NO_MORE) {
                if (m_directoryIndex + 1 < m_directories.size())
                    SelectDirectory(m_directoryIndex + 1);
                else
                    m_phase = PHASE_WALK;
                continue;
            }
            break;
        case PHASE_WALK:
            rc = NextFromWalk(name, size);
            if (rc == VL_ERR_NO_MORE) {
                m_phase = PHASE_DONE;
                if (!m_moreArchives)
                    continue;
                rc = kSkipped;
                name.Std().clear();
            }
            break;
        case PHASE_ENCRYPTED:
            // The directory cannot be read: one report for the archive.
            m_phase = PHASE_DONE;
            rc = SetName(m_firstLocalName, name);
            if (rc != 0)
                return rc;
            if (size)
                *size = 0;
            return VL_ERR_UNMONITORABLE;
        default:
            return VL_ERR_NO_MORE;
        }
        if (rc == kSkipped) {
            // Past the scan's budget for what the extra readings find: one
            // report, and the listing ends.
            m_phase = PHASE_DONE;
            if (m_budgetReported)
                return VL_ERR_NO_MORE;
            m_budgetReported = 1;
            if (size)
                *size = 0;
            m_dataOffset = 0;
            m_currentSize = 0;
            return VL_ERR_UNMONITORABLE;
        }
        return rc;
    }
}

VlErrorCode CContextZip::Extract(u8* buffer, u32 capacity)
{
    const u32 size = m_central.uncompressedSize;
    if (!buffer || m_dataOffset == 0 || !m_open || size == 0)
        return VL_ERR_INVALID;
    // Encrypted, or packed with a method without a decoder: whatever the
    // size, the content cannot be monitored.
    if ((m_central.flags & 1) || !MethodDecoded(m_central.method))
        return VL_ERR_UNMONITORABLE;
    if (m_currentSize < 8 || m_currentSize < size)
        return VL_ERR_INVALID;
    if (capacity < size)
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
    u8 head[kLocalBytes];
    VlErrorCode rc = ReadExact(object, 0, head, 4, VL_ERR_IO);
    if (rc != 0)
        return rc;
    const bool plain = head[0] == 'P' && head[1] == 'K';
    const bool program = head[0] == 'M' && head[1] == 'Z';

    Tail tail;
    rc = LoadTail(object, size, &tail);
    if (rc != 0)
        return rc;
    // An object that begins like an archive or a DOS program is one when the
    // end record nearest its end leads to a central record (a program must
    // also hold a local header in its first bytes). Any object is one when
    // an end record in its tail leads to a consistent directory, whatever
    // bytes come in front of the archive.
    bool nearest = true;
    VlErrorCode answer = VL_ERR_INVALID;
    bool sawEnd = false;
    ForEachEndSignature(tail, [&](u32 i) {
        sawEnd = true;
        const EndRecord end = ParseEnd(object, tail, i);
        if (nearest && (plain || program)) {
            nearest = false;
            VlErrorCode error = 0;
            if (DirectoryStartsThere(object, end, &error)) {
                if (plain) {
                    answer = 0;
                    return true;
                }
                bool found = false;
                error =
                    ForEachLocalSignature(object, kSelfExtractorSearch, [&found](u64) { return found = true; });
                if (error == 0 && found) {
                    answer = 0;
                    return true;
                }
            }
            if (error != 0) {
                answer = error;
                return true;
            }
        }
        nearest = false;
        u64 prefix = 0;
        if (DirectoryConsistent(object, end, &prefix)) {
            answer = 0;
            return true;
        }
        return false;
    });
    if (answer != VL_ERR_INVALID)
        return answer;
    // Local headers at the start without a directory to read: the archive's
    // tail was cut, or its directory is encrypted.
    (void)sawEnd;
    if (LoadLe32(head) == kLocalSignature && LocalHeaderAt(object, 0, head))
        return 0;
    return VL_ERR_INVALID;
}

VlErrorCode CPackZip::Open(CFMap& archive, void** context)
{
    return PackerOpenContext<CContextZip>(archive, context);
}

VlErrorCode CPackZip::Close(void* context) { return PackerCloseContext<CContextZip>(context); }

VlErrorCode CPackZip::Next(void* context, CStr& name, CStr& secondName, u32* size)
{
    if (!context)
        return VL_ERR_INVALID;
    CContextZip* zip = static_cast<CContextZip*>(context);
    const VlErrorCode rc = zip->Next(name, size);
    try {
        if (rc == 0)
            secondName.Std() = zip->GetStoredName();
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
    return rc;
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
