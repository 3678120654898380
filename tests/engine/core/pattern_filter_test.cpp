// The prefilter of the pattern automata: it never skips a position where a
// candidate begins, and with it forced on or off (look-ups, or marks of both
// automata in one pass) every scan gives the same record and the same first
// accepted choice.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern_ac.h"
#include "pattern_ac_filter.h"
#include "pattern_fixture.h"

using namespace pattern_test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

const u8 kKinds[] = {0x20, 0x98, 0x84, 0x01, 0x02, 0x03};

// "2:name", "1:name" or "" through the window walk, in one prefilter mode.
std::string Walk(Automata& a, const std::string& data, int mode, u8 kind = 0x03, u32 chunk = AC_SCAN_CHUNK)
{
    a.ac.UsePrefilter(mode);
    a.ac.SetChunkBytes(chunk);
    BufferWindow w(data, 64, 1 << 20);
    u16 index = 0;
    u8 inSet2 = 0;
    const bool found = a.ac.TestWindows(w, 0, data.size(), kind, &index, &inSet2);
    a.ac.UsePrefilter(2);
    a.ac.SetChunkBytes(AC_SCAN_CHUNK);
    if (!found)
        return "";
    return inSet2 ? "2:" + a.Name2(index) : "1:" + a.Name1(index);
}

std::string Pad(const std::string& s) { return std::string(40, '.') + s + std::string(40, '.'); }

// The first accepted rule: automaton 2 answers with its first accepted leaf
// in scan order, wherever automaton 1 matched; otherwise automaton 1 answers
// with its last. The walk keeps this rule whichever positions it skips.
TEST(PatternFilter, FirstAcceptedRuleInEveryMode)
{
    Automata a({P("One?1", "p1"), P("Two?2", "p2"), P("AB", "short1"), P("XY?" "\x90" "Z", "nop"),
                P("Q\xDD" "RS", "dd-at-1"), P("W\xDD?" "V", "wild-at-2")},
               {P("QQQ1", "q"), P("AAA1", "a"), P("ABCD", "rejected", 0x80), P("BCD", "inner"), P("LMN", "three"),
                P("LM", "two")});
    ASSERT_EQ(a.rc, 0u);
    ASSERT_NE(a.ac.GetPrefilter(), nullptr);
    struct Case {
        const char* what;
        std::string data, want;
    } cases[] = {
        {"set 2 first of two", Pad("QQQ1..AAA1"), "2:q"},
        {"set 2 first of two, other order", Pad("AAA1..QQQ1"), "2:a"},
        {"set 2 wins over an earlier set 1 match", Pad("One.1..QQQ1"), "2:q"},
        {"set 1 last of two", Pad("One.1..Two.2"), "1:p2"},
        {"set 1 last of two, other order", Pad("Two.2..One.1"), "1:p1"},
        {"rejected leaf restarts one byte on", Pad("ABCDz"), "2:inner"},
        {"a three-byte pattern", Pad("LMN"), "2:three"},
        {"a two-byte pattern is never reported", Pad("LM"), ""},
        {"a two-byte pattern of set 1 followed by 0x90 at the end", std::string(40, '.') + "AB\x90", "1:short1"},
        {"the same not at the end", Pad("AB\x90"), ""},
        {"0x90 as the third byte", Pad("XYk\x90\x90\x90Z"), "1:nop"},
        {"0x90 skipped right after the second byte", Pad("XY\x90k\x90Z"), "1:nop"},
        {"0xDD at index 1 is an ordinary byte", Pad("Q\xDD" "RS"), "1:dd-at-1"},
        {"wildcard at index 2 takes any third byte", Pad("W\xDD\x07V"), "1:wild-at-2"},
        {"data byte 0xDD under the wildcard", Pad("W\xDD\xDDV"), "1:wild-at-2"},
        {"and 0xFF", Pad("W\xDD\xFFV"), "1:wild-at-2"},
        {"match on the last byte", std::string(50, '.') + "QQQ1", "2:q"},
        {"match on the first byte", "QQQ1" + std::string(50, '.'), "2:q"},
        {"shorter than the filter's three bytes", "QQ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_EQ(Walk(a, c.data, mode), c.want) << "mode " << mode;
            EXPECT_EQ(Walk(a, c.data, mode, 0x03, 64), c.want) << "mode " << mode << " small chunks";
        }
    }
}

