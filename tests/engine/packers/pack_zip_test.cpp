// The ZIP unpacker: recognition, listing and extraction over the structure
// fixtures of tests/fixtures/mkzip.py (each read as a plain disk file, a
// mapped disk file and a memory block), the public sample archives, archives
// larger than the file object's window, the size cap, the capacity check and
// damaged copies of the fixtures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_zip.h"
#include "scan_info.h"
#include "vl_bytes.h"
#include "vl_checksum.h"

namespace {

typedef std::vector<u8> Bytes;

class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

bool ReadFile(const std::string& path, Bytes* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

bool WriteFile(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// A scratch directory removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/pack_zip_test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        m_path = d ? d : "";
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

u32 Crc(const u8* data, size_t n) { return ChecksumCrc32(data, n, CRC32_MODE_STANDARD); }

// --- A small ZIP writer for archives the fixtures do not hold -----------------------

void Put16(Bytes& z, u32 v)
{
    z.push_back(static_cast<u8>(v));
    z.push_back(static_cast<u8>(v >> 8));
}

void Put32(Bytes& z, u32 v)
{
    Put16(z, v & 0xFFFF);
    Put16(z, v >> 16);
}

struct Entry {
    std::string name;
    Bytes data;
    u16 method;  // 0 stored, 8 deflated here with zlib
    Bytes localExtra = Bytes();
};

Bytes DeflateRaw(const Bytes& data, int level)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<u8*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Local headers behind `prefix`; offsets counted from the start of the file,
// or with `relative` from the end of the prefix (a self-extractor that was
// not adjusted).
Bytes BuildZip(const std::vector<Entry>& entries, const Bytes& prefix = Bytes(), bool relative = false)
{
    Bytes z = prefix;
    const u32 base = relative ? static_cast<u32>(prefix.size()) : 0;
    std::vector<u32> offsets;
    std::vector<Bytes> packed;
    for (const Entry& e : entries) {
        packed.push_back(e.method == 8 ? DeflateRaw(e.data, 1) : e.data);
        offsets.push_back(static_cast<u32>(z.size()) - base);
        Put32(z, 0x04034B50);
        Put16(z, 20);
        Put16(z, 0);
        Put16(z, e.method);
        Put32(z, 0x00210000);
        Put32(z, Crc(e.data.data(), e.data.size()));
        Put32(z, static_cast<u32>(packed.back().size()));
        Put32(z, static_cast<u32>(e.data.size()));
        Put16(z, static_cast<u32>(e.name.size()));
        Put16(z, static_cast<u32>(e.localExtra.size()));
        z.insert(z.end(), e.name.begin(), e.name.end());
        z.insert(z.end(), e.localExtra.begin(), e.localExtra.end());
        z.insert(z.end(), packed.back().begin(), packed.back().end());
    }
    const u32 cd = static_cast<u32>(z.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        Put32(z, 0x02014B50);
        Put16(z, 20);
        Put16(z, 20);
        Put16(z, 0);
        Put16(z, e.method);
        Put32(z, 0x00210000);
        Put32(z, Crc(e.data.data(), e.data.size()));
        Put32(z, static_cast<u32>(packed[i].size()));
        Put32(z, static_cast<u32>(e.data.size()));
        Put16(z, static_cast<u32>(e.name.size()));
        for (int k = 0; k < 4; ++k)
            Put16(z, 0);
        Put32(z, 0);
        Put32(z, offsets[i]);
        z.insert(z.end(), e.name.begin(), e.name.end());
    }
    const u32 cdSize = static_cast<u32>(z.size()) - cd;
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, static_cast<u32>(entries.size()));
    Put16(z, static_cast<u32>(entries.size()));
    Put32(z, cdSize);
    Put32(z, cd - base);
    Put16(z, 0);
    return z;
}

Bytes Noise(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<u8>(rng());
    return b;
}

// --- Opening an archive three ways ---------------------------------------------------

enum class Mode { Disk, Mapped, Memory };

const char* ModeName(Mode m) { return m == Mode::Disk ? "disk" : m == Mode::Mapped ? "mapped" : "memory"; }

struct Object {
    Bytes bytes;
    CFMap map;
    bool Open(const std::string& path, Mode mode)
    {
        if (mode == Mode::Memory) {
            if (!ReadFile(path, &bytes))
                return false;
            return map.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())) == 0;
        }
        map.Reset(CStr(path.c_str()));
        if (map.Open(false, false, false, true, 0) != 0)
            return false;
        return mode != Mode::Mapped || map.Map();
    }
};

std::string Hex(u32 v)
{
    char b[9];
    snprintf(b, sizeof(b), "%08x", v);
    return b;
}

// Everything the unpacker tells about an object, in one line:
// "identify C" | "open C" | "name code size crc | ... | end C".
std::string Transcript(CFMap& object)
{
    CPackZip zip;
    VlErrorCode rc = zip.Identify(object);
    if (rc != 0)
        return "identify " + std::to_string(rc);
    void* context = nullptr;
    rc = zip.Open(object, &context);
    if (rc != 0) {
        EXPECT_EQ(context, nullptr);
        return "open " + std::to_string(rc);
    }
    std::string t;
    for (int guard = 0; guard < 100000; ++guard) {
        CStr name, second;
        u32 size = 0xDEADBEEF;
        rc = zip.Next(context, name, second, &size);
        // A damaged or unmonitorable member is reported and the listing goes on.
        if (rc != 0 && rc != VL_ERR_UNMONITORABLE && rc != VL_ERR_ZIP_DATA)
            break;
        // A listed member's second name is its whole stored name, folders included.
        const size_t slash = second.Std().rfind('/');
        if (rc == 0) {
            EXPECT_EQ(slash == std::string::npos ? second.Std() : second.Std().substr(slash + 1), name.Std());
        }
        t += name.Std() + " " + std::to_string(rc);
        if (rc == 0) {
            Bytes buffer(size + 1, 0xA5);
            u32 written = size;
            VlErrorCode x = zip.Extract(context, buffer.data(), &written);
            EXPECT_EQ(buffer[size], 0xA5) << "wrote past the announced size";
            t += " " + std::to_string(size) + " " + std::to_string(x);
            if (x == 0) {
                EXPECT_EQ(written, size);
                t += " " + Hex(Crc(buffer.data(), written));
            }
        } else {
            EXPECT_EQ(size, 0u);
        }
        t += " | ";
    }
    zip.Close(context);
    return t + "end " + std::to_string(rc);
}

