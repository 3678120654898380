// Polymorphic test over routines assembled by nasm (tests/data/linker): the
// section checks, the views of block "p", the name lists, both passes with
// their parameter blocks, the DOS service as a routine sees it, the
// entry-point rules (MZ headers read by python3-pefile), answers outside
// the routine's areas, and a block someone else planted.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_file.h"
#include "ipc_fixture.h"
#include "poly_vir.h"
#include "virus_names.h"

namespace {

using velto_test::EngineScope;
using velto_test::MapsPerms;
using velto_test::ScratchDir;

// A path that cannot be opened gives an empty vector, not an error, so callers that depend on the
// content check its size, as Load does.
std::vector<u8> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<u8> ReadFixture(const std::string& name) { return ReadFile(std::string(VL_LINKER_FIXTURES) + "/" + name); }

// The memcpy lets p be unaligned. The value is read in the host's byte order, which the fixtures
// share.
u32 U32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Builds the record whose VirusRecordId the tests expect, so expected identifiers follow from
// type, subtype and name rather than being written out as numbers.
VirusInfoRecord Record(u8 type, u8 subtype, const char* name)
{
    VirusInfoRecord r;
    VirusRecordFill(&r, type, subtype, name);
    return r;
}

const std::string kLong = std::string("VlLink.Poly.Long.") + std::string(23, 'N');  // 40 characters

// A writable memory object: size bytes of filler, then each (offset, bytes).
void Fill(CGenericFile& file, u32 size, std::vector<std::pair<u32, std::string>> parts)
{
    // A failed ASSERT returns from this helper and not from the test calling it, so the test goes
    // on with whatever state the file is in.
    ASSERT_EQ(file.OpenMemory(size), 0);
    std::vector<u8> bytes(size, 0x00);
    // Parts are copied in the order given, so a later one overwrites an earlier one where they
    // overlap. Nothing checks the bounds here: offset plus length must stay within size.
    for (auto& p : parts)
        memcpy(bytes.data() + p.first, p.second.data(), p.second.size());
    u32 n = size;
    ASSERT_TRUE(file.Write(bytes.data(), &n));
    file.SeekTo(0);
}

// n must not exceed the file's size, or the subtraction wraps. The call moves the file position,
// and bytes that could not be read stay NUL, so a comparison with text then fails.
std::string Tail(CGenericFile& file, u32 n)
{
    std::string s(n, '\0');
    file.SeekTo(file.GetSize() - n);
    u32 got = n;
    file.Read(reinterpret_cast<u8*>(&s[0]), &got);
    return s;
}

// A COM program that jumps to 0x13 (E9 10 00) with text there.
void ComWithEntryText(CGenericFile& file, const std::string& text, u32 size = 4096)
{
    // The near jump is 3 bytes long and its displacement is 0x10, so it lands on 3 + 0x10 = 0x13.
    // The explicit length 3 keeps the zero byte, at which a plain C string would end.
    Fill(file, size, {{0, std::string("\xE9\x10\x00", 3)}, {0x13, text}});
}

// Keeps two CPolyVir objects on the same shared block: builder_ creates it from a section and
// scanner_ attaches it and runs the routines. Detected names go to names_, while map_ gathers the
// names that Create reads from the section.
class PolyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        // The file has to exist before the engine starts, because the block's IPC key comes from
        // it; PlantedBlockIsRefused computes the same key with ftok, which needs an existing file.
        velto_test::WriteFile(dir_ / "400.vps", "key file\n", 0644);
        engine_ = std::make_unique<EngineScope>(dir_.path());
        ASSERT_TRUE(engine_->ok());
        VirusNameMap empty;
        // The name table starts with no names, so a name found in it later was put there by a
        // scan.
        ASSERT_EQ(names_.Create(nullptr, 0, &empty), 0);
    }
    // Everything attached is let go before the engine ends. This also runs when SetUp failed or
    // skipped, when some of these pointers are still null; reset accepts that.
    void TearDown() override
    {
        scanner_.reset();
        builder_.reset();
        names_.Detach();
        engine_.reset();
    }
    // The builder creates "p" from the fixture; the scanner attaches it.
    void Load(const std::string& fixture)
    {
        // A test may call Load several times. Both views of the previous block go first, so the
        // next Create does not meet a block that this fixture still holds.
        scanner_.reset();
        builder_.reset();
        bytes_ = ReadFixture(fixture);
        ASSERT_GE(bytes_.size(), 8u) << fixture;
        // The section points into bytes_ and does not own them, which is why the bytes sit in a
        // member and not in a temporary.
        VpsSection section{bytes_.data(), static_cast<u32>(bytes_.size())};
        builder_ = std::make_unique<CPolyVir>();
        ASSERT_EQ(builder_->Create(&section, 0, &map_), 0) << fixture;
        scanner_ = std::make_unique<CPolyVir>();
        ASSERT_EQ(scanner_->Attach(), 0) << fixture;
    }
    int Scan(CGenericFile& file, u32 flags, u32* id)
    {
        // The return value is an error code and says nothing about a detection; that is told by
        // *id, which keeps the caller's value when nothing is found.
        return scanner_->Scan(&names_, &file, file.GetSize(), flags, id);
    }

    // Declared first and so destroyed last: the directory with the key file outlives the engine
    // and the objects that use it.
    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
    CVirusNames names_;
    VirusNameMap map_;
    std::vector<u8> bytes_;
    std::unique_ptr<CPolyVir> builder_;
    std::unique_ptr<CPolyVir> scanner_;
};

