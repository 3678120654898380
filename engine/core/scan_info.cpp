#include "scan_info.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "member_file.h"
#include "object_check.h"
#include "os_file.h"
#include "vl_errors.h"
#include "vl_path.h"
#include "work.h"

// --- Unpacking limits -----------------------------------------------------------------

namespace {

// Plain integers, so nothing runs at load or exit.
u32 g_maxMemberBytes = SCAN_LIMIT_MEMBER_DEFAULT;
u64 g_maxScanBytes = SCAN_LIMIT_BYTES_DEFAULT;
u32 g_maxMembers = SCAN_LIMIT_MEMBERS_DEFAULT;
u32 g_memoryBytes = SCAN_LIMIT_MEMORY_DEFAULT;

// A positive decimal number without sign or trailing text; false otherwise.
bool ReadPositive(const char* name, u64 max, u64* value)
{
    const char* text = getenv(name);
    if (!text || !*text)
        return false;
    u64 v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const u64 digit = static_cast<u64>(*p - '0');
        // Tests before multiplying, so v * 10 + digit can neither pass max nor wrap. With max
        // 4294967295 and v 429496729, a digit 5 gives (max - 5) / 10 = 429496729 and is taken,
        // while a 6 gives 429496728 and is refused.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (v == 0)
        return false;
    *value = v;
    return true;
}

}  // namespace

void ScanLimitsLoad()
{
    ScanLimits limits{SCAN_LIMIT_MEMBER_DEFAULT, SCAN_LIMIT_BYTES_DEFAULT, SCAN_LIMIT_MEMBERS_DEFAULT};
    limits.memoryBytes = g_memoryBytes;
    u64 v;
    if (ReadPositive("VELTO4MAXMEMBER", 0xFFFFFFFFu, &v))
        limits.maxMemberBytes = static_cast<u32>(v);
    if (ReadPositive("VELTO4MAXSCANBYTES", ~static_cast<u64>(0), &v))
        limits.maxScanBytes = v;
    if (ReadPositive("VELTO4MAXMEMBERS", 0xFFFFFFFFu, &v))
        limits.maxMembers = static_cast<u32>(v);
    ScanLimitsSet(limits);
}

ScanLimits ScanLimitsGet() { return ScanLimits{g_maxMemberBytes, g_maxScanBytes, g_maxMembers, g_memoryBytes}; }

void ScanLimitsSet(const ScanLimits& limits)
{
    g_maxMemberBytes = limits.maxMemberBytes;
    g_maxScanBytes = limits.maxScanBytes;
    g_maxMembers = limits.maxMembers;
    g_memoryBytes = limits.memoryBytes;
}

// --- Guards that put the state right on every way out, exceptions included ------------