// No position where a planted pattern begins is ever passed over, neither
// by the look-up of either automaton nor by the marks.
TEST(PatternFilter, NoCandidateStartIsSkipped)
{
    std::mt19937 rng(5);
    std::vector<Pat> set1, set2;
    for (int i = 0; i < 300; ++i) {
        std::string t;
        for (u32 k = 0, n = 3 + rng() % 10; k < n; ++k)
            t.push_back(static_cast<char>(rng()));
        for (char& ch : t)
            if (ch == '\xDD' || ch == '\x90' || ch == '?')
                ch = 'x';
        if (i % 2 && t.size() > 3)
            t[2 + rng() % (t.size() - 2)] = '?';
        (i % 2 ? set1 : set2).push_back(P(t, "p" + std::to_string(i)));
    }
    std::stable_sort(set1.begin(), set1.end(), [](const Pat& x, const Pat& y) { return x.bytes[0] < y.bytes[0]; });
    Automata a(set1, set2);
    ASSERT_EQ(a.rc, 0u);
    const CAcPrefilter* f = a.ac.GetPrefilter();
    ASSERT_NE(f, nullptr);
    std::string data(20100, '\0');
    for (char& ch : data)
        ch = static_cast<char>(rng());
    std::vector<std::pair<size_t, bool>> starts;  // position, in set 1
    for (int k = 0; k < 400; ++k) {
        const bool in1 = k % 2;
        const Pat& p = in1 ? set1[rng() % set1.size()] : set2[rng() % set2.size()];
        const size_t at = k * 50 + rng() % 30;  // apart from each other
        for (size_t i = 0; i < p.bytes.size(); ++i)
            data[at + i] = p.bytes[i] == kWild ? static_cast<char>(rng()) : static_cast<char>(p.bytes[i]);
        starts.push_back({at, in1});
    }
    const u8* base = reinterpret_cast<const u8*>(data.data());
    const u8* end = base + data.size();
    std::vector<u32> m2(data.size() / 32 + 1), m1(data.size() / 32 + 1);
    f->Mark(base, end, m2.data(), m1.data());
    u32 passed1 = 0, passed2 = 0;
    for (size_t q = 0; q + 3 <= data.size(); ++q) {
        passed1 += (m1[q / 32] >> (q % 32)) & 1;
        passed2 += (m2[q / 32] >> (q % 32)) & 1;
    }
    for (const auto& s : starts) {
        const u8* q = base + s.first;
        const u32 mask = s.second ? CAcPrefilter::kSet1 : CAcPrefilter::kSet2;
        const u32* marks = s.second ? m1.data() : m2.data();
        EXPECT_LE(f->Next(q, end, mask), q);
        EXPECT_LE(f->Next(q > base + 5 ? q - 5 : base, end, mask), q);
        EXPECT_TRUE((marks[s.first / 32] >> (s.first % 32)) & 1) << s.first;
    }
    // Random bytes rarely begin one of a few hundred patterns: the filter
    // passes few positions (a loose bound, not a speed figure).
    EXPECT_LT(passed1 + passed2, data.size() / 4);
    // The last two positions are never skipped.
    EXPECT_EQ(f->Next(end - 2, end, CAcPrefilter::kSet2), end - 2);
    EXPECT_EQ(f->Next(end - 1, end, CAcPrefilter::kSet1), end - 1);
}

