// The ZIP unpacker: recognition of plain archives and DOS self-extractors,
// the member listing from the central directory, and extraction with the
// engine's own decoders and a CRC-32 check.
#pragma once

#include "packer.h"
#include "zip_decomp.h"

// Members that announce more than this many bytes (or 0xFFFFFFFF in either
// size) are not extracted: Next answers 42056 for them and goes on. A setting
// for the whole process; the default keeps a member well inside what a 32-bit
// process can map.
const u32 ZIP_DEFAULT_MAX_MEMBER = 512u << 20;
void ZipSetMaxMemberSize(u32 bytes);
u32 ZipGetMaxMemberSize();

// The fixed part of a central directory record, behind its signature.
struct ZipCentralHeader {
    u8 versionMadeBy[2];
    u8 versionNeeded[2];
    u16 flags;
    u16 method;
    u32 dosTime;
    u32 crc;
    u32 compressedSize;
    u32 uncompressedSize;
    u16 nameLength;
    u16 extraLength;
    u16 commentLength;
    u16 diskStart;
    u16 internalAttributes;
    u32 externalAttributes;
    u32 localOffset;
};

// The fixed part of a local header, behind its signature.
struct ZipLocalHeader {
    u8 versionNeeded[2];
    u16 flags;
    u16 method;
    u32 dosTime;
    u32 crc;
    u32 compressedSize;
    u32 uncompressedSize;
    u16 nameLength;
    u16 extraLength;
};

// The state of one open archive.
class CContextZip {
public:
    explicit CContextZip(CFMap* archive);
    ~CContextZip();
    CContextZip(const CContextZip&) = delete;
    CContextZip& operator=(const CContextZip&) = delete;

    VlErrorCode Open();
    // name receives the member's name behind its last "/"; *size (when given)
    // its uncompressed size.
    VlErrorCode Next(CStr& name, u32* size);
    // Decodes the selected member into buffer, which holds capacity bytes.
    VlErrorCode Extract(u8* buffer, u32 capacity);

    // Copies the fixed part of a record (the bytes behind its signature).
    void ReadCentralHeader(const u8* record);
    void ReadLocalHeader(const u8* record);

    u32 GetCurrentSize() const { return m_currentSize; }
    u64 GetPrefix() const { return m_prefix; }
    u64 GetDataOffset() const { return m_dataOffset; }
    bool IsDamaged() const { return m_damaged != 0; }
    const ZipCentralHeader& GetCentral() const { return m_central; }
    const ZipLocalHeader& GetLocal() const { return m_local; }

private:
    VlErrorCode FindEndRecord(u64* endOffset);
    VlErrorCode FindSelfExtractorPrefix(u64 directoryOffsetField, bool haveDirectoryOffset);
    VlErrorCode FindFirstMemberByName(u16 nameLength);
    bool HasLocalSignatureAt(u64 pos, VlErrorCode* error);

    CFMap* m_archive;
    u8 m_open;
    u64 m_endPosition;  // just behind the end record's signature
    u64 m_archiveSize;
    u32 m_membersSeen;
    u32 m_entryCount;  // entries on this disk
    u64 m_directorySize;
    u64 m_directoryStart;  // where the directory ends - directory size
    u64 m_cursor;          // next central record; 0 before the first Next
    u8 m_damaged;
    u32 m_currentSize;
    ZipCentralHeader m_central;
    ZipLocalHeader m_local;
    u64 m_dataOffset;  // 0 = no member selected
    u64 m_prefix;      // bytes in front of the archive (self-extractors)
    // The archive stays mapped from the first extraction to the context's end,
    // so that members are not re-read from the start one by one.
    u8 m_holdsMap;
    FileByteReader m_reader;
    // The member decoders, with their tables and windows, for this archive.
    CZipDecoder m_decoder;
};

class CPackZip : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    // Rewriting archives is not built yet: 38.
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
