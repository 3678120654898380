#include "packer_io.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "os_file.h"
#include "vl_path.h"

namespace {

const u32 kChunk = 65536;

VlErrorCode ErrorOr(const CGenericFile& f, VlErrorCode fallback)
{
    const u32 e = f.GetLastError();
    return e != 0 ? e : fallback;
}

// Writes all of [p, p + n) to fd; a short write goes on with the rest, so a
// full disk answers its own error (28) rather than a bare short write.
int WriteAll(OsFileHandle fd, const u8* p, u32 n)
{
    while (n != 0) {
        u32 written = 0;
        const int rc = OsWriteFile(fd, p, n, &written);
        if (written > n)
            return VL_ERR_IO;
        p += written;
        n -= written;
        if (rc != 0 && !(rc == OS_ERR_SHORT_WRITE && written != 0))
            return rc;
    }
    return 0;
}

// Exactly n bytes at pos of fd, EINTR retried; 201 when the file ends first.
int ReadAtFd(OsFileHandle fd, u64 pos, u8* p, u32 n)
{
    while (n != 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno != 0 ? errno : static_cast<int>(VL_ERR_IO);
        if (got == 0)
            return VL_ERR_SHORT_READ;
        p += got;
        pos += static_cast<u64>(got);
        n -= static_cast<u32>(got);
    }
    return 0;
}

int WriteAtFd(OsFileHandle fd, u64 pos, const u8* p, u32 n)
{
    while (n != 0) {
        const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(pos));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno != 0 ? errno : static_cast<int>(VL_ERR_IO);
        if (put == 0)
            return VL_ERR_IO;
        p += put;
        pos += static_cast<u64>(put);
        n -= static_cast<u32>(put);
    }
    return 0;
}

}  // namespace

// --- Byte windows ---------------------------------------------------------------

u32 MemoryByteReader::Window(u64 pos, const u8** data)
{
    if (pos >= m_size)
        return 0;
    u64 n = m_size - pos;
    *data = m_data + pos;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
}

u32 FileByteReader::Window(u64 pos, const u8** data)
{
    m_error = 0;
    const u64 size = m_file->GetSize();
    if (pos >= size)
        return 0;
    if (!m_file->SeekTo(pos)) {
        m_error = ErrorOr(*m_file, VL_ERR_IO);
        return 0;
    }
    const u8* p = m_file->GetPointer();
    if (!p) {
        m_error = ErrorOr(*m_file, VL_ERR_IO);
        return 0;
    }
    const u64 start = m_file->GetWindowStart();
    u64 end = start + m_file->GetWindowLength();
    if (end > size)
        end = size;
    if (pos < start || pos >= end) {
        m_error = VL_ERR_IO;
        return 0;
    }
    const u64 n = end - pos;
    *data = p;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
}

// --- Temporary files ----------------------------------------------------------

void TempPath::Reset(const CStr& path)
{
    Remove();
    m_path = path;
}

int TempPath::Remove()
{
    if (m_path.IsEmpty())
        return 0;
    const int rc = OsDeleteFile(m_path.GetText());
    m_path = CStr();
    return rc;
}

CStr TempPath::Release()
{
    CStr path = static_cast<CStr&&>(m_path);
    m_path = CStr();
    return path;
}

VlErrorCode CopyObjectToTemp(CGenericFile& object, TempPath* out)
{
    if (!out)
        return VL_ERR_INVALID;
    out->Remove();
    u8* buffer = new (std::nothrow) u8[kChunk];
    if (!buffer)
        return VL_ERR_NO_MEMORY;
    CStr path;
    OsFileHandle fd = OS_INVALID_FILE;
    int rc = MakeTempFile(path, nullptr, 0600, &fd);
    if (rc != 0) {
        delete[] buffer;
        return static_cast<VlErrorCode>(rc);
    }
    // Held from here on, so that every failure below removes it.
    TempPath copy(path);
    const u64 size = object.GetSize();
    u64 done = 0;
    while (rc == 0 && done < size) {
        if (!object.SeekTo(done)) {
            rc = static_cast<int>(ErrorOr(object, VL_ERR_IO));
            break;
        }
        u32 n = size - done < kChunk ? static_cast<u32>(size - done) : kChunk;
        if (!object.Read(buffer, &n)) {
            rc = static_cast<int>(ErrorOr(object, VL_ERR_IO));
            break;
        }
        if (n == 0) {
            rc = static_cast<int>(VL_ERR_SHORT_READ);
            break;
        }
        rc = WriteAll(fd, buffer, n);
        done += n;
    }
    delete[] buffer;
    const int crc = OsCloseFile(fd);
    if (rc == 0)
        rc = crc;
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    out->Reset(copy.Release());
    return 0;
}

// --- In-place removal ----------------------------------------------------------

VlErrorCode MoveTailDown(CGenericFile& file, u64 from, u64 to)
{
    const OsFileHandle fd = file.GetFd();
    if (!file.IsWritable() || file.IsMemory() || fd < 0)
        return VL_ERR_NOT_REMOVED;
    // The descriptor itself must take writes, whatever the object believes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return VL_ERR_NOT_REMOVED;
    if (file.IsMapped() || to > from)
        return VL_ERR_INVALID;
    u64 end = 0;
    const int krc = OsGetFileKind(fd, nullptr, &end);
    if (krc != 0)
        return static_cast<VlErrorCode>(krc);
    if (from > end)
        return VL_ERR_INVALID;
    if (to == from)
        return 0;
    const u64 length = end - from;
    u8* buffer = nullptr;
    if (length != 0) {
        buffer = new (std::nothrow) u8[kChunk];
        if (!buffer)
            return VL_ERR_NO_MEMORY;
    }
    // Front to back: a chunk never lands on bytes that are still to be read.
    int rc = 0;
    for (u64 done = 0; rc == 0 && done < length;) {
        const u32 n = length - done < kChunk ? static_cast<u32>(length - done) : kChunk;
        rc = ReadAtFd(fd, from + done, buffer, n);
        if (rc == 0)
            rc = WriteAtFd(fd, to + done, buffer, n);
        done += n;
    }
    delete[] buffer;
    if (rc == 0)
        rc = OsTruncateFile(fd, to + length);
    return static_cast<VlErrorCode>(rc);
}

// --- Member operations by path --------------------------------------------------

VlErrorCode PackerDeleteByPath(CCommonPacker& packer, const char* archivePath, const char* memberName)
{
    if (!archivePath)
        return VL_ERR_INVALID;
    CFMap archive;
    archive.Reset(CStr(archivePath));
    const int orc = archive.Open(true, false, true, true, 0);
    if (orc)
        return static_cast<VlErrorCode>(orc);
    const VlErrorCode rc = packer.DeleteInMap(archive, memberName);
    archive.Close();
    return rc;
}

VlErrorCode PackerAddFile(CCommonPacker& packer, const char* archivePath, const char* memberName,
                          const char* sourcePath)
{
    if (!sourcePath)
        return VL_ERR_INVALID;
    CFMap source;
    source.Reset(CStr(sourcePath));
    const int orc = source.Open(false, false, false, true, 0);
    if (orc)
        return static_cast<VlErrorCode>(orc);
    const VlErrorCode rc = packer.AddMap(archivePath, memberName, source);
    source.Close();
    return rc;
}
