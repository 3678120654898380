// The pattern test CStdVir over real shared blocks "s" and "a", inside an
// IPC namespace of the test's own: identifiers by pattern index, kinds from
// the flag word, damaged sections, stale and squatting blocks, relocation
// in a second attach, a forked and an exec'd process, and file objects
// whose windows move.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/helpers/ipc_fixture.h"
#include "generic_file.h"
#include "os_shm.h"
#include "pattern_fixture.h"
#include "std_vir.h"
#include "virus_record.h"
#include "vl_errors.h"

using namespace pattern_test;
using namespace velto_test;

namespace {

// Builds small pattern sections in memory, loads them through CStdVir into shared blocks and
// compares the identifiers it reports with ones computed from the records. One instance creates
// the blocks and a second attaches them; most scans go through the second, because the creating
// instance reports nothing until it attaches too. The fixture's scratch directory holds the key
// file from which both block keys derive, so blocks can be probed, planted or attached from
// another process. Each CStdVir must be gone before the engine scope ends.
std::string N(size_t count) { return std::string(count, '\x90'); }

// The section must outlive the call, since VpsSection only points into the vector. The result
// becomes u32 so that it compares directly with the VL_ERR codes and with a cast errno value.
// names may be nullptr.
u32 CreateFrom(CStdVir& v, const std::vector<u8>& section, u32 hint, VirusNameMap* names)
{
    VpsSection s{section.data(), static_cast<u32>(section.size())};
    return static_cast<u32>(v.Create(&s, hint, names));
}

// The expected identifier comes from kind, sub and name alone. The pattern bytes take no part, so
// two patterns that agree in those three share one identifier.
u32 IdOf(const Pat& p)
{
    VirusInfoRecord r;
    VirusRecordFill(&r, p.kind, p.sub, p.name.c_str());
    return VirusRecordId(r);
}

class PatternDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        // Only the path matters here: Key() and Segment() derive the block keys from it. The
        // content is no database, as the tests pass their sections from memory.
        WriteFile(dir_ / "400.vps", "database");
        engine_.reset(new EngineScope(dir_.path()));
        ASSERT_TRUE(engine_->ok());
    }
    // Both CStdVir objects go while the engine is still attached; the engine scope comes last.
    void TearDown() override
    {
        reader_.reset();
        builder_.reset();
        engine_.reset();
    }

    // Without IPC_CREAT, shmget only looks the key up, so asking never makes a block. The result
    // is negative when no block has the key, which is how tests check that nothing was left
    // behind.
    int Segment(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return shmget(key.key, 0, 0);
    }
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return key.key;
    }

    // Builder and attacher over one section.
    u32 Load(const std::vector<Pat>& set1, const std::vector<Pat>& set2, u32 hint = 0)
    {
        section_ = MakeSection(set1, set2);
        builder_.reset(new CStdVir);
        names_.clear();
        u32 rc = CreateFrom(*builder_, section_, hint, &names_);
        if (rc != 0)
            return rc;
        // The reader exists only after a successful build. Scan without an instance dereferences
        // reader_, so tests must assert that Load gave 0 first.
        reader_.reset(new CStdVir);
        return static_cast<u32>(reader_->Attach());
    }

    // The identifier that Test reports for the data, 0 when none.
    u32 Scan(CStdVir& v, const std::string& data, u32 flags = 0)
    {
        CGenericFile f;
        f.AttachBuffer(reinterpret_cast<u8*>(const_cast<char*>(data.data())), static_cast<u32>(data.size()));
        f.Map();
        // Test leaves the identifier alone on a miss and returns 0 either way, so this starting 0
        // is what makes a miss readable as 0.
        u32 id = 0;
        EXPECT_EQ(v.Test(&f, data.size(), flags, &id), 0u);
        f.Close();
        return id;
    }
    u32 Scan(const std::string& data, u32 flags = 0) { return Scan(*reader_, data, flags); }

    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
    std::vector<u8> section_;
    VirusNameMap names_;
    std::unique_ptr<CStdVir> builder_, reader_;
};