TEST(PolySection, ChecksCountsPartsAndLengths)
{
    struct Case {
        const char* fixture;
        int answer;
    } cases[] = {
        {"p_main.bin", 0},
        {"p_empty_code.bin", 0},
        {"p_echo.bin", 0},
        {"p_bad_na16.bin", VL_ERR_DB_CORRUPT},
        {"p_bad_nb256.bin", VL_ERR_DB_CORRUPT},
        {"p_bad_past_end.bin", VL_ERR_DB_CORRUPT},
        {"p_bad_big_data.bin", VL_ERR_DB_CORRUPT},
        {"p_bad_offset_wrap.bin", VL_ERR_DB_CORRUPT},
    };
    for (const Case& c : cases) {
        std::vector<u8> s = ReadFixture(c.fixture);
        ASSERT_FALSE(s.empty()) << c.fixture;
        u32 length = 0;
        EXPECT_EQ(PolyCheckSection(s.data(), static_cast<u32>(s.size()), &length), c.answer) << c.fixture;
        if (c.answer == 0) {
            // Counts, pairs, and every part's bytes once.
            u32 expected = 2;
            // The section starts with two 4-byte counts. Table A follows at 8 with room for 15
            // entries of 24 bytes, so table B starts at 8 + 15 * 24 = 368 however many entries A
            // really has.
            const u32 na = U32(s.data()), nb = U32(s.data() + 4);
            for (u32 k = 0; k < na + nb; ++k) {
                const u8* e = s.data() + (k < na ? 8 + 24 * k : 368 + 24 * (k - na));
                // The words at 4, 12 and 20 of an entry are the lengths of its three parts. One
                // routine with parts of 10, 20 and 30 bytes gives 2 for the counts, 4 for its pair
                // of lengths and 60 for the parts: 66.
                expected += 4 + U32(e + 4) + U32(e + 12) + U32(e + 20);
            }
            EXPECT_EQ(length, expected) << c.fixture;
        }
    }
    // Seven bytes cannot hold the two counts, so the section is refused before a table is looked
    // at.
    u8 shortSection[7] = {};
    EXPECT_EQ(PolyCheckSection(shortSection, sizeof shortSection, nullptr), static_cast<int>(VL_ERR_DB_CORRUPT));
}

