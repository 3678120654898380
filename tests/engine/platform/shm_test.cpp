// Shared segments, file and anonymous mappings and page blocks, with real
// processes of different users inside an IPC namespace of the test's own.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/shm.h>

#include "helpers/ipc_fixture.h"
#include "os_shm.h"
#include "vl_errors.h"

using namespace velto_test;

namespace {

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

// Every test gets its own directory, key file and engine, so the segment keys derived from the
// file belong to that test. TearDown ends the engine while the directory still exists, because
// dir_ is destroyed only with the fixture.
class ShmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_IPC_NAMESPACE();
        ASSERT_FALSE(dir_.path().empty());
        // Segment keys come from this file and a letter. It matters beyond engine start: one test
        // deletes it afterwards and then gets private segments only.
        WriteFile(dir_ / "400.vps", "database");
        engine_.reset(new EngineScope(dir_.path()));
        ASSERT_TRUE(engine_->ok());
    }
    void TearDown() override { engine_.reset(); }

    // Asks the layer for the key, so the tests look where the layer puts its segments. SegmentAt
    // passes size 0 and no IPC_CREAT, so a lookup cannot create the segment it is looking for.
    key_t Key(char letter) const
    {
        OsIpcKey key;
        OsGetIpcKeyFor((dir_ / "400.vps").c_str(), letter, &key);
        return key.key;
    }
    // Segment id at the letter's key, or -1.
    int SegmentAt(char letter) const { return shmget(Key(letter), 0, 0); }

    ScratchDir dir_;
    std::unique_ptr<EngineScope> engine_;
};