namespace {

class LockHold {
public:
    explicit LockHold(CLock& lock) : m_lock(lock) { m_lock.Lock(OS_INFINITE); }
    ~LockHold() { m_lock.Unlock(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    CLock& m_lock;
};

// Removes the member part it pushed.
class MemberPart {
public:
    explicit MemberPart(CObjectName& name) : m_name(name), m_pushed(false) {}
    ~MemberPart()
    {
        if (m_pushed)
            m_name.PopMember();
    }
    MemberPart(const MemberPart&) = delete;
    MemberPart& operator=(const MemberPart&) = delete;

    int Push(const CStr& member, const CStr& second, u32 number, u32 base, u64 size, bool inTemporaryFile,
             const CStr& tempPath = CStr(), const CMemberFile* file = nullptr)
    {
        const int rc = m_name.PushMember(member, second, number, base, size, inTemporaryFile, tempPath, file);
        m_pushed = rc == 0;
        return rc;
    }
    void Pop()
    {
        if (m_pushed)
            m_name.PopMember();
        m_pushed = false;
    }

private:
    CObjectName& m_name;
    bool m_pushed;
};

class FindSearch {
public:
    FindSearch() : m_handle(nullptr), m_open(false) {}
    ~FindSearch()
    {
        if (m_open)
            OsFindClose(m_handle);
    }
    FindSearch(const FindSearch&) = delete;
    FindSearch& operator=(const FindSearch&) = delete;

    int First(const char* directory, OsFindData* data)
    {
        const int rc = OsFindFirst(directory, nullptr, &m_handle, data);
        m_open = rc == 0;
        return rc;
    }
    int Next(OsFindData* data) { return OsFindNext(m_handle, data); }

private:
    OsFindHandle m_handle;
    bool m_open;
};

// One level of the depth budget, given back when the level is left.
class DepthStep {
public:
    // The counter is unsigned, so the caller must have seen it non-zero: taking one from 0 would
    // wrap to a huge depth.
    explicit DepthStep(u32& remaining) : m_remaining(remaining) { --m_remaining; }
    ~DepthStep() { ++m_remaining; }
    DepthStep(const DepthStep&) = delete;
    DepthStep& operator=(const DepthStep&) = delete;

private:
    u32& m_remaining;
};

class PackerContext {
public:
    PackerContext(CAllPackers& packers, u32 index)
        : m_packers(packers), m_index(index), m_context(nullptr), m_open(false)
    {
    }
    ~PackerContext()
    {
        if (m_open)
            m_packers.Close(m_index, m_context);
    }
    PackerContext(const PackerContext&) = delete;
    PackerContext& operator=(const PackerContext&) = delete;

    int Open(CFMap& archive)
    {
        const int rc = m_packers.Open(archive, m_index, &m_context);
        m_open = rc == 0;
        return rc;
    }
    void* Get() const { return m_context; }

private:
    CAllPackers& m_packers;
    u32 m_index;
    void* m_context;
    bool m_open;
};

// Calls the memory callback's release once for every acquire it answered
// true, whether or not the member then went into memory.
class MemoryGrant {
public:
    MemoryGrant() : m_callback(nullptr), m_size(0), m_context(nullptr) {}
    ~MemoryGrant()
    {
        if (m_callback)
            m_callback(false, m_size, m_context);
    }
    MemoryGrant(const MemoryGrant&) = delete;
    MemoryGrant& operator=(const MemoryGrant&) = delete;

    bool Ask(VlMemoryCallback callback, u32 size, void* context)
    {
        // m_callback stays null on a refusal, which keeps the destructor from sending a release
        // for memory that was not granted.
        if (!callback || !callback(true, size, context))
            return false;
        m_callback = callback;
        m_size = size;
        m_context = context;
        return true;
    }

private:
    VlMemoryCallback m_callback;
    u32 m_size;
    void* m_context;
};

// Counts a member's announced size as held in memory while it is scanned.
class MemoryHeld {
public:
    explicit MemoryHeld(u64& held) : m_held(held), m_size(0) {}
    ~MemoryHeld() { m_held -= m_size; }
    MemoryHeld(const MemoryHeld&) = delete;
    MemoryHeld& operator=(const MemoryHeld&) = delete;

    void Add(u32 size)
    {
        m_held += size;
        m_size += size;
    }

private:
    u64& m_held;
    u64 m_size;
};

// The code of a temporary member file that cannot be prepared.
u32 TempFileError(int rc)
{
    if (rc == VL_ERR_NO_MEMORY)
        return VL_ERR_TEMP_NO_MEMORY;
    if (rc == VL_ERR_NO_SPACE)
        return VL_ERR_TEMP_NO_SPACE;
    return VL_ERR_UNPACK_FAILED;
}

// A damaged ZIP member is reported and the listing goes on: the unpacker
// itself ends it when its directory is damaged, and members behind a bad one
// must still be scanned. So does a member that found no memory or no space:
// that is its own size (often an archive's lie), and the next member may be
// small; only the call's budget ends the listing.
bool GoesOnAfter(u32 status)
{
    switch (status) {
    case 0:
    case VL_ERR_UNMONITORABLE:
    case VL_ERR_METHOD_SKIPPED:
    case VL_ERR_ZIP_DATA:
    case VL_ERR_NO_MEMORY:
    case VL_ERR_NO_SPACE:
    case VL_ERR_TEMP_NO_MEMORY:
    case VL_ERR_TEMP_NO_SPACE:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The level that started a single-stream chain ends it, also on an early
// way out and when an exception passes.
struct CScanInfo::ChainMark {
    explicit ChainMark(CScanInfo& scan) : m_scan(scan), m_setHere(false) {}
    ~ChainMark()
    {
        // Only the level whose ScanMember set the flag clears it. Deeper levels of the same chain
        // leave m_setHere false, so a find made inside is still known to the levels around it.
        if (m_setHere) {
            m_scan.m_chain = false;
            m_scan.m_skipContentTest = false;
        }
    }
    ChainMark(const ChainMark&) = delete;
    ChainMark& operator=(const ChainMark&) = delete;

    CScanInfo& m_scan;
    bool m_setHere;
};

// --- CScanInfo ------------------------------------------------------------------------

CScanInfo::CScanInfo()
    : CScanOptions(), CLockCS(), m_packers(nullptr), m_depthLimit(0), m_remainingDepth(0), m_scanFlags(0),
      m_context(nullptr), m_callback(nullptr), m_memoryCallback(nullptr), m_objectsOpened(0), m_directories(0),
      m_objectsTested(0), m_testErrors(0), m_bytes(0), m_resumeName(), m_defaultListA(nullptr),
      m_defaultListB(nullptr), m_skipContentTest(false), m_chain(false), m_budgetBytes(0), m_budgetMembers(0),
      m_budgetExhausted(false), m_memberMemory(0), m_tempChecked(false), m_tempFree(0), m_memberSlots(nullptr)
{
}

CScanInfo::~CScanInfo()
{
    delete m_packers;
    m_packers = nullptr;
    delete m_memberSlots;
    m_memberSlots = nullptr;
}

int CScanInfo::Init(u32 packerMask, u32 scanFlags, u32 depth, VlScanCallback callback,
                    VlMemoryCallback memoryCallback)
{
    m_scanFlags = scanFlags;
    m_depthLimit = depth;
    m_remainingDepth = depth;
    m_callback = callback;
    m_memoryCallback = memoryCallback;
    m_options &= ~SCAN_OPT_ABORT;
    delete m_packers;
    u32 mask = packerMask;
    m_packers = new (std::nothrow) CAllPackers(&mask, m_context, nullptr);
    return m_packers ? 0 : static_cast<int>(VL_ERR_NO_MEMORY);
}

void CScanInfo::ResetScan()
{
    m_options &= ~SCAN_OPT_ABORT;
    m_remainingDepth = m_depthLimit;
    m_chain = false;
    m_skipContentTest = false;
    m_budgetBytes = 0;
    m_budgetMembers = 0;
    m_budgetExhausted = false;
    m_memberMemory = 0;
    m_tempChecked = false;
    if (m_packers)
        m_packers->SetUnpackBudget(ScanLimitsGet().maxScanBytes);
}

void CScanInfo::SetContext(void* context)
{
    m_context = context;
    if (m_packers)
        m_packers->SetContext(context);
}

int CScanInfo::Report(const char* name, u32 virusId, u32 code, bool flag, void* context)
{
    if (!m_callback)
        return VL_ERR_NOT_SUPPORTED;
    u8 stop = 0;
    int answer;
    if (m_scanFlags & SCAN_F_NESTING_ARG) {
        // The caller registered the seven-argument form under the six-argument
        // type; the flag tells which one it is.
        VlScanCallbackNested nested =
            reinterpret_cast<VlScanCallbackNested>(reinterpret_cast<void (*)()>(m_callback));
        answer = nested(name, virusId, code, flag ? 1 : 0, context, GetNestingLevel(), &stop);
    } else {
        answer = m_callback(name, virusId, code, flag ? 1 : 0, context, &stop);
    }
    // The bit is only added here: a later callback that leaves its stop byte at 0 does not take
    // back an abort.
    if (stop)
        m_options |= SCAN_OPT_ABORT;
    return answer;
}

int CScanInfo::ScanObject(CWork* work, CObjectName& name)
{
    if (m_options & SCAN_OPT_ABORT)
        return 0;
    // An excluded object gets this notice but no final result, and it is neither counted nor
    // opened.
    if (work->IsExcluded(name.FullName())) {
        Report(name.FullName().GetText(), 0, VL_ERR_EXCLUDED, true, m_context);
        return 0;
    }
    // Members and directory entries come back here while the outer call still holds the lock, so
    // it must let the same thread take it again.
    LockHold hold(*this);
    u32 status;
    // Exceptions end at this level: they become a status for the object at hand, and the directory
    // or container around it can carry on with its next entry. A thrown u32 is taken as the error
    // code itself.
    try {
        switch (name.GetKind()) {
        case OBJECT_KIND_DIRECTORY:
            ++m_directories;
            status = static_cast<u32>(ScanDirectory(work, name));
            break;
        case OBJECT_KIND_FILE:
        case OBJECT_KIND_MEMORY:
        case OBJECT_KIND_REGION:
        case OBJECT_KIND_MBR:
        case OBJECT_KIND_BOOT:
        case 7:
        case OBJECT_KIND_TEMP_FILE:
        case OBJECT_KIND_PROCESS:
            status = static_cast<u32>(ScanOne(work, name));
            break;
        default:
            status = VL_ERR_INVALID;
            break;
        }
    } catch (const std::bad_alloc&) {
        status = VL_ERR_NO_MEMORY;
    } catch (u32 code) {
        status = code;
    } catch (...) {
        status = VL_ERR_EXCEPTION;
    }
    // ScanOne answers 0 even for a failed object, having reported the status itself, so this
    // covers directory errors, unknown kinds and exceptions.
    if (status != 0)
        Report(name.FullName().GetText(), 0, status, true, m_context);
    return static_cast<int>(status);
}

int CScanInfo::ScanDirectory(CWork* work, CObjectName& name)
{
    if (m_options & SCAN_OPT_ABORT)
        return 0;
    FindSearch search;
    OsFindData entry;
    const int rc = search.First(name.FullName().GetText(), &entry);
    if (rc != 0)
        return (rc == VL_ERR_NO_ENTRY || rc == VL_ERR_NO_MORE) ? 0 : rc;
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0)
            continue;
        // Lives for one pass of the loop: the entry's name is off again before search.Next runs,
        // also after a continue, which in a do loop goes on to the condition.
        MemberPart part(name);
        if (entry.isDirectory && (m_options & SCAN_OPT_DESCEND)) {
            if (part.Push(CStr(entry.name), CStr(), 0, 0, 0, false) != 0)
                continue;
            // While a resume name is set, files are passed over but subdirectories are still
            // entered to look for it. The match ends the skipping from that directory on, its own
            // content included; files listed before it stay skipped.
            if (!m_resumeName.IsEmpty() && CompareNoCaseCStr(m_resumeName, name.FullName(), 0xFFFFFFFFu) == 0)
                m_resumeName = "";
            ScanObject(work, name);
        } else {
            if (!m_resumeName.IsEmpty())
                continue;
            if (part.Push(CStr(entry.name), CStr(), 0, 0, 0, false) != 0)
                continue;
            const u32 kind = name.GetKind();
            if (kind == OBJECT_KIND_DIRECTORY)
                continue;
            if (kind == OBJECT_KIND_BOOT && !(m_scanFlags & SCAN_F_OPEN_OPTION))
                continue;
            ScanObject(work, name);
        }
    } while (search.Next(&entry) == 0 && !(m_options & SCAN_OPT_ABORT));
    return 0;
}

bool CScanInfo::IsTypeSelected(CWork* work, const CObjectName& name) const
{
    (void)work;
    if (!(m_options & SCAN_OPT_AREA))
        return true;
    const u32 kind = name.GetKind();
    if (kind != OBJECT_KIND_FILE && kind != OBJECT_KIND_TEMP_FILE && kind != OBJECT_KIND_REGION)
        return false;
    // The text after the last "." is what the type lists are asked about, and
    // every list holds every extension.
    return strchr(name.FullName().GetText(), '.') != nullptr;
}

int CScanInfo::ScanOne(CWork* work, CObjectName& name)
{
    if (!IsTypeSelected(work, name))
        return 0;
    ++m_objectsOpened;
    CFMap map;
    if (m_scanFlags & SCAN_F_OPEN_OPTION)
        map.SetAllowSpecial(true);
    u32 virusId = 0;
    const int rc = FMapOpenByKind(map, name);
    u32 status;
    if (rc == 0)
        status = static_cast<u32>(ScanMapped(work, name, map, &virusId));
    else
        status = static_cast<u32>(rc);
    // Closed before the final report, so the callback runs when this function no longer holds the
    // object open. That report is made even after an abort.
    map.Close();
    Report(name.FullName().GetText(), virusId, status, false, m_context);
    return 0;
}

int CScanInfo::ScanMapped(CWork* work, CObjectName& name, CFMap& map, u32* virusId)
{
    *virusId = 0;
    if (map.GetSize() <= 8) {
        Report(name.FullName().GetText(), 0, 0, true, m_context);
        return 0;
    }
    m_bytes += map.GetSize();

    // One mapping for the whole object: every step below maps it again, and
    // a read-only object that fits one window is then read only once.
    struct MapHold {
        CFMap& map;
        bool held;
        ~MapHold()
        {
            if (held)
                map.Unmap();
        }
    } mapHold{map, map.Map()};

    ChainMark chain(*this);
    if (!(map.GetOptions() & (FMAP_OPTION_0 | FMAP_OPTION_4)) && m_packers) {
        if (m_remainingDepth != 0)
            ScanMembers(work, name, map, &chain.m_setHere);
        else if (m_packers->FindPacker(map, nullptr))
            // A container past the depth budget is tested only as it stands:
            // what its members hold goes unseen, and the caller is told so.
            Report(name.FullName().GetText(), 0, VL_ERR_UNMONITORABLE, true, m_context);
    }

    const int answer = Report(name.FullName().GetText(), *virusId, 0, true, m_context);
    if (answer != 0)
        return answer;
    if (m_skipContentTest)
        return 0;
    if (m_options & SCAN_OPT_ABORT)
        return VL_ERR_ABORTED;

    ++m_objectsTested;
    u32 flagWord = m_scanFlags;
    if (m_options & SCAN_OPT_AREA)
        flagWord |= SCAN_F_ALL_TYPES;
    u32 status;
    try {
        status = static_cast<u32>(ScanMapObject(work, map, flagWord, virusId));
    } catch (...) {
        status = VL_ERR_EXCEPTION;
    }
    if (!VlCountsAsSuccess(status))
        ++m_testErrors;
    if (*virusId != 0) {
        if (!(m_scanFlags & SCAN_F_NO_MACRO_POLY))
            m_scanFlags |= SCAN_F_GAIN_AFTER_FIND;
        if (m_chain)
            m_skipContentTest = true;
    }
    return static_cast<int>(status);
}

void CScanInfo::ScanMembers(CWork* work, CObjectName& name, CFMap& map, bool* chainSetHere)
{
    DepthStep step(m_remainingDepth);
    u32 index = 0;
    if (!m_packers->FindPacker(map, &index))
        return;
    name.SetPacker(index);
    PackerContext packerContext(*m_packers, index);
    if (packerContext.Open(map) != 0)
        return;
    u32 status = 0;
    CStr memberName;
    CStr secondName;
    while (GoesOnAfter(status) && !(m_options & SCAN_OPT_ABORT) && !m_budgetExhausted) {
        u32 size = 0;
        status = m_packers->Next(index, packerContext.Get(), memberName, secondName, &size);
        if (status == 0 && size > 7)
            status =
                ScanMember(work, name, index, packerContext.Get(), memberName, secondName, size, chainSetHere);
        if (status != 0 && status != VL_ERR_NO_MORE) {
            CStr reported(name.FullName());
            reported += '/';
            reported += memberName;
            Report(reported.GetText(), 0, status, true, m_context);
        }
    }
}

u32 CScanInfo::ScanMember(CWork* work, CObjectName& name, u32 index, void* packerContext, CStr& memberName,
                          CStr& secondName, u32 size, bool* chainSetHere)
{
    if (memberName.IsEmpty())
        memberName = name.FullName();

    // An announced size is the unpacker's reading of attacker bytes: nothing
    // that large is created, and one call unpacks only so much.
    const ScanLimits limits = ScanLimitsGet();
    if (size > limits.maxMemberBytes)
        return VL_ERR_UNMONITORABLE;
    if (m_budgetBytes + size > limits.maxScanBytes || m_budgetMembers >= limits.maxMembers) {
        m_budgetExhausted = true;
        return VL_ERR_UNMONITORABLE;
    }
    m_budgetBytes += size;
    ++m_budgetMembers;
    m_packers->SetUnpackBudget(limits.maxScanBytes - m_budgetBytes);

    MemoryGrant grant;
    CFMap holder;
    bool inMemory = false;
    if (grant.Ask(m_memoryCallback, size, m_packers->GetContext()) && holder.OpenMemory(size) == 0) {
        // The unpacker may write less than it announced: the rest reads as
        // zeros, never as an earlier member's bytes.
        memset(holder.GetData(), 0, size);
        inMemory = true;
    }
    CMemberFile file;
    MemoryHeld held(m_memberMemory);
    u8* buffer = holder.GetData();
    if (!inMemory) {
        // A member goes into a file held in memory when it fits the memory
        // budget and would also fit the temporary folder: the folder's size
        // stays the administrator's bound on what members may take, so
        // holding them in memory changes the speed, never which member can
        // be had.
        if (!m_tempChecked) {
            CStr folder;
            GetTempDirectory(folder, nullptr);
            if (OsGetFreeSpace(folder.GetText(), &m_tempFree) != 0)
                m_tempFree = 0;
            m_tempChecked = true;
        }
        const u64 room = m_tempFree < limits.memoryBytes ? m_tempFree : limits.memoryBytes;
        const bool anonymous = m_memberMemory + size <= room;
        if (anonymous && !m_memberSlots && size >= CMemberSlots::kMinSize)
            m_memberSlots = new (std::nothrow) CMemberSlots();
        const int rc = file.Create(size, anonymous, m_memberSlots);
        if (rc != 0)
            return TempFileError(rc);
        if (file.IsAnonymous())
            held.Add(size);
        buffer = file.Buffer();
    }

    u32 produced = size;  // the capacity in, the bytes written out
    const u32 rc = m_packers->Extract(index, packerContext, buffer, &produced);
    if (rc != 0)
        return rc;
    if (produced == 0 || produced > size)
        produced = size;
    if (!inMemory) {
        const int written = file.Finish(produced);
        if (written != 0)
            return TempFileError(written);
    }
    if (!m_chain && CAllPackers::IsSingleStream(index)) {
        m_chain = true;
        *chainSetHere = true;
    }

    MemberPart part(name);
    int pushed;
    if (inMemory)
        pushed = part.Push(memberName, secondName, 0,
                           static_cast<u32>(reinterpret_cast<uintptr_t>(holder.GetData())), produced, true);
    else
        pushed = part.Push(memberName, secondName, file.GetNumber(), 0, produced, true, file.GetName(), &file);
    secondName = "";
    if (pushed == 0) {
        ScanObject(work, name);
        part.Pop();
    }
    return 0;
}
