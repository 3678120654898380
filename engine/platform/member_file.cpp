#include "member_file.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vl_errors.h"
#include "vl_path.h"

namespace {

// The code of a failed call, never 0.
int LastCode() { return errno != 0 ? errno : static_cast<int>(VL_ERR_IO); }

}  // namespace

// --- CMemberSlots ----------------------------------------------------------------------

CMemberSlots::CMemberSlots()
{
    for (Slot& s : m_slots)
        s = Slot{OS_INVALID_FILE, nullptr, 0, false, false};
}

CMemberSlots::~CMemberSlots()
{
    for (Slot& s : m_slots)
        Close(s);
}

int CMemberSlots::Open(Slot& s)
{
    const int fd = memfd_create("velto-member", MFD_CLOEXEC);
    if (fd < 0)
        return LastCode();
    // Address space for the largest member; pages only where members are
    // written, and only as long as the file is.
    void* p = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int rc = LastCode();
        close(fd);
        return rc;
    }
    s = Slot{fd, static_cast<u8*>(p), 0, false, false};
    return 0;
}

void CMemberSlots::Close(Slot& s)
{
    if (s.map)
        munmap(s.map, kCapacity);
    if (s.fd != OS_INVALID_FILE)
        close(s.fd);
    s = Slot{OS_INVALID_FILE, nullptr, 0, false, false};
}

int CMemberSlots::Take(u32 size)
{
    if (size < kMinSize || size > kCapacity)
        return -1;
    // The free slot whose kept pages come nearest the member: the fewest
    // pages given back and asked for again.
    int best = -1;
    u32 bestGap = 0;
    int unopened = -1;
    for (u32 i = 0; i < kSlots; ++i) {
        const Slot& s = m_slots[i];
        if (s.busy)
            continue;
        if (s.fd == OS_INVALID_FILE) {
            if (unopened < 0)
                unopened = static_cast<int>(i);
            continue;
        }
        const u32 gap = s.length > size ? s.length - size : size - s.length;
        if (best < 0 || gap < bestGap) {
            best = static_cast<int>(i);
            bestGap = gap;
        }
    }
    if (best < 0 || (unopened >= 0 && bestGap > size / 2)) {
        if (unopened >= 0 && Open(m_slots[unopened]) == 0)
            best = unopened;
    }
    if (best < 0)
        return -1;
    Slot& s = m_slots[best];
    const u32 kept = s.length < size ? s.length : size;
    if (s.length < size) {
        if (ftruncate(s.fd, static_cast<off_t>(size)) != 0)
            return -1;
        s.length = size;
    }
    // A read through the descriptor starts where a new file's would.
    if (lseek(s.fd, 0, SEEK_SET) != 0)
        return -1;
    // What the last member left reads as zeros, as in a new file.
    memset(s.map, 0, kept);
    s.busy = true;
    return best;
}

int CMemberSlots::SetLength(int slot, u32 length)
{
    Slot& s = m_slots[slot];
    if (s.length != length) {
        if (ftruncate(s.fd, static_cast<off_t>(length)) != 0)
            return LastCode();
        s.length = length;
    }
    return 0;
}

void CMemberSlots::Give(int slot)
{
    Slot& s = m_slots[slot];
    s.busy = false;
    if (s.drop || (s.length > kKeep && SetLength(slot, kKeep) != 0))
        Close(s);
}

void CMemberSlots::Drop()
{
    for (Slot& s : m_slots) {
        if (s.busy)
            s.drop = true;
        else
            Close(s);
    }
}

// --- CMemberFile -----------------------------------------------------------------------

CMemberFile::CMemberFile()
    : m_number(0), m_fd(OS_INVALID_FILE), m_buffer(nullptr), m_size(0), m_produced(0), m_anonymous(false),
      m_onDisk(false), m_slots(nullptr), m_slot(-1)
{
}

CMemberFile::~CMemberFile() { Release(); }

void CMemberFile::Release()
{
    if (m_slot >= 0) {
        // The slot keeps its file and mapping for the next member.
        m_slots->Give(m_slot);
        m_slots = nullptr;
        m_slot = -1;
        m_buffer = nullptr;
        m_fd = OS_INVALID_FILE;
    }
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

int CMemberFile::Create(u32 size, bool anonymous, CMemberSlots* slots)
{
    Release();
    if (size == 0)
        return VL_ERR_INVALID;
    if (anonymous && CreateAnonymous(size, slots) == 0)
        return 0;
    Release();
    return CreateNamed(size);
}

int CMemberFile::CreateAnonymous(u32 size, CMemberSlots* slots)
{
    // The label: a temporary name drawn at once, never looked up or made.
    u32 number = OsDrawTempNumber();
    MakeTempName(m_name, &number);
    m_number = number;
    const int slot = slots ? slots->Take(size) : -1;
    if (slot >= 0) {
        m_slots = slots;
        m_slot = slot;
        m_fd = slots->Fd(slot);
        m_buffer = slots->Map(slot);
        m_size = size;
        m_anonymous = true;
        return 0;
    }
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
        if (m_slot >= 0)
            return m_slots->SetLength(m_slot, produced);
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