// A wildcard as the third byte: where the wildcard child can be judged by
// the fourth byte, a position whose fourth byte leads nowhere from it is
// skipped, and every other form (the third byte's own child, 0x90 as third
// or fourth byte, a wildcard or a leaf below the wildcard, no fourth byte
// in the buffer or the chunk) is still walked, with the same answers in
// every mode.
TEST(PatternFilter, WildcardThirdByteJudgedByTheFourth)
{
    Automata a({P("GH?JK", "gap"), P("GHxLM", "gap-exact"), P("PQ??R", "double-wild"), P("ST?", "wild-leaf")},
               {P("GHzz1", "set2-same-pair")});
    ASSERT_EQ(a.rc, 0u);
    const CAcPrefilter* f = a.ac.GetPrefilter();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* what;
        std::string data, want;
        bool marked;  // the pattern's first position is marked for automaton 1
    } cases[] = {
        {"fourth byte a label of the wildcard child", Pad("GHaJK"), "1:gap", true},
        {"0xDD as the third byte", Pad("GH\xDDJK"), "1:gap", true},
        {"fourth byte no label: skipped", Pad("GHaQK"), "", false},
        {"the third byte's own child", Pad("GHxLM"), "1:gap-exact", true},
        {"own child and wildcard child both", Pad("GHxJK"), "1:gap", true},
        {"0x90 as the fourth byte", Pad("GHa\x90JK"), "1:gap", true},
        {"0x90 as the third byte", Pad("GH\x90" "aJK"), "1:gap", true},
        {"a wildcard below the wildcard", Pad("PQabR"), "1:double-wild", true},
        {"a leaf below the wildcard", Pad("STa"), "1:wild-leaf", true},
        {"the pair in automaton 2 too", Pad("GHzz1"), "2:set2-same-pair", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_EQ(Walk(a, c.data, mode), c.want) << "mode " << mode;
            EXPECT_EQ(Walk(a, c.data, mode, 0x03, 64), c.want) << "mode " << mode << " small chunks";
        }
        const u8* base = reinterpret_cast<const u8*>(c.data.data());
        std::vector<u32> m2(c.data.size() / 32 + 1), m1(c.data.size() / 32 + 1);
        f->Mark(base, base + c.data.size(), m2.data(), m1.data());
        EXPECT_EQ(((m1[40 / 32] >> (40 % 32)) & 1) != 0, c.marked);
    }
    // Without a fourth byte in the buffer the position is walked: the
    // pattern planted at every place across the ends of 64-byte chunks and
    // of the buffer.
    for (size_t at = 50; at <= 200 - 5; ++at) {
        std::string data(200, '.');
        data.replace(at, 5, "GHaJK");
        SCOPED_TRACE(at);
        for (int mode = 0; mode < 3; ++mode)
            EXPECT_EQ(Walk(a, data, mode, 0x03, 64), "1:gap") << "mode " << mode;
        // The buffer ends after the third byte; the byte after it, which
        // the filter must not read, would lead nowhere.
        data[at + 3] = 'Q';
        const u8* base = reinterpret_cast<const u8*>(data.data());
        const u8* end = base + at + 3;
        EXPECT_EQ(f->Next(base + at, end, CAcPrefilter::kSet1), base + at);
        std::vector<u32> m2(at / 32 + 2), m1(at / 32 + 2);
        f->Mark(base, end, m2.data(), m1.data());
        EXPECT_TRUE((m1[at / 32] >> (at % 32)) & 1);
    }
}

