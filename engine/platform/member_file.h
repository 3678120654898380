// CMemberFile: the file one container member is unpacked into, made once,
// written once, read by the member's scan and removed once.
//
// The unpacker writes into one flat buffer of the member's announced size,
// but that size is the archive's claim, not its content: nothing here
// reserves it. Pages come as the unpacker writes them, so an archive that
// announces far more than it holds costs only what it holds.
//
// Two forms:
// - anonymous: a file in memory with no name on any file system (memfd).
//   The buffer is its shared mapping, so the bytes written are the file's,
//   and the member's scan reads that same mapping: no copy, no second map.
//   Its name is a temporary name that is never created: a label with the
//   form a named member file has, never a path to open.
// - named: a new file in the engine's temporary folder (MakeTempFile), for
//   members too large for memory. The buffer is private memory; Finish
//   writes the bytes produced to the file in one pass and lets the memory
//   go, so a full disk answers 28 for the bytes really produced, and the
//   scan then reads the file like any other.
#pragma once

#include "generic_file.h"
#include "os_file.h"
#include "vl_str.h"
#include "vl_types.h"

class CMemberFile {
public:
    CMemberFile();
    // Unmaps, closes and removes whatever Create made.
    ~CMemberFile();
    CMemberFile(const CMemberFile&) = delete;
    CMemberFile& operator=(const CMemberFile&) = delete;

    // Makes the file and a writable buffer of size bytes (size > 0). An
    // anonymous file that cannot be had falls back to a named one. 0; 12
    // when the buffer does not fit in memory; the temporary file's error.
    int Create(u32 size, bool anonymous);
    u8* Buffer() const { return m_buffer; }
    // The unpacker wrote produced bytes (1 to the size) from the buffer's
    // start: 0, or the error of putting them in the file (28: no space).
    int Finish(u32 produced);
    // Opens map for reading on the member (after Finish); its name is the
    // member file's name; altMode as the object's open mode.
    int OpenForScan(CGenericFile& map, bool altMode) const;

    bool IsAnonymous() const { return m_anonymous; }
    const CStr& GetName() const { return m_name; }
    u32 GetNumber() const { return m_number; }
    u32 GetProduced() const { return m_produced; }

private:
    int CreateAnonymous(u32 size);
    int CreateNamed(u32 size);
    void Release();

    CStr m_name;
    u32 m_number;
    OsFileHandle m_fd;
    u8* m_buffer;
    u32 m_size;
    u32 m_produced;
    bool m_anonymous;
    bool m_onDisk;
};
