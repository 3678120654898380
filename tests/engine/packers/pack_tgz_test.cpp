// The TAR, GZIP and BZIP2 unpackers over archives built here: the header
// fields a sender controls (checksums, number forms, extended headers, hard
// links, sizes past the end), stream damage and concatenation, the member
// limit, the capacity check and the member names.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_sync.h"
#include "pack_bzip2.h"
#include "pack_gz.h"
#include "pack_tar.h"
#include "scan_info.h"

namespace {

typedef std::vector<u8> Bytes;

// Brackets the whole test run: OsLayerAttach(1) is called before the first test and
// OsLayerAttach(0) after the last one.
class LayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OsLayerAttach(1); }
    void TearDown() override { OsLayerAttach(0); }
};

// Registration happens while this file's static variables are initialised, so it is in place
// before the tests start without a main here. googletest takes ownership of the object and deletes
// it; the pointer is kept only so that the call has an initialiser to run in.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// --- Tar archives --------------------------------------------------------------------

struct Header {
    // Not explicit, so a test can write {"a.txt"} or {"dir/", 0, '5'} where a Header is expected.
    Header(const std::string& n, u64 s = 0, char t = '0') : name(n), size(s), type(t) {}
    std::string name;
    u64 size = 0;
    char type = '0';
    // Writes the size as a big-endian binary number instead of octal digits, which is the form for
    // sizes that eleven octal digits cannot hold.
    bool base256 = false;
    // Adds the header bytes up as signed chars. The result differs from the usual sum only when
    // the header holds a byte of 0x80 or more.
    bool signedSum = false;
    bool badSum = false;
    // Joined in front of the name by the reader. It has to fit the ustar prefix field of 155
    // bytes, because TarHeader copies it at its full length.
    std::string prefix;
};

// Takes and returns the header by value, so a forged one can be built inline in an AddMember call.
Header BadSum(Header h)
{
    h.badSum = true;
    return h;
}

// Builds one 512-byte ustar header. The size is a separate argument and h.size is ignored, so a
// test can announce a size that has nothing to do with the data behind it.
Bytes TarHeader(const Header& h, u64 sizeField)
{
    // The zero fill leaves unset fields empty and ends shorter texts with a NUL.
    Bytes b(512, 0);
    // A name of 100 bytes or more fills the field completely and leaves no NUL, which the
    // long-name test relies on.
    memcpy(&b[0], h.name.data(), h.name.size() < 100 ? h.name.size() : 100);
    snprintf(reinterpret_cast<char*>(&b[100]), 8, "%o", 0644);
    if (h.base256) {
        // The high bit of the first byte marks the binary form. The value goes into bytes 128 to
        // 135, last byte lowest: 2^32 + 1 puts a 1 into b[131] and a 1 into b[135].
        b[124] = 0x80;
        for (int i = 0; i < 8; ++i)
            b[135 - i] = static_cast<u8>(sizeField >> (8 * i));
    } else {
        // Eleven octal digits and a NUL fill the field; 1000 becomes "1750".
        snprintf(reinterpret_cast<char*>(&b[124]), 12, "%llo", static_cast<unsigned long long>(sizeField));
    }
    b[156] = static_cast<u8>(h.type);
    // The literal is in two pieces because "\0" followed directly by "00" would be read as the
    // single octal escape \000.
    memcpy(&b[257],
           "ustar\0"
           "00",
           8);
    if (!h.prefix.empty())
        memcpy(&b[345], h.prefix.data(), h.prefix.size());
    // The checksum is defined over a header whose own checksum field is blank, so this has to
    // follow the last change to any other field and precede the sum.
    memset(&b[148], ' ', 8);
    i32 sum = 0;
    // Byte 0xE9 counts as 233 unsigned but as -23 signed, so each such byte moves the two sums 256
    // apart.
    for (u8 c : b)
        sum += h.signedSum ? static_cast<i8>(c) : c;
    if (h.badSum)
        ++sum;
    // Six digits and a NUL take seven bytes; the eighth keeps the blank from the memset above.
    snprintf(reinterpret_cast<char*>(&b[148]), 8, "%06o", static_cast<unsigned>(sum) & 0777777u);
    return b;
}

