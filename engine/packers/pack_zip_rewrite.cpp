// Adding and removing ZIP members. New members are deflated by minizip into
// a temporary one-member archive whose records are spliced into the archive;
// removal writes the archive without the member. Either way the result is a
// new file beside the archive that replaces it by one rename, so that a full
// disk, a kill or a link planted by another user leaves the archive intact.
#include "pack_zip_rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include "os_file.h"
#include "os_replace.h"
#include "pack_zip.h"
#include "packer_io.h"
#include "vl_bytes.h"
#include "vl_path.h"

namespace {

const u32 kChunk = 1000000;
const u32 kEndSignature = 0x06054B50;
const u32 kCentralSignature = 0x02014B50;
const u32 kLocalSignature = 0x04034B50;
const u32 kZip64LocatorSignature = 0x07064B50;
const u32 kEndSize = 22;
const u32 kCentralSize = 46;
const u32 kLocalSize = 30;
const u32 kTailSearch = 5000;

VlErrorCode Errno(int fallback = static_cast<int>(VL_ERR_IO))
{
    return static_cast<VlErrorCode>(errno ? errno : fallback);
}

VlErrorCode FileError(const CGenericFile& file) { return file.GetLastError() ? file.GetLastError() : VL_ERR_IO; }

VlErrorCode ReadAt(CGenericFile& file, u64 offset, u8* buffer, u32 count)
{
    if (count == 0)
        return VL_ERR_OK;
    if (!file.SeekTo(offset))
        return FileError(file);
    for (u32 done = 0; done < count;) {
        u32 n = count - done;
        if (!file.Read(buffer + done, &n))
            return FileError(file);
        if (n == 0)
            return VL_ERR_SHORT_READ;
        done += n;
    }
    return VL_ERR_OK;
}

// Copies the bytes [from, to) of file to out, a chunk at a time.
VlErrorCode CopyRange(CGenericFile& file, u64 from, u64 to, FileReplacement& out, u8* buffer)
{
    while (from < to) {
        const u32 n = static_cast<u32>(to - from < kChunk ? to - from : kChunk);
        VlErrorCode rc = ReadAt(file, from, buffer, n);
        if (!rc)
            rc = out.Write(buffer, n);
        if (rc)
            return rc;
        from += n;
    }
    return VL_ERR_OK;
}

bool SameNameIgnoringCase(const u8* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        u8 x = a[i];
        u8 y = static_cast<u8>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<u8>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<u8>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The end record of an archive and where its central directory lies.
struct EndOfArchive {
    u64 position = 0;  // of the end record's signature
    u8 record[kEndSize] = {};
    u32 directorySize = 0;
    u32 directoryOffset = 0;  // as stored
    u16 entries = 0;          // on this disk
    u16 totalEntries = 0;
    u64 directoryPosition = 0;  // in the file
    u64 prefix = 0;             // bytes in front of the offsets' origin
};

// Looks for the end record in the archive's last 5000 bytes, backwards.
// firstDecides: the first hit is taken whatever its disk (22 when it is not
// disk 0); otherwise hits of other disks are passed over (205 when none is
// left). Then locates the directory: at the end record's own place less its
// size (the offsets then count from the bytes in front of it, the prefix),
// else at the offset as stored. 38 for an archive read through ZIP64
// records, 42125 for a directory that lies nowhere.
VlErrorCode FindEnd(CGenericFile& file, bool firstDecides, EndOfArchive* end)
{
    const u64 size = file.GetSize();
    const u32 tailLength = static_cast<u32>(size < kTailSearch ? size : kTailSearch);
    u8 tail[kTailSearch];
    VlErrorCode rc = ReadAt(file, size - tailLength, tail, tailLength);
    if (rc)
        return rc;
    const VlErrorCode none = firstDecides ? VL_ERR_INVALID : VL_ERR_ZIP_END_MISSING;
    if (tailLength < kEndSize)
        return none;
    bool found = false;
    for (u32 i = tailLength - kEndSize + 1; i-- > 0;) {
        if (LoadLe32(tail + i) != kEndSignature)
            continue;
        if (LoadLe16(tail + i + 4) != 0) {
            if (firstDecides)
                return VL_ERR_INVALID;
            continue;
        }
        end->position = size - tailLength + i;
        std::memcpy(end->record, tail + i, kEndSize);
        found = true;
        break;
    }
    if (!found)
        return none;
    end->entries = LoadLe16(end->record + 8);
    end->totalEntries = LoadLe16(end->record + 10);
    end->directorySize = LoadLe32(end->record + 12);
    end->directoryOffset = LoadLe32(end->record + 16);
    if (end->entries == 0xFFFF || end->totalEntries == 0xFFFF || end->directorySize == 0xFFFFFFFF ||
        end->directoryOffset == 0xFFFFFFFF)
        return VL_ERR_NOT_SUPPORTED;
    if (end->position >= 20) {
        u8 sig[4];
        if (!ReadAt(file, end->position - 20, sig, 4) && LoadLe32(sig) == kZip64LocatorSignature)
            return VL_ERR_NOT_SUPPORTED;
    }
    if (end->directorySize > end->position)
        return VL_ERR_ZIP_DATA;
    const u64 adjacent = end->position - end->directorySize;
    u8 sig[4] = {};
    if (end->directorySize == 0 || (!ReadAt(file, adjacent, sig, 4) && LoadLe32(sig) == kCentralSignature)) {
        if (adjacent < end->directoryOffset)
            return VL_ERR_ZIP_DATA;
        end->directoryPosition = adjacent;
        end->prefix = adjacent - end->directoryOffset;
        return VL_ERR_OK;
    }
    if (static_cast<u64>(end->directoryOffset) + end->directorySize <= end->position &&
        !ReadAt(file, end->directoryOffset, sig, 4) && LoadLe32(sig) == kCentralSignature) {
        end->directoryPosition = end->directoryOffset;
        end->prefix = 0;
        return VL_ERR_OK;
    }
    return VL_ERR_ZIP_DATA;
}

// The DOS date (high half) and time of a moment, in local time; moments
// outside what DOS dates hold are clamped to 1980 and 2107.
u32 DosDateTime(time_t when)
{
    struct tm t;
    if (localtime_r(&when, &t) == nullptr || t.tm_year < 80)
        return (1u + (1u << 5) + (0u << 9)) << 16;
    if (t.tm_year > 80 + 127) {
        t.tm_year = 80 + 127;
        t.tm_mon = 11;
        t.tm_mday = 31;
        t.tm_hour = 23;
        t.tm_min = 59;
        t.tm_sec = 58;
    }
    const u32 date = static_cast<u32>(t.tm_mday) + (static_cast<u32>(t.tm_mon) + 1) * 32 +
                     static_cast<u32>(t.tm_year - 80) * 512;
    const u32 tod =
        static_cast<u32>(t.tm_sec) / 2 + static_cast<u32>(t.tm_min) * 32 + static_cast<u32>(t.tm_hour) * 2048;
    return (date << 16) | tod;
}

// minizip writes the temporary archive through a descriptor that
// MakeTempFile reserved, never by opening a name itself.
struct MinizipTarget {
    int fd;
};

voidpf ZCALLBACK OpenReserved(voidpf opaque, const char*, int)
{
    MinizipTarget* target = static_cast<MinizipTarget*>(opaque);
    if (target->fd < 0)
        return nullptr;
    const int fd = dup(target->fd);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w+b");
    if (f == nullptr)
        close(fd);
    return f;
}

VlErrorCode PreadAll(int fd, u64 offset, u8* buffer, u32 count)
{
    for (u32 done = 0; done < count;) {
        const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Errno();
        if (n == 0)
            return VL_ERR_SHORT_READ;
        done += static_cast<u32>(n);
    }
    return VL_ERR_OK;
}

// The records of a one-member archive as minizip wrote it: one local header
// with its data (sizes in the header, no data descriptor), one central
// record and an end record without comment.
struct NewMember {
    u64 dataEnd = 0;  // size of the local header and data
    u8 central[kCentralSize + ZIP_MAX_MEMBER_NAME];
    u32 centralSize = 0;
};

VlErrorCode ReadNewMember(int fd, u32 nameLength, NewMember* m)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Errno();
    const u64 size = static_cast<u64>(st.st_size);
    if (size < kLocalSize + kCentralSize + kEndSize + 2ull * nameLength)
        return VL_ERR_IO;
    u8 end[kEndSize];
    VlErrorCode rc = PreadAll(fd, size - kEndSize, end, kEndSize);
    if (rc)
        return rc;
    const u32 n = LoadLe32(end + 12);
    const u32 d = LoadLe32(end + 16);
    if (LoadLe32(end) != kEndSignature || LoadLe16(end + 8) != 1 || LoadLe16(end + 10) != 1 ||
        LoadLe16(end + 20) != 0 || n != kCentralSize + nameLength || static_cast<u64>(d) + n + kEndSize != size)
        return VL_ERR_IO;
    rc = PreadAll(fd, d, m->central, n);
    if (rc)
        return rc;
    u8 local[kLocalSize];
    rc = PreadAll(fd, 0, local, kLocalSize);
    if (rc)
        return rc;
    const u8* c = m->central;
    if (LoadLe32(c) != kCentralSignature || LoadLe16(c + 28) != nameLength || LoadLe16(c + 30) != 0 ||
        LoadLe16(c + 32) != 0 || LoadLe32(c + 42) != 0 || LoadLe32(local) != kLocalSignature ||
        (LoadLe16(local + 6) & 0x8) != 0 || LoadLe16(local + 26) != nameLength ||
        LoadLe32(local + 18) != LoadLe32(c + 20) ||
        kLocalSize + static_cast<u64>(nameLength) + LoadLe16(local + 28) + LoadLe32(local + 18) != d)
        return VL_ERR_IO;
    m->dataEnd = d;
    m->centralSize = n;
    return VL_ERR_OK;
}

// Deflates source's bytes from its position to its end into the new
// temporary archive tempFd as the member name.
VlErrorCode WriteNewMember(int tempFd, const char* tempPath, const CStr& name, CFMap& source, u8* buffer)
{
    MinizipTarget target{tempFd};
    zlib_filefunc_def functions;
    fill_fopen_filefunc(&functions);
    functions.zopen_file = OpenReserved;
    functions.opaque = &target;
    zipFile zf = zipOpen2(tempPath, APPEND_STATUS_CREATE, nullptr, &functions);
    if (zf == nullptr)
        return VL_ERR_IO;

    struct stat st;
    const char* sourceName = source.GetName().GetText();
    const time_t when = (sourceName && sourceName[0] && stat(sourceName, &st) == 0) ? st.st_mtime : time(nullptr);
    zip_fileinfo info;
    std::memset(&info, 0, sizeof(info));
    info.dosDate = DosDateTime(when);

    VlErrorCode rc = VL_ERR_OK;
    if (zipOpenNewFileInZip(zf, name.GetText(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9) != ZIP_OK)
        rc = VL_ERR_IO;
    for (u64 left = source.GetRemaining(); rc == 0 && left > 0;) {
        u32 n = static_cast<u32>(left < kChunk ? left : kChunk);
        if (!source.Read(buffer, &n)) {
            rc = FileError(source);
            break;
        }
        if (n == 0) {
            rc = VL_ERR_SHORT_READ;
            break;
        }
        if (zipWriteInFileInZip(zf, buffer, n) < 0)
            rc = VL_ERR_IO;
        left -= n;
    }
    if (zipClose(zf, nullptr) != ZIP_OK && rc == 0)
        rc = VL_ERR_IO;
    return rc;
}

std::unique_ptr<u8[]> NewChunk() { return std::unique_ptr<u8[]>(new (std::nothrow) u8[kChunk]); }

}  // namespace

// --- CPackZip's member operations ----------------------------------------------------

VlErrorCode CPackZip::AddFile(const char* archivePath, const char* memberName, const char* sourcePath)
{
    return PackerAddFile(*this, archivePath, memberName, sourcePath);
}

VlErrorCode CPackZip::DeleteByPath(const char* archivePath, const char* memberName)
{
    return PackerDeleteByPath(*this, archivePath, memberName);
}

VlErrorCode CPackZip::AddMap(const char* archivePath, const char* memberName, CFMap& source)
{
    if (archivePath == nullptr || memberName == nullptr)
        return VL_ERR_INVALID;
    CStr name(memberName);
    OsNativeNameToArchive(name);
    const u32 nameLength = name.GetLength();
    if (nameLength == 0 || nameLength > ZIP_MAX_MEMBER_NAME)
        return VL_ERR_INVALID;
    try {
        CStr tempName;
        u32 number = 0;
        OsFileHandle tempFd = OS_INVALID_FILE;
        int trc = MakeTempFile(tempName, &number, 0600, &tempFd);
        if (trc)
            return static_cast<VlErrorCode>(trc);
        TempPath temp(tempName);
        struct FdCloser {
            int fd;
            ~FdCloser() { close(fd); }
        } tempCloser{tempFd};

        std::unique_ptr<u8[]> buffer = NewChunk();
        if (!buffer)
            return VL_ERR_NO_MEMORY;
        VlErrorCode rc = WriteNewMember(tempFd, temp.GetText(), name, source, buffer.get());
        if (rc)
            return rc;
        std::unique_ptr<NewMember> added(new (std::nothrow) NewMember);
        if (!added)
            return VL_ERR_NO_MEMORY;
        rc = ReadNewMember(tempFd, nameLength, added.get());
        if (rc)
            return rc;

        CFMap archive;
        archive.Reset(CStr(archivePath));
        const int orc = archive.Open(true, false, true, true, 0);
        if (orc)
            return static_cast<VlErrorCode>(orc);
        EndOfArchive end;
        rc = FindEnd(archive, true, &end);
        if (rc)
            return rc;
        // The splice puts the new records where the old directory begins: the
        // directory must run up to the end record.
        if (end.directoryPosition + end.directorySize != end.position)
            return VL_ERR_ZIP_DATA;
        const u64 size = archive.GetSize();
        const u64 base = end.directoryPosition;
        const u64 tailLength = size - base;
        const u64 localOffset = base - end.prefix;
        if (end.entries == 0xFFFE || end.totalEntries == 0xFFFE || localOffset > 0xFFFFFFFEull ||
            static_cast<u64>(end.directoryOffset) + added->dataEnd > 0xFFFFFFFEull ||
            static_cast<u64>(end.directorySize) + added->centralSize > 0xFFFFFFFEull)
            return VL_ERR_NOT_SUPPORTED;
        std::vector<u8> tail(static_cast<size_t>(tailLength));
        rc = ReadAt(archive, base, tail.data(), static_cast<u32>(tailLength));
        if (rc)
            return rc;
        u8* e = tail.data() + (end.position - base);
        StoreLe16(e + 8, static_cast<u16>(end.entries + 1));
        StoreLe16(e + 10, static_cast<u16>(end.totalEntries + 1));
        StoreLe32(e + 12, end.directorySize + added->centralSize);
        StoreLe32(e + 16, static_cast<u32>(end.directoryOffset + added->dataEnd));
        StoreLe32(added->central + 42, static_cast<u32>(localOffset));

        FileReplacement out;
        rc = out.Begin(archivePath, archive.GetFd());
        if (!rc)
            rc = CopyRange(archive, 0, base, out, buffer.get());
        for (u64 at = 0; rc == 0 && at < added->dataEnd;) {
            const u32 n = static_cast<u32>(added->dataEnd - at < kChunk ? added->dataEnd - at : kChunk);
            rc = PreadAll(tempFd, at, buffer.get(), n);
            if (!rc)
                rc = out.Write(buffer.get(), n);
            at += n;
        }
        if (!rc)
            rc = out.Write(added->central, added->centralSize);
        if (!rc)
            rc = out.Write(tail.data(), static_cast<u32>(tailLength));
        archive.Close();
        if (!rc)
            rc = out.Commit();
        return rc;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}

VlErrorCode CPackZip::DeleteInMap(CFMap& archive, const char* memberName)
{
    if (memberName == nullptr)
        return VL_ERR_INVALID;
    const size_t nameLength = std::strlen(memberName);
    if (nameLength == 0 || nameLength > ZIP_MAX_MEMBER_NAME)
        return VL_ERR_INVALID;
    if (!archive.IsWritable() || archive.IsMemory())
        return VL_ERR_NOT_REMOVED;
    const u64 size = archive.GetSize();
    if (size < 18)
        return VL_ERR_INVALID;
    try {
        EndOfArchive end;
        VlErrorCode rc = FindEnd(archive, false, &end);
        if (rc)
            return rc;
        std::vector<u8> directory(end.directorySize);
        rc = ReadAt(archive, end.directoryPosition, directory.data(), end.directorySize);
        if (rc)
            return rc;

        // Every record whole inside the directory; the first whose stored name
        // equals the member name, whole, ignoring letter case.
        struct Record {
            u32 at;
            u32 length;
            u32 localOffset;
        };
        std::vector<Record> records;
        size_t match = SIZE_MAX;
        u32 pos = 0;
        for (u32 seen = 0; seen < end.totalEntries; ++seen) {
            if (end.directorySize - pos < kCentralSize || LoadLe32(&directory[pos]) != kCentralSignature)
                return VL_ERR_ZIP_DATA;
            const u8* r = &directory[pos];
            const u32 n = LoadLe16(r + 28);
            const u32 length = kCentralSize + n + LoadLe16(r + 30) + LoadLe16(r + 32);
            if (end.directorySize - pos < length)
                return VL_ERR_ZIP_DATA;
            if (match == SIZE_MAX && n == nameLength && SameNameIgnoringCase(r + kCentralSize, memberName, n))
                match = records.size();
            records.push_back(Record{pos, length, LoadLe32(r + 42)});
            pos += length;
        }
        if (match == SIZE_MAX)
            return VL_ERR_NO_ENTRY;

        // The member's bytes run from its local header to the next local
        // header in file order, or to the directory: the header's own sizes
        // are 0 for a member written with a data descriptor.
        const u64 start = static_cast<u64>(records[match].localOffset) + end.prefix;
        if (start >= end.directoryPosition)
            return VL_ERR_ZIP_DATA;
        u64 next = end.directoryPosition;
        for (size_t i = 0; i < records.size(); ++i) {
            if (i == match)
                continue;
            const u64 at = static_cast<u64>(records[i].localOffset) + end.prefix;
            if (at == start)
                return VL_ERR_ZIP_DATA;
            if (at > start && at < next)
                next = at;
        }
        u8 sig[4];
        rc = ReadAt(archive, start, sig, 4);
        if (rc)
            return rc;
        if (LoadLe32(sig) != kLocalSignature)
            return VL_ERR_ZIP_DATA;
        const u64 removed = next - start;

        std::unique_ptr<u8[]> buffer = NewChunk();
        if (!buffer)
            return VL_ERR_NO_MEMORY;
        FileReplacement out;
        rc = out.Begin(archive.GetName().GetText(), archive.GetFd());
        if (!rc)
            rc = CopyRange(archive, 0, start, out, buffer.get());
        if (!rc)
            rc = CopyRange(archive, next, end.directoryPosition, out, buffer.get());
        for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
            if (i == match)
                continue;
            u8* r = &directory[records[i].at];
            if (static_cast<u64>(records[i].localOffset) + end.prefix > start)
                StoreLe32(r + 42, static_cast<u32>(records[i].localOffset - removed));
            rc = out.Write(r, records[i].length);
        }
        u8* e = end.record;
        StoreLe16(e + 8, static_cast<u16>(end.entries ? end.entries - 1 : 0));
        StoreLe16(e + 10, static_cast<u16>(end.totalEntries - 1));
        StoreLe32(e + 12, end.directorySize - records[match].length);
        StoreLe32(e + 16, static_cast<u32>(end.directoryOffset - removed));
        if (!rc)
            rc = out.Write(e, kEndSize);
        // The comment and whatever follows the archive stay as they are.
        if (!rc)
            rc = CopyRange(archive, end.position + kEndSize, size, out, buffer.get());
        archive.Close();
        if (!rc)
            rc = out.Commit();
        return rc;
    } catch (const std::bad_alloc&) {
        return VL_ERR_NO_MEMORY;
    }
}
