// The BZIP2 unpacker: a bzip2 file is one member, what all of its
// concatenated streams decode to (parallel compressors write one stream per
// piece). The listing decodes it into a temporary file; extraction copies it.
#pragma once

#include "pack_gz.h"
#include "packer.h"
#include "packer_io.h"

class CContextBZip2 {
public:
    explicit CContextBZip2(CFMap* archive);
    ~CContextBZip2();
    CContextBZip2(const CContextBZip2&) = delete;
    CContextBZip2& operator=(const CContextBZip2&) = delete;

    VlErrorCode Open();
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);

private:
    VlErrorCode Decode();

    CFMap* m_archive;
    u8 m_holdsMap;
    u32 m_calls;
    FileByteReader m_reader;
    CDecodedMember m_member;
};

class CPackBZip2 : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    // Adding writes a new bzip2 file (block size 900 KB) of the source's bytes
    // and puts it in the archive's place. Removal answers 38.
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
