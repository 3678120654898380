/*
 * Checks a case-insensitive wildcard matcher, the literal prefix it can take from a pattern, and
 * two byte searches. The Wildcard tests compare yes or no answers for pairs of pattern and text,
 * then go on to bytes above 127 and to literal runs of 400 characters. The ByteSearch tests
 * compare returned pointers with positions in a local buffer, so a hit has to be the first one and
 * a miss has to be null. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vl_match.h"

TEST(Wildcard, MatchTable)
{
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.EXE", "setup.exe", true},
        {"*.exe", "SETUP.EXE", true},
        {"*.txt", "a.txt.txt", false},  // '*' binds to the first ".txt" and never backtracks
        {"*.txt", "a.txt", true},
        {"a*?", "a", true},             // wildcards after '*' consume nothing
        {"a*?", "ab", true},
        {"?", "", false},
        {"?", "x", true},
        {"??", "x", false},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"**", "x", true},
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"a*c", "abbbc", true},
        {"a*c", "abcbc", false},        // first 'c' is not the end
        {"a*b*c", "axbyc", true},
        {"a*b*c", "axbyd", false},
        {"*b*", "abc", true},
        {"*x*", "abc", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*.", "file.", true},
        {"m*.eml", "Message.EML", true},
        {"*.e?l", "a.eml", true},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed pair tells which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << "'" << c.pattern << "' vs '" << c.text << "'";
    EXPECT_FALSE(WildcardMatch(nullptr, "a"));
    EXPECT_FALSE(WildcardMatch("a", nullptr));
}

TEST(Wildcard, HighBytesCompareWithoutSignTrouble)
{
    // Bytes above 127 pass through tolower as unsigned characters.
    EXPECT_TRUE(WildcardMatch("*\xe9t\xe9", "caf\xe9t\xe9"));
    // The text is one byte longer than the pattern, so the pair fails whether or not the locale
    // folds 0xC9 to 0xE9.
    EXPECT_FALSE(WildcardMatch("\xe9", "\xc9x"));
}

TEST(Wildcard, LongLiteralRun)
{
    // A literal run longer than the prefix buffer is matched in two steps.
    const std::string lit(400, 'q');
    EXPECT_TRUE(WildcardMatch(("*" + lit).c_str(), ("abc" + lit).c_str()));
    // Only 399 'q' follow "abc" here, one short of the run, so a comparison that ended with the
    // prefix buffer would wrongly match.
    EXPECT_FALSE(WildcardMatch(("*" + lit).c_str(), ("abc" + lit.substr(1)).c_str()));
    EXPECT_TRUE(WildcardMatch(("*" + lit + "z").c_str(), ("x" + lit + "z").c_str()));
}

TEST(Wildcard, Prefix)
{
    // WILDCARD_PREFIX_MAX leaves out the terminator, hence the extra byte; the 300 character
    // literal below fills the buffer completely.
    char out[WILDCARD_PREFIX_MAX + 1];
    EXPECT_EQ(WildcardPrefix("abc*def", out), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(WildcardPrefix("ab?c", out), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(WildcardPrefix("*x", out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(WildcardPrefix("plain", out), 5u);
    const std::string lit(300, 'k');
    EXPECT_EQ(WildcardPrefix(lit.c_str(), out), WILDCARD_PREFIX_MAX);
    EXPECT_EQ(std::string(out), lit.substr(0, WILDCARD_PREFIX_MAX));
}

TEST(ByteSearch, FindByteRunTable)
{
    const u8 a[] = {0x90, 0x00, 0x90, 0x90, 0x90};
    const u8 b[] = {0x90, 0x90};
    // The 0x90 at index 0 is followed by 0x00, so the first run of three starts at index 2 and
    // ends with the buffer.
    EXPECT_EQ(FindByteRun(a, 5, 0x90, 3), a + 2);
    EXPECT_EQ(FindByteRun(b, 2, 0x90, 3), nullptr);
    EXPECT_EQ(FindByteRun(b, 2, 0x90, 2), b);
    EXPECT_EQ(FindByteRun(a, 5, 0x90, 0), a);  // 0 and 1: the first occurrence
    EXPECT_EQ(FindByteRun(a, 5, 0x00, 1), a + 1);
    EXPECT_EQ(FindByteRun(a, 5, 0x00, 2), nullptr);
    EXPECT_EQ(FindByteRun(a, 5, 0x41, 0), nullptr);
    // A count this large must not wrap around when it is added to a position.
    EXPECT_EQ(FindByteRun(a, 5, 0x90, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(FindByteRun(a, 0, 0x90, 1), nullptr);
    EXPECT_EQ(FindByteRun(nullptr, 5, 0x90, 1), nullptr);
}

TEST(ByteSearch, FindByteRunAgainstBruteForce)
{
    // The fixed seed gives the same buffers on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        std::vector<u8> buf(rng() % 64 + 1);
        for (u8& x : buf)
            x = (rng() % 3 == 0) ? 0x41 : 0x90;  // long runs of 0x90
        const u32 count = rng() % 8;
        const u32 need = count <= 1 ? 1 : count;
        const u8* want = nullptr;
        // The bound keeps the compared range inside the buffer: with 64 bytes and need 7, the last
        // start tried is 57.
        for (size_t i = 0; i + need <= buf.size() && !want; ++i)
            if (std::all_of(buf.begin() + i, buf.begin() + i + need, [](u8 x) { return x == 0x90; }))
                want = buf.data() + i;
        ASSERT_EQ(FindByteRun(buf.data(), static_cast<u32>(buf.size()), 0x90, count), want)
            << "round " << round << " count " << count;
    }
}

TEST(ByteSearch, FindBytes)
{
    const u8 buf[] = {'a', 'b', 'c', 'a', 'b', 'd'};
    EXPECT_EQ(FindBytes(buf, 6, "abd", 3), buf + 3);
    EXPECT_EQ(FindBytes(buf, 6, "ab", 2), buf);
    EXPECT_EQ(FindBytes(buf, 6, "abe", 3), nullptr);
    EXPECT_EQ(FindBytes(buf, 6, "abcabd", 6), buf);
    EXPECT_EQ(FindBytes(buf, 4, "abcab", 5), nullptr);  // needle longer than the buffer
    EXPECT_EQ(FindBytes(buf, 5, "abd", 3), nullptr);    // would end past the length
    EXPECT_EQ(FindBytes(buf, 6, "", 0), buf);
    EXPECT_EQ(FindBytes(nullptr, 6, "a", 1), nullptr);
}
