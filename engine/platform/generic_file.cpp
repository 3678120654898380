#include "generic_file.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "os_shm.h"
#include "vl_checksum.h"
#include "vl_errors.h"

namespace {

u64 Granule() { return OsGetMapGranularity(); }

// Both limits count granules, not bytes, so window sizes are whole multiples of the mapping
// granularity. A 60-granule window advances in steps of 59; see GetStepSize.
const u32 kWindowGranules = 60;
const u32 kFixedMinGranules = 20;
// The same code write() gives for a descriptor that is not open for writing, so mapped and direct
// writes report this case alike.
const int kNotWritable = EBADF;

// A read or write that moved nothing: no bytes, the reason as last error.
bool NoTransfer(u32* count, u32* lastError, u32 code)
{
    *count = 0;
    *lastError = code;
    // Always false, so that a caller can record the failure and return it in one statement.
    return false;
}

// MADV_POPULATE_READ (Linux 5.14); older kernels refuse it, which is harmless.
#ifdef MADV_POPULATE_READ
const int kPopulateRead = MADV_POPULATE_READ;
#else
// Used when the build headers lack the macro; the running kernel still decides whether it accepts
// the request.
const int kPopulateRead = 22;
#endif

}  // namespace

CGenericFile::CGenericFile()
    : m_altMode(0), m_writable(0), m_memory(0), m_mapCount(0), m_borrowed(0), m_allowSpecial(0), m_windowSize(0),
      m_position(0), m_windowStart(0), m_windowLength(0), m_size(0), m_attributes(0), m_lastError(0), m_fd(-1),
      m_data(nullptr), m_snapshot(0), m_lentFd(0), m_anonymous(0), m_view(nullptr)
{
    Reset(CStr());
}

// A constructor cannot return the result of Open, so m_lastError is where the caller finds out
// whether the file opened. No fixed size is requested, so nothing is mapped yet.
CGenericFile::CGenericFile(const char* path, bool write, bool create, bool altMode) : CGenericFile()
{
    Reset(CStr(path));
    m_lastError = static_cast<u32>(Open(write, create, altMode, true, 0));
}

CGenericFile::CGenericFile(const CGenericFile& other) : CGenericFile()
{
    m_name = other.m_name;
    m_altMode = other.m_altMode;
    m_writable = other.m_writable;
    m_memory = other.m_memory;
    m_borrowed = other.m_borrowed;
    m_allowSpecial = other.m_allowSpecial;
    m_windowSize = other.m_windowSize;
    m_position = other.m_position;
    m_size = other.m_size;
    m_attributes = other.m_attributes;
    m_lastError = other.m_lastError;
    m_anonymous = other.m_anonymous;

    int rc = 0;
    if (other.m_fd >= 0) {
        OsFileHandle fd = -1;
        rc = OsDuplicateFile(other.m_fd, &fd);
        m_fd = fd;
    }
    const bool ownedBlock = (other.m_memory && !other.m_borrowed) || other.m_snapshot;
    if (rc == 0 && ownedBlock && other.m_data) {
        u8* block = new (std::nothrow) u8[other.m_size ? other.m_size : 1];
        if (!block) {
            rc = VL_ERR_NO_MEMORY;
        } else {
            memcpy(block, other.m_data, static_cast<size_t>(other.m_size));
            m_data = block;
            // A copy of a lent view is a block of its own.
            m_snapshot = other.m_snapshot ? 1 : 0;
            m_windowStart = 0;
            m_windowLength = other.m_windowLength;
            m_mapCount = other.m_mapCount;
        }
    } else if (rc == 0 && other.m_memory) {
        m_data = other.m_data;
        m_windowLength = other.m_windowLength;
        m_mapCount = other.m_mapCount;
    } else if (rc == 0 && other.m_mapCount != 0 && other.m_data) {
        // A window of its own over its own descriptor: the source's view
        // stays the source's.
        m_mapCount = other.m_mapCount;
        const u64 at = m_position < m_size ? m_position : (m_size ? m_size - 1 : 0);
        const u64 start = at / Granule() * Granule();
        rc = MapWindowAt(start, Min64(m_size - start, m_windowSize), false);
    }
    if (rc != 0) {
        Close();
        m_lastError = static_cast<u32>(rc);
    }
}

