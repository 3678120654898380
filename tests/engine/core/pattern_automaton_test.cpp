// The two pattern automata over private memory: the accept rule, the
// build and its limits, exact and wildcard matching with their kept holes,
// the window walk, relocation at a second address and the bound on
// backtracking work.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern_ac.h"
#include "pattern_fixture.h"
#include "vl_errors.h"

using namespace pattern_test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

std::string N(size_t count) { return std::string(count, '\x90'); }

// The accept rule's table, one predicate per requested kind.
bool TableAccepts(u8 kind, u8 m)
{
    switch (kind) {
    case 0x20: return !(m & 0x80);
    case 0x98: return (m & (0x80 | 0x10 | 0x08)) != 0;
    case 0x84: return (m & 0x04) != 0;
    case 0x01: return (m & 0x01) && !(m & 0x80);
    case 0x02: return (m & 0x02) && !(m & 0x80);
    case 0x03: return (m & 0x03) && !(m & 0x80);
    }
    return false;
}

const u8 kKinds[] = {0x20, 0x98, 0x84, 0x01, 0x02, 0x03};

// --- Accept rule ---------------------------------------------------------------

TEST(AutomatonAccept, RuleMatchesTableForEveryMask)
{
    for (u8 kind : kKinds)
        for (u32 m = 0; m < 256; ++m)
            EXPECT_EQ(AcAccept(kind, static_cast<u8>(m)), TableAccepts(kind, static_cast<u8>(m)))
                << "kind " << std::hex << int(kind) << " mask " << m;
}

TEST(AutomatonAccept, EachMaskUnderEachKindInBothSets)
{
    const u8 masks[] = {0x01, 0x02, 0x03, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x81, 0x82, 0x84, 0x88, 0x90, 0xA0, 0x06, 0x24};
    std::vector<Pat> s1, s2;
    for (u8 m : masks) {
        const std::string tag(1, static_cast<char>(m));
        s1.push_back(P("K1" + tag + "?z", "one" + std::to_string(m), m));
        s2.push_back(P("K2" + tag + "zz", "two" + std::to_string(m), m));
    }
    Automata a(s1, s2);
    ASSERT_EQ(a.rc, 0u);
    for (u8 m : masks) {
        const std::string tag(1, static_cast<char>(m));
        for (u8 kind : kKinds) {
            SCOPED_TRACE(testing::Message() << "mask " << std::hex << int(m) << " kind " << int(kind));
            const bool want = TableAccepts(kind, m);
            EXPECT_EQ(a.Find1("..K1" + tag + "Qz..", kind), want ? "one" + std::to_string(m) : "");
            EXPECT_EQ(a.Find2("..K2" + tag + "zz..", kind), want ? "two" + std::to_string(m) : "");
        }
    }
}

// --- Automaton 2 ---------------------------------------------------------------

TEST(AutomatonMatch, FailureLinkContinuesInsideAPartialMatch)
{
    Automata a({P("zzz", "one")}, {P("ABCDE", "long"), P("BCDFG", "other")});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.Find2("xxABCDFGxx"), "other");
    EXPECT_EQ(a.Find2("ABCDE"), "long");
    EXPECT_EQ(a.Find2("ABCDBCDFG"), "other");
}

TEST(AutomatonMatch, RejectedLeafRestartsOneByteAfterItsStart)
{
    // "BCD" lies inside the rejected "ABCD": only the restart finds it.
    Automata a({P("zzz", "one")}, {P("ABCD", "rejected", 0x80), P("BCD", "inner")});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.Find2("ABCDz"), "inner");
    EXPECT_EQ(a.Find2("ABCD", 0x98), "rejected");
    // A rejected leaf on the buffer's last byte ends the scan.
    EXPECT_EQ(a.Find2("ABCD"), "");
}

