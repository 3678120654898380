// The RAR unpacker over archives built here (stored RAR 2.9 entries with
// every header field under control) and over the public samples: the kit's
// block walk, recognition at 0 and in programs, what answers unmonitorable,
// the kit codes, extraction checks and removal by moving the rest down.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_rar.h"
#include "scan_info.h"

namespace {

typedef std::vector<u8> Bytes;

// Brackets the whole run: the OS layer is attached before the first test and released after the
// last, so no test or fixture attaches it for itself.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// The signature ends in a zero byte, so strlen would stop one short of it, and the array holds one
// more zero as the literal's terminator. Users therefore copy exactly kSig to kSig + 7.
const char kSig[] = "Rar!\x1a\x07\x00";

// Low byte first, as RAR stores its numbers: 0x1234 becomes 34 12. Higher bits are dropped, so a
// block size or name length above 65535 would wrap without notice.
void Put16(Bytes* b, u32 v)
{
    b->push_back(static_cast<u8>(v));
    b->push_back(static_cast<u8>(v >> 8));
}

void Put32(Bytes* b, u32 v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A block: HEAD_CRC, type, flags, size, body.
Bytes Block(u8 type, u32 flags, const Bytes& body, bool badCrc = false)
{
    // HEAD_CRC covers everything behind itself, so type, flags, size and body are collected here
    // first and the checksum is put in front at the end.
    Bytes rest;
    rest.push_back(type);
    Put16(&rest, flags);
    // The size counts the whole header: 2 bytes of CRC, 1 of type, 2 of flags, 2 of size, then the
    // body. The main header's 6-byte body gives 13. Data behind a file header is not included.
    Put16(&rest, static_cast<u32>(7 + body.size()));
    rest.insert(rest.end(), body.begin(), body.end());
    // The header checksum is the low half of an ordinary CRC-32. With badCrc one bit is flipped,
    // which is sure to make it wrong.
    u32 crc = static_cast<u32>(crc32(0, rest.data(), static_cast<uInt>(rest.size()))) & 0xFFFF;
    if (badCrc)
        crc ^= 1;
    Bytes out;
    Put16(&out, crc);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// One file entry for Archive. The defaults describe a stored file of version 29; flags go into the
// header as given, with Archive adding the bits the layout itself needs.
struct Entry {
    std::string name;
    std::string data;
    u32 flags = 0;
    u32 unpHigh = 0;  // with large: the high word of the unpacked size
    bool large = false;
    u8 version = 29;
    // Spoils the header's checksum only; the CRC of the data stays right.
    bool badCrc = false;
};

Entry E(const std::string& name, const std::string& data, u32 flags = 0)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.flags = flags;
    return e;
}

// Lays out the signature (7 bytes), the main header (13), then each entry's header and data, and
// the end block if wanted. The first entry thus begins at offset 20, and an entry takes 7 + 25 +
// name + data bytes. Several tests compute offsets from these sums, so a change of layout here
// must be carried over to them.
Bytes Archive(const std::vector<Entry>& entries, u32 mainFlags = 0, bool end = true)
{
    Bytes out(kSig, kSig + 7);
    Bytes main = Block(0x73, mainFlags, Bytes(6, 0));
    out.insert(out.end(), main.begin(), main.end());
    for (const Entry& e : entries) {
        Bytes body;
        // Packed and unpacked size are equal because the method byte below, 0x30, means stored.
        // Split and encrypted entries get the same true length, so the walk can step over their
        // data to the next header.
        Put32(&body, static_cast<u32>(e.data.size()));
        Put32(&body, static_cast<u32>(e.data.size()));
        body.push_back(2);
        Put32(&body, static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                            static_cast<uInt>(e.data.size()))));
        // A constant, so equal entries give equal bytes. The solid case of RarRemoval relies on
        // this when it builds its expected result by a second call.
        Put32(&body, 0x5A6B2C33);
        body.push_back(e.version);
        body.push_back(0x30);
        Put16(&body, static_cast<u32>(e.name.size()));
        // A directory has all three 0xE0 bits set, so the test compares against the full mask; it
        // gets the DOS directory attribute, anything else the archive one.
        Put32(&body, (e.flags & 0xE0) == 0xE0 ? 0x10 : 0x20);
        // 0x8000 tells a reader that data follows the header, with its length in the first four
        // bytes of the body.
        u32 flags = e.flags | 0x8000;
        if (e.large) {
            // Flag 0x100 announces the two high words, packed then unpacked, between the fixed
            // fields and the name. The packed one stays 0 even for an entry claiming 4 GiB, so the
            // next header is still found right after the real data.
            flags |= 0x100;
            Put32(&body, 0);
            Put32(&body, e.unpHigh);
        }
        body.insert(body.end(), e.name.begin(), e.name.end());
        Bytes head = Block(0x74, flags, body, e.badCrc);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    if (end) {
        Bytes b = Block(0x7B, 0x4000, Bytes());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Puts an archive behind a zero-filled stub that has nothing of a program but its first two bytes.
// The body starts exactly at offset at, which must be at least 2.
Bytes Program(const char* first, u32 at, const Bytes& body)
{
    Bytes out(at, 0);
    out[0] = static_cast<u8>(first[0]);
    out[1] = static_cast<u8>(first[1]);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The RAR5 signature and a main header (type 1, flags 0) with its CRC-32.
Bytes Rar5(bool badCrc = false)
{
    Bytes out = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    const Bytes head = {3, 1, 0, 0};  // size 3: type 1, flags 0, archive flags 0
    // The checksum runs from the size byte to the end of the header, all four bytes of head, while
    // the size value 3 leaves out its own byte.
    u32 crc = static_cast<u32>(crc32(0, head.data(), static_cast<uInt>(head.size())));
    if (badCrc)
        crc ^= 1;
    Put32(&out, crc);
    out.insert(out.end(), head.begin(), head.end());
    // Zero bytes behind the header keep the archive from ending right at it; the result is 8 + 4 +
    // 4 + 32 = 48 bytes.
    out.resize(out.size() + 32, 0);
    return out;
}

// One step of a listing. The code is Extract's where Next succeeded, otherwise Next's own.
struct Listed {
    VlErrorCode code;
    std::string name;
    u32 size;
    std::string data;
};

// Walks an archive the way a caller does: Open, then Next and Extract in turn, then Close. end
// receives the code that stopped the walk, or Open's code when that failed; in that case there is
// no context to close and the list is empty.
std::vector<Listed> ListAll(CCommonPacker& packer, CFMap& object, VlErrorCode* end, VlErrorCode* open = nullptr)
{
    std::vector<Listed> out;
    void* context = nullptr;
    VlErrorCode rc = packer.Open(object, &context);
    if (open)
        *open = rc;
    if (rc != 0) {
        *end = rc;
        return out;
    }
    // The guard keeps a walk that never ends from hanging the test. After 1000 members end holds
    // the last Next's code, not an end code, so the comparison fails.
    for (int guard = 0; guard < 1000; ++guard) {
        CStr name, second;
        u32 size = 0;
        // VL_ERR_UNMONITORABLE is about one member, not the archive: it is recorded and the walk
        // goes on. Any other failure ends it.
        rc = packer.Next(context, name, second, &size);
        if (rc != 0 && rc != VL_ERR_UNMONITORABLE)
            break;
        Listed l{rc, name.Std(), size, std::string()};
        if (rc == 0) {
            // One byte more than needed, so that an empty member still has a buffer to point to.
            std::string buffer(size + 1, '\0');
            // Goes in as the capacity and comes back as the byte count, so it is set afresh for
            // each member.
            u32 got = size;
            l.code = packer.Extract(context, &buffer[0], &got);
            l.data = buffer.substr(0, got);
        }
        out.push_back(l);
    }
    packer.Close(context);
    *end = rc;
    return out;
}

std::vector<Listed> ListBytes(Bytes& bytes, VlErrorCode* end, VlErrorCode* open = nullptr)
{
    CPackRar rar;
    CFMap object;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
    std::vector<Listed> listed = ListAll(rar, object, end, open);
    object.Close();
    return listed;
}

// Puts a listing into one string, so a case can state all of it at once: code:name:size for each
// member, then the final code. Archive with a.txt holding "abc" gives "0:a.txt:3 end 202".
std::string Summary(const std::vector<Listed>& listed, VlErrorCode end)
{
    std::string s;
    for (const Listed& l : listed)
        s += std::to_string(l.code) + ":" + l.name + ":" + std::to_string(l.size) + " ";
    return s + "end " + std::to_string(end);
}

// A fresh directory for each test. Only files made through Write are tracked for deletion; rmdir
// refuses a directory that is not empty, so a file created by other means would leave it behind.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, hence a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/rar_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        // A name written several times is listed several times; the later unlink calls simply
        // fail.
        for (const std::string& f : m_files)
            unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        m_files.push_back(path);
        return path;
    }
    // A file that cannot be opened reads as empty, so the comparison in the test reports it.
    static Bytes Read(const std::string& path)
    {
        Bytes out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return out;
        u8 buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
        return out;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

}  // namespace

TEST(RarKit, MapKitErrorAsTheTableGives)
{
    // With kit code 0 the engine's code decides: 28 passes through, while 5 and 201 become 42126.
    // The other rows have engine code 0, and kit codes without a meaning of their own, up to
    // 0xFFFFFFFF, give 22.
    struct Case {
        u32 kit;
        VlErrorCode engine;
        VlErrorCode want;
    } cases[] = {
        {0, 0, 0},      {0, 5, 42126},  {0, 201, 42126},     {0, 28, 28},    {10, 0, 202}, {11, 0, 12},
        {12, 0, 42126}, {13, 0, 42126}, {14, 0, 42126},      {18, 0, 42126}, {15, 0, 5},   {19, 0, 5},
        {16, 0, 207},   {21, 0, 42050}, {22, 0, 42056},      {1, 0, 22},     {9, 0, 22},   {17, 0, 22},
        {20, 0, 22},    {23, 0, 22},    {0xFFFFFFFF, 0, 22},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, CContextRAR::MapKitError(c.kit, c.engine)) << c.kit << " " << c.engine;
}

TEST(RarUnpacker, RecognitionAtZeroAndInPrograms)
{
    const Bytes rar = Archive({E("a.txt", "abc")});
    // Eight bytes are one too few even at offset 0; sig9 shows that a ninth is enough. Identify
    // looks no further than the signature here, as sig9 has no main header and fails only in Open.
    Bytes sig8(kSig, kSig + 7);
    sig8.push_back(0);
    Bytes sig9 = sig8;
    sig9.push_back(0);
    Bytes jpeg = Program("\xff\xd8", 0x100, rar);
    // The 64 bytes of filler put the signature well before the end, so this row tests only that a
    // program needs no valid header behind it. RAR5 differs: there the main header's CRC is
    // checked.
    Bytes bare = Program("MZ", 0x100, Bytes(kSig, kSig + 7));
    bare.resize(bare.size() + 64, 'x');
    // A hit must begin below size - 8: the signature as the last 8 bytes is not one.
    Bytes tail = Program("MZ", 0x100, Bytes(kSig, kSig + 7));
    tail.push_back(0);
    // The offsets around 0x20000 pin down the search range in programs: a hit at 0x1FFF7 counts,
    // one at 0x1FFF8, eight bytes before 0x20000, does not.
    struct Case {
        const char* what;
        Bytes bytes;
        VlErrorCode want;
    } cases[] = {
        {"archive", rar, 0},
        {"8 bytes", sig8, VL_ERR_INVALID},
        {"9 bytes", sig9, 0},
        {"MZ at 0x1000", Program("MZ", 0x1000, rar), 0},
        {"ZM at 0x1000", Program("ZM", 0x1000, rar), 0},
        {"MZ at 0x1FFF7", Program("MZ", 0x1FFF7, rar), 0},
        {"MZ at 0x1FFF8", Program("MZ", 0x1FFF8, rar), VL_ERR_INVALID},
        {"MZ at 0x20000", Program("MZ", 0x20000, rar), VL_ERR_INVALID},
        {"JPEG prefix", jpeg, VL_ERR_INVALID},
        {"bare signature", bare, 0},
        {"signature at size - 8", tail, VL_ERR_INVALID},
        {"RAR5", Rar5(), 0},
        {"RAR5, bad main CRC", Rar5(true), VL_ERR_INVALID},
        {"RAR5 in MZ", Program("MZ", 0x400, Rar5()), 0},
    };
    CPackRar packer;
    for (Case& c : cases) {
        CFMap object;
        ASSERT_EQ(0, object.AttachBuffer(c.bytes.data(), static_cast<u32>(c.bytes.size())));
        EXPECT_EQ(c.want, packer.Identify(object)) << c.what;
        object.Close();
    }
}

TEST(RarUnpacker, ListingAndWhatCannotBeLookedInto)
{
    Entry large = E("big.bin", "payload");
    large.large = true;
    // Copied after large was set, so the high word is really written. With unpHigh 1 the size is 4
    // GiB + 7, more than the u32 that Next reports can hold.
    Entry huge = large;
    huge.unpHigh = 1;
    huge.name = "huge.bin";
    Entry old = E("old.txt", "stored old");
    old.version = 15;
    Entry badCrc = E("c.txt", "ccc");
    badCrc.badCrc = true;
    // A split member costs only itself, unless it is solid: then what follows depends on data that
    // is absent and the listing stops. Directories are passed over, and encrypted headers or RAR5
    // give a single nameless entry instead of an error.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string want;
    } cases[] = {
        {"plain", Archive({E("a.txt", "abc"), E("b\\c.txt", "de")}), "0:a.txt:3 0:b\\c.txt:2 end 202"},
        {"directories first, never listed",
         Archive({E("d", "", 0xE0), E("d\\e", "", 0xE0), E("d\\e\\f.txt", "f"), E("g", "", 0xE0)}),
         "0:d\\e\\f.txt:1 end 202"},
        {"encrypted: listed, extract 42056", Archive({E("x.bin", "zz", 0x04), E("y", "y")}),
         "42056:x.bin:2 0:y:1 end 202"},
        {"split after", Archive({E("s.bin", "part", 0x02), E("w", "whole")}), "42056:s.bin:0 0:w:5 end 202"},
        {"split before", Archive({E("s.bin", "part", 0x01), E("w", "whole")}), "42056:s.bin:0 0:w:5 end 202"},
        {"split before, solid: the rest cannot decode", Archive({E("s.bin", "part", 0x11), E("w", "whole")}),
         "42056:s.bin:0 end 202"},
        {"high words 0", Archive({large}), "0:big.bin:7 end 202"},
        {"4 GiB or more", Archive({huge, E("w", "whole")}), "42056:huge.bin:0 0:w:5 end 202"},
        {"old version, stored", Archive({old}), "0:old.txt:10 end 202"},
        {"no end block", Archive({E("a", "1"), E("b", "2")}, 0, false), "0:a:1 0:b:1 end 202"},
        {"bad header CRC", Archive({E("a", "1"), badCrc, E("d", "4")}), "0:a:1 end 42126"},
        {"encrypted headers", Archive({E("a", "1")}, 0x80), "42056::0 end 202"},
        {"RAR5", Rar5(), "42056::0 end 202"},
        {"in a program", Program("MZ", 0x1000, Archive({E("a.txt", "abc")})), "0:a.txt:3 end 202"},
    };
    for (Case& c : cases) {
        VlErrorCode end = 0;
        const std::vector<Listed> got = ListBytes(c.bytes, &end);
        EXPECT_EQ(c.want, Summary(got, end)) << c.what;
        for (const Listed& l : got) {
            if (l.code == 0 && l.name == "a.txt") {
                EXPECT_EQ("abc", l.data) << c.what;
            }
        }
    }
    // An old unpacking version that is not stored is not decoded.
    Bytes oldPacked = Archive({old});
    // Offset 45: signature 7, main header 13, block head 7, then 18 bytes of fields (4 + 4 + 1 + 4
    // + 4 + 1) in front of the method. 0x33 replaces the stored 0x30.
    oldPacked[7 + 13 + 7 + 18] = 0x33;  // the method byte
    {
        // Recompute the header CRC after changing the method.
        const u32 size = oldPacked[7 + 13 + 5] | (oldPacked[7 + 13 + 6] << 8);
        const u32 crc = static_cast<u32>(crc32(0, &oldPacked[7 + 13 + 2], size - 2)) & 0xFFFF;
        oldPacked[7 + 13] = static_cast<u8>(crc);
        oldPacked[7 + 13 + 1] = static_cast<u8>(crc >> 8);
    }
    VlErrorCode end = 0;
    const std::vector<Listed> got = ListBytes(oldPacked, &end);
    EXPECT_EQ("42056:old.txt:0 end 202", Summary(got, end));
}

TEST(RarUnpacker, OpenFailsOnlyWithoutAMainHeader)
{
    // The same nine bytes that Identify accepts; Open goes on to the main header and fails.
    Bytes sig9(kSig, kSig + 7);
    sig9.resize(9, 0);
    Bytes empty = Archive({});
    Bytes dirsOnly = Archive({E("d", "", 0xE0)});
    // Directories are not members, so an archive of nothing else opens like an empty one.
    // Encrypted headers do open, because there is an entry to report.
    struct Case {
        const char* what;
        Bytes bytes;
        VlErrorCode open;
    } cases[] = {
        {"no main header", sig9, VL_ERR_RAR_DATA},
        {"no entries", empty, VL_ERR_NO_MORE},
        {"directories only", dirsOnly, VL_ERR_NO_MORE},
        {"encrypted headers", Archive({E("a", "1")}, 0x80), 0},
    };
    for (Case& c : cases) {
        // Starts as nonzero so that success has to come from Open itself. The end code is not of
        // interest here.
        VlErrorCode end = 0, open = 1;
        ListBytes(c.bytes, &end, &open);
        EXPECT_EQ(c.open, open) << c.what;
    }
}

TEST(RarUnpacker, ExtractChecksStateCapacityAndData)
{
    Bytes bytes = Archive({E("a.txt", "abcdef"), E("b.txt", "gh")});
    CPackRar rar;
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
    void* context = nullptr;
    ASSERT_EQ(0u, rar.Open(object, &context));
    CStr name, second;
    u32 size = 0;
    char buf[16];
    u32 got = sizeof buf;
    EXPECT_EQ(VL_ERR_RAR_DATA, rar.Extract(context, buf, &got)) << "before Next";
    ASSERT_EQ(0u, rar.Next(context, name, second, &size));
    // a.txt has 6 bytes. The refusal for lack of room does not use the member up: the next call,
    // with 16 bytes, still gets it. got is reset each time because Extract writes to it.
    got = 3;
    EXPECT_EQ(VL_ERR_UNMONITORABLE, rar.Extract(context, buf, &got)) << "capacity below the size";
    got = sizeof buf;
    ASSERT_EQ(0u, rar.Extract(context, buf, &got));
    EXPECT_EQ("abcdef", std::string(buf, got));
    got = sizeof buf;
    // A member can be extracted once; after that only Next leads on.
    EXPECT_EQ(VL_ERR_RAR_DATA, rar.Extract(context, buf, &got)) << "twice";
    ASSERT_EQ(0u, rar.Next(context, name, second, &size));
    EXPECT_EQ("b.txt", name.Std());
    // b.txt was never extracted, and Next moves past it all the same.
    EXPECT_EQ(VL_ERR_NO_MORE, rar.Next(context, name, second, &size));
    rar.Close(context);
    object.Close();

    // Data whose CRC does not hold is refused.
    Bytes changed = bytes;
    // Offset 57, the first data byte of a.txt: 7 + 13 for signature and main header, 7 + 25 + 5
    // for its header. The header's CRC does not cover it, so the member is still listed and only
    // its extraction fails; b.txt behind it stays readable.
    const size_t at = 7 + 13 + 7 + 25 + 5;
    ASSERT_EQ('a', changed[at]);
    changed[at] = 'A';
    VlErrorCode end = 0;
    const std::vector<Listed> listed = ListBytes(changed, &end);
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(VL_ERR_RAR_DATA, listed[0].code);
    EXPECT_EQ(0u, listed[1].code);
}

TEST(RarUnpacker, SolidSkipsDecodeAndTheCapEndsTheListing)
{
    // Members Next reports and the caller does not extract are still decoded
    // in a solid archive; one beyond the member cap ends the listing.
    Bytes bytes = Archive({E("a", std::string(5000, 'a')), E("b", std::string(3000, 'b'), 0x10)}, 0x08);
    // The limits belong to no packer or context, so the old ones are put back at the end for the
    // tests that follow.
    const ScanLimits saved = ScanLimitsGet();
    ScanLimits small = saved;
    // The cap lies between the two sizes: a has 5000 bytes, b only 3000.
    small.maxMemberBytes = 4000;
    ScanLimitsSet(small);
    CPackRar rar;
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
    void* context = nullptr;
    ASSERT_EQ(0u, rar.Open(object, &context));
    CStr name, second;
    u32 size = 0;
    ASSERT_EQ(0u, rar.Next(context, name, second, &size));
    // Moving on to b means decoding a first, and that exceeds the cap. b is within it but cannot
    // be reached, so after this one report the listing is over.
    EXPECT_EQ(VL_ERR_UNMONITORABLE, rar.Next(context, name, second, &size));
    EXPECT_EQ(VL_ERR_NO_MORE, rar.Next(context, name, second, &size));
    rar.Close(context);
    object.Close();
    ScanLimitsSet(saved);
}

TEST_F(TempDir, RarRemoval)
{
    const Bytes three = Archive({E("a.txt", "first"), E("eicar.com", "payload"), E("c.txt", "third")});
    // Where the entries begin: first at 20, second at 20 + 7 + 25 + 5 + 5 = 62, third at 62 + 7 +
    // 25 + 9 + 7 = 110.
    const size_t first = 7 + 13;
    const size_t second = first + 7 + 25 + 5 + 5;
    const size_t third = second + 7 + 25 + 9 + 7;
    // An empty left or result means that check is skipped. Names match without regard to case but
    // only whole: eicar does not hit eicar.com. Removing the last entry cuts the file at byte 110,
    // which takes the end block too, and a listing does without one.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* member;
        VlErrorCode want;
        std::string left;
        Bytes result;
    } cases[] = {
        {"middle", three, "EICAR.COM", 0, "0:a.txt:5 0:c.txt:5 end 202", Bytes()},
        {"first keeps the main header", three, "a.txt", 0, "0:eicar.com:7 0:c.txt:5 end 202", Bytes()},
        {"last cuts at its header", three, "c.txt", 0, "", Bytes(three.begin(), three.begin() + third)},
        {"whole names only", Archive({E("REPORT.DOC.BAK", "clean"), E("report.doc", "bad")}), "report.doc", 0,
         "0:REPORT.DOC.BAK:5 end 202", Bytes()},
        {"no such member", three, "eicar", VL_ERR_NO_MORE, "", three},
        {"solid", Archive({E("a", "1"), E("b", "2", 0x10)}, 0x08), "a", VL_ERR_NOT_SUPPORTED, "",
         Archive({E("a", "1"), E("b", "2", 0x10)}, 0x08)},
    };
    (void)second;
    for (Case& c : cases) {
        const std::string path = Write("r.rar", c.bytes);
        CPackRar rar;
        EXPECT_EQ(c.want, rar.DeleteByPath(path.c_str(), c.member)) << c.what;
        Bytes now = Read(path);
        if (!c.result.empty()) {
            EXPECT_EQ(c.result, now) << c.what;
        }
        if (!c.left.empty()) {
            VlErrorCode end = 0;
            const std::vector<Listed> got = ListBytes(now, &end);
            EXPECT_EQ(c.left, Summary(got, end)) << c.what;
            // Signature and main header, 20 bytes, must come through unchanged even when the entry
            // right behind them is removed.
            EXPECT_TRUE(std::equal(now.begin(), now.begin() + first, c.bytes.begin())) << c.what;
        }
    }
    // An entry behind the match that fails: the removal answers its code.
    Entry bad = E("c.txt", "third");
    bad.badCrc = true;
    // The broken header comes after the member to remove, and the file must still be untouched
    // afterwards: the entries behind the match are walked before anything is moved.
    const Bytes damaged = Archive({E("a.txt", "first"), E("eicar.com", "payload"), bad});
    const std::string path = Write("d.rar", damaged);
    CPackRar rar;
    EXPECT_EQ(VL_ERR_RAR_DATA, rar.DeleteByPath(path.c_str(), "eicar.com"));
    EXPECT_EQ(damaged, Read(path));
    // Not writable.
    CFMap readOnly;
    readOnly.Reset(CStr(path.c_str()));
    ASSERT_EQ(0, readOnly.Open(false, false, false, true, 0));
    // The same damaged archive gave VL_ERR_RAR_DATA above, so the missing write access is answered
    // before the walk reaches the bad entry.
    EXPECT_EQ(VL_ERR_NOT_REMOVED, rar.DeleteInMap(readOnly, "eicar.com"));
    readOnly.Close();
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, rar.AddFile(path.c_str(), "x", path.c_str()));
}

