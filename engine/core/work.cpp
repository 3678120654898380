/*
 * Implements the exported work handles and the switch between database implementations behind
 * them. Calls go through VpsDatabase(), which picks an installed CVpsDatabase or else the built-in
 * one that forwards to the weakly linked layer. Opening a handle loads the database, opens an
 * object set, and for scanning handles then sets up the scan information, which takes its default
 * type lists from that set. The CWork behind a handle owns its set and releases it on destruction;
 * only after that does closing consider a global cleanup.
 */
#include "work.h"

#include <new>

#include "os_sync.h"
#include "vl_globals.h"
#include "vl_match.h"
#include "vl_path.h"
#include "vps_reader.h"

// The database layer's functions, referred to weakly: an engine built
// without that layer still links and loads, and its handles answer a code.
int LoadVps() __attribute__((weak, visibility("hidden")));
// An undefined weak function has a null address, which is what the tests in CSystemDatabase rely
// on before each call. Hidden visibility limits the reference to this module, so a function of the
// same name in another loaded library does not satisfy it.
int VpsOpenSet(VpsChangeCallback, CVpsObjectSet**, void*) __attribute__((weak, visibility("hidden")));
int VpsReleaseSet(CVpsObjectSet*) __attribute__((weak, visibility("hidden")));
bool VpsOnlyLoaderSetLeft() __attribute__((weak, visibility("hidden")));
int VpsCleanup() __attribute__((weak, visibility("hidden")));
int VpsProcessAttach(int) __attribute__((weak, visibility("hidden")));
int TestFile(CVpsObjectSet*, CFMap&, u64, u32, u32*) __attribute__((weak, visibility("hidden")));
int VpsGetVirusID(CVpsObjectSet*, const CStr&, u32*) __attribute__((weak, visibility("hidden")));
int VpsGetVirusDetails(CVpsObjectSet*, u32, VirusInfoRecord*) __attribute__((weak, visibility("hidden")));
int VpsGetVirusDescription(CVpsObjectSet*, u32, bool, CStr&) __attribute__((weak, visibility("hidden")));
int VpsGetVirusURL(CVpsObjectSet*, u32, bool, CStr&) __attribute__((weak, visibility("hidden")));
int VpsGetVirusFlags(CVpsObjectSet*, u32, bool, u32*) __attribute__((weak, visibility("hidden")));
int VpsGetVirusCount(CVpsObjectSet*, u32*) __attribute__((weak, visibility("hidden")));
int VpsGetViruses(CVpsObjectSet*, VirusInfoRecord*, u32) __attribute__((weak, visibility("hidden")));
int VpsGetIniRecord(CVpsObjectSet*, const CStr&, CStr&) __attribute__((weak, visibility("hidden")));
int VpsSetIniRecord(CVpsObjectSet*, const CStr&, const CStr&) __attribute__((weak, visibility("hidden")));
int VpsGetExternModuleName(CVpsObjectSet*, const CStr&, CStr&) __attribute__((weak, visibility("hidden")));
const u8* VpsGetFileIdTable(CVpsObjectSet*, u32*) __attribute__((weak, visibility("hidden")));
const void* VpsGetFileTypesF(CVpsObjectSet*) __attribute__((weak, visibility("hidden")));
const void* VpsGetFileTypesT(CVpsObjectSet*) __attribute__((weak, visibility("hidden")));

namespace {

// Without the database layer: the database file is still checked, so a
// caller learns that "400.vps" is missing (2) or damaged (42040) exactly as
// it would with the layer; a sound file answers 38 (no set can be opened).
int LoadWithoutLayer()
{
    const char* dataDir = GetDataDir();
    if (!dataDir || !*dataDir)
        return VL_ERR_NO_ENTRY;
    CStr path(dataDir);
    AppendToPath(path, VL_DATABASE_FILE);
    // Null outputs ask ReadVpsFile to expand the file and discard the result. Since a good file is
    // turned into 38 below, this function never answers 0, and InitializeWork stops at its load
    // step when it ends up here.
    const int rc = ReadVpsFile(path.GetText(), nullptr, nullptr);
    return rc != 0 ? rc : static_cast<int>(VL_ERR_NOT_SUPPORTED);
}

// Forwards to the database layer, or answers 38 where it is absent.
class CSystemDatabase final : public CVpsDatabase {
public:
    constexpr CSystemDatabase() = default;

