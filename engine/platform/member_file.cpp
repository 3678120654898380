#include "member_file.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vl_errors.h"
#include "vl_path.h"

namespace {

// The code of a failed call, never 0.
int LastCode() { return errno != 0 ? errno : static_cast<int>(VL_ERR_IO); }

}  // namespace

CMemberFile::CMemberFile()
    : m_number(0), m_fd(OS_INVALID_FILE), m_buffer(nullptr), m_size(0), m_produced(0), m_anonymous(false),
      m_onDisk(false)
{
}

CMemberFile::~CMemberFile() { Release(); }

void CMemberFile::Release()
{
    if (m_buffer)
        munmap(m_buffer, m_size);
    m_buffer = nullptr;
    if (m_fd != OS_INVALID_FILE)
        close(m_fd);
    m_fd = OS_INVALID_FILE;
    if (m_onDisk)
        OsDeleteFile(m_name.GetText());
    m_onDisk = false;
    m_anonymous = false;
    m_size = 0;
    m_produced = 0;
}

int CMemberFile::Create(u32 size, bool anonymous)
{
    Release();
    if (size == 0)
        return VL_ERR_INVALID;
    if (anonymous && CreateAnonymous(size) == 0)
        return 0;
    Release();
    return CreateNamed(size);
}

int CMemberFile::CreateAnonymous(u32 size)
{
    // The label: a temporary name drawn at once, never looked up or made.
    u32 number = OsDrawTempNumber();
    MakeTempName(m_name, &number);
    m_number = number;
    int fd = memfd_create("velto-member", MFD_CLOEXEC);
    if (fd < 0)
        return LastCode();
    m_fd = fd;
    // A sparse length: pages are given only where the unpacker writes.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        return LastCode();
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return LastCode();
    m_buffer = static_cast<u8*>(p);
    m_size = size;
    m_anonymous = true;
    return 0;
}

int CMemberFile::CreateNamed(u32 size)
{
    u32 number = 0;
    OsFileHandle fd = OS_INVALID_FILE;
    int rc = MakeTempFile(m_name, &number, 0600, &fd);
    if (rc != 0) {
        m_name = "";
        return rc;
    }
    m_number = number;
    m_fd = fd;
    m_onDisk = true;
    // Address space now, memory only for the pages written.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return VL_ERR_NO_MEMORY;
    m_buffer = static_cast<u8*>(p);
    m_size = size;
    return 0;
}

int CMemberFile::Finish(u32 produced)
{
    if (!m_buffer || produced == 0 || produced > m_size)
        return VL_ERR_INVALID;
    m_produced = produced;
    if (m_anonymous) {
        // A read through the descriptor must end where the member does.
        if (produced < m_size && ftruncate(m_fd, static_cast<off_t>(produced)) != 0)
            return LastCode();
        return 0;
    }
    u32 done = 0;
    while (done < produced) {
        const ssize_t n = pwrite(m_fd, m_buffer + done, produced - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? LastCode() : static_cast<int>(VL_ERR_IO);
        done += static_cast<u32>(n);
    }
    // The bytes are in the file now: the memory goes back at once.
    munmap(m_buffer, m_size);
    m_buffer = nullptr;
    return 0;
}

int CMemberFile::OpenForScan(CGenericFile& map, bool altMode) const
{
    if (m_fd == OS_INVALID_FILE || m_produced == 0)
        return VL_ERR_INVALID;
    map.Reset(m_name);
    return map.OpenLent(m_fd, m_anonymous ? m_buffer : nullptr, m_produced, m_anonymous, altMode);
}