namespace {

std::string Samples() { return std::string(VELTO_TESTDATA_DIR) + "/rar/"; }

// Eight digits with leading zeros, as in 088814e3, so that the text compares equal to the table.
std::string Crc(const std::string& data)
{
    char text[16];
    snprintf(text, sizeof text, "%08x",
             static_cast<unsigned>(
                 crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    return text;
}

}  // namespace

TEST(RarSamples, ListingOnDiskAndInMemory)
{
    struct stat st;
    if (stat(Samples().c_str(), &st) != 0)
        GTEST_SKIP() << "sample archives not found in " << Samples();
    // Codes and CRC-32s of the extracted bytes (the CRCs the archives hold,
    // as lsar -j gives them in RARCRC32).
    struct Case {
        const char* file;
        const char* want;
    } cases[] = {
        {"sharpcompress/Rar.rar", "0:9bd160fa 0:cfb109c8 0:088814e3 end 202"},
        {"sharpcompress/Rar.solid.rar", "0:9bd160fa 0:cfb109c8 0:088814e3 end 202"},
        {"sharpcompress/Rar2.rar", "0:cfb109c8 0:088814e3 0:9bd160fa end 202"},
        {"sharpcompress/Rar4.rar", "0:cfb109c8 0:088814e3 0:9bd160fa end 202"},
        {"sharpcompress/Rar.none.rar", "0:cfb109c8 0:088814e3 0:9bd160fa end 202"},
        {"sharpcompress/Rar.comment.rar", "0:9bd160fa 0:cfb109c8 0:088814e3 end 202"},
        {"sharpcompress/Rar.test_invalid_exttime.rar", "0:088814e3 end 202"},
        {"sharpcompress/Rar.Audio_program.rar", "0:cb4670cb end 202"},
        {"sharpcompress/Rar15.rar", "42056 42056 42056 end 202"},
        {"sharpcompress/Rar.Encrypted.rar", "42056 end 202"},
        {"sharpcompress/Rar.encrypted_filesOnly.rar", "42056 42056 42056 end 202"},
        {"sharpcompress/Rar.malformed_512byte.rar", "end 42126"},
        {"sharpcompress/Rar.multi.part01.rar", "42056 end 202"},
        {"sharpcompress/Rar.multi.part06.rar", "42056 0:9bd160fa end 202"},
        {"sharpcompress/Rar2.multi.rar", "42056 end 202"},
        {"sharpcompress/Rar5.rar", "42056 end 202"},
        {"libarchive/test_read_format_rar.rar", "0:bec8a242 0:b6c9447b 0:bec8a242 end 202"},
        {"libarchive/test_read_format_rar_encryption_partially.rar", "42056 0:cd90e2be end 202"},
        {"libarchive/test_read_format_rar_encryption_header.rar", "42056 end 202"},
        {"libarchive/test_read_format_rar4_encrypted_filenames.rar", "42056 end 202"},
        {"libarchive/test_read_format_rar_multivolume.part0004.rar",
         "42056 0:11fcd3f1 0:bec8a242 0:5e05a663 end 202"},
        {"libarchive/test_read_format_rar_filter.rar", "0:4db10349 end 202"},
        {"libarchive/test_read_format_rar_multi_lzss_blocks.rar", "0:6ba21570 end 202"},
        {"libarchive/test_read_format_rar_subblock.rar", "0:bec8a242 end 202"},
        {"libarchive/test_read_format_rar5_stored.rar", "42056 end 202"},
    };
    CPackRar rar;
    for (const Case& c : cases) {
        const std::string path = Samples() + c.file;
        // Each sample runs twice, from disk and from a buffer, and both must give the same
        // listing.
        for (int memory = 0; memory < 2; ++memory) {
            CFMap object;
            Bytes bytes;
            if (memory) {
                FILE* f = fopen(path.c_str(), "rb");
                ASSERT_NE(nullptr, f) << path;
                u8 buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                    bytes.insert(bytes.end(), buf, buf + n);
                fclose(f);
                ASSERT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
            } else {
                object.Reset(CStr(path.c_str()));
                ASSERT_EQ(0, object.Open(false, false, false, true, 0)) << path;
            }
            EXPECT_EQ(0u, rar.Identify(object)) << c.file;
            VlErrorCode end = 0;
            const std::vector<Listed> listed = ListAll(rar, object, &end);
            std::string got;
            // Only extracted members have a CRC to show; the others appear as their bare code,
            // without name or size.
            for (const Listed& l : listed)
                got += l.code == 0 ? "0:" + Crc(l.data) + " " : std::to_string(l.code) + " ";
            got += "end " + std::to_string(end);
            EXPECT_EQ(c.want, got) << c.file << (memory ? " in memory" : " on disk");
            object.Close();
        }
    }
    // Only recognition is asked here, and the answer must agree with the JPEG prefix row of
    // RecognitionAtZeroAndInPrograms.
    CFMap jpeg;
    jpeg.Reset(CStr((Samples() + "sharpcompress/Rar.jpeg.jpg").c_str()));
    ASSERT_EQ(0, jpeg.Open(false, false, false, true, 0));
    EXPECT_EQ(VL_ERR_INVALID, rar.Identify(jpeg));
    jpeg.Close();
}
