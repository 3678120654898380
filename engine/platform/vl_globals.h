// Engine globals: the process-wide directory and name strings, the thread
// registry, and the discovery of the base, data and temporary directories.
//
// The globals are created by the first EngineAttach(1) and destroyed by the
// last EngineAttach(0); both are reference-counted. Getters answer "" while
// the globals do not exist.
#pragma once

#include "os_shm.h"  // VL_DATABASE_FILE
#include "vl_str.h"
#include "vl_types.h"
// Name of the engine's temporary directory below $VELTO4TMPDIR.
#define VL_TEMP_SUBDIR "_velto4_"

// Reason 1 attaches (the first call creates the globals and discovers the
// directories unless baseDir is given); reason 0 detaches (the last call
// destroys them). Answers 1, or 0 when the globals cannot be created.
u32 EngineAttach(u32 reason, const char* baseDir, const char* dataDir);
// The attach count (for tests and the life cycle).
u32 EngineAttachCount();

// Counted. The first call sets up the platform layer and creates the
// strings and the thread registry; 12 when memory runs out.
int CreateEngineGlobals();
// Counted. The last call deletes everything (threads still registered are
// asked to stop and joined first) and tears down the layer's set-up.
int DestroyEngineGlobals();

// Temporary directory (see PrepareTempDirectory), then BaseDir and DataDir:
// the first candidate that holds a trustworthy "400.vps" ($VELTO4DIR, then
// its parent; for DataDir also the parent's "data"). 20 when none does.
// Nothing here creates $VELTO4DIR, its parent or the data directory.
int DiscoverDirectories(const void* module);
// Resolves every sub-directory slot against DataDir. Always 0.
int BuildSubDirectories();

// The first candidate that passes CheckDirectory becomes slot:
// (1) $variable with one trailing '/' removed (unchecked when subName is
// null), (2) base + "/" + subName when base is not empty, (3) base.
// None passes: slot emptied, 20. Candidates are never created here.
int ResolveDirectory(CStr& slot, const char* variable, const CStr& base, const char* subName,
                     const char* const* required, u32 count);
// ResolveDirectory without required files, except that the candidate
// base + "/" + subName is created (0755) when base is an existing
// directory; when nothing passes, slot := base + "/" + subName unchecked.
int ResolveSubDirectory(CStr& slot, const char* variable, const CStr& base, const char* subName);
// With count > 0: every named file (null counts as present) is a regular
// file in path, not writable by group or others, in a directory that is
// not writable by group or others. With count 0: path is a directory,
// created (0755) when missing and allowCreate is set.
bool CheckDirectory(const char* path, const char* const* required, u32 count, bool allowCreate = false);

// The engine temporary directory: preferred (normally $VELTO4TMPDIR +
// "/_velto4_"), created with mode 01777 (sticky) when missing. An existing
// one is used only when it is a real directory (not a link) owned by root
// or by this user, sticky when anyone but its owner may write, and writable
// for this process. Otherwise preferred + ".<euid>" (0755, owned by this
// user, writable by nobody else) serves. 13 when neither can be had.
int PrepareTempDirectory(const CStr& preferred, CStr& out);

const char* GetBaseDir();
const char* GetDataDir();
const char* GetTempDir();
const char* GetTempDirOverride();
const char* GetLogDir();
const char* GetReportDir();
const char* GetIntegDir();
const char* GetChestDir();
const char* GetSkinDir();
const char* GetDllCacheDir();
const char* GetPushDir();
const char* GetKeysDir();
const char* GetMovedDir();
const char* GetInstanceName();
const char* GetUserNameText();
const char* GetProcessIdText();

// Setters do nothing while the globals do not exist.
void SetBaseDir(const char* path);
void SetDataDir(const char* path);
// Sets both the override and TempDir.
void SetTempDir(const char* path);
void SetTempDirOverride(const char* path);

// $VELTO4DIR (or its default), and that value cut at its last '/'.
int GetProgramPath(CStr& out, const void* module);
int GetProgramDirectory(CStr& out, const void* module);

// BaseDir + "/400.vps" (the "/" always inserted), the key file of shared
// segments and named events.
void GetKeyFilePath(CStr& out);

// When DataDir is still empty (no database was found when the library was
// loaded): discovery and the sub-directory table run again. True when that
// found the data directory now.
bool RediscoverDirectories();

// The directory below BaseDir that holds the users' own key files.
#define VL_PRIVATE_KEYS_SUBDIR "keys"
// BaseDir + "/keys/ipc." + the effective user id: the key file of this
// user's own database objects (empty without a BaseDir).
void GetPrivateKeyFilePath(CStr& out);
// Makes every later System V key of this process come from the user's own
// key file (created when missing, 0600, in a directory made 0700 that only
// this user may enter; a link, another user's file or directory, or a
// directory that others may enter is refused with 13). out: its path. The
// switch lasts until the globals are destroyed.
int UsePrivateIpcKeys(CStr& keyFile);
bool UsingPrivateIpcKeys();

// The thread registry that the globals own (null while they do not exist);
// used by vl_thread_registry.cpp.
struct EngineThreadRegistry;
EngineThreadRegistry* GetEngineThreadRegistry();
// The table of running request servers (null while the globals do not
// exist); used by os_socket.cpp. The last destroy stops every server first.
struct RequestPortTable;
RequestPortTable* GetRequestPortTable();