CGenericFile::~CGenericFile() { Close(); }

void CGenericFile::ClearState()
{
    m_writable = 0;
    m_memory = 0;
    m_mapCount = 0;
    m_borrowed = 0;
    m_windowSize = static_cast<u64>(kWindowGranules) * Granule();
    m_position = 0;
    m_windowStart = 0;
    m_windowLength = 0;
    m_size = 0;
    m_attributes = 0;
    m_fd = -1;
    m_data = nullptr;
    m_snapshot = 0;
    m_lentFd = 0;
    m_anonymous = 0;
    m_view = nullptr;
}

// Binds the object to another name without opening it. m_altMode survives, so a later Open still
// uses the alternative access modes if they were once requested.
int CGenericFile::Reset(const CStr& name)
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    ClearState();
    m_allowSpecial = 0;
    m_lastError = 0;
    m_name = name;
    return 0;
}

// Returns 0 or an error code and stores the same value in m_lastError. On failure the object is
// closed again but keeps its name, so Open can be retried.
int CGenericFile::Open(bool write, bool create, bool altMode, bool noFixedSize, u32 fixedSize)
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    m_writable = (write || create) ? 1 : 0;
    // Sticky: passing false later does not switch the mode off.
    if (altMode)
        m_altMode = 1;
    const bool alt = m_altMode != 0;
    u32 access;
    // Create takes precedence over write, and either one makes the object writable.
    if (create)
        access = alt ? OS_ACCESS_ALT_CREATE : OS_ACCESS_CREATE;
    else if (m_writable)
        access = alt ? OS_ACCESS_ALT_READ_WRITE : OS_ACCESS_READ_WRITE;
    else
        access = alt ? OS_ACCESS_ALT_READ : OS_ACCESS_READ;

    OsFileHandle fd = -1;
    int rc = OsOpenFile(m_name.GetText(), access, &fd);
    if (rc == 0) {
        m_fd = fd;
        // Kind and size come from the open descriptor, so nothing can be
        // swapped in between a check by name and the open.
        u32 attributes = 0;
        u64 size = 0;
        rc = OsGetFileKind(fd, &attributes, &size);
        if (rc == 0) {
            // A block device passes only if m_allowSpecial is set; anything else has to be a
            // normal file.
            if (attributes == OS_ATTR_BLOCK_DEVICE ? !m_allowSpecial : attributes != OS_ATTR_NORMAL)
                rc = VL_ERR_SPECIAL_FILE;
        }
        if (rc == 0) {
            m_size = create ? 0 : size;
            m_attributes = create ? 0 : attributes;
        }
    }
    if (rc == 0 && !noFixedSize) {
        // The requested size replaces the real one, and the window is made larger than it so that
        // the whole range fits in a single view. A size of 25 granules gives a window of 26; a
        // size of 3 gives 4, raised to the minimum of 20. A size of 0 fails in Map.
        const u64 g = Granule();
        m_size = fixedSize;
        m_windowSize = Max64((fixedSize / g + 1) * g, static_cast<u64>(kFixedMinGranules) * g);
        if (!Map())
            rc = static_cast<int>(m_lastError);
    }
    if (rc != 0) {
        Close();
        m_writable = 0;
    }
    // Set after Close and on success too, where the 0 clears any earlier error.
    m_lastError = static_cast<u32>(rc);
    return rc;
}

// Read, Write and Seek work on the block at once, but GetPointer returns null until Map has been
// called. The earlier content is closed first, so a failed allocation leaves an empty, closed
// object.
int CGenericFile::OpenMemory(u32 size)
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    // Zeroed: an unpacker that writes fewer bytes than it announced leaves
    // nothing of an earlier object behind them.
    u8* block = new (std::nothrow) u8[size ? size : 1]();
    if (!block) {
        m_lastError = VL_ERR_NO_MEMORY;
        return VL_ERR_NO_MEMORY;
    }
    m_memory = 1;
    m_writable = 1;
    m_borrowed = 0;
    m_allowSpecial = 0;
    m_size = size;
    m_attributes = 0;
    m_position = 0;
    m_windowStart = 0;
    m_windowLength = size;
    m_data = block;
    return 0;
}

