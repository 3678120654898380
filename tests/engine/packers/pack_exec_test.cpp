// The packed-program unpacker: recognition, the image model's bounds, the
// decoders' edge cases built by hand, and the LZEXE samples against their
// original. The round trip of every kind through a test-side packer is
// tests/peer/exe_roundtrip.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "exec_image.h"
#include "pack_exec.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

using Bytes = std::vector<u8>;

// Turns pairs of hex digits into bytes and drops an odd last digit. The pair DD, which stands for
// a wildcard in the rows, becomes 0, so "B8DDDD" gives B8 00 00 and no byte 0xDD can be made this
// way.
Bytes Hex(const char* hex)
{
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back(static_cast<u8>(v == 0xDD ? 0 : v));
    }
    return out;
}

// Overwrites bytes at a position and grows the vector if they do not fit; a gap before the
// position is filled with zeros. An empty input changes nothing, not even the size.
void Put(Bytes& b, size_t at, const Bytes& what)
{
    if (what.empty())
        return;
    if (b.size() < at + what.size())
        b.resize(at + what.size());
    std::memcpy(b.data() + at, what.data(), what.size());
}

void PutWord(Bytes& b, size_t at, u16 w)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    StoreLe16(b.data() + at, w);
}

// An MZ program of a 32-byte header around load, entry at cs:ip.
Bytes Mz(const Bytes& load, u16 cs = 0, u16 ip = 0)
{
    // The header bytes not set below stay 0, so the program has no relocations.
    Bytes b(32 + load.size());
    if (!load.empty())
        std::memcpy(b.data() + 32, load.data(), load.size());
    b[0] = 'M';
    b[1] = 'Z';
    // The header counts itself in the size. A load of 32 bytes gives a remainder of 64 and 1 page;
    // a total of exactly 512 gives a remainder of 0 and still 1 page.
    const u32 total = static_cast<u32>(32 + load.size());
    PutWord(b, MZ_CBLP, total % 512);
    PutWord(b, MZ_CP, static_cast<u16>((total + 511) / 512));
    PutWord(b, MZ_CPARHDR, 2);
    PutWord(b, MZ_IP, ip);
    PutWord(b, MZ_CS, cs);
    return b;
}

const char* kRow2 = "83EB198EC353B9C30033FF57BE4801FC";
const char* kRow13 = "83EB198EC353B9C70033FF57BE4801FC";
const char* kRow17 = "B9AE00BE9E028BFEFD497407AD9203C2";
const char* kRow22 = "B91201BE70038BFE1E07FD497407AD92";
const char* kRow23 = "EB0ADDDDDDDDDDDDDDDDDDDDBEDD018BFE8B0E08";
const char* kRow25 = "BE58015B83C31089DA31FFAC08C07416";
const char* kRow0 = "B8DDDDBADDDD3BC473DD8BC42DDDDD25";

// A PKLITE EXE (row 2 or 13): pattern at 0x1A, the stream at 0x1D0.
Bytes PkliteExe(const char* row, const Bytes& stream)
{
    Bytes load;
    Put(load, 0x1A, Hex(row));
    // This compares pointers, not text: pass kRow13 itself, as an equal string elsewhere would not
    // move the stream to 0x1E0.
    Put(load, 0x1D0 + (row == kRow13 ? 0x10 : 0), stream);
    // The zeros keep the pattern away from the end of the load when the stream is empty. EdgeCases
    // expects a pattern ending at the last byte to be refused.
    load.resize(load.size() + 16);
    return Mz(load);
}

