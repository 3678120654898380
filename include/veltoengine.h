/* veltoengine.h: the C interface of the scanning engine libveltoengine.so.
 *
 * Plain C (C11 or C++), for programs that link the library or bind its
 * entry points by name with dlsym. The library is built for 32-bit x86 only:
 * handles and the records below have their i386 sizes.
 *
 * Results. Every function answers a result code, 0 on success, except the
 * two that answer a value (vlscanGetScanFlags, vlscanSetMaxTestSize). A
 * found virus is not a code: it is a non-zero virus identifier beside
 * code 0. System error numbers pass through unchanged; the engine gives
 * these itself:
 *      2  not found (a path, identifier, name, text, settings record)
 *     12  out of memory
 *     13  a scanned name yields no object
 *     20  no valid object in a scan target; a directory cannot be opened
 *     22  a bad argument (a null handle, an unparsable object name)
 *     32  the caller's buffer is too small (nothing was written)
 *     38  not available (a handle made without scanning or without database)
 *  42003  an exception reached the engine's boundary
 *  42011  the callback stopped the scan before a content test
 *  42016  a type the file-type table does not list: not tested, success
 *  42019  the object matches an exclusion pattern
 *  42040  the database file "400.vps" is damaged
 *  42056  content that cannot be monitored (an encrypted member)
 *  42120 to 42140  a damaged container
 * The database file's own codes come from vlworkInitialize (2 when
 * "400.vps" is missing). VlErrorText (below) gives each code in words.
 *
 * Scan-flag bits named here: 0x10000 the callback takes the nesting level
 * (VlScanCallbackNested), 0x20000 closing the last handle frees the
 * database, 0x800000 objects of types the file-type table does not list are
 * tested too, 0x2000000 the handle opens no database.
 *
 * The engine also exports two C++ forms of vlscanScanObject that take its
 * own classes; they are not part of this interface.
 */
#ifndef VELTOENGINE_H
#define VELTOENGINE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define VELTOENGINE_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define VELTOENGINE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

typedef uint32_t VlErrorCode;

/* The records. The engine's own sources define the same two records; its
 * header check defines VELTOENGINE_ENGINE_RECORDS and pins the engine's
 * layout to the offsets asserted here. */
#ifndef VELTOENGINE_ENGINE_RECORDS
/* A virus information record (36 bytes): the name, NUL-terminated within
 * its 30 bytes; the type word (low byte the type, high byte the subtype;
 * 0 for no virus); the record's flags. */
typedef struct VirusInfoRecord {
    char name[30];
    uint16_t typeWord;
    uint32_t extra;
} __attribute__((packed)) VirusInfoRecord;
VELTOENGINE_STATIC_ASSERT(sizeof(VirusInfoRecord) == 36, "VirusInfoRecord is 36 bytes");
VELTOENGINE_STATIC_ASSERT(offsetof(VirusInfoRecord, typeWord) == 30 && offsetof(VirusInfoRecord, extra) == 32,
                          "VirusInfoRecord layout");

/* What vlscanGetVpsInformation fills (56 bytes). */
typedef struct VpsInformation {
    uint32_t info;    /* the database header's information word */
    uint32_t version; /* shown as the upper 24 bits in hex, "-", the low byte in decimal */
    uint32_t size;    /* the header's size term */
    char label[44];   /* the version label, NUL-terminated */
} VpsInformation;
VELTOENGINE_STATIC_ASSERT(sizeof(VpsInformation) == 56, "VpsInformation is 56 bytes");
VELTOENGINE_STATIC_ASSERT(offsetof(VpsInformation, version) == 4 && offsetof(VpsInformation, size) == 8 &&
                              offsetof(VpsInformation, label) == 12,
                          "VpsInformation layout");
#endif

/* The scan callback, called for every report of a scan:
 *   objectName  the object's full name (a member's name follows its
 *               container's);
 *   virusId     the virus identifier, 0 when none (vlscanGetVirusDetails
 *               names it);
 *   code        the result code of the report;
 *   flag        0 on an object's final result, 1 on every other report;
 *   context     the context given to vlfilesScanReal;
 *   level       (VlScanCallbackNested only, scan flag 0x10000) the nesting
 *               level, 0 for the named object, 1 for its members, ...;
 *   stop        set *stop non-zero to end the scan.
 * The answer matters only for the notice before a content test: non-zero
 * skips the test and becomes the object's result. */
typedef int (*VlScanCallback)(const char* objectName, uint32_t virusId, uint32_t code, uint8_t flag, void* context,
                              uint8_t* stop);
typedef int (*VlScanCallbackNested)(const char* objectName, uint32_t virusId, uint32_t code, uint8_t flag,
                                    void* context, uint32_t level, uint8_t* stop);
