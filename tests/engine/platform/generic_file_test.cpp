// CGenericFile over disk files and memory blocks: the window arithmetic,
// the failure codes, the whole-content checksums against zlib, large files,
// and files that another process cuts while they are read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "generic_file.h"
#include "helpers/ipc_fixture.h"
#include "member_file.h"
#include "os_shm.h"
#include "vl_checksum.h"
#include "vl_errors.h"

using namespace velto_test;

namespace {

const u32 kMiB = 1024 * 1024;

// The same size and seed give the same content on each run, so a failure can be repeated.
std::string RandomBytes(size_t n, u32 seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(gen() & 0xFF);
    return s;
}

// Reads through the standard library, so what CGenericFile wrote is checked without using
// CGenericFile. A file that cannot be opened reads as "".
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

u32 ZlibCrc(const std::string& s)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t done = 0;
    while (done < s.size()) {
        // zlib takes a 32-bit length, so the data goes in by pieces of at most 1 GiB, each
        // continuing from the CRC of the one before.
        const uInt n = static_cast<uInt>(std::min<size_t>(s.size() - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data() + done), n);
        done += n;
    }
    return static_cast<u32>(crc);
}

// Gives each test a scratch directory and an attached OS layer; TearDown detaches it again. The
// mapping granularity is read at run time, because the window sizes expected below are multiples
// of it and not fixed byte counts.
class GenericFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(OsLayerAttach(1), 1u);
        granule_ = OsGetMapGranularity();
    }
    void TearDown() override { OsLayerAttach(0); }

    // Writes a file into the scratch directory and returns its full path. Tests that loop over
    // cases pass the same name again and rely on the new content replacing the old.
    std::string Make(const std::string& name, const std::string& data)
    {
        const std::string path = dir_ / name;
        WriteFile(path, data);
        return path;
    }

    ScratchDir dir_;
    u64 granule_ = 0;
};

TEST_F(GenericFileTest, OpenAcceptsRegularFilesOfAnySizeOnly)
{
    const std::string small = Make("small", "1234567");
    CGenericFile f(small.c_str(), false, false, false);
    ASSERT_EQ(f.GetLastError(), 0u);
    EXPECT_GE(f.GetFd(), 0) << "a small source must not read as empty";
    EXPECT_EQ(f.GetSize(), 7u);
    EXPECT_EQ(f.GetAttributes(), OS_ATTR_NORMAL);
    u8 buf[16];
    // The count goes in as the buffer's capacity and comes back as the bytes delivered. Asking for
    // 16 of a 7-byte file succeeds with 7.
    u32 n = sizeof buf;
    ASSERT_TRUE(f.Read(buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "1234567");

    // A blocking open of a FIFO waits for a writer, and there is none here. An implementation that
    // opened it that way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int expected;
    } cases[] = {{dir_.path(), VL_ERR_SPECIAL_FILE}, {dir_ / "fifo", VL_ERR_SPECIAL_FILE}, {dir_ / "missing", ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CGenericFile g(c.path.c_str(), false, false, false);
        EXPECT_EQ(g.GetLastError(), static_cast<u32>(c.expected));
        EXPECT_EQ(g.GetFd(), -1);
        EXPECT_EQ(g.GetSize(), 0u);
        // After a failed open the object stays usable but empty: reads are refused, and their
        // VL_ERR_INVALID replaces the error the open had left.
        u32 m = 4;
        EXPECT_FALSE(g.Read(buf, &m));
        EXPECT_EQ(g.GetLastError(), static_cast<u32>(VL_ERR_INVALID));
    }

    // A block device needs allow special.
    struct stat st;
    if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        CGenericFile dev;
        dev.Reset(CStr("/dev/loop0"));
        EXPECT_EQ(dev.Open(false, false, false, true, 0), static_cast<int>(VL_ERR_SPECIAL_FILE));
        dev.Reset(CStr("/dev/loop0"));
        dev.SetAllowSpecial(true);
        int rc = dev.Open(false, false, false, true, 0);
        // A device node can exist with no device behind it, so ENXIO is accepted as an answer too.
        if (rc != ENXIO) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(dev.GetAttributes(), OS_ATTR_BLOCK_DEVICE);
        }
    }
}

