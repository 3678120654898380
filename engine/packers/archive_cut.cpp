/*
 * Closes a gap in an archive file by one of two routes: a range reaching the end is truncated away
 * in place, and any other is left out of a copy that replaces the archive on commit. The range is
 * checked against the current file size before either route starts.
 */
#include "archive_cut.h"

#include <cerrno>
#include <new>
#include <unistd.h>

#include "os_file.h"
#include "pack_gz.h"

namespace {

// Copies [from, to) of fd to out with pread and write.
VlErrorCode CopyRange(OsFileHandle fd, u64 from, u64 to, OsFileHandle out, u8* buffer, u32 length)
{
    // With a 65536-byte buffer, 70000 bytes take reads of 65536 and 4464 if none comes back short.
    while (from < to) {
        const u32 n = to - from < length ? static_cast<u32>(to - from) : length;
        const ssize_t got = pread(fd, buffer, n, static_cast<off_t>(from));
        if (got < 0)
            return errno != 0 ? static_cast<VlErrorCode>(errno) : VL_ERR_IO;
        if (got == 0)
            return VL_ERR_SHORT_READ;
        // write may accept only part of the data, so the rest is offered again.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put <= 0)
                return put < 0 && errno != 0 ? static_cast<VlErrorCode>(errno) : VL_ERR_IO;
            done += put;
        }
        from += static_cast<u64>(got);
    }
    return 0;
}

}  // namespace

VlErrorCode CutArchiveRange(CGenericFile& archive, u64 from, u64 to)
{
    if (!archive.IsWritable() || archive.IsMemory())
        return VL_ERR_NOT_REMOVED;
    // Truncating a file that is still mapped would make access to the lost pages fault.
    while (archive.IsMapped())
        archive.Unmap();
    const OsFileHandle fd = archive.GetFd();
    const u64 end = OsGetFileSize(fd);
    if (end == OS_SIZE_UNKNOWN || from > to || to > end)
        return VL_ERR_INVALID;
    if (from == to)
        return 0;
    if (to == end) {
        const int rc = OsTruncateFile(fd, from);
        return static_cast<VlErrorCode>(rc);
    }
    CReplacementFile out;
    VlErrorCode rc = out.Create(archive.GetName().GetText());
    if (rc != 0)
        return rc;
    const u32 kChunk = 65536;
    u8* buffer = new (std::nothrow) u8[kChunk];
    if (!buffer)
        return VL_ERR_NO_MEMORY;
    rc = CopyRange(fd, 0, from, out.GetFd(), buffer, kChunk);
    // Output continues where the first copy stopped, which closes the gap.
    if (rc == 0)
        rc = CopyRange(fd, to, end, out.GetFd(), buffer, kChunk);
    delete[] buffer;
    if (rc == 0)
        rc = out.Commit();
    return rc;
}
