// The TAR unpacker: a forward walk over the 512-byte headers of a ustar,
// GNU or pax archive, read in place, with the members' data extracted from
// where it lies. Extended headers (pax 'x'/'X', GNU 'L'/'K') apply to the
// header behind them; global pax headers are skipped.
#pragma once

#include <string>

#include "packer.h"

// A 512-byte block whose checksum field agrees with its bytes (unsigned or
// signed sum, the field counted as spaces).
bool IsTarHeader(const u8* h);

// A numeric header field: octal text (leading spaces skipped, digits while
// they last, good at the field end, a NUL or a space) or, with 0x80 first,
// a big-endian base-256 number in the remaining bytes. False for a field of
// nothing but spaces, a bad byte behind the digits, a negative base-256
// number (0xFF first) or one that does not fit 64 bits.
bool TarParseNumber(const u8* field, u32 width, u64* value);

// One member as the walk found it.
struct TarEntry {
    u64 header;  // offset of the first header that belongs to it (extended ones included)
    u64 data;    // offset of its data
    u64 size;    // bytes of data
    u64 end;     // offset of the next header
    std::string name;
    u8 type;
};

class CContextTar {
public:
    explicit CContextTar(CFMap* archive);

    // 0 and the next member in *entry; 202 at the end of the archive (an
    // all-zero block, or no bytes left); 42128 for a header whose checksum
    // does not hold, an extended header that cannot be read, or data that
    // runs past the end. Hard links and extended headers are not members.
    VlErrorCode Walk(TarEntry* entry);
    VlErrorCode Next(CStr& name, u32* size);
    VlErrorCode Extract(u8* buffer, u32* size);
    // Where the walk stopped: after 202, the offset of the end blocks (or the
    // object's size), where an appended member belongs.
    u64 GetEndOffset() const { return m_next; }

private:
    VlErrorCode ReadExtended(u64 at, u64 size, std::string* out);

    CFMap* m_archive;
    u64 m_archiveSize;
    u64 m_next;
    u8 m_failed;
    u8 m_selected;
    TarEntry m_current;
};

class CPackTar : public CCommonPacker {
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