    // The leading :: matters: inside the class the bare name LoadVps means this member, not the
    // layer's function. The same goes for TestFile.
    int LoadVps() override { return ::LoadVps ? ::LoadVps() : LoadWithoutLayer(); }
    int OpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument) override
    {
        return ::VpsOpenSet ? ::VpsOpenSet(changeCallback, set, userArgument) : VL_ERR_NOT_SUPPORTED;
    }
    // Without the layer no set can have been opened here, so releasing one has nothing to do and
    // counts as success.
    int ReleaseSet(CVpsObjectSet* set) override { return ::VpsReleaseSet ? ::VpsReleaseSet(set) : 0; }
    // True without the layer lets a close that asked for cleanup go on to Cleanup, which then
    // simply answers 0.
    bool OnlyLoaderSetLeft() override { return ::VpsOnlyLoaderSetLeft ? ::VpsOnlyLoaderSetLeft() : true; }
    int Cleanup() override { return ::VpsCleanup ? ::VpsCleanup() : 0; }
    int ProcessAttach(int reason) override
    {
        if (::VpsProcessAttach)
            return ::VpsProcessAttach(reason);
        // The attach part of the database layer's own hook: the platform
        // layer and the engine globals.
        if (reason == 1) {
            // The engine globals are attached only once the platform layer has answered 1.
            // Detaching below runs in the opposite order, so the platform layer is still there
            // while the engine lets go; other reasons do nothing.
            if (OsLayerAttach(1) == 1)
                EngineAttach(1, nullptr, nullptr);
        } else if (reason == 0) {
            EngineAttach(0, nullptr, nullptr);
            OsLayerAttach(0);
        }
        return 1;
    }
    int TestFile(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* virusId) override
    {
        // Zeroed before the choice, so the caller reads 0 and not a stale id even when the answer
        // is 38. The id, count and flag lookups below leave their outputs untouched in that case.
        if (virusId)
            *virusId = 0;
        return ::TestFile ? ::TestFile(set, map, length, flags, virusId) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusID(CVpsObjectSet* set, const CStr& name, u32* id) override
    {
        return ::VpsGetVirusID ? ::VpsGetVirusID(set, name, id) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record) override
    {
        return ::VpsGetVirusDetails ? ::VpsGetVirusDetails(set, id, record) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) override
    {
        return ::VpsGetVirusDescription ? ::VpsGetVirusDescription(set, id, useDefault, text) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) override
    {
        return ::VpsGetVirusURL ? ::VpsGetVirusURL(set, id, useDefault, text) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags) override
    {
        return ::VpsGetVirusFlags ? ::VpsGetVirusFlags(set, id, useDefault, flags) : VL_ERR_NOT_SUPPORTED;
    }
    int GetVirusCount(CVpsObjectSet* set, u32* count) override
    {
        return ::VpsGetVirusCount ? ::VpsGetVirusCount(set, count) : VL_ERR_NOT_SUPPORTED;
    }
    int GetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity) override
    {
        return ::VpsGetViruses ? ::VpsGetViruses(set, records, capacity) : VL_ERR_NOT_SUPPORTED;
    }
    int GetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value) override
    {
        return ::VpsGetIniRecord ? ::VpsGetIniRecord(set, key, value) : VL_ERR_NOT_SUPPORTED;
    }
    int SetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value) override
    {
        return ::VpsSetIniRecord ? ::VpsSetIniRecord(set, key, value) : VL_ERR_NOT_SUPPORTED;
    }
    int GetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path) override
    {
        return ::VpsGetExternModuleName ? ::VpsGetExternModuleName(set, name, path) : VL_ERR_NOT_SUPPORTED;
    }
    const u8* GetFileIdTable(CVpsObjectSet* set, u32* size) override
    {
        // Null with a size of 0 means no table. The size is written without a test, so the caller
        // must pass a valid pointer.
        if (::VpsGetFileIdTable)
            return ::VpsGetFileIdTable(set, size);
        *size = 0;
        return nullptr;
    }
    const void* GetFileTypesF(CVpsObjectSet* set) override
    {
        return ::VpsGetFileTypesF ? ::VpsGetFileTypesF(set) : nullptr;
    }
    const void* GetFileTypesT(CVpsObjectSet* set) override
    {
        return ::VpsGetFileTypesT ? ::VpsGetFileTypesT(set) : nullptr;
    }
};

