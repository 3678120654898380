// CWork: the work object behind an engine handle, and the vlwork* exports
// that create a handle, close it and release the process's database.
#pragma once

#include <vector>

#include "db_set_seam.h"
#include "scan_info.h"
#include "vl_errors.h"
#include "vl_str.h"
#include "vl_types.h"

class CFMap;

enum : u32 {
    WORK_MAX_TEST_SIZE_DEFAULT = 307200,  // objects of class FILE_CLASS_EXE
    WORK_OTHER_TEST_SIZE = 8192,          // every other object
    WORK_DEPTH_DEFAULT = 32,
    WORK_DEPTH_MAX = 128,
};

class CWork {
public:
    CWork();
    // Releases the set; the scan state deletes its unpacker set.
    ~CWork();
    CWork(const CWork&) = delete;
    CWork& operator=(const CWork&) = delete;

    // Stores the context; 38 with SCAN_F_NO_DATABASE; else opens a set (its
    // code is the answer) and notes SCAN_F_CLEANUP_ON_CLOSE.
    int OpenDatabase(u32 scanFlags, VpsChangeCallback changeCallback, void* context);

    // Splits the text at every ";" and appends each piece, empty ones too.
    int SetExclude(const char* patterns);
    // True when a (non-empty) pattern matches the whole name, without regard
    // to case.
    bool IsExcluded(const CStr& fullName) const;
    u32 GetExcludeCount() const { return static_cast<u32>(m_exclude.size()); }

    // The content tests of the object (object_check.cpp).
    int TestObject(CFMap& map, u64 length, u32 flags, u32* virusId);
    int TestRange(CFMap& map, u64 offset, u64 length, u32 flags, u32* virusId);
    int TestWhole(CFMap& map, u32 flags, u32* virusId);

    u32 GetMaxTestSize() const { return m_maxTestSize; }
    u32 GetOtherTestSize() const { return m_otherTestSize; }
    // A size of 4 or less changes nothing; answers the previous maximum.
    u32 SetMaxTestSize(u32 size);

    // The set's file-type table; null and 0 without one.
    const u8* GetFileIdTable(u32* size);

    CScanInfo& GetScanInfo() { return m_scan; }
    CVpsObjectSet* GetSet() const { return m_set; }
    void* GetContext() const { return m_context; }
    bool IsCleanupOnClose() const { return m_cleanupOnClose; }

    // The count that vlscanGetVirusCount last answered on this handle: the
    // room the caller made for vlscanGetViruses.
    u32 GetLastVirusCount() const { return m_lastVirusCount; }
    void SetLastVirusCount(u32 count) { m_lastVirusCount = count; }

private:
    CScanInfo m_scan;
    CVpsObjectSet* m_set;
    std::vector<CStr> m_exclude;
    u32 m_maxTestSize;
    u32 m_otherTestSize;
    void* m_context;
    bool m_cleanupOnClose;
    u32 m_lastVirusCount;
};

// Creates a handle. The arguments come in exactly this order.
VL_EXPORT VlErrorCode vlworkInitialize(VpsChangeCallback changeCallback, bool scanning, u32 packerMask,
                                       u32 scanFlags, u32 depth, VlScanCallback callback,
                                       VlMemoryCallback memoryCallback, void* context, void** handle);
// Closes a handle; null answers 0.
VL_EXPORT VlErrorCode vlworkClose(void* handle);
// Stops the reload thread and frees the process's global database sets.
VL_EXPORT VlErrorCode vlworkCleanup();
