// Operating-system layer: files opened by access code, directories,
// find-first/find-next, environment, identity and system information.
//
// Every operation answers an int code (0, a system error number or one of
// the layer's own codes) unless it is documented to return a value.
#pragma once

#include <wchar.h>

#include "vl_str.h"
#include "vl_types.h"

// A file descriptor; -1 is the only "no file" value (descriptor 0 is a real
// file when the host process closed its standard input).
typedef int OsFileHandle;
const OsFileHandle OS_INVALID_FILE = -1;

// An open search: the directory stream of one OsFindFirst.
typedef void* OsFindHandle;

// Layer codes besides system error numbers.
const int OS_ERR_SHORT_WRITE = 5;
const int OS_ERR_NO_DIRECTORY = 20;
const int OS_ERR_BAD_ARGUMENT = 22;
const int OS_ERR_UNSUPPORTED = 38;
const int OS_ERR_PAST_END = 200;
const int OS_ERR_SHORT_READ = 201;
const int OS_ERR_NO_MORE = 202;

// A size or position that cannot be determined.
const u64 OS_SIZE_UNKNOWN = ~static_cast<u64>(0);

// Attribute word: taken from the path itself (links are not followed) or
// from an open descriptor.
const u32 OS_ATTR_DIRECTORY = 16;
const u32 OS_ATTR_BLOCK_DEVICE = 64;
const u32 OS_ATTR_NORMAL = 128;  // regular file
// 0: anything else (character device, socket, pipe, symbolic link).

// Access codes of OsOpenFile (low 16 bits) and its two flag bits.
const u32 OS_ACCESS_READ = 1;        // also 6 and every unlisted code
const u32 OS_ACCESS_WRITE = 2;       // also 11: created or emptied
const u32 OS_ACCESS_READ_WRITE = 3;  // also 5, 7: must exist, kept
const u32 OS_ACCESS_CREATE = 4;      // also 8: read-write, created or emptied
const u32 OS_ACCESS_APPEND = 9;      // also 10: created or kept, writes at the end
const u32 OS_ACCESS_ALT_READ = 6;
const u32 OS_ACCESS_ALT_READ_WRITE = 7;
const u32 OS_ACCESS_ALT_CREATE = 8;
const u32 OS_ACCESS_ALT_WRITE = 11;
const u32 OS_ACCESS_AT_END = 0x40000000u;     // position at the end after opening
const u32 OS_ACCESS_ANON_TEMP = 0x80000000u;  // anonymous temporary file, path ignored

// Mode of files that OsOpenFile creates and the default of OsMakeDirectory.
const u32 OS_FILE_MODE = 0664;
const u32 OS_DIR_MODE = 0777;

// Size of the chunks OsCopyFile moves.
const u32 OS_COPY_CHUNK = 65536;

// Platform id that OsGetSystemInfo reports on Linux.
const u32 OS_PLATFORM_ID = 9;

struct OsFindData {
    char name[260];  // NUL-terminated entry name
    u8 isDirectory;  // 1 for a directory
};

// --- Files -------------------------------------------------------------

// Opens a file by access code. *out is -1 first and after any failure.
// Creating opens try an exclusive create first and give only a file they
// created mode 0664 (fchmod, so the process's umask does not narrow it).
// Writing and creating opens never follow a symbolic link; other opens do
// not block on a FIFO or a device.
int OsOpenFile(const char* path, u32 access, OsFileHandle* out);
int OsCloseFile(OsFileHandle handle);
// One read call (EINTR retried). Fewer bytes than asked answer 201.
int OsReadFile(OsFileHandle handle, void* buffer, u32 length, u32* read);
// One write call (EINTR retried). Fewer bytes than asked answer 5.
int OsWriteFile(OsFileHandle handle, const void* buffer, u32 length, u32* written);
// origin 0 start, 1 current, 2 end; the offset is the 64-bit value high:low.
int OsSeekFile(OsFileHandle handle, u32 offsetLow, u32 offsetHigh, u32 origin);
u64 OsTellFile(OsFileHandle handle);
// Size by seeking to the end and back; OS_SIZE_UNKNOWN on failure.
u64 OsGetFileSize(OsFileHandle handle);
// OS_SIZE_UNKNOWN for anything that is not a regular file or block device.
u64 OsGetFileSizeByName(const char* path);
// Type (attribute word) and size of an open descriptor, from fstat; a block
// device's size is its device size. Either out-pointer may be null.
int OsGetFileKind(OsFileHandle handle, u32* attributes, u64* size);
// Cuts the file at offset (OS_SIZE_UNKNOWN = the current position) and
// leaves the position at the end; a failed cut is the answer.
int OsTruncateFile(OsFileHandle handle, u64 offset);
// Exclusive record lock on [offset, offset + length); length 0 = file size.
int OsLockFileRange(OsFileHandle handle, u64 offset, u64 length);
int OsUnlockFileRange(OsFileHandle handle, u64 offset, u64 length);
int OsDuplicateFile(OsFileHandle handle, OsFileHandle* out);
// The first 512 bytes of a file or device (201 when fewer).
int OsReadFileStart(const char* path, u8* buffer512);
int OsReadBootSector(const char* path, u8* buffer512);
// Copies in chunks of at most 64 KiB; the target is created or emptied.
int OsCopyFile(const char* source, const char* target);
int OsRenameFile(const char* oldPath, const char* newPath, bool* done);
// Removes a file, or an empty directory.
int OsDeleteFile(const char* path);