// Automaton 2 judged by four bytes: a position whose three first bytes
// lead to a depth-3 node but whose fourth is none of its labels is skipped
// (the walk from it would fail to the state the next position reaches),
// while a three-byte pattern, a pattern found through that failure link,
// and a position without a fourth byte in the buffer are still walked.
TEST(PatternFilter, SetTwoJudgedByTheFourthByte)
{
    Automata a({P("MN?OP", "set1")}, {P("ABCDE", "abcde"), P("BCDQ", "bcdq"), P("XYZ", "xyz"), P("ABCXY", "abcxy")});
    ASSERT_EQ(a.rc, 0u);
    const CAcPrefilter* f = a.ac.GetPrefilter();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* what;
        std::string data, want;
        bool marked;  // the first position is marked for automaton 2
    } cases[] = {
        {"four bytes of a pattern", Pad("ABCDE"), "2:abcde", true},
        {"the other child of the depth-3 node", Pad("ABCXY"), "2:abcxy", true},
        {"fourth byte no label: skipped", Pad("ABCQQ"), "", false},
        {"a three-byte pattern", Pad("XYZ"), "2:xyz", true},
        {"found through the failure link", Pad("ABCDQ"), "2:bcdq", true},
        {"found from the next position", Pad("ABCBCDQ"), "2:bcdq", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_EQ(Walk(a, c.data, mode), c.want) << "mode " << mode;
            EXPECT_EQ(Walk(a, c.data, mode, 0x03, 64), c.want) << "mode " << mode << " small chunks";
        }
        const u8* base = reinterpret_cast<const u8*>(c.data.data());
        std::vector<u32> m2(c.data.size() / 32 + 1), m1(c.data.size() / 32 + 1);
        f->Mark(base, base + c.data.size(), m2.data(), m1.data());
        EXPECT_EQ(((m2[40 / 32] >> (40 % 32)) & 1) != 0, c.marked);
    }
    for (size_t at = 50; at <= 200 - 5; ++at) {
        std::string data(200, '.');
        data.replace(at, 5, "ABCDE");
        SCOPED_TRACE(at);
        for (int mode = 0; mode < 3; ++mode)
            EXPECT_EQ(Walk(a, data, mode, 0x03, 64), "2:abcde") << "mode " << mode;
        // The buffer ends after the third byte; the byte after it, which
        // the filter must not read, would lead nowhere.
        data[at + 3] = 'Q';
        const u8* base = reinterpret_cast<const u8*>(data.data());
        const u8* end = base + at + 3;
        EXPECT_EQ(f->Next(base + at, end, CAcPrefilter::kSet2), base + at);
        std::vector<u32> m2(at / 32 + 2), m1(at / 32 + 2);
        f->Mark(base, end, m2.data(), m1.data());
        EXPECT_TRUE((m2[at / 32] >> (at % 32)) & 1);
    }
}

// The marks of a buffer say for each position what the look-up says, at
// every length around the 32-position words and at every alignment: no
// position is marked that has fewer than three bytes left, every word of
// the buffer is written and none past it.
TEST(PatternFilter, MarksAgreeWithTheLookUpAtEveryLength)
{
    const std::string alphabet = std::string("ABC") + '\x90' + "\x01";
    std::mt19937 rng(77);
    std::vector<Pat> set1, set2;
    for (int i = 0; i < 40; ++i) {
        std::string t;
        for (int k = 0, n = 3 + static_cast<int>(rng() % 4); k < n; ++k)
            t += alphabet[rng() % alphabet.size()];
        if (i % 2 && i % 5 == 0)
            t[2] = '?';
        (i % 2 ? set1 : set2).push_back(P(t, "p" + std::to_string(i)));
    }
    std::stable_sort(set1.begin(), set1.end(), [](const Pat& x, const Pat& y) { return x.bytes[0] < y.bytes[0]; });
    Automata a(set1, set2);
    ASSERT_EQ(a.rc, 0u);
    const CAcPrefilter* f = a.ac.GetPrefilter();
    ASSERT_NE(f, nullptr);
    std::string data(200, '\0');
    for (char& ch : data)
        ch = alphabet[rng() % alphabet.size()];
    u32 marked = 0;
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n <= 131; ++n) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << n);
            const u8* base = reinterpret_cast<const u8*>(data.data()) + offset;
            const u8* end = base + n;
            const size_t words = (n + 31) / 32;
            // Stale bits everywhere, and a guard word after the buffer's.
            std::vector<u32> m2(words + 1, 0xFFFFFFFFu), m1(words + 1, 0xFFFFFFFFu);
            f->Mark(base, end, m2.data(), m1.data());
            EXPECT_EQ(m2[words], 0xFFFFFFFFu);
            EXPECT_EQ(m1[words], 0xFFFFFFFFu);
            for (size_t q = 0; q < words * 32; ++q) {
                const bool b2 = (m2[q / 32] >> (q % 32)) & 1;
                const bool b1 = (m1[q / 32] >> (q % 32)) & 1;
                if (q + 3 > n) {
                    EXPECT_FALSE(b2 || b1) << q;
                    continue;
                }
                EXPECT_EQ(b2, f->Next(base + q, end, CAcPrefilter::kSet2) == base + q) << q;
                EXPECT_EQ(b1, f->Next(base + q, end, CAcPrefilter::kSet1) == base + q) << q;
                marked += b1 + b2;
            }
        }
    }
    // Over this alphabet most positions begin a candidate.
    EXPECT_GT(marked, 1000u);
}