TEST(PolySection, AttachedBlockIsChecked)
{
    // A block is one byte for each count, then a data length and a code length of 16 bits per
    // routine, then the bytes themselves. The accepted example needs 2 + 4 + 2 + 1 = 9 bytes and
    // has 9; with a code length of 2 it would need 10.
    struct Case {
        std::vector<u8> data;
        int answer;
    } cases[] = {
        {{0, 0}, 0},
        {{0}, VL_ERR_DB_CORRUPT},
        {{16, 0}, VL_ERR_DB_CORRUPT},                                          // table A holds 15
        {{1, 0, 2, 0}, VL_ERR_DB_CORRUPT},                                     // pairs past the end
        {{1, 0, 2, 0, 1, 0, 0xAA, 0xBB, 0xC3}, 0},                             // 2 data + 1 code
        {{1, 0, 2, 0, 2, 0, 0xAA, 0xBB, 0xC3}, VL_ERR_DB_CORRUPT},             // code past the end
        {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, VL_ERR_DB_CORRUPT},          // lengths past the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(PolyCheckBlock(c.data.data(), static_cast<u32>(c.data.size())), c.answer);
}

TEST_F(PolyTest, RefusedSectionMakesNoBlock)
{
    for (const char* f : {"p_bad_na16.bin", "p_bad_nb256.bin", "p_bad_past_end.bin", "p_bad_big_data.bin"}) {
        std::vector<u8> s = ReadFixture(f);
        VpsSection section{s.data(), static_cast<u32>(s.size())};
        CPolyVir p;
        EXPECT_EQ(p.Create(&section, 0, &map_), static_cast<int>(VL_ERR_DB_CORRUPT)) << f;
        EXPECT_FALSE(p.IsAttached()) << f;
        // A second object must fail to attach as well, which shows that the refused Create left no
        // block behind for other users of the key.
        CPolyVir q;
        EXPECT_NE(q.Attach(), 0) << f;
    }
    // A refused section adds no names either, so the map is still empty after four attempts.
    EXPECT_EQ(map_.GetCount(), 0u);
    // No section: an empty table that scans nothing.
    CPolyVir p;
    ASSERT_EQ(p.Create(nullptr, 0, &map_), 0);
    CPolyVir q;
    ASSERT_EQ(q.Attach(), 0);
    CGenericFile file;
    ComWithEntryText(file, "VLLNKPA2");
    u32 id = 0;
    // The file holds the marker that routine A2 finds with p_main.bin, and all passes are asked
    // for, so a zero identifier here comes from the empty table and not from an unsuitable file.
    EXPECT_EQ(q.Scan(&names_, &file, file.GetSize(), SCAN_F_ALL_PATTERNS, &id), 0);
    EXPECT_EQ(id, 0u);
}

TEST_F(PolyTest, OnlyTheScanningViewIsExecutable)
{
    Load("p_main.bin");
    // The trailing "s" means a shared mapping. The building side sees the block read-only, and
    // even the scanning side, which may execute it, has no write permission.
    EXPECT_EQ(MapsPerms(builder_->GetData()), "r--s");
    EXPECT_EQ(MapsPerms(scanner_->GetData()), "r-xs");
    ASSERT_EQ(scanner_->GetCountA(), 2u);
    ASSERT_EQ(scanner_->GetCountB(), 1u);
    for (u32 i = 0; i < 2; ++i) {
        const PolyRoutineDesc& r = scanner_->GetRoutinesA()[i];
        EXPECT_EQ(MapsPerms(r.code), "r-xs");
        EXPECT_EQ(r.code, scanner_->GetData() + (r.code - scanner_->GetData()));
        // A routine gets a private writable copy of its data, and that copy must hold the 32-byte
        // parameter block even if the routine's own data is shorter.
        EXPECT_GE(r.copyLength, 32u);
        // In the block a routine's data lies directly before its code, so stepping back dataLength
        // bytes from the code reaches the original to compare with.
        EXPECT_EQ(memcmp(r.data, r.code - r.dataLength, r.dataLength), 0) << "the data copy";
    }
}

TEST_F(PolyTest, NameListsReachTheMap)
{
    Load("p_names.bin");
    std::vector<std::string> names;
    // Entries is keyed by identifier, so the names are sorted to give a fixed order. Comparing the
    // whole list also catches an extra or a missing name; the 40-character one is expected cut to
    // its first 29.
    for (auto& e : map_.Entries())
        names.push_back(e.second.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VlLink.Poly.Entry", "VlLink.Poly.Head", kLong.substr(0, 29),
                                                "VlLink.Poly.Open"}));
    EXPECT_EQ(map_.Entries().count(VirusRecordId(Record(2, 0, "VlLink.Poly.Entry"))), 1u);
    EXPECT_EQ(map_.Entries().count(VirusRecordId(Record(3, 1, "VlLink.Poly.Open"))), 1u);
}

