/*
 * Creates, configures and destroys the work object that callers hold as an opaque handle, and
 * reaches the virus database through a replaceable CVpsDatabase. Initialization loads the
 * database, opens a set into the new object and then, for a scanning handle, prepares the scan
 * state with type lists taken from that set. The set stays with the work object until its
 * destructor gives it back. Closing a handle can also clean up the process's database, if the
 * handle asked for it and the layer reports that only the loader's set is left.
 */
#include "work.h"

#include <new>

#include "vl_match.h"
#include "vps_object_set.h"

namespace {

// The database layer itself.
class CSystemDatabase final : public CVpsDatabase {
public:
    // Being constexpr, this lets the global below be usable even from code that runs during static
    // initialization.
    constexpr CSystemDatabase() = default;

    int LoadVps() override { return VpsLoadForWork(); }
    int OpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument) override
    {
        return VpsOpenSetForWork(changeCallback, set, userArgument);
    }
    int ReleaseSet(CVpsObjectSet* set) override { return VpsReleaseSet(set); }
    bool OnlyLoaderSetLeft() override { return VpsOnlyLoaderSetLeft(); }
    int Cleanup() override { return VpsCleanup(); }
    int ProcessAttach(int reason) override { return VpsProcessAttach(reason); }
    int TestFile(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* virusId) override
    {
        // The leading :: is needed: a plain TestFile would find this method first and call itself
        // without end. The other forwards have a Vps prefix and so no such clash.
        return ::TestFile(set, map, length, flags, virusId);
    }
    int GetVirusID(CVpsObjectSet* set, const CStr& name, u32* id) override { return VpsGetVirusID(set, name, id); }
    int GetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record) override
    {
        return VpsGetVirusDetails(set, id, record);
    }
    int GetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) override
    {
        return VpsGetVirusDescription(set, id, useDefault, text);
    }
    int GetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) override
    {
        return VpsGetVirusURL(set, id, useDefault, text);
    }
    int GetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags) override
    {
        return VpsGetVirusFlags(set, id, useDefault, flags);
    }
    int GetVirusCount(CVpsObjectSet* set, u32* count) override { return VpsGetVirusCount(set, count); }
    int GetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity) override
    {
        return VpsGetViruses(set, records, capacity);
    }
    int GetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value) override
    {
        return VpsGetIniRecord(set, key, value);
    }
    int SetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value) override
    {
        return VpsSetIniRecord(set, key, value);
    }
    int GetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path) override
    {
        return VpsGetExternModuleName(set, name, path);
    }
    const u8* GetFileIdTable(CVpsObjectSet* set, u32* size) override { return VpsGetFileIdTable(set, size); }
    const void* GetFileTypesF(CVpsObjectSet* set) override { return VpsGetFileTypesF(set); }
    const void* GetFileTypesT(CVpsObjectSet* set) override { return VpsGetFileTypesT(set); }
};

// Constant-initialised: no constructor or destructor runs at load or exit.
CSystemDatabase g_systemDatabase;
// Null stands for the built-in layer, so nothing has to be installed before first use.
CVpsDatabase* g_installedDatabase = nullptr;

}  // namespace

CVpsDatabase* VpsDatabase() { return g_installedDatabase ? g_installedDatabase : &g_systemDatabase; }

// Passing null returns to the built-in layer. The pointer is borrowed, so the object must outlive
// its use here. Callers look the layer up anew on each operation, so a set opened before a switch
// would be released through the new layer; install before handles exist.
void VpsInstallDatabase(CVpsDatabase* database) { g_installedDatabase = database; }

// --- CWork ---------------------------------------------------------------------------

CWork::CWork()
    : m_scan(), m_set(nullptr), m_exclude(), m_maxTestSize(WORK_MAX_TEST_SIZE_DEFAULT),
      m_otherTestSize(WORK_OTHER_TEST_SIZE), m_context(nullptr), m_cleanupOnClose(false), m_lastVirusCount(0)
{
}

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
    // The member is set only on success, so after a failed open the destructor has nothing to
    // release.
    if (rc == 0)
        m_set = set;
    if (scanFlags & SCAN_F_CLEANUP_ON_CLOSE)
        m_cleanupOnClose = true;
    return rc;
}

// Patterns accumulate: a second call adds to the list and does not replace it. Null adds nothing
// and is an error, while an empty text still appends one empty piece.
int CWork::SetExclude(const char* patterns)
{
    if (!patterns)
        return VL_ERR_INVALID;
    const char* start = patterns;
    for (;;) {
        // Each round takes the text from start up to the next ';' or the terminator. "a;;b" gives
        // "a", "" and "b"; "a;" gives "a" and "", because the terminator is tested only after the
        // piece is stored.
        const char* end = start;
        while (*end && *end != ';')
            ++end;
        CStr piece;
        piece.Std().assign(start, static_cast<size_t>(end - start));
        m_exclude.push_back(piece);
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

u32 CWork::SetMaxTestSize(u32 size)
{
    const u32 previous = m_maxTestSize;
    // 5 is the smallest size accepted. The caller gets the old value either way, so a refused size
    // shows only through GetMaxTestSize.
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

// Builds the handle step by step; *handle is written only at the very end, so on failure the
// caller's variable keeps its old value.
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
        // Out-of-range depths are replaced by the default, not clamped: 0 and 129 both become 32,
        // while 128 is kept.
        if (depth == 0 || depth > WORK_DEPTH_MAX)
            depth = WORK_DEPTH_DEFAULT;
        // Init must succeed before the default type lists are handed over, and those come from the
        // set, so this has to follow OpenDatabase.
        rc = work->GetScanInfo().Init(packerMask, scanFlags, depth, callback, memoryCallback);
        if (rc == 0)
            work->GetScanInfo().SetDefaultTypeLists(database->GetFileTypesF(work->GetSet()),
                                                    database->GetFileTypesT(work->GetSet()));
    }
    if (rc != 0) {
        // The destructor also releases the set if OpenDatabase had already obtained one.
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
    // Allocations in strings and vectors can throw; the exception becomes an error code here and
    // does not cross the exported boundary.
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
        // The flag lives in the object, so it is read before the delete. The question about
        // remaining sets comes after it, once this handle's own set has been released.
        const bool cleanup = work->IsCleanupOnClose();
        delete work;
        if (cleanup && VpsDatabase()->OnlyLoaderSetLeft())
            vlworkCleanup();
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
    return 0;
}

VL_EXPORT VlErrorCode vlworkCleanup() { return static_cast<VlErrorCode>(VpsDatabase()->Cleanup()); }