// Appends header, data and padding. A size of 0 in h means the real length of data, so a header
// that must say 0 over existing data has to be built with TarHeader directly. Any other size is
// written as given, while the padding still follows the real length.
void AddMember(Bytes* tar, const Header& h, const std::string& data)
{
    Bytes head = TarHeader(h, h.size ? h.size : data.size());
    tar->insert(tar->end(), head.begin(), head.end());
    tar->insert(tar->end(), data.begin(), data.end());
    // The outer remainder keeps data that ends on a block boundary from getting a whole block of
    // padding: 5 bytes get 507, 512 bytes get 0.
    tar->resize(tar->size() + (512 - data.size() % 512) % 512, 0);
}

// Two zero blocks mark the end of an archive.
void AddEnd(Bytes* tar) { tar->resize(tar->size() + 1024, 0); }

// Makes one pax record, "length key=value\n", whose decimal length counts its own digits too. The
// loop raises n until digits and rest add up to it: for path=p/long.txt the rest is 17 bytes, 18
// fails because 2 + 17 is 19, and 19 fits.
std::string Pax(const std::string& key, const std::string& value)
{
    std::string rec = " " + key + "=" + value + "\n";
    size_t n = rec.size() + 1;
    while (std::to_string(n).size() + rec.size() != n)
        ++n;
    return std::to_string(n) + rec;
}

struct Listed {
    // The result of Next when that was not 0, otherwise the result of Extract.
    VlErrorCode code;
    std::string name;
    // The size Next announced; data holds what Extract really delivered, so a test can compare the
    // two.
    u32 size;
    std::string data;
};

