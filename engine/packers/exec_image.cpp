// The image model and the stub table of the packed-program unpacker.
#include "exec_image.h"

#include <cstdlib>
#include <cstring>

#include "vl_bytes.h"

namespace {

[[noreturn]] void Overrun() { throw ExecOverrun{0}; }

// The stubs of the packers, each at a fixed distance from the entry point.
// 0xDD matches any byte except in the first position.
const u8 kStub0[] = {0xB8, 0xDD, 0xDD, 0xBA, 0xDD, 0xDD, 0x3B, 0xC4,
                     0x73, 0xDD, 0x8B, 0xC4, 0x2D, 0xDD, 0xDD, 0x25};
const u8 kStub1[] = {0xB8, 0xDD, 0xDD, 0xBA, 0xDD, 0xDD, 0x3B, 0xC4,
                     0x73, 0xDD, 0x8B, 0xC4, 0x2D, 0xDD, 0xDD, 0x90};
const u8 kStub2[] = {0x83, 0xEB, 0x19, 0x8E, 0xC3, 0x53, 0xB9, 0xC3,
                     0x00, 0x33, 0xFF, 0x57, 0xBE, 0x48, 0x01, 0xFC};
const u8 kStub3[] = {0x2D, 0x19, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0xC3,
                     0x00, 0x33, 0xFF, 0x57, 0xBE, 0x44, 0x01, 0xFC};
const u8 kStub4[] = {0x2D, 0x19, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0xC4,
                     0x00, 0x33, 0xFF, 0x57, 0xBE, 0x44, 0x01, 0xFC};
const u8 kStub5[] = {0x2D, 0x19, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0xC4,
                     0x00, 0x33, 0xFF, 0x57, 0xBE, 0x42, 0x01, 0xFC};
const u8 kStub6[] = {0x2D, 0x19, 0x00, 0x90, 0x8E, 0xC0, 0x50, 0xB9,
                     0xC4, 0x00, 0x33, 0xFF, 0x57, 0xBE, 0x44, 0x01};
const u8 kStub7[] = {0x2D, 0x19, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0xC5,
                     0x00, 0x33, 0xFF, 0x57, 0xBE, 0x54, 0x01, 0xFC};
const u8 kStub8[] = {0x83, 0xEB, 0x25, 0x8E, 0xC3, 0x53, 0xB9, 0x22,
                     0x01, 0x33, 0xFF, 0x57, 0xBE, 0x48, 0x01, 0xFC};
const u8 kStub9[] = {0x2D, 0x25, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0x22,
                     0x01, 0x33, 0xFF, 0x57, 0xBE, 0x44, 0x01, 0xFC};
const u8 kStub10[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x16, 0x2E, 0x8A, 0xBF, 0x2E, 0x02, 0xAC, 0x8A};
const u8 kStub11[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x17, 0x2E, 0x8A, 0xBF, 0x2D, 0x02, 0xAC, 0x8A};
const u8 kStub12[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x17, 0x2E, 0x8A, 0xBF, 0x2F, 0x02, 0xAC, 0x8A};
const u8 kStub13[] = {0x83, 0xEB, 0x19, 0x8E, 0xC3, 0x53, 0xB9, 0xC7,
                      0x00, 0x33, 0xFF, 0x57, 0xBE, 0x48, 0x01, 0xFC};
const u8 kStub14[] = {0x2D, 0x19, 0x00, 0x8E, 0xC0, 0x50, 0xB9, 0xC7,
                      0x00, 0x33, 0xFF, 0x57, 0xBE, 0x44, 0x01, 0xFC};
const u8 kStub15[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x16, 0x2E, 0x8A, 0xBF, 0x78, 0x01, 0xAC, 0x8A};
const u8 kStub16[] = {0xB9, 0xD9, 0x00, 0xBE, 0xF6, 0x02, 0x8B, 0xFE,
                      0xFD, 0x90, 0x49, 0x74, 0x07, 0xAD, 0x92, 0x33};
const u8 kStub17[] = {0xB9, 0xAE, 0x00, 0xBE, 0x9E, 0x02, 0x8B, 0xFE,
                      0xFD, 0x49, 0x74, 0x07, 0xAD, 0x92, 0x03, 0xC2};
const u8 kStub18[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x16, 0x2E, 0x8A, 0xBF, 0x36, 0x02, 0xAC, 0x8A};
const u8 kStub19[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x16, 0x2E, 0x8A, 0xBF, 0x34, 0x02, 0xAC, 0x8A};
const u8 kStub20[] = {0xB2, 0x10, 0xD1, 0xD3, 0x80, 0xFB, 0x02, 0x73,
                      0x17, 0x2E, 0x8A, 0xBF, 0x34, 0x02, 0xAC, 0x8A};
const u8 kStub21[] = {0xB9, 0x37, 0x01, 0xBE, 0xB2, 0x03, 0x8B, 0xFE,
                      0xFD, 0x90, 0x49, 0x74, 0x07, 0xAD, 0x92, 0x33};
const u8 kStub22[] = {0xB9, 0x12, 0x01, 0xBE, 0x70, 0x03, 0x8B, 0xFE,
                      0x1E, 0x07, 0xFD, 0x49, 0x74, 0x07, 0xAD, 0x92};
const u8 kStub23[] = {0xEB, 0x0A, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD,
                      0xDD, 0xDD, 0xBE, 0xDD, 0x01, 0x8B, 0xFE, 0x8B, 0x0E, 0x08};
const u8 kStub24[] = {0xBE, 0x9D, 0x01, 0x5B, 0x83, 0xC3, 0x10, 0x31,
                      0xD2, 0xAD, 0x89, 0xC1, 0xE3, 0x13, 0x8B, 0xC2};
const u8 kStub25[] = {0xBE, 0x58, 0x01, 0x5B, 0x83, 0xC3, 0x10, 0x89,
                      0xDA, 0x31, 0xFF, 0xAC, 0x08, 0xC0, 0x74, 0x16};
const u8 kStub26[] = {0xBF, 0xDD, 0xDD, 0x3B, 0xFC, 0x72, 0x04, 0xB4, 0x4C, 0xCD,
                      0x21, 0xBE, 0xDD, 0xDD, 0xB9, 0xDD, 0xDD, 0xFD, 0xF3, 0xA5};
const u8 kStub27[] = {0xBE, 0xDD, 0xDD, 0xBF, 0xDD, 0xDD, 0xB9, 0xDD, 0xDD, 0x3B,
                      0xFC, 0x72, 0x04, 0xB4, 0x4C, 0xCD, 0x21, 0xFD, 0xF3, 0xA5};
const u8 kStub28[] = {0xB9, 0x08, 0x00, 0xF3, 0xA5, 0x4B, 0x48, 0x4A, 0x79,
                      0xEE, 0x8E, 0xC3, 0x8E, 0xD8, 0xBE, 0x4A, 0x00, 0xAD};
const u8 kStub29[] = {0xB9, 0x08, 0x00, 0xF3, 0xA5, 0x4B, 0x48, 0x4A, 0x79,
                      0xEE, 0x8E, 0xC3, 0x8E, 0xD8, 0xBE, 0x52, 0x00, 0xAD};
const u8 kStub30[] = {0xB9, 0x08, 0x00, 0xF3, 0xA5, 0x4B, 0x48, 0x4A, 0x79,
                      0xEE, 0x8E, 0xC3, 0x8E, 0xD8, 0xBE, 0x66, 0x00, 0xAD};
const u8 kStub31[] = {0xB9, 0x08, 0x00, 0xF3, 0xA5, 0x4B, 0x48, 0x4A, 0x79,
                      0xEE, 0x8E, 0xC3, 0x8E, 0xD8, 0xBE, 0x67, 0x00, 0xAD};

const ExecStubSignature kStubs[] = {
    {kStub0, 16, 1, 0x0, 0x1C0, 0x0, 0},
    {kStub1, 16, 1, 0x0, 0x1C2, 0x0, 0},
    {kStub2, 16, 2, 0x0, 0x1D0, 0x1A, 0},
    {kStub3, 16, 2, 0x0, 0x1D0, 0x16, 0},
    {kStub4, 16, 2, 0x0, 0x1D0, 0x16, 0},
    {kStub5, 16, 2, 0x0, 0x1D0, 0x2F, 0},
    {kStub6, 16, 2, 0x0, 0x1D0, 0x2F, 0},
    {kStub7, 16, 2, 0x0, 0x1E0, 0x41, 0},
    {kStub8, 16, 3, 0x0, 0x290, 0x1A, 0},
    {kStub9, 16, 3, 0x0, 0x290, 0x16, 0},
    {kStub10, 16, 3, 0x0, 0x290, 0x132, 0},
    {kStub11, 16, 3, 0x0, 0x290, 0x12A, 0},
    {kStub12, 16, 3, 0x0, 0x290, 0x12E, 0},
    {kStub13, 16, 2, 0x0, 0x1E0, 0x1A, 1},
    {kStub14, 16, 2, 0x0, 0x1E0, 0x16, 1},
    {kStub15, 16, 2, 0x0, 0x1E0, 0x10D, 1},
    {kStub16, 16, 2, 0x0, 0x200, 0x34, 1},
    {kStub17, 16, 0, 0x0, 0x0, 0x0, 1},
    {kStub18, 16, 3, 0x0, 0x2A0, 0x135, 1},
    {kStub19, 16, 3, 0x0, 0x290, 0x12F, 1},
    {kStub20, 16, 3, 0x0, 0x290, 0x12F, 1},
    {kStub21, 16, 3, 0x0, 0x2C0, 0x34, 1},
    {kStub22, 16, 0, 0x0, 0x0, 0x0, 1},
    {kStub23, 20, 4, 0x0, 0x0, 0x0, 0},
    {kStub24, 16, 5, 0x12, 0x19D, 0x132, 1},
    {kStub25, 16, 5, 0xE, 0x158, 0xFE, 2},
    {kStub26, 20, 6, 0x0, 0x25, 0x0, 1},
    {kStub27, 20, 6, 0x0, 0x2E, 0x0, 2},
    {kStub28, 18, 6, 0x3, 0x3A, 0x1F, 3},
    {kStub29, 18, 6, 0x0, 0x42, 0x1C, 4},
    {kStub30, 18, 6, 0x0, 0x56, 0x30, 5},
    {kStub31, 18, 6, 0x0, 0x57, 0x35, 6},
    {nullptr, 0, 0, 0, 0, 0, 0},
};

}  // namespace