TEST_F(PolyTest, PassAFindsTheEntryPointMarker)
{
    Load("p_main.bin");
    u16 cwBefore = 0, cwAfter = 0;
    // Stores the x87 control word before any routine runs, to compare with the one in force after
    // the scan.
    __asm__ volatile("fnstcw %0" : "=m"(cwBefore));

    CGenericFile file;
    ComWithEntryText(file, "VLLNKPA2");
    u32 id = 0;
    // A2 answers 0xFFFFFFFF when anything of the service contract breaks.
    EXPECT_EQ(Scan(file, 0, &id), 0);
    const VirusInfoRecord entry = Record(2, 0, "VlLink.Poly.Entry");
    EXPECT_EQ(id, VirusRecordId(entry));
    VirusInfoRecord got;
    ASSERT_EQ(names_.GetName(id, &got), 0) << "the detection reaches the name table";
    EXPECT_STREQ(got.name, "VlLink.Poly.Entry");
    EXPECT_EQ(Tail(file, 4), "A2WR") << "the routine's write at size - 4";

    // The routine left DF set, EBP/EBX/EDI clobbered and another x87
    // control word: the engine has its own back.
    __asm__ volatile("fnstcw %0" : "=m"(cwAfter));
    EXPECT_EQ(cwAfter, cwBefore);
    // Bit 0x400 of the flags is the direction flag. The calling convention expects it clear; if it
    // stayed set, string instructions in later library calls would run backwards through memory.
    EXPECT_EQ(__builtin_ia32_readeflags_u32() & 0x400u, 0u);

    // No marker: nothing, and the identifier is left alone.
    CGenericFile clean;
    ComWithEntryText(clean, "VLLNKPAX");
    // The sentinel tells "not written" from "written as zero", which a start value of 0 could not.
    id = 0xDEAD;
    EXPECT_EQ(Scan(clean, 0, &id), 0);
    EXPECT_EQ(id, 0xDEADu);
}

TEST_F(PolyTest, ServiceWritesStayInsideAReadOnlyObject)
{
    Load("p_main.bin");
    const std::string path = dir_ / "com.bin";
    std::string content(3000, 'z');
    content.replace(0, 3, "\xE9\x10\x00", 3);
    content.replace(0x13, 8, "VLLNKPA2");
    velto_test::WriteFile(path, content, 0644);
    CGenericFile file(path.c_str(), false, false, false);
    ASSERT_EQ(file.GetLastError(), 0u);
    ASSERT_TRUE(file.Map());
    u32 id = 0;
    EXPECT_EQ(Scan(file, 0, &id), 0);
    EXPECT_EQ(id, VirusRecordId(Record(2, 0, "VlLink.Poly.Entry")));
    // The routine writes at size - 4, yet bytes 2996 to 2999 on disk must still be 'z'. The
    // identifier checked above shows that the routine really ran and found its marker.
    EXPECT_EQ(ReadFile(path), std::vector<u8>(content.begin(), content.end()));
}

