// The virus name table "n": identifiers against Python's zlib.crc32, the
// sorted block, name look-ups, the macro type bit, process-local additions
// with their limit, the count a caller asked for before a name was added,
// and damaged blocks. Runs in an IPC namespace of its own.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <memory>

#include "../platform/helpers/ipc_fixture.h"
#include "os_shm.h"
#include "virus_names.h"
#include "vl_errors.h"

using namespace velto_test;

namespace {

typedef std::vector<u8> Bytes;

// One set of values feeds both Make and PythonIds, so the two identifiers come from the same
// input. In the type word, type is the low byte and sub the high byte: 0x01 and 0x08 give 0x0801.
struct Rec {
    std::string name;
    u8 type;
    u8 sub;
    u32 extra;
};

VirusInfoRecord Make(const Rec& r)
{
    VirusInfoRecord out;
    VirusRecordFill(&out, r.type, r.sub, r.name.c_str(), r.extra);
    return out;
}

// The exit status is not looked at. A command that fails shows up only as missing output, so
// callers have to check how much they got.
std::string Capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Identifiers as Python computes them from (name cut to 29, type, sub,
// extra): CRC-32 without the final inversion from 0x4F3D810A.
std::vector<u32> PythonIds(const std::vector<Rec>& recs)
{
    // Names are put in single quotes for the shell, so a name in the test data must not contain
    // one. Each record takes four arguments, which is the step of the Python loop.
    std::string args;
    for (const Rec& r : recs)
        args += " '" + r.name + "' " + std::to_string(r.type) + " " + std::to_string(r.sub) + " " +
                std::to_string(r.extra);
    // The record is 36 bytes: 30 for the name with its NUL, 2 for the type word and 4 for the
    // extra word, both little-endian. zlib.crc32 inverts its start value and its result, so the
    // script passes the inverted start value and inverts the result again to cancel both.
    const std::string out = Capture(
        std::string(VPSDB_PYTHON) +
        " -c 'import sys, struct, zlib\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 4):\n"
        "    rec = a[i].encode(\"latin-1\")[:29].ljust(30, b\"\\0\") + "
        "struct.pack(\"<HI\", int(a[i + 2]) * 256 + int(a[i + 1]), int(a[i + 3]))\n"
        "    print(~zlib.crc32(rec, ~0x4F3D810A & 0xFFFFFFFF) & 0xFFFFFFFF)' " +
        args);
    std::vector<u32> ids;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        ids.push_back(static_cast<u32>(strtoul(out.substr(pos, end - pos).c_str(), nullptr, 10)));
        // Stepping past the newline makes pos equal the size after the last line, so the final
        // newline does not add a zero identifier. Without a final newline, npos ends the loop.
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

// The callback is a plain function, so it leaves what it saw in these globals. They outlive a
// test, and SetUp therefore resets the ones that are compared from the start.
int g_calls = 0;
u16 g_kind = 0xFFFF;
VirusInfoRecord g_record;
void* g_user = nullptr;
int Callback(u16 kind, const VirusInfoRecord* record, void* user)
{
    ++g_calls;
    g_kind = kind;
    g_user = user;
    if (record)
        g_record = *record;
    // A non-zero answer on purpose: the tests still expect 0 from Attach and AddName, so the
    // callback's result must not leak into theirs.
    return 7;
}

class VirusNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // System V shared memory keys are visible to a whole IPC namespace. Without a private one,
        // the tests could meet blocks that belong to other processes.
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        // Key derives the shared memory key from this file, so it is written before the engine
        // starts.
        WriteFile(dir_ / "400.vps", "key file");
        engine_.reset(new EngineScope(dir_.path()));
        ASSERT_TRUE(engine_->ok());
        g_calls = 0;
        g_kind = 0xFFFF;
        g_user = nullptr;
    }
    // The tables are locals of the test bodies and are gone by now. The engine goes next, while
    // the scratch directory still exists.
    void TearDown() override { engine_.reset(); }
    // Gives a test the key under which the table looks for its block, so that it can plant a block
    // of its own there.
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return key.key;
    }
    // The builder's table from records.
    void Build(CVirusNames& table, const std::vector<Rec>& recs)
    {
        VirusNameMap map;
        for (const Rec& r : recs)
            map.Add(Make(r));
        ASSERT_EQ(table.Create(nullptr, 0, &map), 0);
    }

    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
};

