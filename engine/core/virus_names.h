// Virus names: the process-local name map that the tests fill while the
// database is built, and the shared name table "n" built from it.
//
// Block "n" (data): u32 count, u32 spare (256 when built), then
// (count + spare) records of 40 bytes {u32 identifier, VirusInfoRecord};
// the first count are sorted by identifier. Nothing writes into the block
// after the build (every view of another process is read-only): names
// added later go into a process-local overlay of at most 256 records that
// every query consults as well.
#pragma once

#include <map>
#include <vector>

#include "shared_object.h"
#include "virus_record.h"
#include "vl_lock.h"
#include "vl_types.h"

#pragma pack(push, 1)
struct VirusNameRecord {
    u32 id;
    VirusInfoRecord info;
};
#pragma pack(pop)
static_assert(sizeof(VirusNameRecord) == 40, "a name record is 40 bytes");

enum : u32 {
    VIRUS_NAMES_SPARE = 256,            // free places of a freshly built table
    VIRUS_NAMES_HEADER = 8,             // count and spare words
    VIRUS_NAME_MACRO_TYPE_BIT = 0x800,  // type-word bit that reads back as extra bit 0
};

// Called with kind 1 and no record after the table was attached for the
// process's first set, and with kind 0 and the record after a name was
// added. The answer is not used.
typedef int (*VpsChangeCallback)(u16 kind, const VirusInfoRecord* record, void* userArgument);

// A record whose name has no NUL in its 30 bytes is cut to 29 characters.
void VirusRecordTerminate(VirusInfoRecord* record);

// Process-local map identifier -> record, made empty for each build; the
// tests add the names of their database parts while they are created. It
// is an ordinary std::map, so callers may also use find and operator[].
class VirusNameMap : public std::map<u32, VirusInfoRecord> {
public:
    // Stores the record under its identifier unless a found record holds
    // that identifier already; answers the identifier.
    u32 Add(const VirusInfoRecord& record);
    // Fills a record from (type, subtype, name; longer names are cut to 29
    // characters) and adds it.
    u32 Add(u8 type, u8 subtype, const char* name);
    const std::map<u32, VirusInfoRecord>& Entries() const { return *this; }
    u32 GetCount() const { return static_cast<u32>(size()); }
};

class CVirusNames : public CSharedObject, public CLockCS {
public:
    explicit CVirusNames(void* userArgument = nullptr);
    ~CVirusNames() override;

    // Builds the block from the name map (none: an empty table).
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // Attaches the block (42040 when its count does not fit it), then calls
    // the change callback with kind 1 when one is set.
    int Attach() override;

    // 0 (also when the name is there already, with no call-back), 32 when
    // the table has no spare place left, 38 without a block.
    int AddName(const VirusInfoRecord& record);
    // Records are walked in identifier order and names compared without
    // regard to case: the smallest identifier of that name wins. 0 or 2.
    int FindByName(const char* name, u32* id);
    // A copy of the record (out may be null); bit 0 of the copy's extra word
    // is set when its type word has bit 0x800. 0 or 2.
    int GetName(u32 id, VirusInfoRecord* out);
    // The stored extra word, or 0 when the identifier is absent.
    u32 GetExtra(u32 id);
    // 0; 2 when absent; 13 when the record lies in a block this process
    // may not write (the build makes the block writable around its pass).
    int SetExtra(u32 id, u32 value);
    // Records in the block and in the overlay.
    u32 GetCount();
    // Copies at most capacity records, in identifier order, with the same
    // adjustment as GetName. 0 when every record fitted, 32 when the table
    // holds more than capacity (a name added since the caller's count);
    // 42003 when an exception escapes. *written (may be null) receives the
    // number copied.
    int GetViruses(VirusInfoRecord* out, u32 capacity, u32* written = nullptr);
    void SetChangeCallback(VpsChangeCallback callback) { m_callback = callback; }
    void* GetUserArgument() const { return m_userArgument; }
    // Additions this process made since the table was attached or built.
    u32 GetAddedCount() const { return static_cast<u32>(m_added.size()); }

private:
    struct Guard;
    u32 BlockCount() const;
    u32 SpareLimit() const;
    // Index of id among the block's records, or -1.
    i32 FindInBlock(u32 id) const;
    VirusNameRecord BlockRecord(u32 index) const;
    VirusNameRecord* FindAdded(u32 id);
    static void CopyOut(const VirusInfoRecord& in, VirusInfoRecord* out);

    void* m_userArgument;
    VpsChangeCallback m_callback;
    std::vector<VirusNameRecord> m_added;  // sorted by identifier
};