// An LZEXE 0.91 program: stream at 0, the stub segment at stub with its
// start words, the relocation table at stub + 0x158.
Bytes Lzexe91(const Bytes& stream, u32 stub, const Bytes& table, u32 pad = 16)
{
    // The stream must fit in the first stub bytes, or the start words written next overwrite its
    // tail.
    Bytes load = stream;
    // Little-endian words 0x0100, 0, 0x0080 and 0. LzexeRelocationGap finds the first again as the
    // restored IP and the third as SP.
    Put(load, stub, {0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00});
    Put(load, stub + 0xFE, Hex(kRow25));
    if (!table.empty())
        Put(load, stub + 0x158, table);
    load.resize(load.size() + pad);
    // The entry lies 0xE into the stub, so the pattern is at entry - 0xE + 0xFE. A stub at 16
    // gives entry 0x1E, written as cs 1 and ip 0xE.
    const u32 entry = stub + 0xE;
    return Mz(load, static_cast<u16>(entry >> 4), static_cast<u16>(entry & 15));
}

// Control words of 16 bits, lowest first, between the plain bytes.
class BitWriter {
public:
    // The first control word gets its two bytes before anything else is written; m_slot remembers
    // where they are until the word is complete.
    BitWriter() : m_slot(0), m_word(0), m_n(0) { m_out.resize(2); }
    void Bit(u32 b)
    {
        m_word |= (b & 1) << m_n;
        // The next slot is reserved as soon as the 16th bit is in, before the plain byte that
        // belongs to that bit. The decoders read the next word at that same point, so reserving it
        // later would shift all that follows.
        if (++m_n == 16) {
            StoreLe16(m_out.data() + m_slot, static_cast<u16>(m_word));
            m_slot = m_out.size();
            m_out.resize(m_out.size() + 2);
            m_word = m_n = 0;
        }
    }
    // Highest bit first, unlike the filling of the word itself: Bits(3, 3) emits 0, 1, 1.
    void Bits(u32 v, u32 n)
    {
        while (n--)
            Bit(v >> n);
    }
    void Byte(u8 b) { m_out.push_back(b); }
    void Word(u16 w)
    {
        Byte(static_cast<u8>(w));
        Byte(static_cast<u8>(w >> 8));
    }
    Bytes Done()
    {
        // Stores the unfinished word with its unused high bits 0. After an exact multiple of 16
        // bits this is a whole word of zeros.
        StoreLe16(m_out.data() + m_slot, static_cast<u16>(m_word));
        return m_out;
    }

private:
    Bytes m_out;
    size_t m_slot;
    u32 m_word;
    u32 m_n;
};

// What each step of RunExec returned. Steps that were not reached keep 0, so check identify before
// relying on the later codes.
struct Result {
    VlErrorCode identify;
    VlErrorCode next;
    u32 size;
    VlErrorCode extract;
    Bytes member;
};

// Takes one object through Identify, Open, Next, Extract and Close, and checks on the way what
// holds for every recognised input: the member name, a repeatable extraction and a single member.
// The bytes come by value because AttachBuffer wants writable memory.
Result RunExec(Bytes bytes)
{
    Result r{};
    CFMap object;
    if (object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())) != 0) {
        // Marks a failed attach, so that a test expecting 0 from identify fails.
        r.identify = 99;
        return r;
    }
    CPackExec packer;
    r.identify = packer.Identify(object);
    if (r.identify != 0)
        return r;
    void* ctx = nullptr;
    EXPECT_EQ(0u, packer.Open(object, &ctx));
    CStr name, second;
    r.next = packer.Next(ctx, name, second, &r.size);
    EXPECT_STREQ("[Exec]", name.GetText());
    // One byte more than announced: should Extract write past its own size, the member comes out
    // longer than the second copy and the comparison below fails. It also keeps the buffer
    // non-empty for a size of 0.
    r.member.resize(r.size + 1);
    u32 got = r.size + 1;
    r.extract = packer.Extract(ctx, r.member.data(), &got);
    r.member.resize(r.extract == 0 ? got : 0);
    if (r.extract == 0) {
        // A second extraction writes the same bytes.
        Bytes again(r.size);
        // This time the capacity is exactly the announced size, which must be enough.
        u32 n = r.size;
        EXPECT_EQ(0u, packer.Extract(ctx, again.data(), &n));
        EXPECT_EQ(r.member, again);
    }
    EXPECT_EQ(VL_ERR_NO_MORE, packer.Next(ctx, name, second, &got));
    EXPECT_EQ(0u, packer.Close(ctx));
    return r;
}

