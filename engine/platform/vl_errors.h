// The engine's one result space and the scan-flag vocabulary.
//
// Every export and internal operation answers a VlErrorCode (0 = success).
// System error numbers pass through unchanged (so 2, 5, 12, 13, 20, 22, 28,
// 32 and 38 also read as ENOENT, EIO, ENOMEM, EACCES, ENOTDIR, EINVAL,
// ENOSPC, EPIPE and ENOSYS); the engine's own codes are listed here. A found
// virus is never a code: it is a non-zero virus identifier beside code 0.
#pragma once

#include "vl_types.h"

typedef u32 VlErrorCode;

constexpr u32 VL_ERR_OK = 0;  // success; with a virus identifier: infected
// System error numbers the engine also produces itself.
constexpr u32 VL_ERR_NO_ENTRY = 2;        // a path, identifier, name, text, record or data file not found
constexpr u32 VL_ERR_IO = 5;              // short write or other input/output failure
constexpr u32 VL_ERR_NO_MEMORY = 12;      // memory exhausted (also a caught allocation failure)
constexpr u32 VL_ERR_ACCESS = 13;         // a scanned name yields no object; container not in alternative mode
constexpr u32 VL_ERR_INVALID = 22;        // bad argument; an unparsable object name; Identify: not this format
constexpr u32 VL_ERR_NO_SPACE = 28;       // no space left on a device
constexpr u32 VL_ERR_NOT_SUPPORTED = 38;  // not supported or not available
// Engine codes below 1000.
constexpr u32 VL_ERR_NO_OBJECT = 20;         // no valid object in a scan target; directory cannot be opened
constexpr u32 VL_ERR_BUFFER_SMALL = 32;      // the caller's buffer is too small; no spare name place left
constexpr u32 VL_ERR_END_OF_DATA = 200;      // a read past the end of a file object
constexpr u32 VL_ERR_SHORT_READ = 201;       // fewer bytes read than asked
constexpr u32 VL_ERR_NO_MORE = 202;          // no more members or directory entries (ends a loop, never reported)
constexpr u32 VL_ERR_TIMEOUT = 203;          // a wait for a lock or event timed out
constexpr u32 VL_ERR_NOT_REMOVED = 204;      // container not open for writing: a member cannot be added or removed
constexpr u32 VL_ERR_ZIP_END_MISSING = 205;  // a ZIP archive's end record is missing while a member is removed
constexpr u32 VL_ERR_CREATE_FAILED = 206;    // a new GZIP or BZIP2 stream cannot be created
constexpr u32 VL_ERR_RAR_CREATE = 207;       // the RAR kit cannot create a member's output
// Engine codes from 42000 (0xA410) up.
constexpr u32 VL_ERR_AUTOMATON = 42000;        // the pattern automata cannot be built
constexpr u32 VL_ERR_EXCEPTION = 42003;        // an exception reached a catch-all handler
constexpr u32 VL_ERR_SPECIAL_FILE = 42006;     // a block device to be opened while devices are not allowed
constexpr u32 VL_ERR_NOT_ARCHIVE = 42010;      // no unpacker recognises the container of a member operation
constexpr u32 VL_ERR_ABORTED = 42011;          // the callback stopped the scan before a content test
constexpr u32 VL_ERR_NOT_TESTED = 42016;       // type not in the file-type table: not tested, counts as success
constexpr u32 VL_ERR_EXCLUDED = 42019;         // the object matches an exclusion pattern
constexpr u32 VL_ERR_DB_CORRUPT = 42040;       // "400.vps" does not expand or its layout is damaged
constexpr u32 VL_ERR_UNPACK_UNKNOWN = 42050;   // a RAR kit error without a code of its own
constexpr u32 VL_ERR_UNKNOWN_METHOD = 42051;   // an LHA method the unpacker does not offer
constexpr u32 VL_ERR_UNPACK_FAILED = 42052;    // a member's temporary file cannot be prepared
constexpr u32 VL_ERR_METHOD_SKIPPED = 42053;   // an ARC method above 9 ends the listing; the member loop goes on
constexpr u32 VL_ERR_EXEC_NOTHING = 42054;     // packed executable: stub not unpacked, or its decoder failed
constexpr u32 VL_ERR_UNMONITORABLE = 42056;    // content that cannot be monitored (an encrypted member)
constexpr u32 VL_ERR_TEMP_NO_MEMORY = 42057;   // a member's temporary file: no memory
constexpr u32 VL_ERR_TEMP_NO_SPACE = 42058;    // a member's temporary file: no space for its size
constexpr u32 VL_ERR_ARCHIVE_EMPTIED = 42059;  // removing the member means removing the whole file
constexpr u32 VL_ERR_NOT_REPAIRED = 42060;     // a repair did not succeed
constexpr u32 VL_ERR_REPAIRED = 42061;         // the object was repaired
constexpr u32 VL_ERR_POLY_ROUTINE = 42101;     // a polymorphic-test routine answered an error
constexpr u32 VL_ERR_MACRO_ENGINE = 42103;     // the macro-test module reported an error and no virus
// Damaged containers: 42120 to 42140, both ends included.
constexpr u32 VL_ERR_ARJ_DATA = 42120;
constexpr u32 VL_ERR_ZIP_DATA = 42125;
constexpr u32 VL_ERR_RAR_DATA = 42126;
constexpr u32 VL_ERR_TAR_TRUNCATED = 42128;  // a member runs past the end, or a read or write of the archive fails
constexpr u32 VL_ERR_GZ_DATA = 42129;
constexpr u32 VL_ERR_BZIP2_DATA = 42130;
constexpr u32 VL_ERR_ARC_DATA = 42133;
constexpr u32 VL_ERR_LHA_DATA = 42135;
constexpr u32 VL_ERR_ARCHIVE_FIRST = 42120;
constexpr u32 VL_ERR_ARCHIVE_LAST = 42140;

