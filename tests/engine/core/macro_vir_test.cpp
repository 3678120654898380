// Macro-virus test over the carried test engine module (tests/data/linker):
// the name listing at build time, scans and repairs through the module,
// several instances over one linked module, damaged module tables, and
// blocks that someone else planted.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_file.h"
#include "ipc_fixture.h"
#include "macro_vir.h"
#include "module_linker.h"
#include "virus_names.h"

namespace {

using velto_test::EngineScope;
using velto_test::ScratchDir;

// A missing file gives an empty vector, which SetUp catches by asking for more than the four bytes
// of the count word.
std::vector<u8> ReadFixture(const std::string& name)
{
    std::ifstream f(std::string(VL_LINKER_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The markers are 16 characters long and contain capitals, so the lower-case filler of Fill()
// cannot produce one by chance.
const char kHit[] = "VLLINK-MACRO-HIT";
const char kLong[] = "VLLINK-MACRO-LNG";
const char kErr[] = "VLLINK-MACRO-ERR";
const char kHitName[] = "VlLink.Macro.Hit";
// Forty characters, longer than the 29 the engine keeps of a name, to test the cut.
const char kLongName[] = "VlLink.Macro.Long.Name.Of.Forty.Chars.40";

// A writable memory object holding size bytes of filler with text at offset.
void Fill(CGenericFile& file, u32 size, const char* text, u32 offset)
{
    // A failed assertion leaves this helper but not the test. The text is copied without its
    // closing zero, and offset plus its length must stay within size.
    ASSERT_EQ(file.OpenMemory(size), 0);
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>('a' + i % 23);
    if (text)
        memcpy(bytes.data() + offset, text, strlen(text));
    u32 n = size;
    ASSERT_TRUE(file.Write(bytes.data(), &n));
    // The write leaves the position at the end, so it is set back for whoever reads next.
    file.SeekTo(0);
}

// Moves the file's position. A read that comes up short shortens the result, so a comparison with
// the full text fails instead of matching zero bytes.
std::string Bytes(CGenericFile& file, u32 offset, u32 length)
{
    std::string out(length, '\0');
    file.SeekTo(offset);
    u32 n = length;
    file.Read(reinterpret_cast<u8*>(&out[0]), &n);
    out.resize(n);
    return out;
}

// No carried module is listed ("*runtime" may stay: it is built in).
bool NoCarriedModule()
{
    for (VlModuleDescriptor* m = ModuleListHead(); m; m = m->next) {
        if (m != ModuleRuntime())
            return false;
    }
    return true;
}

// Builds the record a test expects, mainly for its id. The extra word is 0 for names from the
// listing and 1 for names reported by a scan.
VirusInfoRecord Record(u8 type, u8 subtype, const char* name, u32 extra)
{
    VirusInfoRecord r;
    VirusRecordFill(&r, type, subtype, name, extra);
    return r;
}

// Gives each test its own database directory, an engine scope over it, the good module table and
// an empty name table. Tests must let go of their CMacroVir objects before TearDown, which checks
// that no instance and no engine module is left.
class MacroTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        // The key file has to exist before a block can be made, as ftok derives the key from it.
        // Its mode matters too: a group-writable file is refused.
        velto_test::WriteFile(dir_ / "400.vps", "key file\n", 0644);
        engine_ = std::make_unique<EngineScope>(dir_.path());
        ASSERT_TRUE(engine_->ok());
        table_ = ReadFixture("m_good.bin");
        ASSERT_GT(table_.size(), 4u);
        // Points into table_ without a copy, so table_ must stay unchanged while the section is in
        // use.
        section_ = {table_.data(), static_cast<u32>(table_.size())};
        VirusNameMap empty;
        ASSERT_EQ(names_.Create(nullptr, 0, &empty), 0);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, and then there is nothing to check or
        // detach.
        if (!engine_)
            return;
        EXPECT_EQ(CMacroVir::GetInstanceCount(), 0u);
        EXPECT_EQ(ModuleFind("*engine"), nullptr);
        names_.Detach();
        engine_.reset();
    }
    // Returns the object even if the build failed, with the failure recorded. Without a map no
    // names are collected.
    std::unique_ptr<CMacroVir> Built(VirusNameMap* map = nullptr)
    {
        auto m = std::make_unique<CMacroVir>();
        EXPECT_EQ(m->Create(&section_, section_.size, map), 0);
        return m;
    }

    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
    std::vector<u8> table_;
    VpsSection section_{nullptr, 0};
    CVirusNames names_;
};

TEST_F(MacroTest, CreateListsTheModulesNames)
{
    VirusNameMap map;
    auto m = Built(&map);
    EXPECT_EQ(CMacroVir::GetInstanceCount(), 1u);
    ASSERT_NE(m->GetScanRecord(), nullptr);
    EXPECT_NE(m->GetScanRecord()->thread, 0u);

    const VirusInfoRecord hit = Record(0x10, 1, kHitName, 0);
    // The expected record is made from the first 29 characters, because the id has to be that of
    // the shortened name.
    const VirusInfoRecord cut = Record(0x10, 2, std::string(kLongName, 29).c_str(), 0);
    ASSERT_EQ(map.GetCount(), 2u) << "the listing run must not reach a file";
    ASSERT_EQ(map.Entries().count(VirusRecordId(hit)), 1u);
    ASSERT_EQ(map.Entries().count(VirusRecordId(cut)), 1u);
    EXPECT_STREQ(map.Entries().at(VirusRecordId(cut)).name, std::string(kLongName, 29).c_str());
    // The listing works on a file of its own, which must not stay the current one afterwards.
    EXPECT_EQ(ModuleGetCurrentFile(), nullptr);
}

TEST_F(MacroTest, ScanReportsWhatTheModuleFinds)
{
    auto m = Built();
    struct Case {
        const char* text;
        u32 offset;
        int answer;
        const char* name;  // null: nothing found
        u8 subtype;
    } cases[] = {
        {kHit, 100, 0, kHitName, 1},
        {kHit, 4090, 0, kHitName, 1},  // across the module's read chunks
        {kLong, 7000, 0, "VlLink.Macro.Long.Name.Of.For", 2},
        {kErr, 10, VL_ERR_MACRO_ENGINE, nullptr, 0},
        {nullptr, 0, 0, nullptr, 0},  // clean: reading to the end is no error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "clean");
        CGenericFile file;
        Fill(file, 9000, c.text, c.offset);
        // A start value that is no valid answer, so a scan that finds nothing has to write the 0
        // itself.
        u32 id = 0xDEAD;
        EXPECT_EQ(m->Scan(&names_, &file, file.GetSize(), 0, &id), c.answer);
        EXPECT_EQ(ModuleGetCurrentFile(), nullptr);
        if (!c.name) {
            EXPECT_EQ(id, 0u);
            continue;
        }
        // The module destroys its copy of the name once the callback
        // returned: the engine kept its own, cut to 29 characters.
        const VirusInfoRecord expected = Record(0x10, c.subtype, c.name, 1);
        EXPECT_EQ(id, VirusRecordId(expected));
        VirusInfoRecord got;
        ASSERT_EQ(names_.GetName(id, &got), 0) << "the reported name reaches the name table";
        EXPECT_STREQ(got.name, c.name);
        // The type is in the low byte and the subtype above it: 0x10 with subtype 1 gives 0x110,
        // with subtype 2 it gives 0x210.
        EXPECT_EQ(got.typeWord, 0x10 | c.subtype << 8);
    }
    // Without a name table the answer is the same.
    CGenericFile file;
    Fill(file, 200, kHit, 0);
    u32 id = 0;
    EXPECT_EQ(m->Scan(nullptr, &file, 200, 0, &id), 0);
    EXPECT_EQ(id, VirusRecordId(Record(0x10, 1, kHitName, 1)));
}

TEST_F(MacroTest, RepairHandsTheModeToTheModule)
{
    auto m = Built();
    // Mode 0x8000 needs option bit 2 together with flag 0x1000 and goes before 0x4000, which comes
    // from option bit 1. So options 3 give 0x8000 with the flag and 0x4000 without it, while the
    // flag without options gives 0.
    struct Case {
        u32 options;
        u32 flags;
        u32 mode;
    } cases[] = {
        {2, 0, 0}, {3, 0x1000, 0x8000}, {1, 0, 0x4000}, {3, 0, 0x4000}, {2, 0x1000, 0x8000}, {0, 0x1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << " flags " << c.flags);
        EXPECT_EQ(CMacroVir::RepairMode(c.options, &c.flags), c.mode);
        CGenericFile file;
        Fill(file, 3000, kHit, 1000);
        // The "repaired" code is the success answer here, not 0.
        EXPECT_EQ(m->Repair(&file, c.options, 0, &c.flags), static_cast<int>(VL_ERR_REPAIRED));
        // The module writes the mode it received behind its 16-character mark, which makes 20
        // bytes to compare. The mode has zero bytes in it, 0x8000 being 00 80 00 00, so the string
        // is built with a fixed length.
        std::string mode(4, '\0');
        memcpy(&mode[0], &c.mode, 4);
        EXPECT_EQ(Bytes(file, 1000, 20), std::string("VLLINK-MACRO-CLN") + mode);
    }
    // No flags at all counts as flags of 0.
    EXPECT_EQ(CMacroVir::RepairMode(3, nullptr), 0x4000u);
    CGenericFile clean;
    Fill(clean, 3000, nullptr, 0);
    EXPECT_EQ(m->Repair(&clean, 1, 0, nullptr), static_cast<int>(VL_ERR_NOT_REPAIRED));
    EXPECT_EQ(ModuleGetCurrentFile(), nullptr);
}

TEST_F(MacroTest, InstancesShareOneLinkedModule)
{
    // Must come first: Attach takes no table and relies on the block this build has made.
    auto builder = Built();
    auto first = std::make_unique<CMacroVir>();
    auto second = std::make_unique<CMacroVir>();
    ASSERT_EQ(first->Attach(), 0);
    ASSERT_EQ(second->Attach(), 0);
    // A repeated attach succeeds without counting the object again, so the total below is three.
    ASSERT_EQ(second->Attach(), 0) << "attached already";
    EXPECT_EQ(CMacroVir::GetInstanceCount(), 3u);
    VlModuleDescriptor* engine = ModuleFind("*engine");
    ASSERT_NE(engine, nullptr);
    // The instances together hold a single reference to the module, and each has an engine thread
    // of its own.
    EXPECT_EQ(engine->references, 1u);
    EXPECT_NE(first->GetScanRecord()->thread, second->GetScanRecord()->thread);

    // The module table of the first instance goes with it; the module stays.
    builder.reset();
    second.reset();
    // Compares the address, so a module that was unloaded and linked anew would not go unnoticed.
    EXPECT_EQ(ModuleFind("*engine"), engine);
    CGenericFile file;
    Fill(file, 500, kHit, 3);
    u32 id = 0;
    EXPECT_EQ(first->Scan(&names_, &file, 500, 0, &id), 0);
    EXPECT_NE(id, 0u);
    // With the last instance the module is unlinked.
    first.reset();
    EXPECT_TRUE(NoCarriedModule());
}

TEST_F(MacroTest, DamagedModuleTablesGive12)
{
    const char* const tables[] = {"m_no_engine.bin",    "m_bad_reloc_end.bin", "m_bad_name_open.bin",
                                  "m_bad_outside.bin",  "m_bad_misnamed.bin",  "m_bad_loop.bin",
                                  "m_bad_magic.bin",    "m_bad_huge.bin",      "m_bad_missing_symbol.bin",
                                  "m_bad_self_import.bin"};
    for (const char* t : tables) {
        SCOPED_TRACE(t);
        std::vector<u8> bytes = ReadFixture(t);
        VpsSection section{bytes.data(), static_cast<u32>(bytes.size())};
        CMacroVir m;
        // The different kinds of damage lead to one and the same error code.
        EXPECT_EQ(m.Create(&section, section.size, nullptr), static_cast<int>(VL_ERR_NO_MEMORY));
        // Checked while m still exists: an object whose build failed does not count as an
        // instance.
        EXPECT_EQ(CMacroVir::GetInstanceCount(), 0u);
        EXPECT_EQ(ModuleFind("*engine"), nullptr);
    }
    // A table that claims more entries than it holds, and no table at all.
    u8 shortTable[8] = {200, 0, 0, 0, 0, 0, 0, 0};
    // The count word says 200 entries, which at 72 bytes each would take 14404 bytes with the
    // count, while the section has 8.
    VpsSection section{shortTable, sizeof shortTable};
    CMacroVir a;
    EXPECT_EQ(a.Create(&section, section.size, nullptr), static_cast<int>(VL_ERR_NO_MEMORY));
    CMacroVir b;
    EXPECT_EQ(b.Create(nullptr, 0, nullptr), static_cast<int>(VL_ERR_NO_MEMORY));
    CGenericFile file;
    Fill(file, 100, kHit, 0);
    u32 id = 1;
    // An object that was never built refuses the scan and still clears the id, which started as 1.
    EXPECT_EQ(b.Scan(&names_, &file, 100, 0, &id), static_cast<int>(VL_ERR_NO_MEMORY));
    EXPECT_EQ(id, 0u);
}

// A block "m" that another user created first under the database's key is
// never read; nor is any block while the key file could have been replaced.
class PlantedMacroTest : public MacroTest {
protected:
    void TearDown() override
    {
        // A shared segment outlives the process that made it, so without this the planted one
        // would remain after the test.
        if (planted_ >= 0)
            shmctl(planted_, IPC_RMID, nullptr);
        MacroTest::TearDown();
    }
    // Creates "m" as uid 65534 with a valid block of the good table.
    void Plant()
    {
        const std::string keyFile = dir_ / "400.vps";
        const std::vector<u8>& table = table_;
        // The change of user happens in a child, as the test itself needs its rights again later.
        // The codes 1 to 3 tell which step failed.
        int rc = velto_test::RunChild([&]() {
            if (!velto_test::BecomeUser(65534, 65534))
                return 1;
            const key_t key = ftok(keyFile.c_str(), 'm');
            // IPC_EXCL makes the call fail if the block exists already, so success means that the
            // other user is its creator.
            const int id = shmget(key, table.size() + 4, IPC_CREAT | IPC_EXCL | 0644);
            if (id < 0)
                return 2;
            u8* p = static_cast<u8*>(shmat(id, nullptr, 0));
            if (p == reinterpret_cast<u8*>(-1))
                return 3;
            // The size word counts itself: a table of 1000 bytes is stored with 1004.
            const u32 size = static_cast<u32>(table.size() + 4);
            memcpy(p, &size, 4);
            memcpy(p + 4, table.data(), table.size());
            shmdt(p);
            return 0;
        });
        ASSERT_EQ(rc, 0);
        // With size 0 and no flags this looks up the existing segment and creates nothing.
        planted_ = shmget(ftok(keyFile.c_str(), 'm'), 0, 0);
        ASSERT_GE(planted_, 0);
    }
    // Stays at -1 until a block was planted, which tells TearDown that there is nothing to remove.
    int planted_ = -1;
};

TEST_F(PlantedMacroTest, ForeignBlockIsRefused)
{
    // The content is valid, so a refusal can come only from who owns the block.
    Plant();
    CMacroVir m;
    EXPECT_EQ(m.Attach(), static_cast<int>(VL_ERR_ACCESS));
    EXPECT_TRUE(NoCarriedModule()) << "no carried code was loaded";
    // The key file handed to that user: the segment passes the layer's own
    // test, the creator check still refuses it.
    ASSERT_EQ(chown((dir_ / "400.vps").c_str(), 65534, 65534), 0);
    CMacroVir n;
    EXPECT_EQ(n.Attach(), static_cast<int>(VL_ERR_ACCESS));
    EXPECT_TRUE(NoCarriedModule());
}

TEST_F(PlantedMacroTest, UntrustworthyDatabaseFileIsRefused)
{
    const std::string key = dir_ / "400.vps";
    // Each refused object goes before the next one builds its block.
    auto refused = [&]() {
        CMacroVir m;
        return m.Create(&section_, section_.size, nullptr);
    };
    // Each change is undone before the next one, so that a refusal has a single cause. Handing the
    // file to another user and back needs root.
    ASSERT_EQ(chmod(key.c_str(), 0664), 0);
    EXPECT_EQ(refused(), static_cast<int>(VL_ERR_ACCESS)) << "group-writable file";
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refused(), static_cast<int>(VL_ERR_ACCESS)) << "file of another user";
    ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    EXPECT_EQ(refused(), static_cast<int>(VL_ERR_ACCESS)) << "directory anyone may write";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The counter-check: with owner and modes restored the same build succeeds, so the refusals
    // above were due to the permissions.
    EXPECT_EQ(refused(), 0);
    EXPECT_TRUE(NoCarriedModule());
    EXPECT_EQ(CMacroVir::GetInstanceCount(), 0u);
}

}  // namespace