TEST_F(PolyTest, ParameterBlocksOfBothPasses)
{
    Load("p_echo.bin");
    u8* work = scanner_->GetWorkBuffer();
    ASSERT_NE(work, nullptr);
    // An MZ header: last page 0x1F bytes, 3 pages, 2 header paragraphs,
    // IP 0x10, CS 0.
    std::string mz("MZ\x1F\x00\x03\x00\x00\x00\x02\x00", 10);
    // 24 bytes reach past the instruction pointer at offset 20 and CS at 22, so the fields not set
    // here are zero.
    mz.resize(24, '\0');
    mz[20] = 0x10;
    CGenericFile exe;
    Fill(exe, 2000, {{0, mz}, {100, "0123456789ABCDEF-tail"}});
    // p_echo's routine leaves its parameter block in the work buffer. Clearing it first keeps
    // values of an earlier scan from passing the checks.
    memset(work, 0, POLY_WORK_BUFFER);
    u32 id = 0;
    ASSERT_EQ(Scan(exe, FILE_CLASS_EXE, &id), 0);
    EXPECT_EQ(U32(work + 0), static_cast<u32>(reinterpret_cast<uintptr_t>(&VlPolyServiceEntry)));
    // The entry offset is IP plus 16 times the header paragraphs plus CS: 0x10 + 16 * (2 + 0) =
    // 0x30.
    EXPECT_EQ(U32(work + 4), 0x30u);
    EXPECT_EQ(U32(work + 8), 0x10u);
    EXPECT_EQ(U32(work + 12), 2000u);
    // The last of the 3 pages holds 0x1F bytes, so the image is two full pages and 31 bytes: 1055,
    // less than the 2000 bytes of the file.
    EXPECT_EQ(U32(work + 16), 2u * 512 + 0x1F);
    EXPECT_EQ(U32(work + 20), static_cast<u32>(reinterpret_cast<uintptr_t>(scanner_.get())));
    EXPECT_EQ(U32(work + 24), static_cast<u32>(reinterpret_cast<uintptr_t>(work)));
    EXPECT_EQ(work[28] | work[29] << 8, 1);
    // The routine carries no data: its copy still has room for the block,
    // and the rest of it is zero.
    EXPECT_EQ(work[30], 0);
    EXPECT_EQ(work[31], 0);

    memset(work, 0, POLY_WORK_BUFFER);
    // With these flags the same bytes are read by the COM rule: no CS:IP and no image size, both
    // given as 0xFFFFFFFF, and the word at 28 turns from 1 to 2.
    ASSERT_EQ(Scan(exe, 0x80000000u, &id), 0);
    EXPECT_EQ(U32(work + 8), 0xFFFFFFFFu);
    EXPECT_EQ(U32(work + 16), 0xFFFFFFFFu);
    EXPECT_EQ(work[28] | work[29] << 8, 2);
    EXPECT_EQ(U32(work + 4), 0u) << "'M' starts no jump";

    // Pass B: the address of a copy of the first bytes and their count.
    PolyRoutineDesc b = scanner_->GetRoutinesB()[0];
    memset(b.data, 0, b.copyLength);
    ASSERT_EQ(Scan(exe, 0x08, &id), 0);
    // The routine is handed the address of a buffer and not of the object's own data, so what it
    // writes there does not reach the object.
    EXPECT_NE(U32(b.data), static_cast<u32>(reinterpret_cast<uintptr_t>(exe.GetData())));
    // The count is the smaller of the object's size and 512: 2000 bytes give 512, and the 40-byte
    // object below gives 40.
    EXPECT_EQ(b.data[4] | b.data[5] << 8, 512);
    EXPECT_EQ(memcmp(b.data + 16, mz.data(), 16), 0);
    CGenericFile small;
    Fill(small, 40, {{0, "sixteen-bytes..."}});
    ASSERT_EQ(Scan(small, 0x10, &id), 0);
    EXPECT_EQ(b.data[4] | b.data[5] << 8, 40);
    EXPECT_EQ(memcmp(b.data + 16, "sixteen-bytes...", 16), 0);
}

