// The database object set: one process's view of the shared database, its
// loading into shared memory under the machine-wide build lock "P", the
// sets that work handles open on it, the reload thread that follows the
// named event "N", and the content test and queries that run under a set's
// lock. The object set and its set list are in vps_object_set.cpp, the
// build and load in vps_build.cpp, the reload thread in vps_reload.cpp and
// the queries in vps_queries.cpp (the content test in object_check.cpp);
// they share the process state through vps_internal.h.
//
// Roles of sets:
// - the loader set builds every shared block from "400.vps" in the process
//   that found no database on the machine; it is never handed out and its
//   blocks (and with them "l") live as long as it does;
// - the primary set is the first set opened while no other is open: it owns
//   all thirteen objects, each attached;
// - every later set owns only the objects of the per-instance classes and
//   borrows the other slots from the primary set, which therefore lives
//   until the last open set is released.
//
// Locks, always taken in this order: the process's database lock, its
// set-list lock, the build lock "P". Each set has its own lock around every
// test and query; a reload holds every set lock while it replaces objects.
//
// "l" carries the identity of the file its database was built from (size,
// modification time, CRC-32 of the 652 header bytes, and the header's
// version words for reports). A reload attaches only a database whose
// identity matches the file on disk, so it never re-attaches the old one
// that another process has not replaced yet.
#pragma once

#include "db_set_seam.h"
#include "vl_lock.h"
#include "vl_thread_registry.h"
#include "vl_types.h"

class CGenericFile;
class CSharedObject;
class CStdVir;
class CPolyVir;
class CMacroVir;
class CFileID;
class CVirusDescription;
class CFileTypesGlobal;
class CVirusNames;
class CIniRecords;
class CExternalDlls;
class CVpsLoaded;
struct VpsSections;

enum : u32 {
    VPS_SLOT_STDVIR = 0,   // "s" (and "a")
    VPS_SLOT_POLY = 1,     // "p"
    VPS_SLOT_MACRO = 2,    // "m"
    VPS_SLOT_FILEID = 3,   // "i"
    VPS_SLOT_DESCR = 4,    // "d"
    VPS_SLOT_URL = 5,      // "u"
    VPS_SLOT_FLAGS = 6,    // "v"
    VPS_SLOT_TYPES_F = 7,  // "f"
    VPS_SLOT_TYPES_T = 8,  // "t"
    VPS_SLOT_NAMES = 9,    // "n"
    VPS_SLOT_INI = 10,     // "r"
    VPS_SLOT_DLLS = 11,    // "e"
    VPS_SLOT_LOADED = 12,  // "l"
    VPS_SLOT_COUNT = 13,
};

enum : u32 {
    VPS_RELOAD_WAIT_MS = 1500,  // one wait on "N"; also the longest wait on "P" between keep-alive checks
    VPS_RELOAD_BUSY = 42018,    // the reload status word while a reload runs
    VPS_RELOAD_PRIORITY = 3,
    VPS_LOADED_MAGIC = 0x4C535056u,  // "VPSL" in memory order
    VPS_LOADED_FORMAT = 1,
    // How long a build that lost the race to a process of another user
    // (which cannot hold "P") waits for that process's "l".
    VPS_FOREIGN_BUILD_WAIT_MS = 30000,
};

// Identity of a database file, as written at the start of block "l".
#pragma pack(push, 1)
struct VpsFileIdentity {
    u32 magic;     // VPS_LOADED_MAGIC
    u32 format;    // VPS_LOADED_FORMAT
    u64 size;      // file size in bytes
    i64 mtimeSec;  // modification time
    u32 mtimeNsec;
    u32 headerCrc;    // CRC-32 (zlib's) of the first 652 bytes
    u32 infoWord;     // header word 252 (reports only)
    u32 versionWord;  // header word 256 (reports only)
    char label[12];   // version label, NUL-terminated (reports only)
};
#pragma pack(pop)
static_assert(sizeof(VpsFileIdentity) == 52, "the identity record of \"l\" is 52 bytes");

// The same file: size, time and header CRC agree (the report fields follow
// from the header).
bool VpsSameIdentity(const VpsFileIdentity& a, const VpsFileIdentity& b);

// Identity of the database file at path: stat plus the CRC of its header.
// 2 when it is missing, 42040 when it is shorter than the header or not a
// regular file, or the open or read error.
int VpsReadFileIdentity(const char* path, VpsFileIdentity* out);

