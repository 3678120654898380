// The database reader: expansion of "400.vps" against zlib-flate and the
// independent reader vpsread.py, the limits of the body, and the table of
// broken files (byte edits of databases that vpsc built), which must be
// refused with 42040 without any read outside the buffers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_sync.h"
#include "vl_errors.h"
#include "vps_reader.h"

namespace {

// Feeds the database reader with built databases, edited copies of them and files made from
// nothing, and checks the bytes and error codes that come back. Expand takes a file apart and
// Shrink puts it together again, so a test can edit the plain image and still hand over a
// well-formed stream. Control runs from ReadVpsFile, which gives one image buffer, to
// VpsSplitImage, which gives separate section copies, and then to VpsFreeImage and
// VpsFreeSections. The last two tests need no file and call the section and label functions on
// buffers in memory. OsLayerAttach brackets the whole run.
class LayerEnvironment : public ::testing::Environment {
public:
    // A fatal failure here stops googletest from running the tests at all, so none of them meets a
    // layer that did not attach.
    void SetUp() override { ASSERT_EQ(OsLayerAttach(1), 1u); }
    void TearDown() override { OsLayerAttach(0); }
};
// The pointer exists only so that the registration runs as a static initializer, before main
// starts the tests. Googletest owns the object and deletes it.
const ::testing::Environment* const kLayer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

typedef std::vector<u8> Bytes;

// Each name serves twice: as the directory under VPSDB_DB_DIR and as the label that the header of
// that database must carry.
const char* const kDatabases[] = {"minimal", "full-v1", "full-v2"};

std::string DbPath(const char* name) { return std::string(VPSDB_DB_DIR) + "/" + name + "/400.vps"; }

// A file that cannot be opened gives the same empty vector as an empty file, so a caller that
// needs content has to check the size itself.
Bytes ReadBytes(const std::string& path)
{
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Mode "wb" truncates, which lets a test write the same 400.vps again for every case. The ASSERT
// macros return from this helper only; the calling test goes on with a recorded failure.
void WriteBytes(const std::string& path, const Bytes& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    // An empty vector may have a null data pointer, so fwrite is skipped. The file is still
    // created with length 0, which the short-file test relies on.
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// Puts a little-endian word together byte by byte, so neither the alignment of the offset nor the
// byte order of the host matters. The index is not checked: the caller must have at + 4 bytes in
// b.
u32 Get32(const Bytes& b, size_t at)
{
    return static_cast<u32>(b[at]) | (static_cast<u32>(b[at + 1]) << 8) | (static_cast<u32>(b[at + 2]) << 16) |
           (static_cast<u32>(b[at + 3]) << 24);
}

// The counterpart of Get32, lowest byte first: 0x38E38E39 is stored as 39 8E E3 38. It overwrites
// in place and does not grow the vector.
void Put32(Bytes& b, size_t at, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}

Bytes Compress(const Bytes& body)
{
    // compressBound gives the worst case for this input. n goes into compress2 as the capacity and
    // comes back as the length written, which is why the vector is trimmed afterwards.
    uLongf n = compressBound(static_cast<uLong>(body.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, body.data(), static_cast<uLong>(body.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

// header (652 bytes) + the zlib stream of body.
Bytes MakeFile(const Bytes& header, const Bytes& body)
{
    // The header is copied as it is and S is not recalculated from the body. That lets a test pair
    // any S with any stream, but a caller that changes the body length must also change the word.
    Bytes file(header.begin(), header.begin() + VPS_HEADER_SIZE);
    const Bytes z = Compress(body);
    file.insert(file.end(), z.begin(), z.end());
    return file;
}

// The expanded image of a well-formed file: header + body (no slack).
Bytes Expand(const Bytes& file)
{
    const u32 s = Get32(file, VPS_OFF_BODY_SIZE);
    Bytes image(VPS_HEADER_SIZE + s);
    memcpy(image.data(), file.data(), VPS_HEADER_SIZE);
    // On entry n is the room for the body, on return the bytes produced. Comparing it with S
    // afterwards catches a source file whose stream expands to less than its header says.
    uLongf n = s;
    EXPECT_EQ(uncompress(image.data() + VPS_HEADER_SIZE, &n, file.data() + VPS_HEADER_SIZE,
                         static_cast<uLong>(file.size() - VPS_HEADER_SIZE)),
              Z_OK);
    EXPECT_EQ(n, s);
    return image;
}

// A file again from an image of header + body.
Bytes Shrink(const Bytes& image)
{
    // Works only for an image that kept its length, because the S word inside the header is taken
    // over unchanged.
    Bytes header(image.begin(), image.begin() + VPS_HEADER_SIZE);
    Bytes body(image.begin() + VPS_HEADER_SIZE, image.end());
    return MakeFile(header, body);
}

// Collects standard output only. The status is the raw wait status from pclose, where 0 means a
// normal exit with code 0; it is left untouched if popen fails.
std::string Capture(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// A temporary directory that lives as long as the object and is removed with everything in it, so
// tests can leave files behind on any return path, including a failed ASSERT.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/velto-vpsreader-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Scratch()
    {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            // The result is consumed without acting on it: a directory that cannot be removed does
            // not fail a test.
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads and splits; the answer of whichever step fails first.
int ReadAndSplit(const std::string& path, VpsSections* sections)
{
    u8* image = nullptr;
    u32 length = 0;
    int rc = ReadVpsFile(path.c_str(), &image, &length);
    if (rc != 0)
        return rc;
    EXPECT_NE(image, nullptr);
    // The code is kept while the image is freed, so the buffer goes on success and on failure
    // alike. The sections are copies and stay valid without it; after a success the caller must
    // pass them to VpsFreeSections.
    rc = VpsSplitImage(image, length, sections);
    VpsFreeImage(image, length);
    return rc;
}

TEST(VpsReader, ExpandsLikeZlibFlateAndSplitsLikeVpsread)
{
    for (const char* db : kDatabases) {
        SCOPED_TRACE(db);
        const std::string path = DbPath(db);
        const Bytes file = ReadBytes(path);
        ASSERT_GT(file.size(), VPS_HEADER_SIZE);
        const u32 s = Get32(file, VPS_OFF_BODY_SIZE);

        u8* image = nullptr;
        u32 length = 0;
        ASSERT_EQ(ReadVpsFile(path.c_str(), &image, &length), 0);
        ASSERT_NE(image, nullptr);
        // The length handed out is the buffer's, S + 1024.
        EXPECT_EQ(length, s + VPS_IMAGE_SLACK);
        EXPECT_EQ(memcmp(image, file.data(), VPS_HEADER_SIZE), 0);

        // The body as zlib-flate (qpdf) expands it on its own.
        Scratch dir;
        // Everything behind the header is the zlib stream. It goes into a file of its own because
        // zlib-flate knows nothing of the header.
        Bytes stream(file.begin() + VPS_HEADER_SIZE, file.end());
        WriteBytes(dir / "body.z", stream);
        int status = 0;
        const std::string flate = Capture("zlib-flate -uncompress < '" + dir / "body.z" + "'", &status);
        if (status == 0) {
            ASSERT_EQ(flate.size(), s);
            EXPECT_EQ(memcmp(image + VPS_HEADER_SIZE, flate.data(), s), 0);
        } else {
            ADD_FAILURE() << "zlib-flate is not available";
        }
        // The image is S + 1024 bytes long and header and body take 652 + S, so 372 bytes remain
        // and must all be zero.
        for (u32 i = VPS_HEADER_SIZE + s; i < length; ++i)
            ASSERT_EQ(image[i], 0) << "slack byte " << i;

        char label[16];
        ASSERT_EQ(VpsCopyLabel(image, label, sizeof label), 0);
        EXPECT_STREQ(label, db);
        // Three bytes hold no label of the three databases with its NUL, so the call must answer
        // with an error and not with a shortened text.
        char small[3];
        EXPECT_EQ(VpsCopyLabel(image, small, sizeof small), static_cast<int>(VL_ERR_BUFFER_SMALL));

        // Each section as the independent reader finds it.
        VpsSections sections;
        ASSERT_EQ(VpsSplitImage(image, length, &sections), 0);
        EXPECT_EQ(sections.sizeHint, Get32(file, VPS_OFF_SIZE_HINT));
        // The script writes one file per section it finds into the scratch directory. Joining with
        // an empty name gives that directory with a trailing slash.
        const std::string cmd = std::string(VPSDB_PYTHON) + " " + VPSDB_TOOLS_DIR + "/blockcheck.py --sections '" +
                                path + "' '" + (dir / "") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        for (u32 i = 0; i < VPS_SECTION_COUNT; ++i) {
            SCOPED_TRACE(i);
            const std::string sectionFile = dir / ("section" + std::to_string(i) + ".bin");
            struct stat st;
            // No file means that the independent reader found the section absent, and the split
            // must then show a null pointer instead of an empty copy.
            if (stat(sectionFile.c_str(), &st) != 0) {
                EXPECT_EQ(sections.data[i], nullptr);
                continue;
            }
            const Bytes want = ReadBytes(sectionFile);
            ASSERT_NE(sections.data[i], nullptr);
            ASSERT_EQ(sections.size[i], want.size());
            EXPECT_EQ(memcmp(sections.data[i], want.data(), want.size()), 0);
            // The NUL guard behind every copy.
            for (u32 k = 0; k < 16; ++k)
                EXPECT_EQ(sections.data[i][sections.size[i] + k], 0);
            // The view must carry the same pointer and size as the arrays, which shows that Get
            // makes no further copy and that the view ends with the sections.
            VpsSection slot;
            const VpsSection* view = sections.Get(i, slot);
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->data, sections.data[i]);
            EXPECT_EQ(view->size, sections.size[i]);
        }
        // Freeing also has to clear the pointers, so that a freed set looks the same as one that
        // never held a section.
        VpsFreeSections(&sections);
        for (u32 i = 0; i < VPS_SECTION_COUNT; ++i)
            EXPECT_EQ(sections.data[i], nullptr);
        VpsFreeImage(image, length);
    }
}

TEST(VpsReader, WithoutOutputsTheFileIsOnlyChecked)
{
    const std::string path = DbPath("minimal");
    // The start values 1 and 7 are deliberately wrong. They prove that the reader resets whichever
    // output it was given, even though it hands out no buffer unless both are present.
    u8* image = reinterpret_cast<u8*>(1);
    u32 length = 7;
    EXPECT_EQ(ReadVpsFile(path.c_str(), &image, nullptr), 0);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(ReadVpsFile(path.c_str(), nullptr, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ReadVpsFile(path.c_str(), nullptr, nullptr), 0);
    // A missing file has a code of its own, so a caller can tell it from a damaged one.
    EXPECT_EQ(ReadVpsFile("/no/such/velto/400.vps", nullptr, nullptr), static_cast<int>(VL_ERR_NO_ENTRY));
}

// Files made here: a header with S and the directory empty, then a body.
struct BodyCase {
    const char* what;
    u32 s;
    u64 bodyLength;  // bytes that the stream expands to
    int kind;        // 0 zlib, 1 raw deflate, 2 gzip, 3 garbage, 4 zlib cut short, 5 no body
    int result;
};

// With all other bytes zero, each directory entry has size 0 and counts as absent, so only S and
// the stream decide the result.
Bytes HeaderWithS(u32 s)
{
    Bytes header(VPS_HEADER_SIZE, 0);
    Put32(header, VPS_OFF_BODY_SIZE, s);
    return header;
}

// windowBits selects the wrapping in zlib: -15 writes raw deflate without header or checksum, and
// 31, which is 15 + 16, writes a gzip wrapper. The reader must refuse both.
Bytes Deflate(const Bytes& body, int windowBits)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The output has room for the worst case, so a single deflate call with Z_FINISH reaches
    // Z_STREAM_END and no loop is needed.
    Bytes out(deflateBound(&z, static_cast<uLong>(body.size())) + 64);
    z.next_in = const_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(VpsReader, EdgeBodyLimits)
{
    const u32 kS = 4000;
    // The limit follows from the buffer: S = 4000 gives 5024 bytes, less the 652 of the header
    // leaves 4372, so 4372 fit and 4373 do not. A stream may thus run into the slack or fall short
    // of S. For S = 0xFFFFFD00, adding 1024 in 32 bits would give 256, a buffer smaller than the
    // header, so such an S must be refused before the size is calculated.
    const BodyCase cases[] = {
        {"body of exactly S + 372 bytes", kS, kS + 372, 0, 0},
        {"body of S + 373 bytes", kS, kS + 373, 0, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"body shorter than S", kS, 10, 0, 0},
        {"S = 0, body of 372 bytes", 0, 372, 0, 0},
        {"S = 0, body of 373 bytes", 0, 373, 0, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"S = 0xFFFFFD00 (S + 1024 wraps in 32 bits)", 0xFFFFFD00u, 2000, 0, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"S = 0xFFFFFFFF", 0xFFFFFFFFu, 100, 0, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"S one above the limit", VPS_MAX_BODY_SIZE + 1, 100, 0, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"S at the limit", VPS_MAX_BODY_SIZE, 100, 0, 0},
        {"raw deflate", kS, 100, 1, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"gzip stream", kS, 100, 2, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"not a stream", kS, 100, 3, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"stream cut short", kS, 3000, 4, static_cast<int>(VL_ERR_DB_CORRUPT)},
        {"header only", kS, 0, 5, static_cast<int>(VL_ERR_DB_CORRUPT)},
    };
    Scratch dir;
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body(static_cast<size_t>(c.bodyLength));
        // Fills the body with a changing pattern, for example 131 at index 1 and 6 at index 2, so
        // that shifted or missing bytes show up in the comparison.
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<u8>((i * 131) ^ (i >> 7));
        Bytes file = HeaderWithS(c.s);
        Bytes stream;
        switch (c.kind) {
        case 0: stream = Compress(body); break;
        case 1: stream = Deflate(body, -15); break;
        case 2: stream = Deflate(body, 31); break;
        // The low four bits of the first zlib byte name the method and must be 8; in 0x5A they are
        // 10, so this fails at the stream header.
        case 3: stream.assign(200, 0x5A); break;
        // Half of the stream starts correctly but never reaches its end mark, so the reader must
        // insist on the end and not accept what has been expanded so far.
        case 4: stream = Compress(body); stream.resize(stream.size() / 2); break;
        // Kind 5 leaves the stream empty, and the file ends right behind its header.
        default: break;
        }
        file.insert(file.end(), stream.begin(), stream.end());
        WriteBytes(dir / "400.vps", file);
        u8* image = nullptr;
        u32 length = 0;
        ASSERT_EQ(ReadVpsFile((dir / "400.vps").c_str(), &image, &length), c.result);
        if (c.result != 0) {
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(length, c.s + VPS_IMAGE_SLACK);
        EXPECT_EQ(memcmp(image + VPS_HEADER_SIZE, body.data(), body.size()), 0);
        // Samples the zero rest from the end of the body, not from S, since a body may be shorter
        // or longer than S. The step of 997 keeps this short when S is at its limit.
        for (u32 i = VPS_HEADER_SIZE + static_cast<u32>(body.size()); i < length; i += 997)
            ASSERT_EQ(image[i], 0);
        // Every directory entry is absent: nothing is split out.
        VpsSections sections;
        EXPECT_EQ(VpsSplitImage(image, length, &sections), 0);
        for (u32 i = 0; i < VPS_SECTION_COUNT; ++i)
            EXPECT_EQ(sections.data[i], nullptr);
        VpsFreeImage(image, length);
    }
}

TEST(VpsReader, EdgeShortFilesAreRefusedBeforeAnyHeaderWord)
{
    Scratch dir;
    // Header words of a short file would lie in the 16 guard bytes or past
    // them; each length below the header answers 42040.
    for (u32 n : {0u, 1u, 388u, 392u, 651u}) {
        SCOPED_TRACE(n);
        // With 0xFF everywhere, a header word read too early would be a huge number and not a
        // harmless zero.
        Bytes file(n, 0xFF);
        WriteBytes(dir / "400.vps", file);
        EXPECT_EQ(ReadVpsFile((dir / "400.vps").c_str(), nullptr, nullptr), static_cast<int>(VL_ERR_DB_CORRUPT));
    }
    // Only a regular file is a database (a directory's or a device's size
    // must not size the buffers, nor a read block on a FIFO).
    EXPECT_EQ(ReadVpsFile("/", nullptr, nullptr), static_cast<int>(VL_ERR_DB_CORRUPT));
    EXPECT_EQ(ReadVpsFile("/dev/zero", nullptr, nullptr), static_cast<int>(VL_ERR_DB_CORRUPT));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The FIFO has no writer, so a plain blocking open would hang here; that the call returns at
    // all is part of the check.
    EXPECT_EQ(ReadVpsFile((dir / "fifo").c_str(), nullptr, nullptr), static_cast<int>(VL_ERR_DB_CORRUPT));
}

// Byte edits of a vpsc-built database, section by section.
struct Mutation {
    const char* what;
    const char* db;
    std::function<void(Bytes& image)> edit;
    int result;
};

// A directory entry is 8 bytes, offset first and size second, so entry 6 starts 48 bytes into the
// directory. Offsets count from the start of the image, not from the body.
size_t SectionOffset(const Bytes& image, u32 i) { return Get32(image, VPS_OFF_DIRECTORY + 8 * i); }
u32 SectionSize(const Bytes& image, u32 i) { return Get32(image, VPS_OFF_DIRECTORY + 8 * i + 4); }
// Changes the entry only; the section bytes stay where they are. Offset and size 0 make the
// section absent.
void SetEntry(Bytes& image, u32 i, u32 offset, u32 size)
{
    Put32(image, VPS_OFF_DIRECTORY + 8 * i, offset);
    Put32(image, VPS_OFF_DIRECTORY + 8 * i + 4, size);
}

TEST(VpsReader, BrokenFilesMutatedFromCompiledDatabases)
{
    const int kBad = static_cast<int>(VL_ERR_DB_CORRUPT);
    const u32 kImageSlack = VPS_IMAGE_SLACK - VPS_HEADER_SIZE;  // 372 zero bytes behind the body
    // im.size() + 372 is the length of the reader's buffer, so a section may reach into the slack:
    // 8 bytes placed 8 before the end pass, while 16 bytes placed 2 before the end overrun by 14.
    // The wrapping pairs would look valid in 32 bits: 0xFFFFFFF0 + 0x20 gives 16, and 700 +
    // 0xFFFFFF00 gives 444. Module offsets count from the start of their section, so its size is
    // the first value refused and size - 1 the last one accepted.
    const Mutation cases[] = {
        {"unchanged", "full-v1", [](Bytes&) {}, 0},
        {"a section outside the image", "full-v1",
         [](Bytes& im) { SetEntry(im, 6, static_cast<u32>(im.size()) + kImageSlack - 2, 16); }, kBad},
        {"a section that ends exactly at the image end", "full-v1",
         [](Bytes& im) { SetEntry(im, 3, static_cast<u32>(im.size()) + kImageSlack - 8, 8); }, 0},
        {"offset + size wraps in 32 bits", "full-v1", [](Bytes& im) { SetEntry(im, 4, 0xFFFFFFF0u, 0x20); }, kBad},
        {"size past 4 GiB of offset", "full-v1", [](Bytes& im) { SetEntry(im, 5, 700, 0xFFFFFF00u); }, kBad},
        {"a string count past its section", "full-v1",
         [](Bytes& im) { Put32(im, SectionOffset(im, 6), Get32(im, SectionOffset(im, 6)) + 1000); }, kBad},
        {"a string count of 0xFFFFFFFF", "full-v1",
         [](Bytes& im) { Put32(im, SectionOffset(im, 7), 0xFFFFFFFFu); }, kBad},
        {"a keyed count past its section", "full-v1",
         [](Bytes& im) { Put32(im, SectionOffset(im, 9), Get32(im, SectionOffset(im, 9)) + 1); }, kBad},
        {"a keyed string without its NUL", "full-v1",
         [](Bytes& im) { im[SectionOffset(im, 5) + SectionSize(im, 5) - 1] = 'X'; }, kBad},
        {"a string list shorter than its count word", "full-v1",
         [](Bytes& im) { SetEntry(im, 8, static_cast<u32>(SectionOffset(im, 8)), 3); }, kBad},
        {"a data-file size past its section", "full-v1",
         [](Bytes& im) {
             // Skips the count word to reach the first entry, which is a name field of fixed
             // width, a 32-bit size and then the content.
             const size_t e = SectionOffset(im, 10) + 4;
             Put32(im, e + VPS_DATAFILE_NAME, Get32(im, e + VPS_DATAFILE_NAME) + 1);
         },
         kBad},
        {"a data-file size that wraps", "full-v1",
         [](Bytes& im) { Put32(im, SectionOffset(im, 10) + 4 + VPS_DATAFILE_NAME, 0xFFFFFFF0u); }, kBad},
        {"a data-file name without NUL", "full-v1",
         [](Bytes& im) { memset(&im[SectionOffset(im, 10) + 4], 'A', VPS_DATAFILE_NAME); }, kBad},
        {"a data-file count past its section", "full-v1",
         [](Bytes& im) { Put32(im, SectionOffset(im, 10), 2); }, kBad},
        {"a module offset outside its section", "minimal",
         [](Bytes& im) { Put32(im, SectionOffset(im, 2) + 4, SectionSize(im, 2)); }, kBad},
        {"a module offset at the section's last byte", "minimal",
         [](Bytes& im) { Put32(im, SectionOffset(im, 2) + 4, SectionSize(im, 2) - 1); }, 0},
        {"a module count past its section", "minimal",
         [](Bytes& im) { Put32(im, SectionOffset(im, 2), 0x03FFFFFFu); }, kBad},
        {"a module count whose table size wraps", "minimal",
         [](Bytes& im) { Put32(im, SectionOffset(im, 2), 0x38E38E39u); }, kBad},
        {"a module name without NUL", "minimal",
         [](Bytes& im) { memset(&im[SectionOffset(im, 2) + 4 + 8], 'm', VPS_MODULE_NAME); }, kBad},
        {"every section absent", "full-v2",
         [](Bytes& im) {
             for (u32 i = 0; i < VPS_SECTION_COUNT; ++i)
                 SetEntry(im, i, 0, 0);
         },
         0},
        {"sections pointing into the header", "full-v1",
         [](Bytes& im) {
             // Inside the image, so only the layouts decide: the header
             // bytes at 0 read as count 0.
             SetEntry(im, 6, 0, 8);
             SetEntry(im, 10, 0, 4);
         },
         0},
    };
    Scratch dir;
    for (const Mutation& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case expands the database afresh, so edits do not add up.
        Bytes image = Expand(ReadBytes(DbPath(c.db)));
        c.edit(image);
        // Compressing again gives the edited body a matching checksum. Without that the reader
        // would refuse the stream, and the check under test would never be reached.
        WriteBytes(dir / "400.vps", Shrink(image));
        VpsSections sections;
        EXPECT_EQ(ReadAndSplit(dir / "400.vps", &sections), c.result);
        if (c.result == 0) {
            VpsFreeSections(&sections);
        } else {
            // A refused file must leave nothing to free, even if some sections had been copied
            // before the faulty one was found.
            for (u32 i = 0; i < VPS_SECTION_COUNT; ++i)
                EXPECT_EQ(sections.data[i], nullptr) << "section " << i << " left allocated";
        }
    }
}

TEST(VpsReader, SectionWalksStayInsideTheirSection)
{
    // Strings of a list: the walk visits each and stops at the count.
    const u8 list[] = {3, 0, 0, 0, 'a', '=', 'b', 0, 'x', 0, 0};
    std::vector<std::string> seen;
    VpsSection section{list, sizeof list};
    // The length passed to the visitor leaves out the NUL, and an empty string still counts as an
    // entry.
    EXPECT_EQ(VpsForEachString(&section, [&](const char* s, u32 n) { seen.emplace_back(s, n); }), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a=b", "x", ""}));
    // One more than is there: the walk ends at the section's end, not at the
    // zero bytes behind it.
    const u8 over[] = {2, 0, 0, 0, 'a', 0, 'b'};
    VpsSection cut{over, sizeof over};
    seen.clear();
    EXPECT_EQ(VpsForEachString(&cut, [&](const char* s, u32 n) { seen.emplace_back(s, n); }),
              static_cast<int>(VL_ERR_DB_CORRUPT));
    // The visitor has already received "a" when the error is found, so a caller must look at the
    // return code before relying on what it collected.
    EXPECT_EQ(seen.size(), 1u);
    // An absent section is an empty list and not an error.
    EXPECT_EQ(VpsForEachString(nullptr, [&](const char*, u32) { ADD_FAILURE(); }), 0);

    // Module entries: bounds of the index.
    Bytes table(4 + 2 * VPS_MODULE_ENTRY + 10, 0);
    Put32(table, 0, 2);
    Put32(table, 4, 150);
    memcpy(&table[12], "engine", 7);
    Put32(table, 4 + VPS_MODULE_ENTRY, 151);
    memcpy(&table[4 + VPS_MODULE_ENTRY + 8], "other", 6);
    ASSERT_EQ(VpsCheckModuleTable(table.data(), static_cast<u32>(table.size())), 0);
    VpsSection modules{table.data(), static_cast<u32>(table.size())};
    u32 offset = 0;
    const char* name = nullptr;
    ASSERT_TRUE(VpsGetModuleEntry(modules, 1, &offset, nullptr, &name));
    EXPECT_EQ(offset, 151u);
    EXPECT_STREQ(name, "other");
    // Indexes start at 0, so with a count of 2 the index 2 is the first one refused.
    EXPECT_FALSE(VpsGetModuleEntry(modules, 2, &offset, nullptr, &name));
    // The view points at these same bytes, so the count now allows index 2. Only the section size
    // can still refuse it, as 10 bytes are too few for a third entry.
    Put32(table, 0, 3);
    EXPECT_EQ(VpsCheckModuleTable(table.data(), static_cast<u32>(table.size())),
              static_cast<int>(VL_ERR_DB_CORRUPT));
    EXPECT_FALSE(VpsGetModuleEntry(modules, 2, &offset, nullptr, &name));

    // A data-file entry of size 0 and one that fills its section exactly.
    Bytes files(4 + 2 * (VPS_DATAFILE_NAME + 4) + 3, 0);
    Put32(files, 0, 2);
    memcpy(&files[4], "empty.dat", 10);
    // The first entry has no content, so the second starts directly behind its size word.
    const size_t second = 4 + VPS_DATAFILE_NAME + 4;
    memcpy(&files[second], "abc", 4);
    Put32(files, second + VPS_DATAFILE_NAME, 3);
    memcpy(&files[second + VPS_DATAFILE_NAME + 4], "xyz", 3);
    VpsSection dataFiles{files.data(), static_cast<u32>(files.size())};
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_EQ(VpsForEachDataFile(&dataFiles,
                                 [&](const char* n, const u8* content, u32 size) {
                                     got.emplace_back(n, std::string(reinterpret_cast<const char*>(content), size));
                                 }),
              0);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"empty.dat", ""}, {"abc", "xyz"}}));
    // The last byte is still in the buffer, but the section no longer covers it: the check must go
    // by the stated size.
    dataFiles.size -= 1;
    EXPECT_EQ(VpsCheckDataFileList(dataFiles.data, dataFiles.size), static_cast<int>(VL_ERR_DB_CORRUPT));
}

TEST(VpsReader, LabelIsBoundedByTheHeader)
{
    // No NUL anywhere, so only the end of the header can stop the copy.
    Bytes header(VPS_HEADER_SIZE, 'L');
    char out[VPS_HEADER_SIZE];
    ASSERT_EQ(VpsCopyLabel(header.data(), out, sizeof out), 0);
    EXPECT_EQ(strlen(out), VPS_HEADER_SIZE - VPS_OFF_LABEL);
    // A buffer of exactly the label's length lacks the one byte for the NUL and is refused.
    EXPECT_EQ(VpsCopyLabel(header.data(), out, VPS_HEADER_SIZE - VPS_OFF_LABEL), static_cast<int>(VL_ERR_BUFFER_SMALL));
    EXPECT_EQ(VpsCopyLabel(nullptr, out, sizeof out), static_cast<int>(VL_ERR_INVALID));
    EXPECT_EQ(VpsCopyLabel(header.data(), out, 0), static_cast<int>(VL_ERR_INVALID));
}

}  // namespace
