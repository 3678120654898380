// The ZIP unpacker: recognition of plain archives, DOS self-extractors and
// archives behind other bytes, the member listing from the central
// directories (and, where no directory names a member, from the local
// headers), and extraction with the engine's own decoders and a CRC-32 check.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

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
    // its uncompressed size. Members of every central directory found come
    // first, then members that only a walk over the local headers finds;
    // each local header is listed once. A damaged member (42125) does not
    // end the listing.
    VlErrorCode Next(CStr& name, u32* size);
    // Decodes the selected member into buffer, which holds capacity bytes.
    VlErrorCode Extract(u8* buffer, u32 capacity);

    // Copies the fixed part of a record (the bytes behind its signature).
    void ReadCentralHeader(const u8* record);
    void ReadLocalHeader(const u8* record);

    u32 GetCurrentSize() const { return m_currentSize; }
    // The whole stored name (folders included) of the member Next listed
    // last, which the member operations remove and replace by.
    const std::string& GetStoredName() const { return m_storedName; }
    u64 GetPrefix() const { return m_prefix; }
    u64 GetDataOffset() const { return m_dataOffset; }
    bool IsDamaged() const { return m_damaged != 0; }
    const ZipCentralHeader& GetCentral() const { return m_central; }
    const ZipLocalHeader& GetLocal() const { return m_local; }

    // How many central directories the listing reads, and whether the
    // members are found by walking the local headers alone.
    u32 GetDirectoryCount() const { return static_cast<u32>(m_directories.size()); }
    bool IsWalkOnly() const { return m_walkOnly != 0; }

private:
    // One central directory: where its records begin, how many it counts,
    // and the bytes in front of the archive it belongs to.
    struct Directory {
        u64 start;
        u64 prefix;
        u32 entries;
    };
    enum Phase : u8 { PHASE_DIRECTORY, PHASE_WALK, PHASE_ENCRYPTED, PHASE_DONE };

    VlErrorCode FindSelfExtractorPrefix(u64 directoryOffsetField, bool haveDirectoryOffset);
    VlErrorCode FindFirstMemberByName(u16 nameLength);
    bool HasLocalSignatureAt(u64 pos, VlErrorCode* error);
    void FindEarlierArchives(u64 before);
    void SelectDirectory(size_t index);
    VlErrorCode NextFromDirectory(CStr& name, u32* size);
    VlErrorCode NextFromWalk(CStr& name, u32* size);
    VlErrorCode SetName(const std::string& rawName, CStr& name);
    // Lists the member whose local header is at pos (its data ending at
    // dataEnd) once: false when it was listed before.
    bool FirstListing(u64 pos, u64 dataEnd);
    // Counts a member that only the extra readings find against the scan
    // budget: false once past it.
    bool WithinBudget(u32 size);
    // Selects the member in m_central (sizes, method, flags) whose data begin
    // at dataOffset, and answers what Next answers for it.
    VlErrorCode Select(u64 dataOffset, u32* size);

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
    u8 m_selfExtractor;  // the object begins with "MZ"
    u8 m_walkOnly;       // no central directory: the local headers are walked
    u8 m_moreArchives;   // more archives glued together than are read
    u8 m_phase;
    u8 m_budgetReported;
    std::vector<Directory> m_directories;
    size_t m_directoryIndex;
    // Local headers still to walk from, and the walk's next header.
    std::vector<u64> m_walkStarts;
    u64 m_walkPos;
    u8 m_walking;
    u8 m_walkEnded;  // the walk stepped over an end record last
    u64 m_walkSteps;
    // The local headers listed so far (absolute positions), each with the
    // end of its data.
    std::unordered_map<u64, u64> m_listed;
    // The name of the first local header, for the report on an archive whose
    // directory is encrypted.
    std::string m_firstLocalName;
    std::string m_storedName;
    u32 m_extraMembers;
    u64 m_extraBytes;
    FileByteReader m_reader;
    // The member decoders, with their tables and windows, for this archive.
    CZipDecoder m_decoder;
};

class CPackZip : public CCommonPacker {
public:
    VlErrorCode Identify(CFMap& object) override;
    VlErrorCode Open(CFMap& archive, void** context) override;
    VlErrorCode Close(void* context) override;
    // secondName receives the member's whole stored name.
    VlErrorCode Next(void* context, CStr& name, CStr& secondName, u32* size) override;
    VlErrorCode Extract(void* context, void* buffer, u32* size) override;
    // Adding and removing members (pack_zip_rewrite.cpp). The archive file is
    // replaced by a new one beside it, by one rename, and left as it was on
    // every failure.
    VlErrorCode AddFile(const char* archivePath, const char* memberName, const char* sourcePath) override;
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override;
    VlErrorCode DeleteByPath(const char* archivePath, const char* memberName) override;
    VlErrorCode DeleteInMap(CFMap& archive, const char* memberName) override;
};
