// CScanInfo: the scan state of one work handle and the scan driver that
// walks what one vlfilesScanReal call names: directories, objects, and the
// members of containers to the depth limit, with every object's result and
// every notice reported through the caller's scan callback.
#pragma once

#include "object_name.h"
#include "packer.h"
#include "vl_lock.h"
#include "vl_str.h"
#include "vl_types.h"

class CWork;

// The caller's scan callback. The flag byte is 0 on an object's final
// result and 1 on every other report; the callback sets *stop to end the
// scan. Its answer matters only for the notice before a content test: a
// non-zero answer skips the test and becomes the object's result.
typedef int (*VlScanCallback)(const char* objectName, u32 virusId, u32 code, u8 flag, void* context, u8* stop);
// The same callback when the handle's flags hold SCAN_F_NESTING_ARG: the
// nesting level comes between the context and the stop byte.
typedef int (*VlScanCallbackNested)(const char* objectName, u32 virusId, u32 code, u8 flag, void* context,
                                    u32 level, u8* stop);
// Asked (acquire true) before a member is unpacked whether it goes into a
// memory block of size bytes; called once with acquire false after every
// true answer, when that member is done.
typedef bool (*VlMemoryCallback)(bool acquire, u32 size, void* context);

// Option bits of the scan state.
enum : u32 {
    SCAN_OPT_ABORT = 0x01,           // the callback set its stop byte
    SCAN_OPT_DESCEND = 0x02,         // enter subdirectories
    SCAN_OPT_AREA = 0x04,            // the target used the "*AREA" form
    SCAN_OPT_LIST_A_INCLUDE = 0x08,  // type list A includes (else excludes)
    SCAN_OPT_LIST_B_INCLUDE = 0x10,  // type list B includes (else excludes)
};

enum : u32 {
    SCAN_LIMIT_MEMBER_DEFAULT = 256u << 20,  // 256 MiB
    SCAN_LIMIT_MEMBERS_DEFAULT = 10000,
    SCAN_LIMIT_MEMORY_DEFAULT = 64u << 20,  // 64 MiB
};

// Bounds on what one vlfilesScanReal call unpacks. A member announced larger
// than maxMemberBytes is not extracted (42056, the listing goes on); once the
// announced sizes of the extracted members would pass maxScanBytes, or their
// number maxMembers, the member is refused with 42056 and nothing more is
// extracted in that call (content tests still run). A member goes into a
// file held in memory while the announced sizes of the members so held
// along the nesting path stay within memoryBytes, else into a file in the
// engine's temporary folder.
struct ScanLimits {
    u32 maxMemberBytes;
    u64 maxScanBytes;
    u32 maxMembers;
    u32 memoryBytes = SCAN_LIMIT_MEMORY_DEFAULT;
};

const u64 SCAN_LIMIT_BYTES_DEFAULT = static_cast<u64>(1) << 30;  // 1 GiB

// Reads VELTO4MAXMEMBER, VELTO4MAXSCANBYTES and VELTO4MAXMEMBERS (decimal
// byte counts and a member count); a variable that is missing, empty, not a
// plain number or 0 leaves its default. Called when the library is loaded.
void ScanLimitsLoad();
ScanLimits ScanLimitsGet();
void ScanLimitsSet(const ScanLimits& limits);

// The five option bits come first, as a base of their own.
class CScanOptions {
protected:
    CScanOptions() : m_options(SCAN_OPT_LIST_A_INCLUDE | SCAN_OPT_LIST_B_INCLUDE) {}
    u32 m_options;
};

class CMemberSlots;

class CScanInfo : public CScanOptions, public CLockCS {
public:
    CScanInfo();
    ~CScanInfo() override;
    CScanInfo(const CScanInfo&) = delete;
    CScanInfo& operator=(const CScanInfo&) = delete;

    // Stores flags, depth and callbacks, clears the abort bit and creates the
    // unpacker set; 12 when the set cannot be made.
    int Init(u32 packerMask, u32 scanFlags, u32 depth, VlScanCallback callback, VlMemoryCallback memoryCallback);
    // Before each call: abort bit, chain and skip flags and the call's
    // unpacking budget cleared, the full depth budget restored.
    void ResetScan();
    void SetContext(void* context);
    void* GetContext() const { return m_context; }

