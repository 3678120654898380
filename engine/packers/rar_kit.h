// The RAR extraction kit: the four calls and three accessors the RAR
// unpacker drives. Our own block walker reads every header (signature,
// main header, file headers with 64-bit sizes, absolute header offsets,
// header CRCs); libunarr only decodes entry data, kept in step with the
// walker by the header offsets. Self-extractor prefixes and RAR5 archives
// are found here; RAR5 content is not decoded.
#pragma once

#include "vl_types.h"

// Kit result codes.
enum : u32 {
    RAR_KIT_OK = 0,
    RAR_KIT_END_ARCHIVE = 10,
    RAR_KIT_NO_MEMORY = 11,
    RAR_KIT_BAD_DATA = 12,
    RAR_KIT_BAD_ARCHIVE = 13,
    RAR_KIT_UNKNOWN_FORMAT = 14,
    RAR_KIT_EOPEN = 15,
    RAR_KIT_ECREATE = 16,
    RAR_KIT_ECLOSE = 17,
    RAR_KIT_EREAD = 18,
    RAR_KIT_EWRITE = 19,
    RAR_KIT_SMALL_BUF = 20,
    RAR_KIT_UNKNOWN = 21,
    RAR_KIT_ENCRYPTED = 22,
};

enum : u32 {
    RAR_OM_LIST = 0,
    RAR_OM_EXTRACT = 1,
    RAR_SKIP = 0,
    RAR_EXTRACT = 2,
};

// Entry flags.
enum : u32 {
    RAR_ENTRY_SPLIT_BEFORE = 0x01,
    RAR_ENTRY_SPLIT_AFTER = 0x02,
    RAR_ENTRY_ENCRYPTED = 0x04,
    RAR_ENTRY_SOLID = 0x10,
    RAR_ENTRY_DIRECTORY = 0xE0,
    RAR_ENTRY_LARGE = 0x100,
    RAR_ENTRY_UNICODE = 0x200,
};

struct RarOpenArchiveData {
    const char* arcName;  // read during OpenRarArchive only
    u32 openMode;
    u32 openResult;
    char* cmtBuf;
    u32 cmtBufSize;
    u32 cmtSize;
    u32 cmtState;
    // An archive held in memory: its bytes (kept alive by the caller until
    // CloseRarArchive) and size; null to open arcName.
    const u8* arcData;
    u64 arcDataSize;
};

struct RarHeaderData {
    char arcName[260];
    char fileName[260];
    u32 flags;
    u32 packSize;
    u32 unpSize;
    u32 hostOS;
    u32 fileCRC;
    u32 fileTime;
    u32 unpVer;
    u32 method;
    u32 fileAttr;
    char* cmtBuf;
    u32 cmtBufSize;
    u32 cmtSize;
    u32 cmtState;
    // The high words of the sizes (flag 0x100).
    u32 packSizeHigh;
    u32 unpSizeHigh;
};

struct RarKit;

// Where a RAR signature that the kit accepts begins in data: at 0, or for
// a program ("MZ"/"ZM") the first hit from offset 5 below the search limit
// (size - 8 under 0x20000 bytes, else 0x1FFF8). A RAR 2.x/3.x signature
// counts as it is; a RAR5 one only with a valid main header behind it.
// *rar5 (when given) tells which was found.
bool RarFindSignature(const u8* data, u64 size, u64* offset, bool* rar5);

// A handle, or null with data->openResult set (15: the file cannot be
// opened; 13: no archive with a valid main header; 11: no memory).
RarKit* OpenRarArchive(RarOpenArchiveData* data, bool shared, bool update);
// 0 and the record filled for the next entry (directories included); 10 at
// the end block or the end of the file; 13 for a damaged block; 22 when the
// headers are encrypted or the archive is RAR5.
u32 ReadRarHeader(RarKit* kit, RarHeaderData* header);
// op 0 skips the current entry (decoding it into scratch in a solid archive,
// so the decoder stays in step; 22 and the listing ended when such an entry
// exceeds the member cap), op 2 decodes it into destName (created with
// O_TRUNC|O_NOFOLLOW). 22 for what cannot be decoded (encrypted, split,
// unpacking version, 4 GiB or more); 12 for bad data or a CRC mismatch; 13
// when the decoder is out of step with the walker; 16 or 19 for the file.
u32 ProcessRarEntry(RarKit* kit, u32 op, const char* destDir, const char* destName);
void CloseRarArchive(RarKit* kit);
// The length of a self-extractor prefix in front of the signature.
u32 RarGetArchiveValue(RarKit* kit);
// The absolute file offset of the header read last.
u64 RarGetHeaderOffset(RarKit* kit);
// 1 when the archive is solid.
u8 RarGetArchiveFlag(RarKit* kit);
