// The prefilter's marks, made a block of positions at a time: at every
// length and alignment around the blocks' edges they say for each position
// what the look-up of one position says, through each of the filter's
// rules (three bytes, a wildcard third byte judged by the fourth, set 2
// judged by the fourth, a position without a fourth byte), and patterns
// planted across the edges are found alike in every mode.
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

const size_t kBlock = CAcPrefilter::kMarkBlock;

// Set 1: a wildcard third byte judged by the fourth ("AB?C", "AB?\x90"
// through 0x90), one that lets every third byte through ("BA?"), plain
// ones. Set 2: four-byte and longer ones judged by the fourth byte, and a
// three-byte one (a leaf at depth 3: every fourth byte passes).
Automata MakeAutomata()
{
    std::vector<Pat> set1 = {P("AB?CA", "gap"), P("BA?", "wild3"),
                             P("CAB\x90"
                               "A",
                               "nop"),
                             P("ACCA", "plain1")};
    std::vector<Pat> set2 = {P("ABCA", "four"), P("BBBAC", "five"), P("CCA", "three"), P("ACBBA", "long")};
    std::stable_sort(set1.begin(), set1.end(), [](const Pat& x, const Pat& y) { return x.bytes[0] < y.bytes[0]; });
    return Automata(set1, set2);
}

std::string Walk(Automata& a, const std::string& data, int mode, u32 chunk = AC_SCAN_CHUNK)
{
    a.ac.UsePrefilter(mode);
    a.ac.SetChunkBytes(chunk);
    BufferWindow w(data, 64, 1 << 20);
    u16 index = 0;
    u8 inSet2 = 0;
    const bool found = a.ac.TestWindows(w, 0, data.size(), 0x03, &index, &inSet2);
    a.ac.UsePrefilter(2);
    a.ac.SetChunkBytes(AC_SCAN_CHUNK);
    if (!found)
        return "";
    return inSet2 ? "2:" + a.Name2(index) : "1:" + a.Name1(index);
}

TEST(PatternMark, MarksAgreeWithTheLookUpAroundBlockEdges)
{
    Automata a = MakeAutomata();
    ASSERT_EQ(a.rc, 0u);
    const CAcPrefilter* f = a.ac.GetPrefilter();
    ASSERT_NE(f, nullptr);
    const std::string alphabet = std::string("ABC") + '\x90';
    std::mt19937 rng(2024);
    // All candidates, and blocks of no candidate between them, so that a
    // block is marked after one where many passed and after one where few
    // did (the two ways of marking).
    std::string dense(3 * kBlock + 16, '\0');
    for (char& ch : dense)
        ch = alphabet[rng() % alphabet.size()];
    std::string mixed = dense;
    for (size_t i = 0; i < mixed.size(); ++i)
        if ((i / kBlock) % 2 == 0 && i % kBlock < kBlock - 4)
            mixed[i] = '.';
    u32 marked1 = 0, marked2 = 0, skipped1 = 0, skipped2 = 0;
    for (const std::string* d : {&dense, &mixed}) {
        const std::string& data = *d;
        const size_t lengths[] = {3,          4,          5,          kBlock - 1, kBlock,         kBlock + 1,
                                  kBlock + 2, kBlock + 3, kBlock + 4, 2 * kBlock, 2 * kBlock + 3, 3 * kBlock + 5};
        for (size_t offset = 0; offset < 4; ++offset) {
            for (size_t n : lengths) {
                SCOPED_TRACE(testing::Message()
                             << (&data == &dense ? "dense" : "mixed") << " offset " << offset << " length " << n);
                const u8* base = reinterpret_cast<const u8*>(data.data()) + offset;
                const u8* end = base + n;
                const size_t words = (n + 31) / 32;
                std::vector<u32> m2(words + 1, 0xFFFFFFFFu), m1(words + 1, 0xFFFFFFFFu);
                f->Mark(base, end, m2.data(), m1.data());
                EXPECT_EQ(m2[words], 0xFFFFFFFFu);
                EXPECT_EQ(m1[words], 0xFFFFFFFFu);
                for (size_t q = 0; q < words * 32; ++q) {
                    const bool b2 = (m2[q / 32] >> (q % 32)) & 1;
                    const bool b1 = (m1[q / 32] >> (q % 32)) & 1;
                    if (q + 3 > n) {
                        ASSERT_FALSE(b2 || b1) << q;
                        continue;
                    }
                    ASSERT_EQ(b2, f->Next(base + q, end, CAcPrefilter::kSet2) == base + q) << q;
                    ASSERT_EQ(b1, f->Next(base + q, end, CAcPrefilter::kSet1) == base + q) << q;
                    marked1 += b1;
                    marked2 += b2;
                    skipped1 += !b1;
                    skipped2 += !b2;
                }
            }
        }
    }
    // Over this alphabet both answers are common for both automata, so
    // each rule is taken both ways.
    EXPECT_GT(marked1, 1000u);
    EXPECT_GT(marked2, 1000u);
    EXPECT_GT(skipped1, 1000u);
    EXPECT_GT(skipped2, 1000u);
}

TEST(PatternMark, PatternsAcrossBlockEdgesInEveryMode)
{
    Automata a = MakeAutomata();
    ASSERT_EQ(a.rc, 0u);
    struct Case {
        const char* what;
        std::string planted;
        size_t at;  // from the start; a block edge lies at kBlock
        const char* want;
    } cases[] = {
        {"set 2 four bytes ending at the edge", "ABCA", kBlock - 4, "2:four"},
        {"set 2 four bytes over the edge", "ABCA", kBlock - 2, "2:four"},
        {"set 2 starting on the last position of a block", "ABCA", kBlock - 1, "2:four"},
        {"set 2 starting on the first of the next", "BBBAC", kBlock, "2:five"},
        {"set 2 three bytes over the edge", "CCA", kBlock - 1, "2:three"},
        {"set 1 gap judged by a fourth byte in the next block", "ABxCA", kBlock - 3, "1:gap"},
        {"set 1 gap, 0x90 as fourth byte",
         "ABx\x90"
         "CA",
         kBlock - 2, "1:gap"},
        {"set 1 wildcard third byte over the edge", "BAz", kBlock - 2, "1:wild3"},
        {"set 1 0x90 skipped across the edge",
         "CAB\x90\x90"
         "A",
         kBlock - 3, "1:nop"},
        {"set 2 at the second edge", "ACBBA", 2 * kBlock - 1, "2:long"},
        {"set 2 ending at the last byte", "ABCA", 3 * kBlock - 4, "2:four"},
        {"set 1 three bytes at the very end", "BAq", 3 * kBlock - 3, "1:wild3"},
        {"a near miss at the edge", "ABCB", kBlock - 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data(3 * kBlock, '.');
        data.replace(c.at, c.planted.size(), c.planted);
        data.resize(3 * kBlock);
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_EQ(Walk(a, data, mode), c.want) << "mode " << mode;
            EXPECT_EQ(Walk(a, data, mode, 64), c.want) << "mode " << mode << " small chunks";
        }
    }
}

}  // namespace
