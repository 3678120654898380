// The image model of the packed-program unpacker: a DOS program as blocks
// (the MZ header with its relocations, the load module), the byte block with
// a cursor that every decoder reads and writes through, and the table of
// packer stubs by which a packed program is recognised.
//
// Every bound is checked in CExecBuffer: a read past the end, a write into
// borrowed or read-only memory, growth past the buffer's limit and a
// back-reference before its start all throw ExecOverrun, which
// CExecImage::Unpack catches. A decoder therefore needs no checks of its own.
#pragma once

#include "vl_types.h"

// The failure signal of CExecBuffer.
struct ExecOverrun {
    int code;
};

// Largest outputs: a COM program is at most what DOS loads of one (and what
// Load accepts), a rebuilt EXE's load module at most 1 MiB, its relocation
// table at most the 65535 entries that e_crlc counts.
constexpr u32 EXEC_COM_LIMIT = 65278;
constexpr u32 EXEC_EXE_LIMIT = 0x100000;
constexpr u32 EXEC_RELOC_LIMIT = 65535 * 4;

class CExecBuffer {
public:
    CExecBuffer();
    ~CExecBuffer();
    CExecBuffer(const CExecBuffer&) = delete;
    CExecBuffer& operator=(const CExecBuffer&) = delete;

    // Borrows size bytes (no growth; writes only when writable).
    void Attach(u8* bytes, u32 size, bool writable);
    // Owned storage of capacity bytes that grows up to limit; false when
    // it cannot be had.
    bool Allocate(u32 capacity, u32 limit = EXEC_EXE_LIMIT);
    // The cursor to offset, which must not pass the data's end.
    bool Seek(u32 offset);
    void Reserve(u32 n);
    void Advance(u32 n);
    // Copies count bytes from distance back, one at a time (a distance
    // shorter than the count repeats). Distance 0 or one before the start
    // throws.
    void CopyBack(u32 distance, u32 count);
    void Append(const u8* bytes, u32 n);
    // Owned, size zero bytes, all used, the cursor at their end.
    void Reset(u32 size);
    u8 GetByte();
    u16 GetWord();
    void PutByte(u8 b);
    void PutWord(u16 w);

    // Owned storage: no growth (nor writing) past limit bytes.
    void SetLimit(u32 limit) { m_limit = limit; }

    u8* GetBase() const { return m_base; }
    u32 GetUsed() const { return m_used; }
    u32 GetOffset() const { return static_cast<u32>(m_cursor - m_base); }

private:
    void Release();

    u32 m_writable;
    u32 m_owned;
    u32 m_used;
    u32 m_capacity;
    u32 m_limit;
    u8* m_base;
    u8* m_dataEnd;
    u8* m_storageEnd;
    u8* m_cursor;
};

struct ExecStubSignature {
    const u8* pattern;
    u16 length;
    u16 kind;  // the decoder; 0: recognised, not unpacked
    u32 minEntry;
    u32 dataOffset;
    u32 patternOffset;  // from entry - minEntry
    u32 variant;
};

// The 32 rows and a closing row with a null pattern.
const ExecStubSignature* ExecStubTable();

enum : u32 {
    EXEC_BLOCK_HEADER = 0,
    EXEC_BLOCK_LOAD = 2,
    EXEC_MAX_BLOCKS = 32,
};

// The MZ header fields the unpacker reads and writes.
enum : u32 {
    MZ_CBLP = 2,
    MZ_CP = 4,
    MZ_CRLC = 6,
    MZ_CPARHDR = 8,
    MZ_MINALLOC = 0x0A,
    MZ_MAXALLOC = 0x0C,
    MZ_SS = 0x0E,
    MZ_SP = 0x10,
    MZ_IP = 0x14,
    MZ_CS = 0x16,
    MZ_LFARLC = 0x18,
    MZ_HEADER_SIZE = 0x1C,
};

// Where the parts of a program lie in its bytes.
struct ExecLayout {
    const u8* load;
    u32 loadSize;
    u32 headerSize;
    const u8* head;  // the first 28 bytes of an MZ program, else null
};

class CExecImage {
public:
    CExecImage();
    CExecImage(const CExecImage&) = delete;
    CExecImage& operator=(const CExecImage&) = delete;

    // An input image over borrowed bytes (those really available); false
    // for a COM program above 65278 bytes, an "MZ" shorter than its fixed
    // header, or an image size outside the bytes or not above the header.
    bool Load(const u8* bytes, u32 size);
    bool InitOutput();
    // Load's checks without an image: the layout of a program, false when
    // Load would refuse the bytes.
    static bool Layout(const u8* bytes, u32 size, ExecLayout* out);
    // Load and FindSignature without an image, for Identify.
    static bool Recognise(const u8* bytes, u32 size, const ExecStubSignature** row);

    CExecBuffer* AddBorrowedBlock(u32 type, u32 subType, const u8* bytes, u32 size);
    CExecBuffer* AddOwnedBlock(u32 type, u32 subType, u32 capacity, u32 limit);
    CExecBuffer* FindBlock(u32 type, u32 subType);
    const u8* GetBlockData(u32 type, u32 subType);
    u32 GetBlockSize(u32 type, u32 subType);

    bool FindSignature(const ExecStubSignature** row);
    bool MatchSignature(const ExecStubSignature& row);
    bool Unpack(CExecImage& output);

    static bool BuildMzHeader(CExecBuffer& header, const CExecBuffer& relocations);
    static void SetSizeFields(CExecBuffer* header, u32 loadSize);
    bool WriteTo(CExecBuffer& out);
    u32 GetTotalSize();

    // (e_cs x 16 + e_ip) & 0xFFFFF of the input header; 0 for a COM program.
    u32 GetEntryOffset() const;
    static u32 EntryOf(const u8* head);
    static bool MatchRow(const ExecStubSignature& row, const u8* load, u32 size, u32 entry);
    static bool MatchStubPattern(const u8* bytes, const u8* pattern, u32 length);
    static void InitMzHeader(u8* header);

    u32 GetKind() const { return m_kind; }

private:
    void UnpackKind1(CExecImage& out, const ExecStubSignature& row);
    void UnpackKind2(CExecImage& out, const ExecStubSignature& row);
    void UnpackKind3(CExecImage& out, const ExecStubSignature& row);
    void UnpackKind4(CExecImage& out, const ExecStubSignature& row);
    void UnpackKind5(CExecImage& out, const ExecStubSignature& row);
    void UnpackKind6(CExecImage& out, const ExecStubSignature& row);

    struct Block {
        CExecBuffer buffer;
        u32 type;
        u32 subType;
    };

    u32 m_kind;  // 0 EXE, 1 COM
    i32 m_last;
    const u8* m_head;  // the first 28 bytes of an MZ input, else null
    Block m_blocks[EXEC_MAX_BLOCKS];
};