TEST_F(ShmTest, CreatorRemovesAndOthersOnlyAttachReadOnly)
{
    void* view = nullptr;
    bool created = false;
    ASSERT_EQ(OsCreateSharedMemory(65536, "s", &view, &created), 0);
    EXPECT_TRUE(created);
    // Seven bytes take in the terminating zero, and the children compare the same seven.
    memcpy(view, "marker", 7);
    bool createdHere = false;
    ASSERT_EQ(OsGetMappingInfo(view, nullptr, nullptr, &createdHere, nullptr), 0);
    EXPECT_TRUE(createdHere);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(SegmentAt('s'), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);

    // Same user and another user: both attach read-only, neither removes it.
    for (bool otherUser : {false, true}) {
        SCOPED_TRACE(otherUser ? "other user" : "same user");
        // Each failing step in the child returns its own number, so rc tells which step went
        // wrong; 0 means all of them passed.
        int rc = RunChild([&] {
            if (otherUser && !BecomeUser(kNobody, kNogroup))
                return 90;
            void* v = nullptr;
            // Starts as true, the wrong answer, so a call that forgot to write the flag is caught
            // as well. The other flags set to true before a call work the same way.
            bool made = true;
            if (OsCreateSharedMemory(65536, "s", &v, &made) != 0)
                return 91;
            if (made || memcmp(v, "marker", 7) != 0)
                return 92;
            bool here = true;
            OsGetMappingInfo(v, nullptr, nullptr, &here, nullptr);
            if (here || MapsPerms(v) != "r--s")
                return 93;
            return OsCloseSharedMemory(v) == 0 ? 0 : 94;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_GE(SegmentAt('s'), 0) << "a process that only attached removed the segment";
    }
    // The creator's close is what removes the segment. The children's closes only detached, which
    // the check inside the loop confirms after each one.
    ASSERT_EQ(OsCloseSharedMemory(view), 0);
    EXPECT_LT(SegmentAt('s'), 0);
}

TEST_F(ShmTest, RootOpeningAnotherUsersSegmentTakesNothingOver)
{
    // The key file belongs to the other user, so its segments are trusted.
    ASSERT_EQ(chown((dir_ / "400.vps").c_str(), kNobody, kNogroup), 0);
    // made holds the parent back until the segment exists, and done keeps the child attached while
    // the parent checks. Without done the child's close could remove the segment before root has
    // opened it.
    Signal made, done;
    pid_t child = Spawn([&] {
        if (!BecomeUser(kNobody, kNogroup))
            return 90;
        void* v = nullptr;
        bool c = false;
        if (OsCreateSharedMemory(4096, "s", &v, &c) != 0 || !c)
            return 91;
        made.Post();
        done.Take();
        return OsCloseSharedMemory(v) == 0 ? 0 : 92;
    });
    ASSERT_EQ(made.Take(), 'x');
    void* view = nullptr;
    ASSERT_EQ(OsOpenSharedMemory("s", OS_MAP_READ, &view), 0);
    bool createdHere = true;
    OsGetMappingInfo(view, nullptr, nullptr, &createdHere, nullptr);
    EXPECT_FALSE(createdHere);
    struct shmid_ds ds;
    // Root has the right to change owner and mode through IPC_SET, so the kernel would not stop an
    // open that did so. These checks show that the open leaves all three values alone.
    ASSERT_EQ(shmctl(SegmentAt('s'), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, kNobody);
    EXPECT_EQ(ds.shm_perm.gid, kNogroup);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    ASSERT_EQ(OsCloseSharedMemory(view), 0);
    EXPECT_GE(SegmentAt('s'), 0) << "root removed the creator's segment";
    // Has to come before Wait, since the child stays blocked in Take until it is posted.
    done.Post();
    EXPECT_EQ(Wait(child), 0);
    EXPECT_LT(SegmentAt('s'), 0) << "the creator's detach removes it";
}

// A segment that is already there when the engine comes: who made it, who
// owns it now, its mode, and who owns the key file decide whether it is used.
struct PlantCase {
    const char* what;
    // The kernel records the creator apart from the owner, and IPC_SET changes only the owner. The
    // two can therefore differ, which the two "handed to" cases rely on.
    uid_t creator;
    uid_t ownerAfter;  // IPC_SET by root after creation when it differs
    mode_t mode;
    uid_t keyFileOwner;
    int expected;
};

// gtest finds this overload by the argument's type and prints the case's text instead of its raw
// bytes.
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.what; }

class ShmPlantTest : public ShmTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(ShmPlantTest, ExistingSegmentIsUsedOnlyWhenTrusted)
{
    const PlantCase& c = GetParam();
    ASSERT_EQ(chown((dir_ / "400.vps").c_str(), c.keyFileOwner, c.keyFileOwner), 0);
    const key_t key = Key('p');
    // The segment is made with plain shmget in a child that then ends. System V segments outlive
    // their creator, so it is still there for the parent, with the child's user recorded as its
    // creator.
    ASSERT_EQ(RunChild([&] {
                  if (c.creator != 0 && !BecomeUser(c.creator, c.creator))
                      return 90;
                  return shmget(key, 4096, IPC_CREAT | IPC_EXCL | c.mode) >= 0 ? 0 : 91;
              }),
              0);
    const int id = SegmentAt('p');
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    // IPC_SET writes uid, gid and mode together, so the struct is filled from the live segment
    // first and only the fields under test are changed.
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.mode = c.mode;
    if (c.ownerAfter != c.creator)
        ds.shm_perm.uid = c.ownerAfter;
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);

    void* view = nullptr;
    EXPECT_EQ(OsOpenSharedMemory("p", OS_MAP_READ, &view), c.expected);
    if (view)
        OsCloseSharedMemory(view);
    // Cleared so that the check on view below speaks for the create call alone and not for the
    // open before it.
    view = nullptr;
    bool created = true;
    // A create that meets an existing segment either attaches to it or refuses it. In neither case
    // may it report the segment as newly made.
    EXPECT_EQ(OsCreateSharedMemory(4096, "p", &view, &created), c.expected);
    EXPECT_FALSE(created);
    EXPECT_EQ(view != nullptr, c.expected == 0);
    if (view)
        OsCloseSharedMemory(view);
    EXPECT_GE(SegmentAt('p'), 0) << "the planted segment must be left alone";
    // Closing an attached view does not remove a segment made elsewhere, so the test has to remove
    // its own plant.
    shmctl(id, IPC_RMID, nullptr);
}

// The first two cases plant the same segment and differ only in the key file's owner, which turns
// a refusal into 0. The names are built from the index because gtest does not accept the spaces
// and commas of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Plants, ShmPlantTest,
    ::testing::Values(PlantCase{"nobody, key file root's", kNobody, kNobody, 0644, 0, VL_ERR_ACCESS},
                      PlantCase{"nobody, key file nobody's", kNobody, kNobody, 0644, kNobody, 0},
                      PlantCase{"root, world-writable", 0, 0, 0666, 0, VL_ERR_ACCESS},
                      PlantCase{"root, group-writable", 0, 0, 0664, 0, VL_ERR_ACCESS},
                      PlantCase{"root, 0644", 0, 0, 0644, 0, 0},
                      PlantCase{"root, handed to nobody", 0, kNobody, 0644, 0, VL_ERR_ACCESS},
                      PlantCase{"nobody, handed to root", kNobody, 0, 0644, 0, VL_ERR_ACCESS}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(ShmTest, WithoutKeyFileEverySegmentIsPrivate)
{
    // Removed after the engine has started, so the calls below must notice at call time that there
    // is no file to derive a key from.
    ASSERT_EQ(unlink((dir_ / "400.vps").c_str()), 0);
    void* a = nullptr;
    void* b = nullptr;
    bool createdA = false, createdB = false;
    ASSERT_EQ(OsCreateSharedMemory(4096, "s", &a, &createdA), 0);
    // The same letter again creates a second segment instead of attaching to the first, and the
    // differing ids below confirm it.
    ASSERT_EQ(OsCreateSharedMemory(4096, "s", &b, &createdB), 0);
    EXPECT_TRUE(createdA);
    EXPECT_TRUE(createdB);
    u32 idA = 0, idB = 0;
    OsGetMappingInfo(a, &idA, nullptr, nullptr, nullptr);
    OsGetMappingInfo(b, &idB, nullptr, nullptr, nullptr);
    EXPECT_NE(idA, idB);
    void* c = nullptr;
    EXPECT_EQ(OsOpenSharedMemory("s", OS_MAP_READ, &c), ENOENT);
    EXPECT_EQ(OsCloseSharedMemory(a), 0);
    EXPECT_EQ(OsCloseSharedMemory(b), 0);
    struct shmid_ds ds;
    EXPECT_NE(shmctl(static_cast<int>(idA), IPC_STAT, &ds), 0) << "a private segment outlived its creator's close";
}

TEST_F(ShmTest, RemovingOwnEHandsTheRemovalOfLToThisProcess)
{
    // "l" left by a builder that ended without detaching it.
    ASSERT_EQ(RunChild([] {
                  // The child exits without closing the view. Exit only detaches, so the segment
                  // stays behind with no process left that would remove it.
                  void* v = nullptr;
                  return OsCreateSharedMemory(4096, "l", &v, nullptr);
              }),
              0);
    void* l = nullptr;
    ASSERT_EQ(OsOpenSharedMemory("l", OS_MAP_READ, &l), 0);
    bool here = true;
    OsGetMappingInfo(l, nullptr, nullptr, &here, nullptr);
    EXPECT_FALSE(here);
    void* e = nullptr;
    ASSERT_EQ(OsCreateSharedMemory(4096, "e", &e, nullptr), 0);
    // Closing "e", which this process created, sets the created-here flag on the "l" view already
    // attached. The close of "l" then removes a segment that another process made.
    ASSERT_EQ(OsCloseSharedMemory(e), 0);
    OsGetMappingInfo(l, nullptr, nullptr, &here, nullptr);
    EXPECT_TRUE(here);
    ASSERT_EQ(OsCloseSharedMemory(l), 0);
    EXPECT_LT(SegmentAt('l'), 0);
}

TEST_F(ShmTest, BadArgumentsAndUnknownViews)
{
    void* view = nullptr;
    EXPECT_EQ(OsCreateMapping(-1, 0, &view, 4096, 0, "s"), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsCreateMapping(-1, OS_MAP_READ_WRITE, nullptr, 4096, 0, "s"), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsOpenMapping(OS_MAP_READ, &view, ""), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_EQ(OsOpenMapping(OS_MAP_READ, &view, "s"), ENOENT);
    // The layer answers only for views it has recorded, so the address of a local is refused just
    // as null is.
    int local = 0;
    EXPECT_EQ(OsUnmap(&local), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsUnmap(nullptr), static_cast<int>(VL_ERR_INVALID));
    void* other = nullptr;
    EXPECT_EQ(OsRemapView(&local, OS_MAP_READ, &other, 4096, 0, false), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsCreateSharedMemory(0, "s", &view, nullptr), static_cast<int>(VL_ERR_INVALID));
}

TEST_F(ShmTest, RemapOfFileViewsAndNotOfSegments)
{
    void* seg = nullptr;
    ASSERT_EQ(OsCreateSharedMemory(4096, "s", &seg, nullptr), 0);
    void* moved = nullptr;
    // The refusal leaves the segment's view attached and recorded, so the close that follows still
    // succeeds.
    EXPECT_EQ(OsRemapView(seg, OS_MAP_READ, &moved, 4096, 0, false), static_cast<int>(VL_ERR_NOT_SUPPORTED));
    EXPECT_EQ(OsCloseSharedMemory(seg), 0);

    const u32 page = OsGetPageSize();
    // Each page holds its own letter, so one byte shows which offset a view covers: offset page
    // gives 'b' and 2 * page gives 'c'.
    std::string data(3 * page, 'a');
    data.replace(page, page, std::string(page, 'b'));
    data.replace(2 * page, page, std::string(page, 'c'));
    WriteFile(dir_ / "f", data);
    int fd = open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* first = nullptr;
    ASSERT_EQ(OsCreateMapping(fd, OS_MAP_READ, &first, page, 0, nullptr), 0);
    void* second = nullptr;
    ASSERT_EQ(OsRemapView(first, OS_MAP_READ, &second, page, page, true), 0);
    EXPECT_EQ(static_cast<u8*>(first)[0], 'a') << "keepOld must leave the old view readable";
    EXPECT_EQ(static_cast<u8*>(second)[0], 'b');
    void* third = nullptr;
    ASSERT_EQ(OsRemapView(second, OS_MAP_READ, &third, page, 2 * page, false), 0);
    EXPECT_EQ(static_cast<u8*>(third)[page - 1], 'c');
    // The new view may be placed at the address the old one had. Unmapping second would then
    // remove third, so the check applies only when the two differ.
    if (third != second) {
        EXPECT_EQ(OsUnmap(second), static_cast<int>(VL_ERR_INVALID)) << "the replaced view is no longer recorded";
    }
    EXPECT_EQ(OsUnmap(first), 0);
    EXPECT_EQ(OsUnmap(third), 0);
    close(fd);
}

TEST_F(ShmTest, PageBlocksWithTheirProtection)
{
    void* block = nullptr;
    EXPECT_EQ(OsAllocPages(&block, 0, 0, OS_PAGE_EXECUTE_READ_WRITE), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsAllocPages(&block, 16, 0, 0), static_cast<int>(VL_ERR_INVALID));
    // 100 bytes still yield a block that starts on a page boundary, since protection works on
    // whole pages.
    ASSERT_EQ(OsAllocPages(&block, 100, 0, OS_PAGE_EXECUTE_READ_WRITE), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % OsGetPageSize(), 0u);
    EXPECT_EQ(MapsPerms(block), "rwxp");
    static_cast<u8*>(block)[0] = 0xB8;  // mov eax, 42
    static_cast<u8*>(block)[1] = 42;
    // The instruction takes a four-byte operand, lowest byte first, so 42 is followed by three
    // zero bytes. This code runs on x86 processors only.
    memset(static_cast<u8*>(block) + 2, 0, 3);
    static_cast<u8*>(block)[5] = 0xC3;  // ret
    EXPECT_EQ(reinterpret_cast<int (*)()>(block)(), 42);
    // Only bytes 10 to 14 are named, but the whole page that holds them changes, so the start of
    // the block becomes read-only too. Execution is lost with it, which is why the call comes
    // first.
    EXPECT_EQ(OsProtectPages(static_cast<u8*>(block) + 10, 5, true), 0);
    EXPECT_EQ(MapsPerms(block), "r--p");
    EXPECT_EQ(OsProtectPages(nullptr, 5, true), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsProtectPages(static_cast<u8*>(block), 0, true), static_cast<int>(VL_ERR_INVALID));
    int local = 0;
    EXPECT_EQ(OsFreePages(&local), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsUnmap(block), static_cast<int>(VL_ERR_INVALID)) << "a page block is not a view";
    EXPECT_EQ(OsFreePages(block), 0);
    // The first free dropped the block's record, so a repeated one is refused as an unknown
    // address.
    EXPECT_EQ(OsFreePages(block), static_cast<int>(VL_ERR_INVALID));
}

TEST_F(ShmTest, RoutineBlockRunsInEveryProcessAndOnlyItIsExecutable)
{
    void* p = nullptr;
    bool created = false;
    ASSERT_EQ(OsCreateSharedMemory(8192, "p", &p, &created), 0);
    ASSERT_TRUE(created);
    // A lone return instruction, enough to call. It has to be written before the protection below
    // takes write access away.
    static_cast<u8*>(p)[0] = 0xC3;
    void* s = nullptr;
    ASSERT_EQ(OsCreateSharedMemory(8192, "s", &s, &created), 0);
    // The builder write-protects its blocks; only "p" asks for execution.
    ASSERT_EQ(OsProtectPages(static_cast<u8*>(p), 8192, true), 0);
    ASSERT_EQ(OsProtectPages(static_cast<u8*>(s), 8192, true), 0);
    EXPECT_EQ(MapsPerms(s), "r--s");
    ASSERT_EQ(OsProtectViewExecutable(p), 0);
    EXPECT_EQ(MapsPerms(p), "r-xs");
    reinterpret_cast<void (*)()>(p)();

    // Another user attaches read-only and runs the routine in place.
    EXPECT_EQ(RunChild([] {
                  if (!BecomeUser(kNobody, kNogroup))
                      return 90;
                  void* v = nullptr;
                  if (OsOpenSharedMemory("p", OS_MAP_READ, &v) != 0)
                      return 91;
                  // The checks run from left to right: attached read-only first, then execution
                  // added, then the new protection confirmed. Execution is thus granted per view
                  // in each process and does not come with the attach.
                  if (MapsPerms(v) != "r--s" || OsProtectViewExecutable(v) != 0 || MapsPerms(v) != "r-xs")
                      return 92;
                  reinterpret_cast<void (*)()>(v)();
                  return 0;
              }),
              0);
    EXPECT_EQ(OsProtectViewExecutable(nullptr), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(OsCloseSharedMemory(s), 0);
    EXPECT_EQ(OsCloseSharedMemory(p), 0);
}

TEST_F(ShmTest, WritableFileMappingGetsRealBlocksOrReportsNoSpace)
{
    // A small file system of the test's own: a full disk answers 28 at
    // mapping time instead of SIGBUS at the first write through the view.
    const std::string mnt = dir_ / "small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    EXPECT_EQ(RunChild([&] {
                  // The child takes its own mount namespace and makes the tree private before
                  // mounting, so the small file system stays invisible to the rest of the machine
                  // and goes away with the child.
                  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
                      return 77;
                  const std::string path = mnt + "/member";
                  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                  if (fd < 0)
                      return 90;
                  void* v = nullptr;
                  if (OsCreateMapping(fd, OS_MAP_READ_WRITE, &v, 512 * 1024, 0, nullptr) != 0)
                      return 91;
                  struct stat st;
                  // st_blocks counts units of 512 bytes, so 512 KiB need at least 1024 of them. A
                  // sparse file would show the right st_size but fewer blocks, and a write through
                  // the view could then fail.
                  if (fstat(fd, &st) != 0 || st.st_size != 512 * 1024 || st.st_blocks * 512 < 512 * 1024)
                      return 92;
                  memset(v, 0x5A, 512 * 1024);
                  if (OsUnmap(v) != 0)
                      return 93;
                  v = nullptr;
                  // 8 MiB cannot fit into the 1 MiB file system, so the mapping call itself has to
                  // report the lack of space.
                  const u64 big = 8u * 1024 * 1024;
                  int rc = OsCreateMapping(fd, OS_MAP_READ_WRITE, &v, big, 0, nullptr);
                  return rc == ENOSPC ? 0 : 94;
              }),
              0);
}

}  // namespace