// Lists object through packer, extracting every member Next announced.
std::vector<Listed> ListAll(CCommonPacker& packer, CFMap& object, VlErrorCode* end, VlErrorCode* open = nullptr)
{
    std::vector<Listed> out;
    void* context = nullptr;
    VlErrorCode rc = packer.Open(object, &context);
    if (open)
        *open = rc;
    // After a failed Open the code goes out as the end code and there is no context to close.
    if (rc != 0) {
        *end = rc;
        return out;
    }
    // The bound turns a packer that never ends its list into a failed expectation instead of a
    // hang: rc is then still a member's code, not one of the end codes the tests expect.
    for (int guard = 0; guard < 1000; ++guard) {
        CStr name, second;
        u32 size = 0;
        rc = packer.Next(context, name, second, &size);
        // VL_ERR_UNMONITORABLE concerns one member only. It is listed without data and the walk
        // goes on; any other non-zero code ends the list.
        if (rc != 0 && rc != VL_ERR_UNMONITORABLE)
            break;
        Listed l{rc, name.Std(), size, std::string()};
        if (rc == 0) {
            // The spare byte keeps the buffer non-empty for a member of size 0. got goes in as the
            // capacity and comes back as the number of bytes delivered.
            std::string buffer(size + 1, '\0');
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

// Lists an archive held in memory. The check is an EXPECT because googletest's ASSERT macros
// return without a value and so cannot be used in a function that returns one.
std::vector<Listed> ListBytes(CCommonPacker& packer, Bytes& bytes, VlErrorCode* end)
{
    CFMap object;
    EXPECT_EQ(0, object.AttachBuffer(bytes.data(), static_cast<u32>(bytes.size())));
    std::vector<Listed> listed = ListAll(packer, object, end);
    object.Close();
    return listed;
}

// Covers blanks and NULs around the digits, a field with no terminator inside its width, and a
// value above 32 bits. A field of blanks alone is refused, while one of NULs alone reads as 0.
TEST(TarUnpacker, NumbersInOctalAndBase256)
{
    struct Case {
        const char* field;
        u32 width;
        bool ok;
        u64 value;
    } cases[] = {
        {"0000644\0", 8, true, 0644},
        {"  644 \0\0", 8, true, 0644},
        {"644", 3, true, 0644},
        {"        ", 8, false, 0},
        {"64x\0\0\0\0\0", 8, false, 0},
        {"\0\0\0\0\0\0\0\0", 8, true, 0},
        {"77777777777", 11, true, 077777777777ull},
    };
    for (const Case& c : cases) {
        // Starts at 1 so that the all-NUL case proves a 0 was really written.
        u64 v = 1;
        EXPECT_EQ(c.ok, TarParseNumber(reinterpret_cast<const u8*>(c.field), c.width, &v)) << c.field;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.field;
        }
    }
    // Behind the marker byte, the 1 in byte 7 stands four places above the last byte and is worth
    // 2^32; the 5 in byte 11 completes the value.
    const u8 big[12] = {0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5};
    u64 v = 0;
    ASSERT_TRUE(TarParseNumber(big, 12, &v));
    EXPECT_EQ((1ull << 32) + 5, v);
    // A first byte of 0xFF makes the binary number negative, here -2, which cannot be a size.
    const u8 negative[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_FALSE(TarParseNumber(negative, 12, &v));
}

// Identify decides by the first header's checksum and accepts both the unsigned and the signed
// sum. A zero block is refused although it is a valid end mark, since otherwise any object
// starting with zeros would pass as TAR.
TEST(TarUnpacker, RecognitionByTheFirstChecksum)
{
    CPackTar tar;
    Bytes zeros(512, 0);
    Bytes good, bad, signedSum;
    AddMember(&good, {"a.txt"}, "abc");
    AddMember(&bad, BadSum(Header("a.txt")), "abc");
    // The 0xE9 in the name is what makes the signed sum differ; with plain ASCII this case would
    // equal the good one.
    Header s{"caf\xe9.txt"};
    s.signedSum = true;
    AddMember(&signedSum, s, "abc");
    struct Case {
        Bytes* bytes;
        VlErrorCode want;
    } cases[] = {{&zeros, VL_ERR_INVALID}, {&good, 0}, {&bad, VL_ERR_INVALID}, {&signedSum, 0}};
    for (const Case& c : cases) {
        CFMap object;
        ASSERT_EQ(0, object.AttachBuffer(c.bytes->data(), static_cast<u32>(c.bytes->size())));
        EXPECT_EQ(c.want, tar.Identify(object));
        object.Close();
    }
    // Shorter than one header block, so there is no checksum to look at.
    Bytes small(100, 0);
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(small.data(), 100));
    EXPECT_EQ(VL_ERR_INVALID, tar.Identify(object));
}

TEST(TarUnpacker, ExtendedHeadersApplyToTheNextMember)
{
    Bytes t;
    AddMember(&t, {"first.txt"}, "one");
    // pax size and path override a ustar size of 0 whose data begins with zeros.
    const std::string body = std::string(512, '\0') + "payload";
    // The records must replace both fields of the following header: size 0 becomes 519 and
    // short.txt becomes p/long.txt.
    AddMember(&t, {"././@PaxHeader", 0, 'x'},
              Pax("size", std::to_string(body.size())) + Pax("path", "p/long.txt"));
    // Built by hand because AddMember would replace the 0 with the real length. A walk that
    // believed the 0 would meet the zero block at the start of body and take it for the end of the
    // archive.
    Bytes head = TarHeader({"short.txt"}, 0);
    t.insert(t.end(), head.begin(), head.end());
    t.insert(t.end(), body.begin(), body.end());
    t.resize(t.size() + (512 - body.size() % 512) % 512, 0);
    // A global header is consumed silently: it must not appear in the list nor disturb the long
    // name that follows.
    AddMember(&t, {"././@PaxHeader", 0, 'g'}, Pax("comment", "global"));
    const std::string longName = std::string(150, 'd') + "/gnu.txt";
    // The full name of 158 bytes travels as the data of this entry; the next header carries only
    // its first 100.
    AddMember(&t, {"././@LongLink", 0, 'L'}, longName + '\0');
    AddMember(&t, {longName.substr(0, 100)}, "gnu");
    Header prefixed("name.txt");
    prefixed.prefix = "some/prefix";
    AddMember(&t, prefixed, "prefixed");
    // The link is passed over and missing from the expected list, while the directory after it is
    // listed with size 0.
    AddMember(&t, {"link", 0, '1'}, "");
    AddMember(&t, {"dir/", 0, '5'}, "");
    AddEnd(&t);
    // Stands behind the end blocks, so it shows that the walk stops there and not at the end of
    // the object.
    AddMember(&t, {"behind-the-end.txt"}, "never");
    CPackTar tar;
    VlErrorCode end = 0;
    std::vector<Listed> got = ListBytes(tar, t, &end);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("first.txt", got[0].name);
    EXPECT_EQ("p/long.txt", got[1].name);
    EXPECT_EQ(body, got[1].data);
    EXPECT_EQ(longName, got[2].name);
    EXPECT_EQ("gnu", got[2].data);
    EXPECT_EQ("some/prefix/name.txt", got[3].name);
    EXPECT_EQ("prefixed", got[3].data);
    EXPECT_EQ("dir/", got[4].name);
    EXPECT_EQ(0u, got[4].size);
}

TEST(TarUnpacker, HeadersTheSenderForges)
{
    struct Case {
        const char* what;
        Bytes tar;
        // The members that must still be listed, each extracted with code 0, before the walk stops
        // with end.
        std::vector<std::string> names;
        VlErrorCode end;
    };
    std::vector<Case> cases;
    {
        // An empty first name is a member; the walk goes on behind it.
        Case c{"empty first name", {}, {"", "b.txt"}, VL_ERR_NO_MORE};
        AddMember(&c.tar, {""}, "first");
        AddMember(&c.tar, {"b.txt"}, "second");
        AddEnd(&c.tar);
        cases.push_back(c);
    }
    {
        Case c{"base-256 size", {}, {"a.bin", "b.txt"}, VL_ERR_NO_MORE};
        Header h{"a.bin"};
        h.base256 = true;
        AddMember(&c.tar, h, std::string(1000, 'a'));
        AddMember(&c.tar, {"b.txt"}, "second");
        cases.push_back(c);  // no end blocks: the end of the object ends it
    }
    {
        // A damaged header ends the walk with an error instead of being skipped, and the member in
        // front of it is still delivered.
        Case c{"bad second checksum", {}, {"a.txt"}, VL_ERR_TAR_TRUNCATED};
        AddMember(&c.tar, {"a.txt"}, "first");
        AddMember(&c.tar, BadSum(Header("b.txt")), "second");
        AddEnd(&c.tar);
        cases.push_back(c);
    }
    {
        Case c{"data past the end", {}, {"a.txt"}, VL_ERR_TAR_TRUNCATED};
        AddMember(&c.tar, {"a.txt"}, "first");
        // Announces 5000 bytes with one block behind the header. The member is not listed at all,
        // not even with the data that is there.
        AddMember(&c.tar, {"b.txt", 5000}, "short");
        cases.push_back(c);
    }
    {
        // The last member's padding missing still gives the member.
        Case c{"no padding", {}, {"a.txt", "b.txt"}, VL_ERR_NO_MORE};
        AddMember(&c.tar, {"a.txt"}, "first");
        AddMember(&c.tar, {"b.txt"}, "second");
        // Takes the last data block down to the six bytes of "second", so the object ends exactly
        // with the data.
        c.tar.resize(c.tar.size() - 512 + 6);
        cases.push_back(c);
    }
    {
        // A hard link's size field does not move the walk.
        Case c{"hard link with a size", {}, {"b.txt"}, VL_ERR_NO_MORE};
        // The header says 600 but no data follows. Skipping 600 bytes, rounded up to 1024, would
        // jump over the header and data of b.txt and land on the end blocks.
        Bytes link = TarHeader({"link", 0, '1'}, 600);
        c.tar.insert(c.tar.end(), link.begin(), link.end());
        AddMember(&c.tar, {"b.txt"}, "second");
        AddEnd(&c.tar);
        cases.push_back(c);
    }
    for (Case& c : cases) {
        CPackTar tar;
        VlErrorCode end = 0;
        std::vector<Listed> got = ListBytes(tar, c.tar, &end);
        EXPECT_EQ(c.end, end) << c.what;
        ASSERT_EQ(c.names.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.names[i], got[i].name) << c.what;
            EXPECT_EQ(0u, got[i].code) << c.what;
        }
    }
}

TEST(TarUnpacker, HugeMembersAndTheCapacity)
{
    // A base-256 size of 2^32 + 1 whose data is not there.
    Bytes t;
    Header h{"huge.bin"};
    h.base256 = true;
    // The size is above what the u32 result of Next can express, so the member has to be refused
    // before a size is handed out.
    Bytes head = TarHeader(h, (1ull << 32) + 1);
    t.insert(t.end(), head.begin(), head.end());
    CPackTar tar;
    CFMap object;
    ASSERT_EQ(0, object.AttachBuffer(t.data(), static_cast<u32>(t.size())));
    void* context = nullptr;
    ASSERT_EQ(0u, tar.Open(object, &context));
    CStr name, second;
    u32 size = 7;
    EXPECT_EQ(VL_ERR_TAR_TRUNCATED, tar.Next(context, name, second, &size));
    tar.Close(context);
    object.Close();

    Bytes small;
    AddMember(&small, {"a.txt"}, "0123456789");
    // The same object is attached again after its Close, now over the small archive.
    ASSERT_EQ(0, object.AttachBuffer(small.data(), static_cast<u32>(small.size())));
    ASSERT_EQ(0u, tar.Open(object, &context));
    ASSERT_EQ(0u, tar.Next(context, name, second, &size));
    EXPECT_EQ(10u, size);
    char buffer[16];
    // One byte too few for the ten of the member: Extract delivers nothing and sets the capacity
    // to 0. The member stays current, so the next call with enough room succeeds.
    u32 capacity = 9;
    EXPECT_EQ(VL_ERR_UNMONITORABLE, tar.Extract(context, buffer, &capacity));
    EXPECT_EQ(0u, capacity);
    capacity = sizeof buffer;
    EXPECT_EQ(0u, tar.Extract(context, buffer, &capacity));
    EXPECT_EQ(10u, capacity);
    EXPECT_EQ(VL_ERR_NO_MORE, tar.Next(context, name, second, &size));
    // Once Next has reported the end there is no current member left to extract.
    EXPECT_EQ(VL_ERR_TAR_TRUNCATED, tar.Extract(context, buffer, &capacity));
    tar.Close(context);
    object.Close();
}

TEST(TarUnpacker, RewritingRefusesWhatItCannotChange)
{
    CPackTar tar;
    Bytes t;
    AddMember(&t, {"a.txt"}, "abc");
    CFMap readOnly;
    ASSERT_EQ(0, readOnly.AttachBuffer(t.data(), static_cast<u32>(t.size())));
    // The member exists in the archive, so the refusal comes from the attached buffer and not from
    // an unknown name.
    EXPECT_EQ(VL_ERR_NOT_REMOVED, tar.DeleteInMap(readOnly, "a.txt"));
    readOnly.Close();
    EXPECT_EQ(VL_ERR_NO_ENTRY, tar.AddFile("/nonexistent/a.tar", "m", "/nonexistent/src"));
    EXPECT_EQ(VL_ERR_NO_ENTRY, tar.DeleteByPath("/nonexistent/a.tar", "m"));
}

// --- gzip and bzip2 streams ------------------------------------------------------------

Bytes Gzip(const std::string& data, const char* fileName = nullptr, const std::string& extra = "")
{
    // Writes the gzip framing by hand so that tests can set optional fields and damage exact
    // bytes. Byte 3 holds the flags and gets a bit for each optional field added below; the extra
    // field has to come before the name.
    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    if (!extra.empty()) {
        out[3] |= 4;
        out.push_back(static_cast<u8>(extra.size()));
        out.push_back(static_cast<u8>(extra.size() >> 8));
        out.insert(out.end(), extra.begin(), extra.end());
    }
    if (fileName) {
        out[3] |= 8;
        // The + 1 copies the terminating NUL, which is how a reader finds the end of the name.
        out.insert(out.end(), fileName, fileName + strlen(fileName) + 1);
    }
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // The negative window size gives raw deflate data without zlib's own header and trailer, since
    // the gzip ones are written here.
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that the single deflate call with Z_FINISH can complete the
    // stream.
    Bytes body(deflateBound(&zs, data.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = body.data();
    zs.avail_out = static_cast<uInt>(body.size());
    deflate(&zs, Z_FINISH);
    body.resize(zs.total_out);
    deflateEnd(&zs);
    out.insert(out.end(), body.begin(), body.end());
    const u32 crc = static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    const u32 n = static_cast<u32>(data.size());
    // The trailer is the CRC and then the length of the unpacked data, low byte first. The damage
    // tests count on the length being the last four bytes.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(n >> (8 * i)));
    return out;
}

Bytes Bzip2(const std::string& data)
{
    // Leaves slack for input that grows when compressed: 14 bytes get a buffer of 714. n goes in
    // as the capacity and comes back as the compressed length.
    Bytes out(data.size() + data.size() / 100 + 700);
    unsigned int n = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ_OK,
              BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0));
    out.resize(n);
    return out;
}

// a without its last n bytes.
Bytes Cut(Bytes a, size_t n)
{
    // n must not exceed the size of a, as the subtraction would wrap around.
    a.resize(a.size() - n);
    return a;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The member limit for one test, restored behind it.
struct MemberLimit {
    // Copies the current limits first and changes one field of the copy, so the other limits stay
    // in force.
    explicit MemberLimit(u32 bytes) : saved(ScanLimitsGet())
    {
        ScanLimits l = saved;
        l.maxMemberBytes = bytes;
        ScanLimitsSet(l);
    }
    // Runs also when an ASSERT leaves the test early, so the lowered limit cannot leak into later
    // tests.
    ~MemberLimit() { ScanLimitsSet(saved); }
    ScanLimits saved;
};

TEST(GzipUnpacker, EveryMemberIsDecodedAndTheTrailerSizesNothing)
{
    const std::string a(5000, 'a'), b = "second member\n";
    Bytes forged = Gzip(a);
    // The length field now says 3 where 5000 bytes were packed. The member must still be listed
    // with all 5000.
    forged[forged.size() - 4] = 3;  // ISIZE 3 (mod 2^32 of nothing real)
    forged[forged.size() - 3] = forged[forged.size() - 2] = forged[forged.size() - 1] = 0;
    Bytes bigIsize = Gzip(b);
    // Raises the top byte of the length, so 14 turns into 0xF000000E. A buffer sized by it would
    // need almost 4 GiB.
    bigIsize[bigIsize.size() - 1] = 0xF0;
    struct Case {
        const char* what;
        Bytes gz;
        std::string data;
        VlErrorCode after;
    } cases[] = {
        {"two members", Cat(Gzip(a), Gzip(b)), a + b, VL_ERR_NO_MORE},
        {"trailing zeros", Cat(Gzip(b), Bytes(700, 0)), b, VL_ERR_NO_MORE},
        {"trailing garbage", Cat(Gzip(b), Bytes(5, 'x')), b, VL_ERR_NO_MORE},
        {"forged ISIZE", forged, a, VL_ERR_GZ_DATA},
        {"ISIZE 0xF0......", bigIsize, b, VL_ERR_GZ_DATA},
        {"cut short", Cut(Gzip(a + b), 6), a + b, VL_ERR_GZ_DATA},
        {"empty stream", Gzip(""), "", VL_ERR_NO_MORE},
    };
    // Joined gzip members come out as one listed member holding all the data. A wrong or short
    // trailer leaves that member intact with code 0 and shows only in the following Next. Cutting
    // six bytes removes the length and half of the CRC but no compressed data.
    for (Case& c : cases) {
        CPackGz gz;
        VlErrorCode end = 0;
        std::vector<Listed> got = ListBytes(gz, c.gz, &end);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(0u, got[0].code) << c.what;
        EXPECT_EQ(c.data.size(), got[0].size) << c.what;
        EXPECT_EQ(c.data, got[0].data) << c.what;
        EXPECT_EQ(c.after, end) << c.what;
    }
    // Damage before any byte is decoded.
    Bytes broken = Gzip(a);
    // The first byte behind the ten-byte header, where the deflate data begins. 0xFF selects the
    // reserved block type, so decoding fails at once and no member is listed.
    broken[10] = 0xFF;
    CPackGz gz;
    VlErrorCode end = 0;
    EXPECT_TRUE(ListBytes(gz, broken, &end).empty());
    EXPECT_EQ(VL_ERR_GZ_DATA, end);
}

// The limit is inclusive: 4096 bytes pass, 4097 do not. A member over it is listed as
// unmonitorable, and the stream still ends normally.
TEST(GzipUnpacker, MemberLimit)
{
    MemberLimit limit(4096);
    Bytes z = Gzip(std::string(4097, '\0'));
    CPackGz gz;
    VlErrorCode end = 0;
    std::vector<Listed> got = ListBytes(gz, z, &end);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(VL_ERR_UNMONITORABLE, got[0].code);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    Bytes fits = Gzip(std::string(4096, '\0'));
    got = ListBytes(gz, fits, &end);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].code);
    EXPECT_EQ(4096u, got[0].size);
}