TEST_F(GenericFileTest, FixedSizeGrowsTheFileAtTheFirstMap)
{
    const std::string path = Make("member", std::string(100, 'x'));
    CGenericFile f;
    f.Reset(CStr(path.c_str()));
    // The last argument fixes the size at 1000 for a file of 100 bytes. Open then comes back
    // already mapped, and the file on disk has grown to match.
    ASSERT_EQ(f.Open(true, false, false, false, 1000), 0);
    EXPECT_TRUE(f.IsMapped());
    EXPECT_EQ(f.GetSize(), 1000u);
    EXPECT_TRUE(f.IsWholeMapped());
    // The window is counted in granules and does not shrink to the file: 20 of them for 1000
    // bytes.
    EXPECT_EQ(f.GetWindowSize(), 20 * granule_);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    ASSERT_TRUE(f.SeekTo(990));
    // 990 + 10 ends exactly at the fixed size, the last position where a write of this length
    // fits.
    u32 n = 10;
    ASSERT_TRUE(f.Write(reinterpret_cast<const u8*>("0123456789"), &n));
    f.Close();
    // Comparing everything from 990 on also proves the length: a longer file would leave extra
    // characters here.
    EXPECT_EQ(ReadWhole(path).substr(990), "0123456789");
}

TEST_F(GenericFileTest, FixedSizeThatCannotBeMappedAnswers12AndSpendsNoDisk)
{
    const std::string path = dir_ / "huge";
    CGenericFile f;
    f.Reset(CStr(path.c_str()));
    // 0xFFF00000 is 4095 MiB. The mapping is expected to fail, and the object must then hold
    // neither a view nor a descriptor.
    EXPECT_EQ(f.Open(true, true, false, false, 0xFFF00000u), static_cast<int>(VL_ERR_NO_MEMORY));
    EXPECT_FALSE(f.IsMapped());
    EXPECT_EQ(f.GetFd(), -1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so the file left behind takes less than 8 KiB.
    EXPECT_LT(st.st_blocks, 16);
}

TEST_F(GenericFileTest, OneReadOfTwentyMiBStepsThroughTheWindow)
{
    const std::string data = RandomBytes(20 * kMiB, 1);
    const std::string path = Make("big", data);
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_EQ(f.GetLastError(), 0u);
    ASSERT_TRUE(f.Map());
    // A window spans 60 granules but moves by 59, so neighbouring windows share one granule.
    EXPECT_EQ(f.GetWindowSize(), 60 * granule_);
    EXPECT_FALSE(f.IsWholeMapped());
    std::vector<u8> out(data.size());
    u32 n = static_cast<u32>(out.size());
    ASSERT_TRUE(f.Read(out.data(), &n));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(f.GetPosition(), data.size());
    EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);
    const u64 step = f.GetStepSize();
    EXPECT_EQ(step, 59 * granule_);
    // For a granule of 128 KiB, the file has 160 granules. Windows start at granules 0, 59 and
    // 118, and the third reaches to 178, past the end; hence a start of two steps and a count of
    // three.
    EXPECT_EQ(f.GetWindowStart(), 2 * step) << "the window moves after each full step";
    EXPECT_EQ(f.GetWindowCount(), 3u);
    EXPECT_EQ(f.GetRemaining(), 0u);
    n = 1;
    EXPECT_FALSE(f.Read(out.data(), &n));
    EXPECT_EQ(f.GetLastError(), static_cast<u32>(OS_ERR_PAST_END));
}

