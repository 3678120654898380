#include "virus_record.h"

#include <cstring>
#include <zlib.h>

void VirusRecordClear(VirusInfoRecord* record) { std::memset(record, 0, sizeof(*record)); }

bool VirusRecordFill(VirusInfoRecord* record, u8 type, u8 subtype, const char* name, u32 extra)
{
    VirusRecordClear(record);
    size_t n = name ? std::strlen(name) : 0;
    bool fits = n <= VIRUS_NAME_MAX;
    if (!fits)
        n = VIRUS_NAME_MAX;
    if (n)
        std::memcpy(record->name, name, n);
    record->typeWord = static_cast<u16>(subtype * 256 + type);
    record->extra = extra;
    return fits;
}

u32 VirusIdChecksum(const void* data, u32 length)
{
    // zlib's crc32 inverts on entry and on exit; starting from the inverted
    // initial value and inverting its answer gives the plain register.
    uLong crc =
        crc32(static_cast<uLong>(~VIRUS_ID_CRC_INIT & 0xFFFFFFFFu), static_cast<const Bytef*>(data), length);
    return static_cast<u32>(~crc);
}

u32 VirusRecordId(const VirusInfoRecord& record) { return VirusIdChecksum(&record, sizeof(record)); }