// Member names are derived from the path of the object, which an attached buffer does not have, so
// these tests write real files into a fresh directory.
class NamedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/tgz_names.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        // The files go first, since rmdir removes only an empty directory.
        for (const std::string& f : m_files)
            unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    // Writes bytes as m_dir/name and lists it.
    std::vector<Listed> ListFile(CCommonPacker& packer, const std::string& name, const Bytes& bytes,
                                 VlErrorCode* end)
    {
        const std::string path = m_dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (!f)
            return {};
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // Recorded before listing, so TearDown removes the file whatever the packer does with it.
        m_files.push_back(path);
        CFMap object;
        object.Reset(CStr(path.c_str()));
        EXPECT_EQ(0, object.Open(false, false, false, true, 0));
        std::vector<Listed> got = ListAll(packer, object, end);
        object.Close();
        return got;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

// The suffix is matched in any case and .tgz turns into a lowercase .tar; .gz is dropped and a
// name without a suffix stays. A name stored in the header wins over the file name.
TEST_F(NamedFiles, GzipMemberNames)
{
    struct Case {
        const char* file;
        Bytes gz;
        std::string name;
        VlErrorCode end;
    } cases[] = {
        {"archive.tgz", Gzip("x"), "archive.tar", VL_ERR_NO_MORE},
        {"ARCHIVE.TGZ", Gzip("x"), "ARCHIVE.tar", VL_ERR_NO_MORE},
        {"notes.txt.gz", Gzip("x"), "notes.txt", VL_ERR_NO_MORE},
        {"data", Gzip("x"), "data", VL_ERR_NO_MORE},
        {"stored.gz", Gzip("x", "inner.txt"), "inner.txt", VL_ERR_NO_MORE},
        {"extra.gz", Gzip("x", "behind-extra.txt", "AB\x02\x00zz"), "behind-extra.txt", VL_ERR_NO_MORE},
    };
    for (Case& c : cases) {
        CPackGz gz;
        VlErrorCode end = 0;
        std::vector<Listed> got = ListFile(gz, c.file, c.gz, &end);
        ASSERT_EQ(1u, got.size()) << c.file;
        EXPECT_EQ(c.name, got[0].name) << c.file;
        EXPECT_EQ("x", got[0].data) << c.file;
        EXPECT_EQ(c.end, end) << c.file;
    }
    // A stored name without its NUL before the end of the file.
    Bytes cut = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'};
    CPackGz gz;
    VlErrorCode end = 0;
    EXPECT_TRUE(ListFile(gz, "cut.gz", cut, &end).empty());
    EXPECT_EQ(VL_ERR_END_OF_DATA, end);
}

TEST_F(NamedFiles, Bzip2MemberNames)
{
    // Both short suffixes become .tar in either case, while a plain .bz2, tested below, is only
    // removed.
    for (const char* f : {"backup.tbz2", "backup.TBZ", "backup.tbz"}) {
        CPackBZip2 bz;
        VlErrorCode end = 0;
        std::vector<Listed> got = ListFile(bz, f, Bzip2("y"), &end);
        ASSERT_EQ(1u, got.size()) << f;
        EXPECT_EQ("backup.tar", got[0].name) << f;
    }
    CPackBZip2 bz;
    VlErrorCode end = 0;
    std::vector<Listed> got = ListFile(bz, "report.txt.bz2", Bzip2("y"), &end);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("report.txt", got[0].name);
}

TEST(Bzip2Unpacker, StreamsDamageAndTheLimit)
{
    const std::string a(300000, 'a'), b = "second stream\n";
    Bytes damaged = Bzip2(a);
    damaged[damaged.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        Bytes bz;
        std::string data;  // or its start, for damage
        // False leaves data unchecked: for a damaged block only the single member, its code 0 and
        // the normal end are required.
        bool exact;
    } cases[] = {
        {"two streams", Cat(Bzip2(a), Bzip2(b)), a + b, true},
        {"trailing garbage", Cat(Bzip2(b), Bytes(9, 'z')), b, true},
        {"empty stream", Bzip2(""), "", true},
        // Cut inside the end-of-stream marker: the block is whole.
        {"cut short", Cut(Bzip2(b), 8), b, true},
        {"cut inside the block", Cut(Bzip2(b), 30), "", true},
        {"damaged block", damaged, "", false},
    };
    for (Case& c : cases) {
        CPackBZip2 bz;
        VlErrorCode end = 0;
        std::vector<Listed> got = ListBytes(bz, c.bz, &end);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(0u, got[0].code) << c.what;
        // Unlike the gzip unpacker, this one ends with VL_ERR_NO_MORE for cut and damaged streams
        // too.
        EXPECT_EQ(VL_ERR_NO_MORE, end) << c.what;
        if (c.exact) {
            EXPECT_EQ(c.data, got[0].data) << c.what;
        }
    }
    // Declared behind the loop on purpose of scope: the cases above unpack over 300000 bytes and
    // would fail under a limit of 1000.
    MemberLimit limit(1000);
    Bytes over = Bzip2(std::string(1001, 'q'));
    CPackBZip2 bz;
    VlErrorCode end = 0;
    std::vector<Listed> got = ListBytes(bz, over, &end);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(VL_ERR_UNMONITORABLE, got[0].code);
    EXPECT_EQ(VL_ERR_NO_MORE, end);
    // Refused as unsupported even though the path does not exist, where the TAR unpacker reports a
    // missing entry.
    EXPECT_EQ(VL_ERR_NOT_SUPPORTED, bz.DeleteByPath("/nonexistent/x.bz2", "x"));
}

}  // namespace