TEST_F(GenericFileTest, PositionsAtAndPastTheEnd)
{
    const std::string data = RandomBytes(10000, 2);
    const std::string path = Make("f", data);
    u8 buf[4096];

    // Mapped: the size is a position without bytes.
    {
        CGenericFile f(path.c_str(), true, false, false);
        ASSERT_TRUE(f.Map());
        // Seeking to the end sets the position and leaves no error, yet answers false: the result
        // tells whether there is a byte to read at the new position. Callers must not take false
        // alone for a failed seek.
        EXPECT_FALSE(f.Seek(0, 2));
        EXPECT_EQ(f.GetLastError(), 0u);
        EXPECT_EQ(f.GetPosition(), data.size());
        EXPECT_EQ(f.GetPointer(), nullptr);
        u32 n = 10;
        EXPECT_FALSE(f.Read(buf, &n));
        EXPECT_EQ(f.GetLastError(), static_cast<u32>(OS_ERR_PAST_END));
        // This moves past the size. The remaining count must stay 0 and not wrap to a huge
        // unsigned value.
        EXPECT_FALSE(f.Seek(100, 1));
        EXPECT_EQ(f.GetRemaining(), 0u);
        EXPECT_EQ(f.GetPointer(), nullptr);
        ASSERT_TRUE(f.Seek(data.size() - 5, 0));
        n = 10;
        // Five bytes remain and ten are offered. The write is refused as a whole, with a count of
        // 0, rather than storing the five that would fit; the file comparison after this block
        // confirms it.
        EXPECT_FALSE(f.Write(reinterpret_cast<const u8*>("ABCDEFGHIJ"), &n));
        EXPECT_EQ(f.GetLastError(), static_cast<u32>(VL_ERR_INVALID));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(f.Seek(0, 3)) << "unknown origin";
        // A refused origin leaves the position where it was.
        EXPECT_EQ(f.GetPosition(), data.size() - 5);
    }
    EXPECT_EQ(ReadWhole(path), data) << "nothing may be written past the size";

    // Plain reads: a short read delivers what is left, then 200.
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_TRUE(f.Seek(data.size() - 100, 0));
    u32 n = sizeof buf;
    // A short read counts as success although it sets an error code, so the caller has to look at
    // the returned count.
    ASSERT_TRUE(f.Read(buf, &n));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(f.GetLastError(), static_cast<u32>(OS_ERR_SHORT_READ));
    EXPECT_EQ(memcmp(buf, data.data() + data.size() - 100, 100), 0);
    n = sizeof buf;
    EXPECT_FALSE(f.Read(buf, &n));
    EXPECT_EQ(f.GetLastError(), static_cast<u32>(OS_ERR_PAST_END));
}

TEST_F(GenericFileTest, WritesThroughTheWindowReachTheFile)
{
    const std::string data = RandomBytes(12 * kMiB, 3);
    const std::string path = Make("rw", data);
    const std::string patch = RandomBytes(9 * kMiB, 4);
    {
        CGenericFile f(path.c_str(), true, false, false);
        ASSERT_TRUE(f.Map());
        // The odd 17 keeps the start off any page or granule boundary. The 9 MiB patch then ends
        // at 10 MiB + 17, and for a granule of 128 KiB, with a window of 7.5 MiB, the write has to
        // move the window on its way.
        ASSERT_TRUE(f.SeekTo(kMiB + 17));
        u32 n = static_cast<u32>(patch.size());
        ASSERT_TRUE(f.Write(reinterpret_cast<const u8*>(patch.data()), &n));
        EXPECT_EQ(n, patch.size());
        // The position now stands right behind the patch, where the old content must still show.
        u8* p = f.GetPointer();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, data.data() + kMiB + 17 + patch.size(), 16), 0);
    }
    // The replacement has the same length as what it covers, so the comparison also fails if the
    // file grew or shrank.
    std::string expected = data;
    expected.replace(kMiB + 17, patch.size(), patch);
    EXPECT_EQ(ReadWhole(path), expected);
}

TEST_F(GenericFileTest, PointersAlwaysHaveAGranuleBehindThem)
{
    const std::string data = RandomBytes(9 * kMiB, 5);
    const std::string path = Make("g", data);
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_TRUE(f.Map());
    // The positions are the first byte, the last byte of the first step, ten bytes before the end
    // of the first window, and three bytes before the end of the file. At 60 granules - 10, a
    // window starting at 0 would leave only ten bytes, so it has to move.
    for (u64 at : {u64{0}, 59 * granule_ - 1, 60 * granule_ - 10, u64{data.size()} - 3}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(f.SeekTo(at));
        u8* p = f.GetPointer();
        ASSERT_NE(p, nullptr);
        const u64 behind = f.GetWindowStart() + f.GetWindowLength() - at;
        // Near the end of the file less than a granule exists, so the demand drops to what is
        // left: 3 bytes for the last position.
        EXPECT_GE(behind, std::min<u64>(granule_, data.size() - at));
        EXPECT_EQ(memcmp(p, data.data() + at, static_cast<size_t>(std::min<u64>(behind, granule_))), 0);
    }
}