TEST_F(PolyTest, FlagsChooseThePasses)
{
    Load("p_echo.bin");
    u8* work = scanner_->GetWorkBuffer();
    PolyRoutineDesc b = scanner_->GetRoutinesB()[0];
    struct Case {
        u32 flags;
        bool a, b;
    } cases[] = {
        {0, true, false},
        {FILE_CLASS_EXE, true, false},
        {0x08, false, true},
        {0x10, false, true},
        {0x08 | SCAN_F_ALL_PATTERNS, true, true},
        {SCAN_F_ALL_PATTERNS, true, true},
    };
    CGenericFile file;
    Fill(file, 1000, {{0, "head-of-the-file"}});
    for (const Case& c : cases) {
        // Both areas are cleared for each case, because a nonzero first word is the sign that a
        // pass ran: it is the service address for pass A and the buffer address for pass B.
        memset(work, 0, 32);
        memset(b.data, 0, b.copyLength);
        u32 id = 0;
        EXPECT_EQ(Scan(file, c.flags, &id), 0);
        EXPECT_EQ(U32(work) != 0, c.a) << std::hex << c.flags;
        EXPECT_EQ(U32(b.data) != 0, c.b) << std::hex << c.flags;
    }
}

TEST_F(PolyTest, PassBSeesOnlyTheFirst512Bytes)
{
    Load("p_main.bin");
    const VirusInfoRecord head = Record(2, 2, "VlLink.Poly.Head");
    struct Case {
        u32 offset;
        bool found;
    } cases[] = {{0, true}, {504, true}, {505, false}, {3000, false}};
    for (const Case& c : cases) {
        CGenericFile file;
        Fill(file, 4096, {{c.offset, "VLLNKPB1"}});
        u32 id = 0;
        EXPECT_EQ(Scan(file, 0x08, &id), 0);
        EXPECT_EQ(id, c.found ? VirusRecordId(head) : 0u) << c.offset;
    }
}

// After pass A's seeks to the end of a large mapped object, pass B still
// gets the object's first bytes, not the window's.
TEST_F(PolyTest, PassBAfterPassAMovedTheWindow)
{
    Load("p_main.bin");
    const std::string path = dir_ / "large.bin";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "VLLNKPB1", 8, 100), 8);
        // Extends the file to 64 MiB without writing the rest, which reads as zeros; the size is
        // there to exceed the mapping window.
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    CGenericFile file(path.c_str(), false, false, false);
    ASSERT_TRUE(file.Map());
    // A precondition of the test: if the window covered the whole file, pass A could not move it
    // away from the start and the result would prove nothing.
    ASSERT_LT(file.GetWindowLength(), file.GetSize());
    u32 id = 0;
    EXPECT_EQ(Scan(file, SCAN_F_ALL_PATTERNS, &id), 0);
    EXPECT_EQ(id, VirusRecordId(Record(2, 2, "VlLink.Poly.Head")));
}

TEST_F(PolyTest, RoutineErrorsAndForeignAnswers)
{
    struct Case {
        const char* fixture;
        u32 flags;
        int answer;
        bool found;
    } cases[] = {
        {"p_err.bin", 0, VL_ERR_POLY_ROUTINE, false},
        {"p_err.bin", SCAN_F_ALL_PATTERNS, VL_ERR_POLY_ROUTINE, false},
        // Pass A's error is replaced by pass B's answer when B runs.
        {"p_err_then_b1.bin", SCAN_F_ALL_PATTERNS, 0, true},
        {"p_err_then_b1.bin", 0, VL_ERR_POLY_ROUTINE, false},
        // An address outside the routine's data, the block and the work
        // buffer is no found entry.
        {"p_outside.bin", 0, VL_ERR_POLY_ROUTINE, false},
        {"p_outside.bin", 0x08, VL_ERR_POLY_ROUTINE, false},
        // A routine without code is passed over.
        {"p_empty_code.bin", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fixture << " " << std::hex << c.flags);
        Load(c.fixture);
        CGenericFile file;
        // One file serves every case: the jump leads to pass A's marker at 0x13, and pass B's
        // marker at 300 lies within the first 512 bytes.
        Fill(file, 2048, {{0, std::string("\xE9\x10\x00", 3)}, {0x13, "VLLNKPA2"}, {300, "VLLNKPB1"}});
        u32 id = 0xDEAD;
        EXPECT_EQ(Scan(file, c.flags, &id), c.answer);
        if (c.found) {
            EXPECT_EQ(id, VirusRecordId(Record(2, 2, "VlLink.Poly.Head")));
        } else if (std::string(c.fixture) != "p_empty_code.bin") {
            EXPECT_EQ(id, 0xDEADu);
        }
    }
    // p_empty_code: the second routine, A2, still runs and finds.
    Load("p_empty_code.bin");
    CGenericFile file;
    ComWithEntryText(file, "VLLNKPA2");
    u32 id = 0;
    EXPECT_EQ(Scan(file, 0, &id), 0);
    EXPECT_EQ(id, VirusRecordId(Record(2, 0, "VlLink.Poly.Entry")));
}

