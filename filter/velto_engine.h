// The scanning engine as the filter sees it: the public interface
// (veltoengine.h), the five entry points the filter binds by name from
// "libveltoengine.so" as function-pointer types, the codes and settings it
// reads, and the record it hands to its callback. The program never links
// the engine.
#pragma once

#include <cstdint>

#include "veltoengine.h"

// Codes the scan decision reads.
enum : uint32_t {
  VL_ERR_OK = 0,
  VL_ERR_UNMONITORABLE = 42056,  // content that cannot be monitored (encrypted member)
  VL_ERR_ARCHIVE_FIRST = 42120,  // damaged containers: 42120 to 42140, both included
  VL_ERR_ARCHIVE_LAST = 42140,
};

// Scan flags and the packer mask the filter creates its handle with.
enum : uint32_t {
  VL_FILTER_PACKER_MASK = 2047,     // bits 0-10: mail, ZIP, ARJ, RAR, packed EXE, TAR, GZIP
  VL_FILTER_SCAN_FLAGS = 0x800000,  // objects of types the file-type table does not list too
  VL_FILTER_DEPTH = 32,
};

// The entry points, typed from their declarations.
typedef decltype(&vlworkInitialize) pfn_vlworkInitialize;
typedef decltype(&vlfilesScanReal) pfn_vlfilesScanReal;
typedef decltype(&vlworkClose) pfn_vlworkClose;
typedef decltype(&vlscanGetVirusDetails) pfn_vlscanGetVirusDetails;
typedef decltype(&vlscanGetVpsInformation) pfn_vlscanGetVpsInformation;

// The record the filter passes through the engine to its callback.
enum { SCAN_CLEAN = 0, SCAN_VIRUS = 1, SCAN_ERROR = 2, SCAN_WARNING = 3 };
struct scan_context {
  void *handle;  // the work handle, for name look-ups
  int status;    // SCAN_CLEAN, SCAN_VIRUS, SCAN_ERROR or SCAN_WARNING
  char text[1012];
};
