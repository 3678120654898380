// Polymorphic test: the shared database object "p" holds the detection
// routines of database section 1 (native i386 code, one routine per virus
// family) and calls them on an object in up to two passes: pass A from the
// object's DOS program entry point, with a DOS-style file service; pass B
// over the object's first bytes (at most 512).
//
// Block "p" data: u8 nA, u8 nB, (nA + nB) x {u16 data length, u16 code
// length}, then every routine's data and code back to back (table A first).
// The builder's view is read-only; every attaching set checks the block
// and makes its own view readable and executable, and nothing else: the
// routines run in place there. Each instance has private copies of the
// routines' data (the parameter block is written at their start), one work
// buffer and one copy of the object's head.
#pragma once

#include "shared_object.h"
#include "virus_record.h"
#include "vl_lock.h"
#include "vl_types.h"

class CGenericFile;
class CVirusNames;

enum : u32 {
    POLY_MAX_ROUTINES_A = 15,
    POLY_MAX_ROUTINES_B = 255,
    POLY_TABLE_B_OFFSET = 368,
    POLY_ENTRY_SIZE = 24,
    POLY_PART_LIMIT = 65536,  // data and code each stay below it
    POLY_WORK_BUFFER = 8192,
    POLY_HEAD_BYTES = 512,    // what pass B sees of an object
    POLY_MIN_DATA_COPY = 32,  // room for a parameter block
    POLY_NAME_SEARCH = 80,    // the name list's 0xFF 0xFF run lies here
    POLY_ANSWER_ERROR = 0xFFFFFFFFu,
};

// One routine of an attached instance.
struct PolyRoutineDesc {
    u8* data;        // private copy: max(data length, 32) bytes
    const u8* code;  // inside the executable block, right behind its data
    u32 dataLength;
    u32 codeLength;
    u32 copyLength;
};

// What pass A gives a routine about the object's entry point.
struct PolyEntryInfo {
    u32 entry;      // file offset of the first instruction
    u32 csip;       // IP | CS << 16 for EXE objects, else 0xFFFFFFFF
    u32 imageSize;  // DOS image size for EXE objects, else 0xFFFFFFFF
};

// The frame the service entry builds (PUSHAD order, then EFLAGS).
struct PolyDosFrame {
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax, eflags;
};

class CPolyVir : public CSharedObject {
public:
    CPolyVir();
    ~CPolyVir() override;

    bool IsPerInstance() override { return true; }
    // Builds the block from section 1. 42040 when the section does not hold
    // what its counts and parts say (see PolyCheckSection); a name map
    // receives every name of the routines' name lists.
    int Create(const VpsSection* section, u32 arg, VirusNameMap* names) override;
    // Attaches the block (13 when its segment or the database file is not
    // trustworthy, 42040 when the block does not hold what its counts say),
    // makes this view executable and prepares the routines: 12 when memory
    // runs out; table A's first failure is the answer, table B's failures
    // leave those routines out.
    int Attach() override;

    // Runs the passes that the flags ask for. 0 or 42101; a detection gives
    // *virusId (otherwise left alone) and adds the name to the table when
    // one is given. length is remembered, not used.
    int Scan(CVirusNames* names, CGenericFile* object, u64 length, u32 flags, u32* virusId);

    // The DOS service for this instance (called by VlPolyService).
    void Service(PolyDosFrame* frame);

    u32 GetCountA() const { return m_countA; }
    u32 GetCountB() const { return m_countB; }
    const PolyRoutineDesc* GetRoutinesA() const { return m_routinesA; }
    const PolyRoutineDesc* GetRoutinesB() const { return m_routinesB; }
    // The work buffer every routine of the instance shares (for the tests).
    u8* GetWorkBuffer() const { return m_work; }

private:
    int PassA(u32 flags, VirusInfoRecord* found);
    int PassB(VirusInfoRecord* found);
    // 0: nothing, continue; 1: found (record filled); 2: error (42101).
    int TakeAnswer(const PolyRoutineDesc& routine, u32 answer, VirusInfoRecord* found) const;
    int Prepare(PolyRoutineDesc* desc, u32 offset, u32 dataLength, u32 codeLength);
    void FreeRoutines();
    u32 ReadHead(u8* buffer, u32 want);

    CLockCS m_lock;
    PolyRoutineDesc* m_routinesA;
    PolyRoutineDesc* m_routinesB;
    u32 m_countA;
    u32 m_countB;
    u8* m_work;
    u8* m_head;  // pass B's copy of the object's first bytes
    CGenericFile* m_object;
    u64 m_length;
    bool m_prepared;
};

// Checks section 1 and answers the block's data length in *dataLength:
// 42040 unless nA <= 15, nB <= 255, table B ends inside the section, every
// part lies inside it (64-bit sums) and every routine's data and code stay
// below 65536 bytes.
int PolyCheckSection(const u8* section, u32 size, u32* dataLength);
// Writes the block data of a checked section (dataLength bytes).
void PolyWriteBlock(const u8* section, u8* out);
// Adds the names of every routine's name list to the map: the list starts
// behind the first 0xFF 0xFF run in the first 80 bytes of part 0 and ends at
// 0xFFFFFFFF, at an entry that does not fit in part 0 or at a name without
// its NUL there; names are cut to 29 characters.
void PolyCollectNames(const u8* section, u32 size, VirusNameMap* names);
// Checks an attached block's data: 0 or 42040.
int PolyCheckBlock(const u8* data, u32 size);
// The entry-point rules over a zeroed copy of the object's first 32 bytes.
PolyEntryInfo PolyEntryPoint(const u8* head32, bool exe);
// Whether byte is one of the one-byte instructions the COM rule skips.
bool PolyIsOneByteInstruction(u8 byte);

// poly_call.S
extern "C" u32 VlPolyCallRoutine(const void* code, void* parameterBlock);
extern "C" void VlPolyServiceEntry();
extern "C" void VlPolyService(PolyDosFrame* frame) noexcept;
