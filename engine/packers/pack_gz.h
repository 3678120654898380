// The GZIP unpacker: a gzip file is one member, the concatenation of what
// all of its gzip members decode to. The listing decodes it into a
// temporary file (the sizes the sender writes size nothing), and extraction
// copies that file. CDecodedMember, the temporary file and its bounds, also
// serves the BZIP2 unpacker.
#pragma once

#include "packer.h"
#include "packer_io.h"
#include "os_file.h"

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
    // A gzip file has one member: 38.
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
