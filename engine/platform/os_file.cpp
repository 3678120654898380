// Operating-system layer on Linux: files, directories, directory search,
// environment, identity and system information.
#include "os_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "vl_errors.h"

namespace {

// errno of the failing call, never 0 (a call that failed without saying why
// still must not read as success).
int LastError(int fallback = EIO) { return errno != 0 ? errno : fallback; }

// Yields a single value, never a combination, because a mode holds exactly one file type;
// OsGetFileKind, OsGetFileSizeByName and OsPathExists compare the result with ==.
u32 AttributesFromMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return OS_ATTR_DIRECTORY;
    if (S_ISBLK(mode))
        return OS_ATTR_BLOCK_DEVICE;
    if (S_ISREG(mode))
        return OS_ATTR_NORMAL;
    return 0;
}

// How an access code opens a file.
struct OpenRule {
    int accessFlags;  // O_RDONLY, O_WRONLY, O_RDWR, plus O_APPEND
    bool create;      // a missing file is created
    bool truncate;    // an existing file is emptied
};

// The create flag decides which branch of OsOpenFile runs, and truncate is looked at only in the
// creating branch. A rule with truncate but without create would therefore leave the file's
// contents alone.
OpenRule RuleForAccess(u32 code)
{
    switch (code) {
    case 2:
    case 11:
        return {O_WRONLY, true, true};
    case 3:
    case 5:
    case 7:
        return {O_RDWR, false, false};
    case 4:
    case 8:
        return {O_RDWR, true, true};
    case 9:
    case 10:
        return {O_WRONLY | O_APPEND, true, false};
    // A request that carries only a flag bit also lands here: 0x40000000 & 0xFFFF is 0, so
    // OS_ACCESS_AT_END alone opens read-only and positions at the end.
    default:
        return {O_RDONLY, false, false};  // 1, 6 and every other code
    }
}

