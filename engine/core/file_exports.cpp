/*
 * Deletes, moves, repairs and counts for callers in layers: the forms that take C strings check
 * for null, build CStr names and pass them on to the forms that do the work. IsPlainFile picks the
 * route first: a plain file goes straight to the system call or the repair, a member path goes
 * through a CAllPackers set. With a handle, HandleLock has to be taken before the handle's set is
 * fetched and held until the operation ends; without one, MemberSet builds a set that lives for
 * the call. Operations that change files turn a C++ exception into VL_ERR_EXCEPTION, so it does
 * not reach the caller.
 */
#include "file_exports.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>

#include "generic_file.h"
#include "os_file.h"
#include "scan_info.h"
#include "vl_path.h"
#include "vps_object_set.h"
#include "work.h"

namespace {

const u32 kModeByPath = 0xFFFFFFFFu;
const u32 kEveryPacker = 0xFFFFFu;

// By path, stat follows symbolic links, so a link to a regular file is plain, while a directory, a
// missing file or an empty path is taken for a member path. With mode 0 the disk is not asked, so
// an empty path comes back as plain and callers have to test for it.
bool IsPlainFile(const CStr& path, u32 mode)
{
    if (mode == kModeByPath) {
        struct stat st;
        return !path.IsEmpty() && stat(path.GetText(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    }
    return mode == 0;
}

// The unpacker set of a member operation: the given one, or one of every
// unpacker made for the call.
class MemberSet {
public:
    // A given set is borrowed and not freed here, and context and callback are then ignored: they
    // reach only a set made for the call.
    MemberSet(CAllPackers* given, void* context, VlDeleteCallback callback) : m_set(given)
    {
        if (m_set == nullptr) {
            u32 mask = kEveryPacker;
            // A failed allocation leaves Get() null, so callers test it before they use the set.
            m_own.reset(new (std::nothrow) CAllPackers(&mask, context, callback));
            m_set = m_own.get();
        }
    }
    CAllPackers* Get() const { return m_set; }

private:
    std::unique_ptr<CAllPackers> m_own;
    CAllPackers* m_set;
};

// The handle's scan lock, held while its unpacker set changes members: a
// scan on another thread must not reset an unpacker between the removal
// and the addition of one replacement.
class HandleLock {
public:
    // A null handle locks nothing, which lets the exports without a handle share the code of those
    // with one.
    explicit HandleLock(void* handle) : m_scan(handle ? &static_cast<CWork*>(handle)->GetScanInfo() : nullptr)
    {
        if (m_scan)
            m_scan->Lock();
    }
    ~HandleLock()
    {
        if (m_scan)
            m_scan->Unlock();
    }
    // A copy would unlock the same scan a second time.
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

private:
    CScanInfo* m_scan;
};

// Null for a null handle, which makes MemberSet build its own set. Call it with the handle's lock
// held.
CAllPackers* HandleSet(void* handle)
{
    return handle ? static_cast<CWork*>(handle)->GetScanInfo().GetPackers() : nullptr;
}

// Passes on the open error or the result of the repair unchanged; success is VL_ERR_REPAIRED, not
// 0.
VlErrorCode RepairFile(CWork* work, const CStr& path, u32 virusId, u32 options, u32* virusFlags, u32 mode)
{
    CGenericFile file;
    file.Reset(path);
    const int orc = file.Open(true, false, false, true, 0);
    if (orc)
        return static_cast<VlErrorCode>(orc);
    const int rc = VpsRepair(work->GetSet(), &file, virusId, options, virusFlags, mode);
    file.Close();
    return static_cast<VlErrorCode>(rc);
}

}  // namespace

VL_EXPORT_CXX VlErrorCode vlfilesDeleteS(CAllPackers* packers, CStr& path, u32 /*flags*/, u32 mode, void* context,
                                         VlDeleteCallback callback)
{
    try {
        // An empty path gets here as plain only with mode 0 and is refused; by path it goes on to
        // DeleteMember.
        if (IsPlainFile(path, mode))
            return path.IsEmpty() ? VL_ERR_INVALID : static_cast<VlErrorCode>(OsDeleteFile(path.GetText()));
        MemberSet set(packers, context, callback);
        if (!set.Get())
            return VL_ERR_NO_MEMORY;
        CStr second;
        return set.Get()->DeleteMember(path, second);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlfilesDeleteEx(void* handle, const char* path, u32 flags, u32 mode, void* context,
                                      VlDeleteCallback callback)
{
    if (path == nullptr)
        return VL_ERR_INVALID;
    try {
        CStr name(path);
        // Taken before HandleSet reads the set and kept until the delete has returned.
        HandleLock lock(handle);
        return vlfilesDeleteS(HandleSet(handle), name, flags, mode, context, callback);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlfilesDelete(const char* path, u32 flags, void* context, VlDeleteCallback callback)
{
    return vlfilesDeleteEx(nullptr, path, flags, kModeByPath, context, callback);
}

// Containers are not opened, so a member path gives VL_ERR_NO_ENTRY, as a directory does.
VL_EXPORT_CXX VlErrorCode vlfilesFileExistsS(CStr& path)
{
    return IsPlainFile(path, kModeByPath) ? 0 : VL_ERR_NO_ENTRY;
}

VL_EXPORT VlErrorCode vlfilesFileExists(const char* path)
{
    if (path == nullptr)
        return VL_ERR_NO_ENTRY;
    CStr name(path);
    return vlfilesFileExistsS(name);
}

// source is also an output: after a member move it holds the new name when the extraction supplied
// one.
VL_EXPORT_CXX VlErrorCode vlfilesMoveS(CAllPackers* packers, CStr& source, CStr& target, u32 mode)
{
    try {
        if (IsPlainFile(source, mode)) {
            if (source.IsEmpty() || target.IsEmpty())
                return VL_ERR_INVALID;
            bool done = false;
            return static_cast<VlErrorCode>(OsRenameFile(source.GetText(), target.GetText(), &done));
        }
        MemberSet set(packers, nullptr, nullptr);
        if (!set.Get())
            return VL_ERR_NO_MEMORY;
        CStr second, newName;
        // The member is deleted only after its extraction returned 0, so a failed extraction does
        // not lose it. If the delete fails, its code is returned and the extracted file stays.
        VlErrorCode rc = set.Get()->ExtractMember(source, second, target, &newName);
        if (rc == 0)
            rc = set.Get()->DeleteMember(source, second);
        if (!newName.IsEmpty())
            source = newName;
        return rc;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlfilesMoveEx(void* handle, const char* source, const char* target, u32 mode, char* newName)
{
    if (source == nullptr || target == nullptr)
        return VL_ERR_INVALID;
    try {
        CStr from(source), to(target);
        HandleLock lock(handle);
        const VlErrorCode rc = vlfilesMoveS(HandleSet(handle), from, to, mode);
        if (newName != nullptr) {
            // Room for 4095 characters and the closing zero: a 5000-character name is cut to 4095,
            // a 10-character name fills 11 bytes. The name is also written when the move returned
            // an error; it is then the source, unless the extraction had already supplied a new
            // one.
            const u32 n = from.GetLength() < FILE_EXPORT_NEW_NAME_ROOM - 1 ? from.GetLength()
                                                                           : FILE_EXPORT_NEW_NAME_ROOM - 1;
            memcpy(newName, from.GetText(), n);
            newName[n] = '\0';
        }
        return rc;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlfilesMove(const char* source, const char* target)
{
    return vlfilesMoveEx(nullptr, source, target, kModeByPath, nullptr);
}

VL_EXPORT_CXX VlErrorCode vlfilesRepairEx(void* handle, CStr& name, u32 virusId, u32 options, u32* virusFlags,
                                          u32 mode)
{
    // The handle is required even for a plain file, because RepairFile takes the virus set from
    // it.
    if (handle == nullptr || virusFlags == nullptr)
        return VL_ERR_INVALID;
    try {
        CWork* work = static_cast<CWork*>(handle);
        HandleLock lock(handle);
        if (IsPlainFile(name, mode))
            return RepairFile(work, name, virusId, options, virusFlags, mode);
        MemberSet set(HandleSet(handle), nullptr, nullptr);
        if (!set.Get())
            return VL_ERR_NO_MEMORY;
        CStr temp;
        u32 number = 0;
        VlErrorCode rc = static_cast<VlErrorCode>(MakeTempFile(temp, &number));
        if (rc)
            return rc;
        // Deletes the temporary file on every way out from here, exceptions included. It refers to
        // temp, which is declared earlier and so is destroyed later.
        struct Remove {
            const CStr& path;
            ~Remove() { OsDeleteFile(path.GetText()); }
        } remove{temp};
        CStr second;
        rc = set.Get()->ExtractMember(name, second, temp, nullptr);
        if (rc)
            return rc;
        // The repaired file is closed before it goes back.
        const VlErrorCode repair = RepairFile(work, temp, virusId, options, virusFlags, mode);
        // Both 0 and VL_ERR_REPAIRED go on to the replacement; with any other code ReplaceMember
        // is not reached and the container keeps its member.
        if (repair != 0 && repair != VL_ERR_REPAIRED)
            return repair;
        const VlErrorCode replace = set.Get()->ReplaceMember(name, second, temp);
        // Repaired and replaced gives VL_ERR_REPAIRED; repaired but not put back gives the
        // replacement's error, so the caller is not told of a repair the container lacks.
        return (repair == VL_ERR_REPAIRED && replace == 0) ? VL_ERR_REPAIRED : replace;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlscanRepairEx(void* handle, const char* name, u32 virusId, u32 options, u32* virusFlags,
                                     u32 mode)
{
    // Only the name is tested here; vlfilesRepairEx tests handle and virusFlags.
    if (name == nullptr)
        return VL_ERR_INVALID;
    try {
        CStr object(name);
        return vlfilesRepairEx(handle, object, virusId, options, virusFlags, mode);
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlscanRepair(void* handle, const char* name, u32 virusId, u32 options, u32* virusFlags)
{
    return vlscanRepairEx(handle, name, virusId, options, virusFlags, kModeByPath);
}

VL_EXPORT VlErrorCode vlfilesGetStatistics(void* handle, u64* objects, u64* directories, u64* bytes)
{
    if (handle == nullptr || objects == nullptr || directories == nullptr || bytes == nullptr)
        return VL_ERR_INVALID;
    try {
        // The lock keeps a scan that holds it from changing the counts between the reads, so the
        // values belong together.
        HandleLock lock(handle);
        const CScanInfo& scan = static_cast<CWork*>(handle)->GetScanInfo();
        *objects = scan.GetObjectsOpened();
        *directories = scan.GetDirectories();
        *bytes = scan.GetBytes();
        return VL_ERR_OK;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}

VL_EXPORT VlErrorCode vlfilesGetStatisticsTest(void* handle, u64* tested, u64* errors)
{
    if (handle == nullptr || tested == nullptr || errors == nullptr)
        return VL_ERR_INVALID;
    try {
        HandleLock lock(handle);
        const CScanInfo& scan = static_cast<CWork*>(handle)->GetScanInfo();
        *tested = scan.GetObjectsTested();
        *errors = scan.GetTestErrors();
        return VL_ERR_OK;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}
