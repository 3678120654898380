// The six decoders of the packed-program unpacker. Each reads the packed
// program's load module through a read-only CExecBuffer and writes the
// program back into the output image; every bound is CExecBuffer's, whose
// ExecOverrun ends the decoding.
#include <cstring>

#include "exec_image.h"
#include "vl_bytes.h"

namespace {

[[noreturn]] void Overrun() { throw ExecOverrun{0}; }

// The control-word bit stream that the LZ formats share: a word of 16 flag
// bits, lowest first, interleaved with plain bytes. The next word is read as
// soon as the 16th bit is taken, before any byte behind it.
class CExecBits {
public:
    explicit CExecBits(CExecBuffer& in) : m_in(in), m_word(in.GetWord()), m_count(16) {}

    u32 Bit()
    {
        const u32 b = m_word & 1;
        m_word >>= 1;
        if (--m_count == 0) {
            m_word = m_in.GetWord();
            m_count = 16;
        }
        return b;
    }

    // n bits, the first one highest.
    u32 Bits(u32 n)
    {
        u32 v = 0;
        while (n--)
            v = v * 2 + Bit();
        return v;
    }

    u32 Count() const { return m_count; }

private:
    CExecBuffer& m_in;
    u32 m_word;
    u32 m_count;
};

void SeekOrFail(CExecBuffer& b, u32 offset)
{
    if (!b.Seek(offset))
        Overrun();
}

// A code table entry the format never produces.
constexpr int kNone = -1;

int FromTable(const int* table, u32 size, u32 index)
{
    if (index >= size || table[index] == kNone)
        Overrun();
    return table[index];
}

// Lengths of kinds 1 and 2 by code value; 10 is the extended length.
const int kLength12[16] = {3, kNone, 2, 10, 4, 5, kNone, kNone, kNone, kNone, kNone, kNone, 6, 7, 8, 9};
// Distance high parts by code value.
const int kDistance[23] = {1,     2,     kNone, kNone, 3, 4, 5, 6,  kNone, kNone, kNone, kNone,
                           kNone, kNone, kNone, kNone, 7, 8, 9, 10, 11,    12,    13};
// Kind 3's three length tables; 25 is the extended length.
const int kLengthT1[13] = {4, kNone, 5, 6, 7, kNone, kNone, kNone, kNone, kNone, 8, 9, 10};
const int kLengthT2[13] = {kNone, kNone, 11, 12, 25, kNone, kNone, kNone, kNone, kNone, 13, 14, 15};
const int kLengthT3[16] = {kNone, kNone, 16, 17, 18, kNone, kNone, kNone, kNone, kNone, 19, 20, 21, 22, 23, 24};

// The distance code of kinds 1 to 3, then the copy.
void CopyMatch(CExecBits& bits, CExecBuffer& in, CExecBuffer& out, u32 length)
{
    u32 h = 0;
    if (length != 2 && bits.Bit() == 0) {
        u32 v = bits.Bits(3);
        if (v >= 2) {
            v = v * 2 + bits.Bit();
            if (v > 7) {
                v = v * 2 + bits.Bit();
                if (v > 22)
                    v = ((v * 2 + bits.Bit()) & 0xDF) | 0x100;
            }
        }
        h = v & 0x100 ? v & 0xFF : static_cast<u32>(FromTable(kDistance, 23, v));
    }
    const u32 distance = h * 256 + in.GetByte();
    out.CopyBack(distance, length);
}

u32 LengthKind12(CExecBits& bits)
{
    u32 v = bits.Bits(2);
    if (v != 0) {
        v = v * 2 + bits.Bit();
        if (v > 5)
            v = v * 2 + bits.Bit();
    }
    return static_cast<u32>(FromTable(kLength12, 16, v));
}

u32 LengthKind3(CExecBits& bits)
{
    u32 v = bits.Bits(2);
    if (v >= 2)
        return v;
    v = v * 2 + bits.Bit();
    if (v == 0)
        return 4;
    v = v * 2 + bits.Bit();
    if (v <= 4)
        return static_cast<u32>(FromTable(kLengthT1, 13, v));
    v = v * 2 + bits.Bit();
    if (v <= 12)
        return static_cast<u32>(FromTable(kLengthT1, 13, v));
    const int* const next[2] = {kLengthT2, kLengthT3};
    for (u32 t = 0; t < 2; ++t) {
        v = (v & 3) * 2 + bits.Bit();
        if (v <= 4)
            return static_cast<u32>(FromTable(next[t], t ? 16 : 13, v));
        v = v * 2 + bits.Bit();
        if (v <= 12 || t == 1)
            return static_cast<u32>(FromTable(next[t], t ? 16 : 13, v));
    }
    Overrun();
}

void AddRelocation(CExecBuffer& relocations, u16 offset, u16 segment)
{
    relocations.PutWord(offset);
    relocations.PutWord(segment);
}

// The relocation table behind the end code of kinds 2 and 3, the new
// header and the start registers.
void FinishPkliteExe(CExecBuffer& in, CExecImage& out, u32 variant)
{
    CExecBuffer relocations;
    if (!relocations.Allocate(0x10000, EXEC_RELOC_LIMIT))
        Overrun();
    if (variant == 1) {
        u16 segment = 0;
        for (;;) {
            const u16 n = in.GetWord();
            if (n == 0xFFFF)
                break;
            for (u32 i = 0; i < n; ++i)
                AddRelocation(relocations, in.GetWord(), segment);
            segment = static_cast<u16>(segment + 0x0FFF);
        }
    } else {
        for (;;) {
            const u8 n = in.GetByte();
            if (n == 0)
                break;
            const u16 segment = in.GetWord();
            for (u32 i = 0; i < n; ++i)
                AddRelocation(relocations, in.GetWord(), segment);
        }
    }
    CExecBuffer* header = out.FindBlock(EXEC_BLOCK_HEADER, 0);
    if (!header || !CExecImage::BuildMzHeader(*header, relocations))
        Overrun();
    u8* h = header->GetBase();
    static const u32 kFields[4] = {MZ_SS, MZ_SP, MZ_CS, MZ_IP};
    for (u32 f : kFields)
        StoreLe16(h + f, in.GetWord());
}

// The output's load module with its cap.
CExecBuffer& OutputLoad(CExecImage& out, u32 limit)
{
    CExecBuffer* load = out.FindBlock(EXEC_BLOCK_LOAD, 0);
    if (!load)
        Overrun();
    load->SetLimit(limit);
    return *load;
}

}  // namespace

