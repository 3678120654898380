// The database object set: the build in the first process, the roles of
// the sets, the content test's order and flags, the set-locked queries, a
// failing database, and a second process that attaches to the first one's
// database (also while the first one builds).
#include <sys/shm.h>

#include "dbset/dbset_fixture.h"
#include "macro_vir.h"
#include "os_sync.h"
#include "shared_object.h"
#include "vl_path.h"
#include "vps_reader.h"

using namespace dbset_test;

namespace {

class ObjectSet : public DbSetTest {
protected:
    CVpsObjectSet* Open()
    {
        CVpsObjectSet* set = nullptr;
        EXPECT_EQ(VpsOpenSet(nullptr, &set, nullptr), 0);
        return set;
    }
    std::string NameOf(CVpsObjectSet* set, u32 id)
    {
        if (id == 0)
            return "-";
        VirusInfoRecord record;
        if (VpsGetVirusDetails(set, id, &record) != 0)
            return "?";
        return std::string(record.name, strnlen(record.name, sizeof record.name));
    }
    std::string Result(CVpsObjectSet* set, const std::string& file, u32 flags = 0)
    {
        const TestResult r = TestPath(set, db_->sample(file), flags);
        if (r.code != 0 && r.id == 0)
            return "!" + std::to_string(r.code);
        return NameOf(set, r.id);
    }
};

// The directory entry of a section set to size 0: the section is absent.
std::string WithoutSection(const std::string& database, u32 index)
{
    std::string data = database;
    const size_t at = VPS_OFF_DIRECTORY + 8 * index + 4;
    if (data.size() >= at + 4)
        memset(&data[at], 0, 4);
    return data;
}

TEST_F(ObjectSet, BuilderMakesEveryBlockSeenFromOutside)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = Open();
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(VpsHasLoaderSet());
    EXPECT_TRUE(VpsReloadThreadRunning(nullptr));
    EXPECT_EQ(VpsGetPrimarySet(), set);

    // python3-sysv-ipc: all fourteen segments, none writable by others.
    std::istringstream segs(db_->Tool(""));
    std::string count;
    std::getline(segs, count);
    EXPECT_EQ(count, "14");
    std::string line;
    while (std::getline(segs, line)) {
        std::istringstream fields(line);
        std::string letter, mode;
        fields >> letter >> mode;
        EXPECT_EQ(mode, "644") << line;
    }
    // "l" carries the identity of the file it was built from.
    EXPECT_EQ(db_->Tool("--loaded"), db_->Tool("--identity"));
    EXPECT_NE(db_->Tool("--loaded").find(" 00040102 full-v1"), std::string::npos);