TEST(PolyEntry, ComRules)
{
    // A target is the offset after the jump plus its displacement, cut to 16 bits: E8 FF FF gives
    // 3 + 0xFFFF = 0x10002, so 0x02. A one-byte instruction in front adds one, as in 90 E9 10 00:
    // 4 + 0x10 = 0x14. Anything else gives entry 0.
    struct Case {
        std::vector<u8> head;
        u32 entry;
    } cases[] = {
        {{0xE9, 0x10, 0x00}, 0x13},
        {{0xE8, 0xFF, 0xFF}, 0x02},        // wraps at 64 KiB
        {{0x90, 0xE9, 0x10, 0x00}, 0x14},
        {{0x1E, 0xE8, 0xFD, 0xFF}, 0x01},
        {{0x90, 0xEB, 0x05}, 0x08},
        {{0x5F, 0xEB, 0xFF}, 0x102},       // the byte counts unsigned
        {{0x00, 0xE9, 0x10, 0x00}, 0x00},  // 00 is not a one-byte instruction
        {{0x90, 0x90, 0xE9}, 0x00},
        {{'M', 'Z'}, 0x00},
    };
    for (const Case& c : cases) {
        u8 head[32] = {};
        memcpy(head, c.head.data(), c.head.size());
        PolyEntryInfo info = PolyEntryPoint(head, false);
        EXPECT_EQ(info.entry, c.entry) << std::hex << int(c.head[0]) << " " << int(c.head[1]);
        EXPECT_EQ(info.csip, 0xFFFFFFFFu);
        EXPECT_EQ(info.imageSize, 0xFFFFFFFFu);
    }
    int count = 0;
    // The counter is an int because a u8 would wrap before reaching 256. The total fixes the size
    // of the set and the samples below pin members near its edges.
    for (int b = 0; b < 256; ++b)
        count += PolyIsOneByteInstruction(static_cast<u8>(b));
    EXPECT_EQ(count, 99);
    for (u8 b : {0x06, 0x3F, 0x40, 0x5F, 0x6A, 0x9B, 0xC3, 0xD7, 0xFD})
        EXPECT_TRUE(PolyIsOneByteInstruction(b)) << int(b);
    for (u8 b : {0x00, 0x08, 0x62, 0x69, 0x9A, 0xC2, 0xF1, 0xFE, 0xFF})
        EXPECT_FALSE(PolyIsOneByteInstruction(b)) << int(b);
}

// MZ headers of the synthetic fixtures and of the public sample archives,
// with the header fields as python3-pefile reads them.
TEST(PolyEntry, ExeRuleAgainstPefile)
{
    std::ifstream list(std::string(VL_LINKER_FIXTURES) + "/mz_entries.txt");
    std::string line;
    int checked = 0, below = 0;
    while (std::getline(list, line)) {
        std::istringstream in(line);
        std::string path;
        u32 cparhdr, cs, ip, cblp, cp;
        ASSERT_TRUE(in >> path >> cparhdr >> cs >> ip >> cblp >> cp) << line;
        std::vector<u8> bytes = ReadFile(path);
        // A file shorter than 32 bytes is padded with zeros, so the header fields it lacks read as
        // 0.
        u8 head[32] = {};
        memcpy(head, bytes.data(), std::min<size_t>(bytes.size(), 32));
        const PolyEntryInfo info = PolyEntryPoint(head, true);
        // The sum is cut to 16 bits and then taken as signed: 0x20 + 0xFFF0 gives 0x10, a positive
        // 16 paragraphs, while 0x8000 gives -32768 and puts the entry below IP.
        const i32 paragraphs = static_cast<i16>(static_cast<u16>(cparhdr + cs));
        EXPECT_EQ(info.entry, static_cast<u32>(static_cast<i32>(ip) + 16 * paragraphs)) << path;
        EXPECT_EQ(info.csip, ip | cs << 16) << path;
        // A last-page count of 0 means that the page is full: 3 pages with 0 give 3 * 512 = 1536,
        // with 31 they give 2 * 512 + 31 = 1055.
        EXPECT_EQ(info.imageSize, (cblp ? cp - 1 : cp) * 512 + cblp) << path;
        below += static_cast<i32>(info.entry) < static_cast<i32>(ip);
        ++checked;
    }
    // If the list were missing, the loop would run zero times and check nothing; these minimums
    // make that a failure and ensure that negative sums are covered.
    EXPECT_GE(checked, 6);
    EXPECT_GE(below, 2) << "sums of 0x8000 or more count as negative";
}