const ExecStubSignature* ExecStubTable() { return kStubs; }

// --- CExecBuffer ------------------------------------------------------------------------

CExecBuffer::CExecBuffer()
    : m_writable(0), m_owned(0), m_used(0), m_capacity(0), m_limit(0), m_base(nullptr), m_dataEnd(nullptr),
      m_storageEnd(nullptr), m_cursor(nullptr)
{
}

CExecBuffer::~CExecBuffer() { Release(); }

void CExecBuffer::Release()
{
    if (m_owned)
        std::free(m_base);
    m_writable = m_owned = m_used = m_capacity = m_limit = 0;
    m_base = m_dataEnd = m_storageEnd = m_cursor = nullptr;
}

void CExecBuffer::Attach(u8* bytes, u32 size, bool writable)
{
    Release();
    m_base = bytes;
    m_used = m_capacity = size;
    m_dataEnd = m_storageEnd = m_cursor = bytes;
    if (bytes) {
        m_dataEnd += size;
        m_storageEnd += size;
    }
    m_writable = writable ? 1 : 0;
}

bool CExecBuffer::Allocate(u32 capacity, u32 limit)
{
    Release();
    if (capacity > limit)
        capacity = limit;
    m_writable = m_owned = 1;
    m_limit = limit;
    if (capacity) {
        m_base = static_cast<u8*>(std::malloc(capacity));
        if (!m_base)
            return false;
    }
    m_capacity = capacity;
    m_dataEnd = m_cursor = m_base;
    m_storageEnd = m_base ? m_base + capacity : nullptr;
    return true;
}