void CExecImage::UnpackKind1(CExecImage& out, const ExecStubSignature& row)
{
    CExecBuffer in;
    in.Attach(FindBlock(EXEC_BLOCK_LOAD, 0)->GetBase(), GetBlockSize(EXEC_BLOCK_LOAD, 0), false);
    CExecBuffer& load = OutputLoad(out, EXEC_COM_LIMIT);
    SeekOrFail(in, row.dataOffset);
    CExecBits bits(in);
    for (;;) {
        if (bits.Bit() == 0) {
            load.PutByte(in.GetByte());
            continue;
        }
        u32 length = LengthKind12(bits);
        if (length == 10) {
            const u8 e = in.GetByte();
            if (e == 0xFF)
                break;
            length = e + 10u;
        }
        CopyMatch(bits, in, load, length);
    }
}

void CExecImage::UnpackKind2(CExecImage& out, const ExecStubSignature& row)
{
    CExecBuffer in;
    in.Attach(FindBlock(EXEC_BLOCK_LOAD, 0)->GetBase(), GetBlockSize(EXEC_BLOCK_LOAD, 0), false);
    CExecBuffer& load = OutputLoad(out, EXEC_EXE_LIMIT);
    SeekOrFail(in, row.dataOffset);
    CExecBits bits(in);
    for (;;) {
        if (bits.Bit() == 0) {
            u8 b = in.GetByte();
            if (row.variant == 1)
                b = static_cast<u8>(b ^ bits.Count());
            load.PutByte(b);
            continue;
        }
        u32 length = LengthKind12(bits);
        if (length == 10) {
            const u8 e = in.GetByte();
            if (e == 0xFF)
                break;
            length = e + 10u;
        }
        CopyMatch(bits, in, load, length);
    }
    FinishPkliteExe(in, out, row.variant);
}