// The fixtures, made once per run.
class ZipFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new ScratchDir();
        const std::string cmd =
            "python3 '" VELTO_SOURCE_DIR "/tests/fixtures/mkzip.py' all '" + s_dir->Path() + "' 2>/dev/null";
        s_made = !s_dir->Path().empty() && std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_made)
            GTEST_SKIP() << "python3 cannot make the fixtures (tests/fixtures/mkzip.py)";
    }
    static std::string Fixture(const std::string& name) { return s_dir->Path() + "/" + name + ".zip"; }
    static bool Have(const std::string& name)
    {
        struct stat st;
        return stat(Fixture(name).c_str(), &st) == 0;
    }

    static ScratchDir* s_dir;
    static bool s_made;
};

ScratchDir* ZipFixtures::s_dir = nullptr;
bool ZipFixtures::s_made = false;

// Restores the member size cap.
struct CapGuard {
    ~CapGuard() { ZipSetMaxMemberSize(ZIP_DEFAULT_MAX_MEMBER); }
};

const char* const kTwoMembers = "first.txt 0 900 0 56d00dc5 | second.bin 0 3000 0 0d73be46 | end 202";

TEST_F(ZipFixtures, StructuresReadTheSameEveryWay)
{
    struct Case {
        const char* fixture;
        const char* transcript;
    };
    const Case cases[] = {
        // The end record may begin 5000 bytes before the end; one more, and
        // the members are found by walking the local headers from the start
        // (up to the end record, which is no damage).
        {"comment-4978", "a.txt 0 900 0 56d00dc5 | end 202"},
        {"comment-4979", "a.txt 0 900 0 56d00dc5 | end 202"},
        // The end record nearer the end is read first (it lists b); the local
        // header at the start that it does not name is listed behind it.
        {"two-end-records", "b.txt 0 3000 0 0d73be46 | a.txt 0 900 0 56d00dc5 | end 202"},
        // No members: the directory start holds the end record itself.
        {"empty-directory", "identify 22"},
        // Bytes in front of an archive are found from its directory.
        {"text-prefix", kTwoMembers},
        // Self-extractors: offsets relative to the ZIP data (found from the
        // directory-offset field, from the members' sizes, or by the first
        // member's name), and absolute offsets (zip -A).
        {"sfx-python-relative", kTwoMembers},
        {"sfx-python-absolute", kTwoMembers},
        {"sfx-python-forged-offset", kTwoMembers},
        {"sfx-python-relative-extra", kTwoMembers},
        {"sfx-python-extra-forged-offset", kTwoMembers},
        {"sfx-infozip", kTwoMembers},
        {"sfx-infozip-A", kTwoMembers},
        {"sfx-7z", kTwoMembers},
        {"sfx-7z-A", kTwoMembers},
        {"sfx-header-at-limit", kTwoMembers},
        // A consistent directory needs no search for the local header.
        {"sfx-header-past-limit", kTwoMembers},
        // Only as many records as the end record counts.
        {"entries-below-records", "a.txt 0 900 0 56d00dc5 | end 202"},
        // A damaged member is named and the listing goes on behind it.
        {"local-offset-beyond", "a.txt 0 900 0 56d00dc5 | b.txt 42125 | c.txt 0 900 0 56d00dc5 | end 202"},
        {"local-signature-missing", "a.txt 0 900 0 56d00dc5 | b.txt 42125 | c.txt 0 900 0 56d00dc5 | end 202"},
        {"name-length-32768", "a.txt 0 900 0 56d00dc5 | end 5"},
        // Directories and empty files are passed over, 1 to 7 bytes are listed
        // but not extracted, names are cut after the last "/".
        {"small-members", "one 0 1 22 | seven 0 7 22 | eight.txt 0 8 0 9ae0daaf | end 202"},
        // Methods without a decoder are listed and cannot be monitored.
        {"methods-without-decoder", "m0.txt 0 900 0 56d00dc5 | m7.bin 0 3000 42056 | m10.bin 0 3000 42056 | "
                                    "m12.bin 0 3000 42056 | m14.bin 0 3000 42056 | m99.bin 0 3000 42056 | "
                                    "last.txt 0 900 0 56d00dc5 | end 202"},
        {"encrypted-flag", "plain.txt 0 900 0 56d00dc5 | secret8.txt 0 900 42056 | secret99.txt 0 3000 42056 | "
                           "after.txt 0 3000 0 0d73be46 | end 202"},
        {"data-descriptors", "dd1.txt 0 900 0 56d00dc5 | dd2.bin 0 3000 0 0d73be46 | dd3.txt 0 900 0 56d00dc5 | "
                             "end 202"},
        {"forged-size", "big.bin 42056 | payload.txt 0 3000 0 0d73be46 | end 202"},
        {"zip64-sizes", "a.txt 0 900 0 56d00dc5 | z64.bin 42056 | c.txt 0 900 0 56d00dc5 | end 202"},
        // A CRC mismatch damages the archive; the members behind it are
        // still listed.
        {"bad-crc", "a.txt 0 900 0 56d00dc5 | bad.txt 0 3000 42125 | c.txt 0 900 0 56d00dc5 | end 202"},
        {"deflate64-285", "d64.bin 0 165645 0 fd52ca28 | end 202"},
        {"deflate64-285-as-deflate", "d64-as-8.bin 0 165645 42125 | end 202"},
        {"fixed-both-kinds", "fixed8.bin 0 20000 0 f16d32ec | fixed9.bin 0 20000 0 f16d32ec | "
                             "fixed8b.bin 0 20000 0 8e80dd24 | end 202"},
        // Bytes in front of an archive whose offsets count from its own start.
        {"prefix-1", kTwoMembers},
        {"prefix-3", kTwoMembers},
        {"prefix-6", kTwoMembers},
        {"prefix-200k", kTwoMembers},
        {"prefix-gif", kTwoMembers},
        // Two archives glued together, both orders: every member once, the
        // directory nearest the end first.
        {"glued-archive-decoy", "decoy.txt 0 900 0 56d00dc5 | first.txt 0 900 0 56d00dc5 | "
                                "second.bin 0 3000 0 0d73be46 | end 202"},
        {"glued-decoy-archive", "first.txt 0 900 0 56d00dc5 | second.bin 0 3000 0 0d73be46 | "
                                "decoy.txt 0 900 0 56d00dc5 | end 202"},
        {"glued-noise-archive-decoy", "decoy.txt 0 900 0 56d00dc5 | first.txt 0 900 0 56d00dc5 | "
                                      "second.bin 0 3000 0 0d73be46 | end 202"},
        // No end record: the local headers are walked, sizes from the data
        // descriptors where the headers lack them; the cut is damage.
        {"cut-before-directory", "first.txt 0 900 0 56d00dc5 | second.bin 0 3000 0 0d73be46 |  42125 | end 202"},
        {"cut-descriptors", "dd1.txt 0 900 0 56d00dc5 | dd2.bin 0 3000 0 0d73be46 | dd3.bin 0 3000 0 0d73be46 | "
                            " 42125 | end 202"},
        // A damaged first member does not hide the one behind it.
        {"damaged-first-crc", "bad.txt 0 900 42125 | payload.txt 0 3000 0 0d73be46 | end 202"},
        {"damaged-first-cut", "cut.txt 0 900 42125 | payload.txt 0 3000 0 0d73be46 | end 202"},
        // Encrypted members of any size, and directories that cannot be read.
        {"zipcrypto-tiny", "t1.txt 42056 | t3.txt 42056 | t6.txt 42056 | end 202"},
        {"encrypted-directory", "00000001 42056 | end 202"},
        {"encrypted-unreadable-directory", "00000001 42056 | end 202"},
        {"python-bzip2", "first.txt 0 900 42056 | second.bin 0 3000 42056 | end 202"},
        {"python-lzma", "first.txt 0 900 42056 | second.bin 0 3000 42056 | end 202"},
    };
    for (const Case& c : cases) {
        for (Mode mode : {Mode::Disk, Mode::Mapped, Mode::Memory}) {
            SCOPED_TRACE(std::string(c.fixture) + " as " + ModeName(mode));
            if (!Have(c.fixture)) {
                ADD_FAILURE() << "fixture missing";
                continue;
            }
            Object object;
            ASSERT_TRUE(object.Open(Fixture(c.fixture), mode));
            const u32 maps = object.map.GetMapCount();
            EXPECT_EQ(Transcript(object.map), c.transcript);
            // The unpacker leaves the caller's mapping as it found it.
            EXPECT_EQ(object.map.GetMapCount(), maps);
        }
    }
}