bool CExecBuffer::Seek(u32 offset)
{
    if (offset > m_used)
        return false;
    m_cursor = m_base + offset;
    return true;
}

void CExecBuffer::Reserve(u32 n)
{
    if (!m_writable)
        Overrun();
    const u32 at = GetOffset();
    if (m_owned && n > m_limit - at)
        Overrun();
    if (n <= m_capacity - at)
        return;
    if (!m_owned)
        Overrun();
    // Doubling up to the limit keeps the reallocations few and the output
    // bounded whatever the packed stream asks for.
    u32 grown = m_capacity ? m_capacity : 0x10000;
    while (grown - at < n)
        grown = grown > m_limit / 2 ? m_limit : grown * 2;
    if (grown > m_limit)
        grown = m_limit;
    u8* p = static_cast<u8*>(std::realloc(m_base, grown));
    if (!p)
        Overrun();
    m_base = p;
    m_capacity = grown;
    m_cursor = p + at;
    m_dataEnd = p + m_used;
    m_storageEnd = p + grown;
}

void CExecBuffer::Advance(u32 n)
{
    m_cursor += n;
    if (m_cursor > m_dataEnd) {
        m_dataEnd = m_cursor;
        m_used = static_cast<u32>(m_dataEnd - m_base);
    }
}

