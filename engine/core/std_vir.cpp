/*
 * Turns the pattern records of database section 0 into a shared block of identifiers and
 * information entries, and looks matches up in it. Create walks both record sets, hands them to
 * the automaton and fills the block; Attach maps or rechecks the block and gives the automaton the
 * addresses of its information entries. Both sides use the same pattern index, so the number Test
 * gets from the automaton selects the identifier directly. The table pointers point into the
 * mapped block, while the two address arrays belong to the object.
 */
#include "std_vir.h"

#include <cstring>
#include <new>

#include "generic_file.h"
#include "pattern_block.h"
#include "vl_bytes.h"
#include "vl_errors.h"

namespace {

}  // namespace

// A record's start is known only from the end of the one before it, so one bad record fails the
// whole set. With a record at 20 and length 4 the name starts at 27; if it is "Ab", its NUL is at
// 29 and the next record begins at 30. A count of 0 succeeds without reading section, which may
// then be null. The addresses in out last only as long as the section.
u32 StdVirWalkSet(const u8* section, u32 sectionSize, u32 count, u32 offset, const u8** out)
{
    if (count > STDVIR_MAX_RECORDS)
        return VL_ERR_AUTOMATON;
    u32 pos = offset;
    for (u32 i = 0; i < count; ++i) {
        // kind mask, sub byte, length, at least one pattern byte, a name.
        if (pos >= sectionSize || sectionSize - pos < 3)
            return VL_ERR_AUTOMATON;
        const u32 length = section[pos + 2];
        if (length == 0)
            return VL_ERR_AUTOMATON;
        const u32 name = pos + 3 + length;
        if (name >= sectionSize)
            return VL_ERR_AUTOMATON;
        const void* nul = std::memchr(section + name, 0, sectionSize - name);
        if (!nul)
            return VL_ERR_AUTOMATON;
        out[i] = section + pos;
        pos = static_cast<u32>(static_cast<const u8*>(nul) - section) + 1;
    }
    return 0;
}

CStdVir::CStdVir()
    : CSharedObject('s'), m_ids2(nullptr), m_ids1(nullptr), m_info2(nullptr), m_info1(nullptr),
      m_infoAddr1(nullptr), m_infoAddr2(nullptr), m_n1(0), m_n2(0)
{
}

CStdVir::~CStdVir()
{
    // The automaton must let go of the address arrays before they are freed.
    m_ac.SetInfoTables(nullptr, 0, nullptr, 0);
    FreeInfoArrays();
    m_ac.Release();
}

void CStdVir::FreeInfoArrays()
{
    delete[] m_infoAddr1;
    delete[] m_infoAddr2;
    m_infoAddr1 = nullptr;
    m_infoAddr2 = nullptr;
}

u32 CStdVir::GetSize() { return CSharedObject::GetSize() + m_ac.GetSize(); }

// The first flag that matches decides, so the order of the tests is a priority: a word with both
// FILE_CLASS_COM and FILE_CLASS_EXE gives 0x01, and one with none of the five flags gives 0x03.
u8 CStdVir::RequestedKind(u32 flags)
{
    if (flags & SCAN_F_ALL_PATTERNS)
        return 0x20;
    if (flags & FILE_CLASS_MAP_OPTION0)
        return 0x98;
    if (flags & FILE_CLASS_MAP_OPTION4)
        return 0x84;
    if (flags & FILE_CLASS_COM)
        return 0x01;
    if (flags & FILE_CLASS_EXE)
        return 0x02;
    return 0x03;
}

// The four tables lie back to back with four bytes an entry. With N1 = 2 and N2 = 3 they start at
// 13, 21, 29 and 41 and end at 53, the 8 * (N1 + N2) + 13 that Create allocates and Attach checks.
void CStdVir::SetTables(const u8* data)
{
    m_n1 = LoadLe32(data + STDVIR_OFF_N1);
    m_n2 = LoadLe32(data + STDVIR_OFF_N2);
    m_ids1 = data + STDVIR_OFF_TABLES;
    m_info1 = m_ids1 + 4 * m_n1;
    m_ids2 = m_info1 + 4 * m_n1;
    m_info2 = m_ids2 + 4 * m_n2;
}