TEST_F(ZipFixtures, ArchiverFixturesDecode)
{
    // Made by zip and 7z (absent when the tool is missing) and by zlib.
    struct Case {
        const char* fixture;
        const char* transcript;
    };
    const char* const three =
        "big.bin 0 200000 0 b454b4b0 | mid.bin 0 40000 0 140a98ff | small.txt 0 900 0 56d00dc5 | "
        "end 202";
    const Case cases[] = {
        {"infozip-9", three},
        {"7z-deflate", three},
        {"7z-deflate64", three},
        {"zlib-fixed", "zlib-fixed.bin 0 100000 0 7bed10fe | end 202"},
        {"zlib-level0", "zlib-level0.bin 0 100000 0 7bed10fe | end 202"},
        {"zlib-default", "zlib-default.bin 0 100000 0 7bed10fe | end 202"},
        {"implode-0", "imploded0.bin 0 40000 0 adadece5 | end 202"},
        {"implode-2", "imploded2.bin 0 40000 0 62b9c898 | end 202"},
        {"implode-4", "imploded4.bin 0 40000 0 e2955e7a | end 202"},
        {"implode-6", "imploded6.bin 0 40000 0 3c29c49c | end 202"},
        // ZIP64 placeholders in the central sizes: named, not extracted.
        {"zip64-infozip", "a.txt 42056 | b.bin 42056 | end 202"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        if (!Have(c.fixture))
            continue;
        Object object;
        ASSERT_TRUE(object.Open(Fixture(c.fixture), Mode::Disk));
        EXPECT_EQ(Transcript(object.map), c.transcript);
    }
}

TEST_F(ZipFixtures, SelfExtractorPrefix)
{
    struct Case {
        const char* fixture;
        u64 afterOpen;
        u64 afterFirstNext;
    };
    const Case cases[] = {
        {"sfx-python-relative", 4096, 4096},
        {"sfx-python-forged-offset", 4096, 4096},
        {"sfx-python-relative-extra", 4096, 4096},
        {"sfx-python-extra-forged-offset", 4096, 4096},
        // Absolute offsets: the first local header offset is the candidate,
        // and the first member that points at a local header resets it.
        {"sfx-python-absolute", 4096, 0},
        {"sfx-infozip-A", 4096, 0},
        {"comment-4978", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Object object;
        ASSERT_TRUE(object.Open(Fixture(c.fixture), Mode::Disk));
        CContextZip context(&object.map);
        ASSERT_EQ(context.Open(), 0u);
        EXPECT_EQ(context.GetPrefix(), c.afterOpen);
        CStr name;
        u32 size = 0;
        ASSERT_EQ(context.Next(name, &size), 0u);
        EXPECT_EQ(context.GetPrefix(), c.afterFirstNext);
    }
}

TEST_F(ZipFixtures, ExtractNeedsASelectedMemberAndRoom)
{
    Object object;
    ASSERT_TRUE(object.Open(Fixture("data-descriptors"), Mode::Disk));
    CPackZip zip;
    void* context = nullptr;
    ASSERT_EQ(zip.Open(object.map, &context), 0u);
    Bytes buffer(4000, 0xA5);
    u32 size = static_cast<u32>(buffer.size());
    // Nothing selected yet.
    EXPECT_EQ(zip.Extract(context, buffer.data(), &size), VL_ERR_INVALID);
    EXPECT_EQ(size, 0u);

    CStr name, second;
    u32 announced = 0;
    ASSERT_EQ(zip.Next(context, name, second, &announced), 0u);
    ASSERT_EQ(announced, 900u);
    // A null buffer or size.
    size = 4000;
    EXPECT_EQ(zip.Extract(context, nullptr, &size), VL_ERR_INVALID);
    EXPECT_EQ(zip.Extract(context, buffer.data(), nullptr), VL_ERR_INVALID);
    // Less room than the member needs: nothing is written.
    size = 899;
    EXPECT_EQ(zip.Extract(context, buffer.data(), &size), VL_ERR_UNMONITORABLE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], 0xA5);
    // More room than needed: exactly the member is written, and repeatable.
    for (int round = 0; round < 2; ++round) {
        size = 4000;
        ASSERT_EQ(zip.Extract(context, buffer.data(), &size), 0u);
        EXPECT_EQ(size, 900u);
        EXPECT_EQ(Crc(buffer.data(), 900), 0x56d00dc5u);
        EXPECT_EQ(buffer[900], 0xA5);
    }
    // The listing goes on where it was.
    ASSERT_EQ(zip.Next(context, name, second, &announced), 0u);
    EXPECT_EQ(name, "dd2.bin");
    ASSERT_EQ(zip.Next(context, name, second, &announced), 0u);
    EXPECT_EQ(zip.Next(context, name, second, &announced), VL_ERR_NO_MORE);
    // After the end nothing is selected.
    size = 4000;
    EXPECT_EQ(zip.Extract(context, buffer.data(), &size), VL_ERR_INVALID);
    EXPECT_EQ(zip.Close(context), 0u);

    // Null contexts.
    EXPECT_EQ(zip.Next(nullptr, name, second, &announced), VL_ERR_INVALID);
    EXPECT_EQ(zip.Extract(nullptr, buffer.data(), &size), VL_ERR_INVALID);
    EXPECT_EQ(zip.Close(nullptr), 0u);
    EXPECT_EQ(zip.Open(object.map, nullptr), VL_ERR_INVALID);
}

TEST_F(ZipFixtures, MembersAboveTheCapAreNamedAndPassedOver)
{
    CapGuard guard;
    ZipSetMaxMemberSize(1000);
    EXPECT_EQ(ZipGetMaxMemberSize(), 1000u);
    Object object;
    ASSERT_TRUE(object.Open(Fixture("data-descriptors"), Mode::Mapped));
    EXPECT_EQ(Transcript(object.map),
              "dd1.txt 0 900 0 56d00dc5 | dd2.bin 42056 | dd3.txt 0 900 0 56d00dc5 | end 202");

    CContextZip context(&object.map);
    ASSERT_EQ(context.Open(), 0u);
    CStr name;
    u32 size = 0;
    ASSERT_EQ(context.Next(name, &size), 0u);
    EXPECT_EQ(context.Next(name, &size), VL_ERR_UNMONITORABLE);
    EXPECT_EQ(name, "dd2.bin");
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(context.IsDamaged());
    EXPECT_EQ(context.GetCurrentSize(), 0u);
    Bytes buffer(4000);
    EXPECT_EQ(context.Extract(buffer.data(), 4000), VL_ERR_INVALID);
    // At the cap itself a member is still extracted.
    ZipSetMaxMemberSize(900);
    CContextZip again(&object.map);
    ASSERT_EQ(again.Open(), 0u);
    ASSERT_EQ(again.Next(name, &size), 0u);
    EXPECT_EQ(size, 900u);
}

TEST_F(ZipFixtures, DamageIsKeptWhileTheListingGoesOn)
{
    Object object;
    ASSERT_TRUE(object.Open(Fixture("bad-crc"), Mode::Disk));
    CContextZip context(&object.map);
    ASSERT_EQ(context.Open(), 0u);
    CStr name;
    u32 size = 0;
    ASSERT_EQ(context.Next(name, &size), 0u);
    ASSERT_EQ(context.Next(name, &size), 0u);
    EXPECT_EQ(name, "bad.txt");
    Bytes buffer(size);
    EXPECT_EQ(context.Extract(buffer.data(), size), VL_ERR_ZIP_DATA);
    EXPECT_TRUE(context.IsDamaged());
    ASSERT_EQ(context.Next(name, &size), 0u);
    EXPECT_EQ(name, "c.txt");
    EXPECT_TRUE(context.IsDamaged());
    EXPECT_EQ(context.Next(name, &size), VL_ERR_NO_MORE);
    EXPECT_EQ(context.Next(name, &size), VL_ERR_NO_MORE);

    // Listing without extracting reaches the member behind the bad one.
    CContextZip fresh(&object.map);
    ASSERT_EQ(fresh.Open(), 0u);
    for (const char* want : {"a.txt", "bad.txt", "c.txt"}) {
        ASSERT_EQ(fresh.Next(name, &size), 0u);
        EXPECT_EQ(name, want);
    }
    EXPECT_EQ(fresh.Next(name, &size), VL_ERR_NO_MORE);
}

TEST_F(ZipFixtures, EncryptionIsToldBeforeSize)
{
    // A member under 8 bytes is never extracted by a scan: Next tells that it
    // is encrypted, and Extract says the same whatever the buffer.
    Object object;
    ASSERT_TRUE(object.Open(Fixture("zipcrypto-tiny"), Mode::Disk));
    CContextZip context(&object.map);
    ASSERT_EQ(context.Open(), 0u);
    CStr name;
    u32 size = 0xDEADBEEF;
    ASSERT_EQ(context.Next(name, &size), VL_ERR_UNMONITORABLE);
    EXPECT_EQ(name, "t1.txt");
    EXPECT_EQ(size, 0u);
    u8 buffer[16];
    EXPECT_EQ(context.Extract(buffer, sizeof(buffer)), VL_ERR_UNMONITORABLE);
    EXPECT_EQ(context.Extract(buffer, 0), VL_ERR_UNMONITORABLE);
    EXPECT_EQ(context.Extract(nullptr, 16), VL_ERR_INVALID);
    // Unencrypted members that small are listed and not extracted, as before.
    Object small;
    ASSERT_TRUE(small.Open(Fixture("small-members"), Mode::Disk));
    EXPECT_EQ(Transcript(small.map), "one 0 1 22 | seven 0 7 22 | eight.txt 0 8 0 9ae0daaf | end 202");
}

// Restores the scan limits.
struct LimitsGuard {
    ScanLimits saved = ScanLimitsGet();
    ~LimitsGuard() { ScanLimitsSet(saved); }
};

TEST_F(ZipFixtures, ExtraReadingsStayWithinTheScanBudget)
{
    LimitsGuard guard;
    struct Case {
        const char* fixture;
        u32 maxMembers;
        u64 maxBytes;
        const char* transcript;
    };
    const Case cases[] = {
        // The nearest directory is the scan driver's to count; what the
        // readings behind it find counts here, and past the budget one
        // report ends the listing.
        {"glued-archive-decoy", 1, 1u << 30,
         "decoy.txt 0 900 0 56d00dc5 | first.txt 0 900 0 56d00dc5 | "
         "second.bin 42056 | end 202"},
        {"glued-archive-decoy", 10, 1000,
         "decoy.txt 0 900 0 56d00dc5 | first.txt 0 900 0 56d00dc5 | "
         "second.bin 42056 | end 202"},
        {"cut-before-directory", 1, 1u << 30, "first.txt 0 900 0 56d00dc5 | second.bin 42056 | end 202"},
        {"glued-archive-decoy", 2, 3900,
         "decoy.txt 0 900 0 56d00dc5 | first.txt 0 900 0 56d00dc5 | "
         "second.bin 0 3000 0 0d73be46 | end 202"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        ScanLimits limits = guard.saved;
        limits.maxMembers = c.maxMembers;
        limits.maxScanBytes = c.maxBytes;
        ScanLimitsSet(limits);
        Object object;
        ASSERT_TRUE(object.Open(Fixture(c.fixture), Mode::Mapped));
        EXPECT_EQ(Transcript(object.map), c.transcript);
    }
}

TEST_F(ZipFixtures, RewritingRefusesMissingFilesAndNames)
{
    CPackZip zip;
    CFMap map;
    EXPECT_EQ(zip.AddFile("no-such.zip", "m", "no-such-src"), VL_ERR_NO_ENTRY);
    EXPECT_EQ(zip.AddMap("no-such.zip", "", map), VL_ERR_INVALID);
    EXPECT_EQ(zip.DeleteByPath("no-such.zip", "m"), VL_ERR_NO_ENTRY);
    EXPECT_EQ(zip.DeleteInMap(map, "m"), VL_ERR_NOT_REMOVED);
    EXPECT_EQ(zip.Init(), 0u);
    EXPECT_EQ(zip.Done(), 0u);
    EXPECT_FALSE(zip.Query());
}

// Damaged copies of every fixture: bytes overwritten in the directory and
// the headers, cuts, random noise. Nothing may crash, hang or write past a
// buffer (the sanitizer build checks), and an extraction that succeeds must
// hand over bytes with one of the member's CRCs.
TEST_F(ZipFixtures, DamagedCopiesNeverCrash)
{
    DIR* d = opendir(s_dir->Path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zip") == 0)
            names.push_back(n);
    }
    closedir(d);
    ASSERT_FALSE(names.empty());
    std::mt19937 rng(2125);
    u32 extracted = 0;
    for (const std::string& n : names) {
        Bytes original;
        ASSERT_TRUE(ReadFile(s_dir->Path() + "/" + n, &original));
        if (original.size() > 300000)
            continue;
        for (int round = 0; round < 40; ++round) {
            Bytes copy = original;
            const int kind = round % 4;
            const size_t size = copy.size();
            if (kind == 0) {
                // Overwrite bytes in the last 1 KiB (directory and end record).
                for (int k = 0; k < 4; ++k)
                    copy[size - 1 - rng() % std::min<size_t>(size, 1024)] = static_cast<u8>(rng());
            } else if (kind == 1) {
                for (int k = 0; k < 8; ++k)
                    copy[rng() % size] = static_cast<u8>(rng());
            } else if (kind == 2) {
                // Cut at a random place, keeping the end record.
                const size_t tail = std::min<size_t>(size, 200);
                const size_t cut = rng() % (size - tail + 1);
                copy.erase(copy.begin() + static_cast<long>(cut / 2), copy.begin() + static_cast<long>(cut));
            } else {
                // Sizes, lengths and offsets of central records set to extreme
                // or random values.
                static const u32 fields[] = {20, 24, 28, 30, 32, 42};
                for (size_t at = 0; at + 46 <= size; ++at) {
                    if (copy[at] == 0x50 && copy[at + 1] == 0x4B && copy[at + 2] == 1 && copy[at + 3] == 2 &&
                        rng() % 2) {
                        const u32 field = fields[rng() % 6];
                        const u32 width = field == 28 || field == 30 || field == 32 ? 2 : 4;
                        const bool ones = rng() % 2;
                        for (u32 k = 0; k < width; ++k)
                            copy[at + field + k] = ones ? 0xFF : static_cast<u8>(rng());
                    }
                }
            }
            CFMap map;
            map.AttachBuffer(copy.data(), static_cast<u32>(copy.size()));
            CPackZip zip;
            if (zip.Identify(map) != 0)
                continue;
            void* context = nullptr;
            if (zip.Open(map, &context) != 0)
                continue;
            CContextZip* zc = static_cast<CContextZip*>(context);
            for (int guard = 0;; ++guard) {
                ASSERT_LT(guard, 70000) << n << ": the listing does not end";
                CStr name, second;
                u32 msize = 0;
                VlErrorCode rc = zip.Next(context, name, second, &msize);
                if (rc == VL_ERR_UNMONITORABLE)
                    continue;
                if (rc != 0)
                    break;
                if (msize > (16u << 20))
                    continue;
                Bytes buffer(msize + 16, 0x5A);
                u32 written = msize;
                if (zip.Extract(context, buffer.data(), &written) == 0) {
                    ++extracted;
                    const u32 crc = Crc(buffer.data(), written);
                    EXPECT_TRUE(crc == zc->GetCentral().crc || crc == zc->GetLocal().crc) << n;
                }
                for (int k = 0; k < 16; ++k)
                    ASSERT_EQ(buffer[msize + k], 0x5A) << n << ": written past the buffer";
            }
            zip.Close(context);
        }
    }
    EXPECT_GT(extracted, 0u);
}

// --- Archives made here ----------------------------------------------------------------

// Members larger than the file object's window: the decoders' input crosses
// window moves of a mapped file, a stored member is copied across them.
TEST(ZipLarge, MembersAcrossMappedWindows)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const Bytes stored = Noise(10u << 20, 1);
    Bytes deflated = Noise(9u << 20, 2);
    // Long repeats so the deflated stream is shorter than its member.
    for (size_t i = 1u << 20; i < deflated.size(); i += 4096)
        memcpy(&deflated[i], &deflated[i - 65536 + 3], 1024);
    const Bytes zip =
        BuildZip({{"stored.bin", stored, 0}, {"deflated.bin", deflated, 8}, {"tail.txt", Bytes(5000, 'x'), 8}});
    const std::string path = dir.Path() + "/large.zip";
    ASSERT_TRUE(WriteFile(path, zip));
    const std::string want = "stored.bin 0 10485760 0 " + Hex(Crc(stored.data(), stored.size())) +
                             " | deflated.bin 0 9437184 0 " + Hex(Crc(deflated.data(), deflated.size())) +
                             " | tail.txt 0 5000 0 " + Hex(Crc(Bytes(5000, 'x').data(), 5000)) + " | end 202";
    for (Mode mode : {Mode::Disk, Mode::Mapped, Mode::Memory}) {
        SCOPED_TRACE(ModeName(mode));
        Object object;
        ASSERT_TRUE(object.Open(path, mode));
        if (mode != Mode::Memory) {
            EXPECT_GT(object.map.GetSize(), object.map.GetWindowSize());
        }
        EXPECT_EQ(Transcript(object.map), want);
    }
}

// Self-extractors with offsets relative to the ZIP data, local extra fields
// (so the members' sizes do not lead back to the data) and a broken
// directory-offset field: the first member is found by its name among the
// local signatures of the program's first bytes. Once with a signature that
// straddles the 64 KiB pieces in which an unmapped object is searched, once
// with a program part made of nothing but local signatures (the search stays
// linear; and the second member's offset, read as absolute, meets one of them,
// which makes the offsets absolute from there on: that member is damaged).
TEST(ZipLarge, SelfExtractorFoundByName)
{
    ScratchDir dir;
    const Bytes member = Noise(5000, 3);
    const Bytes extra(28, 0);
    struct Case {
        const char* label;
        Bytes prefix;
        bool secondIntact;
    };
    Bytes straddle = {'M', 'Z'};
    straddle.resize(65534, 0);
    Bytes signatures = {'M', 'Z'};
    while (signatures.size() < 150000) {
        const u8 sig[4] = {0x50, 0x4B, 0x03, 0x04};
        signatures.insert(signatures.end(), sig, sig + 4);
    }
    const Case cases[] = {{"straddle", straddle, true}, {"signatures", signatures, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes file = BuildZip({{"payload.bin", member, 8, extra}, {"second.txt", Bytes(100, 'y'), 0, extra}},
                              c.prefix, true);
        const size_t end = file.size() - 22;
        file[end + 16] = file[end + 17] = file[end + 18] = file[end + 19] = 0xEE;
        const std::string path = dir.Path() + "/" + c.label + ".exe";
        ASSERT_TRUE(WriteFile(path, file));
        const std::string want = "payload.bin 0 5000 0 " + Hex(Crc(member.data(), member.size())) +
                                 (c.secondIntact ? " | second.txt 0 100 0 " + Hex(Crc(Bytes(100, 'y').data(), 100))
                                                 : std::string(" | second.txt 0 100 42125")) +
                                 " | end 202";
        for (Mode mode : {Mode::Disk, Mode::Mapped, Mode::Memory}) {
            SCOPED_TRACE(ModeName(mode));
            Object object;
            ASSERT_TRUE(object.Open(path, mode));
            EXPECT_EQ(Transcript(object.map), want);
            CContextZip context(&object.map);
            ASSERT_EQ(context.Open(), 0u);
            EXPECT_EQ(context.GetPrefix(), c.prefix.size());
        }
        // Without the member's name at the start of the data, there is no way in.
        Bytes renamed = file;
        renamed[c.prefix.size() + 30] = 'q';
        CFMap map;
        map.AttachBuffer(renamed.data(), static_cast<u32>(renamed.size()));
        CPackZip zip;
        void* context = nullptr;
        EXPECT_EQ(zip.Open(map, &context), VL_ERR_NO_MORE);
    }
}

TEST(ZipIdentify, SmallAndForeignObjects)
{
    struct Case {
        const char* label;
        Bytes bytes;
        VlErrorCode code;
    };
    Bytes tiny = BuildZip({});  // an end record alone: 22 bytes
    Bytes eighteen(18, 0);
    eighteen[0] = 'P';
    eighteen[1] = 'K';
    Bytes mzOnly(5000, 0);
    mzOnly[0] = 'M';
    mzOnly[1] = 'Z';
    Bytes plain = BuildZip({{"a.bin", Noise(100, 4), 0}});
    Bytes mzNoLocal = plain;
    mzNoLocal[0] = 'M';
    mzNoLocal[1] = 'Z';
    mzNoLocal[2] = 0;  // the only local signature is gone
    Bytes elf = plain;
    elf[0] = 0x7F;
    const Case cases[] = {
        {"empty", Bytes(), VL_ERR_INVALID},
        {"18 bytes", eighteen, VL_ERR_INVALID},
        {"end record only", tiny, VL_ERR_INVALID},
        {"MZ without archive", mzOnly, VL_ERR_INVALID},
        {"MZ without local header", mzNoLocal, VL_ERR_INVALID},
        {"other start", elf, VL_ERR_INVALID},
        {"plain", plain, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = c.bytes;
        CFMap map;
        map.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size()));
        CPackZip zip;
        EXPECT_EQ(zip.Identify(map), c.code);
        void* context = reinterpret_cast<void*>(1);
        const VlErrorCode open = zip.Open(map, &context);
        if (c.code == 0) {
            EXPECT_EQ(open, 0u);
        }
        if (c.bytes.size() < 19) {
            EXPECT_EQ(open, VL_ERR_INVALID);
            EXPECT_EQ(context, nullptr);
        }
        // Open does not repeat recognition: a caller that skipped Identify
        // may still get a context for a directory that reads.
        if (open == 0)
            zip.Close(context);
    }
}

// Objects that merely hold end-record signatures are no archives: random
// data with signatures planted in its tail (with a central signature where
// the directory would begin, too), and text that holds the four bytes.
TEST(ZipIdentify, PlantedEndSignaturesMakeNoArchive)
{
    std::mt19937 rng(0x0605);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Bytes b;
        if (round % 4 == 3) {
            const std::string line = "See the attachment: PK\x05\x06 is the end of a ZIP file. ";
            while (b.size() < 6000 + rng() % 50000)
                b.insert(b.end(), line.begin(), line.end());
        } else {
            b = Noise(64 + rng() % (1u << 18), rng());
            // A start that no local header has, as real files have.
            if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K')
                b[0] = 0;
            for (int k = 0; k < 3; ++k) {
                if (b.size() < 400)
                    break;
                const size_t tail = std::min<size_t>(b.size() - 300, 4900);
                const size_t at = b.size() - 22 - rng() % tail;
                const u32 dirSize = 46 + rng() % 200;
                Bytes end;
                Put32(end, 0x06054B50);
                for (u32 v : {0u, 0u, 1u, 1u})
                    Put16(end, v);
                Put32(end, dirSize);
                Put32(end, static_cast<u32>(rng() % b.size()));
                Put16(end, 0);
                std::copy(end.begin(), end.end(), b.begin() + static_cast<long>(at));
                if (round % 2 && at > dirSize) {
                    const u8 central[4] = {0x50, 0x4B, 0x01, 0x02};
                    std::copy(central, central + 4, b.begin() + static_cast<long>(at - dirSize));
                }
            }
        }
        CFMap map;
        map.AttachBuffer(b.data(), static_cast<u32>(b.size()));
        CPackZip zip;
        EXPECT_EQ(zip.Identify(map), VL_ERR_INVALID);
        ASSERT_TRUE(map.Map());
        EXPECT_EQ(zip.Identify(map), VL_ERR_INVALID);
        map.Unmap();
    }
}