int CGenericFile::OpenProcessMemory(u32 process, const void* address, u32 size)
{
    int rc = OpenMemory(size);
    if (rc != 0)
        return rc;
    // The block stays attached whatever the copy returns; Close frees it.
    rc = OsReadRemoteMemory(process, address, m_data, size);
    m_lastError = static_cast<u32>(rc);
    return rc;
}

// The caller keeps ownership: data must hold size bytes and outlive its use here, and Close only
// forgets the pointer.
int CGenericFile::AttachBuffer(u8* data, u32 size)
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    m_memory = 1;
    m_writable = 1;
    m_borrowed = 1;
    m_allowSpecial = 0;
    m_size = size;
    m_attributes = 0;
    m_position = 0;
    m_windowStart = 0;
    m_windowLength = size;
    m_data = data;
    return 0;
}

int CGenericFile::OpenLent(OsFileHandle fd, u8* view, u64 size, bool anonymous, bool altMode)
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    if (fd < 0 || size == 0) {
        m_lastError = VL_ERR_INVALID;
        return VL_ERR_INVALID;
    }
    m_fd = fd;
    m_lentFd = 1;
    m_view = view;
    m_anonymous = anonymous ? 1 : 0;
    if (altMode)
        m_altMode = 1;
    m_writable = 0;
    m_size = size;
    m_attributes = OS_ATTR_NORMAL;
    m_lastError = 0;
    return 0;
}

int CGenericFile::Close()
{
    while (m_mapCount != 0)
        Unmap();
    if (m_memory && !m_borrowed)
        delete[] m_data;
    if (m_fd >= 0 && !m_lentFd)
        OsCloseFile(m_fd);
    const u8 allowSpecial = m_allowSpecial;
    const u8 altMode = m_altMode;
    ClearState();
    m_allowSpecial = allowSpecial;
    m_altMode = altMode;
    return 0;
}

// --- Mapping -----------------------------------------------------------------------

int CGenericFile::ReadSnapshot()
{
    // Takes all m_size bytes into a heap block that belongs to the object until the last Unmap.
    u8* block = new (std::nothrow) u8[m_size];
    if (!block)
        return VL_ERR_NO_MEMORY;
    u64 done = 0;
    while (done < m_size) {
        const size_t want = static_cast<size_t>(Min64(m_size - done, 1u << 30));
        // pread takes its own offset and leaves that of the descriptor unchanged. It may return
        // less than asked, hence the loop.
        ssize_t got = pread(m_fd, block + done, want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The file is shorter than when it was opened, or unreadable.
            const int rc = got < 0 ? errno : static_cast<int>(VL_ERR_IO);
            delete[] block;
            return rc;
        }
        done += static_cast<u64>(got);
    }
    // Published only once every byte has arrived, so a failed read leaves no half-filled snapshot
    // behind.
    m_data = block;
    m_snapshot = 1;
    return 0;
}

// start must be a multiple of the granule, and start plus length must stay within the file; the
// callers round and clamp them. An existing view is replaced, otherwise the first one is created
// from the descriptor.
int CGenericFile::MapWindowAt(u64 start, u64 length, bool keepOld)
{
    const u32 access = m_writable ? OS_MAP_READ_WRITE : OS_MAP_READ;
    void* view = nullptr;
    int rc;
    if (m_data)
        rc = OsRemapView(m_data, access, &view, length, start, keepOld);
    else
        rc = OsCreateMapping(m_fd, access, &view, length, start, nullptr);
    if (rc != 0) {
        // The old view is gone (or was never ours): nothing may point at it.
        m_data = nullptr;
        // With m_data null, the next MoveWindow finds no window and maps afresh from the
        // descriptor.
        m_windowStart = 0;
        m_windowLength = 0;
        return rc;
    }
    m_data = static_cast<u8*>(view);
    m_windowStart = start;
    m_windowLength = length;
    return 0;
}

