// CGenericFile: the engine's object for the bytes of a scanned object: a
// disk file, a memory block it owns, or a memory block it borrows.
//
// A disk file is read and written either with plain reads and writes or,
// once mapped, through a window that slides along the file: 60 allocation
// granules (one granule is 32 pages), at least 20 for a fixed-size object.
// Window moves align to a granule, and a read or write copies at most one
// window minus one granule before the window moves again, so a pointer from
// GetPointer always has at least one granule (or the rest of the object)
// behind it.
//
// Mapping a read-only disk object that fits in one window reads it into a
// block of its own instead of mapping the file: a message that another
// process cuts while it is scanned then reads as it was when it was mapped,
// instead of killing the process with SIGBUS. Such a block does not show
// later writes to the file. Larger read-only objects and writable ones are
// mapped (shared); writable mappings never reach past the file's end (the
// file is first given real blocks, see OsCreateMapping). A read-only object
// larger than one window that another process truncates while it is read
// still raises SIGBUS.
//
// Operations answer true or false (or a code) and keep the code of the last
// failure (GetLastError).
#pragma once

#include "os_file.h"
#include "vl_str.h"
#include "vl_types.h"

class CGenericFile {
public:
    CGenericFile();
    // Reset(path), then Open(write, create, altMode, no fixed size); the
    // answer is the last error.
    CGenericFile(const char* path, bool write, bool create, bool altMode);
    // Duplicates the descriptor, copies an owned block, shares a borrowed
    // one, and maps its own window at the position; any failure closes the
    // copy (12 when memory runs out).
    CGenericFile(const CGenericFile& other);
    CGenericFile& operator=(const CGenericFile&) = delete;
    virtual ~CGenericFile();

    int Reset(const CStr& name);
    // Opens the named file. Only regular files are accepted (block devices
    // too when allow special is set), else 42006. Without noFixedSize the
    // object has the fixed size and is mapped at once, which grows a shorter
    // file to it (28 when the space is missing, 12 when it cannot be mapped).
    int Open(bool write, bool create, bool altMode, bool noFixedSize, u32 fixedSize);
    int OpenMemory(u32 size);
    int OpenProcessMemory(u32 process, const void* address, u32 size);
    int AttachBuffer(u8* data, u32 size);
    // Opens for reading a file whose descriptor the caller keeps open, and
    // closes, after this object is closed; size is the object's length.
    // With a view (the caller's mapping of the whole content, kept as long
    // as the descriptor) every read comes from it: no block, no mapping and
    // no descriptor are made here. anonymous: the file has no name on any
    // file system, so the object's name is only a label, never a path.
    int OpenLent(OsFileHandle fd, u8* view, u64 size, bool anonymous, bool altMode);
    int Close();

    bool Map();
    bool Unmap();
    int MoveWindow(u64 pos, bool force);
    // Null when not mapped or when the position is outside [0, size).
    u8* GetPointer();
    u8* GetPointerAtPosition() { return GetPointer(); }

    // A position at or past the size is stored but answers false with last
    // error 0 on a mapped or memory object.
    bool Seek(u64 offset, u32 origin);
    bool SeekTo(u64 position) { return Seek(position, 0); }
    CGenericFile& SeekBy(u64 delta)
    {
        Seek(delta, 1);
        return *this;
    }

    bool Read(u8* buffer, u32* count);
    // Through the window never past the size (22); a mapped object that is
    // not writable refuses with 9.
    bool Write(const u8* buffer, u32* count);
    bool WriteLocked(const u8* buffer, u32* count, u32 timeout);

    // Whole-content values; 0 when the object cannot be mapped.
    u32 GetCrc32(u32 mode);
    u16 GetCrc16();
    u32 GetWordSum();
    // DOS image size from the header words at offsets 2 and 4 of the
    // window; 0 when the window holds fewer than 6 bytes.
    u32 GetExeImageSize();

    OsFileHandle GetFd() const { return m_fd; }
    u8* GetData() const { return m_data; }
    const CStr& GetName() const { return m_name; }
    bool IsWritable() const { return m_writable != 0; }
    bool IsAltMode() const { return m_altMode != 0; }
    bool IsAllowSpecial() const { return m_allowSpecial != 0; }
    void SetAllowSpecial(bool allow) { m_allowSpecial = allow ? 1 : 0; }
    bool IsMemory() const { return m_memory != 0; }
    bool IsMapped() const { return m_mapCount != 0; }
    u32 GetMapCount() const { return m_mapCount; }
    bool IsBorrowed() const { return m_borrowed != 0; }
    bool IsAnonymous() const { return m_anonymous != 0; }
    bool IsWholeMapped() const { return m_windowLength == m_size; }
    u64 GetWindowSize() const { return m_windowSize; }
    u64 GetWindowStart() const { return m_windowStart; }
    u64 GetWindowLength() const { return m_windowLength; }
    u64 GetSize() const { return m_size; }
    u32 GetAttributes() const { return m_attributes; }
    u32 GetLastError() const { return m_lastError; }
    u64 GetPosition() const { return m_position; }
    u64 GetRemaining() const { return m_position < m_size ? m_size - m_position : 0; }
    u64 GetStepSize() const;
    u64 GetWindowCount() const;

    int OpenByName(u32 access, OsFileHandle* out) const;
    u64 GetSizeByName() const;
    u32 GetAttributesByName() const;
    static u64 Max64(u64 a, u64 b) { return a > b ? a : b; }
    static u64 Min64(u64 a, u64 b) { return a < b ? a : b; }
    static bool FileExists(const CStr& path, bool asFile);

protected:
    CStr m_name;
    u8 m_altMode;
    u8 m_writable;
    u8 m_memory;
    u32 m_mapCount;
    u8 m_borrowed;
    u8 m_allowSpecial;
    u64 m_windowSize;
    u64 m_position;
    u64 m_windowStart;
    u64 m_windowLength;
    u64 m_size;
    u32 m_attributes;
    u32 m_lastError;
    i32 m_fd;
    u8* m_data;
    // 1 while m_data is a block that Map read the whole object into; 2 while
    // it is the lent view of OpenLent.
    u8 m_snapshot;
    // OpenLent: the descriptor is the caller's, the view (or null) too.
    u8 m_lentFd;
    u8 m_anonymous;
    u8* m_view;

private:
    bool IsDisk() const { return m_memory == 0; }
    int MapWindowAt(u64 start, u64 length, bool keepOld);
    int ReadSnapshot();
    void ClearState();
    // Walks the whole content window by window; false when it cannot map.
    template <typename Fn>
    bool ForEachWindow(Fn fn);
};