// The prefix is the one shift that puts the first member's local header where
// its offset says: an archive moved behind other bytes is found, one whose
// directory disagrees with its local headers is not.
TEST(ZipIdentify, PrefixMustFitTheFirstRecord)
{
    const Bytes member = Noise(300, 9);
    const Bytes archive = BuildZip({{"a.bin", member, 8}, {"b.bin", Bytes(200, 'b'), 0}});
    for (size_t junk : {1u, 2u, 5u, 4096u, 70000u}) {
        SCOPED_TRACE(junk);
        Bytes b = Noise(junk, static_cast<u32>(junk));
        b[0] = 0x7F;
        b.insert(b.end(), archive.begin(), archive.end());
        CFMap map;
        map.AttachBuffer(b.data(), static_cast<u32>(b.size()));
        EXPECT_EQ(Transcript(map), "a.bin 0 300 0 " + Hex(Crc(member.data(), member.size())) +
                                       " | b.bin 0 200 0 " + Hex(Crc(Bytes(200, 'b').data(), 200)) + " | end 202");
        // The first record's name length no longer matches its local header.
        Bytes renamed = b;
        const size_t central = b.size() - 22 - (2 * 46 + 10);
        ASSERT_EQ(LoadLe32(&renamed[central]), 0x02014B50u);
        renamed[central + 28] = 6;
        CFMap other;
        other.AttachBuffer(renamed.data(), static_cast<u32>(renamed.size()));
        CPackZip zip;
        EXPECT_EQ(zip.Identify(other), VL_ERR_INVALID);
    }
}