// One MZ relocation, with the fields in the order they have in the file. The comparison lets whole
// tables be checked with EXPECT_EQ.
struct Entry {
    u16 offset;
    u16 segment;
    bool operator==(const Entry& o) const { return offset == o.offset && segment == o.segment; }
};

std::vector<Entry> Relocations(const Bytes& exe)
{
    std::vector<Entry> out;
    if (exe.size() < 28)
        return out;
    // Count and table position come from the header under test, so the loop also stops at the
    // first entry that does not fit in the file. With the table at 0x1C, entry 1 has its offset at
    // 0x20 and its segment at 0x22.
    const u32 count = LoadLe16(exe.data() + MZ_CRLC);
    const u32 at = LoadLe16(exe.data() + MZ_LFARLC);
    for (u32 i = 0; i < count && at + 4 * i + 4 <= exe.size(); ++i)
        out.push_back({LoadLe16(exe.data() + at + 4 * i), LoadLe16(exe.data() + at + 4 * i + 2)});
    return out;
}

// --- recognition and the image ---------------------------------------------------------

TEST(ExecRecognition, EdgeCases)
{
    // The longest COM accepted, and the same bytes with one more: only the length can make the
    // difference.
    Bytes com65278(65278, 0x90);
    Put(com65278, 0, Hex(kRow0));
    Bytes com65279 = com65278;
    com65279.push_back(0x90);

    // Otherwise a good program, so the page count of 0 alone must cause the refusal.
    Bytes cp0 = PkliteExe(kRow2, {});
    PutWord(cp0, MZ_CP, 0);

    // e_cs 0xFFFF with e_ip 0x20 is offset 0x10 (wrap at 1 MiB): row 25
    // with its pattern at 0x10 - 0xE + 0xFE.
    Bytes wrapLoad(0x200);
    Put(wrapLoad, 0x2 + 0xFE, Hex(kRow25));
    Bytes wrap = Mz(wrapLoad, 0xFFFF, 0x20);

    // A pattern that ends exactly at the last byte of the load module.
    Bytes atEndLoad(0x1A + 16);
    Put(atEndLoad, 0x1A, Hex(kRow2));
    Bytes atEnd = Mz(atEndLoad);
    Bytes beforeEndLoad = atEndLoad;
    beforeEndLoad.push_back(0);
    Bytes beforeEnd = Mz(beforeEndLoad);

    // Row 25 needs an entry of at least 0xE.
    Bytes lowEntryLoad(0x300);
    Put(lowEntryLoad, 0xFE, Hex(kRow25));
    Bytes lowEntry = Mz(lowEntryLoad, 0, 0xD);

    Bytes overlay = PkliteExe(kRow2, {});
    const size_t image = overlay.size();
    overlay.resize(image + 0x300);
    Put(overlay, image + 0x1A, Hex(kRow13));  // behind the image: not read

    // The signature is there, but 20 bytes are less than the 28 of a fixed MZ header.
    Bytes mz20(20, 0);
    mz20[0] = 'M';
    mz20[1] = 'Z';
    Bytes zm = PkliteExe(kRow2, {});
    zm[0] = 'Z';
    zm[1] = 'M';
    Bytes ddFirst = Mz(Bytes(0x100, 0xDD));  // 0xDD first never matches "B8" or any row

    struct Case {
        const char* what;
        const Bytes* bytes;
        VlErrorCode identify;
    } cases[] = {
        {"COM of 65278 bytes", &com65278, 0},
        {"COM of 65279 bytes", &com65279, VL_ERR_INVALID},
        {"e_cp 0", &cp0, VL_ERR_INVALID},
        {"entry wraps at 1 MiB", &wrap, 0},
        {"pattern ends at the last byte", &atEnd, VL_ERR_INVALID},
        {"pattern ends before the last byte", &beforeEnd, 0},
        {"entry below the row's minimum", &lowEntry, VL_ERR_INVALID},
        {"overlay ignored", &overlay, 0},
        {"MZ of 20 bytes", &mz20, VL_ERR_INVALID},
        {"ZM", &zm, 0},
        {"wildcard bytes only", &ddFirst, VL_ERR_INVALID},
    };
    for (const Case& c : cases) {
        CFMap object;
        Bytes copy = *c.bytes;
        ASSERT_EQ(0, object.AttachBuffer(copy.data(), static_cast<u32>(copy.size())));
        CPackExec packer;
        EXPECT_EQ(c.identify, packer.Identify(object)) << c.what;
    }
    CFMap empty;
    // A valid pointer with length 0, so that it is the emptiness that is tested and not a null
    // buffer.
    u8 none = 0;
    ASSERT_EQ(0, empty.AttachBuffer(&none, 0));
    CPackExec packer;
    EXPECT_NE(0u, packer.Identify(empty));
}