// Random sets of both kinds over a small alphabet full of near misses:
// direct scans with and without the look-up, and the window walk in every
// mode, give the same answers.
TEST(PatternFilter, RandomSetsAgreeInEveryMode)
{
    const std::string alphabet = std::string("ABC") + '\x90' + '\xDD' + "\x01";
    std::mt19937 rng(31337);
    u32 compared = 0, found = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<Pat> set1, set2;
        const u8 masks[] = {0x01, 0x02, 0x03, 0x04, 0x80, 0x81};
        for (int i = 0; i < 24; ++i) {
            Pat p;
            p.kind = masks[rng() % sizeof masks];
            const bool one = i % 2;
            for (u32 k = 0, n = 2 + rng() % (trial % 4 == 0 ? 30 : 6); k < n; ++k)
                p.bytes.push_back(one && k >= 2 && rng() % 4 == 0 ? kWild
                                                                  : static_cast<u8>(alphabet[rng() % alphabet.size()]));
            p.name = (one ? "s1-" : "s2-") + std::to_string(i);
            (one ? set1 : set2).push_back(p);
        }
        std::stable_sort(set1.begin(), set1.end(),
                         [](const Pat& x, const Pat& y) { return x.bytes[0] < y.bytes[0]; });
        Automata a(set1, set2);
        ASSERT_EQ(a.rc, 0u);
        for (int d = 0; d < 6; ++d) {
            std::string data(1 + rng() % 3000, 'A');
            for (char& ch : data)
                ch = alphabet[rng() % alphabet.size()];
            for (u8 kind : kKinds) {
                u16 i0 = 0xFFFF, i1 = 0xFFFF;
                const u8* p = reinterpret_cast<const u8*>(data.data());
                const u32 n = static_cast<u32>(data.size());
                a.ac.UsePrefilter(0);
                const bool f2 = a.ac.ScanSet2(p, n, kind, &i0);
                u16 j0 = 0xFFFF;
                const bool g1 = a.ac.ScanSet1(p, n, kind, &j0);
                a.ac.UsePrefilter(1);
                EXPECT_EQ(a.ac.ScanSet2(p, n, kind, &i1), f2);
                if (f2) {
                    EXPECT_EQ(i1, i0);
                }
                u16 j1 = 0xFFFF;
                EXPECT_EQ(a.ac.ScanSet1(p, n, kind, &j1), g1);
                if (g1) {
                    EXPECT_EQ(j1, j0);
                }
                const std::string want = Walk(a, data, 0, kind);
                EXPECT_EQ(want, f2 ? "2:" + a.Name2(i0) : g1 ? "1:" + a.Name1(j0) : "");
                EXPECT_EQ(Walk(a, data, 1, kind), want);
                EXPECT_EQ(Walk(a, data, 2, kind), want);
                EXPECT_EQ(Walk(a, data, 2, kind, 64), want);
                ++compared;
                found += !want.empty();
            }
        }
    }
    std::printf("compared %u inputs in every mode, %u with a match\n", compared, found);
    EXPECT_GT(found, compared / 10);
}

}  // namespace
