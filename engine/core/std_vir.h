// CStdVir: the pattern test. Block "s" keeps, for every pattern record of
// database section 0, its virus identifier and a four-byte information
// entry; the embedded CVirusTestAC (block "a") holds the patterns.
//
// Section 0 (u32 little-endian words, offsets from the section start):
//   0  N1, records of set 1     4  offset of the first record of set 1
//   8  not interpreted         12  N2, records of set 2
//   16 offset of the first record of set 2
// A record: kind mask, sub byte, length L, L stored pattern bytes, the
// NUL-terminated virus name; the next record follows the NUL.
//
// Block "s" data: N1, N2, the builder's data address, one zero byte, then
// from offset 13 (unaligned): identifiers of set 1, information entries of
// set 1 (kind mask, sub byte, length, 0), identifiers of set 2 and
// information entries of set 2, in the automata's pattern-index order.
#pragma once

#include "pattern_ac.h"
#include "shared_object.h"
#include "virus_names.h"
#include "virus_record.h"
#include "vl_types.h"

class CGenericFile;

enum : u32 {
    STDVIR_OFF_N1 = 0,
    STDVIR_OFF_N2 = 4,
    STDVIR_OFF_ADDRESS = 8,
    STDVIR_OFF_TABLES = 13,
    STDVIR_SECTION_HEADER = 20,
    STDVIR_MAX_RECORDS = 65535,
};

class CStdVir : public CSharedObject {
public:
    CStdVir();
    ~CStdVir() override;

    // The lengths of blocks "s" and "a".
    u32 GetSize() override;
    int Attach() override;
    // Builds "a" and "s" from section 0 (null: absent). arg is the database
    // header's size hint for the automaton (0 = none); names may be null.
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;

    // Tests length bytes from the object's current position (a CFMap); on
    // a match *virusId receives the record's identifier, else it keeps its
    // value. Always 0.
    u32 Test(CGenericFile* object, u64 length, u32 flags, u32* virusId);

    // The kind of object that a test's flag word asks for.
    static u8 RequestedKind(u32 flags);

    u32 GetCount1() const { return m_n1; }
    u32 GetCount2() const { return m_n2; }
    // Identifier at a pattern index (0 when the index is out of range).
    u32 GetId(bool set2, u32 index) const;
    const CVirusTestAC& GetAutomata() const { return m_ac; }
    CVirusTestAC& GetAutomata() { return m_ac; }

private:
    void SetTables(const u8* data);
    void FreeInfoArrays();

    CVirusTestAC m_ac;
    const u8* m_ids2;
    const u8* m_ids1;
    const u8* m_info2;
    const u8* m_info1;
    const u8** m_infoAddr1;
    const u8** m_infoAddr2;
    u32 m_n1;
    u32 m_n2;
};

// Finds the record addresses of one set of section 0: count records from
// offset, each wholly inside the section with its name's NUL. 0, or 42000
// for a count above 65535 or a record that does not fit.
u32 StdVirWalkSet(const u8* section, u32 sectionSize, u32 count, u32 offset, const u8** out);
