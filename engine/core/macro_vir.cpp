/*
 * Links the engine module carried in the shared block into the process and runs it over file
 * objects. Create or Attach has to succeed before Scan: both check the source of the code, join
 * the linker and start the instance's scan thread, while name listing and repair use a short-lived
 * module thread each. A run fills a thread-local slot through RunScope and enters the module,
 * which answers through a message function that writes into the record, map or flag in that slot;
 * the method reads the result once the call is back. The first instance supplies the module table,
 * and the last counted one unlinks the module.
 */
#include "macro_vir.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "generic_file.h"
#include "module_linker.h"
#include "virus_names.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "vl_lock.h"
#include "vps_format.h"

// For functions the module calls directly: cdecl fixes how arguments are passed, and the stack is
// realigned on entry, since the caller may not keep the alignment this code was compiled for.
#define VL_CARRIED_ENTRY __attribute__((cdecl, force_align_arg_pointer))

namespace {

// Process-global state. The linker is set up by the first instance that
// passes Create or Attach and shut down by the last one destroyed.
const u8* g_table = nullptr;  // module table in use (block data)
u32 g_tableSize = 0;
// g_table points into this instance's block, so the destructor of this instance, and of no other,
// clears it.
const CMacroVir* g_tableOwner = nullptr;
u32 g_instanceCount = 0;
CLockCS* g_countLock = nullptr;  // made by the first constructor

const u32 kRepairModeClean = 0x4000;
const u32 kRepairModeMacroFlag = 0x8000;
const u32 kVirusFlagMacro = 0x1000;

// The run in progress on this thread: messages for any other context are
// ignored, so a module cannot make the engine write through a stale or
// invented pointer.
thread_local CMacroVir::ScanRecord* t_scanRun = nullptr;
thread_local VirusNameMap* t_namesRun = nullptr;
thread_local u32* t_repairRun = nullptr;

// Sets a thread-local slot for the life of one run.
template <typename T>
class RunScope {
public:
    // The slot and the current file are set before the module is entered and cleared on every way
    // out. The slot goes back to null, not to its former value, so runs of one kind must not nest
    // on a thread.
    RunScope(T*& slot, T* value, CGenericFile* file) : m_slot(slot)
    {
        m_slot = value;
        ModuleSetCurrentFile(file);
    }
    ~RunScope()
    {
        m_slot = nullptr;
        ModuleSetCurrentFile(nullptr);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    T*& m_slot;
};

// Copies at most VIRUS_NAME_MAX characters of a name the module hands over.
void CopyName(char* out, u32 address)
{
    const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    u32 n = 0;
    if (name) {
        // out needs VIRUS_NAME_MAX + 1 bytes: a longer name is cut to the limit and still gets its
        // zero, and a null address gives an empty string.
        while (n < VIRUS_NAME_MAX && name[n] != 0) {
            out[n] = name[n];
            ++n;
        }
    }
    out[n] = 0;
}

// The last message of a kind wins: a second virus message replaces the first name and type. An
// error does not erase a reported name. Exceptions are swallowed because they must not unwind
// through the module's frames.
u32 VL_CARRIED_ENTRY ScanMessage(void* context, u32 code, u32 first, u32 second) noexcept
{
    try {
        CMacroVir::ScanRecord* record = t_scanRun;
        if (!record || context != record)
            return 0;
        if (code == VL_MSG_ERROR) {
            record->errorReported = true;
            record->error = second;
        } else if (code == VL_MSG_VIRUS && first != 0) {
            CopyName(record->name, first);
            record->nameReported = true;
            record->type = second;
        }
    } catch (...) {
    }
    return 0;
}

u32 VL_CARRIED_ENTRY NameMessage(void* context, u32 code, u32 first, u32 second) noexcept
{
    try {
        VirusNameMap* names = t_namesRun;
        if (!names || context != names || code != VL_MSG_NAME || first == 0)
            return 0;
        char name[VIRUS_NAME_MAX + 1];
        CopyName(name, first);
        // The low byte of second comes first: 0x0201 adds the name under 1 and 2.
        names->Add(static_cast<u8>(second & 0xFF), static_cast<u8>((second >> 8) & 0xFF), name);
    } catch (...) {
    }
    return 0;
}

// The flag's address doubles as the context, so a message counts only for the repair that owns the
// flag.
u32 VL_CARRIED_ENTRY RepairMessage(void* context, u32 code, u32, u32) noexcept
{
    u32* flag = t_repairRun;
    if (flag && context == flag && code == VL_MSG_ERROR)
        *flag = 1;
    return 0;
}

u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void CMacroVir::ReleaseProcessState()
{
    // The lock goes with the library: a program that unloads the engine would
    // otherwise lose it (and its mutex) for good. Users check it for null.
    delete g_countLock;
    // Null makes later users skip the lock and the next constructor create a new one.
    g_countLock = nullptr;
}

// Nothing is linked yet. m_counted stays false until JoinLinker succeeds, so destroying an object
// that never got that far leaves the count alone.
CMacroVir::CMacroVir() : CSharedObject('m'), m_scan(nullptr), m_counted(false)
{
    if (!g_countLock)
        g_countLock = new (std::nothrow) CLockCS();
}

CMacroVir::~CMacroVir()
{
    // The thread stops before its record is deleted, because the record is the context of its
    // messages, and before ModuleUninit below, because it belongs to the module.
    if (m_scan) {
        if (m_scan->thread)
            EngineCallThreadStop(m_scan->thread);
        delete m_scan;
        m_scan = nullptr;
    }
    if (g_tableOwner == this) {
        g_table = nullptr;
        g_tableSize = 0;
        g_tableOwner = nullptr;
    }
    if (m_counted) {
        m_counted = false;
        if (g_countLock)
            g_countLock->Lock();
        // Decided under the lock, so one destructor alone sees the step from 1 to 0; the test for
        // 0 keeps the count from wrapping.
        const bool last = g_instanceCount != 0 && --g_instanceCount == 0;
        if (g_countLock)
            g_countLock->Unlock();
        if (last)
            ModuleUninit();
    }
}

int CMacroVir::Create(const VpsSection* section, u32 arg, VirusNameMap* names)
{
    (void)arg;
    // The module table starts with a 32-bit entry count, so fewer than 4 bytes cannot be one.
    if (!section || !section->data || section->size < 4)
        return VL_ERR_NO_MEMORY;
    int rc = CreateBlock(section->size);
    if (rc != 0)
        return rc;
    std::memcpy(m_data, section->data, section->size);
    rc = Protect(true);
    if (rc != 0)
        return rc;
    // Comes before JoinLinker, so nothing from the block is linked until the check has passed.
    rc = CarriedCodeSourceCheck(nullptr);
    if (rc != 0)
        return rc;
    rc = JoinLinker();
    if (rc != 0)
        return rc;
    if (names)
        ListNames(names);
    return StartScanThread();
}

int CMacroVir::Attach()
{
    // A finished instance has nothing to do. One whose scan thread failed to start can call again:
    // it is still counted, JoinLinker returns at once and only the thread is retried.
    if (m_counted && m_scan)
        return 0;
    if (!IsAttached()) {
        int rc = AttachBlock();
        if (rc != 0)
            return rc;
    }
    int rc = CarriedCodeSourceCheck(m_block);
    if (rc != 0) {
        Detach();
        return rc;
    }
    rc = JoinLinker();
    if (rc != 0)
        return rc;
    return StartScanThread();
}

int CMacroVir::JoinLinker()
{
    if (m_counted)
        return 0;
    // The table has to be in place before ModuleInit, because GetModuleBytes looks modules up in
    // it. A failed start clears it again, so the globals do not keep pointing into this block.
    if (g_instanceCount == 0) {
        g_table = m_data;
        g_tableSize = GetDataSize();
        g_tableOwner = this;
        if (ModuleInit(&CMacroVir::GetModuleBytes, &CMacroVir::FreeModuleBytes) != 0) {
            g_table = nullptr;
            g_tableSize = 0;
            g_tableOwner = nullptr;
            return VL_ERR_NO_MEMORY;
        }
    }
    if (g_countLock)
        g_countLock->Lock();
    ++g_instanceCount;
    if (g_countLock)
        g_countLock->Unlock();
    // Marks the one count that the destructor gives back.
    m_counted = true;
    return 0;
}

void CMacroVir::ListNames(VirusNameMap* names)
{
    u32 count = 0;
    EngineCallGlobalGetParameter(VL_PARAM_NAME_COUNT, &count);
    // Without a thread the map just gets no names from here, and Create carries on.
    const u32 thread = EngineCallThreadStart(VL_TAG_NAMES, &NameMessage, names);
    if (!thread)
        return;
    {
        // No file object: the "*runtime" file services refuse this run.
        RunScope<VirusNameMap> run(t_namesRun, names, nullptr);
        EngineCallMain(thread, count, 0);
    }
    EngineCallThreadStop(thread);
}

int CMacroVir::StartScanThread()
{
    if (m_scan)
        return 0;
    ScanRecord* record = new (std::nothrow) ScanRecord();
    if (!record)
        return VL_ERR_NO_MEMORY;
    std::memset(record, 0, sizeof(*record));
    // The record's address is the context ScanMessage compares, so it must not move or go while
    // the thread lives. m_scan is set only once the thread exists, so a non-null m_scan means a
    // usable thread.
    record->thread = EngineCallThreadStart(VL_TAG_SCAN, &ScanMessage, record);
    if (record->thread == 0) {
        delete record;
        return VL_ERR_NO_MEMORY;
    }
    m_scan = record;
    return 0;
}

int CMacroVir::Scan(CVirusNames* names, CGenericFile* object, u64 length, u32 flags, u32* virusId)
{
    (void)length;
    (void)flags;
    if (virusId)
        *virusId = 0;
    if (!m_scan)
        return VL_ERR_NO_MEMORY;
    ScanRecord* record = m_scan;
    // Clears the last run's answer but keeps the thread; otherwise an old name would be reported
    // for this object.
    record->name[0] = 0;
    record->nameReported = false;
    record->type = 0;
    record->errorReported = false;
    record->error = 0;
    {
        RunScope<ScanRecord> run(t_scanRun, record, object);
        EngineCallMain(record->thread, Word(object), 0);
    }
    // A reported name wins over a reported error.
    if (record->nameReported) {
        VirusInfoRecord info;
        VirusRecordFill(&info, static_cast<u8>(record->type & 0xFF), static_cast<u8>((record->type >> 8) & 0xFF),
                        record->name, 1);
        const u32 id = VirusRecordId(info);
        if (virusId)
            *virusId = id;
        if (names)
            names->AddName(info);
        return 0;
    }
    // 0 stands for a virus found as well as for none, so callers have to look at *virusId or the
    // name table.
    return record->errorReported ? static_cast<int>(VL_ERR_MACRO_ENGINE) : 0;
}

// The second case replaces the first: options 3 gives 0x8000 when the flags hold 0x1000 and 0x4000
// when they do not; options 2 without that flag gives 0.
u32 CMacroVir::RepairMode(u32 options, const u32* virusFlags)
{
    u32 mode = (options & 1) ? kRepairModeClean : 0;
    if ((options & 2) && virusFlags && (*virusFlags & kVirusFlagMacro))
        mode = kRepairModeMacroFlag;
    return mode;
}

// Uses a thread of its own, so the instance's scan record is not touched. The result rests on
// messages alone: VL_ERR_REPAIRED unless the module reported an error. The thread is stopped
// before failed, its context, goes out of scope.
int CMacroVir::Repair(CGenericFile* object, u32 options, u32 virusId, const u32* virusFlags)
{
    (void)virusId;
    const u32 mode = RepairMode(options, virusFlags);
    u32 failed = 0;
    const u32 thread = EngineCallThreadStart(VL_TAG_REPAIR, &RepairMessage, &failed);
    if (!thread)
        return VL_ERR_NOT_REPAIRED;
    {
        RunScope<u32> run(t_repairRun, &failed, object);
        EngineCallMain(thread, Word(object), mode);
    }
    int answer = VL_ERR_REPAIRED;
    if (failed) {
        u32 lastError = 0;
        EngineCallThreadGetParameter(thread, VL_PARAM_LAST_ERROR, &lastError);
        answer = VL_ERR_NOT_REPAIRED;
    }
    EngineCallThreadStop(thread);
    return answer;
}

const u8* CMacroVir::GetModuleBytes(const char* name, void** cookie, u32* available)
{
    if (cookie)
        *cookie = nullptr;
    if (available)
        *available = 0;
    const u8* table = g_table;
    const u32 size = g_tableSize;
    if (!table || !name || size < 4)
        return nullptr;
    const u32 count = LoadLe32(table);
    // Computed in 64 bits, since a huge count would wrap in 32 bits and pass the test.
    if (4 + static_cast<u64>(count) * VPS_MODULE_ENTRY > size)
        return nullptr;
    for (u32 i = 0; i < count; ++i) {
        const u8* entry = table + 4 + static_cast<size_t>(i) * VPS_MODULE_ENTRY;
        const char* entryName = reinterpret_cast<const char*>(entry + 8);
        // strcasecmp needs a zero inside the name field or it would read on into the next entry; a
        // name without one is skipped.
        if (!std::memchr(entryName, 0, VPS_MODULE_NAME) || strcasecmp(entryName, name) != 0)
            continue;
        const u32 offset = LoadLe32(entry);
        // Offsets count from the start of the table. With size 1000, offset 400 leaves 600 bytes
        // available, and offset 1000 is refused. A bad offset ends the search, even if a later
        // entry has the same name.
        if (offset >= size)
            return nullptr;
        if (available)
            *available = size - offset;
        return table + offset;
    }
    return nullptr;
}

// GetModuleBytes hands out pointers into the block and allocates nothing.
void CMacroVir::FreeModuleBytes(void* cookie) { (void)cookie; }

u32 CMacroVir::GetInstanceCount() { return g_instanceCount; }

void CMacroVir::ResetInstanceCount()
{
    // Every instance knows whether it was counted and only a counted one
    // gives its count back, so the count already equals the live counted
    // instances: clearing it here would let a surviving instance's
    // destructor unlink the module under another one.
}