// --- Temporary files ---------------------------------------------------------

// The override of the temporary directory that the engine globals hold,
// handed to this layer at attach through PathSetGlobals (null: none). A
// plain pointer: the layer never reaches into the globals itself.
void OsSetTempDirOverride(const CStr* tempDirOverride);
// The override when one is set and not empty (answers true); otherwise
// $VELTO4TMPDIR, default "/tmp" (answers false). Anonymous temporary files
// (OS_ACCESS_ANON_TEMP) go there.
bool OsGetTempDirectory(CStr& out);
// How many random names a temporary name or file is drawn from.
const u32 OS_TEMP_ATTEMPTS = 100;
// A draw for a temporary name: 1 to 0x7FFFFFFF from the kernel's generator,
// so that processes and threads started together never share a sequence.
u32 OsDrawTempNumber();
// out := base + (n + 1); n + 1 is written as a 64-bit value so that
// n = 0xFFFFFFFF does not wrap to 0.
void OsTempCandidate(CStr& out, const CStr& base, u32 n);
// Creates the new file base + (n + 1) exclusively (never through a link,
// close-on-exec) and gives it exactly mode. With *number != 0 one attempt
// with that n (17 when the name is taken); otherwise up to OS_TEMP_ATTEMPTS
// random draws, then 17. *number == 0 receives the n used. With fd given the
// open read-write descriptor is handed over, else the file is closed.
int OsMakeTempFile(const CStr& base, CStr& out, u32* number, u32 mode, OsFileHandle* fd);

// --- Paths and directories -----------------------------------------------

int OsGetPathAttributes(const char* path, u32* attributes);
// The bytes an unprivileged writer may still put on the file system that
// holds the directory path: 0, 20 when path is not a directory, or the error.
int OsGetFreeSpace(const char* path, u64* bytes);
// asFile: a regular file or block device; else a directory. Links: false.
bool OsPathExists(const char* path, bool asFile);
// Creates a directory and gives it exactly mode (umask does not narrow it).
int OsMakeDirectory(const char* path, u32 mode = OS_DIR_MODE);
int OsRemoveDirectory(const char* path);
int OsGetFullPath(const char* path, CStr& out);
int OsGetWorkingDirectory(CStr& out);
int OsGetPathRoot(const CStr& path, CStr& out);

// --- Directory search ------------------------------------------------------

// Entries qualify when they are regular files, directories or block devices
// and match pattern (shell wildcards, case-sensitive, a leading dot matched
// like any other character); "." and ".." always qualify. Order is the
// directory stream's. A search whose first entry fails is closed again.
int OsFindFirst(const char* directory, const char* pattern, OsFindHandle* handle, OsFindData* data);
int OsFindNext(OsFindHandle handle, OsFindData* data);
int OsFindClose(OsFindHandle handle);
// The find table's life: the layer's set-up creates it (12 when it cannot)
// and its teardown closes what is left. OsFindFirst creates it on demand.
int OsFindTableSetup();
void OsFindTableTeardown();

// --- Environment, identity, system information, texts ---------------------

// The variable's value when set and not empty; else "/tmp" for
// "VELTO4TMPDIR" and "/var/lib/velto4" for every other name.
int OsGetEnv(const char* name, CStr& out);
int OsGetProgramPath(const void* module, CStr& out);
int OsGetUserName(CStr& out);
u32 OsGetProcessId();
bool OsIsSuperUser();
u32 OsGetTicks();
int OsGetSystemInfo(u32* platformId, u32* pageSize, u32* granularity);
u32 OsGetPageSize();
u32 OsGetMapGranularity();
bool OsHasGlobalNamespace();
bool OsCheckReadable(const void* address, u32 length);
int OsCopyPathName(const char* name, CStr& out);
int OsArchiveNameToNative(CStr& name);
int OsNativeNameToArchive(CStr& name);
int OsReadRemoteMemory(u32 process, const void* address, void* buffer, u32 size);
// Conversion by the current locale; target holds length elements and is
// always NUL-terminated on success. 22 when the text cannot be converted.
int OsNarrowToWide(const char* source, u32 length, wchar_t* target);
int OsWideToNarrow(const wchar_t* source, u32 length, char* target);
int OsFormatError(u32 code, CStr& out);
// "dd/mm/yy" and "hh:mm" of the local time.
int OsGetDateText(CStr& out);
int OsGetTimeText(CStr& out);
