// Reader of the virus database "400.vps": expansion of the file into one
// image, the split of the image into its eleven sections, and bounded walks
// over the section layouts that the simple database objects parse.
//
// Every count, offset and size in the file is checked against the buffer it
// describes before it is used: a damaged file answers 42040 and nothing is
// read or written outside the buffers.
#pragma once

#include "vl_errors.h"
#include "vl_types.h"
#include "vps_format.h"

// One section as handed to a database object's Create: its bytes and their
// number. The buffer behind data is 16 bytes longer than size and those
// bytes are zero, but no walk relies on them: every walk stops at size.
struct VpsSection {
    const u8* data;
    u32 size;
};

// Reads the file at path and expands it. On success *image receives a
// buffer of S + 1024 bytes (S = the header word at 388) with the 652 header
// bytes at its front, the expanded body behind them and zeros after that,
// and *length receives S + 1024. With image or length null the file is
// only checked (expanded and discarded). Answers the open error (2 for a
// missing file), 12 when a buffer cannot be had, and 42040 for a file
// shorter than the header, an S above VPS_MAX_BODY_SIZE, or a body that is
// not a zlib stream or expands to more than S + 372 bytes.
int ReadVpsFile(const char* path, u8** image, u32* length);

// Clears an image from ReadVpsFile to zeros and frees it (null is ignored).
void VpsFreeImage(u8* image, u32 length);

// Little-endian u32 of the image at offset; the caller keeps offset + 4
// inside the header.
u32 VpsHeaderWord(const u8* image, u32 offset);

// The version label (the NUL-terminated text at the odd offset 241, bounded
// by the header) into out; 32 when it does not fit with its NUL, 22 for a
// null argument or size 0.
int VpsCopyLabel(const u8* image, char* out, u32 size);

// The eleven sections of one image, each in a buffer of its own.
struct VpsSections {
    u8* data[VPS_SECTION_COUNT];  // null: absent (directory size 0)
    u32 size[VPS_SECTION_COUNT];
    u32 sizeHint;  // header word 236, for the pattern test

    // The section in the form Create takes it; null when absent.
    const VpsSection* Get(u32 index, VpsSection& slot) const;
};

// Empties a VpsSections (every section absent).
void VpsClearSections(VpsSections* sections);

// Copies every present section of the image into a buffer of size + 16
// cleared bytes and checks the layouts of sections 2 and 4 to 10. Answers
// 0; 12 when a buffer cannot be had; 42040 when a directory entry does not
// lie inside the image (offset + size > length, counted in 64 bits) or a
// layout runs past its section. On failure nothing is left allocated.
int VpsSplitImage(const u8* image, u32 length, VpsSections* out);

// Clears every section buffer to zeros and frees it.
void VpsFreeSections(VpsSections* sections);

// --- Section layouts ------------------------------------------------------------

// String list (sections 6, 7) and keyed text list (4, 5, 8, 9): u32 count,
// then count NUL-terminated strings back to back. 42040 when the section is
// shorter than its count word or a string's NUL is not inside it.
int VpsCheckStringList(const u8* data, u32 size);

// Module table (2): u32 count, count entries of 72 bytes {u32 image offset,
// u32, char name[64]}. 42040 when the table runs past the section, an image
// offset is not inside the section or a name has no NUL in its 64 bytes.
int VpsCheckModuleTable(const u8* data, u32 size);

// Data-file list (10): u32 count, then entries {char name[520], u32 size,
// size bytes}, the next 524 + size bytes after the start of this one.
// 42040 when an entry or its content runs past the section or a name has
// no NUL in its 520 bytes.
int VpsCheckDataFileList(const u8* data, u32 size);

// One module-table entry of a checked table; false for an index past the
// count.
bool VpsGetModuleEntry(const VpsSection& section, u32 index, u32* imageOffset, u32* secondWord, const char** name);

// Calls fn(const char* text, u32 length) for every string of a string or
// keyed list, in order. 42040 (after the entries before the fault) when the layout runs
// past the section; an absent section has no strings.
template <typename Fn>
int VpsForEachString(const VpsSection* section, Fn fn)
{
    if (!section || !section->data)
        return 0;
    const u8* p = section->data;
    const u32 size = section->size;
    if (size < 4)
        return VL_ERR_DB_CORRUPT;
    const u32 count = static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
                      (static_cast<u32>(p[3]) << 24);
    u32 pos = 4;
    for (u32 i = 0; i < count; ++i) {
        u32 end = pos;
        while (end < size && p[end] != 0)
            ++end;
        if (end >= size)
            return VL_ERR_DB_CORRUPT;
        fn(reinterpret_cast<const char*>(p + pos), end - pos);
        pos = end + 1;
    }
    return 0;
}

// Calls fn(const char* name, const u8* content, u32 contentSize) for every
// entry of a data-file list, in order. 42040 (after the entries before the fault) when the
// layout runs past the section.
template <typename Fn>
int VpsForEachDataFile(const VpsSection* section, Fn fn)
{
    if (!section || !section->data)
        return 0;
    const u8* p = section->data;
    const u64 size = section->size;
    if (size < 4)
        return VL_ERR_DB_CORRUPT;
    auto word = [p](u64 at) {
        return static_cast<u32>(p[at]) | (static_cast<u32>(p[at + 1]) << 8) | (static_cast<u32>(p[at + 2]) << 16) |
               (static_cast<u32>(p[at + 3]) << 24);
    };
    const u32 count = word(0);
    u64 pos = 4;
    for (u32 i = 0; i < count; ++i) {
        if (pos + VPS_DATAFILE_NAME + 4 > size)
            return VL_ERR_DB_CORRUPT;
        const u8* name = p + pos;
        u32 nameLength = 0;
        while (nameLength < VPS_DATAFILE_NAME && name[nameLength] != 0)
            ++nameLength;
        if (nameLength == VPS_DATAFILE_NAME)
            return VL_ERR_DB_CORRUPT;
        const u32 contentSize = word(pos + VPS_DATAFILE_NAME);
        const u64 content = pos + VPS_DATAFILE_NAME + 4;
        if (content + contentSize > size)
            return VL_ERR_DB_CORRUPT;
        fn(reinterpret_cast<const char*>(name), p + content, contentSize);
        pos = content + contentSize;
    }
    return 0;
}