void CExecImage::UnpackKind3(CExecImage& out, const ExecStubSignature& row)
{
    CExecBuffer in;
    in.Attach(FindBlock(EXEC_BLOCK_LOAD, 0)->GetBase(), GetBlockSize(EXEC_BLOCK_LOAD, 0), false);
    CExecBuffer& load = OutputLoad(out, EXEC_EXE_LIMIT);
    SeekOrFail(in, row.dataOffset);
    CExecBits bits(in);
    for (;;) {
        if (bits.Bit() == 0) {
            u8 b = in.GetByte();
            if (row.variant == 1)
                b = static_cast<u8>(b ^ bits.Count());
            load.PutByte(b);
            continue;
        }
        u32 length = LengthKind3(bits);
        if (length == 25) {
            const u8 e = in.GetByte();
            if (e == 0xFF)
                break;
            if (e == 0xFE)
                continue;
            length = e + 25u;
        }
        CopyMatch(bits, in, load, length);
    }
    FinishPkliteExe(in, out, row.variant);
}

void CExecImage::UnpackKind4(CExecImage& out, const ExecStubSignature&)
{
    const u8* input = GetBlockData(EXEC_BLOCK_LOAD, 0);
    const u32 size = GetBlockSize(EXEC_BLOCK_LOAD, 0);
    // The run-length stream starts at 0x53: anything shorter holds none.
    if (!input || size < 0x54)
        Overrun();
    u16 key = LoadLe16(input + 2);
    const u16 count = LoadLe16(input + 6);
    u32 words = LoadLe16(input + 8);
    const i32 room = static_cast<i32>(size) - 0x26;
    if (static_cast<i32>(words * 2) > room)
        words = static_cast<u32>(room / 2);
    CExecBuffer copy;
    copy.Reset(size);
    u8* decoded = copy.GetBase();
    for (u32 i = 0; i < words; ++i) {
        key = static_cast<u16>(key ^ LoadLe16(input + 0x26 + 2 * i));
        StoreLe16(decoded + 0x26 + 2 * i, key);
    }
    CExecBuffer in;
    in.Attach(decoded, size, false);
    SeekOrFail(in, 0x53);
    CExecBuffer& load = OutputLoad(out, EXEC_COM_LIMIT);
    u32 left = static_cast<u16>(count + 1 - 0x35);
    while (left > 0) {
        const u8 b = in.GetByte();
        if (b == 0xD5 && left > 3) {
            const u8 value = in.GetByte();
            const u8 n = in.GetByte();
            load.PutByte(value);
            load.CopyBack(1, n);
            left -= 3;
        } else {
            load.PutByte(b);
            --left;
        }
    }
}

