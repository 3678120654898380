// The engine's one result space and the scan-flag vocabulary.
//
// Every export and internal operation answers a VlErrorCode (0 = success).
// System error numbers pass through unchanged; engine codes are listed here.
#pragma once

#include "vl_types.h"

typedef u32 VlErrorCode;

enum : u32 {
    VL_ERR_OK = 0, // success
    VL_ERR_NO_ENTRY = 2, // not found: a path that does not exist (also while an object name is parsed), a virus ...
    VL_ERR_IO = 5, // short write or other input/output failure of the platform layer
    VL_ERR_NO_MEMORY = 12, // memory exhausted: a work object, an unpacker set, an unpacker context, a database block
    VL_ERR_ACCESS = 13, // vlscanScanReal was given a name that yields no object
    VL_ERR_INVALID = 22, // bad argument: an object kind outside 1 to 9, a malformed "*AREA" target, a packer index ...
    VL_ERR_NO_SPACE = 28, // no space left on a device (platform layer)
    VL_ERR_NOT_SUPPORTED = 38, // not supported or not available: no scan callback, a handle without database ...
    VL_ERR_NO_OBJECT = 20, // vlfilesScanReal found no valid object in its target
    VL_ERR_BUFFER_SMALL = 32, // the caller's buffer cannot hold the answer and its terminating NUL
    VL_ERR_END_OF_DATA = 200, // a read past the end of a file object
    VL_ERR_SHORT_READ = 201, // fewer bytes read than asked
    VL_ERR_NO_MORE = 202, // no more members (Next) or no more directory entries
    VL_ERR_TIMEOUT = 203, // a wait for a lock or event timed out
    VL_ERR_NOT_REMOVED = 204, // a member cannot be added or removed because the container object is not open for writing
    VL_ERR_ZIP_END_MISSING = 205, // the end record of a ZIP archive is missing while a member is removed
    VL_ERR_CREATE_FAILED = 206, // a new GZIP or BZIP2 stream cannot be created while a member is added
    VL_ERR_RAR_CREATE = 207, // the RAR extraction kit cannot create a member's output
    VL_ERR_AUTOMATON = 42000, // the pattern automata cannot be built
    VL_ERR_EXCEPTION = 42003, // an exception reached a catch-all handler: vlworkInitialize, vlworkClose, vlfilesScanReal ...
    VL_ERR_SPECIAL_FILE = 42006, // a block device was to be opened while opening devices is not allowed
    VL_ERR_NOT_ARCHIVE = 42010, // no unpacker recognises the container of a member operation
    VL_ERR_ABORTED = 42011, // the scan was stopped (the callback set its stop byte) before an object's content test
    VL_ERR_NOT_TESTED = 42016, // the object's type is not in the file-type table and SCAN_F_ALL_TYPES is clear, so it was not ...
    VL_ERR_EXCLUDED = 42019, // the object matches an exclusion pattern and was not scanned (reported through the callback)
    VL_ERR_DB_CORRUPT = 42040, // the body of "400.vps" does not expand
    VL_ERR_UNPACK_UNKNOWN = 42050, // an error of the RAR extraction kit that has no code of its own
    VL_ERR_UNKNOWN_METHOD = 42051, // an LHA member compressed with a method that the unpacker does not offer
    VL_ERR_UNPACK_FAILED = 42052, // the temporary file for a member cannot be prepared (any error other than 12 and 28
    VL_ERR_METHOD_SKIPPED = 42053, // an ARC header names a method above 9: the ARC listing ends before that member
    VL_ERR_EXEC_NOTHING = 42054, // the packed-executable unpacker recognised a stub that it does not unpack, or its decoder failed
    VL_ERR_UNMONITORABLE = 42056, // content that cannot be monitored, such as an encrypted member
    VL_ERR_TEMP_NO_MEMORY = 42057, // the temporary file for a member cannot be prepared for lack of memory
    VL_ERR_TEMP_NO_SPACE = 42058, // the temporary file for a member cannot be given its size for lack of space
    VL_ERR_ARCHIVE_EMPTIED = 42059, // removing the member means removing the whole file (the packed-executable unpacker's answer to both removals; P
    VL_ERR_NOT_REPAIRED = 42060, // a repair did not succeed
    VL_ERR_REPAIRED = 42061, // the object was repaired
    VL_ERR_POLY_ROUTINE = 42101, // a polymorphic-test routine of the database answered an error
    VL_ERR_MACRO_ENGINE = 42103, // the macro-test module reported an error and no virus
    VL_ERR_ARJ_DATA = 42120, // damaged ARJ archive
    VL_ERR_ZIP_DATA = 42125, // damaged ZIP archive
    VL_ERR_RAR_DATA = 42126, // damaged RAR archive
    VL_ERR_TAR_TRUNCATED = 42128, // TAR: a member runs past the end, or a read or write of the archive or its temporary copy fails
    VL_ERR_GZ_DATA = 42129, // damaged gzip stream
    VL_ERR_BZIP2_DATA = 42130, // damaged bzip2 stream
    VL_ERR_ARC_DATA = 42133, // damaged ARC archive
    VL_ERR_LHA_DATA = 42135, // damaged LHA archive
    VL_ERR_ARCHIVE_FIRST = 42120, // first code of the damaged-container range
    VL_ERR_ARCHIVE_LAST = 42140,  // last code of the damaged-container range
};

inline bool VlIsArchiveError(u32 code) { return code >= VL_ERR_ARCHIVE_FIRST && code <= VL_ERR_ARCHIVE_LAST; }

// Bits of a work handle's scan-flag word and of a content test's flag word.
enum : u32 {
    SCAN_F_NESTING_ARG = 0x10000, // the scan callback receives the nesting level as an extra argument before the stop pointer
    SCAN_F_CLEANUP_ON_CLOSE = 0x20000, // closing the handle runs the global clean-up (vlworkCleanup) when only the loader set is left
    SCAN_F_NO_MACRO_POLY = 0x100000, // in a test's word: skip the macro and the polymorphic tests
    SCAN_F_NO_STANDARD = 0x200000, // in a test's word: skip the pattern test
    SCAN_F_WHOLE_OBJECT = 0x400000, // no scan areas: large objects are tested whole
    SCAN_F_ALL_TYPES = 0x800000, // objects whose type the file-type table does not list are tested too
    SCAN_F_ALL_PATTERNS = 0x1000000, // the pattern test asks for every record kind and both polymorphic passes run
    SCAN_F_NO_DATABASE = 0x2000000, // the handle opens no database set
    SCAN_F_OPEN_OPTION = 0x4000000, // devices are opened too: a block device is opened as a file instead of failing with 42006, and ...
    FILE_CLASS_MAP_OPTION4 = 0x4000000, // a process-memory object (its file object carries option bit 4)
    FILE_CLASS_MAP_OPTION0 = 0x8000000, // a 512-byte boot record or boot sector read from a disk or device (option bit 0)
    FILE_CLASS_UNKNOWN = 0x10000000, // no entry of the file-type table matched
    FILE_CLASS_COM = 0x20000000, // a DOS program without an "MZ" or "ZM" header
    FILE_CLASS_EXE = 0x40000000, // a program with an "MZ" or "ZM" header
    SCAN_F_TEST_MASK = 0x1C00000, // the bits of the handle's word that a content test keeps
};
