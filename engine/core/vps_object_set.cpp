/*
 * Builds, attaches, shares and tears down the thirteen database objects a process uses, and keeps
 * the process-wide list of the sets that hold them. VpsOpenSet takes the database lock, the list
 * lock and "P", then OpenSetLocked loads the database if it has gone, brings older sets onto the
 * current one and attaches a new set. The first set attached becomes the primary; later sets copy
 * its pointers for the slots they do not make, so borrowers have to be detached or deleted before
 * it. CreateAll fills the blocks, ending with "l", and AttachAll maps them and takes private
 * copies of three tables. VpsReleaseSet and VpsReleaseGlobalSets undo this.
 */
#include "vps_object_set.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "macro_vir.h"
#include "packer.h"
#include "poly_vir.h"
#include "shared_object.h"
#include "std_vir.h"
#include "virus_names.h"
#include "vl_bytes.h"
#include "vl_errors.h"
#include "vl_globals.h"
#include "vl_path.h"
#include "vps_internal.h"

namespace vps_internal {

// --- Process state -------------------------------------------------------------------------------

// Created on first use or at process attach, freed at detach. Plain
// pointer and a statically initialised mutex: nothing runs at load or exit.
pthread_mutex_t g_stateMutex = PTHREAD_MUTEX_INITIALIZER;
// Functions that open or construct go through State(), which creates this on demand. The release
// and query functions read it directly and treat null as a process without sets, so that asking or
// cleaning up never creates state.
VpsProcess* g_vps = nullptr;

// A state whose locks could not be made is deleted and g_vps stays null, so the next call tries
// again. Callers have to handle a null answer.
VpsProcess* State()
{
    pthread_mutex_lock(&g_stateMutex);
    if (!g_vps) {
        VpsProcess* s = new (std::nothrow) VpsProcess();
        if (s && (s->dbLock.GetHandle() == 0 || s->listLock.GetHandle() == 0)) {
            delete s;
            s = nullptr;
        }
        g_vps = s;
    }
    VpsProcess* s = g_vps;
    pthread_mutex_unlock(&g_stateMutex);
    return s;
}

// Sleeps in steps of 100 ms and asks keepAlive before each one. The time is rounded up to whole
// steps: 250 ms gives steps at 0, 100 and 200, so 300 ms in all. With ms 0 it returns without
// calling keepAlive.
void SleepWhileAlive(u32 ms, EngineKeepAliveFn keepAlive, EngineAliveRecord* alive)
{
    for (u32 slept = 0; slept < ms; slept += 100) {
        if (keepAlive && !keepAlive(alive))
            return;
        usleep(100 * 1000);
    }
}

int SyncName(CStr& out, const char* letter) { return MakeSyncObjectName(out, CStr(letter), true); }

// --- Slots ---------------------------------------------------------------------------------------

namespace {

// Selects the number CreateAll passes to an object's Create.
enum ArgKind : u8 { ARG_ZERO, ARG_SIZE_HINT, ARG_SECTION_SIZE, ARG_PAGE_SIZE };

// What CreateAll and ConstructAll need to know about a slot without having an object to ask.
struct SlotInfo {
    char letter;
    i8 section;  // -1: none
    ArgKind arg;
    bool names;  // gets the name map
    bool perInstance;
};

// Indexed by the VPS_SLOT_ constants, so the rows have to keep that order. Slot order is not
// section order: slot 4, "d", reads section 5, while slot 5, "u", reads section 4.
const SlotInfo kSlots[VPS_SLOT_COUNT] = {
    {'s', 0, ARG_SIZE_HINT, true, false},   {'p', 1, ARG_ZERO, true, true},
    {'m', 2, ARG_SECTION_SIZE, true, true}, {'i', 3, ARG_SECTION_SIZE, false, false},
    {'d', 5, ARG_ZERO, false, true},        {'u', 4, ARG_ZERO, false, true},
    {'v', 8, ARG_ZERO, false, true},        {'f', 6, ARG_ZERO, false, true},
    {'t', 7, ARG_ZERO, false, true},        {'n', -1, ARG_ZERO, true, false},
    {'r', 9, ARG_ZERO, false, true},        {'e', 10, ARG_ZERO, false, false},
    {'l', -1, ARG_PAGE_SIZE, false, false},
};

// Pairs each slot with its class; the typed getters cast without a check and rely on this pairing.
// Null means no memory or an unknown slot. The nothrow form covers the allocation alone, which is
// why ConstructAll also catches what a constructor throws.
CSharedObject* MakeObject(u32 slot, void* userArgument)
{
    switch (slot) {
    case VPS_SLOT_STDVIR:
        return new (std::nothrow) CStdVir();
    case VPS_SLOT_POLY:
        return new (std::nothrow) CPolyVir();
    case VPS_SLOT_MACRO:
        return new (std::nothrow) CMacroVir();
    case VPS_SLOT_FILEID:
        return new (std::nothrow) CFileID();
    case VPS_SLOT_DESCR:
        return new (std::nothrow) CVirusDescription('d');
    case VPS_SLOT_URL:
        return new (std::nothrow) CVirusDescription('u');
    case VPS_SLOT_FLAGS:
        return new (std::nothrow) CVirusDescription('v');
    case VPS_SLOT_TYPES_F:
        return new (std::nothrow) CFileTypesGlobal('f');
    case VPS_SLOT_TYPES_T:
        return new (std::nothrow) CFileTypesGlobal('t');
    case VPS_SLOT_NAMES:
        return new (std::nothrow) CVirusNames(userArgument);
    case VPS_SLOT_INI:
        return new (std::nothrow) CIniRecords();
    case VPS_SLOT_DLLS:
        return new (std::nothrow) CExternalDlls();
    case VPS_SLOT_LOADED:
        return new (std::nothrow) CVpsLoaded();
    default:
        return nullptr;
    }
}

}  // namespace

// --- The set list --------------------------------------------------------------------------------

bool AnySetWithoutDatabase(VpsProcess* s)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader() && set->GetLoadError() != 0)
            return true;
    }
    return false;
}