TEST_F(GenericFileTest, FailedWindowMoveLeavesNoDanglingPointer)
{
    const std::string data = RandomBytes(10 * kMiB, 6);
    const std::string path = Make("dangling", data);
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_TRUE(f.Map());
    ASSERT_FALSE(f.IsWholeMapped());
    // Pull the descriptor away: the next re-map fails.
    const int fd = f.GetFd();
    // Closing a descriptor does not undo a mapping made from it, so the current window lives on
    // and only the next mapping call fails.
    ASSERT_EQ(close(fd), 0);
    EXPECT_FALSE(f.SeekTo(9 * kMiB));
    EXPECT_EQ(f.GetLastError(), static_cast<u32>(EBADF));
    // The old window is gone and no new one came, so both pointers must be null. A kept address
    // would point at unmapped memory.
    EXPECT_EQ(f.GetData(), nullptr);
    EXPECT_EQ(f.GetPointer(), nullptr);
    u8 buf[16];
    u32 n = sizeof buf;
    EXPECT_FALSE(f.Read(buf, &n));
    EXPECT_EQ(n, 0u);
    f.Close();  // must not unmap anything it no longer owns
}

TEST_F(GenericFileTest, CopiesHaveWindowsAndBlocksOfTheirOwn)
{
    const std::string data = RandomBytes(10 * kMiB, 7);
    const std::string path = Make("copy", data);
    CGenericFile source(path.c_str(), false, false, false);
    ASSERT_TRUE(source.Map());
    ASSERT_TRUE(source.SeekTo(8 * kMiB + 3));
    u8* sp = source.GetPointer();
    ASSERT_NE(sp, nullptr);
    {
        // The copy takes over the position but has its own descriptor and its own view, so either
        // object can end without disturbing the other.
        CGenericFile copy(source);
        ASSERT_EQ(copy.GetLastError(), 0u);
        EXPECT_NE(copy.GetFd(), source.GetFd());
        EXPECT_NE(copy.GetData(), source.GetData());
        EXPECT_EQ(copy.GetPosition(), 8 * kMiB + 3);
        u8* cp = copy.GetPointer();
        ASSERT_NE(cp, nullptr);
        EXPECT_EQ(memcmp(cp, data.data() + 8 * kMiB + 3, 64), 0);
    }
    // Reads through the pointer taken before the copy was made. Had the copy released its source's
    // view, this would crash or differ.
    EXPECT_EQ(memcmp(sp, data.data() + 8 * kMiB + 3, 64), 0) << "the copy's end unmapped its source's view";

    u8 block[32] = "borrowed block";
    CGenericFile borrowed;
    ASSERT_EQ(borrowed.AttachBuffer(block, sizeof block), 0);
    CGenericFile owned;
    ASSERT_EQ(owned.OpenMemory(32), 0);
    memcpy(owned.GetData(), "owned block", 12);
    {
        CGenericFile b(borrowed), o(owned);
        // An attached buffer belongs to the caller, so the copy points at the same block. Memory
        // from OpenMemory belongs to the object, so its copy gets a separate block with equal
        // content.
        EXPECT_EQ(b.GetData(), block);
        EXPECT_NE(o.GetData(), owned.GetData());
        EXPECT_EQ(memcmp(o.GetData(), "owned block", 12), 0);
    }
    // Closing only lets go of the block: it lies on this function's stack and must be neither
    // freed nor changed.
    borrowed.Close();
    EXPECT_EQ(memcmp(block, "borrowed block", 15), 0);
}

