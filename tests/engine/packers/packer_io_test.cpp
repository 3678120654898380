// The unpackers' shared file helpers: copies into temporary files, the
// self-removing temporary path, the in-place removal of a range and the
// by-path member operations.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os_sync.h"
#include "packer_io.h"

namespace {

// GoogleTest runs SetUp once before the first test and TearDown once after the last, so the attach
// brackets the whole run rather than a single test. The framework takes ownership of the object
// registered below and deletes it itself.
class Attach : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

typedef std::vector<u8> Bytes;

// A linear congruential generator with a fixed seed: the same n always gives the same bytes, and a
// shorter result is a prefix of a longer one. The byte is taken from bits 16 to 23 because the low
// ones cycle quickly; the lowest byte would repeat every 256 steps, and a chunk copied to the
// wrong place could then go unnoticed.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    u32 x = 0x12345678;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<u8>(x >> 16);
    }
    return b;
}

// Mode "wb" truncates, so tests can write the same path again on each pass of a loop. Empty data
// skips fwrite, since data() of an empty vector may be null.
bool WriteFile(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first so that the stream is closed even after a short write; it also reports
    // buffered bytes that could not be flushed.
    return fclose(f) == 0 && ok;
}

// A file that cannot be opened gives the same empty result as an empty file. Where that difference
// matters, the caller needs a separate check, as the lstat in the copy test does for size 0.
Bytes ReadFile(const std::string& path)
{
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// A folder that cannot be opened yields an empty list, and readdir promises no order, so callers
// look only at the count or visit every name.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

// A folder of its own for every test, which is also the engine's temporary
// folder while the test runs.
class PackerIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/packer_io.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // zero-terminated buffer instead of the string's c_str().
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        m_tempDir = m_dir + "/tmp";
        ASSERT_EQ(mkdir(m_tempDir.c_str(), 0700), 0);
        const char* old = getenv("VELTO4TMPDIR");
        // Kept apart from the text so that TearDown can tell a variable that was unset from one
        // that was set but empty. The text itself is copied before setenv, which may invalidate
        // the pointer from getenv.
        m_hadTemp = old != nullptr;
        if (old)
            m_oldTemp = old;
        setenv("VELTO4TMPDIR", m_tempDir.c_str(), 1);
    }

    void TearDown() override
    {
        if (m_hadTemp)
            setenv("VELTO4TMPDIR", m_oldTemp.c_str(), 1);
        else
            unsetenv("VELTO4TMPDIR");
        // The inner folder goes first. The pass over m_dir also meets the entry "tmp" and sets it
        // to mode 0600, which takes away the search permission an ordinary user needs to unlink
        // files inside it. By then it has been emptied, and rmdir removes it below.
        for (const std::string& d : {m_tempDir, m_dir}) {
            for (const std::string& n : Entries(d)) {
                const std::string p = d + "/" + n;
                chmod(p.c_str(), 0600);
                unlink(p.c_str());
            }
        }
        rmdir(m_tempDir.c_str());
        rmdir(m_dir.c_str());
    }

    std::string Path(const char* name) const { return m_dir + "/" + name; }

    std::string m_dir;
    std::string m_tempDir;
    std::string m_oldTemp;
    bool m_hadTemp = false;
};

// ---------------------------------------------------------------------------
// CopyObjectToTemp