/* Asked (acquire true) before a member is unpacked whether it goes into a
 * memory block of size bytes (true) or a temporary file; called once with
 * acquire false after every true answer, when that member is done. */
typedef bool (*VlMemoryCallback)(bool acquire, uint32_t size, void* context);
/* Database changes: kind 1 (no record) when the name table was attached,
 * kind 0 with the record when a name was added. */
typedef int (*VpsChangeCallback)(uint16_t kind, const VirusInfoRecord* record, void* context);

/* ---- handles ------------------------------------------------------------- */

/* Creates a work handle into *handle. scanning false makes a handle for the
 * queries only. packerMask selects the unpackers (bit n: unpacker n),
 * depth bounds the nesting (0 or above 128: 32). 22 for a null handle
 * pointer or SCAN flag 0x2000000 without scanning; the database's code when
 * it cannot be loaded; 12 without memory. */
VlErrorCode vlworkInitialize(VpsChangeCallback changeCallback, bool scanning, uint32_t packerMask,
                             uint32_t scanFlags, uint32_t depth, VlScanCallback callback,
                             VlMemoryCallback memoryCallback, void* context, void** handle);
/* Closes a handle; a null handle answers 0. */
VlErrorCode vlworkClose(void* handle);
/* Stops the database reload and frees the process's databases. */
VlErrorCode vlworkCleanup(void);

/* ---- scanning ------------------------------------------------------------ */

/* Scans target (a path, a directory walked with descend non-zero, a
 * container and its members) and reports through the handle's callback
 * with context. The answer is the target's result; 22 for a null handle or
 * target. */
VlErrorCode vlfilesScanReal(void* handle, const char* target, void* context, uint8_t descend);
/* Tests one object's own bytes (no unpacking, no reports) into *virusId;
 * flags keeps only 0x1C00000. 13 for a name that yields no object. */
VlErrorCode vlscanScanReal(void* handle, const char* name, uint32_t flags, uint32_t* virusId);
/* Exclusion patterns, separated by ";": a matching object answers 42019. */
VlErrorCode vlfilesSetExclude(void* handle, const char* patterns);

/* ---- queries and settings ------------------------------------------------
 * A null handle answers 22 (the two that answer a value answer 0). A text
 * goes into buffer with its NUL only when its length is smaller than
 * *size; otherwise nothing is written and the answer is 32 (22 without
 * buffer or size). useDefault gives the database's default entry for an
 * identifier without one of its own. */

VlErrorCode vlscanGetVirusID(void* handle, const char* name, uint32_t* id);
/* 2 for an identifier the database does not know. */
VlErrorCode vlscanGetVirusDetails(void* handle, uint32_t id, VirusInfoRecord* record);
VlErrorCode vlscanGetVirusDescription(void* handle, uint32_t id, bool useDefault, char* buffer, uint32_t* size);
VlErrorCode vlscanGetVirusURL(void* handle, uint32_t id, bool useDefault, char* buffer, uint32_t* size);
VlErrorCode vlscanGetVirusFlags(void* handle, uint32_t id, bool useDefault, uint32_t* flags);
/* The number of records; it is the room vlscanGetViruses relies on. */
VlErrorCode vlscanGetVirusCount(void* handle, uint32_t* count);
/* Copies the records, at most the count vlscanGetVirusCount last answered
 * on this handle; 32 (nothing copied) when the table has grown since. */
VlErrorCode vlscanGetViruses(void* handle, VirusInfoRecord* records);
/* Reads "400.vps" from the data directory anew; the record is left as it
 * was on an error. */
VlErrorCode vlscanGetVpsInformation(VpsInformation* info);
/* The database's settings records ("key=value"). */
VlErrorCode vlscanGetIniRecord(void* handle, const char* key, char* buffer, uint32_t* size);
VlErrorCode vlscanSetIniRecord(void* handle, const char* key, const char* value);
/* The path where the database's data file of that name was written; 2 when
 * the database has no such file. */
VlErrorCode vlscanGetExternModuleName(void* handle, const char* name, char* buffer, uint32_t* size);
/* The handle's scan flags (0 for a null handle). */
uint32_t vlscanGetScanFlags(void* handle);
VlErrorCode vlscanSetScanFlags(void* handle, uint32_t flags);
/* Sets the largest part of a program that is tested (a size of 4 or less
 * changes nothing); answers the previous one (0 for a null handle). */
uint32_t vlscanSetMaxTestSize(void* handle, uint32_t size);
/* Restricts the unpackers to mask; 38 for a handle made without scanning. */
VlErrorCode vlscanSetPackersRestriction(void* handle, uint32_t mask);

/* ---- files and members ---------------------------------------------------
 * mode 0xFFFFFFFF lets the path decide: an existing regular file or block
 * device is a plain file, anything else names a member inside containers
 * (the archive's path, then the member path, parts joined by "/"); 0 means
 * a plain file, any other value a member. A member is removed or replaced
 * on a working copy beside its outermost archive, which replaces the
 * archive by one rename only when every level succeeded. */
