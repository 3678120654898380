// Paths, temporary names and synchronisation-object names.
//
// Paths are CStr values with '/' as the only separator; nothing here
// resolves "." or "..". Operations answer 0 unless documented otherwise.
#pragma once

#include "os_file.h"
#include "vl_str.h"
#include "vl_types.h"

// The engine globals register the two strings the names below depend on:
// the temporary-directory override and the engine instance name. Until
// they do (and after null is registered) both read as empty.
void PathSetGlobals(const CStr* tempDirOverride, const CStr* instanceName);

// --- Temporary names -------------------------------------------------------

// The override when set (subName ignored); else $VELTO4TMPDIR (default
// "/tmp") with subName appended when it is given and not empty.
int GetTempDirectory(CStr& out, const char* subName);

// "<temp dir>/unp<n + 1>". With *number != 0 that one name, unchecked.
// Otherwise up to 100 random draws for a name that nothing holds yet (the
// 100th unchecked); *number == 0 receives the n used, or 0 after 100 draws.
// The name is not reserved: use MakeTempFile when the file must be new.
int MakeTempName(CStr& out, u32* number);

// Creates a new temporary file "<temp dir>/unp<n + 1>" exclusively (never
// through a link, close-on-exec) and gives it exactly mode. With *number != 0
// one attempt with that n (17 when the name is taken); otherwise up to 100
// random draws, then 17. *number == 0 receives the n used. With fd given the
// open read-write descriptor is handed over, else the file is closed.
int MakeTempFile(CStr& out, u32* number, u32 mode = 0600, OsFileHandle* fd = nullptr);

// --- Synchronisation-object names ----------------------------------------------

// 22 (out unchanged) for an empty name or one holding '/'; else the name,
// followed by the instance name when global and one is set.
int MakeSyncObjectName(CStr& out, const CStr& name, bool global);

// --- Path operations ------------------------------------------------------------

int AppendToPath(CStr& path, const char* name);
int StripLastPathComponent(CStr& path);
int StripTrailingSlash(CStr& path);
int BuildPath(CStr& out, const CStr& directory, const char* name, const char* extension);
// 20 when nothing is left.
int GetParentPath(CStr& path);
// Cuts components off until an existing file is named; 2 when none is.
int StripToExistingFile(CStr& path);
bool SplitPath(CStr& path, const CStr& prefix);
int GetPathRoot(const CStr& path, CStr& root, bool withSlash);
int StripQuotes(CStr& path);
int ToLowerCStr(CStr& text);
char* ToLowerInPlace(char* text);
int ReplaceCharCStr(CStr& text, char from, char to);
int ReplaceChar(char* text, char from, char to);
// -1, 0 or 1 over at most n characters, compared upper-cased;
// n = 0xFFFFFFFF has no limit.
int CompareNoCaseN(const char* a, const char* b, u32 n);
int CompareNoCaseText(const CStr& a, const char* b, u32 n);
int CompareNoCaseCStr(const CStr& a, const CStr& b, u32 n);
// 22 for no buffer; 32 when the part does not fit (or there is no '/').
int CopyDirectoryPart(const CStr& path, char* buffer, u32 size);
int CopyFileNamePart(const CStr& path, char* buffer, u32 size);
// Replaces the last component's name, keeping its extension.
int ReplaceFileName(CStr& path, const char* newName);
int ReadFileAt(const char* path, void* buffer, u32 length, u32 offset);
// One line from the current position into buffer (size >= 2); 200 at the end.
int ReadTextLineFd(OsFileHandle fd, char* buffer, u32 size);
int RemoveFileByName(const char* path);
int MakeDirectoryByName(const char* path);
int GetUserNameBuffer(CStr& out);
int GetWorkingDirectory(CStr& out);
int GetEnvironment(CStr& out, const char* name);
int SetFromEnvironment(CStr& out, const char* name);
