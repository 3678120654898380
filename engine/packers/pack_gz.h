// The GZIP unpacker: a gzip file is one member, the concatenation of what
// all of its gzip members decode to. The listing decodes it into a
// temporary file (the sizes the sender writes size nothing), and extraction
// copies that file. CDecodedMember, the temporary file and its bounds, also
// serves the BZIP2 unpacker.
#pragma once

#include <new>

#include "os_file.h"
#include "pack_mime_rewrite.h"
#include "packer.h"
#include "packer_io.h"

// The decoded bytes of a one-member container, in a temporary file that goes
// with the object. Writes stop at the member cap (the scan's largest member).
class CDecodedMember {
public:
    CDecodedMember();
    ~CDecodedMember();
    CDecodedMember(const CDecodedMember&) = delete;
    CDecodedMember& operator=(const CDecodedMember&) = delete;

    // Makes the temporary file (0600); its error, else 0.
    VlErrorCode Create();
    // Appends n bytes. 42056 (and the file removed) once the member would
    // pass the cap; else 0 or the write's error.
    VlErrorCode Append(const u8* p, u32 n);
    // Copies the member into buffer, which holds *size bytes: 42056 when it
    // is larger; *size receives the bytes written.
    VlErrorCode CopyOut(u8* buffer, u32* size);
    void Drop();

    u32 GetSize() const { return m_size; }

private:
    TempPath m_path;
    OsFileHandle m_fd;
    u32 m_size;
    u32 m_cap;
};

// A new file beside an archive that replaces it only once it is complete:
// made exclusively (never through a link) in the archive's folder with the
// archive's mode, synced and renamed over the archive by Commit; removed on
// every other way out, the archive untouched.
class CReplacementFile {
public:
    CReplacementFile() : m_fd(OS_INVALID_FILE), m_target() {}
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    // 0, or 206 when no such file can be made.
    VlErrorCode Create(const char* archivePath);
    OsFileHandle GetFd() const { return m_fd; }
    // fsync, close and rename over the archive; 0 or the error.
    VlErrorCode Commit();

private:
    OsFileHandle m_fd;
    TempPath m_path;
    CStr m_target;
};

// Writes the whole of source through write(buffer, n) in pieces of at most
// 1,000,000 bytes; 12 without a buffer, the source's read error, or what
// write answers.
template <typename Write>
VlErrorCode StreamSource(CFMap& source, Write write)
{
    const u32 kChunk = 1000000;
    const u64 size = source.GetSize();
    if (size == 0)
        return 0;
    const u32 length = size < kChunk ? static_cast<u32>(size) : kChunk;
    u8* buffer = new (std::nothrow) u8[length];
    if (!buffer)
        return VL_ERR_NO_MEMORY;
    VlErrorCode rc = 0;
    for (u64 done = 0; rc == 0 && done < size;) {
        const u32 n = size - done < length ? static_cast<u32>(size - done) : length;
        rc = MimeReadAt(&source, done, buffer, n);
        if (rc == 0)
            rc = write(buffer, n);
        done += n;
    }
    delete[] buffer;
    return rc;
}

// The name of the member of a one-member container without a stored name:
// the archive's base name before its last ".", plus ".tar" when what follows
// that "." is one of tarExtensions (any letter case; null-terminated list).
CStr StreamMemberName(const CStr& archiveName, const char* const* tarExtensions);

class CContextGz {
public:
    explicit CContextGz(CFMap* archive);
    ~CContextGz();
    CContextGz(const CContextGz&) = delete;
    CContextGz& operator=(const CContextGz&) = delete;

    VlErrorCode Open();
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);

private:
    VlErrorCode ReadName(CStr& name);
    VlErrorCode Decode();

    CFMap* m_archive;
    u8 m_holdsMap;
    u32 m_calls;
    VlErrorCode m_pending;  // what the call after the member answers
    FileByteReader m_reader;
    CDecodedMember m_member;
};

class CPackGz : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    // Adding writes a new gzip file of the source's bytes (the member name is
    // not stored) and puts it in the archive's place. A gzip file has one
    // member: removal answers 38.
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