int OpenRetry(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens an existing file without blocking on a FIFO or device. For a regular
// file, block device or directory the descriptor then becomes blocking
// again; for anything else it stays non-blocking so that no later read or
// write can stall the scan.
int OpenExisting(const char* path, int flags)
{
    // The mode argument is 0 because the flags passed in never contain O_CREAT; this path cannot
    // make a file.
    int fd = OpenRetry(path, flags | O_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may overwrite errno, and the callers read the reason of the failure from errno
        // through LastError, so it is kept across the call.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) {
        // F_SETFL replaces the status flags as a whole, so the current ones are read first and
        // only O_NONBLOCK is removed. Without that, O_APPEND of an append open would be lost.
        int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// An unnamed file in the temporary directory, gone when closed.
int OpenAnonymousTemp(OsFileHandle* out)
{
    CStr dir;
    OsGetTempDirectory(dir);
    int fd = OpenRetry(dir.GetText(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
        *out = fd;
        return 0;
    }
    // Just these three errors lead to the named-file fallback. Others, such as a missing directory
    // (ENOENT) or a refused one (EACCES), are returned at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return LastError();
    // The file system has no unnamed files: make a private one and unlink it.
    CStr base(dir);
    const u32 len = base.GetLength();
    // The length test comes first because len - 1 would wrap to 0xFFFFFFFF for an empty text.
    // "/tmp" becomes "/tmp/unp", and "/tmp/" gives the same result without a doubled slash.
    if (len == 0 || !base.HasCharAt(len - 1, '/'))
        base += '/';
    base += "unp";
    CStr name;
    // A null number asks for random draws. The name is needed only for the unlink that follows;
    // the open descriptor keeps the file alive until it is closed.
    int code = OsMakeTempFile(base, name, nullptr, 0600, &fd);
    if (code != 0)
        return code;
    unlink(name.GetText());
    *out = fd;
    return 0;
}

// Registered by the path layer for the engine globals; a plain pointer, so
// nothing here needs construction before the library's load entry runs.
const CStr* g_tempDirOverride = nullptr;

}  // namespace

// --- Temporary files ---------------------------------------------------------

void OsSetTempDirOverride(const CStr* tempDirOverride) { g_tempDirOverride = tempDirOverride; }

// The registered pointer is read again at each call, so a changed override text takes effect at
// the next call, and the object must outlive its registration. The code of OsGetEnv can be ignored
// because it fails only for a null or empty variable name.
bool OsGetTempDirectory(CStr& out)
{
    if (g_tempDirOverride != nullptr && !g_tempDirOverride->IsEmpty()) {
        out = *g_tempDirOverride;
        return true;
    }
    OsGetEnv("VELTO4TMPDIR", out);
    return false;
}

u32 OsDrawTempNumber()
{
    for (;;) {
        u32 value = 0;
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) {
            // The top bit is dropped and 0 is drawn again, since OsMakeTempFile takes *number == 0
            // as "no number chosen"; a draw of 0 handed back there could not be told from that.
            value &= 0x7FFFFFFFu;
            if (value != 0)
                return value;
            continue;
        }
        // Only an interrupted call is repeated. Any other failure, or fewer bytes than asked,
        // falls through to the mix below, so the function does not depend on getrandom being
        // available.
        if (got < 0 && errno == EINTR)
            continue;
        // No kernel generator: mix the clock, the process and a counter.
        static u32 counter = 0;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The counter moves atomically at each call, so two threads of one process that read the
        // same clock value still start from different inputs.
        u32 mix = static_cast<u32>(ts.tv_nsec) ^ (static_cast<u32>(ts.tv_sec) << 7) ^
                  (static_cast<u32>(getpid()) << 16) ^
                  (__atomic_add_fetch(&counter, 0x9E3779B9u, __ATOMIC_RELAXED));
        // The shifts with exclusive-or and the multiplication by an odd constant are reversible
        // steps, so different inputs remain different until the mask removes the top bit.
        mix ^= mix >> 15;
        mix *= 0x2C1B3C6Du;
        mix ^= mix >> 12;
        mix &= 0x7FFFFFFFu;
        if (mix != 0)
            return mix;
    }
}

// With base "/tmp/unp" and n = 41 the result is "/tmp/unp42". Code that gets n back from
// OsMakeTempFile must come through here to rebuild the name, or it will be one off.
void OsTempCandidate(CStr& out, const CStr& base, u32 n)
{
    out = base;
    CStr number;
    SetToNumber(number, static_cast<u64>(n) + 1);
    out += number;
}

// out and *number are written only after the file exists and has its mode, so a failing call
// leaves both as the caller passed them; only *fd is reset at the start.
int OsMakeTempFile(const CStr& base, CStr& out, u32* number, u32 mode, OsFileHandle* fd)
{
    if (fd != nullptr)
        *fd = OS_INVALID_FILE;
    // The choice is made once, before the loop, because *number may be filled in later; it also
    // settles that a number given by the caller is never replaced.
    const bool fixed = number != nullptr && *number != 0;
    const u32 attempts = fixed ? 1 : OS_TEMP_ATTEMPTS;
    for (u32 attempt = 0; attempt < attempts; ++attempt) {
        const u32 n = fixed ? *number : OsDrawTempNumber();
        CStr candidate;
        OsTempCandidate(candidate, base, n);
        // O_EXCL refuses any existing entry, a symbolic link included, so
        // nobody can make the engine write through a name planted in advance.
        int f;
        do {
            f = open(candidate.GetText(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     static_cast<mode_t>(mode));
        } while (f < 0 && errno == EINTR);
        if (f < 0) {
            // A taken name is the only error that leads to another attempt. With a fixed number
            // the loop ends here after one round and EEXIST is returned below; other errors would
            // only repeat and end the call.
            if (errno == EEXIST)
                continue;
            return errno != 0 ? errno : static_cast<int>(VL_ERR_IO);
        }
        // open() applies the umask to the mode, fchmod does not: mode 0664 under umask 022 gives
        // 0644 at first and 0664 after this call. If it fails, the file just made is removed so
        // that no leftover stays under the name.
        if (fchmod(f, static_cast<mode_t>(mode)) != 0) {
            int err = errno;
            close(f);
            unlink(candidate.GetText());
            return err;
        }
        out = candidate;
        if (number != nullptr && !fixed)
            *number = n;
        if (fd != nullptr)
            *fd = f;
        else
            close(f);
        return 0;
    }
    return EEXIST;
}

// --- Files -------------------------------------------------------------------

int OsOpenFile(const char* path, u32 access, OsFileHandle* out)
{
    if (out != nullptr)
        *out = OS_INVALID_FILE;
    if (out == nullptr || access == 0)
        return OS_ERR_BAD_ARGUMENT;
    // Tested before the path, which may be null here. The other access bits play no part: the file
    // is new and empty, so its start is also its end.
    if (access & OS_ACCESS_ANON_TEMP)
        return OpenAnonymousTemp(out);
    if (path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;

    // Strips the two flag bits from the code: 0x40000009 gives 9, the append rule, and the
    // position flag is handled after the open.
    const OpenRule rule = RuleForAccess(access & 0xFFFFu);
    int flags = rule.accessFlags | O_CLOEXEC | O_NOCTTY;
    // O_NOFOLLOW concerns the last component of the path: a link there fails with ELOOP, while
    // links among the leading directories are still resolved.
    if (rule.accessFlags != O_RDONLY || rule.create)
        flags |= O_NOFOLLOW;

    int fd = -1;
    if (!rule.create) {
        fd = OpenExisting(path, flags);
        if (fd < 0)
            return LastError();
    } else {
        // Exclusive create first, so that only a file this call made gets the
        // layer's mode; an existing file keeps its own. The loop covers a file
        // that disappears between the two attempts.
        for (int attempt = 0; fd < 0; ++attempt) {
            // For a dangling link the exclusive create says EEXIST and the second open says ELOOP,
            // which ends the loop with an error. Without O_NOFOLLOW in the second open that case
            // would look like a vanished file.
            fd = OpenRetry(path, flags | O_CREAT | O_EXCL, OS_FILE_MODE);
            if (fd >= 0) {
                if (fchmod(fd, OS_FILE_MODE) != 0) {
                    int err = errno;
                    close(fd);
                    unlink(path);
                    return err;
                }
                break;
            }
            if (errno != EEXIST)
                return LastError();
            // Emptying is left to the open itself, so there is no separate step that could fail
            // with the file already handed on. The append rule has truncate false and keeps the
            // contents.
            fd = OpenExisting(path, flags | (rule.truncate ? O_TRUNC : 0));
            if (fd >= 0)
                break;
            // ENOENT here means the file seen a moment ago is gone, so creating is tried again.
            // The limit gives at most nine rounds (attempt 0 to 8) against a file that keeps
            // appearing and vanishing.
            if (errno != ENOENT || attempt >= 8)
                return LastError();
        }
    }

    // This moves the position once, unlike O_APPEND, which goes to the end before each write. A
    // pipe cannot be positioned and fails here; *out still holds OS_INVALID_FILE because it is set
    // only afterwards.
    if (access & OS_ACCESS_AT_END) {
        if (lseek(fd, 0, SEEK_END) == static_cast<off_t>(-1)) {
            int err = LastError();
            close(fd);
            return err;
        }
    }
    *out = fd;
    return 0;
}

int OsCloseFile(OsFileHandle handle)
{
    if (handle == OS_INVALID_FILE)
        return OS_ERR_BAD_ARGUMENT;
    // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
    if (close(handle) != 0 && errno != EINTR)
        return LastError();
    return 0;
}

int OsReadFile(OsFileHandle handle, void* buffer, u32 length, u32* read)
{
    if (read != nullptr)
        *read = 0;
    if (handle == OS_INVALID_FILE || length == 0 || buffer == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    ssize_t got;
    do {
        got = ::read(handle, buffer, length);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return LastError();
    if (read != nullptr)
        *read = static_cast<u32>(got);
    // The end of the file also answers OS_ERR_SHORT_READ, with *read at 0. With 100 bytes left and
    // 512 asked, *read is 100 and the buffer holds those bytes, so a caller that accepts partial
    // data must look at both.
    return static_cast<u32>(got) < length ? OS_ERR_SHORT_READ : 0;
}

int OsWriteFile(OsFileHandle handle, const void* buffer, u32 length, u32* written)
{
    if (written != nullptr)
        *written = 0;
    if (handle == OS_INVALID_FILE || length == 0 || buffer == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    ssize_t put;
    do {
        put = ::write(handle, buffer, length);
    } while (put < 0 && errno == EINTR);
    if (put < 0)
        return LastError();
    if (written != nullptr)
        *written = static_cast<u32>(put);
    // The code has the same number as EIO on Linux, so *written tells the cases apart: it stays 0
    // after a system error, while a partial write of 1000 out of 4096 bytes leaves 1000.
    return static_cast<u32>(put) < length ? OS_ERR_SHORT_WRITE : 0;
}

int OsSeekFile(OsFileHandle handle, u32 offsetLow, u32 offsetHigh, u32 origin)
{
    if (handle == OS_INVALID_FILE)
        return OS_ERR_BAD_ARGUMENT;
    int whence;
    switch (origin) {
    case 0:
        whence = SEEK_SET;
        break;
    case 1:
        whence = SEEK_CUR;
        break;
    case 2:
        whence = SEEK_END;
        break;
    default:
        return OS_ERR_BAD_ARGUMENT;
    }
    // Backward moves are passed as a 64-bit two's complement value: -10 is high 0xFFFFFFFF and low
    // 0xFFFFFFF6. With high 0 the same low half would move forward by 4294967286 bytes.
    const u64 offset = (static_cast<u64>(offsetHigh) << 32) | offsetLow;
    if (lseek(handle, static_cast<off_t>(offset), whence) == static_cast<off_t>(-1))
        return LastError();
    return 0;
}

u64 OsTellFile(OsFileHandle handle)
{
    if (handle == OS_INVALID_FILE)
        return OS_SIZE_UNKNOWN;
    off_t pos = lseek(handle, 0, SEEK_CUR);
    return pos == static_cast<off_t>(-1) ? OS_SIZE_UNKNOWN : static_cast<u64>(pos);
}

u64 OsGetFileSize(OsFileHandle handle)
{
    if (handle == OS_INVALID_FILE)
        return OS_SIZE_UNKNOWN;
    off_t pos = lseek(handle, 0, SEEK_CUR);
    if (pos == static_cast<off_t>(-1))
        return OS_SIZE_UNKNOWN;
    off_t end = lseek(handle, 0, SEEK_END);
    // The old position is restored even when the seek to the end failed. In between the position
    // is at the end, also for descriptors from OsDuplicateFile, so no other thread may read or
    // write through them during this call.
    lseek(handle, pos, SEEK_SET);
    return end == static_cast<off_t>(-1) ? OS_SIZE_UNKNOWN : static_cast<u64>(end);
}

int OsGetFileKind(OsFileHandle handle, u32* attributes, u64* size)
{
    if (attributes != nullptr)
        *attributes = 0;
    if (size != nullptr)
        *size = OS_SIZE_UNKNOWN;
    if (handle == OS_INVALID_FILE)
        return OS_ERR_BAD_ARGUMENT;
    struct stat st;
    if (fstat(handle, &st) != 0)
        return LastError();
    const u32 attr = AttributesFromMode(st.st_mode);
    if (attributes != nullptr)
        *attributes = attr;
    if (size != nullptr) {
        // fstat reports no usable st_size for a block device, so its size is measured by seeking.
        // For a directory, pipe or character device the size stays OS_SIZE_UNKNOWN and the call
        // still succeeds.
        if (attr == OS_ATTR_NORMAL)
            *size = static_cast<u64>(st.st_size);
        else if (attr == OS_ATTR_BLOCK_DEVICE)
            *size = OsGetFileSize(handle);
    }
    return 0;
}

u64 OsGetFileSizeByName(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return OS_SIZE_UNKNOWN;
    OsFileHandle fd;
    if (OsOpenFile(path, OS_ACCESS_READ, &fd) != 0)
        return OS_SIZE_UNKNOWN;
    u32 attr = 0;
    u64 size = OS_SIZE_UNKNOWN;
    if (OsGetFileKind(fd, &attr, &size) != 0)
        size = OS_SIZE_UNKNOWN;
    // A directory can be opened for reading, so a successful open alone does not prove that there
    // is a size to report.
    if (attr != OS_ATTR_NORMAL && attr != OS_ATTR_BLOCK_DEVICE)
        size = OS_SIZE_UNKNOWN;
    OsCloseFile(fd);
    return size;
}

int OsTruncateFile(OsFileHandle handle, u64 offset)
{
    if (handle == OS_INVALID_FILE)
        return OS_ERR_BAD_ARGUMENT;
    if (offset != OS_SIZE_UNKNOWN) {
        // The offset is turned into the current position first, so both ways of calling go on with
        // the same code, which cuts at wherever the handle stands.
        int code = OsSeekFile(handle, static_cast<u32>(offset), static_cast<u32>(offset >> 32), 0);
        if (code != 0)
            return code;
    }
    const u64 pos = OsTellFile(handle);
    if (pos == OS_SIZE_UNKNOWN)
        return LastError();
    const u64 size = OsGetFileSize(handle);
    int result = 0;
    // Nothing is cut when the position is already the end. A position beyond the end makes
    // ftruncate extend the file with zero bytes: size 100 and offset 300 give a file of 300 bytes.
    if (pos != size) {
        int rc;
        do {
            rc = ftruncate(handle, static_cast<off_t>(pos));
        } while (rc != 0 && errno == EINTR);
        // A failed cut leaves a stale tail: the caller must know.
        if (rc != 0)
            result = LastError();
    }
    // Runs after a failed cut as well, to leave the position at the end, but the earlier error is
    // kept as the answer.
    if (lseek(handle, 0, SEEK_END) == static_cast<off_t>(-1) && result == 0)
        result = LastError();
    return result;
}

namespace {

int RangeLock(OsFileHandle handle, u64 offset, u64 length, short type, int cmd)
{
    if (handle == OS_INVALID_FILE)
        return OS_ERR_BAD_ARGUMENT;
    // fcntl reads a length of 0 as "to the end, however far the file grows", so the present size
    // is put in its place. It counts from offset: size 1000 and offset 100 cover bytes 100 to
    // 1099. For an empty file the length stays 0 and has the meaning fcntl gives it.
    if (length == 0) {
        length = OsGetFileSize(handle);
        if (length == OS_SIZE_UNKNOWN)
            return LastError();
    }
    const u64 maxOff = static_cast<u64>(INT64_MAX);
    // Written as a subtraction so that the sum cannot wrap. With offset at INT64_MAX nothing is
    // left, and a length of 1 is already refused.
    if (offset > maxOff || length > maxOff - offset)
        return OS_ERR_BAD_ARGUMENT;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    int rc;
    do {
        rc = fcntl(handle, cmd, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? LastError() : 0;
}

}  // namespace

// Waits until conflicting locks of other processes are gone. The lock belongs to the process, so
// it does not keep its own threads apart, and closing any descriptor of the same file in this
// process releases it. The handle must be open for writing.
int OsLockFileRange(OsFileHandle handle, u64 offset, u64 length)
{
    return RangeLock(handle, offset, length, F_WRLCK, F_SETLKW);
}

int OsUnlockFileRange(OsFileHandle handle, u64 offset, u64 length)
{
    return RangeLock(handle, offset, length, F_UNLCK, F_SETLK);
}

// The new descriptor shares position and status flags with the old one, so a seek through either
// moves both. Each must be closed on its own.
int OsDuplicateFile(OsFileHandle handle, OsFileHandle* out)
{
    if (out != nullptr)
        *out = OS_INVALID_FILE;
    if (handle == OS_INVALID_FILE || out == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return LastError();
    *out = fd;
    return 0;
}

int OsReadFileStart(const char* path, u8* buffer512)
{
    if (buffer512 == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    OsFileHandle fd;
    int code = OsOpenFile(path, OS_ACCESS_ALT_READ, &fd);
    if (code != 0)
        return code;
    // The number of bytes read is not passed on: after OS_ERR_SHORT_READ the start of the buffer
    // is filled, but the caller cannot tell how far.
    code = OsReadFile(fd, buffer512, 512, nullptr);
    OsCloseFile(fd);
    return code;
}

int OsReadBootSector(const char* path, u8* buffer512) { return OsReadFileStart(path, buffer512); }

int OsCopyFile(const char* source, const char* target)
{
    if (source == nullptr || source[0] == '\0' || target == nullptr || target[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    OsFileHandle in, out;
    int code = OsOpenFile(source, OS_ACCESS_ALT_READ, &in);
    if (code != 0)
        return code;
    code = OsOpenFile(target, OS_ACCESS_ALT_WRITE, &out);
    if (code != 0) {
        OsCloseFile(in);
        return code;
    }
    // The size is taken once and bounds the copy. Bytes appended to the source later are not
    // copied, and a source that shrinks meanwhile ends the copy with OS_ERR_SHORT_READ. An empty
    // source needs no buffer and gives an empty target.
    u64 remaining = OsGetFileSize(in);
    u8* buffer = remaining != 0 ? new (std::nothrow) u8[OS_COPY_CHUNK] : nullptr;
    if (remaining != 0 && buffer == nullptr)
        code = static_cast<int>(VL_ERR_NO_MEMORY);
    while (code == 0 && remaining != 0) {
        // 150000 bytes go as 65536, 65536 and 18928. Short reads and short writes come back as
        // errors, so whenever the loop continues the whole chunk has been moved and subtracting it
        // is exact.
        const u32 chunk = remaining < OS_COPY_CHUNK ? static_cast<u32>(remaining) : OS_COPY_CHUNK;
        code = OsReadFile(in, buffer, chunk, nullptr);
        if (code == 0)
            code = OsWriteFile(out, buffer, chunk, nullptr);
        remaining -= chunk;
    }
    delete[] buffer;
    int closeIn = OsCloseFile(in);
    int closeOut = OsCloseFile(out);
    // An error of the copy itself comes first, then the target's close, which may be the first to
    // report a delayed write failure. A partly written target is not deleted here.
    if (code == 0)
        code = closeOut != 0 ? closeOut : closeIn;
    return code;
}

// An existing file at newPath is replaced in one step. Moving to another file system fails with
// EXDEV; no copy is made instead.
int OsRenameFile(const char* oldPath, const char* newPath, bool* done)
{
    if (done != nullptr)
        *done = false;
    if (oldPath == nullptr || oldPath[0] == '\0' || newPath == nullptr || newPath[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    if (rename(oldPath, newPath) != 0)
        return LastError();
    if (done != nullptr)
        *done = true;
    return 0;
}

int OsGetFreeSpace(const char* path, u64* bytes)
{
    if (path == nullptr || path[0] == '\0' || bytes == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    *bytes = 0;
    struct stat st;
    if (stat(path, &st) != 0)
        return LastError();
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0)
        return LastError();
    *bytes = static_cast<u64>(vfs.f_bavail) * static_cast<u64>(vfs.f_frsize);
    return 0;
}

int OsDeleteFile(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    if (unlink(path) == 0)
        return 0;
    int err = LastError();
    // Linux answers EISDIR when unlink meets a directory, other systems EPERM. EPERM can also
    // concern a plain file, so lstat decides whether rmdir is tried; otherwise the first error is
    // returned. A directory with entries fails in rmdir.
    if (err == EISDIR || err == EPERM) {
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (rmdir(path) == 0)
                return 0;
            return LastError();
        }
    }
    return err;
}

// --- Paths and directories ----------------------------------------------------

int OsGetPathAttributes(const char* path, u32* attributes)
{
    if (attributes != nullptr)
        *attributes = 0;
    if (attributes == nullptr || path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    struct stat st;
    if (lstat(path, &st) != 0)
        return LastError();
    *attributes = AttributesFromMode(st.st_mode);
    return 0;
}

// A failed lookup of any sort, such as a missing permission on a leading directory, answers false
// just as a missing entry does.
bool OsPathExists(const char* path, bool asFile)
{
    u32 attr;
    if (OsGetPathAttributes(path, &attr) != 0)
        return false;
    if (asFile)
        return attr == OS_ATTR_NORMAL || attr == OS_ATTR_BLOCK_DEVICE;
    return attr == OS_ATTR_DIRECTORY;
}

int OsMakeDirectory(const char* path, u32 mode)
{
    if (path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    // An existing entry of any kind fails here with EEXIST, so the mode change below is not
    // reached for a directory that was there before.
    if (mkdir(path, static_cast<mode_t>(mode)) != 0)
        return LastError();
    // The mode is set on the directory this call made, reached without
    // following a link, so a name swapped in meanwhile is not re-moded.
    int fd = OpenRetry(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return LastError();
    int result = 0;
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        result = LastError();
    close(fd);
    return result;
}

int OsRemoveDirectory(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    return rmdir(path) == 0 ? 0 : LastError();
}

int OsGetFullPath(const char* path, CStr& out)
{
    if (path == nullptr || path[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    // realpath resolves links and needs the path to exist. Given a null buffer it allocates the
    // result, which must be released with free.
    char* full = realpath(path, nullptr);
    if (full == nullptr)
        return LastError();
    out = full;
    free(full);
    return 0;
}

int OsGetWorkingDirectory(CStr& out)
{
    char* cwd = getcwd(nullptr, 0);
    // Each getcwd failure gives this one code, whatever errno says.
    if (cwd == nullptr)
        return 13;
    out = cwd;
    free(cwd);
    return 0;
}

int OsGetPathRoot(const CStr& path, CStr& out)
{
    const std::string& p = path.Std();
    std::string result;
    if (!p.empty() && p[0] == '/') {
        // The search starts at index 2 so that the second slash of "//host/share/f" is not taken
        // for a separator; the result is "//host/share". "/mnt/data/x" gives "/mnt/data", and
        // "/mnt", with no further slash, gives an empty text.
        const size_t first = p.size() > 2 ? p.find('/', 2) : std::string::npos;
        if (first == std::string::npos) {
            result.clear();
        } else {
            const size_t second = p.find('/', first + 1);
            result = second == std::string::npos ? p : p.substr(0, second);
        }
    } else {
        // A path without a leading slash is cut to its first three characters: "ab/c" becomes
        // "ab/" and then loses the slash, while "data/x" becomes "dat".
        result = p.substr(0, 3);
    }
    // Without its trailing '/' (a lone "/" stays).
    if (result.size() >= 2 && result.back() == '/')
        result.pop_back();
    out = result.c_str();
    return 0;
}

// --- Directory search -----------------------------------------------------------

namespace {

// Maps each open stream to its search pattern. Being listed here is what makes a handle valid:
// OsFindNext and OsFindClose refuse a pointer they do not find, without touching it.
typedef std::map<DIR*, std::string> FindTable;

// Constant-initialised: usable before and after the layer's set-up.
pthread_mutex_t g_findMutex = PTHREAD_MUTEX_INITIALIZER;
FindTable* g_findTable = nullptr;

// True when the entry is of a kind a search returns; isDir tells directories.
bool Qualifies(DIR* dir, const struct dirent* entry, bool* isDir)
{
    switch (entry->d_type) {
    case DT_REG:
    case DT_BLK:
        *isDir = false;
        return true;
    case DT_DIR:
        *isDir = true;
        return true;
    case DT_UNKNOWN: {
        // Some file systems give no type: ask without following a link.
        struct stat st;
        // An entry removed since readdir returned it cannot be examined and is passed over, so it
        // does not end the search.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        *isDir = S_ISDIR(st.st_mode);
        return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode);
    }
    default:
        return false;
    }
}

bool IsDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int OsFindTableSetup()
{
    pthread_mutex_lock(&g_findMutex);
    if (g_findTable == nullptr)
        g_findTable = new (std::nothrow) FindTable();
    const bool ok = g_findTable != nullptr;
    pthread_mutex_unlock(&g_findMutex);
    return ok ? 0 : static_cast<int>(VL_ERR_NO_MEMORY);
}

void OsFindTableTeardown()
{
    pthread_mutex_lock(&g_findMutex);
    // The table is detached under the lock and its streams are closed outside it. Handles still
    // held by callers are then unknown and get OS_ERR_BAD_ARGUMENT, and a later OsFindFirst starts
    // a new table.
    FindTable* table = g_findTable;
    g_findTable = nullptr;
    pthread_mutex_unlock(&g_findMutex);
    if (table == nullptr)
        return;
    for (auto& item : *table)
        closedir(item.first);
    delete table;
}

int OsFindFirst(const char* directory, const char* pattern, OsFindHandle* handle, OsFindData* data)
{
    if (handle != nullptr)
        *handle = nullptr;
    if (directory == nullptr || directory[0] == '\0' || handle == nullptr || data == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    int code = OsFindTableSetup();
    if (code != 0)
        return code;
    errno = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return errno != 0 ? errno : OS_ERR_NO_DIRECTORY;
    pthread_mutex_lock(&g_findMutex);
    // The exception is caught while the mutex is held, since unwinding would not release a pthread
    // mutex. The throw covers a teardown between OsFindTableSetup and this lock.
    try {
        if (g_findTable == nullptr)
            throw std::bad_alloc();
        (*g_findTable)[dir] = pattern != nullptr ? pattern : "*";
    } catch (const std::bad_alloc&) {
        code = static_cast<int>(VL_ERR_NO_MEMORY);
    }
    pthread_mutex_unlock(&g_findMutex);
    if (code != 0) {
        closedir(dir);
        return code;
    }
    // Because "." and ".." qualify under every pattern, a success here does not show that anything
    // matched the pattern. On failure OsFindClose is used, not closedir, so that the table entry
    // goes as well.
    code = OsFindNext(dir, data);
    if (code != 0) {
        OsFindClose(dir);
        return code;
    }
    *handle = dir;
    return 0;
}

int OsFindNext(OsFindHandle handle, OsFindData* data)
{
    if (handle == nullptr || data == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    DIR* dir = static_cast<DIR*>(handle);
    std::string pattern;
    int code = 0;
    // The pattern is copied under the lock so that reading the directory and matching names run
    // without it, and one slow search does not hold up the others.
    pthread_mutex_lock(&g_findMutex);
    try {
        auto it = g_findTable != nullptr ? g_findTable->find(dir) : FindTable::iterator();
        if (g_findTable == nullptr || it == g_findTable->end())
            code = OS_ERR_BAD_ARGUMENT;
        else
            pattern = it->second;
    } catch (const std::bad_alloc&) {
        code = static_cast<int>(VL_ERR_NO_MEMORY);
    }
    pthread_mutex_unlock(&g_findMutex);
    if (code != 0)
        return code;

    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr)
            return errno != 0 ? errno : OS_ERR_NO_MORE;
        const char* name = entry->d_name;
        const size_t len = strlen(name);
        // Names of up to 259 bytes fit with their terminator; a longer one is skipped, not cut,
        // since a cut name would refer to no entry or to a wrong one.
        if (len >= sizeof data->name)
            continue;
        const bool dot = IsDotEntry(name);
        if (!dot && fnmatch(pattern.c_str(), name, 0) != 0)
            continue;
        bool isDir = false;
        if (dot)
            isDir = true;
        else if (!Qualifies(dir, entry, &isDir))
            continue;
        memcpy(data->name, name, len + 1);
        data->isDirectory = isDir ? 1 : 0;
        return 0;
    }
}

int OsFindClose(OsFindHandle handle)
{
    if (handle == nullptr)
        return OS_ERR_BAD_ARGUMENT;
    DIR* dir = static_cast<DIR*>(handle);
    bool known = false;
    pthread_mutex_lock(&g_findMutex);
    // Removing the entry comes before closing, so a second close of the same handle finds nothing
    // and is refused instead of closing the stream twice.
    if (g_findTable != nullptr)
        known = g_findTable->erase(dir) != 0;
    pthread_mutex_unlock(&g_findMutex);
    if (!known)
        return OS_ERR_BAD_ARGUMENT;
    return closedir(dir) == 0 ? 0 : LastError();
}

// --- Environment, identity, system information, texts ----------------------------

int OsGetEnv(const char* name, CStr& out)
{
    if (name == nullptr || name[0] == '\0')
        return OS_ERR_BAD_ARGUMENT;
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0')
        out = value;
    else
        out = strcmp(name, "VELTO4TMPDIR") == 0 ? "/tmp" : "/var/lib/velto4";
    return 0;
}

int OsGetProgramPath(const void* /*module*/, CStr& out) { return OsGetEnv("VELTO4DIR", out); }

// Looks up the effective user, not the one who started the process. A failed lookup still answers
// 0 and leaves out empty, so callers must test the text; only a failed allocation gives an error
// code.
int OsGetUserName(CStr& out)
{
    out = "";
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    for (int round = 0; round < 8; ++round) {
        std::vector<char> buffer;
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc&) {
            return static_cast<int>(VL_ERR_NO_MEMORY);
        }
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small. From 1024 bytes the eighth and last round reaches
        // 16777216, which bounds the memory a huge entry can take.
        if (rc == ERANGE) {
            size *= 4;
            continue;
        }
        // The name points into buffer, so it has to be taken over before the round ends and the
        // vector is destroyed.
        if (rc == 0 && found != nullptr && found->pw_name != nullptr)
            out = found->pw_name;
        return 0;
    }
    return 0;
}

u32 OsGetProcessId() { return static_cast<u32>(getpid()); }

bool OsIsSuperUser() { return geteuid() == 0; }

// The ticks count from an arbitrary point and the cast keeps the low 32 bits, so only differences
// between two calls mean anything; an unsigned subtraction stays right across one wrap.
u32 OsGetTicks()
{
    struct tms t;
    return static_cast<u32>(times(&t));
}

namespace {
// Recorded by OsGetSystemInfo; 0 until then (the getters then ask directly).
u32 g_pageSize = 0;
u32 g_granularity = 0;

u32 SystemPageSize()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<u32>(page) : 4096u;
}
}  // namespace

int OsGetSystemInfo(u32* platformId, u32* pageSize, u32* granularity)
{
    const u32 page = SystemPageSize();
    g_pageSize = page;
    // With 4096-byte pages this records 131072. OsGetMapGranularity uses the same factor when
    // nothing is recorded yet, so the two must be changed together.
    g_granularity = page * 32;
    if (platformId != nullptr)
        *platformId = OS_PLATFORM_ID;
    if (pageSize != nullptr)
        *pageSize = page;
    if (granularity != nullptr)
        *granularity = page * 32;
    return 0;
}

u32 OsGetPageSize() { return g_pageSize != 0 ? g_pageSize : SystemPageSize(); }

u32 OsGetMapGranularity() { return g_granularity != 0 ? g_granularity : SystemPageSize() * 32; }

bool OsHasGlobalNamespace() { return OS_PLATFORM_ID == 7 || OS_PLATFORM_ID == 8; }

bool OsCheckReadable(const void* /*address*/, u32 /*length*/) { return true; }

int OsCopyPathName(const char* name, CStr& out)
{
    out = name != nullptr ? name : "";
    return 0;
}

int OsArchiveNameToNative(CStr& /*name*/) { return OS_ERR_UNSUPPORTED; }

int OsNativeNameToArchive(CStr& /*name*/) { return OS_ERR_UNSUPPORTED; }

int OsReadRemoteMemory(u32 /*process*/, const void* /*address*/, void* /*buffer*/, u32 /*size*/)
{
    return OS_ERR_UNSUPPORTED;
}

int OsNarrowToWide(const char* source, u32 length, wchar_t* target)
{
    if (source == nullptr || target == nullptr || length == 0)
        return OS_ERR_BAD_ARGUMENT;
    size_t n = mbstowcs(target, source, length);
    // The count excludes the terminator, so n == length means the target is full and has none.
    // With length 4, "abc" gives 3 and passes, "abcd" gives 4 and is refused.
    if (n == static_cast<size_t>(-1) || n >= length)
        return OS_ERR_BAD_ARGUMENT;
    return 0;
}

int OsWideToNarrow(const wchar_t* source, u32 length, char* target)
{
    if (source == nullptr || target == nullptr || length == 0)
        return OS_ERR_BAD_ARGUMENT;
    // Here length counts bytes, not characters: in a UTF-8 locale one accented letter already
    // takes two.
    size_t n = wcstombs(target, source, length);
    if (n == static_cast<size_t>(-1) || n >= length)
        return OS_ERR_BAD_ARGUMENT;
    return 0;
}

int OsFormatError(u32 code, CStr& out)
{
    char text[32];
    snprintf(text, sizeof text, "OS error %u", code);
    out = text;
    return 0;
}

namespace {
bool LocalNow(struct tm* out)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    time_t secs = now.tv_sec;
    return localtime_r(&secs, out) != nullptr;
}
}  // namespace

int OsGetDateText(CStr& out)
{
    struct tm tm;
    // The answer of LocalNow is not looked at, so the zeroed structure makes sure that defined
    // values are formatted even when the clock cannot be read.
    memset(&tm, 0, sizeof tm);
    LocalNow(&tm);
    char text[32];
    // tm_mon counts from 0 and tm_year from 1900: day 5, tm_mon 2 and tm_year 124 give "05/03/24".
    snprintf(text, sizeof text, "%02hu/%02hu/%02hu", static_cast<unsigned short>(tm.tm_mday),
             static_cast<unsigned short>(tm.tm_mon + 1), static_cast<unsigned short>(tm.tm_year + 1900 - 2000));
    out = text;
    return 0;
}

int OsGetTimeText(CStr& out)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    LocalNow(&tm);
    char text[32];
    snprintf(text, sizeof text, "%02hu:%02hu", static_cast<unsigned short>(tm.tm_hour),
             static_cast<unsigned short>(tm.tm_min));
    out = text;
    return 0;
}
