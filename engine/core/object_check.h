// The object test: the content test of one opened object. It classifies the
// object by the database's file-type table, decides whether and how much of
// it is tested (the whole object, or a head, a tail and an image-end area of
// a large one), and hands those byte ranges to the database's tests. Also
// the opener that makes a CFMap from an object name by the name's kind.
#pragma once

#include "object_name.h"
#include "packer.h"
#include "vl_errors.h"
#include "vl_types.h"

class CWork;

// Exports with C++ linkage (their arguments are engine classes).
#define VL_EXPORT_CXX __attribute__((visibility("default")))

// File-type table (the data of "i"): u32 count n, then n entries of 44
// bytes {u8 rule type, u8 signature length, u16, u32 class word, u32,
// u8 data[32]}, little-endian.
enum : u32 {
    FILE_ID_HEADER = 4,
    FILE_ID_ENTRY = 44,
    FILE_ID_DATA = 12,  // offset of the data in an entry
    FILE_ID_DATA_SIZE = 32,
    FILE_ID_EXTENSION_MAX = 31,  // characters of an extension that are compared
    FILE_RULE_EXT_CODE = 1,
    FILE_RULE_EXT_PATTERN = 2,
    FILE_RULE_SIGNATURE = 3,
    FILE_EXT_CODE_COM = 0x004D4F43,
    FILE_EXT_CODE_EXE = 0x00455845,
};

struct FileIdTable {
    const u8* data;
    u32 size;
    // Entries that lie wholly inside the table, whatever its count says.
    u32 EntryCount() const;
    const u8* Entry(u32 index) const { return data + FILE_ID_HEADER + index * FILE_ID_ENTRY; }
};

// The first four bytes of the upper-cased extension, zero-padded, as a
// little-endian word ("COM" is 0x004D4F43).
u32 FileExtensionCode(const char* extension);
// The extension by which an object is classified: the text after the last
// "." of the name's last path component, cut to 31 characters and
// upper-cased; empty when there is none.
CStr FileExtensionOf(const CStr& objectName);

// *flags := the object's class | (*flags & 0x1C00000).
void ClassifyFileType(CFMap& map, u32* flags, const FileIdTable& table);
// Fills the map's scan areas for a large object: head, tail and, for an EXE
// program whose image ends inside it, the area that ends at the image end.
void BuildScanAreas(CFMap& map, u32 classFlags, u32 pageSize, u32 limit);

// Opens the object that the name describes, by the kind of its last part.
int FMapOpenByKind(CFMap& map, const CObjectName& name);

// The test of an opened object (the body of the CFMap form of
// vlscanScanObject, without its exception handler).
int ScanMapObject(CWork* work, CFMap& map, u32 flags, u32* virusId);

// Tests one object's own bytes (no unpacking, no reports); flags keeps only
// 0x1C00000. 13 for a name that yields no object.
VL_EXPORT VlErrorCode vlscanScanReal(void* handle, const char* name, u32 flags, u32* virusId);
// The name argument is not used.
VL_EXPORT_CXX VlErrorCode vlscanScanObject(void* handle, const char* name, CObjectName& object, u32 flags,
                                           u32& virusId);
VL_EXPORT_CXX VlErrorCode vlscanScanObject(void* handle, const char* name, CFMap* map, u32 flags, u32& virusId);