TEST(ExecRecognition, FirstMatchingRowIsUsed)
{
    CExecImage image;
    Bytes b = PkliteExe(kRow2, {});
    ASSERT_TRUE(image.Load(b.data(), static_cast<u32>(b.size())));
    const ExecStubSignature* row = nullptr;
    ASSERT_TRUE(image.FindSignature(&row));
    // The row comes back as a pointer into the table itself, so its address shows which entry
    // matched.
    EXPECT_EQ(ExecStubTable() + 2, row);
    EXPECT_EQ(2u, row->kind);
}

TEST(ExecRecognition, KindZeroRowsListNothing)
{
    for (const char* row : {kRow17, kRow22}) {
        // The entry is 0:0 and the pattern lies right there. Such programs are recognised and
        // opened, but announce 0 bytes and have nothing to extract.
        Bytes load(64);
        Put(load, 0, Hex(row));
        const Result r = RunExec(Mz(load));
        EXPECT_EQ(0u, r.identify);
        EXPECT_EQ(0u, r.next);
        EXPECT_EQ(0u, r.size);
        EXPECT_EQ(VL_ERR_EXEC_NOTHING, r.extract);
    }
}

TEST(ExecRecognition, OtherOperations)
{
    CPackExec packer;
    CFMap object;
    // Adding is refused as unsupported while deleting reports an emptied archive. The map has no
    // buffer attached yet at this point.
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, packer.AddFile("a", "b", "c"));
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, packer.AddMap("a", "b", object));
    EXPECT_EQ(VL_ERR_ARCHIVE_EMPTIED, packer.DeleteByPath("a", "b"));
    EXPECT_EQ(VL_ERR_ARCHIVE_EMPTIED, packer.DeleteInMap(object, "b"));

    Bytes b = PkliteExe(kRow2, {});
    ASSERT_EQ(0, object.AttachBuffer(b.data(), static_cast<u32>(b.size())));
    void* ctx = nullptr;
    ASSERT_EQ(0u, packer.Open(object, &ctx));
    u8 buffer[16];
    u32 size = sizeof buffer;
    EXPECT_EQ(VL_ERR_EXEC_NOTHING, packer.Extract(ctx, buffer, &size));  // before Next
    EXPECT_EQ(0u, packer.Close(ctx));
}

// A file of 9 MB claiming its whole size behind a row-25 stub: only the
// mapped window (less than the object) is read, so it is not recognised.
TEST(ExecRecognition, ImageLargerThanTheWindow)
{
    const u32 size = 9 * 1024 * 1024;
    // Mz adds 32 bytes, so the file has exactly 9437184 bytes and its header claims 18432 full
    // pages.
    Bytes load(size - 32);
    const u32 stub = size - 0x1000;
    Put(load, stub + 0xFE, Hex(kRow25));
    Bytes b = Mz(load, static_cast<u16>((stub + 0xE) >> 4), (stub + 0xE) & 15);
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/exec_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd, b.data(), b.size()));
    close(fd);
    CFMap object;
    CStr name(path);
    ASSERT_EQ(0, object.Reset(name));
    ASSERT_EQ(0, object.Open(false, false, false, true, 0));
    CPackExec packer;
    EXPECT_EQ(VL_ERR_INVALID, packer.Identify(object));
    object.Close();
    unlink(path);
}

