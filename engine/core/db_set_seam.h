// The database as the work handle, the object test and the query exports see
// it: one narrow interface over the database object set.
//
// VpsDatabase() answers the installed implementation: normally the system
// one, which calls the database layer's operations (vps_object_set.h);
// unit tests install a fake set instead (VpsInstallDatabase) and so test the
// scan driver without a database in shared memory.
#pragma once

#include "virus_names.h"
#include "virus_record.h"
#include "vl_str.h"
#include "vl_types.h"

class CFMap;
// One process's view of the database; defined by the database layer.
class CVpsObjectSet;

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
