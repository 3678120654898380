#include "poly_vir.h"

#include <cstring>
#include <new>

#include "generic_file.h"
#include "module_linker.h"
#include "os_shm.h"
#include "virus_names.h"
#include "vl_errors.h"

namespace {

// Goes through memcpy because the fields may sit at unaligned offsets, such as the pairs behind
// the two count bytes of a block.
u32 ReadU32(const u8* p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

u16 ReadU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

void PutU16(u8* p, u16 v) { std::memcpy(p, &v, 2); }

// The routines take 32-bit addresses, so this keeps the low 32 bits of a pointer. The address is
// complete only where it fits in 32 bits.
u32 Word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The instance whose pass runs on this thread: the only context the service
// entry accepts.
thread_local CPolyVir* t_activePoly = nullptr;

// Clears the pointer on every way out of the scope, exceptions included. It sets null rather than
// the earlier value, so scopes must not be nested on one thread.
class ActiveScope {
public:
    explicit ActiveScope(CPolyVir* poly) { t_activePoly = poly; }
    ~ActiveScope() { t_activePoly = nullptr; }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;
};

class LockScope {
public:
    explicit LockScope(CLockCS& lock) : m_lock(lock) { m_lock.Lock(OS_INFINITE); }
    ~LockScope() { m_lock.Unlock(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    CLockCS& m_lock;
};

// One routine's table entry in section 1: parts 0 and 1 are its data, part 2
// its code.
struct SectionRoutine {
    u32 offset[3];
    u32 length[3];
};

// An entry is three offset and length pairs of 8 bytes each. Table A starts behind the two counts
// at 8, so its entry 1 is at 8 + 24 = 32. Table B starts where a full table A ends: 8 + 15 * 24 =
// 368.
SectionRoutine RoutineAt(const u8* section, u32 tableOffset, u32 index)
{
    const u8* e = section + tableOffset + static_cast<size_t>(index) * POLY_ENTRY_SIZE;
    SectionRoutine r;
    for (u32 j = 0; j < 3; ++j) {
        r.offset[j] = ReadU32(e + 8 * j);
        r.length[j] = ReadU32(e + 8 * j + 4);
    }
    return r;
}

// Visits table A and then table B. PolyWriteBlock stores the routines in this order and Attach
// counts on it when it splits them again. The counts are used as read, so they must have been
// checked before the call.
template <typename Fn>
void ForEachRoutine(const u8* section, Fn fn)
{
    const u32 countA = ReadU32(section);
    const u32 countB = ReadU32(section + 4);
    for (u32 i = 0; i < countA; ++i)
        fn(RoutineAt(section, 8, i));
    for (u32 i = 0; i < countB; ++i)
        fn(RoutineAt(section, POLY_TABLE_B_OFFSET, i));
}

const u8 kOneByteInstructions[] = {
    0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x26, 0x27, 0x2E, 0x2F, 0x36, 0x37, 0x3E, 0x3F, 0x60, 0x61,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F, 0x90, 0x98, 0x99, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xC3, 0xC9, 0xCB, 0xCC, 0xCE, 0xCF,
    0xD7, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD,
};

// Whether [p, p + length) lies inside [start, start + size).
bool Inside(uintptr_t p, u32 length, const void* start, u32 size)
{
    const uintptr_t s = reinterpret_cast<uintptr_t>(start);
    // Subtracting first and adding in 64 bits keeps a large length from wrapping round and passing
    // the test.
    return start && p >= s && static_cast<u64>(p - s) + length <= size;
}

}  // namespace

// --- Section and block layout ------------------------------------------------------------

int PolyCheckSection(const u8* section, u32 size, u32* dataLength)
{
    if (!section || size < 8)
        return VL_ERR_DB_CORRUPT;
    const u32 countA = ReadU32(section);
    const u32 countB = ReadU32(section + 4);
    // Must come before ForEachRoutine, which reads as many entries as the counts say. Table B's
    // end covers table A as well, because 15 entries of A end just where B starts; even with both
    // counts 0 the section needs 368 bytes.
    if (countA > POLY_MAX_ROUTINES_A || countB > POLY_MAX_ROUTINES_B ||
        POLY_TABLE_B_OFFSET + static_cast<u64>(countB) * POLY_ENTRY_SIZE > size)
        return VL_ERR_DB_CORRUPT;
    // The block begins with two count bytes and four length bytes per routine: 2 routines in A and
    // 1 in B give 2 + 4 * 3 = 14 bytes before the first data.
    u64 total = 2 + 4 * static_cast<u64>(countA + countB);
    bool ok = true;
    ForEachRoutine(section, [&](const SectionRoutine& r) {
        for (u32 j = 0; j < 3; ++j) {
            if (static_cast<u64>(r.offset[j]) + r.length[j] > size)
                ok = false;
        }
        // The block stores these lengths as u16, so 65535 is the largest that survives. Parts 0
        // and 1 share one field, which is why their sum is tested.
        if (static_cast<u64>(r.length[0]) + r.length[1] >= POLY_PART_LIMIT || r.length[2] >= POLY_PART_LIMIT)
            ok = false;
        if (ok)
            total += static_cast<u64>(r.length[0]) + r.length[1] + r.length[2];
    });
    if (!ok || total > 0xFFFFFFFFu)
        return VL_ERR_DB_CORRUPT;
    if (dataLength)
        *dataLength = static_cast<u32>(total);
    return 0;
}

// Needs a section that passed PolyCheckSection and room for the length it gave. Two cursors
// advance together: pair through the length table, bytes through the contents behind it. Parts 0
// and 1 are joined into one run of data with the code directly behind, so the block needs no
// offsets.
void PolyWriteBlock(const u8* section, u8* out)
{
    const u32 countA = ReadU32(section);
    const u32 countB = ReadU32(section + 4);
    out[0] = static_cast<u8>(countA);
    out[1] = static_cast<u8>(countB);
    u8* pair = out + 2;
    u8* bytes = out + 2 + 4 * (countA + countB);
    ForEachRoutine(section, [&](const SectionRoutine& r) {
        PutU16(pair, static_cast<u16>(r.length[0] + r.length[1]));
        PutU16(pair + 2, static_cast<u16>(r.length[2]));
        pair += 4;
        for (u32 j = 0; j < 3; ++j) {
            if (r.length[j] == 0)
                continue;
            std::memcpy(bytes, section + r.offset[j], r.length[j]);
            bytes += r.length[j];
        }
    });
}

void PolyCollectNames(const u8* section, u32 size, VirusNameMap* names)
{
    // The section is checked here again, so the walk below can rely on every part lying inside it.
    // On a failed check no name is added.
    if (!names || !section || PolyCheckSection(section, size, nullptr) != 0)
        return;
    ForEachRoutine(section, [&](const SectionRoutine& r) {
        const u8* part = section + r.offset[0];
        const u32 length = r.length[0];
        const u32 window = length < POLY_NAME_SEARCH ? length : POLY_NAME_SEARCH;
        u32 pos = 0;
        // Both bytes of the run must lie in the window: with 80 bytes the last pair tried starts
        // at 78.
        while (pos + 1 < window && !(part[pos] == 0xFF && part[pos + 1] == 0xFF))
            ++pos;
        // Leaves the lambda only, so a routine without a name list is skipped and the walk goes on
        // with the next one.
        if (pos + 1 >= window)
            return;
        pos += 2;
        for (;;) {
            // The end mark is tested before the entry, since its 0xFF bytes would otherwise be
            // taken for a type and subtype.
            if (pos + 4 <= length && ReadU32(part + pos) == 0xFFFFFFFFu)
                break;
            // type, subtype, the name with its NUL, three more bytes.
            if (pos + 3 > length)
                break;
            // The test above leaves at least one byte to search, so the length given to memchr
            // cannot wrap below zero.
            const u8* nul = static_cast<const u8*>(std::memchr(part + pos + 2, 0, length - pos - 2));
            if (!nul)
                break;
            // Index just behind the NUL. For an entry at 10 named ABC, the name is at 12 to 14 and
            // the NUL at 15, so end is 16, n is 16 - 1 - 12 = 3 and the next entry starts at 19.
            const u32 end = static_cast<u32>(nul - part) + 1;
            if (static_cast<u64>(end) + 3 > length)
                break;
            char name[VIRUS_NAME_MAX + 1];
            const u32 n = end - 1 - (pos + 2);
            const u32 keep = n < VIRUS_NAME_MAX ? n : VIRUS_NAME_MAX;
            std::memcpy(name, part + pos + 2, keep);
            name[keep] = 0;
            names->Add(part[pos], part[pos + 1], name);
            pos = end + 3;
        }
    });
}

int PolyCheckBlock(const u8* data, u32 size)
{
    if (!data || size < 2)
        return VL_ERR_DB_CORRUPT;
    const u32 countA = data[0];
    const u32 countB = data[1];
    const u64 header = 2 + 4 * static_cast<u64>(countA + countB);
    // The header has to fit before the loop reads length pairs from it. Table B needs no limit
    // test, because a count byte cannot exceed 255.
    if (countA > POLY_MAX_ROUTINES_A || header > size)
        return VL_ERR_DB_CORRUPT;
    u64 total = header;
    for (u32 k = 0; k < countA + countB; ++k)
        total += static_cast<u64>(ReadU16(data + 2 + 4 * k)) + ReadU16(data + 4 + 4 * k);
    // A block larger than its contents passes; one that is too small does not.
    return total <= size ? 0 : static_cast<int>(VL_ERR_DB_CORRUPT);
}

bool PolyIsOneByteInstruction(u8 byte)
{
    if (byte >= 0x40 && byte <= 0x5F)
        return true;
    return std::memchr(kOneByteInstructions, byte, sizeof(kOneByteInstructions)) != nullptr;
}

// Reads up to byte 23 of b without a length, so the caller supplies a full buffer; PassA hands
// over 32 bytes, zeroed before the read.
PolyEntryInfo PolyEntryPoint(const u8* b, bool exe)
{
    PolyEntryInfo info;
    if (exe) {
        // Header paragraphs plus CS, wrapped to 16 bits and then sign-extended, so a CS below the
        // load image works. With 2 header paragraphs, CS 0xFFF0 and IP 0x100 the sum is 0xFFF2, or
        // -14 paragraphs, and the entry is 256 - 224 = 32.
        const u16 paragraphs = static_cast<u16>(ReadU16(b + 8) + ReadU16(b + 22));
        const u32 ip = ReadU16(b + 20);
        info.entry = ip + 16u * static_cast<u32>(static_cast<i32>(static_cast<i16>(paragraphs)));
        info.csip = ip | (static_cast<u32>(ReadU16(b + 22)) << 16);
        // The image size the header words at 2 and 4 give (as the file
        // object computes it, here over the object's own first bytes).
        const u32 lastPage = ReadU16(b + 2);
        const u32 pages = ReadU16(b + 4);
        // A partial last page is included in the page count, so it is taken off before its bytes
        // are added: 3 pages with 100 bytes in the last give 2 * 512 + 100 = 1124.
        info.imageSize = (lastPage != 0 ? pages - 1 : pages) * 512u + lastPage;
        return info;
    }
    info.csip = 0xFFFFFFFFu;
    info.imageSize = 0xFFFFFFFFu;
    // A near jump or call counts from the end of its 3 bytes, so E9 FD 01 leads to 0x1FD + 3 =
    // 0x200, kept to 16 bits. One skipped instruction in front makes that 4. A first instruction
    // of another kind gives entry 0.
    if (b[0] == 0xE9 || b[0] == 0xE8)
        info.entry = (ReadU16(b + 1) + 3u) & 0xFFFFu;
    else if (PolyIsOneByteInstruction(b[0]) && (b[1] == 0xE8 || b[1] == 0xE9))
        info.entry = (ReadU16(b + 2) + 4u) & 0xFFFFu;
    else if (PolyIsOneByteInstruction(b[0]) && b[1] == 0xEB)
        info.entry = b[2] + 3u;
    else
        info.entry = 0;
    return info;
}

// --- CPolyVir ------------------------------------------------------------------------------

CPolyVir::CPolyVir()
    : CSharedObject('p'), m_routinesA(nullptr), m_routinesB(nullptr), m_countA(0), m_countB(0), m_work(nullptr),
      m_head(nullptr), m_object(nullptr), m_length(0), m_prepared(false)
{
}

CPolyVir::~CPolyVir()
{
    FreeRoutines();
    delete[] m_work;
    delete[] m_head;
}

// Can be called at any time and more than once, since the arrays are set to null and the counts to
// 0. Clearing m_prepared makes Scan refuse to run until Attach has built the descriptors again.
void CPolyVir::FreeRoutines()
{
    auto freeArray = [](PolyRoutineDesc*& routines, u32 count) {
        if (!routines)
            return;
        for (u32 i = 0; i < count; ++i) {
            // Null for a routine that Prepare failed on or never reached.
            if (routines[i].data) {
                std::memset(routines[i].data, 0, routines[i].copyLength);
                delete[] routines[i].data;
            }
        }
        delete[] routines;
        routines = nullptr;
    };
    freeArray(m_routinesA, m_countA);
    freeArray(m_routinesB, m_countB);
    m_countA = m_countB = 0;
    m_prepared = false;
}

int CPolyVir::Create(const VpsSection* section, u32 arg, VirusNameMap* names)
{
    (void)arg;
    // Without a section the block is just two zero count bytes. PolyCheckBlock accepts that, and
    // the passes then have no routine to call.
    u32 dataLength = 2;
    const bool present = section && section->data;
    if (present) {
        int rc = PolyCheckSection(section->data, section->size, &dataLength);
        if (rc != 0)
            return rc;
    }
    int rc = CreateBlock(dataLength);
    if (rc != 0)
        return rc;
    if (present)
        PolyWriteBlock(section->data, m_data);
    else
        m_data[0] = m_data[1] = 0;
    if (present && names)
        PolyCollectNames(section->data, section->size, names);
    // Comes last, because the block has to be fully written before the view turns read-only.
    return Protect(true);
}

int CPolyVir::Attach()
{
    if (m_prepared)
        return 0;
    if (!IsAttached()) {
        int rc = AttachBlock();
        if (rc != 0)
            return rc;
    }
    // The order matters: the view becomes executable only after both its source and its contents
    // have passed. Any failure here detaches the block again.
    int rc = CarriedCodeSourceCheck(m_block);
    if (rc == 0)
        rc = PolyCheckBlock(m_data, GetDataSize());
    if (rc == 0)
        rc = OsProtectViewExecutable(m_block);
    if (rc != 0) {
        Detach();
        return rc;
    }
    // Buffers left from an earlier attempt are kept, so a call after running out of memory carries
    // on with what is there.
    if (!m_work)
        m_work = new (std::nothrow) u8[POLY_WORK_BUFFER]();
    if (!m_head)
        m_head = new (std::nothrow) u8[POLY_HEAD_BYTES]();
    if (!m_work || !m_head)
        return VL_ERR_NO_MEMORY;
    const u32 countA = m_data[0];
    const u32 countB = m_data[1];
    FreeRoutines();
    // The parentheses zero the descriptors, so one that is never filled has null data and code,
    // which FreeRoutines and both passes test for.
    m_routinesA = new (std::nothrow) PolyRoutineDesc[countA ? countA : 1]();
    m_routinesB = new (std::nothrow) PolyRoutineDesc[countB ? countB : 1]();
    if (!m_routinesA || !m_routinesB) {
        FreeRoutines();
        return VL_ERR_NO_MEMORY;
    }
    // Set once both arrays exist, so FreeRoutines never walks an array that was not allocated.
    m_countA = countA;
    m_countB = countB;
    u32 offset = 2 + 4 * (countA + countB);
    for (u32 k = 0; k < countA + countB; ++k) {
        const u32 dataLength = ReadU16(m_data + 2 + 4 * k);
        const u32 codeLength = ReadU16(m_data + 4 + 4 * k);
        // k runs through both tables: with 3 routines in A, k = 4 is m_routinesB[1].
        PolyRoutineDesc* desc = k < countA ? &m_routinesA[k] : &m_routinesB[k - countA];
        rc = Prepare(desc, offset, dataLength, codeLength);
        if (rc != 0 && k < countA) {
            FreeRoutines();
            return rc;
        }
        // Moves on even when a table B routine failed, so that the later ones still find their
        // bytes.
        offset += dataLength + codeLength;
    }
    m_prepared = true;
    return 0;
}

// Fills the descriptor only after the copy is allocated, so a failure leaves it zeroed. The data
// is copied because each call writes to it; the code stays in the block and is valid only while
// the block is attached.
int CPolyVir::Prepare(PolyRoutineDesc* desc, u32 offset, u32 dataLength, u32 codeLength)
{
    // The parameter block is written at the start of the copy, so the copy
    // has room for it even when the routine carries less data.
    const u32 copyLength = dataLength > POLY_MIN_DATA_COPY ? dataLength : POLY_MIN_DATA_COPY;
    // A routine with 10 bytes of data gets 32, the last 22 of them zero.
    u8* copy = new (std::nothrow) u8[copyLength]();
    if (!copy)
        return VL_ERR_NO_MEMORY;
    std::memcpy(copy, m_data + offset, dataLength);
    desc->data = copy;
    desc->dataLength = dataLength;
    desc->copyLength = copyLength;
    desc->codeLength = codeLength;
    // A routine without code is never called.
    desc->code = codeLength ? m_data + offset + dataLength : nullptr;
    return 0;
}

u32 CPolyVir::ReadHead(u8* buffer, u32 want)
{
    // Bytes beyond the end of a short object read as zero, so callers can look at fixed offsets.
    // The result says how many bytes really came from the object.
    std::memset(buffer, 0, want);
    const u64 size = m_object->GetSize();
    u32 n = size < want ? static_cast<u32>(size) : want;
    m_object->SeekTo(0);
    if (n != 0 && !m_object->Read(buffer, &n))
        n = 0;
    m_object->SeekTo(0);
    return n;
}

int CPolyVir::Scan(CVirusNames* names, CGenericFile* object, u64 length, u32 flags, u32* virusId)
{
    if (!object || !m_prepared)
        return 0;
    m_object = object;
    m_length = length;
    object->SeekTo(0);
    const bool headClass = (flags & (0x08 | 0x10)) != 0;
    const bool all = (flags & SCAN_F_ALL_PATTERNS) != 0;
    // Each class has its own pass: B when either head flag is set, otherwise A.
    // SCAN_F_ALL_PATTERNS adds the other one.
    const bool runA = headClass ? all : true;
    const bool runB = headClass ? true : all;
    VirusInfoRecord found;
    VirusRecordClear(&found);
    int rc = 0;
    {
        ActiveScope active(this);
        if (runA) {
            // A pass writes parameter blocks into the instance's own copies and its routines share
            // m_work, so passes on one instance take turns.
            LockScope lock(m_lock);
            rc = PassA(flags, &found);
        }
        if (runB && !VirusRecordFound(found)) {
            LockScope lock(m_lock);
            rc = PassB(&found);
        }
    }
    // The object belongs to the caller. With null here, Service answers a request with the carry
    // flag set.
    m_object = nullptr;
    if (VirusRecordFound(found)) {
        if (virusId)
            *virusId = VirusRecordId(found);
        if (names)
            names->AddName(found);
    }
    return rc;
}

int CPolyVir::PassA(u32 flags, VirusInfoRecord* found)
{
    u8 head[32];
    ReadHead(head, sizeof(head));
    const bool exe = (flags & FILE_CLASS_EXE) != 0;
    const PolyEntryInfo info = PolyEntryPoint(head, exe);
    const u64 size = m_object->GetSize();
    const u16 mode = exe ? 1 : (flags & 0x80000000u) ? 2 : 0;
    for (u32 i = 0; i < m_countA; ++i) {
        const PolyRoutineDesc& r = m_routinesA[i];
        if (!r.code || !r.data)
            continue;
        // Repeated for each routine, because the one before may have moved the position through
        // Service. An entry at or beyond the end causes no seek.
        if (size > info.entry)
            m_object->SeekTo(info.entry);
        // The block fills bytes 0 to 29, which fit in the 32 that Prepare guarantees.
        u8* block = r.data;
        PutU32(block + 0, Word(reinterpret_cast<const void*>(&VlPolyServiceEntry)));
        PutU32(block + 4, info.entry);
        PutU32(block + 8, info.csip);
        PutU32(block + 12, static_cast<u32>(size));
        PutU32(block + 16, info.imageSize);
        // VlPolyService compares this value with EBX and turns the request away if they differ.
        PutU32(block + 20, Word(this));
        PutU32(block + 24, Word(m_work));
        PutU16(block + 28, mode);
        const int taken = TakeAnswer(r, VlPolyCallRoutine(r.code, block), found);
        // The first detection ends the pass, and so does the first error; the routines behind it
        // are not called.
        if (taken == 1)
            return 0;
        if (taken == 2)
            return VL_ERR_POLY_ROUTINE;
    }
    return 0;
}

int CPolyVir::PassB(VirusInfoRecord* found)
{
    // A copy of its own: pass A's seeks may have moved a large object's
    // window away from its start.
    const u32 length = ReadHead(m_head, POLY_HEAD_BYTES);
    for (u32 i = 0; i < m_countB; ++i) {
        const PolyRoutineDesc& r = m_routinesB[i];
        // Skips routines without code and also those that Prepare could not set up.
        if (!r.code || !r.data)
            continue;
        PutU32(r.data, Word(m_head));
        // At most 512, so the length fits in 16 bits.
        PutU16(r.data + 4, static_cast<u16>(length));
        const int taken = TakeAnswer(r, VlPolyCallRoutine(r.code, r.data), found);
        if (taken == 1)
            return 0;
        if (taken == 2)
            return VL_ERR_POLY_ROUTINE;
    }
    return 0;
}

// The answer is 0, the error value or the address of a type byte, a subtype byte and a name. An
// address outside the three areas counts as an error and is not read.
int CPolyVir::TakeAnswer(const PolyRoutineDesc& routine, u32 answer, VirusInfoRecord* found) const
{
    if (answer == 0)
        return 0;
    if (answer == POLY_ANSWER_ERROR)
        return 2;
    // A found entry must lie where the routine may keep one: its data copy,
    // the block, or the work buffer. The name is read only up to the end of
    // that area.
    const uintptr_t p = answer;
    const struct {
        const void* start;
        u32 size;
    } areas[] = {
        {routine.data, routine.copyLength},
        {m_data, GetDataSize()},
        {m_work, POLY_WORK_BUFFER},
    };
    for (const auto& area : areas) {
        if (!Inside(p, 2, area.start, area.size))
            continue;
        const u8* entry = reinterpret_cast<const u8*>(p);
        // Bytes left behind the type and subtype: an entry 20 bytes into a 32-byte copy leaves 32
        // - 20 - 2 = 10, so a name without a NUL stops there.
        const u32 left = static_cast<u32>(reinterpret_cast<uintptr_t>(area.start) + area.size - p - 2);
        char name[VIRUS_NAME_MAX + 1];
        u32 n = 0;
        while (n < VIRUS_NAME_MAX && n < left && entry[2 + n] != 0) {
            name[n] = static_cast<char>(entry[2 + n]);
            ++n;
        }
        name[n] = 0;
        const u16 type = ReadU16(entry);
        VirusRecordFill(found, static_cast<u8>(type & 0xFF), static_cast<u8>(type >> 8), name);
        return 1;
    }
    return 2;
}

// Follows the DOS convention: the function number is in AH, results go back in the frame's
// registers, and the carry flag reports failure. An unknown function sets carry and leaves the
// registers alone.
void CPolyVir::Service(PolyDosFrame* frame)
{
    CGenericFile* file = m_object;
    const u32 function = (frame->eax >> 8) & 0xFF;
    bool carry = false;
    if (!file) {
        carry = true;
    } else if (function == 0x3F) {
        u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(frame->edx));
        u32 n = frame->ecx & 0xFFFF;
        // A failed read is reported as 0 bytes with carry clear, the same answer as at the end of
        // the file.
        if (n != 0 && (!buffer || !file->Read(buffer, &n)))
            n = 0;
        frame->eax = n;
    } else if (function == 0x40) {
        const u8* buffer = reinterpret_cast<const u8*>(static_cast<uintptr_t>(frame->edx));
        const u64 position = file->GetPosition();
        const u64 size = file->GetSize();
        // Writes stay within the object's size.
        const u64 room = position < size ? size - position : 0;
        u32 n = frame->ecx & 0xFFFF;
        // At position 90 of 100, a write of 50 bytes is cut to 10. At the end or beyond it nothing
        // is written.
        if (n > room)
            n = static_cast<u32>(room);
        if (n != 0 && (!buffer || !file->Write(buffer, &n)))
            n = 0;
        frame->eax = n;
    } else if (function == 0x42 && (frame->eax & 0xFF) <= 2) {
        const u32 origin = frame->eax & 0xFF;
        // CX is the high half and DX the low half of a signed offset. 0xFFFF and 0xFFF0 give -16,
        // which from the end of a 100-byte object leads to 84.
        const i32 offset = static_cast<i32>(((frame->ecx & 0xFFFF) << 16) | (frame->edx & 0xFFFF));
        i64 base = 0;
        if (origin == 1)
            base = static_cast<i64>(file->GetPosition());
        else if (origin == 2)
            base = static_cast<i64>(file->GetSize());
        const i64 target = base + offset;
        // DOS positions are 32-bit: a position before the start wraps.
        file->SeekTo(target < 0 ? static_cast<u64>(static_cast<u32>(target)) : static_cast<u64>(target));
        // Asked from the file, so the routine learns where the object really stands. The answer is
        // split as DOS does it: 0x12345 gives AX 0x2345 and DX 1.
        const u32 position = static_cast<u32>(file->GetPosition());
        frame->eax = position & 0xFFFF;
        frame->edx = position >> 16;
    } else {
        carry = true;
    }
    // Bit 0 of EFLAGS is carry. It is cleared on success too, or the routine would see the value
    // saved on entry.
    if (carry)
        frame->eflags |= 1u;
    else
        frame->eflags &= ~1u;
}

// Entered from native routines that need not keep the stack alignment compiled code expects, so
// the attribute realigns it.
extern "C" __attribute__((force_align_arg_pointer)) void VlPolyService(PolyDosFrame* frame) noexcept
{
    // An exception must not leave this noexcept function, as that would end the process. The
    // routine sees a failed request instead.
    try {
        CPolyVir* poly = t_activePoly;
        // Only the instance whose pass runs on this thread.
        if (!poly || frame->ebx != Word(poly)) {
            frame->eflags |= 1u;
            return;
        }
        poly->Service(frame);
    } catch (...) {
        frame->eflags |= 1u;
    }
}
