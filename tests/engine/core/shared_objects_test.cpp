// Shared database objects in an IPC namespace of the test's own: blocks
// built from a compiled database and read back by a second process, their
// layouts for absent and odd sections, the data files and their names,
// blocks that exist already, and damaged blocks of other builders.
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <memory>

#include "../platform/helpers/ipc_fixture.h"
#include "os_shm.h"
#include "shared_object.h"
#include "virus_names.h"
#include "vl_errors.h"
#include "vl_path.h"
#include "vps_reader.h"

using namespace velto_test;

namespace {

// Builds shared memory blocks from database sections, then reads them back through second
// instances or child processes and compares bytes, answers and permissions. The fixture puts a
// database in a scratch folder, splits it into sections and turns the temporary directory to a
// subfolder where the data files appear. A block's key comes from the path of that database copy
// plus the object's letter, so two objects with one letter meet at the same segment. A test that
// builds a letter twice must therefore detach the builder or remove the segment first, or Create
// answers EEXIST.
typedef std::vector<u8> Bytes;

// A file that cannot be opened gives the same empty string as an empty file. SetUp therefore
// checks the result for emptiness, and the test with an empty data file also counts the folder's
// entries.
std::string ReadText(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    // Appending by count keeps zero bytes, which the comparison with the three bytes 0, 1, 2 of
    // "ok.bin" depends on.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Counts what readdir reports except "." and "..", so hidden files and links count too. A folder
// that cannot be opened counts as 0.
u32 CountEntries(const std::string& path)
{
    u32 n = 0;
    DIR* d = opendir(path.c_str());
    if (!d)
        return 0;
    while (dirent* entry = readdir(d))
        n += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(d);
    return n;
}

// Leaves at once with a code that tells a fault from a normal return of 0. If the handler returned
// instead, the faulting write would run again and fault again.
void ExitOnSegv(int) { _exit(42); }

// Takes the id from a filled record instead of a literal, so the tests need to know just the name,
// the two type bytes and the extra word.
u32 IdOf(const char* name, u8 type, u8 sub, u32 extra = 0)
{
    VirusInfoRecord r;
    VirusRecordFill(&r, type, sub, name, extra);
    return VirusRecordId(r);
}

// A string list section from its strings.
Bytes ListSection(const std::vector<std::string>& strings)
{
    // The layout is a 32-bit count in host byte order, then the strings, each closed by a zero
    // byte. {"COM", "", "EXE"} gives 4 + 4 + 1 + 4 = 13 bytes with a count of 3, as the empty
    // string still takes its terminator.
    Bytes out(4, 0);
    const u32 n = static_cast<u32>(strings.size());
    memcpy(out.data(), &n, 4);
    for (const std::string& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    return out;
}

// Each entry is a name field of VPS_DATAFILE_NAME bytes, a 32-bit content size and the content
// itself, with no padding after it. An entry's start thus follows from the sizes of all entries
// before it.
Bytes DataFileSection(const std::vector<std::pair<std::string, std::string>>& files)
{
    Bytes out(4, 0);
    const u32 n = static_cast<u32>(files.size());
    memcpy(out.data(), &n, 4);
    for (const auto& f : files) {
        Bytes entry(VPS_DATAFILE_NAME + 4, 0);
        // Copying at most one byte less than the field leaves a zero at its end, because the entry
        // starts out zero-filled. A name that is too long is cut, not rejected.
        memcpy(entry.data(), f.first.data(), std::min<size_t>(f.first.size(), VPS_DATAFILE_NAME - 1));
        const u32 size = static_cast<u32>(f.second.size());
        memcpy(entry.data() + VPS_DATAFILE_NAME, &size, 4);
        entry.insert(entry.end(), f.second.begin(), f.second.end());
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// Holds the split database for the tests. dir_ is declared first and so destroyed last, which
// keeps the folder in place while the other members go away.
class SharedObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stands before everything else in SetUp, ahead of any step that could touch shared
        // memory.
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        const std::string db = ReadText(std::string(VPSDB_DB_DIR) + "/full-v1/400.vps");
        ASSERT_FALSE(db.empty());
        WriteFile(dir_ / "400.vps", db);
        // A subfolder of dir_ and not dir_ itself: it holds nothing but data files, so its entries
        // can be counted, and a name that climbed out with "../" would land in dir_, where a test
        // looks for it.
        temp_ = dir_ / "tmp";
        ASSERT_EQ(mkdir(temp_.c_str(), 0755), 0);
        engine_.reset(new EngineScope(dir_.path()));
        ASSERT_TRUE(engine_->ok());
        SetTempDirOverride(temp_.c_str());
        u8* image = nullptr;
        u32 length = 0;
        ASSERT_EQ(ReadVpsFile((dir_ / "400.vps").c_str(), &image, &length), 0);
        ASSERT_EQ(VpsSplitImage(image, length, &sections_), 0);
        // The image goes back as soon as it is split, so the tests work from sections_ alone.
        VpsFreeImage(image, length);
        // Set last, because a failed ASSERT leaves SetUp early and TearDown still runs. It then
        // knows whether sections_ was ever filled.
        split_ = true;
    }
    void TearDown() override
    {
        if (split_)
            VpsFreeSections(&sections_);
        engine_.reset();
    }
    // Each index has a slot of its own, so fetching one section does not overwrite the view of
    // another. The index must be below VPS_SECTION_COUNT, since it also selects the slot.
    const VpsSection* Section(u32 i) { return sections_.Get(i, slots_[i]); }
    // Computes the key from the same path and letter as the objects under test, so the tests can
    // inspect or plant segments without going through the classes.
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return key.key;
    }
    // With size 0 and no IPC_CREAT, shmget just looks up: it answers the id of an existing segment
    // of any size, or -1 when there is none.
    int SegmentAt(char letter) const { return shmget(Key(letter), 0, 0); }

    ScratchDir dir_;
    std::string temp_;
    std::unique_ptr<EngineScope> engine_;
    VpsSections sections_{};
    VpsSection slots_[VPS_SECTION_COUNT];
    bool split_ = false;
};

TEST_F(SharedObjectsTest, BlocksBuiltHereReadBackInAnotherProcess)
{
    CIniRecords r;
    CVirusDescription d('d'), u('u'), v('v');
    CFileTypesGlobal f('f'), t('t');
    CFileID i;
    CExternalDlls e;
    // The section numbers belong to the letters: 9 is r, 5 is d, 4 is u, 8 is v, 6 is f, 7 is t, 3
    // is i and 10 is e.
    ASSERT_EQ(r.Create(Section(9), 0, nullptr), 0);
    ASSERT_EQ(d.Create(Section(5), 0, nullptr), 0);
    ASSERT_EQ(u.Create(Section(4), 0, nullptr), 0);
    ASSERT_EQ(v.Create(Section(8), 0, nullptr), 0);
    ASSERT_EQ(f.Create(Section(6), 0, nullptr), 0);
    ASSERT_EQ(t.Create(Section(7), 0, nullptr), 0);
    ASSERT_EQ(i.Create(Section(3), sections_.size[3], nullptr), 0);
    ASSERT_EQ(e.Create(Section(10), 0, nullptr), 0);
    EXPECT_TRUE(e.IsOwner());

    // Built blocks are read-only at once, in the builder too, with mode 0644.
    for (CSharedObject* o : std::initializer_list<CSharedObject*>{&r, &d, &u, &v, &f, &t, &i, &e}) {
        SCOPED_TRACE(o->GetName().GetText());
        EXPECT_TRUE(o->IsAttached());
        EXPECT_FALSE(o->IsWritable());
        EXPECT_EQ(MapsPerms(o->GetData()), "r--s");
        // The block starts with a 4-byte size word and GetData points just behind it, hence the
        // difference of 4 and the read at GetData() - 4 below.
        EXPECT_EQ(o->GetSize(), o->GetDataSize() + 4);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(SegmentAt(o->GetName().GetText()[0]), IPC_STAT, &ds), 0);
        // The mask is needed because the kernel also keeps status flags of the segment in the mode
        // word, above the permission bits.
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
        EXPECT_EQ(ds.shm_segsz, o->GetSize());
        u32 word;
        memcpy(&word, o->GetData() - 4, 4);
        EXPECT_EQ(word, o->GetSize()) << "the size word counts itself";
    }
    // The file type table is stored byte for byte, its count word included, while the string lists
    // are rebuilt in another layout.
    EXPECT_EQ(i.GetDataSize(), sections_.size[3]);
    EXPECT_EQ(memcmp(i.GetData(), sections_.data[3], sections_.size[3]), 0);

    const u32 eicar = IdOf("EICAR-Test-File", 3, 0);
    const u32 wild = IdOf("VlTest.Wild.A", 3, 0);
    const std::string notes = ReadText(std::string(VPSDB_SOURCE_DIR) + "/files/notes.txt");
    const std::string temp = temp_;
    // The child reports through its return value, so each failing line has a number of its own:
    // 22, for example, means that a key was found in spite of its different case. It uses fresh
    // objects, so the data must come through Attach.
    const int rc = RunChild([&] {
        CIniRecords r2;
        CVirusDescription d2('d'), u2('u'), v2('v');
        CFileTypesGlobal f2('f'), t2('t');
        CFileID i2;
        CExternalDlls e2;
        for (CSharedObject* o : std::initializer_list<CSharedObject*>{&r2, &d2, &u2, &v2, &f2, &t2, &i2, &e2}) {
            if (o->Attach() != 0 || MapsPerms(o->GetData()) != "r--s")
                return 10;
            if (o->Attach() != 0)  // attached already: 0 at once
                return 11;
        }
        CStr text;
        // The text contains an equals sign itself, so this also shows that the rest of the line
        // after the first one belongs to the value.
        if (r2.Get("Greeting", text) != 0 || text != "hello = world")
            return 20;
        if (r2.Get("Empty", text) != 0 || text != "")
            return 21;
        if (r2.Get("greeting", text) != static_cast<int>(VL_ERR_NO_ENTRY))
            return 22;
        if (d2.Lookup(eicar, false, text) != 0 || text != "The EICAR anti-virus test file.")
            return 30;
        // An unknown id falls back to the default text when the flag is true, and the same id
        // without the flag is a miss in the next check.
        if (d2.Lookup(0x12345678, true, text) != 0 || text != "No description is available.")
            return 31;
        if (d2.Lookup(0x12345678, false, text) != static_cast<int>(VL_ERR_NO_ENTRY))
            return 32;
        if (u2.Lookup(eicar, false, text) != 0 || text != "https://velto.example/help/eicar")
            return 33;
        if (v2.Lookup(wild, false, text) != 0 || text != "4096")
            return 34;
        // Four strings of 3 letters with their zero bytes make 16, and the zero byte that ends the
        // list makes 17.
        if (memcmp(f2.GetList(), "COM\0EXE\0DOC\0XLS\0\0", 17) != 0 || f2.GetDataSize() != 17)
            return 40;
        if (memcmp(t2.GetList(), "TXT\0\0", 5) != 0 || t2.GetDataSize() != 5)
            return 41;
        if (i2.GetEntryCount() != 6)
            return 42;
        CStr path;
        // The first try has number 0, placed before the first dot, which turns "notes.txt" into
        // "notes0.txt". The attached process gets the full path from the block.
        if (e2.GetPath("notes.txt", path) != 0 || path != (temp + "/notes0.txt").c_str())
            return 50;
        if (ReadText(path.GetText()) != notes || e2.IsOwner())
            return 51;
        if (e2.GetPath("NOTES.TXT", path) != static_cast<int>(VL_ERR_NO_ENTRY))
            return 52;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // An attaching process never removes a block.
    EXPECT_GE(SegmentAt('r'), 0);
    struct stat st;
    // lstat does not follow links, so the mode checked belongs to the entry itself. The mask 07777
    // also covers the set-id and sticky bits.
    ASSERT_EQ(lstat((temp_ + "/notes0.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SharedObjectsTest, BuiltBlocksCannotBeWrittenAnyMore)
{
    CIniRecords r;
    ASSERT_EQ(r.Create(Section(9), 0, nullptr), 0);
    // The write goes through the builder's own object, the one view that was writable while the
    // block was filled. It happens in a child so that the fault does not end the test program.
    const int died = RunChild([&] {
        struct sigaction sa {};
        sa.sa_handler = ExitOnSegv;
        sigaction(SIGSEGV, &sa, nullptr);
        *static_cast<volatile u8*>(r.GetData()) = 'X';
        return 0;
    });
    EXPECT_EQ(died, 42) << "the write went through";
    // An attached view cannot be made writable.
    CIniRecords other;
    ASSERT_EQ(other.Attach(), 0);
    // Only the builder's view can be switched back, as shown further down. A refused request must
    // also leave the state and the mapping as they were.
    EXPECT_NE(other.Protect(false), 0);
    EXPECT_FALSE(other.IsWritable());
    EXPECT_EQ(MapsPerms(other.GetData()), "r--s");
    // The builder may lift the protection of its own view.
    EXPECT_EQ(r.Protect(false), 0);
    EXPECT_TRUE(r.IsWritable());
    EXPECT_EQ(MapsPerms(r.GetData()), "rw-s");
    EXPECT_EQ(r.Protect(true), 0);
}

TEST_F(SharedObjectsTest, AbsentSectionsGiveEmptyBlocks)
{
    CIniRecords r;
    CVirusDescription d('d');
    CFileTypesGlobal f('f');
    CFileID i;
    CExternalDlls e;
    CVpsLoaded l;
    ASSERT_EQ(r.Create(nullptr, 0, nullptr), 0);
    ASSERT_EQ(d.Create(nullptr, 0, nullptr), 0);
    ASSERT_EQ(f.Create(nullptr, 0, nullptr), 0);
    ASSERT_EQ(i.Create(nullptr, 0, nullptr), 0);
    ASSERT_EQ(e.Create(nullptr, 0, nullptr), 0);
    const u32 page = OsGetPageSize();
    // The marker block takes its data size from the second argument, where the other classes here
    // are content with 0.
    ASSERT_EQ(l.Create(nullptr, page, nullptr), 0);
    const struct {
        CSharedObject* object;
        u32 size;
    } sizes[] = {{&r, 5}, {&d, 5}, {&f, 5}, {&i, 4}, {&e, 20}, {&l, page + 4}};
    // Sizes include the 4-byte size word. The lists are left with one closing zero byte (5), the
    // file type table with nothing (4), the data file block with 16 zero bytes (20) and the marker
    // with one page.
    for (const auto& s : sizes) {
        EXPECT_EQ(s.object->GetSize(), s.size) << s.object->GetName().GetText();
        for (u32 k = 0; k < s.object->GetDataSize(); ++k)
            ASSERT_EQ(s.object->GetData()[k], 0);
    }
    CStr text;
    EXPECT_EQ(r.Get("Greeting", text), static_cast<int>(VL_ERR_NO_ENTRY));
    // Even a request for the default text misses, because an empty block has no entry for id 0
    // either.
    EXPECT_EQ(d.Lookup(0, true, text), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_EQ(e.GetPath("notes.txt", text), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_EQ(i.GetEntryCount(), 0u);
    EXPECT_STREQ(f.GetList(), "");
}

TEST_F(SharedObjectsTest, KeyedListsSplitAtTheFirstEqualsAndLaterKeysWin)
{
    const Bytes ini = ListSection({"k1=a", "no equals sign", "=empty key", "k1=b", "k2==x", "k3="});
    VpsSection section{ini.data(), static_cast<u32>(ini.size())};
    CIniRecords r;
    ASSERT_EQ(r.Create(&section, 0, nullptr), 0);
    // Strings without an equals sign or with an empty key are dropped, and both k1 records stay in
    // the block, as the later one wins at lookup. The data ends with k3's terminator, the zero
    // byte of its empty value and the one that closes the list. The last of these is the literal's
    // own terminator, so sizeof counts it: 21 bytes.
    const char want[] = "k1\0a\0k1\0b\0k2\0=x\0k3\0\0";
    ASSERT_EQ(r.GetDataSize(), sizeof want);
    EXPECT_EQ(memcmp(r.GetData(), want, sizeof want), 0);
    CIniRecords attached;
    ASSERT_EQ(attached.Attach(), 0);
    CStr value;
    // The 2 is the answer for a missing key, written as VL_ERR_NO_ENTRY elsewhere. The empty key
    // misses because "=empty key" never reached the block, and "K1" because case counts.
    const struct {
        const char* key;
        int rc;
        const char* value;
    } cases[] = {{"k1", 0, "b"}, {"k2", 0, "=x"}, {"k3", 0, ""}, {"no equals sign", 2, ""}, {"", 2, ""}, {"K1", 2, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        for (CIniRecords* o : {&r, &attached}) {
            // Cleared first, or the text of an earlier hit could remain and be compared with the
            // expectation of a miss.
            value = "";
            EXPECT_EQ(o->Get(c.key, value), c.rc);
            EXPECT_EQ(value, c.value);
        }
    }
    // A record set on one instance changes that instance only.
    EXPECT_EQ(attached.Set("k1", "changed"), 0);
    EXPECT_EQ(attached.Set("new", "v"), 0);
    EXPECT_EQ(attached.Get("k1", value), 0);
    EXPECT_EQ(value, "changed");
    EXPECT_EQ(r.Get("k1", value), 0);
    EXPECT_EQ(value, "b");
    EXPECT_EQ(r.Get("new", value), static_cast<int>(VL_ERR_NO_ENTRY));
    // Set must not have touched the shared bytes: the changes belong to the instance called
    // attached.
    EXPECT_EQ(memcmp(r.GetData(), want, sizeof want), 0);

    // Keys are read as hexadecimal numbers, so "1A" and "1a" are the same id and the later text
    // wins. "ffffffff" checks that the full 32-bit range survives.
    const Bytes texts = ListSection({"1A=one", "1a=later", "0=default text", "zz=not hex", "ffffffff=top"});
    VpsSection textSection{texts.data(), static_cast<u32>(texts.size())};
    CVirusDescription d('d');
    ASSERT_EQ(d.Create(&textSection, 0, nullptr), 0);
    CVirusDescription other('d');
    ASSERT_EQ(other.Attach(), 0);
    for (CVirusDescription* o : {&d, &other}) {
        CStr text;
        EXPECT_EQ(o->Lookup(0x1a, false, text), 0);
        EXPECT_EQ(text, "later");
        EXPECT_EQ(o->Lookup(0xffffffffu, false, text), 0);
        EXPECT_EQ(text, "top");
        // A key that is not hexadecimal reads as 0 and replaces the default.
        EXPECT_EQ(o->Lookup(0x77, true, text), 0);
        EXPECT_EQ(text, "not hex");
    }
    const Bytes noDefault = ListSection({"5=five"});
    VpsSection noDefaultSection{noDefault.data(), static_cast<u32>(noDefault.size())};
    CVirusDescription u('u');
    ASSERT_EQ(u.Create(&noDefaultSection, 0, nullptr), 0);
    CStr text;
    // Without an entry for id 0 there is nothing to fall back to, so asking for the default is a
    // miss too.
    EXPECT_EQ(u.Lookup(6, true, text), static_cast<int>(VL_ERR_NO_ENTRY));
    EXPECT_EQ(u.Lookup(5, true, text), 0);
    EXPECT_EQ(text, "five");
    // The texts live in the block: after a detach there are none.
    EXPECT_EQ(u.Detach(), 0);
    EXPECT_EQ(u.Lookup(5, true, text), static_cast<int>(VL_ERR_NO_ENTRY));
}

TEST_F(SharedObjectsTest, TypeListsLeaveOutEmptyStrings)
{
    // An empty string inside the list would look like its end, and a reader would stop after COM.
    // Without it the block holds 4 + 4 + 1 = 9 bytes.
    const Bytes list = ListSection({"COM", "", "EXE"});
    VpsSection section{list.data(), static_cast<u32>(list.size())};
    CFileTypesGlobal f('f');
    ASSERT_EQ(f.Create(&section, 0, nullptr), 0);
    ASSERT_EQ(f.GetDataSize(), 9u);
    EXPECT_EQ(memcmp(f.GetList(), "COM\0EXE\0\0", 9), 0);
}

TEST_F(SharedObjectsTest, DataFileNamesGetTheirNumberBeforeTheFirstDot)
{
    // Without a dot the number goes to the end ("name" becomes "name0"), and with a leading dot it
    // comes first (".hidden" with 3 becomes "3.hidden"). Just the first of several dots matters.
    const struct {
        const char* name;
        u32 k;
        const char* file;
    } cases[] = {
        {"name", 0, "name0"}, {"name", 1, "name1"}, {"a.b.c", 0, "a0.b.c"}, {"notes.txt", 49, "notes49.txt"},
        {".hidden", 3, "3.hidden"}, {"x.", 7, "x7."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CExternalDlls::NumberedName(c.name, c.k), c.file) << c.name;
}

TEST_F(SharedObjectsTest, PlantedLinkAndFileAreNeverOpened)
{
    // A link at the first name and a foreign file at the second.
    const std::string target = dir_ / "victim";
    WriteFile(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), (temp_ + "/notes0.txt").c_str()), 0);
    WriteFile(temp_ + "/notes1.txt", "foreign");
    CStr path;
    {
        // The inner scope makes the owner's destructor run before the checks below, while path is
        // declared outside so that it survives.
        CExternalDlls e;
        ASSERT_EQ(e.Create(Section(10), 0, nullptr), 0);
        ASSERT_EQ(e.GetPath("notes.txt", path), 0);
        // Numbers 0 and 1 are taken by the link and the foreign file, so the first name that can
        // be created is number 2.
        EXPECT_EQ(path, (temp_ + "/notes2.txt").c_str());
        EXPECT_EQ(ReadText(path.GetText()), ReadText(std::string(VPSDB_SOURCE_DIR) + "/files/notes.txt"));
        EXPECT_EQ(ReadText(target), "keep me");
        EXPECT_EQ(ReadText(temp_ + "/notes1.txt"), "foreign");
    }
    // The owner deleted only the file it wrote.
    struct stat st;
    EXPECT_NE(lstat(path.GetText(), &st), 0);
    // lstat looks at the link itself. stat would follow it and report on the target instead.
    EXPECT_EQ(lstat((temp_ + "/notes0.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadText(target), "keep me");
    EXPECT_EQ(ReadText(temp_ + "/notes1.txt"), "foreign");
}

TEST_F(SharedObjectsTest, OwnerDeletesOnlyTheFileItCreated)
{
    CStr path;
    {
        CExternalDlls e;
        ASSERT_EQ(e.Create(Section(10), 0, nullptr), 0);
        ASSERT_EQ(e.GetPath("notes.txt", path), 0);
        // Someone replaces the file under the same name.
        ASSERT_EQ(unlink(path.GetText()), 0);
        // The path is the same but the file is another one, so a destructor that went by the name
        // alone would delete it.
        WriteFile(path.GetText(), "replacement");
    }
    EXPECT_EQ(ReadText(path.GetText()), "replacement");
}

TEST_F(SharedObjectsTest, DataFileWithAllFiftyNamesTakenIsDropped)
{
    // Occupies the whole range of numbers, from 0 to kTries - 1, so that no try can succeed.
    for (u32 k = 0; k < CExternalDlls::kTries; ++k)
        WriteFile(temp_ + "/" + CExternalDlls::NumberedName("notes.txt", k).GetText(), "taken");
    CExternalDlls e;
    ASSERT_EQ(e.Create(Section(10), 0, nullptr), 0);
    CStr path;
    EXPECT_EQ(e.GetPath("notes.txt", path), static_cast<int>(VL_ERR_NO_ENTRY));
    // Running out of names is not an error of Create: the entry is left out, and the block is as
    // small as one built from no section at all.
    EXPECT_EQ(e.GetSize(), 20u);
}

TEST_F(SharedObjectsTest, DataFileNamesStayInsideTheTemporaryDirectory)
{
    const std::string longName(300, 'n');
    // The explicit length for "ok.bin" is needed because its content starts with a zero byte,
    // where a plain C string would end at once. The bad names come first, so the two good entries
    // are reached only if the bad ones are skipped by their proper size.
    const Bytes section = DataFileSection({{"../escape", "x"},
                                           {"a/b", "x"},
                                           {"..", "x"},
                                           {".", "x"},
                                           {"", "x"},
                                           {longName, "x"},
                                           {"ok.bin", std::string("\0\1\2", 3)},
                                           {"empty", ""}});
    VpsSection view{section.data(), static_cast<u32>(section.size())};
    CExternalDlls e;
    ASSERT_EQ(e.Create(&view, 0, nullptr), 0);
    CStr path;
    for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string(".."),
                                    std::string("."), std::string(""), longName})
        EXPECT_EQ(e.GetPath(name.c_str(), path), static_cast<int>(VL_ERR_NO_ENTRY)) << name;
    ASSERT_EQ(e.GetPath("ok.bin", path), 0);
    EXPECT_EQ(ReadText(path.GetText()), std::string("\0\1\2", 3));
    ASSERT_EQ(e.GetPath("empty", path), 0);
    EXPECT_EQ(path, (temp_ + "/empty0").c_str());
    EXPECT_EQ(ReadText(path.GetText()), "");
    struct stat st;
    // "../escape" with number 0 would resolve from temp_ to escape0 in dir_, and without a number
    // to escape.
    EXPECT_NE(lstat((dir_ / "escape0").c_str(), &st), 0);
    EXPECT_NE(lstat((dir_ / "escape").c_str(), &st), 0);
    // Only the two good files were written.
    EXPECT_EQ(CountEntries(temp_), 2u);
}

TEST_F(SharedObjectsTest, CreateBlockOverAnExistingSegmentAnswers17)
{
    CIniRecords first;
    ASSERT_EQ(first.Create(Section(9), 0, nullptr), 0);
    // A copy is needed here, as comparing with the live block afterwards would compare it with
    // itself.
    const Bytes before(first.GetData(), first.GetData() + first.GetDataSize());
    // Another object of the same letter (a second builder) writes nothing.
    CIniRecords second;
    EXPECT_EQ(second.Create(Section(9), 0, nullptr), EEXIST);
    EXPECT_FALSE(second.IsAttached());
    EXPECT_EQ(Bytes(first.GetData(), first.GetData() + first.GetDataSize()), before);

    // A shorter segment left by a builder that died.
    const int id = shmget(Key('t'), 8, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(id, 0);
    CFileTypesGlobal t('t');
    // Section 7 needs 9 bytes, the size word and "TXT" with two zero bytes, so the 8-byte segment
    // could not hold it. The answer is still EEXIST, and the view below checks that its bytes are
    // all zero, as in a fresh segment.
    EXPECT_EQ(t.Create(Section(7), 0, nullptr), EEXIST);
    EXPECT_FALSE(t.IsAttached());
    void* p = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1 cast to a pointer, not as null.
    ASSERT_NE(p, reinterpret_cast<void*>(-1));
    EXPECT_EQ(memcmp(p, "\0\0\0\0\0\0\0\0", 8), 0);
    shmdt(p);
    // One that another user built (the child leaves without detaching it):
    // refused (not trusted, or not made here), nothing written, no crash.
    const int rc = RunChild([&] {
        if (!BecomeUser(65534, 65534))
            return 90;
        CVirusDescription* left = new CVirusDescription('v');
        return left->Create(Section(8), 0, nullptr) == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0);
    CVirusDescription v('v');
    const int answer = v.Create(Section(8), 0, nullptr);
    EXPECT_TRUE(answer == EEXIST || answer == static_cast<int>(VL_ERR_ACCESS)) << answer;
    EXPECT_FALSE(v.IsAttached());
    // System V segments outlive the processes that made them, and no object here owns these two,
    // so they are removed by hand.
    const int foreign = shmget(Key('v'), 0, 0);
    if (foreign >= 0)
        shmctl(foreign, IPC_RMID, nullptr);
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(SharedObjectsTest, DamagedBlocksOfOtherBuildersAreRefused)
{
    // A block to plant: segment is the real size, sizeWord is what its first 4 bytes claim, and
    // data follows them. dataLength is given apart because the data contains zero bytes.
    struct Plant {
        char letter;
        u32 segment;
        u32 sizeWord;
        const char* data;
        u32 dataLength;
        int result;
    };
    // Where segment and size word agree, the text decides. With 12 bytes, 4 go to the size word
    // and 8 to "key" with its zero byte and "valu", so the value has no terminator inside the
    // block and is refused. The 16-byte variant fits "value" and its closing zeros and is
    // accepted.
    const Plant cases[] = {
        {'r', 64, 0x10000, "", 0, static_cast<int>(VL_ERR_DB_CORRUPT)},  // size word past the segment
        {'r', 64, 2, "", 0, static_cast<int>(VL_ERR_DB_CORRUPT)},        // shorter than itself
        {'r', 12, 12, "key\0valu", 8, static_cast<int>(VL_ERR_DB_CORRUPT)},  // text runs off the block
        {'r', 16, 16, "key\0value\0\0\0", 12, 0},
        {'f', 10, 10, "COM\0EX", 6, static_cast<int>(VL_ERR_DB_CORRUPT)},  // list does not end inside
        {'f', 9, 9, "COM\0\0", 5, 0},
        {'d', 12, 12, "1\0abcdefg", 8, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {'e', 12, 12, "n\0/tmp/p", 8, static_cast<int>(VL_ERR_DB_CORRUPT)},
    };
    for (const Plant& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " " + std::to_string(c.sizeWord));
        // IPC_EXCL makes the case fail if a segment of the same letter is still there, so no case
        // reads what an earlier one planted.
        const int id = shmget(Key(c.letter), c.segment, IPC_CREAT | IPC_EXCL | 0644);
        ASSERT_GE(id, 0);
        u8* p = static_cast<u8*>(shmat(id, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<u8*>(-1));
        memcpy(p, &c.sizeWord, 4);
        memcpy(p + 4, c.data, c.dataLength);
        shmdt(p);
        std::unique_ptr<CSharedObject> o;
        switch (c.letter) {
        case 'r': o.reset(new CIniRecords); break;
        case 'f': o.reset(new CFileTypesGlobal('f')); break;
        case 'd': o.reset(new CVirusDescription('d')); break;
        default: o.reset(new CExternalDlls); break;
        }
        EXPECT_EQ(o->Attach(), c.result);
        // A refused block must not stay mapped, so success and attachment go together.
        EXPECT_EQ(o->IsAttached(), c.result == 0);
        // The object lets go before the segment is removed, which frees the key for the next case
        // with the same letter.
        o.reset();
        shmctl(id, IPC_RMID, nullptr);
    }
    // Nothing there at all.
    CIniRecords none;
    EXPECT_EQ(none.Attach(), static_cast<int>(VL_ERR_NO_ENTRY));
}

TEST_F(SharedObjectsTest, FileIdTableShorterThanItsCountIsEmpty)
{
    // Room for two entries while the count claims five. The result is no entries, not the two that
    // would fit, though the block still keeps all the bytes.
    Bytes table(4 + 2 * VPS_FILETYPE_ENTRY, 0);
    u32 count = 5;
    memcpy(table.data(), &count, 4);
    VpsSection section{table.data(), static_cast<u32>(table.size())};
    CFileID i;
    ASSERT_EQ(i.Create(&section, 0, nullptr), 0);
    EXPECT_EQ(i.GetSize(), table.size() + 4);
    EXPECT_EQ(i.GetEntryCount(), 0u);
    // The builder's detach also removes the block. Without it the next Create would find the old
    // segment under the same key.
    i.Detach();
    count = 2;
    memcpy(table.data(), &count, 4);
    ASSERT_EQ(i.Create(&section, 0, nullptr), 0);
    EXPECT_EQ(i.GetEntryCount(), 2u);
    // Shorter than the count word.
    i.Detach();
    // Three bytes cannot hold the 4-byte count, so the number of entries has to come out as 0
    // without reading it.
    VpsSection tiny{table.data(), 3};
    ASSERT_EQ(i.Create(&tiny, 3, nullptr), 0);
    EXPECT_EQ(i.GetEntryCount(), 0u);
}

TEST_F(SharedObjectsTest, LoadedMarkerAndBaseClass)
{
    EXPECT_FALSE(CVpsLoaded::IsLoaded());
    {
        // The marker is its mere existence: IsLoaded is true while this block stands, in other
        // processes as well, and false once the scope has ended.
        CVpsLoaded l;
        ASSERT_EQ(l.Create(nullptr, OsGetPageSize(), nullptr), 0);
        EXPECT_TRUE(CVpsLoaded::IsLoaded());
        EXPECT_EQ(RunChild([] { return CVpsLoaded::IsLoaded() ? 0 : 1; }), 0);
        CVpsLoaded other;
        EXPECT_EQ(other.Attach(), 0);
        EXPECT_EQ(other.GetSize(), OsGetPageSize() + 4);
    }
    EXPECT_FALSE(CVpsLoaded::IsLoaded());

    // The base class has no content of its own to build or attach, so both are refused, while
    // Detach and Protect answer 0 with nothing attached.
    CSharedObject base('x');
    EXPECT_EQ(base.Attach(), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_EQ(base.Create(nullptr, 0, nullptr), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_FALSE(base.IsPerInstance());
    EXPECT_EQ(base.GetSize(), 0u);
    EXPECT_EQ(base.Detach(), 0);
    EXPECT_EQ(base.Protect(true), 0);

    // Which classes every object set needs an instance of.
    CExternalDlls e;
    CIniRecords r;
    CFileID i;
    CFileTypesGlobal f('f');
    CVirusDescription d('d');
    CVpsLoaded l;
    CVirusNames n;
    // The string list classes answer true, the others false, including the data files, the file
    // type table and the names.
    EXPECT_FALSE(e.IsPerInstance());
    EXPECT_TRUE(r.IsPerInstance());
    EXPECT_FALSE(i.IsPerInstance());
    EXPECT_TRUE(f.IsPerInstance());
    EXPECT_TRUE(d.IsPerInstance());
    EXPECT_FALSE(l.IsPerInstance());
    EXPECT_FALSE(n.IsPerInstance());
    EXPECT_EQ(e.GetName(), "e");
    EXPECT_EQ(f.GetName(), "f");
}

}  // namespace
