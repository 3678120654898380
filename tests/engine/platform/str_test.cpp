/*
 * Checks the CStr string class and the helpers that write a number, a pointer or the process id
 * into a CStr. Results are compared as text, with the length checked where text alone would not
 * tell. The tests share no strings, so they can run in any order. Most of the edge cases are null
 * or empty input, a source that lies inside the string being changed, and positions or counts
 * beyond the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "vl_str.h"

TEST(CStr, ConstructionFromTextNumberAndCopy)
{
    EXPECT_STREQ(CStr().GetText(), "");
    EXPECT_TRUE(CStr().IsEmpty());
    EXPECT_STREQ(CStr(static_cast<const char*>(nullptr)).GetText(), "");
    // The u suffix matters: a plain 0 is also a null pointer constant and would not clearly mean
    // the number.
    EXPECT_STREQ(CStr(0u).GetText(), "0");
    EXPECT_STREQ(CStr(4294967295u).GetText(), "4294967295");
    EXPECT_STREQ(CStr(1000u).GetText(), "1000");

    CStr a("hello");
    CStr b(a);
    b += '!';
    EXPECT_STREQ(a.GetText(), "hello");  // copies share nothing
    EXPECT_STREQ(b.GetText(), "hello!");
    EXPECT_EQ(b.GetLength(), 6u);
}

TEST(CStr, AssignAndAppend)
{
    CStr s;
    s = "abc";
    s += CStr("def");
    s += "gh";
    s += 'i';
    EXPECT_STREQ(s.GetText(), "abcdefghi");
    s = s;  // self-assignment keeps the contents
    EXPECT_STREQ(s.GetText(), "abcdefghi");
    // The source starts at the 'd' of the buffer being replaced, so that text must survive until
    // it is copied.
    s = s.GetText() + 3;  // assignment from the string's own buffer
    EXPECT_STREQ(s.GetText(), "defghi");
    s += s.GetText();  // append of its own buffer
    EXPECT_STREQ(s.GetText(), "defghidefghi");
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CStr, BinaryContentKeepsLength)
{
    CStr s("ab");
    s += '\0';
    s += 'c';
    // Counts 'a', 'b', the zero byte and 'c'; a length found by scanning for the terminator would
    // be 2.
    EXPECT_EQ(s.GetLength(), 4u);
}

TEST(CStr, AppendRangeTable)
{
    // Here want is base plus at most count characters of other, starting at pos.
    struct Case {
        const char* base;
        const char* other;
        u32 pos;
        u32 count;
        const char* want;
    } cases[] = {
        {"abc", "xyz", 2, 0xFFFFFFFFu, "abcz"},
        {"abc", "xyz", 0, 2, "abcxy"},
        {"abc", "xyz", 1, 100, "abcyz"},       // count past the end takes the rest
        {"abc", "xyz", 3, 0xFFFFFFFFu, "abc"}, // pos at the end: nothing
        {"abc", "xyz", 4, 1, "abc"},           // pos past the end: nothing, no throw
        {"abc", "xyz", 0xFFFFFFFFu, 5, "abc"},
        {"abc", "xyz", 0, 0, "abc"},
        {"", "", 0, 0xFFFFFFFFu, ""},
    };
    for (const Case& c : cases) {
        CStr s(c.base);
        s.AppendRange(CStr(c.other), c.pos, c.count);
        EXPECT_STREQ(s.GetText(), c.want) << c.other << " pos " << c.pos << " count " << c.count;
    }
    CStr self("abcd");
    self.AppendRange(self, 1, 2);
    EXPECT_STREQ(self.GetText(), "abcdbc");
}

TEST(CStr, HasCharAt)
{
    CStr s("abc");
    EXPECT_TRUE(s.HasCharAt(0, 'a'));
    EXPECT_TRUE(s.HasCharAt(2, 'c'));
    EXPECT_FALSE(s.HasCharAt(2, 'b'));
    // Index 3 equals the length, so even the terminator's position counts as outside the string.
    EXPECT_FALSE(s.HasCharAt(3, '\0'));
    EXPECT_FALSE(s.HasCharAt(0xFFFFFFFFu, 'a'));
    EXPECT_FALSE(CStr().HasCharAt(0, '\0'));
}

TEST(CStr, NumberPointerAndProcessIdTexts)
{
    CStr s("old");
    SetToNumber(s, 0);
    EXPECT_STREQ(s.GetText(), "0");
    SetToNumber(s, 18446744073709551615ull);
    EXPECT_STREQ(s.GetText(), "18446744073709551615");
    SetToNumber32(s, 4294967295u);
    EXPECT_STREQ(s.GetText(), "4294967295");

    int x = 0;
    char want[32];
    // The expected text uses the same C library's %p, so the test does not fix how a pointer is
    // spelled.
    std::snprintf(want, sizeof want, "%p", static_cast<void*>(&x));
    SetToPointer(s, &x);
    EXPECT_STREQ(s.GetText(), want);

    SetToProcessId(s);
    EXPECT_EQ(s.Std(), std::to_string(getpid()));
}