    // Calls the scan callback; 38 without one.
    int Report(const char* name, u32 virusId, u32 code, bool flag, void* context);

    int ScanObject(CWork* work, CObjectName& name);
    int ScanDirectory(CWork* work, CObjectName& name);
    int ScanOne(CWork* work, CObjectName& name);
    int ScanMapped(CWork* work, CObjectName& name, CFMap& map, u32* virusId);

    // False only for the "*AREA" form's objects without an extension.
    bool IsTypeSelected(CWork* work, const CObjectName& name) const;

    u32 GetNestingLevel() const { return m_depthLimit - m_remainingDepth; }
    u32 GetDepthLimit() const { return m_depthLimit; }
    u32 GetRemainingDepth() const { return m_remainingDepth; }

    u32 GetOptions() const { return m_options; }
    bool IsAborted() const { return (m_options & SCAN_OPT_ABORT) != 0; }
    void SetOption(u32 bit, bool on) { m_options = on ? (m_options | bit) : (m_options & ~bit); }

    u32 GetScanFlags() const { return m_scanFlags; }
    void SetScanFlags(u32 flags) { m_scanFlags = flags; }
    VlScanCallback GetCallback() const { return m_callback; }
    VlMemoryCallback GetMemoryCallback() const { return m_memoryCallback; }

    const CStr& GetResumeName() const { return m_resumeName; }
    void SetResumeName(const CStr& name) { m_resumeName = name; }

    // Type lists hold nothing in this system: setting one stores nothing and
    // every extension is in every list. The defaults are the database's
    // lists "f" and "t", kept for the handle's life.
    void SetTypeListA(const CStr& list) { (void)list; }
    void SetTypeListB(const CStr& list) { (void)list; }
    void ClearTypeLists() {}
    void SetDefaultTypeLists(const void* listA, const void* listB)
    {
        m_defaultListA = listA;
        m_defaultListB = listB;
    }
    const void* GetDefaultTypeListA() const { return m_defaultListA; }
    const void* GetDefaultTypeListB() const { return m_defaultListB; }

    u64 GetObjectsOpened() const { return m_objectsOpened; }
    u64 GetDirectories() const { return m_directories; }
    u64 GetObjectsTested() const { return m_objectsTested; }
    u64 GetTestErrors() const { return m_testErrors; }
    u64 GetBytes() const { return m_bytes; }

    CAllPackers* GetPackers() const { return m_packers; }
    bool IsChainSet() const { return m_chain; }
    bool IsSkipContentTest() const { return m_skipContentTest; }

private:
    struct ChainMark;
    void ScanMembers(CWork* work, CObjectName& name, CFMap& map, bool* chainSetHere);
    u32 ScanMember(CWork* work, CObjectName& name, u32 index, void* packerContext, CStr& memberName,
                   CStr& secondName, u32 size, bool* chainSetHere);

    CAllPackers* m_packers;
    u32 m_depthLimit;
    u32 m_remainingDepth;
    u32 m_scanFlags;
    void* m_context;
    VlScanCallback m_callback;
    VlMemoryCallback m_memoryCallback;
    u64 m_objectsOpened;
    u64 m_directories;
    u64 m_objectsTested;
    u64 m_testErrors;
    u64 m_bytes;
    CStr m_resumeName;
    const void* m_defaultListA;
    const void* m_defaultListB;
    bool m_skipContentTest;
    bool m_chain;
    // The unpacking budget of the running call.
    u64 m_budgetBytes;
    u32 m_budgetMembers;
    bool m_budgetExhausted;
    // Announced bytes of the members held in memory files along the path.
    u64 m_memberMemory;
    // The temporary folder's free space when the running call first needed
    // it (checked once; 0 when the folder is not there).
    bool m_tempChecked;
    u64 m_tempFree;
    // The memory files kept from member to member (made at the first member
    // that can use one, closed with the handle).
    CMemberSlots* m_memberSlots;
};