void CExecImage::UnpackKind5(CExecImage& out, const ExecStubSignature& row)
{
    CExecBuffer in;
    in.Attach(FindBlock(EXEC_BLOCK_LOAD, 0)->GetBase(), GetBlockSize(EXEC_BLOCK_LOAD, 0), false);
    CExecBuffer& load = OutputLoad(out, EXEC_EXE_LIMIT);
    CExecBits bits(in);
    for (;;) {
        if (bits.Bit() == 1) {
            load.PutByte(in.GetByte());
            continue;
        }
        u32 length;
        u32 distance;
        if (bits.Bit() == 0) {
            length = bits.Bits(2) + 2;
            distance = 256u - in.GetByte();
        } else {
            const u32 w = in.GetWord();
            distance = 0x10000u - ((((w >> 11) | 0xE0) << 8) | (w & 0xFF));
            if ((w >> 8) & 7) {
                length = ((w >> 8) & 7) + 2;
            } else {
                const u8 e = in.GetByte();
                if (e == 0)
                    break;
                if (e == 1)
                    continue;
                length = e + 1u;
            }
        }
        load.CopyBack(distance, length);
    }
    // The stub's segment begins minEntry bytes before the entry point; its
    // relocation table and start words must lie inside the load module.
    const u32 stub = GetEntryOffset() - row.minEntry;
    CExecBuffer relocations;
    if (!relocations.Allocate(0x10000, EXEC_RELOC_LIMIT))
        Overrun();
    if (row.variant == 1 || row.variant == 2)
        SeekOrFail(in, row.dataOffset + stub);
    if (row.variant == 1) {
        for (u32 s = 0; s < 16; ++s) {
            const u16 n = in.GetWord();
            for (u32 i = 0; i < n; ++i)
                AddRelocation(relocations, in.GetWord(), static_cast<u16>(s * 0x1000));
        }
    } else if (row.variant == 2) {
        // A 0 byte brings a word: 0 steps 0xFFF0 bytes on (a gap of 64 KiB
        // or more, no entry of its own), 1 ends the table.
        u32 a = 0;
        for (;;) {
            u32 step = in.GetByte();
            if (step == 0) {
                step = in.GetWord();
                if (step == 0) {
                    a += 0xFFF0;
                    continue;
                }
                if (step == 1)
                    break;
            }
            a += step;
            AddRelocation(relocations, static_cast<u16>(a & 0xF), static_cast<u16>(a >> 4));
        }
    }
    CExecBuffer* header = out.FindBlock(EXEC_BLOCK_HEADER, 0);
    if (!header || !BuildMzHeader(*header, relocations))
        Overrun();
    SeekOrFail(in, stub);
    u8* h = header->GetBase();
    static const u32 kFields[4] = {MZ_IP, MZ_CS, MZ_SP, MZ_SS};
    for (u32 f : kFields)
        StoreLe16(h + f, in.GetWord());
}

void CExecImage::UnpackKind6(CExecImage& out, const ExecStubSignature& row)
{
    CExecBuffer in;
    in.Attach(FindBlock(EXEC_BLOCK_LOAD, 0)->GetBase(), GetBlockSize(EXEC_BLOCK_LOAD, 0), false);
    const bool com = row.variant <= 2;
    CExecBuffer& load = OutputLoad(out, com ? EXEC_COM_LIMIT : EXEC_EXE_LIMIT);
    SeekOrFail(in, row.dataOffset);
    CExecBits bits(in);
    for (;;) {
        if (bits.Bit() == 1) {
            load.PutByte(in.GetByte());
            continue;
        }
        const u32 b = bits.Bit();
        const u32 c = in.GetByte();
        u32 h = 0xFF;
        u32 length;
        if (b == 0) {
            if (bits.Bit() == 1) {
                for (u32 i = 0; i < 3; ++i)
                    h = (h * 2 + bits.Bit()) & 0xFF;
                h = (h - 1) & 0xFF;
            } else if (c == 0xFF) {
                if (com || bits.Bit() == 0)
                    break;
                continue;
            }
            length = 2;
        } else {
            h = (h * 2 + bits.Bit()) & 0xFF;
            if (bits.Bit() == 0) {
                u32 add = 2;
                for (u32 i = 0; i < 3; ++i) {
                    if (bits.Bit() == 1)
                        break;
                    h = (h * 2 + bits.Bit()) & 0xFF;
                    add *= 2;
                }
                h = (h - add) & 0xFF;
            }
            length = 0;
            for (u32 n = 3; n <= 6 && length == 0; ++n)
                if (bits.Bit() == 1)
                    length = n;
            if (length == 0) {
                if (bits.Bit() == 1)
                    length = 7 + bits.Bit();
                else if (bits.Bit() == 1)
                    length = in.GetByte() + 17u;
                else
                    length = bits.Bits(3) + 9;
            }
        }
        load.CopyBack(0x10000u - (h * 256 + c), length);
    }
}
