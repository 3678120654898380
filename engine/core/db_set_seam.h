// The database as the work handle, the object test and the query exports see
// it: one narrow interface over the database object set.
//
// Two layers live here:
//
// 1. The operations of the database layer itself, as plain functions
//    (LoadVps, VpsOpenSet, TestFile, the set-locked queries, ...). The
//    database object set implements them; the declarations below are the
//    exact signatures it must define.
//
// 2. CVpsDatabase, the interface through which the rest of the engine calls
//    them. VpsDatabase() answers the installed implementation: normally the
//    system one, which forwards to the functions of layer 1; unit tests
//    install a fake set instead (VpsInstallDatabase) and so test the scan
//    driver without a database in shared memory.
//
// The system implementation refers to the functions of layer 1 weakly:
// while the database layer is not linked into the engine, every operation
// answers a code instead (see work.cpp), so the library still loads, and
// vlworkInitialize answers the database's code ("400.vps" missing or
// damaged) or 38 (no database layer in this build).
#pragma once

#include "virus_names.h"
#include "virus_record.h"
#include "vl_str.h"
#include "vl_types.h"

class CFMap;
// One process's view of the database; defined by the database layer.
class CVpsObjectSet;

// --- Layer 1: the database layer's functions ----------------------------------------

// Makes sure the machine holds the database in shared memory (building it
// from "400.vps" under the build lock when no process has); starts the
// reload thread the first time in a process.
int LoadVps();
// A new attached set for a work handle; *set receives it.
int VpsOpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument);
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
// identifier of a find, else 0.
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

// --- Layer 2: the interface the engine calls -----------------------------------------

class CVpsDatabase {
public:
    virtual int LoadVps() = 0;
    virtual int OpenSet(VpsChangeCallback changeCallback, CVpsObjectSet** set, void* userArgument) = 0;
    virtual int ReleaseSet(CVpsObjectSet* set) = 0;
    virtual bool OnlyLoaderSetLeft() = 0;
    virtual int Cleanup() = 0;
    virtual int ProcessAttach(int reason) = 0;
    virtual int TestFile(CVpsObjectSet* set, CFMap& map, u64 length, u32 flags, u32* virusId) = 0;
    virtual int GetVirusID(CVpsObjectSet* set, const CStr& name, u32* id) = 0;
    virtual int GetVirusDetails(CVpsObjectSet* set, u32 id, VirusInfoRecord* record) = 0;
    virtual int GetVirusDescription(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) = 0;
    virtual int GetVirusURL(CVpsObjectSet* set, u32 id, bool useDefault, CStr& text) = 0;
    virtual int GetVirusFlags(CVpsObjectSet* set, u32 id, bool useDefault, u32* flags) = 0;
    virtual int GetVirusCount(CVpsObjectSet* set, u32* count) = 0;
    virtual int GetViruses(CVpsObjectSet* set, VirusInfoRecord* records, u32 capacity) = 0;
    virtual int GetIniRecord(CVpsObjectSet* set, const CStr& key, CStr& value) = 0;
    virtual int SetIniRecord(CVpsObjectSet* set, const CStr& key, const CStr& value) = 0;
    virtual int GetExternModuleName(CVpsObjectSet* set, const CStr& name, CStr& path) = 0;
    virtual const u8* GetFileIdTable(CVpsObjectSet* set, u32* size) = 0;
    virtual const void* GetFileTypesF(CVpsObjectSet* set) = 0;
    virtual const void* GetFileTypesT(CVpsObjectSet* set) = 0;

protected:
    // Implementations are never deleted through this interface (the system
    // one is a constant-initialised object without a destructor to run).
    ~CVpsDatabase() = default;
};

// The implementation in use: the installed one, else the system one.
CVpsDatabase* VpsDatabase();
// Installs an implementation (unit tests); null restores the system one.
// Not thread-safe: install before any handle exists.
void VpsInstallDatabase(CVpsDatabase* database);
// True when the engine was linked with the database layer.
bool VpsDatabaseLayerPresent();