int CStdVir::Create(const VpsSection* sec, u32 sizeHint, VirusNameMap* names)
{
    const u8* section = sec ? sec->data : nullptr;
    const u32 sectionSize = sec && sec->data ? sec->size : 0;
    u32 n1 = 0, n2 = 0, off1 = 0, off2 = 0;
    // An absent or empty section leaves both counts at 0 and still builds a block with empty
    // tables; one of 1 to 19 bytes is refused.
    if (section && sectionSize >= STDVIR_SECTION_HEADER) {
        n1 = LoadLe32(section + 0);
        off1 = LoadLe32(section + 4);
        n2 = LoadLe32(section + 12);
        off2 = LoadLe32(section + 16);
    } else if (section && sectionSize != 0) {
        return VL_ERR_AUTOMATON;
    }
    if (n1 > STDVIR_MAX_RECORDS || n2 > STDVIR_MAX_RECORDS)
        return VL_ERR_AUTOMATON;
    const u8** set1 = new (std::nothrow) const u8*[n1 ? n1 : 1];
    const u8** set2 = new (std::nothrow) const u8*[n2 ? n2 : 1];
    if (!set1 || !set2) {
        delete[] set1;
        delete[] set2;
        return VL_ERR_NO_MEMORY;
    }
    u32 rc = StdVirWalkSet(section, sectionSize, n1, off1, set1);
    if (rc == 0)
        rc = StdVirWalkSet(section, sectionSize, n2, off2, set2);
    // Build takes set 2 before set 1, the reverse of SetInfoTables.
    if (rc == 0)
        rc = static_cast<u32>(m_ac.Build(n2, set2, n1, set1, sizeHint));
    if (rc == 0) {
        int brc = PatternRemoveStaleSegment(GetName().GetText());
        if (brc == 0)
            brc = CreateBlock(8 * (n1 + n2) + STDVIR_OFF_TABLES);
        rc = static_cast<u32>(brc);
        if (rc != 0)
            m_ac.Release();  // no "a" without its "s"
    }
    if (rc == 0) {
        u8* data = GetData();
        StoreLe32(data + STDVIR_OFF_N1, n1);
        StoreLe32(data + STDVIR_OFF_N2, n2);
        StoreLe32(data + STDVIR_OFF_ADDRESS, static_cast<u32>(reinterpret_cast<uintptr_t>(data)));
        data[12] = 0;
        SetTables(data);
        for (u32 s = 0; s < 2; ++s) {
            const u8* const* set = s == 0 ? set1 : set2;
            const u32 n = s == 0 ? n1 : n2;
            u8* ids = const_cast<u8*>(s == 0 ? m_ids1 : m_ids2);
            u8* info = const_cast<u8*>(s == 0 ? m_info1 : m_info2);
            // Entry i of both tables describes set[i], in the order Build received, so an
            // automaton index needs no translation.
            for (u32 i = 0; i < n; ++i) {
                const u8* rec = set[i];
                const char* name = reinterpret_cast<const char*>(rec + 3 + rec[2]);
                VirusInfoRecord vr;
                VirusRecordFill(&vr, rec[0], rec[1], name);
                const u32 id = VirusRecordId(vr);
                StoreLe32(ids + 4 * i, id);
                if (names)
                    names->Add(vr);
                const u8 entry[4] = {rec[0], rec[1], rec[2], 0};
                std::memcpy(info + 4 * i, entry, 4);
            }
        }
        Protect(true);
    }
    // The record addresses point into the section, which the loader frees.
    m_ac.SetInfoTables(nullptr, 0, nullptr, 0);
    delete[] set1;
    delete[] set2;
    return static_cast<int>(rc);
}

int CStdVir::Attach()
{
    // An attached block does not end the call: after Create the object still needs the address
    // arrays built below.
    if (!IsAttached()) {
        int rc = AttachBlock();
        if (rc != 0)
            return rc;
    }
    const u8* data = GetData();
    const u32 dataSize = GetDataSize();
    if (dataSize < STDVIR_OFF_TABLES)
        return VL_ERR_AUTOMATON;
    const u32 n1 = LoadLe32(data + STDVIR_OFF_N1);
    const u32 n2 = LoadLe32(data + STDVIR_OFF_N2);
    // Bounding the counts first keeps the size from wrapping: it is at most 8 * 131070 + 13 =
    // 1048573.
    if (n1 > STDVIR_MAX_RECORDS || n2 > STDVIR_MAX_RECORDS || 8 * (n1 + n2) + STDVIR_OFF_TABLES > dataSize)
        return VL_ERR_AUTOMATON;
    if (!m_ac.HasTree1()) {
        int rc = m_ac.Build(0, nullptr, 0, nullptr, 0);
        if (rc != 0)
            return rc;
    }
    SetTables(data);
    // Cleared first, so the automaton keeps no freed array if an allocation below fails.
    m_ac.SetInfoTables(nullptr, 0, nullptr, 0);
    FreeInfoArrays();
    m_infoAddr1 = new (std::nothrow) const u8*[n1 ? n1 : 1];
    m_infoAddr2 = new (std::nothrow) const u8*[n2 ? n2 : 1];
    if (!m_infoAddr1 || !m_infoAddr2) {
        FreeInfoArrays();
        return VL_ERR_NO_MEMORY;
    }
    for (u32 i = 0; i < n1; ++i)
        m_infoAddr1[i] = m_info1 + 4 * i;
    for (u32 i = 0; i < n2; ++i)
        m_infoAddr2[i] = m_info2 + 4 * i;
    m_ac.SetInfoTables(m_infoAddr1, n1, m_infoAddr2, n2);
    return 0;
}

u32 CStdVir::GetId(bool set2, u32 index) const
{
    const u8* table = set2 ? m_ids2 : m_ids1;
    const u32 n = set2 ? m_n2 : m_n1;
    if (!table || index >= n)
        return 0;
    return LoadLe32(table + 4 * index);
}

u32 CStdVir::Test(CGenericFile* object, u64 length, u32 flags, u32* virusId)
{
    const u8 kind = RequestedKind(flags);
    u16 index = 0xFFFF;
    u8 inSet2 = 0;
    if (m_ac.Test(object, length, kind, &index, &inSet2)) {
        // A leaf's index beyond the table would read past the block.
        const u32 n = inSet2 ? m_n2 : m_n1;
        const u8* table = inSet2 ? m_ids2 : m_ids1;
        if (table && index < n && virusId)
            *virusId = LoadLe32(table + 4 * index);
    }
    return 0;
}
