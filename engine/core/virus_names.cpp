/*
 * Finds virus records by identifier or name in two layers: a shared block sorted by identifier,
 * and m_added, a sorted overlay private to the object. Create fills the block from a VirusNameMap,
 * Attach opens an existing one, and AddName puts later records into the overlay, which requires a
 * block. AddName skips identifiers that either layer already holds, so lookups by identifier can
 * try the block first and then the overlay. The entry points hold the object's lock through Guard;
 * the search and copy helpers take no lock and rely on their caller for it.
 */
#include "virus_names.h"

#include <string.h>

#include <algorithm>

#include "vl_errors.h"
#include "vl_path.h"

namespace {

// Copies the bytes, so p needs no alignment.
u32 Word(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

bool ById(const VirusNameRecord& a, const VirusNameRecord& b) { return a.id < b.id; }

// The record's name as a terminated text (a stored name never runs past 29
// characters, but the copy does not rely on it).
void NameText(const VirusInfoRecord& record, char (&out)[sizeof(record.name) + 1])
{
    memcpy(out, record.name, sizeof(record.name));
    out[sizeof(record.name)] = 0;
}

}  // namespace

// Writes only when the field has no NUL at all, and then gives up the character at VIRUS_NAME_MAX
// for it.
void VirusRecordTerminate(VirusInfoRecord* record)
{
    if (!memchr(record->name, 0, sizeof(record->name)))
        record->name[VIRUS_NAME_MAX] = 0;
}

// --- VirusNameMap --------------------------------------------------------------

u32 VirusNameMap::Add(const VirusInfoRecord& record)
{
    VirusInfoRecord copy = record;
    VirusRecordTerminate(&copy);
    const u32 id = VirusRecordId(copy);
    // The first record under an identifier stays, unless VirusRecordFound rejects it; then the new
    // one replaces it. The identifier is returned in either case.
    auto it = find(id);
    if (it == end())
        emplace(id, copy);
    else if (!VirusRecordFound(it->second))
        it->second = copy;
    return id;
}

u32 VirusNameMap::Add(u8 type, u8 subtype, const char* name)
{
    VirusInfoRecord record;
    VirusRecordFill(&record, type, subtype, name);
    return Add(record);
}

// --- CVirusNames -----------------------------------------------------------------

struct CVirusNames::Guard {
    // Tied to scope, so every early return and exception in the methods below releases the lock.
    explicit Guard(CVirusNames& names) : m_names(names) { m_names.CLockCS::Lock(OS_INFINITE); }
    ~Guard() { m_names.CLockCS::Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    CVirusNames& m_names;
};

CVirusNames::CVirusNames(void* userArgument)
    : CSharedObject('n'), m_userArgument(userArgument), m_callback(nullptr)
{
}

CVirusNames::~CVirusNames()
{
    // The overlay is emptied and the block unmapped while the lock is still held.
    Guard guard(*this);
    m_added.clear();
    Detach();
}

u32 CVirusNames::BlockCount() const { return m_data ? Word(m_data) : 0; }

// The block's own spare count can lower the limit but not raise it above VIRUS_NAMES_SPARE.
// Without a block the limit is 0.
u32 CVirusNames::SpareLimit() const
{
    const u32 spare = m_data ? Word(m_data + 4) : 0;
    return spare < VIRUS_NAMES_SPARE ? spare : VIRUS_NAMES_SPARE;
}

// Does not check index: the caller keeps it below BlockCount(). The result is a copy, so changing
// it leaves the block as it was.
VirusNameRecord CVirusNames::BlockRecord(u32 index) const
{
    VirusNameRecord record;
    memcpy(&record, m_data + VIRUS_NAMES_HEADER + static_cast<size_t>(index) * sizeof(VirusNameRecord),
           sizeof(record));
    return record;
}

// Binary search over the half-open range lo to hi, which depends on the order Create sorted into.
// For 20 in {10, 20, 30, 40}, mid 2 holds 30 and sets hi to 2, then mid 1 matches. Without a block
// the range is empty and the answer is -1.
i32 CVirusNames::FindInBlock(u32 id) const
{
    u32 lo = 0;
    u32 hi = BlockCount();
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const u32 at = Word(m_data + VIRUS_NAMES_HEADER + static_cast<size_t>(mid) * sizeof(VirusNameRecord));
        if (at == id)
            return static_cast<i32>(mid);
        if (at < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

VirusNameRecord* CVirusNames::FindAdded(u32 id)
{
    VirusNameRecord key;
    key.id = id;
    auto it = std::lower_bound(m_added.begin(), m_added.end(), key, ById);
    return (it != m_added.end() && it->id == id) ? &*it : nullptr;
}

// A null out is accepted, so GetName can be used just to ask whether an identifier exists. The bit
// added to extra is set in the copy only; GetExtra reports the stored value without it.
void CVirusNames::CopyOut(const VirusInfoRecord& in, VirusInfoRecord* out)
{
    if (!out)
        return;
    *out = in;
    VirusRecordTerminate(out);
    if (out->typeWord & VIRUS_NAME_MACRO_TYPE_BIT)
        out->extra |= 1;
}

int CVirusNames::Create(const VpsSection*, u32, VirusNameMap* names)
{
    Guard guard(*this);
    m_added.clear();
    std::vector<VirusNameRecord> records;
    if (names) {
        records.reserve(names->GetCount());
        for (const auto& entry : names->Entries()) {
            VirusNameRecord record;
            record.info = entry.second;
            VirusRecordTerminate(&record.info);
            record.id = VirusRecordId(record.info);
            records.push_back(record);
        }
    }
    // FindInBlock and the merge in GetViruses both depend on this order.
    std::stable_sort(records.begin(), records.end(), ById);
    // Computed in 64 bits and limited to leave room for the 4-byte size word that CreateBlock
    // adds; its argument is only 32 bits wide.
    const u64 dataSize =
        VIRUS_NAMES_HEADER + (static_cast<u64>(records.size()) + VIRUS_NAMES_SPARE) * sizeof(VirusNameRecord);
    if (dataSize > 0xFFFFFFFFull - 4)
        return VL_ERR_NO_MEMORY;
    int rc = CreateBlock(static_cast<u32>(dataSize));
    if (rc != 0)
        return rc;
    const u32 count = static_cast<u32>(records.size());
    const u32 spare = VIRUS_NAMES_SPARE;
    memcpy(m_data, &count, 4);
    memcpy(m_data + 4, &spare, 4);
    if (count)
        memcpy(m_data + VIRUS_NAMES_HEADER, records.data(), records.size() * sizeof(VirusNameRecord));
    return Protect(true);
}

int CVirusNames::Attach()
{
    Guard guard(*this);
    if (IsAttached())
        return 0;
    int rc = AttachBlock();
    if (rc != 0)
        return rc;
    // The count comes from the block: its records must lie inside it.
    const u32 size = GetDataSize();
    // The header must be known to fit before BlockCount reads from it, and the 64-bit product
    // keeps a huge count from wrapping to a small size.
    if (size < VIRUS_NAMES_HEADER ||
        VIRUS_NAMES_HEADER + static_cast<u64>(BlockCount()) * sizeof(VirusNameRecord) > size) {
        Detach();
        return VL_ERR_DB_CORRUPT;
    }
    m_added.clear();
    // Called with the lock held, here and in AddName, so a slow callback delays other threads that
    // use this object. An Attach on an already attached object returns earlier and does not call
    // it.
    if (m_callback)
        m_callback(1, nullptr, m_userArgument);
    return 0;
}

int CVirusNames::AddName(const VirusInfoRecord& record)
{
    Guard guard(*this);
    if (!IsAttached())
        return VL_ERR_NOT_SUPPORTED;
    // Tested before the duplicate check, so a full overlay gives this error even for an identifier
    // that is already known.
    if (m_added.size() >= SpareLimit())
        return VL_ERR_BUFFER_SMALL;
    VirusNameRecord added;
    added.info = record;
    VirusRecordTerminate(&added.info);
    added.id = VirusRecordId(added.info);
    if (FindInBlock(added.id) >= 0 || FindAdded(added.id))
        return 0;
    // Inserted at its sorted place: a query never sees the overlay unsorted.
    m_added.insert(std::upper_bound(m_added.begin(), m_added.end(), added, ById), added);
    // The pointer refers to a local copy and is valid only during the call.
    if (m_callback)
        m_callback(0, &added.info, m_userArgument);
    return 0;
}

// Neither layer is ordered by name, so this is a linear scan that returns the lowest matching
// identifier. If the name matches 50 in the block and 20 in the overlay, the answer is 20. id may
// be null and is left untouched when nothing matches.
int CVirusNames::FindByName(const char* name, u32* id)
{
    Guard guard(*this);
    if (!name)
        return VL_ERR_NO_ENTRY;
    char text[sizeof(VirusInfoRecord::name) + 1];
    bool found = false;
    u32 best = 0;
    const u32 count = IsAttached() ? BlockCount() : 0;
    for (u32 i = 0; i < count; ++i) {
        const VirusNameRecord record = BlockRecord(i);
        NameText(record.info, text);
        if (CompareNoCaseN(text, name, 0xFFFFFFFFu) == 0) {
            found = true;
            best = record.id;
            break;
        }
    }
    for (const VirusNameRecord& record : m_added) {
        // The overlay ascends by identifier, so nothing from here on can be lower than the block's
        // match.
        if (found && record.id >= best)
            break;
        NameText(record.info, text);
        if (CompareNoCaseN(text, name, 0xFFFFFFFFu) == 0) {
            found = true;
            best = record.id;
            break;
        }
    }
    if (!found)
        return VL_ERR_NO_ENTRY;
    if (id)
        *id = best;
    return 0;
}

int CVirusNames::GetName(u32 id, VirusInfoRecord* out)
{
    Guard guard(*this);
    if (!IsAttached())
        return VL_ERR_NO_ENTRY;
    const i32 index = FindInBlock(id);
    if (index >= 0) {
        CopyOut(BlockRecord(static_cast<u32>(index)).info, out);
        return 0;
    }
    if (const VirusNameRecord* added = FindAdded(id)) {
        CopyOut(added->info, out);
        return 0;
    }
    return VL_ERR_NO_ENTRY;
}

u32 CVirusNames::GetExtra(u32 id)
{
    Guard guard(*this);
    if (!IsAttached())
        return 0;
    const i32 index = FindInBlock(id);
    if (index >= 0)
        return BlockRecord(static_cast<u32>(index)).info.extra;
    if (const VirusNameRecord* added = FindAdded(id))
        return added->info.extra;
    return 0;
}

int CVirusNames::SetExtra(u32 id, u32 value)
{
    Guard guard(*this);
    if (!IsAttached())
        return VL_ERR_NO_ENTRY;
    const i32 index = FindInBlock(id);
    if (index >= 0) {
        // Create leaves the block read-only, and a store into protected pages would fault. Overlay
        // records below have no such limit, and their change stays in this object.
        if (!IsWritable())
            return VL_ERR_ACCESS;
        u8* at = m_data + VIRUS_NAMES_HEADER + static_cast<size_t>(index) * sizeof(VirusNameRecord) +
                 offsetof(VirusNameRecord, info) + offsetof(VirusInfoRecord, extra);
        memcpy(at, &value, 4);
        return 0;
    }
    if (VirusNameRecord* added = FindAdded(id)) {
        added->info.extra = value;
        return 0;
    }
    return VL_ERR_NO_ENTRY;
}

u32 CVirusNames::GetCount()
{
    Guard guard(*this);
    // No identifier is counted twice, because AddName keeps those of the block out of the overlay.
    return (IsAttached() ? BlockCount() : 0) + static_cast<u32>(m_added.size());
}

int CVirusNames::GetViruses(VirusInfoRecord* out, u32 capacity, u32* written)
{
    Guard guard(*this);
    if (written)
        *written = 0;
    try {
        const u32 blockCount = IsAttached() ? BlockCount() : 0;
        const u32 total = blockCount + static_cast<u32>(m_added.size());
        u32 n = 0;
        u32 b = 0;
        size_t a = 0;
        // Both runs are sorted: merge them in identifier order.
        while (n < capacity && (b < blockCount || a < m_added.size())) {
            VirusNameRecord next;
            // The smaller head goes first: block {10, 30} and overlay {20} give 10, 20, 30.
            if (b < blockCount) {
                next = BlockRecord(b);
                if (a < m_added.size() && m_added[a].id < next.id)
                    next = m_added[a++];
                else
                    ++b;
            } else {
                next = m_added[a++];
            }
            if (out)
                CopyOut(next.info, out + n);
            ++n;
        }
        if (written)
            *written = n;
        // When capacity is too small, the records that fit have still been delivered and counted
        // in written; with capacity 2 and three records, out holds the two lowest identifiers.
        return total > capacity ? static_cast<int>(VL_ERR_BUFFER_SMALL) : 0;
    } catch (...) {
        return VL_ERR_EXCEPTION;
    }
}