TEST(ExecImage, BlocksAndBuffer)
{
    CExecImage image;
    u8 byte = 0;
    for (u32 i = 0; i < EXEC_MAX_BLOCKS; ++i)
        EXPECT_NE(nullptr, image.AddBorrowedBlock(7, 0, &byte, 1));
    // Borrowed and owned blocks count against the same limit, so neither kind fits any more.
    EXPECT_EQ(nullptr, image.AddBorrowedBlock(7, 0, &byte, 1));  // a 33rd block
    EXPECT_EQ(nullptr, image.AddOwnedBlock(7, 0, 16, 16));
    // A block that was never added gives null and size 0, not an exception.
    EXPECT_EQ(nullptr, image.GetBlockData(EXEC_BLOCK_LOAD, 0));
    EXPECT_EQ(0u, image.GetBlockSize(EXEC_BLOCK_LOAD, 0));

    CExecBuffer b;
    // Starts with room for 4 bytes and may grow to 8. The five bytes written below already need
    // the growth.
    ASSERT_TRUE(b.Allocate(4, 8));
    // Seek goes no further than the bytes written so far, and there are none yet.
    EXPECT_FALSE(b.Seek(1));
    b.PutByte('a');
    b.PutByte('b');
    b.CopyBack(1, 3);  // distance shorter than the count repeats
    EXPECT_EQ(5u, b.GetUsed());
    EXPECT_EQ(0, std::memcmp(b.GetBase(), "abbbb", 5));
    // With 5 bytes written, distances of 1 to 5 are valid; 0 and 6 throw.
    EXPECT_THROW(b.CopyBack(0, 1), ExecOverrun);
    EXPECT_THROW(b.CopyBack(6, 1), ExecOverrun);
    EXPECT_THROW(b.CopyBack(1, 4), ExecOverrun);  // past the limit of 8
    // 5 + 3 reaches the limit of 8 exactly. This works only if the refused copies above left the
    // position at 5.
    b.CopyBack(1, 3);
    EXPECT_EQ(8u, b.GetUsed());
    // The position right behind the last byte is allowed, but reading there throws.
    EXPECT_TRUE(b.Seek(8));
    EXPECT_FALSE(b.Seek(9));
    EXPECT_THROW(b.GetByte(), ExecOverrun);

    u8 fixed[2] = {1, 2};
    CExecBuffer ro;
    ro.Attach(fixed, 2, false);
    EXPECT_EQ(0x0201, ro.GetWord());
    EXPECT_THROW(ro.GetByte(), ExecOverrun);
    // Back to the start, so that the write is refused for being read-only and not for lack of
    // room.
    ro.Seek(0);
    EXPECT_THROW(ro.PutByte(0), ExecOverrun);
    CExecBuffer rw;
    rw.Attach(fixed, 2, true);
    rw.PutWord(0x0403);
    EXPECT_THROW(rw.PutByte(0), ExecOverrun);  // borrowed memory does not grow
}