typedef bool (*VlDeleteCallback)(bool, uint32_t, void*);
/* Removes the file or member; flags has no effect, the callback is kept
 * and never called. vlfilesDelete has no handle and mode 0xFFFFFFFF. */
VlErrorCode vlfilesDelete(const char* path, uint32_t flags, void* context, VlDeleteCallback callback);
VlErrorCode vlfilesDeleteEx(void* handle, const char* path, uint32_t flags, uint32_t mode, void* context,
                            VlDeleteCallback callback);
/* 0 for an existing regular file or block device, else 2. */
VlErrorCode vlfilesFileExists(const char* path);
/* Renames a plain file (18 across file systems, nothing copied); a member
 * is written to target and removed from its container. newName, when not
 * null, must hold 4096 bytes: it receives the source's name after the move
 * (for a member the archive path and, per level, a backslash and the
 * member's name), cut to 4095 bytes. */
VlErrorCode vlfilesMove(const char* source, const char* target);
VlErrorCode vlfilesMoveEx(void* handle, const char* source, const char* target, uint32_t mode, char* newName);
/* Repairs the file or member for virusId with the database's macro-test
 * module (options bits 0 and 1, bit 0x1000 of *virusFlags); 42061 when it
 * was repaired (a member is then written back), 42060 when not (nothing
 * changes). 22 for a null handle or virusFlags. */
VlErrorCode vlscanRepairEx(void* handle, const char* name, uint32_t virusId, uint32_t options,
                           uint32_t* virusFlags, uint32_t mode);
VlErrorCode vlscanRepair(void* handle, const char* name, uint32_t virusId, uint32_t options, uint32_t* virusFlags);
/* The handle's counters since it was made: objects opened, directories and
 * bytes; objects tested and tests with an error. 22 for a null handle or
 * pointer. */
VlErrorCode vlfilesGetStatistics(void* handle, uint64_t* objects, uint64_t* directories, uint64_t* bytes);
VlErrorCode vlfilesGetStatisticsTest(void* handle, uint64_t* tested, uint64_t* errors);

/* ---- result texts --------------------------------------------------------
 * What a result code means, in words an administrator can act on: a
 * static text, never NULL ("unknown result code" for a code not listed).
 * Defined here, not exported, so that programs that bind the library with
 * dlsym have it too. */
static inline const char* VlErrorText(uint32_t code)
{
    if (code >= 42120 && code <= 42140)
        return "a damaged archive: its data do not match its own records (the member was not unpacked)";
    switch (code) {
    case 0:
        return "success";
    case 2:
        return "not found: the file, the database \"400.vps\" or the record does not exist";
    case 3:
        return "the file could not be found";
    case 5:
        return "an input/output error reading or writing a file";
    case 12:
        return "out of memory";
    case 13:
        return "no object to scan: the file cannot be read (permission denied, or it is gone)";
    case 20:
        return "no valid object in the scan target, or a directory that cannot be opened";
    case 22:
        return "a bad argument: a null handle or a name the engine cannot parse";
    case 28:
        return "no space left on the device of the temporary directory (VELTO4TMPDIR)";
    case 32:
        return "the caller's buffer is too small";
    case 38:
        return "not available on this handle (made without scanning or without database)";
    case 200:
        return "a read past the end of a file";
    case 201:
        return "fewer bytes read than asked: the file is truncated or shrank during the scan";
    case 203:
        return "a wait for a lock timed out";
    case 291:
        return "a simulated failure (the DEBUG_FAIL setting)";
    case 42000:
        return "the pattern automata of the database cannot be built (database too large or damaged)";
    case 42003:
        return "an internal error (an exception) stopped the scan of this object";
    case 42006:
        return "a device or special file, which is never opened for scanning";
    case 42011:
        return "the scan was stopped before a content test";
    case 42016:
        return "a type the file-type table does not list: not tested";
    case 42019:
        return "excluded by an exclusion pattern";
    case 42040:
        return "the virus database \"400.vps\" is damaged (it does not expand or its layout is wrong)";
    case 42052:
        return "a member's temporary file cannot be prepared in the temporary directory (VELTO4TMPDIR)";
    case 42054:
        return "a packed program whose decoder failed";
    case 42056:
        return "content that cannot be monitored (an encrypted or password-protected member)";
    case 42057:
        return "no memory for a member's temporary file";
    case 42058:
        return "no space in the temporary directory (VELTO4TMPDIR) for a member of this size";
    case 42101:
        return "a polymorphic-test routine of the database failed";
    case 42103:
        return "the macro-test module of the database failed";
    default:
        return "unknown result code";
    }
}

#ifdef __cplusplus
}
#endif

#endif