    TestResult r = TestPath(set, db_->sample("eicar.com"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.id, kEicarId);
    r = TestPath(set, db_->sample("clean.txt"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(VpsReleaseSet(set), 0);
    EXPECT_EQ(VpsGetPrimarySet(), nullptr);
    EXPECT_TRUE(VpsOnlyLoaderSetLeft());
}

// Every sample against the list make_samples.py writes. Pass B of the
// polymorphic test runs on a plain object only when every kind is asked
// for, and the version-2 sample is not in full-v1.
TEST_F(ObjectSet, EverySampleAsExpected)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = Open();
    ASSERT_NE(set, nullptr);
    std::istringstream expected(ReadAll(db_->sample("expected.txt")));
    std::string file, want;
    int n = 0;
    while (expected >> file >> want) {
        const u32 flags = file == "poly-b.bin" ? SCAN_F_ALL_PATTERNS : 0;
        if (file == "v2only.bin")
            want = "-";
        EXPECT_EQ(Result(set, file, flags), want) << file;
        ++n;
    }
    EXPECT_GT(n, 10);
    VpsReleaseSet(set);
}

// Which tests run under 0x100000 and 0x200000, and whose result counts.
TEST_F(ObjectSet, FlagTable)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = Open();
    ASSERT_NE(set, nullptr);
    struct Case {
        u32 flags;
        const char* file;
        const char* want;
    };
    const Case cases[] = {
        {0, "eicar.com", "EICAR-Test-File"},
        {0, "macro.doc", "VlTest.Macro.Ole"},
        {0, "poly-a.com", "VlTest.Poly.Entry"},
        {0, "poly-err.com", "!42101"},
        // Only the pattern test.
        {SCAN_F_NO_MACRO_POLY, "eicar.com", "EICAR-Test-File"},
        {SCAN_F_NO_MACRO_POLY, "macro.doc", "-"},
        {SCAN_F_NO_MACRO_POLY, "poly-a.com", "-"},
        {SCAN_F_NO_MACRO_POLY, "poly-err.com", "-"},
        // The macro and polymorphic tests, not the pattern test.
        {SCAN_F_NO_STANDARD, "eicar.com", "-"},
        {SCAN_F_NO_STANDARD, "macro.doc", "VlTest.Macro.Ole"},
        {SCAN_F_NO_STANDARD, "poly-a.com", "VlTest.Poly.Entry"},
        {SCAN_F_NO_STANDARD, "poly-err.com", "!42101"},
        // Nothing runs: 0 and no identifier.
        {SCAN_F_NO_MACRO_POLY | SCAN_F_NO_STANDARD, "eicar.com", "-"},
        {SCAN_F_NO_MACRO_POLY | SCAN_F_NO_STANDARD, "macro.doc", "-"},
        {SCAN_F_NO_MACRO_POLY | SCAN_F_NO_STANDARD, "poly-err.com", "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Result(set, c.file, c.flags), c.want) << c.file << " flags 0x" << std::hex << c.flags;
    VpsReleaseSet(set);
}

// The position of a mapped object is where it was after each test; an
// object that the test had to map is unmapped again.
TEST_F(ObjectSet, TestKeepsThePositionAndTheMapping)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = Open();
    ASSERT_NE(set, nullptr);
    for (const char* file : {"poly-a.com", "macro.doc", "eicar.com"}) {
        CFMap map;
        ASSERT_EQ(map.Reset(CStr(db_->sample(file).c_str())), 0);
        ASSERT_EQ(map.Open(false, false, false, true, 0), 0);
        ASSERT_TRUE(map.Map());
        ASSERT_TRUE(map.SeekTo(5));
        u32 id = 0;
        TestFile(set, map, map.GetSize() - 5, 0, &id);
        EXPECT_EQ(map.GetPosition(), 5u) << file;
        EXPECT_TRUE(map.IsMapped());
        map.Unmap();
        TestFile(set, map, map.GetSize(), 0, &id);
        EXPECT_FALSE(map.IsMapped()) << file;
        map.Close();
    }
    VpsReleaseSet(set);
}

// The primary set owns all objects; later sets make their own per-instance
// objects and borrow the rest; the primary set stays until the last release.
TEST_F(ObjectSet, RolesAndThePrimarySetsLife)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* a = Open();
    CVpsObjectSet* b = Open();
    CVpsObjectSet* c = Open();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(VpsGetPrimarySet(), a);
    EXPECT_TRUE(a->GetOwnsAll());
    EXPECT_FALSE(b->GetOwnsAll());
    const bool perInstance[VPS_SLOT_COUNT] = {false, true, true, false, true, true, true,
                                              true,  true, false, true, false, false};
    for (u32 slot = 0; slot < VPS_SLOT_COUNT; ++slot) {
        EXPECT_TRUE(a->OwnsSlot(slot)) << slot;
        EXPECT_EQ(b->OwnsSlot(slot), perInstance[slot]) << slot;
        if (perInstance[slot])
            EXPECT_NE(b->GetObject(slot), a->GetObject(slot)) << slot;
        else
            EXPECT_EQ(b->GetObject(slot), a->GetObject(slot)) << slot;
    }
    EXPECT_EQ(VpsGetOpenCount(), 3u);
    EXPECT_EQ(VpsGetSetCount(), 4u);  // the loader set too

    // Settings records change one set's own copy only.
    CStr value;
    ASSERT_EQ(VpsSetIniRecord(b, CStr("Greeting"), CStr("changed")), 0);
    ASSERT_EQ(VpsGetIniRecord(b, CStr("Greeting"), value), 0);
    EXPECT_EQ(value, "changed");
    ASSERT_EQ(VpsGetIniRecord(c, CStr("Greeting"), value), 0);
    EXPECT_EQ(value, "hello = world");

    EXPECT_EQ(VpsReleaseSet(a), 0);
    EXPECT_EQ(VpsGetPrimarySet(), a) << "released first, but b and c borrow from it";
    EXPECT_EQ(TestPath(b, db_->sample("eicar.com")).id, kEicarId);
    EXPECT_EQ(VpsReleaseSet(c), 0);
    EXPECT_EQ(TestPath(b, db_->sample("eicar.com")).id, kEicarId);
    EXPECT_FALSE(VpsOnlyLoaderSetLeft());
    EXPECT_EQ(VpsReleaseSet(b), 0);
    EXPECT_EQ(VpsGetPrimarySet(), nullptr);
    EXPECT_EQ(VpsGetSetCount(), 1u);
    EXPECT_TRUE(VpsOnlyLoaderSetLeft());
    EXPECT_EQ(VpsReleaseSet(nullptr), 0);
}

// A second load in the process that built the database finds "l" and only
// attaches: nothing is built again.
TEST_F(ObjectSet, SecondLoadInTheBuilderOnlyAttaches)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* a = Open();
    const int s = db_->Segment('s'), l = db_->Segment('l');
    ASSERT_GE(s, 0);
    const u32 sets = VpsGetSetCount();
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* b = Open();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(db_->Segment('s'), s);
    EXPECT_EQ(db_->Segment('l'), l);
    EXPECT_EQ(VpsGetSetCount(), sets + 1) << "no second loader set";
    EXPECT_EQ(TestPath(b, db_->sample("eicar.com")).id, kEicarId);
    VpsReleaseSet(b);
    VpsReleaseSet(a);
}