TEST(ExecImage, HeaderAndSizeFields)
{
    // One relocation of 4 bytes, offset 5 and segment 6, which must turn up unchanged at 0x1C in
    // the header.
    CExecBuffer relocations;
    ASSERT_TRUE(relocations.Allocate(16));
    relocations.PutWord(5);
    relocations.PutWord(6);
    CExecBuffer header;
    ASSERT_TRUE(CExecImage::BuildMzHeader(header, relocations));
    ASSERT_EQ(32u, header.GetUsed());  // (4 + 43) & ~15
    const u8* h = header.GetBase();
    EXPECT_EQ('M', h[0]);
    EXPECT_EQ(1, LoadLe16(h + MZ_CRLC));
    EXPECT_EQ(0x1C, LoadLe16(h + MZ_LFARLC));
    EXPECT_EQ(2, LoadLe16(h + MZ_CPARHDR));
    EXPECT_EQ(0xFFFF, LoadLe16(h + MZ_MAXALLOC));
    EXPECT_EQ(0, LoadLe16(h + MZ_MINALLOC));
    EXPECT_EQ(5, LoadLe16(h + 0x1C));
    EXPECT_EQ(6, LoadLe16(h + 0x1E));
    // The argument is the load size and the header's 32 bytes are added: 1024 in all is 2 pages
    // and remainder 0, while one byte more makes it 3 pages and remainder 1.
    CExecImage::SetSizeFields(&header, 1024 - 32);
    EXPECT_EQ(0, LoadLe16(h + MZ_CBLP));
    EXPECT_EQ(2, LoadLe16(h + MZ_CP));
    CExecImage::SetSizeFields(&header, 1024 - 31);
    EXPECT_EQ(1, LoadLe16(h + MZ_CBLP));
    EXPECT_EQ(3, LoadLe16(h + MZ_CP));
    // A null header must be accepted without a crash.
    CExecImage::SetSizeFields(nullptr, 5);
}

// --- decoders, by hand -----------------------------------------------------------------

// Kind 2 variant 1: the literal flagged by a word's first bit is XORed with
// 15, the one flagged by its 16th bit with 16 (the next word is read first).
// Its word-counted relocation table steps the segment by 0x0FFF.
TEST(ExecDecoders, PkliteExtraCompression)
{
    BitWriter w;
    for (u32 i = 0; i < 16; ++i) {
        w.Bit(0);
        // The key falls from 15 for the first literal to 1 for the 15th. The 16th takes 16, since
        // its flag bit has used up the word and the next one is already loaded.
        w.Byte(static_cast<u8>(('a' + i) ^ (i == 15 ? 16 : 15 - i)));
    }
    // The end code: a 1 for a match, the bits 0 1 1, then the byte 0xFF.
    w.Bit(1);
    w.Bits(3, 3);
    w.Byte(0xFF);
    // Groups of a count and its offsets, ended by 0xFFFF. The count 2 lists 0x11 and 0x22 at
    // segment 0, the count 0 lists nothing but still steps to 0x0FFF, and the count 1 puts 0x33 at
    // 0x1FFE.
    for (u16 v : {2, 0x11, 0x22, 0, 1, 0x33, 0xFFFF})
        w.Word(v);
    for (u16 v : {0x10, 0x20, 0x30, 0x40})  // ss, sp, cs, ip
        w.Word(v);
    const Result r = RunExec(PkliteExe(kRow13, w.Done()));
    ASSERT_EQ(0u, r.extract);
    ASSERT_EQ(48u + 16u, r.member.size());  // a header of (12 + 43) & ~15 bytes
    EXPECT_EQ(3, LoadLe16(r.member.data() + MZ_CPARHDR));
    EXPECT_EQ("abcdefghijklmnop", std::string(r.member.begin() + 48, r.member.end()));
    const std::vector<Entry> want = {{0x11, 0}, {0x22, 0}, {0x33, 0x1FFE}};
    EXPECT_EQ(want, Relocations(r.member));
    EXPECT_EQ(0x10, LoadLe16(r.member.data() + MZ_SS));
    EXPECT_EQ(0x20, LoadLe16(r.member.data() + MZ_SP));
    EXPECT_EQ(0x30, LoadLe16(r.member.data() + MZ_CS));
    EXPECT_EQ(0x40, LoadLe16(r.member.data() + MZ_IP));
}

TEST(ExecDecoders, PkliteByteCountedRelocations)
{
    BitWriter w;
    w.Bit(0);
    w.Byte('x');
    w.Bit(1);
    w.Bits(3, 3);
    w.Byte(0xFF);
    // Count 2, segment 0x1000, offsets 0xAA and 0xBB, then a count of 0 that ends the table. The 8
    // zeros added below are the start words.
    Bytes tail = {2, 0x00, 0x10, 0xAA, 0x00, 0xBB, 0x00, 0};
    Bytes stream = w.Done();
    stream.insert(stream.end(), tail.begin(), tail.end());
    stream.resize(stream.size() + 8);
    const Result r = RunExec(PkliteExe(kRow2, stream));
    ASSERT_EQ(0u, r.extract);
    const std::vector<Entry> want = {{0xAA, 0x1000}, {0xBB, 0x1000}};
    EXPECT_EQ(want, Relocations(r.member));
}