// Constant-initialised: no constructor or destructor runs at load or exit.
CSystemDatabase g_systemDatabase;
// Borrowed, not owned: nothing here deletes it, so whoever installs an object must keep it alive
// while it is in use.
CVpsDatabase* g_installedDatabase = nullptr;

}  // namespace

// The choice is made anew at each call, and a set goes back to whichever database is current at
// that moment. Change the installed database only while no CWork holds a set.
CVpsDatabase* VpsDatabase() { return g_installedDatabase ? g_installedDatabase : &g_systemDatabase; }

// Null goes back to the built-in database.
void VpsInstallDatabase(CVpsDatabase* database) { g_installedDatabase = database; }

// Looks only at the linked layer, for the functions that load, open and test; an installed
// database does not change the answer.
bool VpsDatabaseLayerPresent() { return ::LoadVps && ::VpsOpenSet && ::TestFile; }

// --- CWork ---------------------------------------------------------------------------

CWork::CWork()
    : m_scan(), m_set(nullptr), m_exclude(), m_maxTestSize(WORK_MAX_TEST_SIZE_DEFAULT),
      m_otherTestSize(WORK_OTHER_TEST_SIZE), m_context(nullptr), m_cleanupOnClose(false), m_lastVirusCount(0)
{
}

// The one place where a set is released, which is why both a failed initialization and a normal
// close just delete the CWork.
CWork::~CWork()
{
    if (m_set) {
        VpsDatabase()->ReleaseSet(m_set);
        m_set = nullptr;
    }
}

int CWork::OpenDatabase(u32 scanFlags, VpsChangeCallback changeCallback, void* context)
{
    m_context = context;
    if (scanFlags & SCAN_F_NO_DATABASE)
        return VL_ERR_NOT_SUPPORTED;
    CVpsObjectSet* set = nullptr;
    const int rc = VpsDatabase()->OpenSet(changeCallback, &set, context);
    // Stored only on success, so after a failed open m_set stays null and the destructor releases
    // nothing.
    if (rc == 0)
        m_set = set;
    if (scanFlags & SCAN_F_CLEANUP_ON_CLOSE)
        m_cleanupOnClose = true;
    return rc;
}

// Splits at each semicolon and appends, so patterns from earlier calls stay in force.
// "*.iso;;*.bak" adds "*.iso", an empty piece and "*.bak"; an empty string adds one empty piece,
// which IsExcluded skips.
int CWork::SetExclude(const char* patterns)
{
    if (!patterns)
        return VL_ERR_INVALID;
    const char* start = patterns;
    for (;;) {
        const char* end = start;
        while (*end && *end != ';')
            ++end;
        CStr piece;
        piece.Std().assign(start, static_cast<size_t>(end - start));
        m_exclude.push_back(piece);
        // Must come before start moves on: at the terminating NUL, end + 1 would lie beyond the
        // string.
        if (!*end)
            break;
        start = end + 1;
    }
    return 0;
}

bool CWork::IsExcluded(const CStr& fullName) const
{
    for (const CStr& pattern : m_exclude) {
        // An empty piece (from "a;" or ";;") matches no object.
        if (!pattern.IsEmpty() && WildcardMatch(pattern.GetText(), fullName.GetText()))
            return true;
    }
    return false;
}