TEST_F(GenericFileTest, MemberFilesTakeOnlyWhatIsWrittenAndLendTheirBytes)
{
    // Sends the temporary files into the scratch directory; the name check below depends on it. It
    // has to be set before the first Create and is removed at the end, so that other tests do not
    // inherit it.
    setenv("VELTO4TMPDIR", dir_.path().c_str(), 1);
    const u32 announced = 64 * kMiB;
    const std::string data = RandomBytes(5000, 11);
    for (const bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "named");
        std::string named;
        int fd = -1;
        {
            CMemberFile file;
            ASSERT_EQ(file.Create(announced, anonymous), 0);
            EXPECT_EQ(file.IsAnonymous(), anonymous);
            memcpy(file.Buffer(), data.data(), data.size());
            // Create was told 64 MiB, but only the length given here counts: the file is 5000
            // bytes long from now on.
            ASSERT_EQ(file.Finish(static_cast<u32>(data.size())), 0);
            // Both forms carry a temporary name; only the named one exists.
            EXPECT_EQ(file.GetName().Std().find(dir_.path()), 0u);
            struct stat st;
            EXPECT_EQ(stat(file.GetName().GetText(), &st) == 0, !anonymous);
            if (!anonymous)
                named = file.GetName().Std();

            // Declared after the member file, so it is destroyed first, while the descriptor and
            // pages it borrows still exist.
            CGenericFile map;
            ASSERT_EQ(file.OpenForScan(map, true), 0);
            EXPECT_EQ(map.IsAnonymous(), anonymous);
            EXPECT_TRUE(map.IsAltMode());
            EXPECT_EQ(map.GetSize(), data.size());
            fd = map.GetFd();
            // The announced 64 MiB were never reserved: the file holds the
            // bytes written, in about as many blocks.
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(static_cast<u64>(st.st_size), data.size());
            // Allows 64 KiB for 5000 bytes, which leaves room for file system rounding but is far
            // below the announced size.
            EXPECT_LE(static_cast<u64>(st.st_blocks) * 512, 64u * 1024);
            ASSERT_TRUE(map.Map());
            ASSERT_NE(map.GetPointer(), nullptr);
            EXPECT_EQ(memcmp(map.GetPointer(), data.data(), data.size()), 0);
            if (anonymous) {
                EXPECT_EQ(map.GetData(), file.Buffer()) << "the scan reads the unpacker's own mapping";
            }
            {
                // Unlike the scan object, a copy of it must not share the unpacker's pages: it
                // gets a view at another address.
                CGenericFile copy(map);
                ASSERT_EQ(copy.GetLastError(), 0u);
                EXPECT_NE(copy.GetData(), map.GetData());
                EXPECT_EQ(memcmp(copy.GetData(), data.data(), data.size()), 0);
            }
            map.Close();
            // The descriptor is the member file's: closing the object left it open.
            EXPECT_NE(fcntl(fd, F_GETFD), -1);
            // The same object can be opened again after Close, this time without the flag that was
            // set before.
            ASSERT_EQ(file.OpenForScan(map, false), 0);
            ASSERT_TRUE(map.Map());
            EXPECT_EQ(memcmp(map.GetData(), data.data(), data.size()), 0);
        }
        // Made once, removed once: nothing is left.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        if (!anonymous) {
            struct stat st;
            EXPECT_NE(stat(named.c_str(), &st), 0);
        }
    }
    unsetenv("VELTO4TMPDIR");
}

// Slots hand one member's pages to the next: each member must still see a
// new file's content (zeros where nothing was written, its own length, a
// descriptor at offset 0), whatever the member before it left.
TEST_F(GenericFileTest, MemberSlotsGiveEachMemberAFreshFile)
{
    setenv("VELTO4TMPDIR", dir_.path().c_str(), 1);
    CMemberSlots slots;
    struct Case {
        const char* what;
        u32 announced;
        u32 written;
        bool slotted;
        bool sameSlot;  // as the member before
    };
    // The order of the rows matters: sameSlot is judged against the row before, and later rows
    // reuse pages that earlier ones filled. The last two announce one byte too little and one byte
    // too much for a slot.
    const Case cases[] = {
        {"first member", 300 * 1024, 250 * 1024, true, false},
        {"shorter member after it", 240 * 1024, 20 * 1024, true, true},
        {"nothing written over an earlier member", 30 * 1024, 0, true, true},
        {"member far larger than the slot kept", 2 * kMiB, 2 * kMiB - 5, true, false},
        {"below the slot size", CMemberSlots::kMinSize - 1, 1000, false, false},
        {"above the slot size", CMemberSlots::kCapacity + 1, 5000, false, false},
    };
    u32 seed = 1;
    // -1 matches no open descriptor, so the first member can never seem to share a slot.
    int lastFd = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = RandomBytes(c.written, seed++);
        int fd = -1;
        {
            CMemberFile file;
            ASSERT_EQ(file.Create(c.announced, true, &slots), 0);
            EXPECT_TRUE(file.IsAnonymous());
            const std::vector<u8> zeros(c.announced, 0);
            // Checked over the full announced length and before anything is written, so bytes left
            // by the previous, longer member would be found here.
            EXPECT_EQ(memcmp(file.Buffer(), zeros.data(), zeros.size()), 0) << "an earlier member shows through";
            memcpy(file.Buffer(), data.data(), data.size());
            // The row that writes nothing is finished at its announced length, so its 30 KiB must
            // come back as zeros.
            const u32 produced = c.written ? c.written : c.announced;
            ASSERT_EQ(file.Finish(produced), 0);
            CGenericFile map;
            ASSERT_EQ(file.OpenForScan(map, false), 0);
            fd = map.GetFd();
            // The descriptor number stands for the slot: an equal number means the member got the
            // same file as the one before it.
            EXPECT_EQ(fd == lastFd, c.sameSlot);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(static_cast<u64>(st.st_size), produced);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
            // Read through the descriptor, unmapped: the member's bytes, then its end.
            std::vector<u8> back(produced + 100);
            u32 n = static_cast<u32>(back.size());
            ASSERT_TRUE(map.Read(back.data(), &n));
            ASSERT_EQ(n, produced);
            EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
            EXPECT_EQ(memcmp(back.data() + data.size(), zeros.data(), produced - data.size()), 0);
            ASSERT_TRUE(map.Map());
            EXPECT_EQ(map.GetData() == file.Buffer(), true);
            EXPECT_EQ(memcmp(map.GetData(), back.data(), produced), 0);
        }
        // A slot stays open for the next member; a file of its own is gone.
        EXPECT_EQ(fcntl(fd, F_GETFD) != -1, c.slotted);
        // A closed descriptor's number can be given out again, so it is not kept for the
        // comparison in the next round.
        lastFd = c.slotted ? fd : -1;
    }
    // A free slot keeps at most its share of pages.
    for (u32 i = 0; i < CMemberSlots::kSlots; ++i) {
        struct stat st;
        // A slot that has no file open answers a negative descriptor and is passed over.
        if (slots.Fd(static_cast<int>(i)) >= 0 && fstat(slots.Fd(static_cast<int>(i)), &st) == 0) {
            EXPECT_LE(static_cast<u64>(st.st_size), CMemberSlots::kKeep);
        }
    }
    unsetenv("VELTO4TMPDIR");
}