// The set-locked queries behind the vlscan exports, and the extra words
// the build writes from "v" and "u".
TEST_F(ObjectSet, Queries)
{
    InProcessEngine engine(*db_);
    ASSERT_EQ(LoadVps(), 0);
    CVpsObjectSet* set = Open();
    ASSERT_NE(set, nullptr);
    u32 id = 0;
    ASSERT_EQ(VpsGetVirusID(set, CStr("eicar-test-file"), &id), 0);
    EXPECT_EQ(id, kEicarId);
    EXPECT_EQ(VpsGetVirusID(set, CStr("No.Such.Name"), &id), static_cast<int>(VL_ERR_NO_ENTRY));
    VirusInfoRecord record;
    ASSERT_EQ(VpsGetVirusDetails(set, kEicarId, &record), 0);
    EXPECT_STREQ(record.name, "EICAR-Test-File");
    EXPECT_NE(record.extra & 0x80000000u, 0u) << "\"u\" holds a link for EICAR";
    CStr text;
    ASSERT_EQ(VpsGetVirusDescription(set, kEicarId, false, text), 0);
    EXPECT_EQ(text, "The EICAR anti-virus test file.");
    ASSERT_EQ(VpsGetVirusURL(set, kEicarId, false, text), 0);
    EXPECT_EQ(text, "https://velto.example/help/eicar");
    const u32 wild = IdOf(set, "VlTest.Wild.A");
    ASSERT_NE(wild, 0u);
    u32 flags = 0;
    ASSERT_EQ(VpsGetVirusFlags(set, wild, false, &flags), 0);
    EXPECT_EQ(flags, 4096u);
    ASSERT_EQ(VpsGetVirusDetails(set, wild, &record), 0);
    EXPECT_EQ(record.extra, 4096u);
    EXPECT_EQ(VpsGetVirusFlags(set, 0x12345678, false, &flags), static_cast<int>(VL_ERR_NO_ENTRY));
    u32 count = 0;
    ASSERT_EQ(VpsGetVirusCount(set, &count), 0);
    ASSERT_GT(count, 5u);
    std::vector<VirusInfoRecord> all(count);
    EXPECT_EQ(VpsGetViruses(set, all.data(), count), 0);
    EXPECT_EQ(VpsGetViruses(set, all.data(), count - 1), static_cast<int>(VL_ERR_BUFFER_SMALL));
    CStr path;
    ASSERT_EQ(VpsGetExternModuleName(set, CStr("notes.txt"), path), 0);
    EXPECT_EQ(access(path.GetText(), R_OK), 0) << path.GetText();
    u32 size = 0;
    EXPECT_NE(VpsGetFileIdTable(set, &size), nullptr);
    EXPECT_GT(size, 4u);
    const char* listF = static_cast<const char*>(VpsGetFileTypesF(set));
    ASSERT_NE(listF, nullptr);
    EXPECT_STREQ(listF, "COM");
    EXPECT_STREQ(static_cast<const char*>(VpsGetFileTypesT(set)), "TXT");
    EXPECT_EQ(VpsGetVirusCount(nullptr, &count), static_cast<int>(VL_ERR_INVALID));
    VpsReleaseSet(set);
}