// Reads segment "l" as this process sees it by name. 0 and *identity (with
// *known false when the block carries no identity record); 2 when there is
// no "l"; 13 when an "l" exists that is not trusted; another open error.
int VpsReadLoaded(VpsFileIdentity* identity, bool* known);

class CVpsObjectSet {
public:
    // A set for a work handle (loader false) or the loader set. Takes the
    // database lock and the set-list lock, constructs its objects and joins
    // the process's set list.
    CVpsObjectSet(void* userArgument, bool loader);
    // Detaches (waiting for "P" unless the build lock is held), leaves the
    // set list.
    ~CVpsObjectSet();
    CVpsObjectSet(const CVpsObjectSet&) = delete;
    CVpsObjectSet& operator=(const CVpsObjectSet&) = delete;

    // Clears the slots and makes new objects: every slot when primary (or
    // when there is no primary set to borrow from), else only the slots
    // whose primary object is per-instance. Empty slots are left where
    // memory ran out. The set owns all exactly when it made every slot.
    void ConstructAll(bool primary);
    // Builds every block from its section, "l" last with the file's
    // identity. 12 for an empty slot, else the first failing Create.
    int CreateAll(const VpsSections& sections, const VpsFileIdentity& identity);
    // Attaches the owned objects and borrows the primary set's others. The
    // change callback goes to the name table of a set that owns all, unless
    // noCallback. The first failure is the answer.
    int AttachAll(VpsChangeCallback changeCallback, bool noCallback);
    // Deletes the objects this set made and clears every slot; waits for
    // "P" first unless the build lock is held (its failure is the answer,
    // the objects go all the same).
    int DetachAll();
    // The set lock (true takes it, false releases it). Always 0.
    int Lock(bool lock);

    CStdVir* GetStdVir() const;
    CPolyVir* GetPolyVir() const;
    CMacroVir* GetMacroVir() const;
    CFileID* GetFileID() const;
    CVirusDescription* GetDescriptions() const;
    CVirusDescription* GetUrls() const;
    CVirusDescription* GetFlagTexts() const;
    CFileTypesGlobal* GetTypesF() const;
    CFileTypesGlobal* GetTypesT() const;
    CVirusNames* GetNames() const;
    CIniRecords* GetIniRecords() const;
    CExternalDlls* GetDlls() const;
    CVpsLoaded* GetLoaded() const;
    CSharedObject* GetObject(u32 slot) const { return slot < VPS_SLOT_COUNT ? m_objects[slot] : nullptr; }
    // Whether this set made the object in the slot (and so deletes it).
    bool OwnsSlot(u32 slot) const { return slot < VPS_SLOT_COUNT && m_owned[slot]; }

    bool GetOwnsAll() const { return m_ownsAll; }
    void SetOwnsAll(bool ownsAll) { m_ownsAll = ownsAll; }
    void SetBuildLockHeld(bool held) { m_buildLockHeld = held; }
    bool IsLoader() const { return m_loader; }
    void* GetUserArgument() const { return m_userArgument; }

    // 0 while the set is attached to a database; after a failed load the
    // code of that load, which every test and query answers instead of
    // touching an object.
    int GetLoadError() const { return m_loadError; }
    void SetLoadError(int code) { m_loadError = code; }

    // Copies of "i", "f" and "t" taken at attach. Handed out instead of the
    // blocks, so a caller that keeps a pointer over a reload still reads
    // valid memory; a copy that a reload replaced is kept until the set goes.
    const u8* GetRetained(u32 which, u32* size) const;

private:
    void RetainCopies();
    void DeleteOwned();

    CSharedObject* m_objects[VPS_SLOT_COUNT];
    void* m_userArgument;
    bool m_ownsAll;
    CLockCS m_lock;
    bool m_buildLockHeld;
    bool m_owned[VPS_SLOT_COUNT];
    bool m_loader;
    int m_loadError;
    struct Retained;
    Retained* m_retained;
};

// Which retained copy GetRetained answers.
enum : u32 { VPS_RETAIN_FILEID = 0, VPS_RETAIN_TYPES_F = 1, VPS_RETAIN_TYPES_T = 2, VPS_RETAIN_COUNT = 3 };

// Holds a set's lock for a scope.
class CVpsSetLock {
public:
    explicit CVpsSetLock(CVpsObjectSet* set) : m_set(set) { m_set->Lock(true); }
    ~CVpsSetLock() { m_set->Lock(false); }
    CVpsSetLock(const CVpsSetLock&) = delete;
    CVpsSetLock& operator=(const CVpsSetLock&) = delete;

private:
    CVpsObjectSet* m_set;
};