// Tests address these records by position, so new ones belong at the end. Records 0 and 1 differ
// only in the extra word, 2 and 3 in letter case and type, and 5 is the one whose type word
// carries the macro bit.
const std::vector<Rec> kRecords = {
    {"EICAR-Test-File", 3, 0, 0},
    {"EICAR-Test-File", 3, 0, 1},  // the same name found by the macro test
    {"Virus.A", 1, 0, 0},
    {"VIRUS.a", 2, 0, 0},
    {"virus.b", 1, 4, 0},
    {"Macro.Bit", 0x01, 0x08, 0},  // type word 0x0801
    {"NameOfExactlyTwentyNineChars", 0x10, 1, 0},
    {"A name that is longer than twenty-nine characters", 0x10, 2, 0},
};

TEST_F(VirusNamesTest, IdentifiersEqualPythonsCrcOfTheRecord)
{
    const std::vector<u32> want = PythonIds(kRecords);
    // If Python could not run, the list is empty. Stopping here keeps the loop from reading past
    // its end.
    ASSERT_EQ(want.size(), kRecords.size());
    for (size_t i = 0; i < kRecords.size(); ++i)
        EXPECT_EQ(VirusRecordId(Make(kRecords[i])), want[i]) << kRecords[i].name;
    // The extra word is part of the identifier.
    EXPECT_NE(want[0], want[1]);
}

TEST_F(VirusNamesTest, BlockHoldsSortedRecordsAndSparePlaces)
{
    CVirusNames table;
    Build(table, kRecords);
    const u32 n = static_cast<u32>(kRecords.size());
    // Two 32-bit counts and 256 spare places of 40 bytes make 8 + 10240 = 10248 bytes. The eight
    // records add 320, so the block has 10568.
    ASSERT_EQ(table.GetDataSize(), 10248 + 40 * n);
    const u8* data = table.GetData();
    u32 count, spare;
    memcpy(&count, data, 4);
    memcpy(&spare, data + 4, 4);
    EXPECT_EQ(count, n);
    EXPECT_EQ(spare, 256u);
    std::vector<u32> want = PythonIds(kRecords);
    std::sort(want.begin(), want.end());
    for (u32 i = 0; i < n; ++i) {
        VirusNameRecord r;
        // A stored record is the 4-byte identifier followed by the 36 bytes it is computed from.
        // The identifiers must ascend, which is why the Python list was sorted first.
        memcpy(&r, data + 8 + 40 * i, 40);
        EXPECT_EQ(r.id, want[i]);
        EXPECT_EQ(VirusRecordId(r.info), r.id);
    }
    // Everything behind the last record is spare and must be zero.
    for (u32 i = 8 + 40 * n; i < table.GetDataSize(); ++i)
        ASSERT_EQ(data[i], 0);
    // The mapping must be shared and readable but not writable, even in the process that built the
    // block.
    EXPECT_EQ(MapsPerms(data), "r--s");

    // Another process reads the same table.
    EXPECT_EQ(RunChild([&] {
                  // The child's exit code tells which step failed: 1 for attaching or the count, 2
                  // for a known identifier that was not found, 3 for an unknown one that did not
                  // give VL_ERR_NO_ENTRY.
                  CVirusNames other;
                  if (other.Attach() != 0 || other.GetCount() != n)
                      return 1;
                  for (u32 id : want)
                      if (other.GetName(id, nullptr) != 0)
                          return 2;
                  return other.GetName(want[0] ^ 1, nullptr) == static_cast<int>(VL_ERR_NO_ENTRY) ? 0 : 3;
              }),
              0);
}