// LZEXE 0.91's table: 05 gives (5, 0); the word 0 steps over 0xFFF0 bytes
// and records nothing; 03 then gives (8, 0x0FFF).
TEST(ExecDecoders, LzexeRelocationGap)
{
    // One flag pair, a zero word and a zero byte end the stream at once, so the load is empty and
    // only the table and the start words matter.
    BitWriter w;
    w.Bit(0);
    w.Bit(1);
    w.Word(0);
    w.Byte(0);
    // A byte of 0 announces a word: 0 is the gap and 1 ends the table. The gap of 0xFFF0 bytes is
    // 0x0FFF paragraphs, so the offset stays 5 and the 3 makes it 8.
    const Result r = RunExec(Lzexe91(w.Done(), 16, {0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00}));
    ASSERT_EQ(0u, r.extract);
    const std::vector<Entry> want = {{5, 0}, {8, 0x0FFF}};
    EXPECT_EQ(want, Relocations(r.member));
    EXPECT_EQ(0x100, LoadLe16(r.member.data() + MZ_IP));
    EXPECT_EQ(0x80, LoadLe16(r.member.data() + MZ_SP));
}

// Kind 2's end code, an empty byte-counted table and the start words.
void EndKind2(BitWriter& w)
{
    // The test streams that finish with this are well formed from here on, so a failure must come
    // from what was written before.
    w.Bit(1);
    w.Bits(3, 3);
    w.Byte(0xFF);
    w.Byte(0);
    for (int i = 0; i < 4; ++i)
        w.Word(0);
}

struct FailCase {
    const char* what;
    Bytes bytes;
};

// Inputs that are recognised and must fail with 42054 rather than yield
// anything made up.
TEST(ExecDecoders, Failures)
{
    std::vector<FailCase> cases;
    {
        BitWriter w;  // a literal, then a match of distance 0, then a good end
        w.Bit(0);
        w.Byte('A');
        // A short match whose last byte is the distance. The next case differs from this one only
        // in that byte.
        w.Bit(1);
        w.Bits(0, 2);
        w.Bit(1);
        w.Byte(0);
        EndKind2(w);
        cases.push_back({"distance 0", PkliteExe(kRow2, w.Done())});
    }
    {
        BitWriter w;  // one byte written, a distance of 2
        w.Bit(0);
        w.Byte('A');
        w.Bit(1);
        w.Bits(0, 2);
        w.Bit(1);
        w.Byte(2);
        EndKind2(w);
        cases.push_back({"reference before the start", PkliteExe(kRow2, w.Done())});
    }
    {
        BitWriter w;  // literals and no end code
        for (int i = 0; i < 20; ++i) {
            w.Bit(0);
            w.Byte('z');
        }
        cases.push_back({"missing end code", PkliteExe(kRow2, w.Done())});
    }
    {
        // Matches of 264 bytes, a few bits each, until the 1 MiB cap.
        BitWriter w;
        w.Bit(0);
        w.Byte('e');
        // 5000 matches of 264 bytes would give 1320000 bytes. After the first literal, the 3972nd
        // match is the one that passes 1048576.
        for (int i = 0; i < 5000; ++i) {
            w.Bit(1);
            w.Bits(3, 3);
            w.Byte(0xFE);
            w.Bit(1);
            w.Byte(1);
        }
        w.Bit(1);
        w.Bits(3, 3);
        w.Byte(0xFF);
        w.Byte(0);
        Bytes s = w.Done();
        s.resize(s.size() + 8);
        cases.push_back({"expanding stream", PkliteExe(kRow2, s)});
    }
    {
        // The 20 bytes of the row are enough to be recognised, but only 10 bytes follow them.
        Bytes com(30);
        Put(com, 0, Hex(kRow23));
        cases.push_back({"kind 4 COM of 30 bytes", com});
    }
    {
        BitWriter w;
        w.Bit(0);
        w.Bit(1);
        w.Word(0);
        w.Byte(0);
        // the stub's table at stub + 0x158 lies past the load module
        cases.push_back({"relocation table past the load module", Lzexe91(w.Done(), 16, {}, 0x20)});
    }
    // The damage must show up in Extract: Identify and Next still succeed, and the announced size
    // stays within the output limits however far the stream would expand.
    for (FailCase& c : cases) {
        const Result r = RunExec(c.bytes);
        EXPECT_EQ(0u, r.identify) << c.what;
        EXPECT_EQ(0u, r.next) << c.what;
        EXPECT_EQ(VL_ERR_EXEC_NOTHING, r.extract) << c.what;
        EXPECT_LE(r.size, EXEC_EXE_LIMIT + EXEC_RELOC_LIMIT + 48) << c.what;
    }
}