void CExecBuffer::CopyBack(u32 distance, u32 count)
{
    const u32 at = GetOffset();
    if (distance == 0 || distance > at)
        Overrun();
    Reserve(count);
    u8* to = m_cursor;
    const u8* from = to - distance;
    for (u32 i = 0; i < count; ++i)
        to[i] = from[i];
    Advance(count);
}

void CExecBuffer::Append(const u8* bytes, u32 n)
{
    if (n == 0)
        return;
    Reserve(n);
    std::memcpy(m_cursor, bytes, n);
    Advance(n);
}

void CExecBuffer::Reset(u32 size)
{
    Release();
    m_writable = m_owned = 1;
    m_limit = size;
    if (size) {
        m_base = static_cast<u8*>(std::calloc(size, 1));
        if (!m_base)
            Overrun();
    }
    m_capacity = m_used = size;
    m_dataEnd = m_storageEnd = m_cursor = m_base + size;
}

u8 CExecBuffer::GetByte()
{
    if (m_cursor >= m_dataEnd)
        Overrun();
    return *m_cursor++;
}

u16 CExecBuffer::GetWord()
{
    if (m_dataEnd - m_cursor < 2)
        Overrun();
    const u16 w = LoadLe16(m_cursor);
    m_cursor += 2;
    return w;
}

void CExecBuffer::PutByte(u8 b)
{
    Reserve(1);
    *m_cursor = b;
    Advance(1);
}

void CExecBuffer::PutWord(u16 w)
{
    Reserve(2);
    StoreLe16(m_cursor, w);
    Advance(2);
}

// --- CExecImage -------------------------------------------------------------------------

CExecImage::CExecImage() : m_kind(0), m_last(-1), m_head(nullptr), m_blocks() {}

bool CExecImage::Layout(const u8* bytes, u32 size, ExecLayout* out)
{
    if (!bytes || size == 0)
        return false;
    const bool mz = size >= 2 && ((bytes[0] == 'M' && bytes[1] == 'Z') || (bytes[0] == 'Z' && bytes[1] == 'M'));
    if (!mz) {
        if (size > EXEC_COM_LIMIT)
            return false;
        *out = {bytes, size, 0, nullptr};
        return true;
    }
    if (size < MZ_HEADER_SIZE)
        return false;
    const u32 headerSize = static_cast<u32>(LoadLe16(bytes + MZ_CPARHDR)) * 16;
    const u32 cblp = LoadLe16(bytes + MZ_CBLP);
    const u32 image = (static_cast<u32>(LoadLe16(bytes + MZ_CP)) - 1) * 512 + (cblp ? cblp : 512);
    if (image > size || image <= headerSize)
        return false;
    *out = {bytes + headerSize, image - headerSize, headerSize, bytes};
    return true;
}

