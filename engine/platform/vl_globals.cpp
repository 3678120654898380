/*
 * Builds, publishes and tears down one process-wide object of directory and identity strings, and
 * fills its directories from arguments, the environment and the file system. Attach and create
 * calls are counted under one recursive mutex; the first builds the object, the last unpublishes
 * and frees it. Discovery picks a temporary directory, then BaseDir and DataDir, and the
 * sub-directory table is resolved against DataDir after that. Getters read the published pointer
 * without the mutex. The path and IPC layers receive addresses of strings inside the object, so
 * these must be withdrawn before it is deleted.
 */
#include "vl_globals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "os_file.h"
#include "os_shm.h"
#include "os_socket.h"
#include "os_sync.h"
#include "vl_errors.h"
#include "vl_path.h"
#include "vl_thread_registry.h"

// Lives on the heap from the first create to the last destroy and must not move, because other
// layers are given the addresses of tempDirOverride, instanceName, baseDir and privateKeyFile.
struct EngineGlobals {
    CStr instanceName;
    CStr tempDirOverride;
    CStr baseDir;
    CStr dataDir;
    CStr tempDir;
    CStr pushDir;
    CStr keysDir;
    CStr logDir;
    CStr reportDir;
    CStr integDir;
    CStr chestDir;
    CStr skinDir;
    CStr dllCacheDir;
    CStr movedDir;
    CStr userName;
    CStr processIdText;
    // The key file of this user's own database objects while the process
    // uses it (UsePrivateIpcKeys), else empty.
    CStr privateKeyFile;
    // Both pointers are owned, but the struct has no destructor for them: each path that deletes
    // the object destroys the two tables first.
    EngineThreadRegistry* registry = nullptr;
    RequestPortTable* requestPorts = nullptr;
};