TEST(AutomatonMatch, KeptHolesOfTheExactMatcher)
{
    struct Case {
        const char* what;
        std::vector<Pat> set2;
        std::string data;
        std::string want;
    } cases[] = {
        {"proper prefix ends at an inner node", {P("ABC", "prefix"), P("ABCD", "long")}, "xABCx", ""},
        {"the longer one is found", {P("ABC", "prefix"), P("ABCD", "long")}, "xABCDx", "long"},
        {"two-byte pattern", {P("AB", "short"), P("XYZ", "other")}, "xABx", ""},
        {"infix inside a longer partial match", {P("ABCDE", "long"), P("BCD", "infix")}, "ABCDz", ""},
        {"the infix alone", {P("ABCDE", "long"), P("BCD", "infix")}, "zBCDz", "infix"},
        {"match on the last byte", {P("ABC", "abc")}, "xxABC", "abc"},
        {"empty buffer", {P("ABC", "abc")}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Automata a({P("zzz", "one")}, c.set2);
        ASSERT_EQ(a.rc, 0u);
        EXPECT_EQ(a.Find2(c.data), c.want);
    }
}

TEST(AutomatonMatch, NodesWithSixteenSeventeenAndTwentyChildren)
{
    for (u32 k : {16u, 17u, 20u, 40u}) {
        SCOPED_TRACE(k);
        std::vector<Pat> set2;
        for (u32 c = 0; c < k; ++c) {
            const std::string b(1, static_cast<char>('a' + c));
            set2.push_back(P("ABC" + b + "Z", "deep" + b));  // a depth-3 node (72-byte pool node)
            set2.push_back(P("AB" + b + "YZ", "two" + b));   // the depth-2 node
        }
        Automata a({P("zzz", "one")}, set2);
        ASSERT_EQ(a.rc, 0u);
        for (u32 c = 0; c < k; ++c) {
            const std::string b(1, static_cast<char>('a' + c));
            EXPECT_EQ(a.Find2("..ABC" + b + "Z.."), "deep" + b);
            EXPECT_EQ(a.Find2("..AB" + b + "YZ.."), "two" + b);
        }
        EXPECT_EQ(a.Find2("ABC#Z"), "");
    }
}

TEST(AutomatonMatch, SortedSetTwoAndDuplicates)
{
    // Unsorted first bytes; equal patterns leave the later record's index.
    Automata a({P("A1?x", "s1a"), P("A1?x", "s1b")},
               {P("Zzz1", "z"), P("Aaa1", "a1"), P("Mmm1", "m"), P("Aaa2", "a2"), P("Mmm1", "m-later")});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.Find2("Zzz1"), "z");
    EXPECT_EQ(a.Find2("Aaa1"), "a1");
    EXPECT_EQ(a.Find2("Aaa2"), "a2");
    EXPECT_EQ(a.Find2("Mmm1"), "m-later");
    EXPECT_EQ(a.Find1("A1.x"), "s1b");
    // The set-2 records are in first-byte order, equal ones in section order.
    std::vector<std::string> order;
    for (u16 i = 0; i < 5; ++i)
        order.push_back(a.Name2(i));
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "m", "m-later", "z"}));
}

TEST(AutomatonMatch, FirstInSetTwoLastInSetOneAndSetTwoWins)
{
    Automata a({P("One?1", "p1"), P("Two?2", "p2")}, {P("QQQ1", "q"), P("AAA1", "a")});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.Find2("..QQQ1..AAA1.."), "q");
    EXPECT_EQ(a.Find2("..AAA1..QQQ1.."), "a");
    EXPECT_EQ(a.Find1("..One.1..Two.2.."), "p2");
    EXPECT_EQ(a.Find1("..Two.2..One.1.."), "p1");

    // Through the window walk: a set-2 match anywhere beats set 1.
    const std::string data = "One.1........QQQ1";
    BufferWindow w(data, 64, 256);
    u16 index = 0;
    u8 inSet2 = 9;
    ASSERT_TRUE(a.ac.TestWindows(w, 0, data.size(), 0x03, &index, &inSet2));
    EXPECT_EQ(inSet2, 1);
    EXPECT_EQ(a.Name2(index), "q");
    const std::string only1 = "One.1....";
    BufferWindow w1(only1, 64, 256);
    ASSERT_TRUE(a.ac.TestWindows(w1, 0, only1.size(), 0x03, &index, &inSet2));
    EXPECT_EQ(inSet2, 0);
    EXPECT_EQ(a.Name1(index), "p1");
}