// True for every code of the damaged-container range (both ends included);
// the filter program reports all of them as a corrupted archive.
inline bool VlIsArchiveError(u32 code) { return code >= VL_ERR_ARCHIVE_FIRST && code <= VL_ERR_ARCHIVE_LAST; }

// An object of an unlisted type that was not tested still ends its scan
// successfully.
inline bool VlCountsAsSuccess(u32 code) { return code == VL_ERR_OK || code == VL_ERR_NOT_TESTED; }

// Bits of a work handle's scan-flag word and of a content test's flag word.
constexpr u32 SCAN_F_NESTING_ARG = 0x10000;  // the callback also receives the nesting level
constexpr u32 SCAN_F_CLEANUP_ON_CLOSE =
    0x20000;  // closing the handle runs the global clean-up when only the loader set is left
constexpr u32 SCAN_F_NO_MACRO_POLY =
    0x100000;  // test word: skip macro and polymorphic tests; handle word: no gain after a find
constexpr u32 SCAN_F_NO_STANDARD = 0x200000;    // test word: skip the pattern test
constexpr u32 SCAN_F_WHOLE_OBJECT = 0x400000;   // no scan areas: large objects are tested whole
constexpr u32 SCAN_F_ALL_TYPES = 0x800000;      // objects of unlisted types are tested too
constexpr u32 SCAN_F_ALL_PATTERNS = 0x1000000;  // every pattern record kind, both polymorphic passes
constexpr u32 SCAN_F_NO_DATABASE = 0x2000000;   // the handle opens no database set; its tests answer 38
constexpr u32 SCAN_F_OPEN_OPTION = 0x4000000;   // block devices are opened as files, device entries scanned
// The bits of the handle's word that a content test keeps.
constexpr u32 SCAN_F_TEST_MASK = SCAN_F_WHOLE_OBJECT | SCAN_F_ALL_TYPES | SCAN_F_ALL_PATTERNS;
// What a handle's word gains after its first find (unless SCAN_F_NO_MACRO_POLY).
constexpr u32 SCAN_F_GAIN_AFTER_FIND = SCAN_F_ALL_PATTERNS | SCAN_F_WHOLE_OBJECT;

// Object classes: exactly one is added to a content test's word. The first
// shares its value with SCAN_F_OPEN_OPTION; it lives only in a test's word,
// the scan flag only in a handle's word.
constexpr u32 FILE_CLASS_MAP_OPTION4 = 0x4000000;  // a process-memory object
constexpr u32 FILE_CLASS_MAP_OPTION0 = 0x8000000;  // a 512-byte boot record or boot sector
constexpr u32 FILE_CLASS_UNKNOWN = 0x10000000;     // no entry of the file-type table matched
constexpr u32 FILE_CLASS_COM = 0x20000000;         // a DOS program without an "MZ" or "ZM" header
constexpr u32 FILE_CLASS_EXE = 0x40000000;         // a program with an "MZ" or "ZM" header