// --- Identifiers and kinds --------------------------------------------------------

TEST_F(PatternDb, PatternTestIdsFollowTheSortedOrderOfSetTwo)
{
    const std::vector<Pat> set1 = {P("Wild?1", "W.One", 0x03, 1), P("Wild?2", "W.Two", 0x02, 2)};
    const std::vector<Pat> set2 = {P("Zulu-1", "Z.Zulu"), P("Alfa-1", "A.Alfa", 0x01), P("Mike-1", "M.Mike", 0x03, 7),
                                   P("Alfa-2", "A.Alfa2")};
    ASSERT_EQ(Load(set1, set2), 0u);
    EXPECT_EQ(reader_->GetCount1(), 2u);
    EXPECT_EQ(reader_->GetCount2(), 4u);
    for (const Pat& p : set2) {
        // The dots keep the pattern away from both ends of the buffer, so a match has to start and
        // stop in the middle of the data.
        std::string data = "...." + std::string(p.bytes.begin(), p.bytes.end()) + "....";
        EXPECT_EQ(Scan(data, FILE_CLASS_COM), IdOf(p)) << p.name;
    }
    EXPECT_EQ(Scan("..Wildx1..", FILE_CLASS_COM), IdOf(set1[0]));
    EXPECT_EQ(Scan("..Wildx2..", FILE_CLASS_EXE), IdOf(set1[1]));
    // Block "s": the set-2 identifiers are in first-byte order.
    EXPECT_EQ(reader_->GetId(true, 0), IdOf(set2[1]));
    // Alfa-1 and Alfa-2 share the first byte and keep their section order. Pattern indexes 0 to 3
    // are therefore section records 1, 3, 2 and 0, and index 4 equals the count and gives 0.
    EXPECT_EQ(reader_->GetId(true, 1), IdOf(set2[3]));
    EXPECT_EQ(reader_->GetId(true, 2), IdOf(set2[2]));
    EXPECT_EQ(reader_->GetId(true, 3), IdOf(set2[0]));
    EXPECT_EQ(reader_->GetId(true, 4), 0u);
    // The information entries: kind mask, sub byte, length, 0.
    const u8* data = reader_->GetData();
    // Set 1 comes first with 8 bytes for each of its 2 records, then the 4-byte identifiers of the
    // 4 set-2 records, then their 4-byte information entries. Entry 2 belongs to Mike-1, third in
    // sorted order: mask 0x03, sub 7, length 6.
    const u8* info2 = data + STDVIR_OFF_TABLES + 8 * 2 + 4 * 4;
    EXPECT_EQ(info2[4 * 2 + 0], 0x03);
    EXPECT_EQ(info2[4 * 2 + 1], 7);
    EXPECT_EQ(info2[4 * 2 + 2], 6);
    EXPECT_EQ(info2[4 * 2 + 3], 0);
    u32 n1 = 0;
    std::memcpy(&n1, data, 4);
    EXPECT_EQ(n1, 2u);
    EXPECT_EQ(reader_->GetSize(), builder_->GetSize());
    // GetSize covers both blocks: 8 bytes for each of the 6 records plus 13 and 4, which is 65
    // bytes, and then the size of the automata.
    EXPECT_EQ(builder_->GetSize(), (8u * 6 + 13 + 4) + builder_->GetAutomata().GetSize());
    // Every record is in the name map.
    EXPECT_EQ(names_.size(), 6u);
    EXPECT_EQ(std::string(names_[IdOf(set2[2])].name), "M.Mike");
}

TEST_F(PatternDb, PatternTestIdsOfDuplicates)
{
    // Equal (kind, sub, name): one identifier, the first record in the map.
    // Equal patterns: the later record is reported.
    const std::vector<Pat> set2 = {P("Same-A", "Twin"), P("Same-B", "Twin"), P("Dupe-P", "First"),
                                   P("Dupe-P", "Second")};
    // The set-1 pattern is a filler that no data here contains. It is needed because a section
    // with an empty set 1 does not build.
    ASSERT_EQ(Load({P("zzzz", "z")}, set2), 0u);
    EXPECT_EQ(Scan("..Same-A.."), IdOf(set2[0]));
    EXPECT_EQ(Scan("..Same-B.."), IdOf(set2[0]));
    EXPECT_EQ(Scan("..Dupe-P.."), IdOf(set2[3]));
    EXPECT_EQ(names_.count(IdOf(set2[0])), 1u);
    // Five records give four entries: z, Twin once for its two records, First and Second. First
    // stays in the map although its pattern is reported as Second.
    EXPECT_EQ(names_.size(), 4u);
}