// The caller holds the list lock from the locking call to the unlocking one. If the list changed
// in between, a set could be unlocked that was never locked, or stay locked.
void LockAllSets(VpsProcess* s, bool lock)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader())
            set->Lock(lock);
    }
}

// Under the locks, with every set lock held.
void DetachAllSets(VpsProcess* s)
{
    // Borrowers first: their slots point at objects that the primary set is about to delete.
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader() && set != s->primary)
            set->DetachAll();
    }
    if (s->primary)
        s->primary->DetachAll();
    s->haveAttached = false;
}

// With a nonzero code AnySetWithoutDatabase then answers true, so the next open in a process with
// a primary set attaches all sets again, even if the identity has not changed.
void MarkSetsWithoutDatabase(VpsProcess* s, int code)
{
    for (CVpsObjectSet* set : s->sets) {
        if (!set->IsLoader())
            set->SetLoadError(code);
    }
}

// Makes and attaches the objects of every open set again (no change
// callback: it belongs to the first attach only). A set that cannot attach
// keeps the code instead of a database; sets that would borrow from a
// failed primary set get its code. Answers the first failure.
int AttachSetsAgain(VpsProcess* s, const VpsFileIdentity& identity, bool known)
{
    int first = 0;
    CVpsObjectSet* primary = s->primary;
    // The primary set goes first because AttachAll of the others copies pointers out of its slots.
    if (primary) {
        primary->ConstructAll(true);
        const int rc = primary->AttachAll(nullptr, true);
        primary->SetLoadError(rc);
        first = rc;
    }
    for (CVpsObjectSet* set : s->sets) {
        if (set->IsLoader() || set == primary)
            continue;
        if (primary && primary->GetLoadError() != 0) {
            set->SetLoadError(primary->GetLoadError());
            continue;
        }
        set->ConstructAll(false);
        const int rc = set->AttachAll(nullptr, true);
        set->SetLoadError(rc);
        // One failing set does not stop the rest. If the primary attaches, the second set fails
        // with 12 and the third attaches, the answer is 12 and the third set is usable.
        if (first == 0)
            first = rc;
    }
    // Recorded after complete success alone. Otherwise haveAttached stays false, as DetachAllSets
    // left it, and the next open that reads a known identity attaches the sets again.
    if (first == 0 && primary && known) {
        s->attached = identity;
        s->haveAttached = true;
    }
    return first;
}

}  // namespace vps_internal