// A size of 4 or less changes nothing, so passing 0 just reads the current limit.
u32 CWork::SetMaxTestSize(u32 size)
{
    const u32 previous = m_maxTestSize;
    if (size > 4)
        m_maxTestSize = size;
    return previous;
}

const u8* CWork::GetFileIdTable(u32* size)
{
    *size = 0;
    if (!m_set)
        return nullptr;
    return VpsDatabase()->GetFileIdTable(m_set, size);
}

// --- Exports --------------------------------------------------------------------------

namespace {

// Writes *handle only on full success; on an error code the caller's variable keeps its old value.
// A handle opened with scanning false gets a database set but no initialized scan information.
VlErrorCode InitializeWork(VpsChangeCallback changeCallback, bool scanning, u32 packerMask, u32 scanFlags,
                           u32 depth, VlScanCallback callback, VlMemoryCallback memoryCallback, void* context,
                           void** handle)
{
    if (!scanning && (scanFlags & SCAN_F_NO_DATABASE))
        return VL_ERR_INVALID;
    if (!handle)
        return VL_ERR_INVALID;
    CVpsDatabase* database = VpsDatabase();
    int rc = database->LoadVps();
    if (rc != 0)
        return static_cast<VlErrorCode>(rc);
    CWork* work = new (std::nothrow) CWork();
    if (!work)
        return VL_ERR_NO_MEMORY;
    rc = work->OpenDatabase(scanFlags, changeCallback, context);
    if (rc == 0 && scanning) {
        // A depth out of range falls back to the default and is not clamped: WORK_DEPTH_MAX + 1
        // gives WORK_DEPTH_DEFAULT, not the maximum.
        if (depth == 0 || depth > WORK_DEPTH_MAX)
            depth = WORK_DEPTH_DEFAULT;
        rc = work->GetScanInfo().Init(packerMask, scanFlags, depth, callback, memoryCallback);
        // The type lists are looked up in the opened set, so this has to follow OpenDatabase; they
        // are handed over only once Init has succeeded.
        if (rc == 0)
            work->GetScanInfo().SetDefaultTypeLists(database->GetFileTypesF(work->GetSet()),
                                                    database->GetFileTypesT(work->GetSet()));
    }
    if (rc != 0) {
        // Also releases the set if OpenDatabase succeeded and Init then failed.
        delete work;
        return static_cast<VlErrorCode>(rc);
    }
    *handle = work;
    return 0;
}

}  // namespace

VL_EXPORT VlErrorCode vlworkInitialize(VpsChangeCallback changeCallback, bool scanning, u32 packerMask,
                                       u32 scanFlags, u32 depth, VlScanCallback callback,
                                       VlMemoryCallback memoryCallback, void* context, void** handle)
{
    // Keeps C++ exceptions, such as a failed allocation in a string or vector, from crossing the
    // exported interface; the caller gets a code instead.
    try {
        return InitializeWork(changeCallback, scanning, packerMask, scanFlags, depth, callback, memoryCallback,
                              context, handle);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlworkClose(void* handle)
{
    if (!handle)
        return 0;
    try {
        CWork* work = static_cast<CWork*>(handle);
        // Read before the delete, because the flag lives in the object.
        const bool cleanup = work->IsCleanupOnClose();
        delete work;
        // Asked after the delete, so this handle's own set is already released and no longer
        // counts as in use. The result of the cleanup is dropped, and the close still answers 0.
        if (cleanup && VpsDatabase()->OnlyLoaderSetLeft())
            vlworkCleanup();
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
    return 0;
}

// The test for remaining sets is made in vlworkClose, not here, so a direct call reaches Cleanup
// whatever handles are open.
VL_EXPORT VlErrorCode vlworkCleanup() { return static_cast<VlErrorCode>(VpsDatabase()->Cleanup()); }
