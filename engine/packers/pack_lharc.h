// The LHA (LZH) unpacker: archives whose first header starts at offset 0,
// header levels 0 to 2, listed header by header and extracted in place from
// the object's mapped window (stored, the LZSS methods -lzs- and -lz5-,
// the adaptive Huffman -lh1- and -lh2-, the single-length-set blocks of
// -lh3- and the static-Huffman block methods -lh4- to -lh7- through the
// shared LZH block decoder), each member's CRC-16 checked. Ids it does not
// know skip the member.
// Members are removed by closing their gap in the file; adding is not
// supported.
#pragma once

#include <string>

#include "packer.h"

class CContextLharc {
public:
    explicit CContextLharc(CFMap* archive);
    CContextLharc(const CContextLharc&) = delete;
    CContextLharc& operator=(const CContextLharc&) = delete;

    VlErrorCode Open();
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);
    // The byte range of the member the last Next announced: its header to
    // the next header.
    u64 GetHeader() const { return m_current; }
    u64 GetNextHeader() const { return m_next; }

private:
    VlErrorCode ReadHeader(u64 at);
    VlErrorCode Decode(u8* out, u32 size, u32 bits, u32 positions, u32 posBits);
    VlErrorCode DecodeLzss(u8* out, u32 size, bool lz5);
    VlErrorCode DecodeLh1(u8* out, u32 size);
    VlErrorCode DecodeLh23(u8* out, u32 size, bool adaptive);

    CFMap* m_archive;
    u64 m_current;
    u64 m_next;
    u64 m_data;
    u32 m_packed;
    u32 m_unpacked;
    u32 m_crc;
    bool m_hasCrc;
    bool m_announced;
    char m_method[6];
    std::string m_name;
};

class CPackLharc : public CCommonPacker {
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