using namespace vps_internal;

namespace {

// Under the locks with "P" held.
int OpenSetLocked(VpsProcess* s, VpsChangeCallback changeCallback, void* userArgument, CVpsObjectSet** out)
{
    VpsFileIdentity loaded;
    bool known = false;
    int rc = VpsReadLoaded(&loaded, &known);
    if (rc == VL_ERR_NO_ENTRY) {
        // The database went between the load and this open: load it again.
        rc = EnsureReloadThread(s);
        if (rc == 0)
            rc = LoadLocked(s, nullptr, nullptr);
        if (rc == 0)
            rc = VpsReadLoaded(&loaded, &known);
    }
    if (rc != 0)
        return rc;
    // Sets of this process still on an older database, or left without one:
    // bring them onto this one first, so no set mixes two databases.
    if (s->primary &&
        (AnySetWithoutDatabase(s) || (known && (!s->haveAttached || !VpsSameIdentity(s->attached, loaded))))) {
        // Holding every set lock makes running tests and queries finish before their objects are
        // deleted. A database without an identity record (known false) does not lead here by
        // itself, since there is nothing to compare; a set left with an error code does.
        LockAllSets(s, true);
        DetachAllSets(s);
        // The answer is not needed: each set keeps its own code. The primary's code is checked
        // next, while the failure of another set does not stop this open.
        AttachSetsAgain(s, loaded, known);
        LockAllSets(s, false);
    }
    if (s->primary && s->primary->GetLoadError() != 0)
        return s->primary->GetLoadError();
    CVpsObjectSet* set = nullptr;
    try {
        // The constructor already joins the set list and makes the objects: all of them when there
        // is no primary set, else the per-instance ones.
        set = new CVpsObjectSet(userArgument, false);
    } catch (...) {
        set = nullptr;
    }
    if (!set)
        return VL_ERR_NO_MEMORY;
    rc = set->AttachAll(changeCallback, false);
    if (rc != 0) {
        // "P" is already held by VpsOpenSet. The flag keeps the destructor's DetachAll from taking
        // it again and releasing it.
        set->SetBuildLockHeld(true);
        delete set;
        return rc;
    }
    // Done after the attach has succeeded, so a failed first open leaves no primary set behind for
    // others to borrow from.
    if (!s->primary) {
        s->primary = set;
        s->attached = loaded;
        s->haveAttached = known;
    }
    NoteCurrentKeys(s);
    // Counts handed-out sets, not list entries: with a loader, a primary and one later set the
    // list holds 3 and openCount is 2.
    ++s->openCount;
    *out = set;
    return 0;
}

// Compares addresses without reading through set, so VpsReleaseSet can look up a pointer whose set
// has already been deleted.
bool InSetList(VpsProcess* s, CVpsObjectSet* set)
{
    return std::find(s->sets.begin(), s->sets.end(), set) != s->sets.end();
}

// Called with both process locks held, and the set's destructor takes them again; they have to
// admit the same thread more than once. The caller makes sure that no borrower is left.
void DeletePrimary(VpsProcess* s)
{
    CVpsObjectSet* primary = s->primary;
    s->primary = nullptr;
    s->haveAttached = false;
    delete primary;
}

void DeleteLoader(VpsProcess* s)
{
    CVpsObjectSet* loader = s->loader;
    s->loader = nullptr;
    if (loader) {
        loader->SetOwnsAll(true);
        delete loader;
    }
}

}  // namespace

// --- CVpsObjectSet -------------------------------------------------------------------------------

struct CVpsObjectSet::Retained {
    // The copies GetRetained answers now, and those a reload replaced. Moving a vector into
    // retired keeps its buffer where it is, so pointers handed out earlier go on pointing at the
    // same bytes.
    std::vector<u8> current[VPS_RETAIN_COUNT];
    std::vector<std::vector<u8>> retired;
};