TEST(AutomatonMatch, EmptySetTwo)
{
    Automata a({P("ABC?E", "one")}, {});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_TRUE(a.ac.HasTree1());
    EXPECT_FALSE(a.ac.HasTree2());
    EXPECT_EQ(a.Find1("xxABCxE"), "one");
    EXPECT_EQ(a.Find2("xxABCxE"), "");
    // The header's second root stays zero.
    const u8* base = a.memory().first();
    std::vector<u8> zero(AC_ROOT_BYTES, 0);
    EXPECT_EQ(std::memcmp(base + AC_OFF_ROOT2, zero.data(), AC_ROOT_BYTES), 0);
}

// --- Automaton 1 ---------------------------------------------------------------

TEST(AutomatonWildcard, WildcardAndTheLabelAtIndexOne)
{
    Automata a({P("AB?D", "wild"), P("X\xDD" "CD", "dd1"), P("QR\xDD" "T", "dd2")}, {});
    ASSERT_EQ(a.rc, 0u);
    struct {
        std::string data, want;
    } cases[] = {
        {"..ABxD..", "wild"},
        {std::string("..AB\0D..", 8), "wild"},
        {"..AB\xDD" "D..", "wild"},
        {"..ABD..", ""},
        // At index 1 the label is an ordinary byte.
        {"..X\xDD" "CD..", "dd1"},
        {"..XxCD..", ""},
        // At index 2 a stored 0xDD is the wildcard.
        {"..QRzT..", "dd2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.Find1(c.data), c.want) << c.data;
}

TEST(AutomatonWildcard, WildcardIsTriedBeforeTheExactChildAndTheLastMatchWins)
{
    Automata a({P("AB?D", "wild"), P("ABCD", "exact"), P("ABCE", "exact-e")}, {});
    ASSERT_EQ(a.rc, 0u);
    // Both match "ABCD": the exact one is explored after the wildcard and
    // reported last.
    EXPECT_EQ(a.Find1("ABCD."), "exact");
    EXPECT_EQ(a.Find1("ABCE."), "exact-e");
    EXPECT_EQ(a.Find1("ABxD."), "wild");
}

TEST(AutomatonWildcard, NopRunsInsideAMatch)
{
    Automata a({P("ABCDE", "plain"), P("XY?" "\x90" "Z", "nop")}, {});
    ASSERT_EQ(a.rc, 0u);
    for (size_t run : {1, 2, 3, 4, 5, 6, 7, 8, 9, 20, 1000}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(a.Find1("..ABC" + N(run) + "DE.."), "plain");
        EXPECT_EQ(a.Find1("..AB" + N(run) + "CDE.."), "plain");
        EXPECT_EQ(a.Find1("..ABCDE" + N(run)), "plain");
        EXPECT_EQ(a.Find1("..XYq" + N(run) + "Z.."), "nop");
    }
    // A run at the very end: the node reached must be an accepted leaf.
    EXPECT_EQ(a.Find1("..ABCD" + N(5)), "");
    EXPECT_EQ(a.Find1("..ABC" + N(3) + "XE"), "");
}

TEST(AutomatonWildcard, RestartAfterALongRunStartsOneByteAfterTheCandidate)
{
    // "ABC" fails after a run of 20; the match of "C\x90\x90X" begins inside
    // the failed candidate, before the bytes that the run's clamp jumps.
    Automata a({P("ABCDEF", "p1"), P("C\x90\x90X", "p2")}, {});
    ASSERT_EQ(a.rc, 0u);
    for (size_t run : {2, 8, 9, 20, 300}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(a.Find1("ABC" + N(run) + "X"), "p2");
    }
}

TEST(AutomatonWildcard, BacktrackingPastTheInlineStack)
{
    // 21 wildcards but only 20 other bytes before "Z": one run byte must be
    // taken by a wildcard, an alternative pushed long before the dead end.
    std::string pat = "AB" + std::string(21, '?') + "Z";
    Automata a({P(pat, "deep")}, {});
    ASSERT_EQ(a.rc, 0u);
    std::string data = "AB";
    for (int i = 0; i < 19; ++i)
        data += "x" + N(8);
    data += "xZ.";
    AcScanStats stats;
    EXPECT_EQ(a.Find1(data, 0x03, &stats), "deep");
    EXPECT_GT(stats.maxStack, 127u);
    // Without the run bytes there is no match.
    std::string plain = "AB";
    for (int i = 0; i < 20; ++i)
        plain += "x";
    EXPECT_EQ(a.Find1(plain + "Z."), "");
}

TEST(AutomatonWildcard, BacktrackStackSpillsAndKeepsOrder)
{
    CAcBacktrackStack s;
    std::vector<std::pair<const u32*, const u8*>> pushed;
    auto push = [&](u32 i) {
        const u32* n = reinterpret_cast<const u32*>(static_cast<uintptr_t>(4 * i + 4));
        const u8* p = reinterpret_cast<const u8*>(static_cast<uintptr_t>(i + 1));
        s.Push(n, p);
        pushed.push_back({n, p});
    };
    auto pop = [&]() {
        ASSERT_FALSE(s.Empty());
        auto e = s.Pop();
        EXPECT_EQ(e.node, pushed.back().first);
        EXPECT_EQ(e.pos, pushed.back().second);
        pushed.pop_back();
    };
    for (u32 i = 0; i < 100; ++i)
        push(i);
    for (int i = 0; i < 50; ++i)
        pop();
    EXPECT_FALSE(s.Spilled());
    for (u32 i = 100; i < 400; ++i)
        push(i);
    EXPECT_TRUE(s.Spilled());
    EXPECT_EQ(s.Size(), pushed.size());
    EXPECT_EQ(s.Top().node, pushed.back().first);
    while (!pushed.empty())
        pop();
    EXPECT_TRUE(s.Empty());
}

TEST(AutomatonWildcard, RestrictedFailureLinksStillFindShiftedMatches)
{
    // The node "ABC" has a wildcard child: its children get no failure
    // link, and the matcher restarts one byte after the candidate instead.
    Automata a({P("ABC?E", "w"), P("ABCDF", "d"), P("BCDX", "b"), P("CDXY", "c")}, {});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.Find1("ABCDX."), "b");
    EXPECT_EQ(a.Find1("ABCDXY."), "c");
    EXPECT_EQ(a.Find1("ABCqE"), "w");
}

// --- Build ----------------------------------------------------------------------

TEST(AutomatonBuild, HeaderAndRootsOfANewArena)
{
    Automata a({P("ABC?E", "one")}, {P("XYZ", "two")});
    ASSERT_EQ(a.rc, 0u);
    const u8* base = a.memory().first();
    u32 word = 0;
    std::memcpy(&word, base + AC_OFF_BASE, 4);
    EXPECT_EQ(word, static_cast<u32>(reinterpret_cast<uintptr_t>(base)));
    std::memcpy(&word, base + AC_OFF_USED, 4);
    EXPECT_EQ(word % 65536, 0u);
    EXPECT_EQ(word, a.ac.GetUsedSize());
    AcRoot r1, r2;
    std::memcpy(&r1, base + AC_OFF_ROOT1, sizeof r1);
    std::memcpy(&r2, base + AC_OFF_ROOT2, sizeof r2);
    EXPECT_EQ(r1.own, static_cast<u32>(reinterpret_cast<uintptr_t>(a.ac.GetTree1())));
    EXPECT_EQ(r1.prevRoot, r1.own);
    EXPECT_NE(r1.child['A'], 0u);
    EXPECT_NE(r2.child['X'], 0u);
    EXPECT_EQ(r1.child['X'], 0u);
    // No root child points back at the root after the failure links.
    for (u32 b = 0; b < 256; ++b) {
        EXPECT_NE(r1.child[b], r1.own);
        EXPECT_NE(r2.child[b], r2.own);
    }
}

TEST(AutomatonBuild, SetsThatCannotBeBuilt)
{
    // Raw bytes: '?' would be a wildcard (the label 0xDD) here.
    std::vector<Pat> wide1, wide2, ok255;
    for (int c = 0; c < 256; ++c) {
        Pat p = P("ABcz", "w" + std::to_string(c));
        p.bytes[2] = c;
        wide1.push_back(p);
        wide2.push_back(p);
        if (c < 255)
            ok255.push_back(p);
    }
    struct Case {
        const char* what;
        std::vector<Pat> set1, set2;
        u32 size;
        u32 want;
    } cases[] = {
        {"empty set 1", {}, {P("XYZ", "x")}, 4u << 20, VL_ERR_AUTOMATON},
        {"a first byte in two runs of set 1", {P("AAA", "a"), P("BBB", "b"), P("ACC", "a2")}, {}, 4u << 20,
         VL_ERR_AUTOMATON},
        {"256 children below depth 1 in set 1", wide1, {}, 4u << 20, VL_ERR_AUTOMATON},
        {"256 children below depth 1 in set 2", {P("zzz", "z")}, wide2, 4u << 20, VL_ERR_AUTOMATON},
        {"255 children", ok255, ok255, 4u << 20, 0},
        {"block smaller than the header", {P("AAA", "a")}, {}, 2000, VL_ERR_AUTOMATON},
        {"arena full", {P("AAAA", "a"), P("BBBB", "b"), P("CCCC", "c")}, {}, 2104 + 1032 + 1100, VL_ERR_AUTOMATON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Automata a(c.set1, c.set2, c.size);
        EXPECT_EQ(a.rc, c.want);
        EXPECT_EQ(a.ac.HasTree1(), c.want == 0);
    }
}

TEST(AutomatonBuild, DenseLevelsTakeAllByteValues)
{
    // 256 children of a depth-1 node are fine: it is indexed by byte.
    std::vector<Pat> set1, set2;
    for (int c = 0; c < 256; ++c) {
        Pat p1 = P("Qbzz", "q" + std::to_string(c)), p2 = P("Rbzz", "r" + std::to_string(c));
        p1.bytes[1] = p2.bytes[1] = c;
        set1.push_back(p1);
        set2.push_back(p2);
    }
    Automata a(set1, set2);
    ASSERT_EQ(a.rc, 0u);
    for (int c = 0; c < 256; c += 17) {
        const std::string b(1, static_cast<char>(c));
        EXPECT_EQ(a.Find1(".Q" + b + "zz."), "q" + std::to_string(c));
        EXPECT_EQ(a.Find2(".R" + b + "zz."), "r" + std::to_string(c));
    }
}

// --- Window walk -------------------------------------------------------------------

TEST(AutomatonWindow, MatchesCrossingAWindowEndAreFound)
{
    // Granule 64, window 256: a match that starts within the window's last
    // 32 bytes and one that starts 40 bytes before its end are both found.
    std::string data(1024, '.');
    data.replace(230, 20, "NEAR-THE-END-0123456");
    data.replace(300, 6, "INSIDE");
    Automata a({P("zzz", "z")}, {P("NEAR-THE-END-0123456", "near"), P("INSIDE", "inside"),
                                 P("CROSSING-FROM-FORTY-BYTES-BEFORE-THE-END-OF-IT", "cross")});
    ASSERT_EQ(a.rc, 0u);
    u16 index = 0;
    {
        BufferWindow w(data, 64, 256);
        ASSERT_TRUE(a.ac.TestWindows(w, 0, data.size(), 0x03, &index, nullptr));
        EXPECT_EQ(a.Name2(index), "near");
    }
    std::string d2(1024, '.');
    d2.replace(256 - 40, 46, "CROSSING-FROM-FORTY-BYTES-BEFORE-THE-END-OF-IT");
    d2.replace(600, 6, "INSIDE");
    {
        BufferWindow w(d2, 64, 256);
        ASSERT_TRUE(a.ac.TestWindows(w, 0, d2.size(), 0x03, &index, nullptr));
        EXPECT_EQ(a.Name2(index), "cross");
        EXPECT_GE(w.scanned.size(), 2u);
    }
}

TEST(AutomatonWindow, TailAreaOfAWindowThatStaysAtTheStart)
{
    // A 700,000-byte object in one window of 60 granules of 128 KiB: the
    // window stays at 0 for the tail area {392,800, 307,200}.
    std::string data(700000, '\0');
    data[0] = 'M';
    data[1] = 'Z';
    data.replace(699990, 10, "TAIL-PAT-1");
    data.replace(392800, 10, "HEAD-PAT-2");
    data.replace(392700, 10, "PRE-AREA-3");
    Automata a({P("zzz", "z")}, {P("TAIL-PAT-1", "tail"), P("HEAD-PAT-2", "head"), P("PRE-AREA-3", "before")});
    ASSERT_EQ(a.rc, 0u);
    BufferWindow w(data, 131072, 60 * 131072);
    w.SeekTo(0);
    u16 index = 0;
    data.replace(392800, 10, "..........");
    ASSERT_TRUE(a.ac.TestWindows(w, 392800, 307200, 0x03, &index, nullptr));
    EXPECT_EQ(a.Name2(index), "tail");
    EXPECT_EQ(w.GetWindowStart(), 0u);
    data.replace(699990, 10, "..........");
    EXPECT_FALSE(a.ac.TestWindows(w, 392800, 307200, 0x03, &index, nullptr)) << "the area's head was not scanned";
    data.replace(392800, 10, "HEAD-PAT-2");
    ASSERT_TRUE(a.ac.TestWindows(w, 392800, 307200, 0x03, &index, nullptr));
    EXPECT_EQ(a.Name2(index), "head");
}

TEST(AutomatonWindow, FailedMovesAndRangesOutsideTheObject)
{
    std::string data(4096, '.');
    data.replace(4000, 6, "LATE-1");
    Automata a({P("zzz", "z")}, {P("LATE-1", "late")});
    ASSERT_EQ(a.rc, 0u);
    u16 index = 0;
    {
        // The second window move fails: the walk stops without reading.
        BufferWindow w(data, 64, 256);
        w.failAfter = 2;
        EXPECT_FALSE(a.ac.TestWindows(w, 0, data.size(), 0x03, &index, nullptr));
    }
    {
        BufferWindow w(data, 64, 256);
        EXPECT_FALSE(a.ac.TestWindows(w, data.size(), 100, 0x03, &index, nullptr));
        EXPECT_FALSE(a.ac.TestWindows(w, data.size() + 5000, 100, 0x03, &index, nullptr));
        EXPECT_FALSE(a.ac.TestWindows(w, 0, 0, 0x03, &index, nullptr));
    }
    {
        // A range longer than the object ends at the object's end.
        BufferWindow w(data, 64, 256);
        ASSERT_TRUE(a.ac.TestWindows(w, 0, 100 * data.size(), 0x03, &index, nullptr));
        EXPECT_EQ(a.Name2(index), "late");
        std::string clean(4096, '.');
        BufferWindow wc(clean, 64, 256);
        EXPECT_FALSE(a.ac.TestWindows(wc, 10, 100 * clean.size(), 0x03, &index, nullptr));
    }
    {
        // A window that does not reach pos (the object failed to move it).
        BufferWindow w(data, 4096 * 2, 8192);
        w.Place(0, 1000);
        EXPECT_FALSE(a.ac.TestWindows(w, 3000, 1096, 0x03, &index, nullptr));
    }
}

// --- Relocation --------------------------------------------------------------------

std::vector<std::string> RelocationSamples()
{
    return {"..ABCDE..", "..ABCDFG..", "xxBCDFGxx", "..AB1x" + N(3) + "yZ..", "..AB2qqq..", "..XYZW..",
            "..AB1x" + N(20) + "yZ..", "nothing here", "..ABCDBCDFG"};
}

TEST(AutomatonRelocation, AttachAtASecondAddressMatchesLikeTheBuilder)
{
    const std::vector<Pat> set1 = {P("AB1?yZ", "w1"), P("AB2qqq", "w2"), P("BCDX", "w3")};
    const std::vector<Pat> set2 = {P("ABCDE", "e1"), P("BCDFG", "e2"), P("XYZW", "e3")};
    Automata a(set1, set2);
    ASSERT_EQ(a.rc, 0u);
    u8* second = a.memory().Map(true);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, a.memory().first());
    CVirusTestAC attached;
    ASSERT_EQ(attached.AttachTo(second, a.memory().size()), 0u);
    EXPECT_EQ(attached.GetContext1().diff,
              static_cast<u32>(reinterpret_cast<uintptr_t>(second) - reinterpret_cast<uintptr_t>(a.memory().first())));
    EXPECT_EQ(a.ac.GetContext1().diff, 0u);
    // Without information tables the attached automata match nothing.
    EXPECT_EQ(a.Find2In(attached, "..ABCDE.."), "");
    attached.SetInfoTables(a.records1().data(), static_cast<u32>(a.records1().size()), a.records2().data(),
                           static_cast<u32>(a.records2().size()));
    for (const std::string& d : RelocationSamples()) {
        EXPECT_EQ(a.Find1In(attached, d), a.Find1(d)) << d;
        EXPECT_EQ(a.Find2In(attached, d), a.Find2(d)) << d;
    }
    EXPECT_EQ(a.Find2In(attached, "xxBCDFGxx"), "e2");
    EXPECT_EQ(a.Find1In(attached, "..AB1x" + N(3) + "yZ.."), "w1");
    // The builder is unaffected by the second instance.
    EXPECT_EQ(a.Find2("xxBCDFGxx"), "e2");
}

TEST(AutomatonRelocation, AttachRefusesAnInconsistentHeader)
{
    Automata a({P("ABC", "a")}, {P("XYZ", "x")});
    ASSERT_EQ(a.rc, 0u);
    const u32 size = a.memory().size();
    u8* base = a.memory().first();
    u32 used = 0;
    std::memcpy(&used, base + AC_OFF_USED, 4);
    CVirusTestAC b;
    EXPECT_EQ(b.AttachTo(base, 1000), VL_ERR_AUTOMATON);
    EXPECT_EQ(b.AttachTo(base, used - 1), VL_ERR_AUTOMATON) << "used size past the block";
    auto patch = [&](size_t at, u32 value) {
        u32 old = 0;
        std::memcpy(&old, base + at, 4);
        std::memcpy(base + at, &value, 4);
        return old;
    };
    u32 old = patch(AC_OFF_USED, size + 65536);
    EXPECT_EQ(b.AttachTo(base, size), VL_ERR_AUTOMATON);
    patch(AC_OFF_USED, 100);
    EXPECT_EQ(b.AttachTo(base, size), VL_ERR_AUTOMATON);
    patch(AC_OFF_USED, old);
    // A root child outside the arena.
    const size_t childX = AC_OFF_ROOT2 + 8 + 4 * 'X';
    old = patch(childX, 0x10);
    EXPECT_EQ(b.AttachTo(base, size), VL_ERR_AUTOMATON);
    patch(childX, old + used);
    EXPECT_EQ(b.AttachTo(base, size), VL_ERR_AUTOMATON);
    patch(childX, old);
    EXPECT_EQ(b.AttachTo(base, size), 0u);
}

// --- Bound on backtracking ---------------------------------------------------------------

// Every mix of 0x90 skips and wildcard moves would be explored once per
// start; the visits per byte must stay under one bound whatever the number
// of wildcards.
TEST(BacktrackBound, VisitsPerByteStayBoundedForAnyNumberOfWildcards)
{
    const double kBound = 64.0;
    for (int w : {1, 6, 10}) {
        SCOPED_TRACE(w);
        Automata a({P("AB" + std::string(w, '?') + "Z", "crafted")}, {});
        ASSERT_EQ(a.rc, 0u);
        std::string block = "AB";
        for (int i = 0; i < w; ++i)
            block += "x" + N(8);
        std::string data;
        while (data.size() < (1u << 20))
            data += block;
        AcScanStats stats;
        EXPECT_EQ(a.Find1(data, 0x03, &stats), "");
        const double perByte = static_cast<double>(stats.visits) / data.size();
        RecordProperty("w" + std::to_string(w) + "_visits_per_byte", std::to_string(perByte));
        EXPECT_LT(perByte, kBound) << stats.visits << " visits, " << stats.skippedVisited << " skipped";
        if (w >= 6) {
            EXPECT_GT(stats.skippedVisited, 0u);
        }
    }
}

TEST(BacktrackBound, LongRunsAreMeasuredOnce)
{
    // A pattern that starts with 0x90 0x90 reaches its sparse level at every
    // start inside a megabyte of 0x90.
    Automata a({P("\x90\x90?" "Z", "nop-sled"), P("AB??Z", "other")}, {});
    ASSERT_EQ(a.rc, 0u);
    const std::string data = N(1u << 20) + "AB" + N(40) + "Q";
    AcScanStats stats;
    EXPECT_EQ(a.Find1(data, 0x03, &stats), "");
    // A few short looks per start; measuring the whole run from each start
    // would read half a million bytes per byte.
    EXPECT_LT(static_cast<double>(stats.visits) / data.size(), 256.0);
    EXPECT_LT(static_cast<double>(stats.runBytes) / data.size(), 256.0);
    EXPECT_EQ(a.Find1(N(5000) + "qZ"), "nop-sled");
}

}  // namespace