bool CGenericFile::Map()
{
    if (m_mapCount != 0) {
        ++m_mapCount;
        return true;
    }
    m_position = 0;
    m_windowStart = 0;
    if (m_memory) {
        m_windowLength = m_size;
        m_mapCount = 1;
        return true;
    }
    int rc = 0;
    if (m_view) {
        // The lender's mapping already holds the whole content.
        m_data = m_view;
        m_snapshot = 2;
        m_windowLength = m_size;
    } else if (m_fd < 0 || m_size == 0) {
        rc = VL_ERR_INVALID;
    } else if (!m_writable && m_size <= m_windowSize) {
        rc = ReadSnapshot();
        if (rc == 0)
            m_windowLength = m_size;
    } else {
        const u64 length = Min64(m_size, m_windowSize);
        rc = length > 0xFFFFFFFFu ? static_cast<int>(VL_ERR_NO_MEMORY) : MapWindowAt(0, length, false);
    }
    if (rc != 0) {
        m_windowLength = 0;
        m_lastError = static_cast<u32>(rc);
        return false;
    }
    m_mapCount = 1;
    return true;
}

bool CGenericFile::Unmap()
{
    if (m_mapCount == 1 && IsDisk() && m_data) {
        if (m_snapshot == 1)
            delete[] m_data;
        else if (m_snapshot == 0)
            OsUnmap(m_data);
        m_data = nullptr;
        m_snapshot = 0;
        m_windowStart = 0;
        m_windowLength = 0;
    }
    if (m_mapCount != 0)
        --m_mapCount;
    return true;
}

// Makes the view cover pos, starting at the granule that contains it. Does nothing for memory,
// snapshots or unmapped files. A move can change m_data, so pointers obtained earlier from
// GetPointer must be fetched again.
int CGenericFile::MoveWindow(u64 pos, bool force)
{
    if (m_mapCount == 0 || m_memory || m_snapshot)
        return 0;
    if (pos >= m_size)
        return VL_ERR_INVALID;
    const u64 g = Granule();
    const u64 newStart = pos / g * g;
    const bool haveWindow = m_data && m_windowLength != 0;
    if (!force && haveWindow) {
        if (newStart == m_windowStart)
            return 0;
        // A window that already reaches the end of the file serves later positions as well; moving
        // it would only shorten it. Otherwise a position in another granule moves the window, even
        // if the present one covers it.
        if (newStart > m_windowStart && m_windowLength >= m_size - m_windowStart)
            return 0;
    }
    const u64 length = Min64(m_size - newStart, m_windowSize);
    if (length > 0xFFFFFFFFu)
        return VL_ERR_NO_MEMORY;
    return MapWindowAt(newStart, length, force);
}

// The pointer is good for at least one granule or up to the end of the content, whichever comes
// first. Returns null when nothing is mapped or the position is at or past the end.
u8* CGenericFile::GetPointer()
{
    if (m_mapCount == 0 || m_position >= m_size || !m_data)
        return nullptr;
    if (m_memory || m_snapshot)
        return m_data + m_position;
    const u64 g = Granule();
    const u64 end = m_windowStart + m_windowLength;
    const bool inside = m_position >= m_windowStart && m_position < end;
    const bool whole = m_windowStart == 0 && m_windowLength == m_size;
    // Moves early when less than a granule is left in the window and the file goes on. With 0x1000
    // granules and a window from 0 to 0x3C000, position 0x3BF00 has 0x100 bytes left, so the
    // window moves to 0x3B000.
    if (!inside || (!whole && end < m_size && end - m_position < g)) {
        int rc = MoveWindow(m_position, false);
        if (rc != 0) {
            m_lastError = static_cast<u32>(rc);
            return nullptr;
        }
        if (!m_data || m_position < m_windowStart || m_position >= m_windowStart + m_windowLength)
            return nullptr;
    }
    return m_data + (m_position - m_windowStart);
}