TEST_F(PackerIo, CopyObjectToTempCopiesEveryKindOfObject)
{
    // Sizes around the copy's chunk, and an empty object.
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(200001)}) {
        // With a chunk of 65536 bytes, 65536 ends exactly on a boundary, while 200001 takes three
        // full chunks and a rest of 3393.
        const Bytes data = Pattern(size);
        const std::string src = Path("source.bin");
        ASSERT_TRUE(WriteFile(src, data));
        // Kind 0 is an opened file, 1 an opened and mapped file, 2 a block of memory. For size 0
        // the mapping is skipped, so kind 1 repeats kind 0, and kind 2 is left out.
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE("size " + std::to_string(size) + " kind " + std::to_string(kind));
            CFMap object;
            Bytes memory = data;
            if (kind == 2) {
                if (size == 0)
                    continue;  // an empty block cannot be attached
                ASSERT_EQ(object.AttachBuffer(memory.data(), static_cast<u32>(memory.size())), 0);
            } else {
                object.Reset(CStr(src.c_str()));
                ASSERT_EQ(object.Open(false, false, false, true, 0), 0);
                if (kind == 1 && size != 0) {
                    ASSERT_TRUE(object.Map());
                }
            }
            TempPath copy;
            ASSERT_EQ(CopyObjectToTemp(object, &copy), 0u);
            ASSERT_TRUE(copy.IsSet());
            // rfind with start position 0 can match only at the beginning, which makes this a
            // "starts with" test on the temporary folder.
            EXPECT_EQ(copy.Get().Std().rfind(m_tempDir + "/", 0), 0u) << copy.GetText();
            EXPECT_EQ(ReadFile(copy.GetText()), data);
            struct stat st;
            // lstat does not follow links, so a symbolic link in place of the copy would fail the
            // S_ISREG check.
            ASSERT_EQ(lstat(copy.GetText(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask drops the file type but keeps the set-id and sticky bits, so the copy must
            // have owner read and write and nothing else.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_nlink, 1u);
            if (object.IsMapped())
                object.Unmap();
            object.Close();
        }
    }
}

TEST_F(PackerIo, CopyObjectToTempMakesANewFileEachTime)
{
    const Bytes data = Pattern(1000);
    CFMap object;
    Bytes memory = data;
    ASSERT_EQ(object.AttachBuffer(memory.data(), static_cast<u32>(memory.size())), 0);
    TempPath a;
    TempPath b;
    ASSERT_EQ(CopyObjectToTemp(object, &a), 0u);
    ASSERT_EQ(CopyObjectToTemp(object, &b), 0u);
    EXPECT_NE(a.Get(), b.Get());
    // The second copy is the one compared: it shows that the first left the object readable from
    // its beginning.
    EXPECT_EQ(ReadFile(b.GetText()), data);
    EXPECT_EQ(Entries(m_tempDir).size(), 2u);
    // A second copy into one path object lets go of the first file.
    const std::string first = a.GetText();
    ASSERT_EQ(CopyObjectToTemp(object, &a), 0u);
    EXPECT_NE(access(first.c_str(), F_OK), 0);
    // One file went and one came: the new file of a and the untouched file of b make two.
    EXPECT_EQ(Entries(m_tempDir).size(), 2u);
}

TEST_F(PackerIo, CopyObjectToTempLeavesNothingOnFailure)
{
    const Bytes data = Pattern(5000);
    CFMap object;
    Bytes memory = data;
    ASSERT_EQ(object.AttachBuffer(memory.data(), static_cast<u32>(memory.size())), 0);

    // No temporary folder: the creation's error, nothing held.
    setenv("VELTO4TMPDIR", (m_dir + "/missing").c_str(), 1);
    TempPath copy;
    EXPECT_EQ(CopyObjectToTemp(object, &copy), static_cast<VlErrorCode>(ENOENT));
    EXPECT_FALSE(copy.IsSet());
    // Creation has to succeed again from here on, so that the next failure can come only from
    // reading.
    setenv("VELTO4TMPDIR", m_tempDir.c_str(), 1);

    // An object that cannot be read: the read's error, no file left behind.
    CFMap closed;
    const std::string src = Path("gone.bin");
    ASSERT_TRUE(WriteFile(src, data));
    closed.Reset(CStr(src.c_str()));
    ASSERT_EQ(closed.Open(false, false, false, true, 0), 0);
    // The file shrinks behind the object's back: the copy meets its end early.
    ASSERT_EQ(truncate(src.c_str(), 100), 0);
    EXPECT_NE(CopyObjectToTemp(closed, &copy), 0u);
    EXPECT_FALSE(copy.IsSet());
    // Creation worked this time, so an empty folder means the partly written file was removed as
    // well.
    EXPECT_TRUE(Entries(m_tempDir).empty());
    closed.Close();
    // The object is still attached and readable, which leaves the null result pointer as the
    // reason for the refusal.
    EXPECT_EQ(CopyObjectToTemp(object, nullptr), VL_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// TempPath

TEST_F(PackerIo, TempPathRemovesItsFileOnEveryExit)
{
    const std::string a = Path("a.tmp");
    const std::string b = Path("b.tmp");
    const std::string c = Path("c.tmp");
    for (const std::string& p : {a, b, c})
        ASSERT_TRUE(WriteFile(p, Bytes(10, 1)));

    // The scope ends, also by an exception.
    try {
        TempPath t{CStr(a.c_str())};
        throw 1;
    } catch (int) {
    }
    EXPECT_NE(access(a.c_str(), F_OK), 0);

    // Reset removes the file held so far; Release hands the file over.
    {
        TempPath t{CStr(b.c_str())};
        t.Reset(CStr(c.c_str()));
        EXPECT_NE(access(b.c_str(), F_OK), 0);
        EXPECT_EQ(access(c.c_str(), F_OK), 0);
        EXPECT_EQ(t.Release(), CStr(c.c_str()));
        EXPECT_FALSE(t.IsSet());
    }
    // After Release the destructor had no path left to remove, so the file outlives the scope and
    // TearDown clears it away.
    EXPECT_EQ(access(c.c_str(), F_OK), 0);

    // Remove of a file already gone answers its error and forgets the path.
    TempPath gone{CStr(a.c_str())};
    EXPECT_NE(gone.Remove(), 0);
    EXPECT_FALSE(gone.IsSet());
    // With no path held, Remove has nothing to do and answers 0, unlike the call above, which
    // still held a path.
    EXPECT_EQ(gone.Remove(), 0);
}

// ---------------------------------------------------------------------------
// MoveTailDown

TEST_F(PackerIo, MoveTailDownRemovesTheRange)
{
    struct Case {
        const char* what;
        size_t size;
        // The bytes from `to` up to but not including `from` are removed: the tail starting at
        // `from` moves down to `to`, and the file shrinks by from - to. For 300000, 70000, 1000
        // that leaves 231000 bytes.
        u64 from;
        u64 to;
    };
    // In the third case 299990 bytes move down by only 10, so source and target overlap almost
    // entirely. The move must run from front to back, or it would overwrite bytes it has yet to
    // read.
    const Case cases[] = {
        {"a range in the middle", 300000, 70000, 1000},
        {"a range at the start", 300000, 131072, 0},
        {"overlapping by more than one chunk", 300000, 10, 0},
        {"the last bytes (from == end)", 5000, 5000, 1234},
        {"nothing (to == from)", 5000, 777, 777},
        {"everything", 5000, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = Pattern(c.size);
        const std::string p = Path("archive.bin");
        ASSERT_TRUE(WriteFile(p, data));
        CFMap file;
        file.Reset(CStr(p.c_str()));
        ASSERT_EQ(file.Open(true, false, true, true, 0), 0);
        ASSERT_EQ(MoveTailDown(file, c.from, c.to), 0u);
        file.Close();
        // The expected content is built from the untouched pattern: the first `to` bytes, then
        // everything from `from` on.
        Bytes want(data.begin(), data.begin() + static_cast<long>(c.to));
        want.insert(want.end(), data.begin() + static_cast<long>(c.from), data.end());
        EXPECT_EQ(ReadFile(p), want);
    }
}

TEST_F(PackerIo, MoveTailDownRefusesBeforeTouchingTheFile)
{
    const Bytes data = Pattern(20000);
    const std::string p = Path("archive.bin");
    struct Case {
        const char* what;
        int open;  // 0 read-only, 1 writable, 2 writable and mapped, 3 memory
        u64 from;
        u64 to;
        VlErrorCode rc;
    };
    // The file has 20000 bytes, so 20001 is the first `from` out of range. In the third case `to`
    // is below `from` and they differ by just 1, so only a comparison with the file's size can
    // catch it. The last three rows use a valid range, which leaves the kind of object as the
    // cause.
    const Case cases[] = {
        {"to above from", 1, 100, 200, VL_ERR_INVALID},
        {"from past the end", 1, 20001, 0, VL_ERR_INVALID},
        {"both far past the end", 1, ~u64(0), ~u64(0) - 1, VL_ERR_INVALID},
        {"a read-only object", 0, 10000, 0, VL_ERR_NOT_REMOVED},
        {"a mapped object", 2, 10000, 0, VL_ERR_INVALID},
        {"a memory object", 3, 10000, 0, VL_ERR_NOT_REMOVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(p, data));
        // The file itself read-only too, where that binds the caller.
        ASSERT_EQ(chmod(p.c_str(), c.open == 0 ? 0400 : 0600), 0);
        CFMap file;
        Bytes memory = data;
        if (c.open == 3) {
            ASSERT_EQ(file.AttachBuffer(memory.data(), static_cast<u32>(memory.size())), 0);
        } else {
            file.Reset(CStr(p.c_str()));
            ASSERT_EQ(file.Open(c.open != 0, false, c.open != 0, true, 0), 0);
            if (c.open == 2) {
                ASSERT_TRUE(file.Map());
            }
        }
        EXPECT_EQ(MoveTailDown(file, c.from, c.to), c.rc);
        if (file.IsMapped())
            file.Unmap();
        file.Close();
        EXPECT_EQ(ReadFile(p), data);
        // Decisive for the memory object, whose block was attached; in the other cases this vector
        // is never handed over.
        EXPECT_EQ(memory, data);
    }
}

// ---------------------------------------------------------------------------
// The by-path member operations

// Records what the by-path forms hand over.
class RecordingPacker final : public CCommonPacker {
public:
    // The overrides that the by-path forms should not need give fixed answers and leave `calls`
    // alone. Only AddMap and DeleteInMap record.
    VlErrorCode Identify(CFMap&) override { return VL_ERR_INVALID; }
    VlErrorCode Open(CFMap&, void**) override { return VL_ERR_INVALID; }
    VlErrorCode Close(void*) override { return 0; }
    VlErrorCode Next(void*, CStr&, CStr&, u32*) override { return VL_ERR_NO_MORE; }
    VlErrorCode Extract(void*, void*, u32*) override { return VL_ERR_INVALID; }
    VlErrorCode AddFile(const char*, const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode AddMap(const char* archivePath, const char* memberName, CFMap& source) override
    {
        // Everything is copied into the recorder's own members, because the test looks at it after
        // the call has returned. A null pointer is stored as "(null)", since a std::string must
        // not be built from null.
        archive = archivePath ? archivePath : "(null)";
        member = memberName ? memberName : "(null)";
        name = source.GetName().GetText();
        writable = source.IsWritable();
        size = source.GetSize();
        ++calls;
        return answer;
    }
    VlErrorCode DeleteByPath(const char*, const char*) override { return VL_ERR_NOT_SUPPORTED; }
    VlErrorCode DeleteInMap(CFMap& map, const char* memberName) override
    {
        member = memberName ? memberName : "(null)";
        name = map.GetName().GetText();
        writable = map.IsWritable();
        size = map.GetSize();
        ++calls;
        return answer;
    }

    std::string archive;
    std::string member;
    std::string name;
    bool writable = false;
    u64 size = 0;
    int calls = 0;
    VlErrorCode answer = 0;
};

TEST_F(PackerIo, ByPathFormsOpenTheFileAndPassTheAnswerOn)
{
    const std::string p = Path("archive.bin");
    const std::string s = Path("source.bin");
    ASSERT_TRUE(WriteFile(p, Pattern(300)));
    ASSERT_TRUE(WriteFile(s, Pattern(77)));
    RecordingPacker packer;

    // A nonzero answer shows that the unpacker's own result comes back, not merely the success of
    // opening the file.
    packer.answer = VL_ERR_NO_MORE;
    EXPECT_EQ(PackerDeleteByPath(packer, p.c_str(), "m.txt"), VL_ERR_NO_MORE);
    EXPECT_EQ(packer.calls, 1);
    EXPECT_EQ(packer.name, p);
    EXPECT_EQ(packer.member, "m.txt");
    EXPECT_TRUE(packer.writable);
    EXPECT_EQ(packer.size, 300u);

    packer.answer = 0;
    EXPECT_EQ(PackerAddFile(packer, p.c_str(), "n.txt", s.c_str()), 0u);
    EXPECT_EQ(packer.calls, 2);
    EXPECT_EQ(packer.archive, p);
    EXPECT_EQ(packer.member, "n.txt");
    // Here the recorded object is the source, opened read-only with its 77 bytes; the archive
    // arrives as path text only.
    EXPECT_EQ(packer.name, s);
    EXPECT_FALSE(packer.writable);
    EXPECT_EQ(packer.size, 77u);

    // Null paths and files that cannot be opened never reach the unpacker.
    EXPECT_EQ(PackerDeleteByPath(packer, nullptr, "m.txt"), VL_ERR_INVALID);
    EXPECT_EQ(PackerAddFile(packer, p.c_str(), "n.txt", nullptr), VL_ERR_INVALID);
    EXPECT_EQ(PackerDeleteByPath(packer, Path("missing").c_str(), "m.txt"), static_cast<VlErrorCode>(ENOENT));
    EXPECT_EQ(PackerAddFile(packer, p.c_str(), "n.txt", Path("missing").c_str()), static_cast<VlErrorCode>(ENOENT));
    // `answer` is still 0, so a call that got through would have returned success and raised the
    // count above 2.
    EXPECT_EQ(packer.calls, 2);
}

} // namespace
