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

enum : u32 {
    VL_ERR_OK = 0,              // success; with a virus identifier: infected
    // System error numbers the engine also produces itself.
    VL_ERR_NO_ENTRY = 2,        // a path, identifier, name, text, record or data file not found
    VL_ERR_IO = 5,              // short write or other input/output failure
    VL_ERR_NO_MEMORY = 12,      // memory exhausted (also a caught allocation failure)
    VL_ERR_ACCESS = 13,         // a scanned name yields no object; container not in alternative mode
    VL_ERR_INVALID = 22,        // bad argument; an unparsable object name; Identify: not this format
    VL_ERR_NO_SPACE = 28,       // no space left on a device
    VL_ERR_NOT_SUPPORTED = 38,  // not supported or not available
    // Engine codes below 1000.
    VL_ERR_NO_OBJECT = 20,       // no valid object in a scan target; directory cannot be opened
    VL_ERR_BUFFER_SMALL = 32,    // the caller's buffer is too small; no spare name place left
    VL_ERR_END_OF_DATA = 200,    // a read past the end of a file object
    VL_ERR_SHORT_READ = 201,     // fewer bytes read than asked
    VL_ERR_NO_MORE = 202,        // no more members or directory entries (ends a loop, never reported)
    VL_ERR_TIMEOUT = 203,        // a wait for a lock or event timed out
    VL_ERR_NOT_REMOVED = 204,    // container not open for writing: a member cannot be added or removed
    VL_ERR_ZIP_END_MISSING = 205,  // a ZIP archive's end record is missing while a member is removed
    VL_ERR_CREATE_FAILED = 206,  // a new GZIP or BZIP2 stream cannot be created
    VL_ERR_RAR_CREATE = 207,     // the RAR kit cannot create a member's output
    // Engine codes from 42000 (0xA410) up.
    VL_ERR_AUTOMATON = 42000,       // the pattern automata cannot be built
    VL_ERR_EXCEPTION = 42003,       // an exception reached a catch-all handler
    VL_ERR_SPECIAL_FILE = 42006,    // a block device to be opened while devices are not allowed
    VL_ERR_NOT_ARCHIVE = 42010,     // no unpacker recognises the container of a member operation
    VL_ERR_ABORTED = 42011,         // the callback stopped the scan before a content test
    VL_ERR_NOT_TESTED = 42016,      // type not in the file-type table: not tested, counts as success
    VL_ERR_EXCLUDED = 42019,        // the object matches an exclusion pattern
    VL_ERR_DB_CORRUPT = 42040,      // "400.vps" does not expand or its layout is damaged
    VL_ERR_UNPACK_UNKNOWN = 42050,  // a RAR kit error without a code of its own
    VL_ERR_UNKNOWN_METHOD = 42051,  // an LHA method the unpacker does not offer
    VL_ERR_UNPACK_FAILED = 42052,   // a member's temporary file cannot be prepared
    VL_ERR_METHOD_SKIPPED = 42053,  // an ARC method above 9 ends the listing; the member loop goes on
    VL_ERR_EXEC_NOTHING = 42054,    // packed executable: stub not unpacked, or its decoder failed
    VL_ERR_UNMONITORABLE = 42056,   // content that cannot be monitored (an encrypted member)
    VL_ERR_TEMP_NO_MEMORY = 42057,  // a member's temporary file: no memory
    VL_ERR_TEMP_NO_SPACE = 42058,   // a member's temporary file: no space for its size
    VL_ERR_ARCHIVE_EMPTIED = 42059, // removing the member means removing the whole file
    VL_ERR_NOT_REPAIRED = 42060,    // a repair did not succeed
    VL_ERR_REPAIRED = 42061,        // the object was repaired
    VL_ERR_POLY_ROUTINE = 42101,    // a polymorphic-test routine answered an error
    VL_ERR_MACRO_ENGINE = 42103,    // the macro-test module reported an error and no virus
    // Damaged containers: 42120 to 42140, both ends included.
    VL_ERR_ARJ_DATA = 42120,
    VL_ERR_ZIP_DATA = 42125,
    VL_ERR_RAR_DATA = 42126,
    VL_ERR_TAR_TRUNCATED = 42128,  // a member runs past the end, or a read or write of the archive fails
    VL_ERR_GZ_DATA = 42129,
    VL_ERR_BZIP2_DATA = 42130,
    VL_ERR_ARC_DATA = 42133,
    VL_ERR_LHA_DATA = 42135,
    VL_ERR_ARCHIVE_FIRST = 42120,
    VL_ERR_ARCHIVE_LAST = 42140,
};

// True for every code of the damaged-container range (both ends included);
// the filter program reports all of them as a corrupted archive.
inline bool VlIsArchiveError(u32 code) { return code >= VL_ERR_ARCHIVE_FIRST && code <= VL_ERR_ARCHIVE_LAST; }

// An object of an unlisted type that was not tested still ends its scan
// successfully.
inline bool VlCountsAsSuccess(u32 code) { return code == VL_ERR_OK || code == VL_ERR_NOT_TESTED; }

// Bits of a work handle's scan-flag word and of a content test's flag word.
enum : u32 {
    SCAN_F_NESTING_ARG = 0x10000,       // the callback also receives the nesting level
    SCAN_F_CLEANUP_ON_CLOSE = 0x20000,  // closing the handle runs the global clean-up when only the loader set is left
    SCAN_F_NO_MACRO_POLY = 0x100000,    // test word: skip macro and polymorphic tests; handle word: no gain after a find
    SCAN_F_NO_STANDARD = 0x200000,      // test word: skip the pattern test
    SCAN_F_WHOLE_OBJECT = 0x400000,     // no scan areas: large objects are tested whole
    SCAN_F_ALL_TYPES = 0x800000,        // objects of unlisted types are tested too
    SCAN_F_ALL_PATTERNS = 0x1000000,    // every pattern record kind, both polymorphic passes
    SCAN_F_NO_DATABASE = 0x2000000,     // the handle opens no database set; its tests answer 38
    SCAN_F_OPEN_OPTION = 0x4000000,     // block devices are opened as files, device entries scanned
    // The bits of the handle's word that a content test keeps.
    SCAN_F_TEST_MASK = SCAN_F_WHOLE_OBJECT | SCAN_F_ALL_TYPES | SCAN_F_ALL_PATTERNS,
    // What a handle's word gains after its first find (unless SCAN_F_NO_MACRO_POLY).
    SCAN_F_GAIN_AFTER_FIND = SCAN_F_ALL_PATTERNS | SCAN_F_WHOLE_OBJECT,
};

// Object classes: exactly one is added to a content test's word. The first
// shares its value with SCAN_F_OPEN_OPTION; it lives only in a test's word,
// the scan flag only in a handle's word.
enum : u32 {
    FILE_CLASS_MAP_OPTION4 = 0x4000000,   // a process-memory object
    FILE_CLASS_MAP_OPTION0 = 0x8000000,   // a 512-byte boot record or boot sector
    FILE_CLASS_UNKNOWN = 0x10000000,      // no entry of the file-type table matched
    FILE_CLASS_COM = 0x20000000,          // a DOS program without an "MZ" or "ZM" header
    FILE_CLASS_EXE = 0x40000000,          // a program with an "MZ" or "ZM" header
};