// --- The database layer's operations --------------------------------------------------

// Makes sure the machine holds the database in shared memory (building it
// from "400.vps" under the build lock when no process has); starts the
// reload thread the first time in a process.
int LoadVps();
// A new attached set for a work handle; *set receives it.
int VpsOpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument);
// LoadVps and VpsOpenSet as a work handle needs them: a data directory that
// was not found when the library was loaded is looked for again first; and
// when the objects under the database's keys are refused as untrusted (13
// from the trust check) while the process holds no set, the process moves
// to keys of its own user (UsePrivateIpcKeys), logs one warning that names
// the objects' owner, and loads the database again under those keys. Any
// other failure, and a refusal under the user's own keys, is answered as
// it is.
int VpsLoadForWork();
int VpsOpenSetForWork(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument);
// Releases the objects under keys that this process's sets have left (see
// VpsProcess::keySets), once no set is open.
void VpsReleaseOldKeys();
// Releases a set from VpsOpenSet (null is accepted); 42003 when an
// exception escapes.
int VpsReleaseSet(CVpsObjectSet* set);
// True when no set is left but the loader set.
bool VpsOnlyLoaderSetLeft();
// Stops the reload thread and frees the process's global sets.
int VpsCleanup();
// Reason 1 when the library is loaded, 0 when it is unloaded; answers 1.
int VpsProcessAttach(int reason);
// The content tests (macro, pattern, polymorphic) of length bytes of the
// map from its current position, under the set lock. *virusId receives the
// identifier of a find, else 0. Defined with the object test
// (object_check.cpp).
int TestFile(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* virusId);

// Set-locked queries.
int VpsGetVirusID(CVpsObjectSet* set, const CStr& name, u32* id);
int VpsGetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record);
int VpsGetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text);
int VpsGetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text);
int VpsGetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags);
int VpsGetVirusCount(CVpsObjectSet* set, u32* count);
// Copies every record of the name table into records, which holds capacity
// records, under one hold of the set lock; 32 (nothing copied) when the
// table holds more than capacity, so a name added since the caller asked
// for the count cannot overflow its array. 42003 when an exception escapes.
int VpsGetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity);
int VpsGetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value);
int VpsSetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value);
int VpsGetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path);
// The data of "i" (the file-type table) and its size in bytes; null and 0
// when the set has none. The bytes stay valid while the set is open.
const u8* VpsGetFileIdTable(CVpsObjectSet* set, u32* size);
// The data of "f" and "t", the default file-type lists (null when absent).
const void* VpsGetFileTypesF(CVpsObjectSet* set);
const void* VpsGetFileTypesT(CVpsObjectSet* set);

// The macro test's repair under the set lock; the mode word is not used.
int VpsRepair(CVpsObjectSet* set, CGenericFile* object, u32 virusId, u32 options, const u32* virusFlags, u32 mode);

// --- Process state, for the library's life cycle and for tests ------------------------

// True when a reload thread runs in this process; *id (may be null) gets
// its identifier (NO_THREAD_ID without one).
bool VpsReloadThreadRunning(u32* id);
// The identity of the database this process's sets are attached to; false
// while none is.
bool VpsGetAttachedIdentity(VpsFileIdentity* out);
// Sets of this process: live ones (the loader included) and handed-out ones.
u32 VpsGetSetCount();
u32 VpsGetOpenCount();
bool VpsHasLoaderSet();
CVpsObjectSet* VpsGetPrimarySet();
// The reload status word (42018 while a reload runs, else the code of the
// last reload; 0 before any).
u32 VpsGetReloadStatus();
// Number of reloads this process has finished (attached or failed), for
// tests that wait for one.
u32 VpsGetReloadCount();
// Waits of the reload thread on "N" that a stop ended early, since the
// library was loaded.
u32 VpsGetReloadWakeCount();

// --- Life cycle (core_attach.cpp) -------------------------------------------------------

// Makes the process's database state (locks, set list) unless it exists.
void VpsInitProcessState();
// Asks the reload thread to stop and waits for its end, holding no lock
// meanwhile. Its wait on "N" ends at once; a reload it has begun runs to its
// end first (the thread's own waits are bounded, so it ends). The thread
// deletes its "N" as it ends.
void VpsStopReloadThread();
// Deletes the loader set and a primary set that no open set needs; with
// everySet also every set never released (the library goes away).
void VpsReleaseGlobalSets(bool everySet);
// Frees the process's database state once no set and no thread is left.
void VpsFreeProcessState();
