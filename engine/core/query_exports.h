// The query and settings exports: virus names, descriptions and flags,
// information about the database file, the database's settings records and
// data files, and the settings of a work handle (scan flags, the maximum
// test size for programs, the unpackers in use, exclusion patterns).
//
// Every export takes the handle first, except vlscanGetVpsInformation. A
// null handle answers 22 (the exports that answer a value answer 0). Texts
// go into the caller's buffer with their NUL only when their length is
// smaller than *size; otherwise nothing is written and the answer is 32.
#pragma once

#include "virus_record.h"
#include "vl_errors.h"
#include "vl_types.h"

// What vlscanGetVpsInformation fills (56 bytes).
struct VpsInformation {
    u32 info;        // the header's information word (offset 252)
    u32 version;     // the database version (offset 256)
    u32 size;        // the header's size term S (offset 388)
    char label[44];  // the version label (offset 241), at most 43 characters and a NUL
};
static_assert(sizeof(VpsInformation) == 56, "VpsInformation is 56 bytes");

// Characters of the label that vlscanGetVpsInformation copies at most.
enum : u32 { VPS_INFO_LABEL_MAX = 43 };

VL_EXPORT VlErrorCode vlscanGetVirusID(void* handle, const char* name, u32* id);
VL_EXPORT VlErrorCode vlscanGetVirusDetails(void* handle, u32 id, VirusInfoRecord* record);
VL_EXPORT VlErrorCode vlscanGetVirusDescription(void* handle, u32 id, bool useDefault, char* buffer, u32* size);
VL_EXPORT VlErrorCode vlscanGetVirusURL(void* handle, u32 id, bool useDefault, char* buffer, u32* size);
VL_EXPORT VlErrorCode vlscanGetVirusFlags(void* handle, u32 id, bool useDefault, u32* flags);
// Also notes the count on the handle: it is the room vlscanGetViruses
// relies on.
VL_EXPORT VlErrorCode vlscanGetVirusCount(void* handle, u32* count);
// Copies at most the count that vlscanGetVirusCount last answered on this
// handle; 32 (nothing copied) when the table has grown since.
VL_EXPORT VlErrorCode vlscanGetViruses(void* handle, VirusInfoRecord* records);
// Reads "400.vps" from the data directory anew; the record is left as it
// was on an error.
VL_EXPORT VlErrorCode vlscanGetVpsInformation(VpsInformation* info);
VL_EXPORT VlErrorCode vlscanGetIniRecord(void* handle, const char* key, char* buffer, u32* size);
VL_EXPORT VlErrorCode vlscanSetIniRecord(void* handle, const char* key, const char* value);
VL_EXPORT VlErrorCode vlscanGetExternModuleName(void* handle, const char* name, char* buffer, u32* size);
VL_EXPORT u32 vlscanGetScanFlags(void* handle);
VL_EXPORT VlErrorCode vlscanSetScanFlags(void* handle, u32 flags);
VL_EXPORT u32 vlscanSetMaxTestSize(void* handle, u32 size);
// 38 for a handle made without scanning (it has no unpacker set).
VL_EXPORT VlErrorCode vlscanSetPackersRestriction(void* handle, u32 mask);
VL_EXPORT VlErrorCode vlfilesSetExclude(void* handle, const char* patterns);

// The buffer rule of the text queries: 22 without buffer or size.
int CopyTextToBuffer(const char* text, u32 length, char* buffer, const u32* size);