// Archives glued together: each member once, the directories nearest the
// end first (up to 16), then the walk from the start; that more archives
// were glued than directories read is reported once at the end.
TEST(ZipIdentify, ManyGluedArchives)
{
    for (u32 count : {3u, 18u}) {
        SCOPED_TRACE(count);
        Bytes b;
        std::vector<std::string> lines(count);
        for (u32 k = 0; k < count; ++k) {
            const std::string name = "m" + std::to_string(k) + ".txt";
            const Bytes data(20 + k, static_cast<u8>('a' + k));
            const Bytes one = BuildZip({{name, data, 0}});
            b.insert(b.end(), one.begin(), one.end());
            lines[k] = name + " 0 " + std::to_string(data.size()) + " 0 " + Hex(Crc(data.data(), data.size()));
        }
        std::string want;
        const u32 read = std::min(count, 16u);
        for (u32 k = count; k-- > count - read;)
            want += lines[k] + " | ";
        for (u32 k = 0; k < count - read; ++k)
            want += lines[k] + " | ";
        if (count > 16)
            want += " 42056 | ";
        CFMap map;
        map.AttachBuffer(b.data(), static_cast<u32>(b.size()));
        EXPECT_EQ(Transcript(map), want + "end 202");
    }
}

// --- The public sample archives ------------------------------------------------------