// --- Positioning --------------------------------------------------------------------

bool CGenericFile::Seek(u64 offset, u32 origin)
{
    // Origin 0 counts from the start, 1 from the current position, 2 from the end. On mapped or
    // memory content the result tells whether a byte exists at the new position.
    if (origin > 2)
        return false;
    if (!m_memory && m_mapCount == 0) {
        if (m_fd < 0) {
            m_lastError = VL_ERR_INVALID;
            return false;
        }
        int rc = OsSeekFile(m_fd, static_cast<u32>(offset), static_cast<u32>(offset >> 32), origin);
        if (rc != 0) {
            m_lastError = static_cast<u32>(rc);
            return false;
        }
        // Read back from the descriptor, because a relative seek does not tell the resulting
        // offset.
        m_position = OsTellFile(m_fd);
        return true;
    }
    // Negative offsets arrive as large unsigned values and work by wrapping: with size 100 and
    // origin 2, -16 gives 84. A target before the start wraps to a huge value and fails the range
    // check.
    u64 target = offset;
    if (origin == 1)
        target = m_position + offset;
    else if (origin == 2)
        target = m_size + offset;
    // Stored before the range check, so a seek to the exact end returns false with last error 0
    // and still moves the position there.
    m_position = target;
    if (target >= m_size) {
        m_lastError = 0;
        return false;
    }
    int rc = MoveWindow(target, false);
    if (rc != 0) {
        m_lastError = static_cast<u32>(rc);
        return false;
    }
    return true;
}

// --- Reading and writing ---------------------------------------------------------------

bool CGenericFile::Read(u8* buffer, u32* count)
{
    if (!count)
        return false;
    try {
        if (!buffer)
            return NoTransfer(count, &m_lastError, VL_ERR_INVALID);
        if (!m_memory && m_mapCount == 0) {
            if (m_fd < 0)
                return NoTransfer(count, &m_lastError, VL_ERR_INVALID);
            if (*count == 0)
                return true;
            u32 got = 0;
            int rc = OsReadFile(m_fd, buffer, *count, &got);
            *count = got;
            m_lastError = static_cast<u32>(rc);
            if (rc == 0 || (rc == OS_ERR_SHORT_READ && got != 0)) {
                m_position = OsTellFile(m_fd);
                return true;
            }
            if (rc == OS_ERR_SHORT_READ)
                m_lastError = OS_ERR_PAST_END;
            return false;
        }

        if (m_position >= m_size || !m_data)
            return NoTransfer(count, &m_lastError,
                              m_position >= m_size ? static_cast<u32>(OS_ERR_PAST_END)
                                                   : static_cast<u32>(VL_ERR_INVALID));
        u64 left = Min64(*count, m_size - m_position);
        u32 done = 0;
        if (m_memory || m_snapshot) {
            memcpy(buffer, m_data + m_position, static_cast<size_t>(left));
            done = static_cast<u32>(left);
            m_position += left;
        } else {
            const u64 step = GetStepSize();
            while (left != 0) {
                int rc = MoveWindow(m_position, false);
                if (rc == 0 &&
                    (!m_data || m_position < m_windowStart || m_position >= m_windowStart + m_windowLength))
                    rc = VL_ERR_INVALID;
                if (rc != 0)
                    return NoTransfer(count, &m_lastError, static_cast<u32>(rc));
                const u64 inWindow = m_windowStart + m_windowLength - m_position;
                const u64 n = Min64(Min64(left, step), inWindow);
                memcpy(buffer + done, m_data + (m_position - m_windowStart), static_cast<size_t>(n));
                done += static_cast<u32>(n);
                m_position += n;
                left -= n;
            }
        }
        *count = done;
        if (done == 0) {
            m_lastError = OS_ERR_PAST_END;
            return false;
        }
        return true;
    } catch (...) {
        return NoTransfer(count, &m_lastError, VL_ERR_IO);
    }
}