CVpsObjectSet::CVpsObjectSet(void* userArgument, bool loader)
    : m_userArgument(userArgument), m_ownsAll(false), m_buildLockHeld(false), m_loader(loader), m_loadError(0),
      m_retained(nullptr)
{
    for (u32 i = 0; i < VPS_SLOT_COUNT; ++i) {
        m_objects[i] = nullptr;
        m_owned[i] = false;
    }
    VpsProcess* s = State();
    if (!s)
        throw std::bad_alloc();
    m_retained = new Retained();
    Hold db(s->dbLock);
    Hold list(s->listLock);
    try {
        s->sets.push_back(this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so this has to be
        // freed by hand.
        delete m_retained;
        throw;
    }
    ConstructAll(loader || !s->primary);
}

CVpsObjectSet::~CVpsObjectSet()
{
    // Reads g_vps rather than calling State(), so deleting a set late does not create a new
    // process state.
    VpsProcess* s = g_vps;
    if (s) {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        DetachAll();
        s->sets.erase(std::remove(s->sets.begin(), s->sets.end(), this), s->sets.end());
        if (s->primary == this)
            s->primary = nullptr;
        if (s->loader == this)
            s->loader = nullptr;
    } else {
        DeleteOwned();
    }
    // Ends the life of every pointer GetRetained gave out for this set, including those into
    // retired copies.
    delete m_retained;
}

// Deletes the owned objects and merely clears the borrowed slots, which belong to the primary set.
// Running it twice does no harm, since the slots are null and not owned after the first time.
void CVpsObjectSet::DeleteOwned()
{
    // "l" first: it must not outlive the blocks it vouches for.
    for (u32 i = VPS_SLOT_COUNT; i-- > 0;) {
        if (m_owned[i])
            delete m_objects[i];
        m_objects[i] = nullptr;
        m_owned[i] = false;
    }
}

void CVpsObjectSet::ConstructAll(bool primary)
{
    DeleteOwned();
    CVpsObjectSet* from = nullptr;
    if (!primary) {
        VpsProcess* s = g_vps;
        from = s ? s->primary : nullptr;
        // With no primary set to borrow from, or when this set is the primary itself, every slot
        // has to be made here.
        if (!from || from == this)
            primary = true;
    }
    for (u32 slot = 0; slot < VPS_SLOT_COUNT; ++slot) {
        bool make = primary;
        if (!make) {
            // The primary's live object decides; the table is the answer where that slot is empty.
            // By the table, a later set makes slot 1 ("p") itself and leaves slot 0 ("s") null
            // until AttachAll fills in the primary's pointer.
            CSharedObject* theirs = from->m_objects[slot];
            make = theirs ? theirs->IsPerInstance() : kSlots[slot].perInstance;
        }
        if (!make)
            continue;
        CSharedObject* object = nullptr;
        try {
            object = MakeObject(slot, m_userArgument);
        } catch (...) {
            object = nullptr;
        }
        // A failed construction leaves the slot null and not owned. In a set built as primary,
        // CreateAll and AttachAll then answer VL_ERR_NO_MEMORY.
        m_objects[slot] = object;
        m_owned[slot] = object != nullptr;
    }
    m_ownsAll = primary;
}

int CVpsObjectSet::CreateAll(const VpsSections& sections, const VpsFileIdentity& identity)
{
    VirusNameMap names;
    // Stops before "l", which is created at the end. A failure on the way returns before this set
    // creates "l", so no "l" vouches for a half-built database.
    for (u32 slot = 0; slot < VPS_SLOT_LOADED; ++slot) {
        CSharedObject* object = m_objects[slot];
        if (!object || !m_owned[slot])
            return VL_ERR_NO_MEMORY;
        const SlotInfo& info = kSlots[slot];
        VpsSection view;
        const VpsSection* section =
            info.section >= 0 ? sections.Get(static_cast<u32>(info.section), view) : nullptr;
        // Slot 0 gets the size hint, slot 2 the size of section 2 and slot 1 zero. The page size
        // for "l" is passed directly further down.
        u32 arg = 0;
        if (info.arg == ARG_SIZE_HINT)
            arg = sections.sizeHint;
        else if (info.arg == ARG_SECTION_SIZE && info.section >= 0)
            arg = sections.size[info.section];
        const int rc = object->Create(section, arg, info.names ? &names : nullptr);
        if (rc != 0)
            return rc;
    }
    // Extra words of the name table: the flag numbers of "v", bit 31 where
    // "u" holds a link. Written before "l" exists, so nobody reads the table
    // while it changes.
    CVirusNames* table = GetNames();
    int rc = table->Protect(false);
    if (rc != 0)
        return rc;
    // The text is read as a decimal number; text that does not start with one gives 0. This writes
    // the whole extra word, so it has to run before the link bit is added.
    for (const auto& entry : GetFlagTexts()->GetEntries()) {
        if (entry.first != 0)
            table->SetExtra(entry.first, static_cast<u32>(strtoul(entry.second, nullptr, 10)));
    }
    // Skips identifiers the name table does not know and keeps the flag number already there: with
    // flag text "12" and a link the word goes from 0x0000000C to 0x8000000C.
    for (const auto& entry : GetUrls()->GetEntries()) {
        if (entry.first != 0 && table->GetName(entry.first, nullptr) == 0)
            table->SetExtra(entry.first, table->GetExtra(entry.first) | 0x80000000u);
    }
    rc = table->Protect(true);
    if (rc != 0)
        return rc;
    CSharedObject* loaded = m_objects[VPS_SLOT_LOADED];
    if (!loaded || !m_owned[VPS_SLOT_LOADED])
        return VL_ERR_NO_MEMORY;
    rc = loaded->Create(nullptr, OsGetPageSize(), nullptr);
    if (rc != 0)
        return rc;
    // Needs room for the 52 bytes of the record. A block that is too small or not writable is
    // still completed, without an identity.
    if (loaded->GetDataSize() >= sizeof identity && loaded->IsWritable())
        memcpy(loaded->GetData(), &identity, sizeof identity);
    return loaded->Protect(true);
}

// Returns at the first failure and leaves the earlier slots attached. The caller deals with that:
// OpenSetLocked deletes the set, AttachSetsAgain stores the code in it.
int CVpsObjectSet::AttachAll(VpsChangeCallback changeCallback, bool noCallback)
{
    VpsProcess* s = g_vps;
    if (!s)
        return VL_ERR_NO_MEMORY;
    Hold list(s->listLock);
    if (m_ownsAll && !noCallback && m_objects[VPS_SLOT_NAMES])
        GetNames()->SetChangeCallback(changeCallback);
    CVpsObjectSet* primary = s->primary;
    for (u32 slot = 0; slot < VPS_SLOT_COUNT; ++slot) {
        // Borrowed pointers are fetched anew at each attach, because a reload replaces the
        // primary's objects. A set that owns all, or is the primary, has nobody to borrow from, so
        // an empty slot is an error there.
        if (!m_owned[slot]) {
            CSharedObject* theirs =
                (!m_ownsAll && primary && primary != this) ? primary->m_objects[slot] : nullptr;
            m_objects[slot] = theirs;
            if (!theirs)
                return VL_ERR_NO_MEMORY;
            continue;
        }
        const int rc = m_objects[slot]->Attach();
        if (rc != 0)
            return rc;
    }
    RetainCopies();
    return 0;
}

int CVpsObjectSet::DetachAll()
{
    VpsProcess* s = g_vps;
    if (!s) {
        DeleteOwned();
        return 0;
    }
    Hold db(s->dbLock);
    int rc = 0;
    bool took = false;
    // The took flag makes sure that "P" is released here only if it was taken here. If taking it
    // fails the objects are deleted all the same, and the caller learns of it from the answer.
    if (!m_buildLockHeld) {
        rc = TakeBuildLock(s, nullptr, nullptr);
        took = rc == 0;
    }
    DeleteOwned();
    if (took)
        ReleaseBuildLock(s);
    return rc;
}

int CVpsObjectSet::Lock(bool lock)
{
    if (lock)
        m_lock.Lock(OS_INFINITE);
    else
        m_lock.Unlock();
    return 0;
}

void CVpsObjectSet::RetainCopies()
{
    if (!m_retained)
        return;
    const u32 slots[VPS_RETAIN_COUNT] = {VPS_SLOT_FILEID, VPS_SLOT_TYPES_F, VPS_SLOT_TYPES_T};
    for (u32 which = 0; which < VPS_RETAIN_COUNT; ++which) {
        CSharedObject* object = m_objects[slots[which]];
        if (!object || !object->IsAttached())
            continue;
        const u8* data = object->GetData();
        const u32 size = object->GetDataSize();
        std::vector<u8>& current = m_retained->current[which];
        // Unchanged bytes keep the present copy, so repeated reloads of the same tables neither
        // move the pointer GetRetained answers nor add to retired. The size test also keeps memcmp
        // away from empty data.
        if (current.size() == size && (size == 0 || memcmp(current.data(), data, size) == 0))
            continue;
        try {
            // The new copy is complete before the old one is touched, so running out of memory
            // here leaves current as it was.
            std::vector<u8> copy(data, data + size);
            if (!current.empty())
                m_retained->retired.push_back(std::move(current));
            current = std::move(copy);
        } catch (...) {
            // The earlier copy stays: still valid memory.
        }
    }
}

// An empty table and a missing one look the same to the caller: null, with *size set to 0.
const u8* CVpsObjectSet::GetRetained(u32 which, u32* size) const
{
    if (size)
        *size = 0;
    if (!m_retained || which >= VPS_RETAIN_COUNT || m_retained->current[which].empty())
        return nullptr;
    if (size)
        *size = static_cast<u32>(m_retained->current[which].size());
    return m_retained->current[which].data();
}

// This getter and those below answer null for a slot that was not made or has been detached, and a
// borrowed object looks like an owned one. The pointer lasts until the next detach, so it should
// be used under the set lock.
CStdVir* CVpsObjectSet::GetStdVir() const { return static_cast<CStdVir*>(m_objects[VPS_SLOT_STDVIR]); }
CPolyVir* CVpsObjectSet::GetPolyVir() const { return static_cast<CPolyVir*>(m_objects[VPS_SLOT_POLY]); }
CMacroVir* CVpsObjectSet::GetMacroVir() const { return static_cast<CMacroVir*>(m_objects[VPS_SLOT_MACRO]); }
CFileID* CVpsObjectSet::GetFileID() const { return static_cast<CFileID*>(m_objects[VPS_SLOT_FILEID]); }
CVirusDescription* CVpsObjectSet::GetDescriptions() const
{
    return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_DESCR]);
}
CVirusDescription* CVpsObjectSet::GetUrls() const
{
    return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_URL]);
}
CVirusDescription* CVpsObjectSet::GetFlagTexts() const
{
    return static_cast<CVirusDescription*>(m_objects[VPS_SLOT_FLAGS]);
}
CFileTypesGlobal* CVpsObjectSet::GetTypesF() const
{
    return static_cast<CFileTypesGlobal*>(m_objects[VPS_SLOT_TYPES_F]);
}
CFileTypesGlobal* CVpsObjectSet::GetTypesT() const
{
    return static_cast<CFileTypesGlobal*>(m_objects[VPS_SLOT_TYPES_T]);
}
CVirusNames* CVpsObjectSet::GetNames() const { return static_cast<CVirusNames*>(m_objects[VPS_SLOT_NAMES]); }
CIniRecords* CVpsObjectSet::GetIniRecords() const { return static_cast<CIniRecords*>(m_objects[VPS_SLOT_INI]); }
CExternalDlls* CVpsObjectSet::GetDlls() const { return static_cast<CExternalDlls*>(m_objects[VPS_SLOT_DLLS]); }
CVpsLoaded* CVpsObjectSet::GetLoaded() const { return static_cast<CVpsLoaded*>(m_objects[VPS_SLOT_LOADED]); }

