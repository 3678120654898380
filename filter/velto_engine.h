// The scanning engine as the filter sees it: the five entry points it binds
// by name from "libveltoengine.so", the callbacks it hands over and the
// records that cross the boundary. The program never links the engine, so
// everything here is declared as function-pointer types.
#pragma once

#include <cstdint>

typedef uint32_t VlErrorCode;

// Codes the scan decision reads.
enum : uint32_t {
  VL_ERR_OK = 0,
  VL_ERR_UNMONITORABLE = 42056,  // content that cannot be monitored (encrypted member)
  VL_ERR_ARCHIVE_FIRST = 42120,  // damaged containers: 42120 to 42140, both included
  VL_ERR_ARCHIVE_LAST = 42140,
};

// Scan flags and the packer mask the filter creates its handle with.
enum : uint32_t {
  VL_FILTER_PACKER_MASK = 2047,      // bits 0-10: mail, ZIP, ARJ, RAR, packed EXE, TAR, GZIP
  VL_FILTER_SCAN_FLAGS = 0x800000,   // objects of types the file-type table does not list too
  VL_FILTER_DEPTH = 32,
};

// One report of the engine: the object's full name, the virus identifier
// (0 when none), the result code, the flag byte (0 on an object's final
// result, 1 on every other report), the caller's context and the stop byte.
typedef int (*VlScanCallback)(const char *objectName, uint32_t virusId, uint32_t code, uint8_t flag,
                              void *context, uint8_t *stop);
// Asked whether an unpacked member goes into memory (true) or a temporary file.
typedef bool (*VlMemoryCallback)(bool acquire, uint32_t size, void *context);
// The 36-byte virus information record; the name is NUL-terminated within
// its 30 bytes.
struct VirusInfoRecord {
  char name[30];
  uint16_t type;
  uint32_t extra;
} __attribute__((packed));
static_assert(sizeof(VirusInfoRecord) == 36, "VirusInfoRecord is 36 bytes");

// Database-change notice (kind 1: names attached, kind 0: a name added);
// the filter passes none.
typedef int (*VpsChangeCallback)(uint16_t kind, const VirusInfoRecord *record, void *context);

// What vlscanGetVpsInformation fills (56 bytes).
struct VpsInformation {
  uint32_t info;     // the header's information word
  uint32_t version;  // shown as upper 24 bits in hex, "-", low byte in decimal
  uint32_t size;     // the header's size term
  char label[44];    // version label, NUL-terminated
};
static_assert(sizeof(VpsInformation) == 56, "VpsInformation is 56 bytes");

typedef VlErrorCode (*pfn_vlworkInitialize)(VpsChangeCallback changeCallback, bool scanning,
                                            uint32_t packerMask, uint32_t scanFlags, uint32_t depth,
                                            VlScanCallback callback, VlMemoryCallback memoryCallback,
                                            void *context, void **handle);
typedef VlErrorCode (*pfn_vlfilesScanReal)(void *handle, const char *target, void *context,
                                           uint8_t descend);
typedef VlErrorCode (*pfn_vlworkClose)(void *handle);
typedef VlErrorCode (*pfn_vlscanGetVirusDetails)(void *handle, uint32_t virusId,
                                                 VirusInfoRecord *record);
typedef VlErrorCode (*pfn_vlscanGetVpsInformation)(VpsInformation *info);

// The record the filter passes through the engine to its callback.
enum { SCAN_CLEAN = 0, SCAN_VIRUS = 1, SCAN_ERROR = 2, SCAN_WARNING = 3 };
struct scan_context {
  void *handle;  // the work handle, for name look-ups
  int status;    // SCAN_CLEAN, SCAN_VIRUS, SCAN_ERROR or SCAN_WARNING
  char text[1012];
};