TEST_F(GenericFileTest, MemberSlotsNestAndStayBounded)
{
    setenv("VELTO4TMPDIR", dir_.path().c_str(), 1);
    // Counts directory entries, including "." and ".." and the descriptor opendir itself uses.
    // That surplus is the same in each call, so only differences between counts mean anything.
    const auto openFds = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d))
                ++n;
            closedir(d);
        }
        return n;
    };
    const int before = openFds();
    {
        CMemberSlots slots;
        // Members inside members: each one open at once has a file of its
        // own, beyond the slots too, and each holds its own bytes.
        const u32 depth = CMemberSlots::kSlots + 2;
        std::vector<std::unique_ptr<CMemberFile>> open;
        for (u32 i = 0; i < depth; ++i) {
            open.emplace_back(new CMemberFile);
            ASSERT_EQ(open.back()->Create(64 * 1024, true, &slots), 0);
            // Each member is filled with a letter of its own; if two shared a file, the later
            // letter would show in the earlier one.
            memset(open.back()->Buffer(), static_cast<int>('a' + i), 64 * 1024);
            ASSERT_EQ(open.back()->Finish(64 * 1024), 0);
        }
        for (u32 i = 0; i < depth; ++i) {
            u8 b = 0;
            CGenericFile map;
            ASSERT_EQ(open[i]->OpenForScan(map, false), 0);
            // Reads the last byte through the descriptor and not the mapping, so it is the file's
            // content that is checked.
            ASSERT_EQ(pread(map.GetFd(), &b, 1, 64 * 1024 - 1), 1);
            EXPECT_EQ(b, 'a' + i) << "member " << i;
        }
        open.clear();
        // Taken after the members are gone: what is still open belongs to the slots, at most one
        // descriptor each.
        const int warm = openFds();
        EXPECT_LE(warm, before + static_cast<int>(CMemberSlots::kSlots));
        // Any number of members later, nothing more is held.
        for (u32 i = 0; i < 200; ++i) {
            // Two members are alive in each round and their sizes change a little every time, so a
            // descriptor left behind by a round would add up to 200 or more.
            CMemberFile outer, inner;
            ASSERT_EQ(outer.Create(100 * 1024 + i, true, &slots), 0);
            ASSERT_EQ(inner.Create(300 * 1024 - i, true, &slots), 0);
            ASSERT_EQ(inner.Finish(1000), 0);
            ASSERT_EQ(outer.Finish(2000), 0);
        }
        EXPECT_EQ(openFds(), warm);
        // Drop gives the descriptors back while the slots object still lives. Its destructor then
        // runs with none held, and the count must stay the same.
        slots.Drop();
        EXPECT_EQ(openFds(), before);
    }
    EXPECT_EQ(openFds(), before);
    unsetenv("VELTO4TMPDIR");
}