// Several records can share a name, so the lookup needs a fixed choice: 'virus.a' matches records
// 2 and 3 and must give the smaller of their identifiers. The search text is not cut to 29
// characters, so the long name is found only by its stored, shortened form. A prefix or a trailing
// space does not match.
TEST_F(VirusNamesTest, FindByNameIgnoresCaseAndTakesTheSmallestIdentifier)
{
    CVirusNames table;
    Build(table, kRecords);
    const std::vector<u32> ids = PythonIds(kRecords);
    const struct {
        const char* name;
        int rc;
        u32 id;
    } cases[] = {
        {"virus.a", 0, std::min(ids[2], ids[3])},
        {"VIRUS.A", 0, std::min(ids[2], ids[3])},
        {"Virus.B", 0, ids[4]},
        {"eicar-test-file", 0, std::min(ids[0], ids[1])},
        {"NameOfExactlyTwentyNineChars", 0, ids[6]},
        {"A name that is longer than tw", 0, ids[7]},
        {"A name that is longer than twenty-nine characters", 2, 0},
        {"Virus", 2, 0},
        {"virus.a ", 2, 0},
        {"", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u32 id = 0xDEAD;
        EXPECT_EQ(table.FindByName(c.name, &id), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id);
        }
    }
    EXPECT_EQ(table.FindByName(nullptr, nullptr), static_cast<int>(VL_ERR_NO_ENTRY));
}

// Record 5 has type word 0x0801 and is stored with extra 0. GetName and GetViruses set bit 0 of
// extra in the copy they hand out, while GetExtra reads the stored word and still gives 0.
TEST_F(VirusNamesTest, MacroTypeBitShowsInCopiesOnly)
{
    CVirusNames table;
    Build(table, kRecords);
    const u32 id = VirusRecordId(Make(kRecords[5]));
    VirusInfoRecord copy;
    ASSERT_EQ(table.GetName(id, &copy), 0);
    EXPECT_EQ(copy.typeWord, 0x0801);
    EXPECT_EQ(copy.extra, 1u);
    EXPECT_EQ(table.GetExtra(id), 0u) << "the table keeps its word";
    std::vector<VirusInfoRecord> all(table.GetCount());
    ASSERT_EQ(table.GetViruses(all.data(), static_cast<u32>(all.size())), 0);
    int seen = 0;
    for (const VirusInfoRecord& r : all) {
        if (strcmp(r.name, "Macro.Bit") == 0) {
            EXPECT_EQ(r.extra, 1u);
            ++seen;
        } else {
            // Bit 0 is masked out because record 1 was stored with extra 1, which has nothing to
            // do with the macro bit.
            EXPECT_EQ(r.extra & ~1u, 0u);
        }
    }
    EXPECT_EQ(seen, 1);
    // A plain record reads back as stored.
    ASSERT_EQ(table.GetName(VirusRecordId(Make(kRecords[2])), &copy), 0);
    EXPECT_EQ(copy.extra, 0u);
    EXPECT_STREQ(copy.name, "Virus.A");
}