// A file that reads and splits but whose Create pass fails: its code, and
// nothing is left behind (no blocks, no loader set, no reload thread).
TEST_F(ObjectSet, FailingCreateLeavesNothing)
{
    CopyInPlace(WithoutSection(DbDir::Database("full-v1"), 2), db_->file());
    InProcessEngine engine(*db_);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(LoadVps(), static_cast<int>(VL_ERR_NO_MEMORY));
        EXPECT_EQ(db_->SegmentCount(), 0u);
        EXPECT_LT(db_->Segment('l'), 0);
        EXPECT_FALSE(VpsHasLoaderSet());
        EXPECT_FALSE(VpsReloadThreadRunning(nullptr));
        EXPECT_EQ(CMacroVir::GetInstanceCount(), 0u);
        EXPECT_EQ(VpsGetSetCount(), 0u);
    }
    CVpsObjectSet* set = nullptr;
    EXPECT_NE(VpsOpenSet(nullptr, &set, nullptr), 0);
    EXPECT_EQ(set, nullptr);
}

// Files the reader refuses answer its code; the reload thread stays, since
// nothing was created.
TEST_F(ObjectSet, UnreadableFileAnswersTheReadersCode)
{
    const std::string good = DbDir::Database("full-v1");
    struct Case {
        std::string data;
        int code;
    };
    std::string flipped = good;
    flipped[VPS_HEADER_SIZE + 2] ^= 0x55;  // inside the zlib stream
    const Case cases[] = {
        {good.substr(0, 600), static_cast<int>(VL_ERR_DB_CORRUPT)},
        {good.substr(0, good.size() / 2), static_cast<int>(VL_ERR_DB_CORRUPT)},
        {flipped, static_cast<int>(VL_ERR_DB_CORRUPT)},
    };
    InProcessEngine engine(*db_);
    for (const Case& c : cases) {
        CopyInPlace(c.data, db_->file());
        EXPECT_EQ(LoadVps(), c.code);
        EXPECT_EQ(db_->SegmentCount(), 0u);
        EXPECT_TRUE(VpsReloadThreadRunning(nullptr));
    }
}