TEST(ExecDecoders, SmallCapacityIsRefused)
{
    BitWriter w;
    w.Bit(0);
    w.Byte('x');
    w.Bit(1);
    w.Bits(3, 3);
    w.Byte(0xFF);
    w.Byte(0);
    Bytes s = w.Done();
    s.resize(s.size() + 8);
    Bytes b = PkliteExe(kRow2, s);
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(b.data(), static_cast<u32>(b.size())));
    CPackExec packer;
    void* ctx = nullptr;
    ASSERT_EQ(0u, packer.Open(object, &ctx));
    CStr name, second;
    u32 size = 0;
    ASSERT_EQ(0u, packer.Next(ctx, name, second, &size));
    // A header of (0 + 43) & ~15 = 32 bytes and the single literal.
    EXPECT_EQ(33u, size);
    u8 buffer[64];
    // One byte too few by the number given, although the buffer itself has 64. The refusal must
    // also set the count to 0.
    u32 capacity = 32;
    EXPECT_EQ(VL_ERR_UNMONITORABLE, packer.Extract(ctx, buffer, &capacity));
    EXPECT_EQ(0u, capacity);
    packer.Close(ctx);
}

// --- the LZEXE samples -----------------------------------------------------------------

Bytes ReadFile(const std::string& path)
{
    // A missing file reads as empty, and the sample test skips itself when that happens to the
    // original.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ExecSamples, LzexeRestoresTheOriginal)
{
    const std::string dir = std::string(VELTO_TESTDATA_DIR);
    const Bytes original = ReadFile(dir + "/originals/gamecompjs/lzexe-clear.bin");
    if (original.empty())
        GTEST_SKIP() << "sample programs not found in " << dir;
    for (const char* name :
         {"lzexe-default.bin", "lzexe-lzexe90.bin", "lzexe-lzexe91.bin", "lzexe-lzexe91e.bin"}) {
        const Result r = RunExec(ReadFile(dir + "/exe/gamecompjs/" + name));
        ASSERT_EQ(0u, r.extract) << name;
        // A 32-byte header without relocations and the 2612 bytes of the original, which is stored
        // without a header.
        ASSERT_EQ(2644u, r.member.size()) << name;
        EXPECT_EQ(0x8b19effbu, ChecksumCrc32(r.member.data(), r.member.size(), CRC32_MODE_STANDARD)) << name;
        EXPECT_EQ(0xbba4e910u, ChecksumCrc32(r.member.data() + 32, 2612, CRC32_MODE_STANDARD)) << name;
        ASSERT_EQ(2612u, original.size());
        // The direct comparison leaves out the first 25 bytes of the load; the checksum over all
        // 2612 bytes above covers those too.
        EXPECT_TRUE(std::equal(original.begin() + 25, original.end(), r.member.begin() + 32 + 25)) << name;
        EXPECT_TRUE(Relocations(r.member).empty());
        EXPECT_EQ(0x100, LoadLe16(r.member.data() + MZ_IP));
    }
}

}  // namespace