bool CExecImage::Recognise(const u8* bytes, u32 size, const ExecStubSignature** row)
{
    ExecLayout layout;
    if (!Layout(bytes, size, &layout))
        return false;
    const u32 entry = EntryOf(layout.head);
    for (const ExecStubSignature* r = kStubs; r->pattern; ++r) {
        if (MatchRow(*r, layout.load, layout.loadSize, entry)) {
            if (row)
                *row = r;
            return true;
        }
    }
    return false;
}

bool CExecImage::Load(const u8* bytes, u32 size)
{
    ExecLayout layout;
    if (!Layout(bytes, size, &layout))
        return false;
    m_kind = layout.head ? 0 : 1;
    m_head = layout.head;
    if (layout.head && !AddBorrowedBlock(EXEC_BLOCK_HEADER, 0, bytes, layout.headerSize))
        return false;
    return AddBorrowedBlock(EXEC_BLOCK_LOAD, 0, layout.load, layout.loadSize) != nullptr;
}

bool CExecImage::InitOutput()
{
    m_kind = 0;
    return AddOwnedBlock(EXEC_BLOCK_HEADER, 0, 0, 0) && AddOwnedBlock(EXEC_BLOCK_LOAD, 0, 0x10000, EXEC_EXE_LIMIT);
}

CExecBuffer* CExecImage::AddBorrowedBlock(u32 type, u32 subType, const u8* bytes, u32 size)
{
    if (m_last + 1 >= static_cast<i32>(EXEC_MAX_BLOCKS))
        return nullptr;
    Block& b = m_blocks[++m_last];
    b.buffer.Attach(const_cast<u8*>(bytes), size, false);
    b.type = type;
    b.subType = subType;
    return &b.buffer;
}

CExecBuffer* CExecImage::AddOwnedBlock(u32 type, u32 subType, u32 capacity, u32 limit)
{
    if (m_last + 1 >= static_cast<i32>(EXEC_MAX_BLOCKS))
        return nullptr;
    Block& b = m_blocks[m_last + 1];
    if (!b.buffer.Allocate(capacity, limit))
        return nullptr;
    ++m_last;
    b.type = type;
    b.subType = subType;
    return &b.buffer;
}

CExecBuffer* CExecImage::FindBlock(u32 type, u32 subType)
{
    for (i32 i = 0; i <= m_last; ++i)
        if (m_blocks[i].type == type && m_blocks[i].subType == subType)
            return &m_blocks[i].buffer;
    return nullptr;
}

const u8* CExecImage::GetBlockData(u32 type, u32 subType)
{
    const CExecBuffer* b = FindBlock(type, subType);
    return b ? b->GetBase() : nullptr;
}

u32 CExecImage::GetBlockSize(u32 type, u32 subType)
{
    const CExecBuffer* b = FindBlock(type, subType);
    return b ? b->GetUsed() : 0;
}

u32 CExecImage::EntryOf(const u8* head)
{
    if (!head)
        return 0;
    return (static_cast<u32>(LoadLe16(head + MZ_CS)) * 16 + LoadLe16(head + MZ_IP)) & 0xFFFFF;
}

u32 CExecImage::GetEntryOffset() const { return EntryOf(m_head); }

bool CExecImage::MatchStubPattern(const u8* bytes, const u8* pattern, u32 length)
{
    if (length == 0 || bytes[0] != pattern[0])
        return false;
    for (u32 i = 1; i < length; ++i)
        if (pattern[i] != 0xDD && bytes[i] != pattern[i])
            return false;
    return true;
}