bool CGenericFile::Write(const u8* buffer, u32* count)
{
    if (!count)
        return false;
    try {
        if (!buffer)
            return NoTransfer(count, &m_lastError, VL_ERR_INVALID);
        if (!m_memory && m_mapCount == 0) {
            if (m_fd < 0)
                return NoTransfer(count, &m_lastError, VL_ERR_INVALID);
            if (*count == 0)
                return true;
            u32 written = 0;
            int rc = OsWriteFile(m_fd, buffer, *count, &written);
            *count = written;
            m_lastError = static_cast<u32>(rc);
            if (rc != 0)
                return false;
            m_position = OsTellFile(m_fd);
            return true;
        }

        if (!m_writable || m_snapshot)
            return NoTransfer(count, &m_lastError, kNotWritable);
        if (m_position > m_size || *count > m_size - m_position)
            return NoTransfer(count, &m_lastError, VL_ERR_INVALID);
        u64 left = *count;
        u32 done = 0;
        if (m_memory) {
            if (left != 0)
                memcpy(m_data + m_position, buffer, static_cast<size_t>(left));
            done = static_cast<u32>(left);
            m_position += left;
        } else {
            const u64 step = GetStepSize();
            while (left != 0) {
                int rc = MoveWindow(m_position, false);
                if (rc == 0 &&
                    (!m_data || m_position < m_windowStart || m_position >= m_windowStart + m_windowLength))
                    rc = VL_ERR_INVALID;
                if (rc != 0) {
                    m_lastError = static_cast<u32>(rc);
                    *count = done;
                    return false;
                }
                const u64 inWindow = m_windowStart + m_windowLength - m_position;
                const u64 n = Min64(Min64(left, step), inWindow);
                memcpy(m_data + (m_position - m_windowStart), buffer + done, static_cast<size_t>(n));
                done += static_cast<u32>(n);
                m_position += n;
                left -= n;
            }
        }
        *count = done;
        return true;
    } catch (...) {
        return NoTransfer(count, &m_lastError, VL_ERR_IO);
    }
}

bool CGenericFile::WriteLocked(const u8* buffer, u32* count, u32 timeout)
{
    (void)timeout;
    // The range lock applies only to direct writes on a descriptor; other cases go to Write
    // unlocked.
    if (!count || m_memory || m_mapCount != 0 || m_fd < 0)
        return Write(buffer, count);
    // Write changes both the position and count, so the range is saved to unlock exactly what was
    // locked.
    const u64 at = m_position;
    const u64 length = *count;
    int rc = OsLockFileRange(m_fd, at, length);
    if (rc != 0) {
        m_lastError = static_cast<u32>(rc);
        return false;
    }
    bool ok = Write(buffer, count);
    OsUnlockFileRange(m_fd, at, length);
    return ok;
}

// --- Whole-content values ------------------------------------------------------------------

u64 CGenericFile::GetStepSize() const
{
    // One granule less than the window, because the window start is rounded down by up to a
    // granule minus one byte. From position 5 granules plus 100 bytes, a 60-granule window still
    // holds 60 granules minus 100 bytes, enough for a step of 59.
    const u64 g = Granule();
    return m_windowSize > g ? m_windowSize - g : m_windowSize;
}

// Number of steps needed for the content, rounded up: 130 granules at 59 per step give 2 with 12
// left over, so 3.
u64 CGenericFile::GetWindowCount() const
{
    const u64 step = GetStepSize();
    if (step == 0)
        return 0;
    return m_size / step + (m_size % step != 0 ? 1 : 0);
}