TEST_F(GenericFileTest, MemoryObjects)
{
    CGenericFile m;
    ASSERT_EQ(m.OpenMemory(64), 0);
    EXPECT_TRUE(m.IsMemory());
    EXPECT_TRUE(m.IsWritable());
    // GetPointer answers null until Map is called, although the block already exists after
    // OpenMemory.
    EXPECT_EQ(m.GetPointer(), nullptr) << "not mapped yet";
    ASSERT_TRUE(m.Map());
    u32 n = 10;
    ASSERT_TRUE(m.Write(reinterpret_cast<const u8*>("0123456789"), &n));
    EXPECT_EQ(m.GetPosition(), 10u);
    ASSERT_TRUE(m.SeekTo(4));
    u8 buf[8];
    n = 3;
    ASSERT_TRUE(m.Read(buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "456");
    ASSERT_TRUE(m.SeekTo(60));
    // 60 + 5 is one byte more than the 64 there are. A memory block does not grow, so the write is
    // refused.
    n = 5;
    EXPECT_FALSE(m.Write(reinterpret_cast<const u8*>("abcde"), &n));
    EXPECT_EQ(m.GetLastError(), static_cast<u32>(VL_ERR_INVALID));
    EXPECT_EQ(m.OpenProcessMemory(0, nullptr, 16), static_cast<int>(VL_ERR_NOT_SUPPORTED));
}

TEST_F(GenericFileTest, ExeImageSizeFromTheHeader)
{
    struct Case {
        std::string header;
        u32 expected;
    } cases[] = {
        {std::string("MZ\x40\x00\x03\x00", 6), 2 * 512 + 0x40},
        {std::string("MZ\x00\x00\x03\x00", 6), 3 * 512},
        {std::string("MZ\xff\x01\x10\x00", 6), 15 * 512 + 0x1ff},
        {std::string("MZ\x40\x00", 4), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string path = Make("exe", c.header + std::string(64, '\0'));
        CGenericFile f(path.c_str(), false, false, false);
        if (c.header.size() < 6) {
            // This header stops before the page count, so it goes into a file without the 64 bytes
            // of padding; the answer must be 0.
            CGenericFile tiny(Make("tiny", c.header).c_str(), false, false, false);
            EXPECT_EQ(tiny.GetExeImageSize(), 0u);
            continue;
        }
        // An unusual starting position shows whether the call puts it back after reading the
        // header at the start of the file.
        ASSERT_TRUE(f.SeekTo(7));
        EXPECT_EQ(f.GetExeImageSize(), c.expected);
        EXPECT_FALSE(f.IsMapped());
        EXPECT_EQ(f.GetPosition(), 7u);
    }
}

TEST_F(GenericFileTest, WholeContentChecksumsAgreeWithOneShotSums)
{
    // The sizes aim at the seams: less than one word, five bytes more than one window, and several
    // windows with a tail of three bytes. A word sum that restarted its words wrongly at a window
    // edge would differ from the one-shot sum.
    for (size_t size : {size_t{1}, size_t{3}, size_t{100000}, static_cast<size_t>(60 * granule_ + 5), size_t{16 * kMiB + 3}}) {
        SCOPED_TRACE(size);
        const std::string data = RandomBytes(size, static_cast<u32>(size));
        const std::string path = Make("sum", data);
        CGenericFile f(path.c_str(), false, false, false);
        EXPECT_EQ(f.GetCrc32(1), ZlibCrc(data));
        EXPECT_EQ(f.GetCrc32(0), ChecksumCrc32(data.data(), data.size(), 0));
        EXPECT_EQ(f.GetCrc16(), ChecksumCrc16(data.data(), data.size()));
        EXPECT_EQ(f.GetWordSum(), ChecksumWordSum(data.data(), data.size()));
        // The sums leave the object unmapped, as it was before.
        EXPECT_FALSE(f.IsMapped());
        CGenericFile w(path.c_str(), true, false, false);
        EXPECT_EQ(w.GetCrc32(1), ZlibCrc(data)) << "writable objects walk mapped windows";
    }
}

TEST_F(GenericFileTest, FilesPastFourGiBReadAtTheirOffsets)
{
    const std::string path = dir_ / "sparse";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const u64 size = 5ull << 30;
    // This is 4.5 GiB. An offset cut to 32 bits would land at 512 MiB, inside the hole, and read
    // zeros instead of the marker.
    const u64 at = 4831838208ull;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        GTEST_SKIP() << "the file system holds no 5 GiB sparse file";
    }
    ASSERT_EQ(pwrite(fd, "marker!", 7, static_cast<off_t>(at)), 7);
    close(fd);
    CGenericFile f(path.c_str(), false, false, false);
    ASSERT_EQ(f.GetSize(), size);
    ASSERT_TRUE(f.Map());
    ASSERT_TRUE(f.SeekTo(at));
    u8 buf[7];
    u32 n = 7;
    ASSERT_TRUE(f.Read(buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "marker!");
    // The window begins at the granule boundary at or below the position, because a mapping can
    // only start at such an offset.
    EXPECT_EQ(f.GetWindowStart(), at / granule_ * granule_);
    f.Unmap();
    // Without a window the read goes through the descriptor, and the large offset must survive
    // there too. Two bytes further on, the marker reads "rker!".
    ASSERT_TRUE(f.SeekTo(at + 2));
    n = 5;
    ASSERT_TRUE(f.Read(buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "rker!");
}

TEST_F(GenericFileTest, FileCutByAnotherProcessWhileMappedStillReads)
{
    const std::string data = RandomBytes(3 * kMiB, 8);
    const std::string path = Make("mail.msg", data);
    Signal mapped, cut;
    // The reader runs in its own process, so a fatal signal ends only that process and reaches the
    // test as a status. The codes 90 to 95 tell which step went wrong.
    pid_t reader = Spawn([&] {
        CGenericFile f(path.c_str(), false, false, false);
        if (f.GetLastError() != 0 || !f.Map())
            return 90;
        std::vector<u8> out(data.size());
        // Only the first MiB is read before the cut; the other two are first asked for when the
        // file is already empty.
        u32 n = kMiB;
        if (!f.Read(out.data(), &n))
            return 91;
        mapped.Post();
        if (cut.Take() != 'x')
            return 92;
        // Touching a page of a plain file mapping beyond the file's new end raises SIGBUS. The
        // object has to deliver the original bytes all the same.
        u8* p = f.GetPointer();
        if (!p || memcmp(p, data.data() + kMiB, 4096) != 0)
            return 93;
        n = static_cast<u32>(data.size() - kMiB);
        if (!f.Read(out.data() + kMiB, &n) || n != data.size() - kMiB)
            return 94;
        return memcmp(out.data(), data.data(), data.size()) == 0 ? 0 : 95;
    });
    // The cut must come after the reader has mapped the file, and the reader must not go on before
    // the cut is done; the two signals enforce that order.
    ASSERT_EQ(mapped.Take(), 'x');
    // The other process expunges the message: the file shrinks to nothing.
    ASSERT_EQ(RunChild([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
    cut.Post();
    EXPECT_EQ(Wait(reader), 0) << "the reader died or read garbage after the cut (-7 is SIGBUS)";
}

TEST_F(GenericFileTest, PublicSampleArchivesReadBackByteForByte)
{
    const std::string root = VELTO_TESTDATA_DIR;
    DIR* top = opendir(root.c_str());
    if (!top)
        GTEST_SKIP() << "no sample archives at " << root;
    closedir(top);
    std::vector<std::string> files;
    // A lambda needs a named std::function to call itself; it captures that name by reference.
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
        DIR* dir = opendir(d.c_str());
        if (!dir)
            return;
        while (struct dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string p = d + "/" + name;
            struct stat st;
            // lstat does not follow symbolic links, so a link counts as neither directory nor
            // file. The walk cannot loop or leave the tree through one.
            if (lstat(p.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                walk(p);
            else if (S_ISREG(st.st_mode))
                files.push_back(p);
        }
        closedir(dir);
    };
    walk(root);
    // A missing directory skips the test, but one without any files fails it.
    ASSERT_FALSE(files.empty());
    for (const std::string& p : files) {
        SCOPED_TRACE(p);
        const std::string data = ReadWhole(p);
        CGenericFile f(p.c_str(), false, false, false);
        ASSERT_EQ(f.GetLastError(), 0u);
        ASSERT_EQ(f.GetSize(), data.size());
        // An empty file is checked for opening and size only; it has no bytes to map or read.
        if (data.empty())
            continue;
        EXPECT_EQ(f.GetCrc32(1), ZlibCrc(data));
        ASSERT_TRUE(f.Map());
        std::vector<u8> out(data.size());
        u32 n = static_cast<u32>(out.size());
        ASSERT_TRUE(f.Read(out.data(), &n));
        EXPECT_EQ(n, data.size());
        EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);
    }
}

}  // namespace