// --- Open, release -------------------------------------------------------------------------------

int VpsOpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument)
{
    if (!set)
        return VL_ERR_INVALID;
    *set = nullptr;
    VpsProcess* s = State();
    if (!s)
        return VL_ERR_NO_MEMORY;
    int rc;
    u32 join;
    {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        rc = TakeBuildLock(s, nullptr, nullptr);
        if (rc == 0) {
            // Nothing may escape past ReleaseBuildLock: "P" is shared by the whole machine, and
            // other processes would be kept waiting for it.
            try {
                rc = OpenSetLocked(s, changeCallback, userArgument, set);
            } catch (...) {
                rc = VL_ERR_EXCEPTION;
            }
            ReleaseBuildLock(s);
        }
        // The thread to join is picked up under the locks but waited for after they are released.
        // Waiting with them held would hang if that thread needed one of them to finish.
        join = TakeJoinPending(s);
    }
    JoinThread(join);
    return rc;
}

// Releasing the primary set while others are open only lowers the count. Open A, then B, and
// release A: the count is 1 and A stays for B to borrow from. Releasing B brings it to 0, deletes
// B and then A.
int VpsReleaseSet(CVpsObjectSet* set)
{
    if (!set)
        return 0;
    VpsProcess* s = g_vps;
    if (!s)
        return VL_ERR_INVALID;
    try {
        Hold db(s->dbLock);
        Hold list(s->listLock);
        // The list test comes first, so IsLoader is called on a live set alone. The loader set is
        // refused because it was never handed out.
        if (!InSetList(s, set) || set->IsLoader())
            return VL_ERR_INVALID;
        if (s->openCount > 0)
            --s->openCount;
        if (set != s->primary) {
            delete set;
            if (s->openCount == 0 && s->primary)
                DeletePrimary(s);
        } else if (s->openCount == 0) {
            DeletePrimary(s);
        }
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
    return 0;
}

bool VpsOnlyLoaderSetLeft()
{
    VpsProcess* s = g_vps;
    if (!s)
        return true;
    Hold list(s->listLock);
    return s->sets.empty() || (s->sets.size() == 1 && s->sets[0] == s->loader);
}

// --- Process state for the life cycle and tests --------------------------------------------------

bool VpsGetAttachedIdentity(VpsFileIdentity* out)
{
    VpsProcess* s = g_vps;
    if (!s)
        return false;
    Hold db(s->dbLock);
    if (!s->haveAttached)
        return false;
    if (out)
        *out = s->attached;
    return true;
}

u32 VpsGetSetCount()
{
    VpsProcess* s = g_vps;
    if (!s)
        return 0;
    Hold list(s->listLock);
    return static_cast<u32>(s->sets.size());
}

u32 VpsGetOpenCount()
{
    VpsProcess* s = g_vps;
    if (!s)
        return 0;
    Hold list(s->listLock);
    return s->openCount;
}

bool VpsHasLoaderSet()
{
    VpsProcess* s = g_vps;
    if (!s)
        return false;
    Hold list(s->listLock);
    return s->loader != nullptr;
}

// The lock covers reading the pointer, not its use: the set is deleted when the last open set is
// released.
CVpsObjectSet* VpsGetPrimarySet()
{
    VpsProcess* s = g_vps;
    if (!s)
        return nullptr;
    Hold list(s->listLock);
    return s->primary;
}

// --- Life cycle ----------------------------------------------------------------------------------

void VpsInitProcessState() { State(); }

void VpsReleaseGlobalSets(bool everySet)
{
    VpsProcess* s = g_vps;
    if (!s)
        return;
    Hold db(s->dbLock);
    Hold list(s->listLock);
    // Collected into a separate list first, because each delete removes the set from s->sets and
    // would upset a loop over it.
    if (everySet) {
        // Sets never released go first (they borrow from the primary set),
        // newest first.
        std::vector<CVpsObjectSet*> rest;
        for (CVpsObjectSet* set : s->sets) {
            if (set != s->primary && set != s->loader)
                rest.push_back(set);
        }
        for (auto it = rest.rbegin(); it != rest.rend(); ++it)
            delete *it;
        // Lets the primary set go below, now that nothing borrows from it.
        s->openCount = 0;
    }
    // Sets still handed out keep the primary set they borrow from; they stay
    // on the database they have (the loader's blocks are removed, but stay
    // mapped here until those sets go).
    if (s->openCount == 0 && s->primary)
        DeletePrimary(s);
    // The loader set goes in either case, even when open sets keep the primary alive.
    DeleteLoader(s);
}

void VpsFreeProcessState()
{
    pthread_mutex_lock(&g_stateMutex);
    VpsProcess* s = g_vps;
    // Does nothing while a set, a running thread or a thread still to be joined could use the
    // state. Once it is freed, the next State() call starts with a new one.
    if (s && s->sets.empty() && s->threadId == NO_THREAD_ID && s->joinPending == NO_THREAD_ID) {
        g_vps = nullptr;
        delete s;
    }
    pthread_mutex_unlock(&g_stateMutex);
}
