#include "vl_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os_file.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_path.h"

namespace {

// Log files are readable by everyone and writable by their owner only.
const mode_t kLogFileMode = 0644;
// Opens that retry when the file vanishes between the create and the open.
const int kOpenAttempts = 8;

int OpenRetry(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

const char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& s, u8 b)
{
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 15];
}

bool IsControl(u8 c) { return c < 0x20 || c == 0x7F; }

}  // namespace

const char* const Logger::LevelName[Logger::kLevelCount] = {"Emergency", "Alert",  "Critical", "Error",
                                                            "Warning",   "Notice", "Info",     "Debug"};
const char* const Logger::kLockName = "lg671614.mut";

void GetLogLineFields(LogLineFields& out)
{
    // The texts change once a minute: they are made again only when the
    // second changed since this thread's last line. Plain arrays: a
    // thread-local object with a destructor would keep the library from
    // being unloaded while the thread lives.
    thread_local time_t t_second = static_cast<time_t>(-1);
    thread_local char t_date[16];
    thread_local char t_time[16];
    const time_t now = time(nullptr);
    if (now != t_second) {
        CStr date, clock;
        OsGetDateText(date);
        OsGetTimeText(clock);
        snprintf(t_date, sizeof t_date, "%s", date.GetText());
        snprintf(t_time, sizeof t_time, "%s", clock.GetText());
        t_second = now;
    }
    out.date = t_date;
    out.time = t_time;
    out.user = GetUserNameText();
    out.processId = GetProcessIdText();
}

void AppendNumber(CStr& s, u64 number)
{
    CStr text;
    SetToNumber(text, number);
    s += text;
}

void AppendHexDump(CStr& s, const void* data, u32 length)
{
    if (!data || length == 0)
        return;
    const u8* p = static_cast<const u8*>(data);
    std::string& out = s.Std();
    out.reserve(out.size() + static_cast<size_t>(length) * 2);
    for (u32 i = 0; i < length; ++i)
        AppendHexByte(out, p[i]);
}

void ComposeLogLine(CStr& out, const LogLineFields& fields, const CStr& message, const void* data, u32 length)
{
    const std::string& m = message.Std();
    size_t end = m.size();
    while (end != 0 && m[end - 1] == '\n')
        --end;
    while (end != 0 && m[end - 1] == '\r')
        --end;

    std::string& line = out.Std();
    line.clear();
    line.reserve(fields.date.GetLength() + fields.time.GetLength() + fields.user.GetLength() +
                 fields.processId.GetLength() + end + (data ? static_cast<size_t>(length) * 2 : 0) + 16);
    line += fields.date.Std();
    line += '\t';
    line += fields.time.Std();
    line += "\t0\t";
    line += fields.user.Std();
    line += '\t';
    line += fields.processId.Std();
    line += '\t';
    for (size_t i = 0; i < end; ++i) {
        const u8 c = static_cast<u8>(m[i]);
        if (IsControl(c)) {
            line += "\\x";
            AppendHexByte(line, c);
        } else {
            line += static_cast<char>(c);
        }
    }
    if (data && length != 0) {
        line += '\t';
        AppendHexDump(out, data, length);
    }
    line += "\r\n";
}

// --- CLogFile ---------------------------------------------------------------------

int CLogFile::OpenAppend()
{
    if (m_fd >= 0 || m_data || m_mapCount)
        Close();
    const char* path = m_name.GetText();
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    int rc = 0;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = OpenRetry(path, flags | O_CREAT | O_EXCL, kLogFileMode);
        if (fd >= 0) {
            // The mode is set explicitly: the host's umask neither widens
            // nor narrows it.
            if (fchmod(fd, kLogFileMode) != 0) {
                rc = errno;
                close(fd);
                unlink(path);
                fd = -1;
            }
            break;
        }
        if (errno != EEXIST) {
            rc = errno;
            break;
        }
        // Not blocking: a FIFO planted under the name must not stall the
        // writer; it is refused below.
        fd = OpenRetry(path, flags | O_NONBLOCK, 0);
        if (fd >= 0)
            break;
        if (errno != ENOENT || attempt + 1 >= kOpenAttempts) {
            rc = errno;
            break;
        }
    }
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            rc = errno;
        else if (!S_ISREG(st.st_mode))
            rc = static_cast<int>(VL_ERR_SPECIAL_FILE);
        else {
            const int fl = fcntl(fd, F_GETFL);
            if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1)
                rc = errno;
        }
        if (rc != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        m_fd = fd;
        m_writable = 1;
        m_size = 0;
        m_attributes = OS_ATTR_NORMAL;
    }
    m_lastError = static_cast<u32>(rc);
    return rc;
}

// --- Logger -------------------------------------------------------------------------

Logger::Logger() : m_threshold(7), m_lock(0), m_fields(GetLogLineFields) { CreateLock(); }

Logger::~Logger()
{
    if (m_lock != 0)
        OsCloseEvent(m_lock);
    m_lock = 0;
    for (CLogFile& f : m_file)
        f.Close();
}

void Logger::CreateLock()
{
    if (MakeSyncObjectName(m_lockName, CStr(kLockName), true) != 0)
        return;
    OsEventHandle handle = 0;
    if (OsCreateEvent(m_lockName.GetText(), &handle, true, false) == 0)
        m_lock = handle;
}

int Logger::Write(int level, const CStr& message, const void* data, u32 length)
{
    if (level < 0 || static_cast<u32>(level) >= kLevelCount)
        return VL_ERR_INVALID;
    if (IsDropped(level))
        return 0;
    CLogFile& file = m_file[level];
    try {
        if (file.GetName().IsEmpty()) {
            CStr path;
            BuildPath(path, CStr(GetLogDir()), LevelName[level], "log");
            file.Reset(path);
            int rc = file.OpenAppend();
            if (rc == 0 && !file.Seek(0, 2))
                rc = static_cast<int>(file.GetLastError());
            if (rc != 0)
                return rc;
        }

        LogLineFields fields;
        m_fields(fields);
        CStr line;
        ComposeLogLine(line, fields, message, data, length);
        if (line.GetLength() == 0)
            return 0;

        if (m_lock == 0)
            CreateLock();
        const int waitRc = OsWaitEvent(m_lock, kLockWaitMs);
        // No seek to the end first: the file appends, so the one write lands
        // at the end whatever another writer did since (a seek would only be
        // a racy guess of that place). The range lock starts at the end this
        // writer saw last.
        u32 count = line.GetLength();
        const bool written = file.WriteLocked(reinterpret_cast<const u8*>(line.GetText()), &count, kLockWaitMs);
        if (waitRc == 0)
            OsSetEvent(m_lock);
        if (!written)
            return file.GetLastError() != 0 ? static_cast<int>(file.GetLastError()) : static_cast<int>(VL_ERR_IO);
        return waitRc;
    } catch (...) {
        return VL_ERR_NO_MEMORY;
    }
}