// The rows fix which flag wins. COM beats EXE when both are set, a map option replaces the class
// bits (OPTION4 with COM gives 0x84, without 0x01), and SCAN_F_ALL_PATTERNS overrides the rest and
// gives 0x20. An unknown class counts like no flags.
TEST(PatternTestKinds, FlagWordSelectsTheRequestedKind)
{
    struct {
        u32 flags;
        u8 kind;
    } cases[] = {
        {0, 0x03},
        {FILE_CLASS_COM, 0x01},
        {FILE_CLASS_EXE, 0x02},
        {FILE_CLASS_COM | FILE_CLASS_EXE, 0x01},
        {FILE_CLASS_MAP_OPTION4 | FILE_CLASS_COM, 0x84},
        {FILE_CLASS_MAP_OPTION0 | FILE_CLASS_MAP_OPTION4, 0x98},
        {SCAN_F_ALL_PATTERNS | FILE_CLASS_MAP_OPTION0 | FILE_CLASS_EXE, 0x20},
        {FILE_CLASS_UNKNOWN, 0x03},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CStdVir::RequestedKind(c.flags), c.kind) << std::hex << c.flags;
}

// A pattern is normally accepted when its mask shares a bit with the requested kind: OPTION0 finds
// mask 0x80, while flags 0 ask for 0x03 and miss it. SCAN_F_ALL_PATTERNS is not such a bit test.
// It requests 0x20, which no mask here has, yet it finds the 0x02 pattern and still skips the 0x80
// one.
TEST_F(PatternDb, PatternTestKindsBootProcessAndEveryPattern)
{
    const std::vector<Pat> set2 = {P("Boot-R", "Boot", 0x80), P("Proc-R", "Proc", 0x04), P("Exe--R", "Exe", 0x02),
                                   P("Sect-R", "Sect", 0x10)};
    ASSERT_EQ(Load({P("zzzz", "z")}, set2), 0u);
    struct {
        const char* data;
        u32 flags;
        int want;  // index into set2, -1 for none
    } cases[] = {
        {"Boot-R", FILE_CLASS_MAP_OPTION0, 0}, {"Boot-R", 0, -1},
        {"Boot-R", SCAN_F_ALL_PATTERNS, -1},   {"Sect-R", FILE_CLASS_MAP_OPTION0, 3},
        {"Proc-R", FILE_CLASS_MAP_OPTION4, 1}, {"Exe--R", FILE_CLASS_MAP_OPTION4, -1},
        {"Exe--R", FILE_CLASS_EXE, 2},         {"Exe--R", FILE_CLASS_COM, -1},
        {"Exe--R", SCAN_F_ALL_PATTERNS, 2},    {"Sect-R", 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Scan(std::string("..") + c.data + "..", c.flags), c.want < 0 ? 0u : IdOf(set2[c.want]))
            << c.data << " " << std::hex << c.flags;
}

TEST_F(PatternDb, PatternTestMissLeavesTheIdentifier)
{
    ASSERT_EQ(Load({P("Wild?1", "W")}, {P("Exact1", "E")}), 0u);
    const std::string data = "nothing to see";
    CGenericFile f;
    f.AttachBuffer(reinterpret_cast<u8*>(const_cast<char*>(data.data())), static_cast<u32>(data.size()));
    f.Map();
    // A value other than 0 shows that a miss, or a test of length 0, does not write the identifier
    // at all, rather than writing 0.
    u32 id = 0x12345678;
    EXPECT_EQ(reader_->Test(&f, data.size(), 0, &id), 0u);
    EXPECT_EQ(id, 0x12345678u);
    EXPECT_EQ(reader_->Test(&f, 0, 0, &id), 0u);
    EXPECT_EQ(id, 0x12345678u);
    // The builder's own instance holds no information tables: the record
    // arrays it was built from are gone.
    EXPECT_EQ(Scan(*builder_, "..Exact1.."), 0u);
    EXPECT_EQ(Scan("..Exact1.."), IdOf(P("Exact1", "E")));
}

// --- Damaged sections -----------------------------------------------------------

TEST_F(PatternDb, PatternTestDamagedSectionsGive42000AndLeaveNoBlocks)
{
    const std::vector<Pat> good1 = {P("Wild?1", "W")};
    const std::vector<Pat> good2 = {P("Exact1", "E")};
    auto base = [&]() { return MakeSection(good1, good2); };
    std::vector<Pat> wide;
    // All 256 patterns start with AB and differ in the third byte, so the node reached by AB gets
    // a child for every byte value.
    for (int c = 0; c < 256; ++c) {
        Pat p = P("ABcz", "w");
        p.bytes[2] = c;
        wide.push_back(p);
    }
    struct Case {
        std::string what;
        std::vector<u8> section;
        u32 hint;
    };
    std::vector<Case> cases;
    {
        auto s = base();
        // The header words used here are N1 at 0, the set-1 offset at 4, N2 at 12 and the set-2
        // offset at 16. Records start at 20 with kind, sub and length bytes, then the pattern and
        // its NUL-terminated name.
        Put32(s, 0, 70000);
        cases.push_back({"N1 above 65535", s, 0});
    }
    {
        auto s = base();
        Put32(s, 12, 0x10000);
        cases.push_back({"N2 above 65535", s, 0});
    }
    {
        auto s = base();
        Put32(s, 4, static_cast<u32>(s.size()) + 100);
        cases.push_back({"set-1 offset past the end", s, 0});
    }
    {
        auto s = base();
        // In 32-bit arithmetic, adding 16 or more to this offset wraps to a small number, so a
        // bounds check on the wrapped sum would pass.
        Put32(s, 16, 0xFFFFFFF0u);
        cases.push_back({"set-2 offset wraps", s, 0});
    }
    {
        auto s = base();
        s[20 + 2] = 0;
        cases.push_back({"length 0", s, 0});
    }
    {
        auto s = base();
        s[20 + 2] = 250;
        cases.push_back({"pattern runs past the end", s, 0});
    }
    {
        auto s = base();
        s.pop_back();  // the last name loses its NUL
        cases.push_back({"name without NUL", s, 0});
    }
    {
        auto s = base();
        // The set-2 count says 2 but one record is there, so the walk reaches the end of the
        // section while looking for the second.
        Put32(s, 12, 2);
        cases.push_back({"more records than the section holds", s, 0});
    }
    cases.push_back({"shorter than its header", std::vector<u8>(12, 0), 0});
    cases.push_back({"empty set 1", MakeSection({}, good2), 0});
    // Set 1 must arrive grouped by first byte: here A comes back after B. Set 2 has no such rule,
    // as the builder sorts it.
    cases.push_back({"set-1 first byte in two runs", MakeSection({P("AAA", "a"), P("BBB", "b"), P("ACC", "c")}, good2), 0});
    cases.push_back({"256 children below depth 1", MakeSection(wide, good2), 0});
    // The value is 128 short of 2^32, so adding 128 or more bytes of slack overflows the block
    // size.
    cases.push_back({"hint that wraps the block size", base(), 0xFFFFFF80u});
    // This is 16776961, one above the largest hint allowed.
    cases.push_back({"hint above 16 MiB - 256", base(), 16u * 1024 * 1024 - 255});
    cases.push_back({"hint smaller than the arena header", base(), 1000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CStdVir v;
        EXPECT_EQ(CreateFrom(v, c.section, c.hint, nullptr), VL_ERR_AUTOMATON);
        // The instance is still alive at this point, so a failing Create must remove the blocks
        // itself and not leave that to the destructor.
        EXPECT_LT(Segment('s'), 0) << "block s left behind";
        EXPECT_LT(Segment('a'), 0) << "block a left behind";
    }
    // The good section builds, with a hint of exactly what it needs too.
    CStdVir v;
    auto s = base();
    ASSERT_EQ(CreateFrom(v, s, 0, nullptr), 0u);
    const u32 used = v.GetAutomata().GetUsedSize();
    EXPECT_GE(Segment('s'), 0);
    EXPECT_GE(Segment('a'), 0);
    CStdVir hinted;
    // "a" exists and is attached by v: a second build fails and leaves it.
    EXPECT_EQ(CreateFrom(hinted, s, used, nullptr), static_cast<u32>(EEXIST));
    EXPECT_GE(Segment('a'), 0);
    // This instance is the only one attached, so Release makes block a vanish and Detach block s.
    // Both keys must be free before the next instance can create its blocks.
    v.GetAutomata().Release();
    v.Detach();
    EXPECT_LT(Segment('a'), 0);
    EXPECT_LT(Segment('s'), 0);
    ASSERT_EQ(CreateFrom(hinted, s, used, nullptr), 0u);
    // The hint is not the final block size: the slack and 4 more bytes come on top of it.
    EXPECT_EQ(hinted.GetAutomata().GetSize(), used + AC_BLOCK_SLACK + 4);
}

// --- Stale and squatting blocks -------------------------------------------------

TEST_F(PatternDb, PatternTestStaleBlocksAreMadeAgain)
{
    // Blocks of a process that died: trusted, nobody attached, garbage inside.
    for (char letter : {'a', 's'}) {
        // A System V segment outlives its last detach, so after shmdt it stays behind with no one
        // attached, like one from a dead process. The fill makes any reuse of the old content show
        // up in the scans below.
        int id = shmget(Key(letter), 4096, IPC_CREAT | IPC_EXCL | 0644);
        ASSERT_GE(id, 0);
        void* p = shmat(id, nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void*>(-1));
        std::memset(p, 0xA5, 4096);
        shmdt(p);
    }
    const int oldA = Segment('a');
    ASSERT_EQ(Load({P("Wild?1", "W")}, {P("Exact1", "E")}), 0u);
    // A new segment id shows that the old block was removed and made again, not overwritten in
    // place.
    EXPECT_NE(Segment('a'), oldA);
    EXPECT_EQ(Scan("..Exact1.."), IdOf(P("Exact1", "E")));
    EXPECT_EQ(Scan("..Wildq1.."), IdOf(P("Wild?1", "W")));
}

TEST_F(PatternDb, PatternTestSquattersFailTheLoad)
{
    auto section = MakeSection({P("Wild?1", "W")}, {P("Exact1", "E")});
    // An attached block in the way (another process holds it).
    Signal ready, done;
    const key_t key = Key('a');
    pid_t holder = Spawn([&] {
        int id = shmget(key, 65536, IPC_CREAT | IPC_EXCL | 0644);
        if (id < 0 || shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1))
            return 1;
        // The signal comes only after the attach has succeeded, so the parent never tries its
        // build while the block still looks stale. The child then stays attached until it is told
        // to finish.
        ready.Post();
        done.Take();
        return 0;
    });
    ASSERT_EQ(ready.Take(), 'x');
    {
        CStdVir v;
        EXPECT_EQ(CreateFrom(v, section, 0, nullptr), static_cast<u32>(EEXIST));
        // The failure on block a must also take away block s, and the automata must not look half
        // built.
        EXPECT_LT(Segment('s'), 0);
        EXPECT_FALSE(v.GetAutomata().HasTree1());
    }
    done.Post();
    EXPECT_EQ(Wait(holder), 0);
    // The holder is gone: its block is stale now.
    {
        CStdVir v;
        // The instance ends with this scope and its blocks go with it. The exclusive create below
        // depends on that.
        EXPECT_EQ(CreateFrom(v, section, 0, nullptr), 0u);
    }
    // A block that anyone may write is not trusted.
    int id = shmget(Key('a'), 65536, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    {
        CStdVir v;
        // This block has no one attached either, but its mode is 0666 instead of 0644. It is
        // therefore refused with an access error and not replaced as stale.
        EXPECT_EQ(CreateFrom(v, section, 0, nullptr), VL_ERR_ACCESS);
        EXPECT_LT(Segment('s'), 0);
    }
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(PatternDb, PatternTestAttachNeverCreates)
{
    CVirusTestAC ac;
    // A Build without patterns only attaches, so a missing block is an error and none is created.
    EXPECT_EQ(ac.Build(0, nullptr, 0, nullptr, 0), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_LT(Segment('a'), 0);
    CStdVir v;
    EXPECT_EQ(v.Attach(), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_LT(Segment('s'), 0);
    EXPECT_LT(Segment('a'), 0);
    // "s" without "a" (a build that is not finished): the attach answers 2.
    auto section = MakeSection({P("Wild?1", "W")}, {});
    CStdVir b;
    // An empty set 2 is accepted, unlike an empty set 1.
    ASSERT_EQ(CreateFrom(b, section, 0, nullptr), 0u);
    b.GetAutomata().Release();
    ASSERT_LT(Segment('a'), 0);
    CStdVir r;
    EXPECT_EQ(r.Attach(), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_LT(Segment('a'), 0);
}

// --- Relocation -------------------------------------------------------------------

const std::vector<Pat>& RelocSet1()
{
    static const std::vector<Pat> s = {P("AB1?yZ", "W.1"), P("AB2qqq", "W.2"), P("BCDX", "W.3"), P("C\x90\x90X", "W.4")};
    return s;
}
const std::vector<Pat>& RelocSet2()
{
    // ABCDE and BCDFG overlap, so data such as ABCDFG leaves the first pattern at F and must still
    // complete the second. ABCD has mask 0x80 and is not accepted by the scans of Results, which
    // request 0x03.
    static const std::vector<Pat> s = {P("ABCDE", "E.1"), P("BCDFG", "E.2"), P("XYZW", "E.3"), P("ABCD", "E.4", 0x80)};
    return s;
}
std::vector<std::string> RelocData()
{
    // The 0x90 runs differ in length from the patterns on purpose: AB1?yZ must match across three
    // inserted bytes, and the pattern with two 0x90 bytes between C and X must match a run of
    // twenty.
    return {"..ABCDE..", "..ABCDFG..", "xxBCDFGxx", "..AB1x" + N(3) + "yZ..", "..AB2qqq..", "..XYZW..",
            "..AB1x" + N(20) + "yZ..", "nothing", "..ABCDBCDFG", "ABC" + N(20) + "X", "ABCDz"};
}

// Gives one line of hex per data item, in input order, with 0 for a miss. Whole runs can then be
// compared as strings across instances and processes, and a line number leads back to its data
// item.
std::string Results(CStdVir& v, const std::vector<std::string>& data)
{
    std::ostringstream out;
    for (const std::string& d : data) {
        CGenericFile f;
        f.AttachBuffer(reinterpret_cast<u8*>(const_cast<char*>(d.data())), static_cast<u32>(d.size()));
        f.Map();
        u32 id = 0;
        v.Test(&f, d.size(), 0, &id);
        out << std::hex << id << "\n";
    }
    return out.str();
}

TEST_F(PatternDb, PatternTestRelocationInASecondAttach)
{
    ASSERT_EQ(Load(RelocSet1(), RelocSet2()), 0u);
    CStdVir second;
    ASSERT_EQ(second.Attach(), 0);
    const u8* a1 = reader_->GetAutomata().GetArenaBase();
    const u8* a2 = second.GetAutomata().GetArenaBase();
    const u8* a0 = builder_->GetAutomata().GetArenaBase();
    EXPECT_NE(a1, a0);
    EXPECT_NE(a2, a1);
    // In the mapping where the automata were built, the stored addresses hold as they are, so diff
    // is 0. A view at another address needs a nonzero diff to correct them.
    EXPECT_EQ(builder_->GetAutomata().GetContext1().diff, 0u);
    EXPECT_NE(reader_->GetAutomata().GetContext1().diff, 0u);
    const std::string want = Results(*reader_, RelocData());
    EXPECT_EQ(Results(second, RelocData()), want);
    EXPECT_NE(want.find(std::to_string(0)), std::string::npos);
    // Each data line finds what the patterns say.
    std::istringstream in(want);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    auto hex = [](u32 v) {
        std::ostringstream o;
        o << std::hex << v;
        return o.str();
    };
    EXPECT_EQ(lines[0], hex(IdOf(RelocSet2()[0])));
    EXPECT_EQ(lines[2], hex(IdOf(RelocSet2()[1])));
    EXPECT_EQ(lines[3], hex(IdOf(RelocSet1()[0])));
    EXPECT_EQ(lines[7], "0");
    EXPECT_EQ(lines[9], hex(IdOf(RelocSet1()[3])));
    // Deleting the first attacher leaves the second working.
    reader_.reset();
    EXPECT_EQ(Results(second, RelocData()), want);
}

TEST_F(PatternDb, PatternTestBuiltBlocksAreReadOnlyInTheBuilderToo)
{
    ASSERT_EQ(Load(RelocSet1(), RelocSet2()), 0u);
    // Without this attach the builder has no information tables and would report 0 for every data
    // item.
    ASSERT_EQ(builder_->Attach(), 0);  // the builder scans through its own view
    const std::string want = Results(*reader_, RelocData());
    for (CStdVir* v : {builder_.get(), reader_.get()}) {
        SCOPED_TRACE(v == builder_.get() ? "builder" : "attacher");
        EXPECT_FALSE(v->IsWritable());
        EXPECT_FALSE(v->GetAutomata().IsWritable());
        // The mapping itself is shared and read-only, so a stray write to a block faults instead
        // of changing it for the other processes.
        EXPECT_EQ(MapsPerms(v->GetData()), "r--s");
        EXPECT_EQ(MapsPerms(v->GetAutomata().GetData()), "r--s");
        // The protected automata still scan.
        EXPECT_EQ(Results(*v, RelocData()), want);
    }
}

TEST_F(PatternDb, PatternTestRelocationInAForkedAndAnExecdProcess)
{
    ASSERT_EQ(Load(RelocSet1(), RelocSet2()), 0u);
    const std::string want = Results(*reader_, RelocData());
    const std::string out = dir_ / "child.txt";
    // A forked child attaches anew (its own view at another address).
    EXPECT_EQ(RunChild([&] {
                  CStdVir v;
                  if (v.Attach() != 0)
                      return 1;
                  // The temporary stream is closed at the end of this statement, so the file is
                  // complete before the child ends.
                  std::ofstream(out) << Results(v, RelocData());
                  return 0;
              }),
              0);
    std::ifstream f1(out);
    std::stringstream got1;
    got1 << f1.rdbuf();
    EXPECT_EQ(got1.str(), want);
    // An exec'd process of this test binary, in this IPC namespace.
    unlink(out.c_str());
    // The path uses this process's number because /proc/self/exe would name whichever process
    // opens it, here the shell. The child exits with 0 even if it skips its test, so the output
    // file, removed just above, is the real proof that it scanned.
    const std::string cmd = "PATTERN_ATTACH_DIR='" + dir_.path() + "' PATTERN_ATTACH_OUT='" + out +
                            "' /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=PatternAttachChild.ScanInThisProcess >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream f2(out);
    std::stringstream got2;
    got2 << f2.rdbuf();
    EXPECT_EQ(got2.str(), want);
}

// Runs only when started by the test above.
TEST(PatternAttachChild, ScanInThisProcess)
{
    const char* dir = getenv("PATTERN_ATTACH_DIR");
    const char* out = getenv("PATTERN_ATTACH_OUT");
    if (!dir || !out)
        GTEST_SKIP() << "started only by PatternTestRelocationInAForkedAndAnExecdProcess";
    // The parent's directory yields the same block keys. The parent waits in system() meanwhile,
    // so its blocks stay attached.
    EngineScope engine(dir);
    ASSERT_TRUE(engine.ok());
    CStdVir v;
    ASSERT_EQ(v.Attach(), 0);
    std::ofstream(out) << Results(v, RelocData());
}

// --- File objects ---------------------------------------------------------------

TEST_F(PatternDb, PatternTestFilesMatchesAcrossTheWindowEndOfASparseEightMegabyteFile)
{
    const std::vector<Pat> set2 = {P("NEAR-THE-END-0123456", "Near"), P("SECOND-WINDOW", "Second"),
                                   P("CROSSING-FROM-FORTY-BYTES-BEFORE-THE-END-OF-IT", "Cross")};
    ASSERT_EQ(Load({P("zzzz", "z")}, set2), 0u);
    const u64 window = 60ull * OsGetMapGranularity();
    const std::string path = dir_ / "sparse.bin";
    auto make = [&](std::vector<std::pair<u64, std::string>> parts) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The truncating open drops what an earlier call wrote, and this extends the file with
        // zeros. Only the parts of the current call can match.
        ASSERT_EQ(ftruncate(fd, 8u << 20), 0);
        for (auto& p : parts)
            ASSERT_EQ(pwrite(fd, p.second.data(), p.second.size(), static_cast<off_t>(p.first)),
                      static_cast<ssize_t>(p.second.size()));
        close(fd);
    };
    auto scan = [&]() {
        CGenericFile f(path.c_str(), false, false, false);
        // The lambda returns a value, so the fatal ASSERT macros cannot be used here.
        EXPECT_TRUE(f.Map());
        u32 id = 0;
        reader_->Test(&f, f.GetSize(), 0, &id);
        return id;
    };
    // The pattern is 20 bytes long, so it ends exactly at the window's end.
    make({{window - 20, "NEAR-THE-END-0123456"}});
    EXPECT_EQ(scan(), IdOf(set2[0]));
    // Of the 46 pattern bytes, 40 lie before the window's end and 6 after it, so the match state
    // must survive the move of the window.
    make({{window - 40, "CROSSING-FROM-FORTY-BYTES-BEFORE-THE-END-OF-IT"}});
    EXPECT_EQ(scan(), IdOf(set2[2])) << "a match that starts 40 bytes before the window's end";
    // The 13 bytes of SECOND-WINDOW are the last ones of the file. The earlier match must still be
    // the one reported.
    make({{window - 40, "CROSSING-FROM-FORTY-BYTES-BEFORE-THE-END-OF-IT"}, {(8u << 20) - 13, "SECOND-WINDOW"}});
    EXPECT_EQ(scan(), IdOf(set2[2])) << "the first match of set 2 wins";
    make({{(8u << 20) - 13, "SECOND-WINDOW"}});
    EXPECT_EQ(scan(), IdOf(set2[1]));
}

TEST_F(PatternDb, PatternTestFilesTailAreaOfASevenHundredKilobyteProgram)
{
    const std::vector<Pat> set2 = {P("TAIL-PAT-1", "Tail", 0x02)};
    ASSERT_EQ(Load({P("zzzz", "z")}, set2), 0u);
    std::string data(700000, '\0');
    data[0] = 'M';
    data[1] = 'Z';
    data.replace(699990, 10, "TAIL-PAT-1");
    const std::string path = dir_ / "prog.exe";
    WriteFile(path, data);
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_TRUE(f.Map());
    // 392800 is 700000 minus 307200, so the tested length reaches exactly to the end of the file.
    // The pattern fills its last 10 bytes, at 307190 from here.
    ASSERT_TRUE(f.SeekTo(392800));
    // The seek did not move the window, so Test has to start from the current position and not
    // from the start of the window.
    EXPECT_EQ(f.GetWindowStart(), 0u);
    u32 id = 0;
    EXPECT_EQ(reader_->Test(&f, 307200, FILE_CLASS_EXE, &id), 0u);
    EXPECT_EQ(id, IdOf(set2[0]));
}

}  // namespace
