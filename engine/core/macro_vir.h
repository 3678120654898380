// Macro-virus test: the shared database object "m" holds the module table
// of database section 2 and links the engine module it carries (table entry
// "engine", descriptor "*engine") into the process once. Every instance
// keeps its own scan thread of the module; a scan or a repair runs the
// module over one file object on the caller's thread, and during the
// database build the module names its viruses for the name map.
//
// The module reaches the file object only through the "*runtime" services
// of the linker, and only the object of the run in progress on this thread.
// Messages are accepted only for the run in progress on this thread; a name
// a message carries is copied (at most 29 characters) before the callback
// returns.
#pragma once

#include "module_abi.h"
#include "shared_object.h"
#include "virus_record.h"
#include "vl_types.h"

class CGenericFile;
class CVirusNames;

class CMacroVir : public CSharedObject {
public:
    CMacroVir();
    // Stops the scan thread; the last instance unlinks the engine module.
    ~CMacroVir() override;

    bool IsPerInstance() override { return true; }
    // Copies section 2 (size bytes of it; arg is its size) into the block,
    // links the engine module when no instance has, lets the module list its
    // names into the map (when given) and starts the scan thread. 12 when
    // the section is absent, the module cannot be linked or no scan thread
    // can be had; 13 when the database file is not trustworthy.
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // Attaches the block (13 when its segment or the database file is not
    // trustworthy), links the engine module when no instance has and starts
    // the scan thread.
    int Attach() override;

    // Runs the module over the object. 0, or 42103 when the module reported
    // only an error; 12 without a scan thread. A reported virus gives
    // *virusId (0 otherwise) and is added to the name table when one is
    // given (a full table does not change the answer). length and flags are
    // not used.
    int Scan(CVirusNames* names, CGenericFile* object, u64 length, u32 flags, u32* virusId);
    // Runs the module's repair over the object: 42061 repaired, 42060 not.
    // Mode 0x4000 with options bit 0; 0x8000 with options bit 1 when the
    // virus flags word (may be null) has bit 0x1000.
    int Repair(CGenericFile* object, u32 options, u32 virusId, const u32* virusFlags);

    // The callbacks handed to the linker: the image of the first table entry
    // whose name equals name without regard to case, and the bytes from it to
    // the end of the block. FreeModuleBytes does nothing.
    static const u8* GetModuleBytes(const char* name, void** cookie, u32* available);
    static void FreeModuleBytes(void* cookie);

    // Objects that passed Create or Attach and are not destroyed yet.
    static u32 GetInstanceCount();
    // Called after a failed database load, once the half-built objects are
    // deleted. Nothing is left to do: only counted instances give their
    // count back, so the count is right already.
    static void ResetInstanceCount();
    // Frees what the class keeps for the whole process; called at process
    // detach, once every object is gone.
    static void ReleaseProcessState();
    // The mode a repair hands to the module.
    static u32 RepairMode(u32 options, const u32* virusFlags);

    // The scan thread's record (for the tests).
    struct ScanRecord {
        u32 thread;
        char name[VIRUS_NAME_MAX + 1];  // copy of the last reported name
        bool nameReported;
        u32 type;
        bool errorReported;
        u32 error;
    };
    const ScanRecord* GetScanRecord() const { return m_scan; }

private:
    int JoinLinker();
    int StartScanThread();
    void ListNames(VirusNameMap* names);

    ScanRecord* m_scan;
    // Whether this instance is counted (passed the linker step).
    bool m_counted;
};