TEST_F(VirusNamesTest, AdditionsAreProcessLocalAndLimited)
{
    CVirusNames built;
    Build(built, kRecords);
    // A snapshot of the shared block, compared at the end to prove that the additions did not
    // touch it.
    const Bytes before(built.GetData(), built.GetData() + built.GetDataSize());
    int marker = 0;
    CVirusNames table(&marker);
    // Set before Attach, because attaching already makes one call, with kind 1. The pointer given
    // to the constructor comes back as the user argument.
    table.SetChangeCallback(Callback);
    ASSERT_EQ(table.Attach(), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_kind, 1);
    EXPECT_EQ(g_user, &marker);
    const u32 n = static_cast<u32>(kRecords.size());

    // A name that is there already: 0, nothing added, no call.
    EXPECT_EQ(table.AddName(Make(kRecords[0])), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(table.GetCount(), n);

    std::vector<u32> added;
    // Fills exactly the 256 places a process may add. Each new name makes one call with kind 0,
    // and adding it again succeeds without a call.
    for (u32 k = 0; k < 256; ++k) {
        const VirusInfoRecord r = Make({"Added." + std::to_string(k), 2, 1, 0});
        ASSERT_EQ(table.AddName(r), 0) << k;
        added.push_back(VirusRecordId(r));
        EXPECT_EQ(g_kind, 0);
        EXPECT_STREQ(g_record.name, r.name);
        // The last name is not repeated, since the table is full by then and refuses even a name
        // it knows.
        if (k < 255) {
            ASSERT_EQ(table.AddName(r), 0) << "again";
        }
    }
    // One call from attaching and 256 from the additions. The repeated names made none.
    EXPECT_EQ(g_calls, 257);
    EXPECT_EQ(table.GetCount(), n + 256);
    const VirusInfoRecord extra = Make({"Added.256", 2, 1, 0});
    EXPECT_EQ(table.AddName(extra), static_cast<int>(VL_ERR_BUFFER_SMALL));
    EXPECT_EQ(table.GetName(VirusRecordId(extra), nullptr), static_cast<int>(VL_ERR_NO_ENTRY));
    // A full table answers 32 before it looks the record up.
    EXPECT_EQ(table.AddName(Make(kRecords[0])), static_cast<int>(VL_ERR_BUFFER_SMALL));
    EXPECT_EQ(g_calls, 257);

    // Every query sees the additions.
    for (u32 k = 0; k < 256; ++k) {
        VirusInfoRecord copy;
        ASSERT_EQ(table.GetName(added[k], &copy), 0);
        EXPECT_EQ(std::string(copy.name), "Added." + std::to_string(k));
        u32 id = 0;
        ASSERT_EQ(table.FindByName(("ADDED." + std::to_string(k)).c_str(), &id), 0);
        EXPECT_EQ(id, added[k]);
    }
    std::vector<VirusInfoRecord> all(n + 256);
    u32 written = 0;
    ASSERT_EQ(table.GetViruses(all.data(), n + 256, &written), 0);
    EXPECT_EQ(written, n + 256);
    // In identifier order (the stored records: without the copy's macro bit).
    auto stored = [](VirusInfoRecord r) {
        if (r.typeWord & VIRUS_NAME_MACRO_TYPE_BIT)
            r.extra &= ~1u;
        return VirusRecordId(r);
    };
    // Strictly ascending order shows two things at once: additions are merged with the built
    // records rather than appended, and no identifier appears twice.
    for (u32 i = 1; i < written; ++i)
        ASSERT_LT(stored(all[i - 1]), stored(all[i])) << i;

    // Nothing was written into the shared block: the builder's view and
    // another process see the table as built.
    EXPECT_EQ(Bytes(built.GetData(), built.GetData() + built.GetDataSize()), before);
    EXPECT_EQ(RunChild([&] {
                  CVirusNames other;
                  if (other.Attach() != 0 || other.GetCount() != n)
                      return 1;
                  return other.GetName(added[0], nullptr) == static_cast<int>(VL_ERR_NO_ENTRY) ? 0 : 2;
              }),
              0);
}

TEST_F(VirusNamesTest, CountAnsweredEarlierBoundsTheCopy)
{
    CVirusNames built;
    Build(built, kRecords);
    CVirusNames table;
    ASSERT_EQ(table.Attach(), 0);
    // Stands for a caller that sizes its array by this answer. With eight records it allows for
    // eight, but the listing has nine by the time it is copied.
    const u32 count = table.GetCount();
    // A name added between the count and the listing (another handle's find).
    ASSERT_EQ(table.AddName(Make({"Late.Find", 1, 0, 0})), 0);
    std::vector<VirusInfoRecord> buffer(count + 1);
    // The extra element is not offered to the first call. Its 0xA5 bytes must survive, which shows
    // that the copy stops at the given size.
    memset(&buffer[count], 0xA5, sizeof(VirusInfoRecord));
    u32 written = 0;
    // Too small an array is still filled as far as it goes: eight records are written and reported
    // along with the error.
    EXPECT_EQ(table.GetViruses(buffer.data(), count, &written), static_cast<int>(VL_ERR_BUFFER_SMALL));
    EXPECT_EQ(written, count);
    const u8* canary = reinterpret_cast<const u8*>(&buffer[count]);
    for (u32 i = 0; i < sizeof(VirusInfoRecord); ++i)
        ASSERT_EQ(canary[i], 0xA5) << "byte " << i << " behind the caller's array";
    EXPECT_EQ(table.GetViruses(buffer.data(), count + 1, &written), 0);
    EXPECT_EQ(written, count + 1);
}

TEST_F(VirusNamesTest, ExtraWordsChangeOnlyInAWritableView)
{
    CVirusNames built;
    Build(built, kRecords);
    const u32 id = VirusRecordId(Make(kRecords[2]));
    // The identifier exists, so the refusal comes from the read-only view alone. Protect(false)
    // opens it and Protect(true) closes it again.
    EXPECT_EQ(built.SetExtra(id, 5), static_cast<int>(VL_ERR_ACCESS)) << "the block is read-only";
    ASSERT_EQ(built.Protect(false), 0);
    EXPECT_EQ(built.SetExtra(id, 0x80000004u), 0);
    EXPECT_EQ(built.SetExtra(0x12345, 1), static_cast<int>(VL_ERR_NO_ENTRY));
    ASSERT_EQ(built.Protect(true), 0);
    // The record is still found under its old identifier, although one computed from the changed
    // extra word would differ. Identifiers are fixed when a record enters the table.
    EXPECT_EQ(built.GetExtra(id), 0x80000004u);
    // An unknown identifier gives 0 as well, so this answer alone does not tell whether the record
    // exists.
    EXPECT_EQ(built.GetExtra(0x12345), 0u);

    CVirusNames attached;
    ASSERT_EQ(attached.Attach(), 0);
    // The change went into the shared block, so a table attached later sees it.
    EXPECT_EQ(attached.GetExtra(id), 0x80000004u);
    EXPECT_EQ(attached.SetExtra(id, 1), static_cast<int>(VL_ERR_ACCESS));
    VirusInfoRecord copy;
    ASSERT_EQ(attached.GetName(id, &copy), 0);
    EXPECT_EQ(copy.extra, 0x80000004u);
    // An addition's extra word lives in the overlay.
    const VirusInfoRecord late = Make({"Late", 1, 0, 0});
    ASSERT_EQ(attached.AddName(late), 0);
    // This works although the block is read-only for this table, because the addition is kept in
    // the process's own memory.
    EXPECT_EQ(attached.SetExtra(VirusRecordId(late), 9), 0);
    EXPECT_EQ(attached.GetExtra(VirusRecordId(late)), 9u);
}

TEST_F(VirusNamesTest, NameMapKeepsFoundRecordsAndCutsLongNames)
{
    VirusNameMap map;
    const u32 id = map.Add(1, 0, "A name that is longer than twenty-nine characters");
    ASSERT_EQ(map.GetCount(), 1u);
    EXPECT_EQ(strlen(map.at(id).name), 29u);
    // The identifier is computed after the cut, so the long name and its first 29 characters give
    // the same one.
    EXPECT_EQ(id, VirusRecordId(Make({"A name that is longer than tw", 1, 0, 0})));
    // An unterminated record is cut at 29 characters too.
    VirusInfoRecord raw;
    // Fills the whole name field without a NUL. The type and extra words are then set so that the
    // record has defined values.
    memset(&raw, 'x', sizeof raw);
    raw.typeWord = 1;
    raw.extra = 0;
    const u32 rawId = map.Add(raw);
    EXPECT_EQ(map.at(rawId).name[29], 0);
    // A found record under an identifier is not replaced; the map is also
    // an ordinary std::map for the tests that fill it.
    VirusInfoRecord notFound = map.at(id);
    notFound.typeWord = 0;
    // Stored under a key that is not its own identifier, with a zero type word marking it as not
    // found.
    map[0x1234] = notFound;
    EXPECT_EQ(map.find(id)->second.typeWord, 1u);
    EXPECT_EQ(map.Add(map.at(id)), id);
    // The entries are the long name, the raw record and 0x1234. Adding a record that was already
    // there did not make a fourth.
    EXPECT_EQ(map.GetCount(), 3u);
    // Taken out before the table is built, so only the two found records go into it.
    map.erase(0x1234);

    CVirusNames table;
    ASSERT_EQ(table.Create(nullptr, 0, &map), 0);
    CVirusNames attached;
    ASSERT_EQ(attached.Attach(), 0);
    VirusInfoRecord copy;
    ASSERT_EQ(attached.GetName(rawId, &copy), 0);
    EXPECT_EQ(strlen(copy.name), 29u);
    // An added record without its NUL is stored cut as well.
    memset(&raw, 'y', sizeof raw);
    raw.typeWord = 2;
    ASSERT_EQ(attached.AddName(raw), 0);
    // The caller's record was added without its NUL. Ending the name here gives the same bytes as
    // the stored form, and with them the identifier to look up.
    raw.name[29] = 0;
    ASSERT_EQ(attached.GetName(VirusRecordId(raw), &copy), 0);
    EXPECT_EQ(strlen(copy.name), 29u);
}

TEST_F(VirusNamesTest, EmptyMissingAndDamagedTables)
{
    // With no block present the table stays usable but empty: counting and listing succeed,
    // lookups find nothing, and only adding is refused as unsupported.
    CVirusNames none;
    EXPECT_EQ(none.Attach(), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_EQ(none.GetCount(), 0u);
    EXPECT_EQ(none.GetName(1, nullptr), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_EQ(none.AddName(Make({"X", 1, 0, 0})), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_EQ(none.GetViruses(nullptr, 0), 0);

    {
        // The inner scope ends this table before the loop below, which needs the same key to be
        // free.
        CVirusNames empty;
        ASSERT_EQ(empty.Create(nullptr, 0, nullptr), 0);
        EXPECT_EQ(empty.GetDataSize(), 10248u);
        EXPECT_EQ(empty.GetCount(), 0u);
        EXPECT_EQ(empty.FindByName("X", nullptr), static_cast<int>(VL_ERR_NO_ENTRY));
    }

    // Counts another builder wrote that do not fit the block.
    for (u32 count : {1u, 0xFFFFFFFFu, 0x06666667u}) {
        SCOPED_TRACE(count);
        // The size is a 4-byte length word, the two counts and 20 bytes, 32 in all, and the first
        // word written below says so. IPC_EXCL makes the test stop if a block is already there.
        const int id = shmget(Key('n'), 4 + 8 + 20, IPC_CREAT | IPC_EXCL | 0644);
        ASSERT_GE(id, 0);
        u8* p = static_cast<u8*>(shmat(id, nullptr, 0));
        // shmat reports failure as -1, not as a null pointer.
        ASSERT_NE(p, reinterpret_cast<u8*>(-1));
        const u32 words[3] = {32, count, 0};
        memcpy(p, words, sizeof words);
        shmdt(p);
        CVirusNames table;
        EXPECT_EQ(table.Attach(), static_cast<int>(VL_ERR_DB_CORRUPT));
        EXPECT_FALSE(table.IsAttached());
        // Detaching does not remove a segment. It has to go here, or the next round's exclusive
        // shmget would fail.
        shmctl(id, IPC_RMID, nullptr);
    }
}

}  // namespace
