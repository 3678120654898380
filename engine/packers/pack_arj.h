// The ARJ unpacker: archives and self-extractors whose main header starts in
// the first 64 KB, listed header by header and extracted in place from the
// object's mapped window (stored, methods 1 to 3 through the shared LZH
// block decoder, method 4), each member's CRC-32 checked. Every header is
// checked against its own CRC-32 before it is believed. Members are removed
// by closing their gap in the file; adding is not supported.
#pragma once

#include <string>

#include "packer.h"

// Where the main header of an ARJ archive starts: the first 0x60 0xEA below
// 64 KB (and the object's size) whose header size is 1 to 2600, whose file
// type is 2 and whose header CRC-32 holds. 0 and *at; 22 when there is
// none; the object's error when it cannot be read.
VlErrorCode ArjFindMainHeader(CFMap& object, u64* at);

class CContextArj {
public:
    explicit CContextArj(CFMap* archive);
    ~CContextArj();
    CContextArj(const CContextArj&) = delete;
    CContextArj& operator=(const CContextArj&) = delete;

    VlErrorCode Open();
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);
    // The byte range of the member the last Next announced: its header to
    // the next header.
    u64 GetHeader() const { return m_current; }
    u64 GetNextHeader() const { return m_next; }

private:
    VlErrorCode ReadHeader(u64 at);
    VlErrorCode Decode(u8* out, u32 size);

    CFMap* m_archive;
    u64 m_main;
    u64 m_current;
    u64 m_next;
    u64 m_data;
    u32 m_announced;
    u8 m_head[34];
    std::string m_name;
};

class CPackArj : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