std::string Samples() { return std::string(VELTO_TESTDATA_DIR) + "/zip/"; }

TEST(ZipSamples, NotableArchives)
{
    struct stat st;
    if (stat(Samples().c_str(), &st) != 0)
        GTEST_SKIP() << "sample archives not found in " << VELTO_TESTDATA_DIR;
    struct Case {
        const char* file;
        const char* transcript;
    };
    const char* const sharp = "test.exe 0 45056 0 cfb109c8 | test.jpg 0 40372 0 088814e3 | "
                              "\xe2\xa5\xe1\xe2.txt 0 15498 0 9bd160fa | end 202";
    const char* const sharpUpper = "TECT.TXT 0 15498 0 9bd160fa | TEST.EXE 0 45056 0 cfb109c8 | "
                                   "TEST.JPG 0 40372 0 088814e3 | end 202";
    const Case cases[] = {
        {"sharpcompress/Zip.none.zip", sharp},
        {"sharpcompress/Zip.deflate64.zip", sharp},
        {"sharpcompress/Zip.shrink.zip", sharpUpper},
        {"sharpcompress/Zip.reduce1.zip", sharpUpper},
        {"sharpcompress/Zip.reduce4.zip", sharpUpper},
        {"sharpcompress/Zip.implode.zip", "TEST.EXE 0 45056 0 cfb109c8 | TEST.JPG 0 40372 0 088814e3 | "
                                          "\xe2\xa5\xe1\xe2.txt 0 15498 0 9bd160fa | end 202"},
        // Methods without a decoder (bzip2, LZMA, PPMd, tokenize) cannot be
        // monitored.
        {"sharpcompress/Zip.bzip2.zip", "test.exe 0 45056 42056 | test.jpg 0 40372 42056 | "
                                        "\xe2\xa5\xe1\xe2.txt 0 15498 42056 | end 202"},
        {"commons-compress/moby.zip", "README 0 9601 42056 | end 202"},
        // Encrypted members are named and unmonitorable, WinZip AES too.
        {"libarchive/test_read_format_zip_encryption_partially.zip", "bar.txt 0 20 0 a1992ae8 | "
                                                                     "foo.txt 0 20 42056 | end 202"},
        {"libarchive/test_read_format_zip_winzip_aes128.zip", "README 0 6818 42056 | end 202"},
        // A wrong CRC in the directory.
        {"libarchive/test_read_format_zip.zip", "file1 0 18 0 3d66373a | file2 0 18 42125 | end 202"},
        // ZIP64: the directory is found in front of the ZIP64 records; the
        // placeholder sizes are not extracted.
        {"sharpcompress/Zip.zip64.zip", "\xd1\x82\xd0\xb5\xd1\x81\xd1\x82.txt 42056 | test.exe 42056 | "
                                        "test.jpg 42056 | end 202"},
        // A program part that is not "MZ": the directory leads past it.
        {"libarchive/test_read_format_zip_sfx", "build.sh 0 23 0 7dea58ea | end 202"},
        {"libarchive/test_read_format_zip_nested.zip", "small.zip 0 211 0 6975f4bd | file.txt 0 53 0 93636dfb | "
                                                       "end 202"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Object object;
        ASSERT_TRUE(object.Open(Samples() + c.file, Mode::Disk));
        EXPECT_EQ(Transcript(object.map), c.transcript);
    }
}

}  // namespace