namespace {

// Constant-initialised: nothing runs at load or unload.
pthread_mutex_t g_globalsMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Stored only once the object is complete, so a reader sees either null or a fully built object.
std::atomic<EngineGlobals*> g_globals;
// All attaches together hold a single create reference; direct calls of CreateEngineGlobals add
// their own to g_createCount.
u32 g_attachCount;
u32 g_createCount;
// Tells DestroyEngineGlobals that a layer tear-down is owed, even when no object was published.
bool g_didLayerSetup;

// Relies on the mutex being recursive: EngineAttach holds it while calling CreateEngineGlobals,
// which locks again and may itself call DestroyEngineGlobals.
struct GlobalsGuard {
    GlobalsGuard() { pthread_mutex_lock(&g_globalsMutex); }
    ~GlobalsGuard() { pthread_mutex_unlock(&g_globalsMutex); }
    GlobalsGuard(const GlobalsGuard&) = delete;
    GlobalsGuard& operator=(const GlobalsGuard&) = delete;
};

// The acquire load pairs with the release store in CreateEngineGlobals, making the strings written
// before publication visible to a thread that took no lock.
EngineGlobals* Globals() { return g_globals.load(std::memory_order_acquire); }

// Takes no lock, so the returned text must not be used beyond the last destroy or a change of the
// same string.
const char* TextOf(CStr EngineGlobals::*member)
{
    EngineGlobals* g = Globals();
    return g ? (g->*member).GetText() : "";
}

// Null text is stored as an empty string, which the discovery code treats as not yet known.
void SetText(CStr EngineGlobals::*member, const char* text)
{
    EngineGlobals* g = Globals();
    if (g)
        g->*member = text ? text : "";
}

struct SubDirRow {
    CStr EngineGlobals::*slot;
    const char* variable;
    const char* subName;
};

// A further sub-directory needs a field in EngineGlobals and a row here; BuildSubDirectories walks
// the whole table.
const SubDirRow kSubDirs[] = {
    {&EngineGlobals::pushDir, "VELTO4DIR", "push"},   {&EngineGlobals::keysDir, "VELTO4DIR", "keys"},
    {&EngineGlobals::logDir, "VELTO4DIR", "log"},     {&EngineGlobals::reportDir, "VELTO4DIR", "report"},
    {&EngineGlobals::integDir, "VELTO4DIR", "integ"}, {&EngineGlobals::chestDir, "VELTO4DIR", "chest"},
    {&EngineGlobals::skinDir, "VELTO4DIR", "skin"},   {&EngineGlobals::dllCacheDir, "VELTO4DIR", "dllcache"},
    {&EngineGlobals::movedDir, "VELTO4DIR", "moved"},
};

// The mask is 022: mode 0755 gives 0 and passes the checks, mode 0775 leaves 020 and fails them.
const mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;

bool IsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a directory that this call owns and gives it exactly mode, through
// a descriptor that cannot follow a link planted in between. 0 when the
// directory was made here, EEXIST when something holds the name already.
int MakeOwnDirectory(const char* path, mode_t mode)
{
    // Starts at 0700 so that nobody else can enter before the final mode is set. An existing name,
    // even a dangling link, ends here with EEXIST, and the caller must then judge what holds it.
    if (mkdir(path, 0700) != 0)
        return errno;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int rc = 0;
    // fchmod is not subject to the umask, which would cut a mode such as 01777 if it were passed
    // to mkdir.
    if (fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        rc = VL_ERR_ACCESS;
    else if (fchmod(fd, mode) != 0)
        rc = errno;
    close(fd);
    return rc;
}

// Whether an existing temporary directory may hold the engine's files.
// shared: the common "_velto4_", owned by root or this user, sticky when
// anyone but its owner may write. Otherwise the per-user fallback, owned by
// this user and writable by nobody else.
bool TempDirectoryUsable(const char* path, bool shared)
{
    struct stat st;
    // lstat rather than stat, so a link is refused even when it leads to a suitable directory.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const uid_t me = geteuid();
    if (shared) {
        if (st.st_uid != 0 && st.st_uid != me)
            return false;
        // Without the sticky bit other users could rename or delete the engine's files: 01777
        // passes, 0777 and 0775 do not.
        if ((st.st_mode & kGroupOtherWrite) != 0 && (st.st_mode & S_ISVTX) == 0)
            return false;
    } else {
        if (st.st_uid != me || (st.st_mode & kGroupOtherWrite) != 0)
            return false;
    }
    // Mode bits alone do not settle access, for instance on a read-only file system; AT_EACCESS
    // asks for the effective user, matching the owner tests above.
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

// A directory made just now and one found in place go through the same final test; only EEXIST is
// forgiven from the creation step.
int PrepareOne(const char* path, bool shared)
{
    int rc = MakeOwnDirectory(path, shared ? 01777 : 0755);
    if (rc != 0 && rc != EEXIST)
        return rc;
    return TempDirectoryUsable(path, shared) ? 0 : static_cast<int>(VL_ERR_ACCESS);
}

}  // namespace

// --- Creation and attach ------------------------------------------------------

int CreateEngineGlobals()
{
    GlobalsGuard guard;
    // Counted before the work starts, so that the failure paths below can call
    // DestroyEngineGlobals and have it drop the count from 1 to 0.
    if (g_createCount++ != 0)
        return 0;

    srand(OsGetTicks());
    int rc = OsLayerSetup();
    if (rc != 0) {
        // Nothing was set up yet, so the count is reset directly and the next call tries again
        // from the start.
        g_createCount = 0;
        return rc;
    }
    g_didLayerSetup = true;

    EngineGlobals* g = new (std::nothrow) EngineGlobals();
    if (g) {
        g->registry = EngineThreadRegistryCreate();
        g->requestPorts = RequestPortTableCreate();
    }
    if (!g || !g->registry || !g->requestPorts) {
        if (g) {
            RequestPortTableDestroy(g->requestPorts);
            EngineThreadRegistryDestroy(g->registry);
        }
        delete g;
        // Undo the set-up through the common path.
        DestroyEngineGlobals();
        return VL_ERR_NO_MEMORY;
    }
    // Filling the strings may throw; the exception is turned into a code here, with the still
    // unpublished object freed by hand because DestroyEngineGlobals cannot see it.
    try {
        OsGetUserName(g->userName);
        SetToProcessId(g->processIdText);
    } catch (...) {
        RequestPortTableDestroy(g->requestPorts);
        EngineThreadRegistryDestroy(g->registry);
        delete g;
        DestroyEngineGlobals();
        return VL_ERR_NO_MEMORY;
    }
    g_globals.store(g, std::memory_order_release);
    // The layers below learn the strings they depend on from here.
    PathSetGlobals(&g->tempDirOverride, &g->instanceName);
    // BaseDir is still empty at this point; EngineAttach assigns it later, in place, so the
    // address handed over stays right.
    OsSetIpcKeyDirectory(&g->baseDir);
    return 0;
}

int DestroyEngineGlobals()
{
    GlobalsGuard guard;
    // A surplus destroy is harmless: the count is not taken below zero.
    if (g_createCount == 0)
        return 0;
    if (--g_createCount != 0)
        return 0;

    // Servers first: their threads wait in accept and their handlers may
    // use anything below.
    StopAllRequestServers();
    // Unpublishing comes before freeing, so getters called from here on answer empty text or null.
    EngineGlobals* g = g_globals.exchange(nullptr, std::memory_order_acq_rel);
    if (g) {
        // The layers must let go of the string addresses before the delete below ends those
        // strings.
        OsSetIpcKeyFile(nullptr);
        OsSetIpcKeyDirectory(nullptr);
        PathSetGlobals(nullptr, nullptr);
        RequestPortTableDestroy(g->requestPorts);
        EngineThreadRegistryDestroy(g->registry);
        delete g;
    }
    int rc = 0;
    if (g_didLayerSetup) {
        g_didLayerSetup = false;
        rc = OsLayerTeardown();
    }
    return rc;
}

// Only the first attach uses baseDir and dataDir; later ones just raise the count. A detach
// without a matching attach, or any reason other than 0 and 1, changes nothing and answers 1.
u32 EngineAttach(u32 reason, const char* baseDir, const char* dataDir)
{
    GlobalsGuard guard;
    if (reason == 1) {
        if (g_attachCount == 0) {
            // The attach count is still 0 on this path, so a failed attach needs no detach and may
            // be repeated.
            if (CreateEngineGlobals() != 0)
                return 0;
            EngineGlobals* g = Globals();
            g->instanceName = "";
            if (baseDir && *baseDir)
                g->baseDir = baseDir;
            if (dataDir && *dataDir)
                g->dataDir = dataDir;
            // A given baseDir skips discovery entirely, the temporary directory included; a caller
            // that passes one sets TempDir itself if it needs it.
            if (g->baseDir.IsEmpty())
                DiscoverDirectories(nullptr);
            BuildSubDirectories();
        }
        ++g_attachCount;
        return 1;
    }
    if (reason == 0 && g_attachCount != 0) {
        if (--g_attachCount == 0)
            DestroyEngineGlobals();
    }
    return 1;
}

u32 EngineAttachCount()
{
    GlobalsGuard guard;
    return g_attachCount;
}

// --- Directories ----------------------------------------------------------------

bool CheckDirectory(const char* path, const char* const* required, u32 count, bool allowCreate)
{
    if (!path || !*path)
        return false;
    struct stat st;
    if (count == 0) {
        if (stat(path, &st) == 0)
            return S_ISDIR(st.st_mode);
        // Only a missing name leads to creation; other stat failures, such as a denied search on
        // the way, are final.
        if (!allowCreate || errno != ENOENT)
            return false;
        int rc = MakeOwnDirectory(path, 0755);
        // EEXIST means another process was quicker; the test that follows decides whether the name
        // is a directory.
        if (rc != 0 && rc != EEXIST)
            return false;
        return IsDirectory(path);
    }
    // A database that anyone else could replace would run in every engine.
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & kGroupOtherWrite) != 0)
        return false;
    for (u32 i = 0; i < count; ++i) {
        // A null list still leaves the directory's own type and mode test in force.
        if (!required || !required[i])
            continue;
        CStr file(path);
        AppendToPath(file, required[i]);
        if (stat(file.GetText(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kGroupOtherWrite) != 0)
            return false;
    }
    return true;
}

int ResolveDirectory(CStr& slot, const char* variable, const CStr& base, const char* subName,
                     const char* const* required, u32 count)
{
    CStr candidate;
    OsGetEnv(variable, candidate);
    StripTrailingSlash(candidate);
    // An empty candidate fails in CheckDirectory, so an unset variable falls through to base. With
    // a null subName the variable's text is taken as it is, even if empty.
    if (!subName || CheckDirectory(candidate.GetText(), required, count)) {
        slot = candidate;
        return 0;
    }
    if (!base.IsEmpty()) {
        candidate = base;
        candidate += "/";
        candidate += subName;
        // With subName "" the joined text is base plus "/", and this strip turns it back into base
        // itself.
        StripTrailingSlash(candidate);
        if (CheckDirectory(candidate.GetText(), required, count)) {
            slot = candidate;
            return 0;
        }
    }
    if (CheckDirectory(base.GetText(), required, count)) {
        slot = base;
        return 0;
    }
    slot = "";
    return VL_ERR_NO_OBJECT;
}

int ResolveSubDirectory(CStr& slot, const char* variable, const CStr& base, const char* subName)
{
    CStr candidate;
    OsGetEnv(variable, candidate);
    StripTrailingSlash(candidate);
    // The variable's directory becomes the slot itself, without subName added, and is not created
    // when missing.
    if (CheckDirectory(candidate.GetText(), nullptr, 0)) {
        slot = candidate;
        return 0;
    }
    CStr below(base);
    below += "/";
    below += subName;
    if (!base.IsEmpty()) {
        const bool baseExists = IsDirectory(base.GetText());
        if (baseExists && CheckDirectory(below.GetText(), nullptr, 0, true)) {
            slot = below;
            return 0;
        }
        // Base exists but the sub-directory could not be had, for instance because a plain file
        // holds the name, so base itself serves.
        if (baseExists) {
            slot = base;
            return 0;
        }
    }
    // Keeps a path that may not exist: for a missing base "/srv/a" and subName "log" the slot
    // becomes "/srv/a/log".
    slot = below;
    return 0;
}

int PrepareTempDirectory(const CStr& preferred, CStr& out)
{
    if (preferred.IsEmpty())
        return VL_ERR_INVALID;
    int rc = PrepareOne(preferred.GetText(), true);
    if (rc == 0) {
        out = preferred;
        return 0;
    }
    // The fallback name carries the effective user id, so users do not compete for it:
    // "/tmp/_velto4_" becomes "/tmp/_velto4_.1000" for user 1000. Whatever went wrong with the
    // first choice is dropped; out is written only on success.
    CStr own(preferred);
    own += ".";
    CStr uid(static_cast<u32>(geteuid()));
    own += uid;
    if (PrepareOne(own.GetText(), false) == 0) {
        out = own;
        return 0;
    }
    return VL_ERR_ACCESS;
}

// Takes no lock itself; EngineAttach and RediscoverDirectories call it while holding the mutex.
// Strings already set are kept.
int DiscoverDirectories(const void* module)
{
    EngineGlobals* g = Globals();
    if (!g)
        return VL_ERR_INVALID;

    // Remembered rather than returned at once, so a temporary directory failure does not stop the
    // database search; a search error takes precedence in the answer.
    int tempRc = 0;
    if (g->tempDir.IsEmpty()) {
        CStr t;
        GetTempDirectory(t, VL_TEMP_SUBDIR);
        CStr chosen;
        tempRc = PrepareTempDirectory(t, chosen);
        if (tempRc == 0) {
            g->tempDir = chosen;
            g->tempDirOverride = chosen;
        }
    }

    int rc = 0;
    if (g->dataDir.IsEmpty()) {
        CStr parent;
        GetProgramDirectory(parent, module);
        static const char* const kRequired[] = {VL_DATABASE_FILE};
        CStr base;
        // Tries the variable's directory, then parent. A success here means the DataDir search
        // below has a candidate too, since it ends with the same two places plus parent's "data".
        rc = ResolveDirectory(base, "VELTO4DIR", parent, "", kRequired, 1);
        g->baseDir = base;
        if (rc == 0)
            rc = ResolveDirectory(g->dataDir, "VELTO4DIR", parent, "data", kRequired, 1);
    }
    return rc != 0 ? rc : tempRc;
}

// Must run after DataDir is settled, and may create directories on disk as a side effect.
int BuildSubDirectories()
{
    EngineGlobals* g = Globals();
    if (!g)
        return 0;
    for (const SubDirRow& row : kSubDirs)
        ResolveSubDirectory(g->*row.slot, row.variable, g->dataDir, row.subName);
    return 0;
}

bool RediscoverDirectories()
{
    GlobalsGuard guard;
    EngineGlobals* g = Globals();
    if (!g || !g->dataDir.IsEmpty())
        return false;
    if (DiscoverDirectories(nullptr) != 0 || g->dataDir.IsEmpty())
        return false;
    // The slots were last resolved against an empty DataDir, so they are computed anew from the
    // one just found.
    BuildSubDirectories();
    return true;
}

// --- The user's own key file ------------------------------------------------------

namespace {

// Opens (creating when missing) the directory that only this user may
// enter, refusing a link, another user's directory or one that group or
// others may read, write or enter.
int OpenPrivateDirectory(const char* path)
{
    const int made = MakeOwnDirectory(path, 0700);
    if (made != 0 && made != EEXIST)
        return -1;
    // The checks run on this descriptor, which the caller goes on using, so a later swap of the
    // path cannot change what was checked. The caller closes it.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        // Set after close, which may itself change errno; UsePrivateIpcKeys reads errno for its
        // answer.
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

void GetPrivateKeyFilePath(CStr& out)
{
    out = "";
    const char* base = GetBaseDir();
    if (!*base)
        return;
    out = base;
    out += "/";
    out += VL_PRIVATE_KEYS_SUBDIR;
    out += "/ipc.";
    CStr uid(static_cast<u32>(geteuid()));
    out += uid;
}

int UsePrivateIpcKeys(CStr& keyFile)
{
    GlobalsGuard guard;
    EngineGlobals* g = Globals();
    if (!g)
        return VL_ERR_INVALID;
    // Once switched, later calls only report the same path, even if BaseDir has changed since.
    if (!g->privateKeyFile.IsEmpty()) {
        keyFile = g->privateKeyFile;
        return 0;
    }
    CStr path;
    GetPrivateKeyFilePath(path);
    if (path.IsEmpty())
        return VL_ERR_NO_ENTRY;
    CStr directory(path);
    StripLastPathComponent(directory);
    const int dir = OpenPrivateDirectory(directory.GetText());
    if (dir < 0)
        return errno ? errno : static_cast<int>(VL_ERR_ACCESS);
    // Skips the directory and its slash: for "/opt/v/keys/ipc.1000" the directory has 11
    // characters, so the name starts at offset 12 as "ipc.1000". It is opened relative to the
    // checked descriptor.
    const char* name = path.GetText() + directory.GetLength() + 1;
    // The key follows the file's inode: it is made once and never replaced.
    const int fd = openat(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    // errno is saved before the close calls below can overwrite it.
    int rc = fd < 0 ? errno : 0;
    struct stat st;
    if (rc == 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()))
        rc = VL_ERR_ACCESS;
    if (fd >= 0)
        close(fd);
    close(dir);
    if (rc != 0)
        return rc;
    g->privateKeyFile = path;
    // The layer gets the address of the field, not of the local path, which ends with this call;
    // DestroyEngineGlobals withdraws it.
    OsSetIpcKeyFile(&g->privateKeyFile);
    keyFile = path;
    return 0;
}

bool UsingPrivateIpcKeys()
{
    GlobalsGuard guard;
    EngineGlobals* g = Globals();
    return g && !g->privateKeyFile.IsEmpty();
}

int GetProgramPath(CStr& out, const void* module) { return OsGetProgramPath(module, out); }

// The trailing slash goes first, else the cut would remove only that slash: "/opt/velto/" gives
// "/opt". Text without a slash is left whole.
int GetProgramDirectory(CStr& out, const void* module)
{
    int rc = OsGetProgramPath(module, out);
    StripTrailingSlash(out);
    const std::string& s = out.Std();
    size_t slash = s.rfind('/');
    if (slash != std::string::npos)
        out.Std().erase(slash);
    return rc;
}

// Without a BaseDir this still yields a slash and the file name, whereas GetPrivateKeyFilePath
// answers empty text.
void GetKeyFilePath(CStr& out)
{
    out = GetBaseDir();
    out += "/";
    out += VL_DATABASE_FILE;
}

// --- Getters and setters ----------------------------------------------------------

const char* GetBaseDir() { return TextOf(&EngineGlobals::baseDir); }
const char* GetDataDir() { return TextOf(&EngineGlobals::dataDir); }
const char* GetTempDir() { return TextOf(&EngineGlobals::tempDir); }
const char* GetTempDirOverride() { return TextOf(&EngineGlobals::tempDirOverride); }
const char* GetLogDir() { return TextOf(&EngineGlobals::logDir); }
const char* GetReportDir() { return TextOf(&EngineGlobals::reportDir); }
const char* GetIntegDir() { return TextOf(&EngineGlobals::integDir); }
const char* GetChestDir() { return TextOf(&EngineGlobals::chestDir); }
const char* GetSkinDir() { return TextOf(&EngineGlobals::skinDir); }
const char* GetDllCacheDir() { return TextOf(&EngineGlobals::dllCacheDir); }
const char* GetPushDir() { return TextOf(&EngineGlobals::pushDir); }
const char* GetKeysDir() { return TextOf(&EngineGlobals::keysDir); }
const char* GetMovedDir() { return TextOf(&EngineGlobals::movedDir); }
const char* GetInstanceName() { return TextOf(&EngineGlobals::instanceName); }
const char* GetUserNameText() { return TextOf(&EngineGlobals::userName); }
const char* GetProcessIdText() { return TextOf(&EngineGlobals::processIdText); }

void SetBaseDir(const char* path) { SetText(&EngineGlobals::baseDir, path); }
void SetDataDir(const char* path) { SetText(&EngineGlobals::dataDir, path); }
void SetTempDir(const char* path)
{
    SetText(&EngineGlobals::tempDirOverride, path);
    SetText(&EngineGlobals::tempDir, path);
}
void SetTempDirOverride(const char* path) { SetText(&EngineGlobals::tempDirOverride, path); }

// The globals keep ownership of this table and of the one below; neither pointer may be used after
// the last destroy.
EngineThreadRegistry* GetEngineThreadRegistry()
{
    EngineGlobals* g = Globals();
    return g ? g->registry : nullptr;
}

RequestPortTable* GetRequestPortTable()
{
    EngineGlobals* g = Globals();
    return g ? g->requestPorts : nullptr;
}
