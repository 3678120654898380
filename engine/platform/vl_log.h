// Engine log writer: one text file per severity level in the engine's log
// directory ("Error.log", "Info.log", ...), shared by every engine process
// of the machine. A named event orders the writers of all processes; each
// line also takes a byte-range lock and goes out in one write(2) to a file
// opened for appending, so a writer whose wait timed out, or a second
// thread of the same process, can never overwrite or split another line.
//
// Line: date "dd/mm/yy", time "hh:mm", "0", user name, process id, the
// message, and (only with data of non-zero length) the data in lower-case
// hexadecimal, separated by TABs and ended by CR LF. The message loses its
// trailing LFs, then its trailing CRs; any CR, LF, TAB or other control byte
// (below 0x20, and 0x7F) left inside it is written as "\xHH" (lower case),
// so a message carrying text from outside (a mail or file name) cannot
// forge lines or fields.
//
// The files are created with mode 0644 (set explicitly), are never opened
// through a symbolic link (40) and must be regular files (42006). There is
// no size limit and no rotation: whoever reads the logs rotates them (a
// rotated file is followed only by a new Logger, which opens the name again).
#pragma once

#include "generic_file.h"
#include "os_sync.h"
#include "vl_str.h"
#include "vl_types.h"

// The four variable fields of a line; the Logger asks its field source for
// them at every write (tests replace the clock and the identity).
struct LogLineFields {
    CStr date;
    CStr time;
    CStr user;
    CStr processId;
};
typedef void (*LogFieldSource)(LogLineFields& out);
// The real source: OsGetDateText, OsGetTimeText, the engine's user name and
// process id text.
void GetLogLineFields(LogLineFields& out);

// A level's log file: a CGenericFile that opens for appending.
class CLogFile : public CGenericFile {
public:
    // Opens the file named by Reset for writing at the end (O_APPEND, no
    // link followed, created exclusively with mode 0644 when missing);
    // anything but a regular file is refused with 42006. The answer is
    // also the last error.
    int OpenAppend();
};

class Logger {
public:
    static const u32 kLevelCount = 8;
    // Index = level: "Emergency" ... "Debug".
    static const char* const LevelName[kLevelCount];
    // The machine-wide lock between writers, and how long a write waits for
    // it before it writes anyway.
    static const char* const kLockName;
    static const u32 kLockWaitMs = 5000;

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Messages of a level at or above the threshold (7) are dropped.
    bool IsDropped(int level) const { return static_cast<u32>(level) >= m_threshold; }

    // 22 for a level outside 0 to 7; 0 without effect for a dropped level.
    // A level's file is opened at its first write; a file that cannot be
    // opened keeps its name and is not opened again, so later writes of that
    // level answer the write's failure. The line is written even when the
    // lock cannot be had within 5000 ms. Answer: the write's error, else the
    // wait's (203 when the wait timed out but the line was written).
    // data may be null; it is dumped only when length is not 0.
    int Write(int level, const CStr& message, const void* data, u32 length);

    // For tests: where the variable fields of a line come from.
    void SetFieldSource(LogFieldSource source) { m_fields = source ? source : GetLogLineFields; }
    const CStr& GetLockName() const { return m_lockName; }
    OsEventHandle GetLockHandle() const { return m_lock; }

private:
    // Makes the lock event; a Logger made before the platform layer was set
    // up gets it at its first write.
    void CreateLock();

    u32 m_threshold;
    OsEventHandle m_lock;
    CStr m_lockName;
    CLogFile m_file[kLevelCount];
    LogFieldSource m_fields;
};

// Composes one line (with its CR LF) into out, as Logger::Write writes it.
void ComposeLogLine(CStr& out, const LogLineFields& fields, const CStr& message, const void* data, u32 length);

// Line operations on CStr: the decimal text of a number, and "%02x" for
// every byte of a block (data may be null when length is 0).
void AppendNumber(CStr& s, u64 number);
void AppendHexDump(CStr& s, const void* data, u32 length);