TEST_F(PolyTest, TinyExeObjectIsReadWithinItsBytes)
{
    Load("p_echo.bin");
    CGenericFile tiny;
    // The object ends in the middle of the header size field: its low byte at offset 8 is there,
    // its high byte is not. Read as 0, it gives one paragraph and the entry 16 * 1 + 0 = 16.
    Fill(tiny, 9, {{0, std::string("MZ\x01\x00\x01\x00\x00\x00\x01", 9)}});
    u32 id = 0;
    EXPECT_EQ(Scan(tiny, FILE_CLASS_EXE, &id), 0);
    u8* work = scanner_->GetWorkBuffer();
    EXPECT_EQ(U32(work + 4), 16u) << "one header paragraph, the rest of the header zeros";
    EXPECT_EQ(U32(work + 12), 9u);
}

TEST_F(PolyTest, PlantedBlockIsRefused)
{
    Load("p_main.bin");
    // Copied while the builder is still attached, since GetData points into the block. The planted
    // block thus has valid content, and a refusal cannot be blamed on corrupt data.
    const std::vector<u8> block(builder_->GetData(), builder_->GetData() + builder_->GetDataSize());
    // The real block has to be gone before the child runs, because its IPC_EXCL makes shmget fail
    // when the key is already taken.
    scanner_.reset();
    builder_.reset();
    const std::string keyFile = dir_ / "400.vps";
    // The user change happens in a child process so that the test keeps its own rights for the
    // chown below. Each failing step returns its own code, which the assertion then shows.
    ASSERT_EQ(velto_test::RunChild([&]() {
                  if (!velto_test::BecomeUser(65534, 65534))
                      return 1;
                  const int id = shmget(ftok(keyFile.c_str(), 'p'), block.size() + 4, IPC_CREAT | IPC_EXCL | 0644);
                  if (id < 0)
                      return 2;
                  u8* p = static_cast<u8*>(shmat(id, nullptr, 0));
                  if (p == reinterpret_cast<u8*>(-1))
                      return 3;
                  // The block begins with a 4-byte length that counts itself, hence size + 4 both
                  // here and in the segment.
                  const u32 size = static_cast<u32>(block.size() + 4);
                  memcpy(p, &size, 4);
                  memcpy(p + 4, block.data(), block.size());
                  shmdt(p);
                  return 0;
              }),
              0);
    // Size 0 without IPC_CREAT looks up the existing segment and creates none.
    const int planted = shmget(ftok(keyFile.c_str(), 'p'), 0, 0);
    ASSERT_GE(planted, 0);
    CPolyVir p;
    EXPECT_EQ(p.Attach(), static_cast<int>(VL_ERR_ACCESS));
    // Now the key file belongs to the same user as the planted block. The attach must still be
    // refused: matching owners do not make the block acceptable.
    ASSERT_EQ(chown(keyFile.c_str(), 65534, 65534), 0);
    CPolyVir q;
    EXPECT_EQ(q.Attach(), static_cast<int>(VL_ERR_ACCESS));
    EXPECT_FALSE(q.IsAttached());
    // A System V segment outlives the processes that used it, so it is removed by hand.
    shmctl(planted, IPC_RMID, nullptr);
}

}  // namespace