bool CExecImage::MatchRow(const ExecStubSignature& row, const u8* load, u32 size, u32 entry)
{
    if (entry < row.minEntry || !load)
        return false;
    // The pattern has to end before the load module's last byte.
    const u64 position = static_cast<u64>(row.patternOffset) + (entry - row.minEntry);
    if (position + row.length >= size)
        return false;
    return MatchStubPattern(load + position, row.pattern, row.length);
}

bool CExecImage::MatchSignature(const ExecStubSignature& row)
{
    return MatchRow(row, GetBlockData(EXEC_BLOCK_LOAD, 0), GetBlockSize(EXEC_BLOCK_LOAD, 0), GetEntryOffset());
}

bool CExecImage::FindSignature(const ExecStubSignature** row)
{
    for (const ExecStubSignature* r = kStubs; r->pattern; ++r) {
        if (MatchSignature(*r)) {
            if (row)
                *row = r;
            return true;
        }
    }
    return false;
}

bool CExecImage::Unpack(CExecImage& output)
{
    const ExecStubSignature* row = nullptr;
    if (!FindSignature(&row))
        return false;
    try {
        switch (row->kind) {
        case 1:
            UnpackKind1(output, *row);
            return true;
        case 2:
            UnpackKind2(output, *row);
            return true;
        case 3:
            UnpackKind3(output, *row);
            return true;
        case 4:
            UnpackKind4(output, *row);
            return true;
        case 5:
            UnpackKind5(output, *row);
            return true;
        case 6:
            UnpackKind6(output, *row);
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

void CExecImage::InitMzHeader(u8* header)
{
    std::memset(header, 0, MZ_HEADER_SIZE);
    header[0] = 'M';
    header[1] = 'Z';
    StoreLe16(header + MZ_MAXALLOC, 0xFFFF);
}

bool CExecImage::BuildMzHeader(CExecBuffer& header, const CExecBuffer& relocations)
{
    const u32 r = relocations.GetUsed();
    if (r > EXEC_RELOC_LIMIT)
        return false;
    header.Reset((r + 43) & ~15u);
    u8* h = header.GetBase();
    InitMzHeader(h);
    StoreLe16(h + MZ_CRLC, static_cast<u16>(r / 4));
    StoreLe16(h + MZ_LFARLC, MZ_HEADER_SIZE);
    StoreLe16(h + MZ_CPARHDR, static_cast<u16>((r + 43) >> 4));
    if (r)
        std::memcpy(h + MZ_HEADER_SIZE, relocations.GetBase(), r);
    return true;
}

void CExecImage::SetSizeFields(CExecBuffer* header, u32 loadSize)
{
    if (!header || header->GetUsed() < MZ_HEADER_SIZE)
        return;
    u8* h = header->GetBase();
    const u32 total = static_cast<u32>(LoadLe16(h + MZ_CPARHDR)) * 16 + loadSize;
    const u32 cblp = total & 0x1FF;
    StoreLe16(h + MZ_CBLP, static_cast<u16>(cblp));
    StoreLe16(h + MZ_CP, static_cast<u16>((total >> 9) + (cblp ? 1 : 0)));
}

bool CExecImage::WriteTo(CExecBuffer& out)
{
    CExecBuffer* header = FindBlock(EXEC_BLOCK_HEADER, 0);
    CExecBuffer* load = FindBlock(EXEC_BLOCK_LOAD, 0);
    if (!load)
        return false;
    SetSizeFields(header, load->GetUsed());
    try {
        if (header)
            out.Append(header->GetBase(), header->GetUsed());
        out.Append(load->GetBase(), load->GetUsed());
    } catch (const ExecOverrun&) {
        return false;
    }
    return true;
}

u32 CExecImage::GetTotalSize() { return GetBlockSize(EXEC_BLOCK_HEADER, 0) + GetBlockSize(EXEC_BLOCK_LOAD, 0); }