// Two processes: the first builds and holds, the second attaches; both
// appear at the segments, the second creates nothing.
TEST_F(ObjectSet, SecondProcessAttaches)
{
    auto holder = Probe(*db_, {"hold", "60"});
    ASSERT_EQ(holder->Line(), "ready 0x00040102 full-v1");
    auto second = Probe(*db_, {"hold", "60"});
    ASSERT_EQ(second->Line(), "ready 0x00040102 full-v1");
    EXPECT_EQ(second->Ask("test " + db_->sample("eicar.com")), "EICAR-Test-File 9AF0923D");
    EXPECT_EQ(second->Ask("sets"), "sets 1 open 1 loader 0 thread 1");
    EXPECT_EQ(holder->Ask("sets"), "sets 2 open 1 loader 1 thread 1");

    const int s = db_->Segment('s');
    ASSERT_GE(s, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(s, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_cpid, holder->pid());
    // The builder's loader and primary set, and the second process's set.
    EXPECT_EQ(ds.shm_nattch, 3u);
    char sysv[32];
    snprintf(sysv, sizeof sysv, "SYSV%08x", static_cast<unsigned>(db_->Key('s')));
    for (pid_t pid : {holder->pid(), second->pid()}) {
        EXPECT_NE(ReadAll("/proc/" + std::to_string(pid) + "/maps").find(sysv), std::string::npos)
            << "process " << pid << " has no view of \"s\"";
    }
    // ipcs agrees: "s" with its attach count, mode 644.
    char keyHex[16];
    snprintf(keyHex, sizeof keyHex, "0x%08x", static_cast<unsigned>(db_->Key('s')));
    const std::string ipcs = Shell("ipcs -m");
    const size_t at = ipcs.find(keyHex);
    ASSERT_NE(at, std::string::npos) << ipcs;
    std::istringstream row(ipcs.substr(at, ipcs.find('\n', at) - at));
    std::string key, shmid, owner, perms, bytes, nattch;
    row >> key >> shmid >> owner >> perms >> bytes >> nattch;
    EXPECT_EQ(perms, "644");
    EXPECT_EQ(nattch, "3");

    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(holder->Wait(), 0);
    EXPECT_TRUE(WaitFor([&] { return db_->KeysFree(); }, 5)) << "the builder's exit leaves objects behind";
}

// A process that comes while another one builds waits for "P" and then
// attaches the finished database; it builds nothing itself.
TEST_F(ObjectSet, AttachDuringAnotherBuildWaits)
{
    InProcessEngine engine(*db_);
    CStr name;
    ASSERT_EQ(MakeSyncObjectName(name, CStr("P"), true), 0);
    OsEventHandle p = 0;
    ASSERT_EQ(OsCreateEvent(name.GetText(), &p, true, false), 0);
    ASSERT_EQ(OsWaitEvent(p, OS_INFINITE), 0);  // held by this process

    auto second = Probe(*db_, {"hold", "60"});
    EXPECT_EQ(second->Line(1.0), "<timeout>");
    EXPECT_EQ(db_->SegmentCount(), 0u);

    // The build, done by hand while "P" is held.
    u8* image = nullptr;
    u32 length = 0;
    ASSERT_EQ(ReadVpsFile(db_->file().c_str(), &image, &length), 0);
    VpsSections sections;
    ASSERT_EQ(VpsSplitImage(image, length, &sections), 0);
    VpsFreeImage(image, length);
    VpsFileIdentity identity;
    ASSERT_EQ(VpsReadFileIdentity(db_->file().c_str(), &identity), 0);
    CVpsObjectSet* loader = new CVpsObjectSet(nullptr, true);
    ASSERT_EQ(loader->CreateAll(sections, identity), 0);
    VpsFreeSections(&sections);
    EXPECT_EQ(db_->SegmentCount(), 14u);
    EXPECT_EQ(second->Line(1.0), "<timeout>") << "attached while \"P\" was still held";

    ASSERT_EQ(OsSetEvent(p), 0);
    EXPECT_EQ(second->Line(), "ready 0x00040102 full-v1");
    EXPECT_EQ(second->Ask("test " + db_->sample("eicar.com")), "EICAR-Test-File 9AF0923D");
    for (const char* letter = kLetters; *letter; ++letter) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(db_->Segment(*letter), IPC_STAT, &ds), 0) << *letter;
        EXPECT_EQ(ds.shm_cpid, getpid()) << "\"" << *letter << "\" was not built here";
    }
    EXPECT_EQ(second->Wait(), 0);
    OsCloseEvent(p);
    delete loader;
    EXPECT_EQ(db_->SegmentCount(), 0u);
}

}  // namespace