// Hands the content to fn in order, without gaps or repeats, whether or not the caller has it
// mapped. An empty memory block succeeds without a call to fn; an empty disk file fails in Map.
template <typename Fn>
bool CGenericFile::ForEachWindow(Fn fn)
{
    // Taken before Map, which may rewind the position to 0.
    const u64 saved = m_position;
    if (!Map())
        return false;
    bool ok = true;
    if (m_memory || m_snapshot || (m_windowStart == 0 && m_windowLength == m_size)) {
        if (m_size != 0)
            fn(m_data, m_size);
    } else {
        const u64 step = GetStepSize();
        // For 130 granules the steps start at 0, 59 and 118. Neighbouring windows overlap by a
        // granule, but n is capped at the step, so no byte is passed twice.
        for (u64 at = 0; at < m_size; at += step) {
            int rc = MoveWindow(at, false);
            if (rc == 0 && (!m_data || at < m_windowStart || at >= m_windowStart + m_windowLength))
                rc = VL_ERR_INVALID;
            if (rc != 0) {
                m_lastError = static_cast<u32>(rc);
                ok = false;
                break;
            }
            const u64 n = Min64(Min64(step, m_size - at), m_windowStart + m_windowLength - at);
            // Every byte of the step is read: fill the page tables at once
            // instead of taking a fault every few pages.
            madvise(m_data, static_cast<size_t>(m_windowLength), kPopulateRead);
            fn(m_data + (at - m_windowStart), n);
        }
    }
    // Balances the Map above, also after a failed step. If the caller had its own mapping the view
    // survives, and the window is moved back over the old position.
    Unmap();
    m_position = saved;
    if (m_mapCount != 0 && saved < m_size)
        MoveWindow(saved, false);
    return ok;
}

// The running value is carried from piece to piece, so the result does not depend on the window
// size. A return of 0 can be a failure as well as a genuine checksum.
u32 CGenericFile::GetCrc32(u32 mode)
{
    u32 crc = Crc32Init(mode);
    if (!ForEachWindow([&](const u8* p, u64 n) { crc = Crc32Update(p, n, crc); }))
        return 0;
    return Crc32Final(crc, mode);
}

u16 CGenericFile::GetCrc16()
{
    u16 crc = 0;
    if (!ForEachWindow([&](const u8* p, u64 n) { crc = Crc16Update(p, n, crc); }))
        return 0;
    return crc;
}

u32 CGenericFile::GetWordSum()
{
    u32 sum = 0;
    if (!ForEachWindow([&](const u8* p, u64 n) { sum = WordSumUpdate(p, n, sum); }))
        return 0;
    return sum;
}

// Computes the load-file size from the DOS header: 512-byte pages at offset 4, bytes used in the
// last page at offset 2, both little-endian. With 3 pages and 80 bytes the result is 2 * 512 + 80
// = 1104; with 0 bytes the last page is full, giving 1536. The signature is not checked, and
// content under 6 bytes yields 0.
u32 CGenericFile::GetExeImageSize()
{
    const u64 saved = m_position;
    const bool mappedHere = m_mapCount == 0 && !m_memory;
    if (mappedHere && !Map())
        return 0;
    u32 result = 0;
    if (m_data && m_windowLength >= 6) {
        const u8* h = m_data;
        const u32 lastPageBytes = static_cast<u32>(h[2] | (h[3] << 8));
        const u32 pages = static_cast<u32>(h[4] | (h[5] << 8));
        result = (lastPageBytes != 0 ? pages - 1 : pages) * 512u + lastPageBytes;
    }
    SeekTo(saved);
    // Undone only if the mapping was made here, so a caller's own mapping keeps its count.
    if (mappedHere) {
        Unmap();
        m_position = saved;
    }
    return result;
}

// --- By name -----------------------------------------------------------------------------

int CGenericFile::OpenByName(u32 access, OsFileHandle* out) const
{
    return OsOpenFile(m_name.GetText(), access, out);
}

// Asks by path, so it needs no open descriptor and can differ from m_size.
u64 CGenericFile::GetSizeByName() const { return OsGetFileSizeByName(m_name.GetText()); }

u32 CGenericFile::GetAttributesByName() const
{
    // Starts at 0 because the result code of the query is not passed on to the caller.
    u32 attributes = 0;
    OsGetPathAttributes(m_name.GetText(), &attributes);
    return attributes;
}

bool CGenericFile::FileExists(const CStr& path, bool asFile) { return OsPathExists(path.GetText(), asFile); }
