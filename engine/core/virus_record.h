// The 36-byte virus information record and the virus identifier computed
// from it. The database compiler and the engine's name table use this one
// packing routine, so an identifier written into the database is the one the
// engine computes at run time.
#pragma once

#include "vl_types.h"

#pragma pack(push, 1)
struct VirusInfoRecord {
    char name[30];  // NUL-terminated, zero-padded
    u16 typeWord;   // low byte the type, high byte the subtype; 0 = no virus
    u32 extra;      // flags from "v", bit 31 for a link in "u", 1 for macro reports
};
#pragma pack(pop)
static_assert(sizeof(VirusInfoRecord) == 36, "VirusInfoRecord is 36 bytes");

enum : u32 {
    VIRUS_NAME_MAX = 29,  // characters before the NUL
    VIRUS_ID_CRC_INIT = 0x4F3D810A,
};

// Clears the record (all 36 bytes).
void VirusRecordClear(VirusInfoRecord* record);

// Clears the record and fills it from (type, subtype, name, extra). A name
// longer than VIRUS_NAME_MAX characters is cut; the answer tells whether the
// whole name fitted.
bool VirusRecordFill(VirusInfoRecord* record, u8 type, u8 subtype, const char* name, u32 extra = 0);

// True when the record names a virus (its type word is not 0).
inline bool VirusRecordFound(const VirusInfoRecord& record) { return record.typeWord != 0; }

// The virus identifier: CRC-32 in mode 0 (initial value 0x4F3D810A, reflected
// polynomial 0xEDB88320, no final inversion) over the 36 record bytes.
u32 VirusRecordId(const VirusInfoRecord& record);

// The same checksum over any byte range (the record's bytes in the database).
u32 VirusIdChecksum(const void* data, u32 length);
