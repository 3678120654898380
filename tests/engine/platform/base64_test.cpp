/*
 * Checks Base64Encode and Base64Decode on fixed vectors, on refused calls and against the
 * coreutils base64 command. Both functions take the output capacity through a pointer and write
 * the resulting length back to it; the Encode and Decode wrappers hide that exchange. The codes
 * are plain numbers: 0 for success, 12 for an output buffer that is too small, 22 for bad
 * arguments or malformed text. The coreutils test hands random data to the shell in temporary
 * files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vl_base64.h"

namespace {

// Collects standard output only and drops the exit status, so "" stands both for a command that
// could not start and for one that printed nothing.
std::string RunCommand(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Returns the path of a new file, or "" when none could be created. The caller has to unlink it.
std::string WriteTemp(const std::string& data)
{
    char name[] = "/tmp/vl_base64_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "";
    size_t off = 0;
    // write may take fewer bytes than it was offered, so the loop resumes at the offset reached.
    while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    close(fd);
    return name;
}

std::string RandomData(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Encodes with a buffer that is just large enough.
std::string Encode(const std::string& d)
{
    std::vector<char> out(d.size() * 2 + 8);
    // Capacity going in, text length without the NUL coming out.
    u32 size = static_cast<u32>(out.size());
    EXPECT_EQ(Base64Encode(d.data(), static_cast<u32>(d.size()), out.data(), &size), 0);
    return std::string(out.data(), size);
}

// The size is kept for failed calls too, because the function reports one there as well; data is
// filled only when rc is 0.
struct Decoded {
    int rc;
    u32 size;
    std::string data;
};

Decoded Decode(const std::string& text, u32 capacity = 1u << 24)
{
    // A capacity of 0 still gets one byte of storage, so that data() is a real pointer and not
    // possibly null.
    std::vector<char> out(capacity ? capacity : 1);
    u32 size = capacity;
    const int rc = Base64Decode(text.c_str(), out.data(), &size);
    return {rc, size, std::string(out.data(), rc == 0 ? size : 0)};
}

}  // namespace

TEST(Base64, EncodeRfc4648Vectors)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"f", "Zg=="},     {"fo", "Zm8="},     {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="},
                 {"a", "YQ=="}};
    for (const auto& c : cases)
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
    // The explicit length keeps the NUL byte in the input. FF FE 00 splits into the 6-bit values
    // 63, 63, 56 and 0, which are "//4A".
    EXPECT_EQ(Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, EncodeOutputSize)
{
    char out[16];
    u32 size = 4;
    EXPECT_EQ(Base64Encode("abc", 3, out, &size), 12);  // no room for the NUL
    EXPECT_EQ(size, 4u);
    size = 5;
    EXPECT_EQ(Base64Encode("abc", 3, out, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(out, "YWJj");

    // A refused call writes nothing.
    std::memset(out, 'x', sizeof out);
    // Four input bytes need two groups, so the refused call reports 8 characters.
    size = 3;
    EXPECT_EQ(Base64Encode("abcd", 4, out, &size), 12);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(out[0], 'x');
}

TEST(Base64, EncodeBadArguments)
{
    char out[16];
    u32 size = sizeof out;
    u32 zero = 0;
    EXPECT_EQ(Base64Encode(nullptr, 3, out, &size), 22);
    EXPECT_EQ(Base64Encode("abc", 0, out, &size), 22);
    EXPECT_EQ(Base64Encode("abc", 3, nullptr, &size), 22);
    EXPECT_EQ(Base64Encode("abc", 3, out, nullptr), 22);
    EXPECT_EQ(Base64Encode("abc", 3, out, &zero), 22);
}

TEST(Base64, DecodeTable)
{
    const struct {
        const char* text;
        int rc;
        u32 size;
        const char* data;  // when rc is 0
    } cases[] = {
        {"YW Jj", 0, 3, "abc"},
        {"YWJj", 0, 3, "abc"},
        {"YW\r\nJj\n", 0, 3, "abc"},
        {"Y\xc3\xa9WJj", 0, 3, "abc"},  // bytes above 127 are skipped
        {"YQ==", 0, 1, "a"},
        {"YWI=", 0, 2, "ab"},
        {"YWJj=garbage", 0, 3, "abc"},  // reading stops at the first '='
        {"", 0, 0, ""},
        {"YWJ", 22, 0, nullptr},        // a partial group without '='
        {"Y=", 22, 0, nullptr},         // one character before '='
        {"YWJjY", 22, 3, nullptr},      // whole groups still counted
        {"Zm9vYmFy", 0, 6, "foobar"},
    };
    for (const auto& c : cases) {
        Decoded d = Decode(c.text);
        EXPECT_EQ(d.rc, c.rc) << c.text;
        EXPECT_EQ(d.size, c.size) << c.text;
        if (c.rc == 0) {
            // Rows that fail hold a null data pointer, from which no std::string may be built.
            EXPECT_EQ(d.data, std::string(c.data, c.size)) << c.text;
        }
    }
}

TEST(Base64, DecodeOutputSize)
{
    char out[8];
    std::memset(out, 'x', sizeof out);
    u32 size = 2;
    EXPECT_EQ(Base64Decode("YWJj", out, &size), 12);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[0], 'x');
    // Decoding adds no NUL, so three bytes are exactly enough for "abc".
    size = 3;
    EXPECT_EQ(Base64Decode("YWJj", out, &size), 0);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(Base64Decode(nullptr, out, &size), 22);
    EXPECT_EQ(Base64Decode("YWJj", out, nullptr), 22);
}

TEST(Base64, AgainstCoreutils)
{
    if (RunCommand("command -v base64") .empty())
        GTEST_SKIP() << "base64 (coreutils) is not installed";
    // Sizes 1, 2 and 3 give two, one and no padding characters. 58 bytes encode to 80 characters,
    // just past one 76-column line.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(58), size_t(100), size_t(3000001)}) {
        const std::string d = RandomData(n, static_cast<u32>(n) * 31u + 5);
        const std::string path = WriteTemp(d);
        ASSERT_FALSE(path.empty());
        const std::string ours = Encode(d);
        EXPECT_EQ(ours, RunCommand("base64 -w0 " + path)) << n;

        // Decode what coreutils wrote with its line breaks; give back what it
        // decodes itself.
        const std::string wrapped = RunCommand("base64 -w76 " + path);
        // The capacity is exactly n, so line breaks in the text must not count towards the space
        // needed.
        Decoded back = Decode(wrapped, static_cast<u32>(n));
        EXPECT_EQ(back.rc, 0) << n;
        EXPECT_TRUE(back.data == d) << n;
        const std::string encPath = WriteTemp(wrapped);
        EXPECT_TRUE(RunCommand("base64 -d " + encPath) == back.data) << n;
        unlink(encPath.c_str());
        unlink(path.c_str());
    }
}
