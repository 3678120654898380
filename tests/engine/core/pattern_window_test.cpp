// The window walk of the pattern test against one scan of the whole range:
// matches of any length planted across window ends, with wildcards, runs of
// 0x90 and pending alternatives, through small windows of irregular size
// and through CGenericFile's windows over a 20 MiB file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_file.h"
#include "pattern_ac.h"
#include "pattern_fixture.h"

using namespace pattern_test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// The kind values that the random test passes to the scans; it repeats its four ranges for each of
// them, so one set of patterns and data is compared 24 times.
const u8 kKinds[] = {0x20, 0x98, 0x84, 0x01, 0x02, 0x03};

struct Result {
    bool found = false;
    u8 inSet2 = 0;
    u16 index = 0;
    bool operator==(const Result& o) const
    {
        // Two misses are equal whatever index and inSet2 hold, so a scan that leaves something in
        // its outputs without finding a match still compares equal to a plain "none". For hits
        // both the set and the index must agree.
        return found == o.found && (!found || (inSet2 == o.inSet2 && index == o.index));
    }
};

std::ostream& operator<<(std::ostream& os, const Result& r)
{
    // gtest uses this operator to print both sides when an EXPECT_EQ on Result fails.
    if (!r.found)
        return os << "none";
    return os << (r.inSet2 ? "set 2 #" : "set 1 #") << r.index;
}

// One scan of the whole range as a single buffer: set 2 first, then set 1.
Result WholeScan(const CVirusTestAC& ac, const std::string& data, u64 start, u64 length, u8 kind)
{
    Result r;
    // This check must come before the subtraction below: with start past the end, the unsigned
    // difference would wrap to a huge length and the scan would read outside the buffer.
    if (start >= data.size())
        return r;
    // A range may reach past the end of the data and is cut there: with 6000 bytes, start 5900 and
    // length 300, n is 100.
    const u64 n = std::min<u64>(length, data.size() - start);
    const u8* p = reinterpret_cast<const u8*>(data.data()) + start;
    if (n == 0)
        return r;
    // Set 1 is asked only when set 2 has nothing, so any set 2 match hides every set 1 match in
    // the range, wherever they lie. The windowed walk has to give the same precedence.
    if (ac.ScanSet2(p, static_cast<u32>(n), kind, &r.index)) {
        r.found = true;
        r.inSet2 = 1;
    } else if (ac.ScanSet1(p, static_cast<u32>(n), kind, &r.index)) {
        r.found = true;
    }
    return r;
}

// The same without the prefilter, the mode left as the scan driver has it.
Result Unfiltered(CVirusTestAC& ac, const std::string& data, u64 start, u64 length, u8 kind)
{
    // The prefilter mode is state of the automaton object, which is why ac is not const here. The
    // call ends with mode 2 set, not with the mode it found, so a caller that wants another mode
    // must set it again afterwards.
    ac.UsePrefilter(0);
    const Result r = WholeScan(ac, data, start, length, kind);
    ac.UsePrefilter(2);
    return r;
}

Result Windowed(const CVirusTestAC& ac, CAcWindowSource& source, u64 start, u64 length, u8 kind)
{
    Result r;
    r.found = ac.TestWindows(source, start, length, kind, &r.index, &r.inSet2);
    return r;
}

// Windows that begin anywhere up to slack bytes below the position asked
// for and have a length drawn from [minLength, maxLength]: no alignment a
// scan could come to rely on.
class JitterWindow : public CAcWindowSource {
public:
    // The string is kept by reference and must outlive the window. The seed fixes the sequence of
    // windows for a given series of seeks, so a failing walk can be repeated.
    JitterWindow(const std::string& data, u32 seed, u64 slack, u64 minLength, u64 maxLength)
        : data_(data), rng_(seed), slack_(slack), min_(minLength), max_(maxLength)
    {
    }
    u64 GetSize() const override { return data_.size(); }
    void SeekTo(u64 pos) override
    {
        // A seek to the end or beyond changes nothing: the previous window stays current and the
        // move is not counted.
        if (pos >= data_.size())
            return;
        // The step back is capped by pos so that the window start cannot wrap below zero: at pos
        // 10 with slack 64 it is drawn from 0 to 10.
        const u64 back = std::uniform_int_distribution<u64>(0, std::min(slack_, pos))(rng_);
        ws_ = pos - back;
        // The length counts from the moved-back start, so minLength has to exceed slack for the
        // window to be sure to hold pos. With slack 64 and minLength 600, at least 536 bytes from
        // pos on are visible, unless the data ends sooner.
        wl_ = std::min<u64>(data_.size() - ws_, std::uniform_int_distribution<u64>(min_, max_)(rng_));
        ++moves;
    }
    u64 GetWindowStart() const override { return ws_; }
    u64 GetWindowLength() const override { return wl_; }
    const u8* GetWindowData() const override
    {
        // Until the first successful seek the length is 0 and the data pointer is null.
        return wl_ ? reinterpret_cast<const u8*>(data_.data()) + ws_ : nullptr;
    }

    u32 moves = 0;

private:
    const std::string& data_;
    std::mt19937 rng_;
    u64 slack_, min_, max_;
    u64 ws_ = 0, wl_ = 0;
};

// The bytes of a pattern as data: wildcards filled, and in set 1 runs of
// 0x90 put in after the first two bytes.
std::string Instance(const Pat& p, bool set1, std::mt19937& rng, const std::string& alphabet)
{
    std::string out;
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        // About one position in four gets a run of 1 to 12 bytes. The text can therefore be much
        // longer than the pattern, and callers must use its size, not that of p.bytes.
        if (set1 && i >= 2 && rng() % 4 == 0)
            out.append(1 + rng() % 12, '\x90');
        // A wildcard is filled from the same alphabet as the data, so it may itself become 0x90
        // when the alphabet has that byte.
        out.push_back(p.bytes[i] == kWild ? alphabet[rng() % alphabet.size()] : static_cast<char>(p.bytes[i]));
    }
    return out;
}

// --- Every split of a match across a window end ------------------------------------

TEST(WindowCarry, EverySplitOfAMatchAcrossAWindowEnd)
{
    // Granule 64, window 256: the first window ends at 256.
    const std::string N12(12, '\x90');
    const std::string A60(60, 'a');
    struct Case {
        const char* what;
        std::vector<Pat> set1, set2;
        std::string text;  // planted so that it crosses 256 at every split
        std::string want;  // "1:name" or "2:name"
    } cases[] = {
        {"exact, 100 bytes",
         {P("zzz", "z")},
         {P(std::string(40, 'E') + "0123456789" + std::string(50, 'F'), "e100")},
         std::string(40, 'E') + "0123456789" + std::string(50, 'F'),
         "2:e100"},
        {"exact after a longer partial match (failure links)",
         {P("zzz", "z")},
         {P("XYZ" + A60 + "#", "partial"), P(A60 + "$$", "real")},
         "XYZ" + A60 + "$$",
         "2:real"},
        {"exact inside a rejected one that ends at the window end",
         {P("zzz", "z")},
         {P("QQ" + A60 + "R", "rejected", 0x80), P("Q" + A60.substr(0, 40), "inner")},
         "QQ" + A60 + "R",
         "2:inner"},
        {"wildcards",
         {P("W1??" + std::string(40, 'w') + "?" + "!", "wild")},
         {},
         "W1xy" + std::string(40, 'w') + "q!",
         "1:wild"},
        {"short run of 0x90 inside",
         {P("NOP" + std::string(30, 'n') + "END", "nop")},
         {},
         "NOP" + std::string(15, 'n') + "\x90\x90\x90" + std::string(15, 'n') + "END",
         "1:nop"},
        {"long run of 0x90 inside",
         {P("NOP" + std::string(30, 'n') + "END", "nop")},
         {},
         "NOP" + std::string(15, 'n') + N12 + N12 + std::string(15, 'n') + "END",
         "1:nop"},
        {"an exact alternative pending behind a wildcard move",
         {P("AB?" + std::string(30, 'x') + "1", "wildpath"), P("ABC" + std::string(30, 'x') + "2", "exactpath")},
         {},
         "ABC" + std::string(30, 'x') + "2",
         "1:exactpath"},
        {"the later of two matches of set 1 wins",
         {P("AB?" + std::string(30, 'x') + "1", "first"), P("ABC" + std::string(30, 'y') + "2", "second")},
         {},
         "ABC" + std::string(30, 'y') + "2..AB." + std::string(30, 'x') + "1",
         "1:first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Automata a(c.set1, c.set2);
        ASSERT_EQ(a.rc, 0u);
        // Split is the number of text bytes before offset 256. It runs from 1 to size - 1, so each
        // side of the window end holds at least one byte: the 100-byte text lies at 255..354 for
        // split 1 and at 157..256 for split 99.
        for (size_t split = 1; split < c.text.size(); ++split) {
            SCOPED_TRACE(split);
            std::string data(1024, '.');
            // As many bytes are replaced as are put in, so the data stays 1024 bytes long. The
            // texts are all shorter than 256 bytes, which keeps 256 - split from wrapping.
            data.replace(256 - split, c.text.size(), c.text);
            BufferWindow w(data, 64, 256);
            Result r = Windowed(a.ac, w, 0, data.size(), 0x03);
            ASSERT_TRUE(r.found);
            EXPECT_EQ((r.inSet2 ? "2:" + a.Name2(r.index) : "1:" + a.Name1(r.index)), c.want);
            // The expected name is written by hand, while this compares with an unfiltered scan of
            // the whole buffer; a mistake shared by the windowed walk and the table would still
            // show here.
            EXPECT_EQ(r, Unfiltered(a.ac, data, 0, data.size(), 0x03));
            // Guards the premise: if one window had covered everything, no match would have been
            // carried over an end.
            EXPECT_GE(w.scanned.size(), 2u);
        }
    }
}

TEST(WindowCarry, LaterMatchOfSetOneInALaterWindowWins)
{
    // Automaton 1 reports the last accepted match of the range, whichever
    // window it lies in.
    Automata a({P("EARLY?1", "early"), P("LATER?2", "later")}, {});
    ASSERT_EQ(a.rc, 0u);
    std::string data(4096, '.');
    data.replace(100, 7, "EARLY.1");
    // The two matches are 2900 bytes apart, far more than the 256-byte window, so no single window
    // can hold both.
    data.replace(3000, 7, "LATER.2");
    BufferWindow w(data, 64, 256);
    Result r = Windowed(a.ac, w, 0, data.size(), 0x03);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(a.Name1(r.index), "later");
    EXPECT_EQ(r, WholeScan(a.ac, data, 0, data.size(), 0x03));
}

TEST(WindowCarry, CandidateLongerThanAWindowEndsTheWalkOrMovesOn)
{
    // A run of 0x90 longer than a window inside a candidate: no window holds
    // the candidate, the walk still ends and finds what follows it.
    Automata a({P("NOP" + std::string(10, 'n') + "END", "nop")}, {P("AFTER-IT", "after")});
    ASSERT_EQ(a.rc, 0u);
    std::string data(8192, '.');
    data.replace(100, 8, "NOPnnnnn");
    // The run covers 108..2107. The candidate has five of its ten 'n' when the run starts, and the
    // '.' at 2108 is not the sixth, so it can never be completed.
    data.replace(108, 2000, std::string(2000, '\x90'));
    data.replace(6000, 8, "AFTER-IT");
    BufferWindow w(data, 64, 256);
    Result r = Windowed(a.ac, w, 0, data.size(), 0x03);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.inSet2, 1);
    EXPECT_EQ(a.Name2(r.index), "after");
    // With the set 2 match removed nothing is left to find, and the walk must still come to an end
    // and report a miss.
    data.replace(6000, 8, "........");
    EXPECT_FALSE(Windowed(a.ac, w, 0, data.size(), 0x03).found);
}

// --- Random near-misses through irregular windows ------------------------------------

TEST(WindowCarry, RandomDataAndRangesAgreeWithOneWholeScan)
{
    // A small alphabet with 0x90 and 0xDD: many partial matches are alive at
    // every window end.
    const std::string alphabet = std::string("ABC") + '\x90' + '\xDD';
    std::mt19937 rng(2718);
    u32 cases = 0, bySet1 = 0;
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<Pat> set1, set2;
        // The elements are single bytes, so sizeof gives their count in the modulo below.
        const u8 masks[] = {0x01, 0x02, 0x03, 0x04, 0x80, 0x81, 0x18};
        auto random_pattern = [&](bool wild, size_t len) {
            Pat p;
            p.kind = masks[rng() % sizeof masks];
            for (size_t i = 0; i < len; ++i) {
                // Wildcards are kept out of the first two bytes of a pattern.
                if (wild && i >= 2 && rng() % 5 == 0)
                    p.bytes.push_back(kWild);
                else
                    p.bytes.push_back(static_cast<u8>(alphabet[rng() % alphabet.size()]));
            }
            return p;
        };
        // Every third trial draws lengths from 3 to 122, the others from 3 to 26.
        const size_t maxLen = trial % 3 == 0 ? 120 : 24;
        for (int i = 0; i < 12; ++i) {
            Pat p = random_pattern(true, 3 + rng() % maxLen);
            p.name = "s1-" + std::to_string(i);
            set1.push_back(p);
        }
        for (int i = 0; i < 12; ++i) {
            Pat p = random_pattern(false, 3 + rng() % maxLen);
            p.name = "s2-" + std::to_string(i);
            set2.push_back(p);
        }
        // Set 1 comes grouped by first byte.
        std::stable_sort(set1.begin(), set1.end(),
                         [](const Pat& x, const Pat& y) { return x.bytes[0] < y.bytes[0]; });
        Automata a(set1, set2);
        ASSERT_EQ(a.rc, 0u);

        std::string data(6000 + rng() % 6000, 'A');
        for (char& ch : data)
            ch = alphabet[rng() % alphabet.size()];
        for (int k = 0; k < 30; ++k) {
            const bool in1 = rng() % 2 == 0;
            const Pat& p = in1 ? set1[rng() % set1.size()] : set2[rng() % set2.size()];
            const std::string text = Instance(p, in1, rng, alphabet);
            // The test also keeps the modulo below from dividing by zero. Later plants may
            // overwrite earlier ones, so what was planted does not tell what must be found; the
            // whole scan decides that.
            if (text.size() < data.size())
                data.replace(rng() % (data.size() - text.size()), text.size(), text);
        }
        for (u8 kind : kKinds) {
            for (int range = 0; range < 4; ++range) {
                const u64 start = range == 0 ? 0 : rng() % data.size();
                // Length can be 0 and can also run up to 199 bytes past the size of the data, so
                // empty and overlong ranges are compared too.
                const u64 length = range == 0 ? data.size() : rng() % (data.size() + 200);
                // The reference is taken with the prefilter off, before the mode under test is
                // set, so an error of the prefilter cannot hide in both results.
                a.ac.UsePrefilter(0);
                const Result want = WholeScan(a.ac, data, start, length, kind);
                // Every prefilter mode, and chunks of both automata smaller
                // than a window.
                const int mode = (trial + range) % 3;
                a.ac.UsePrefilter(mode);
                a.ac.SetChunkBytes(range % 2 ? 100u : static_cast<u32>(AC_SCAN_CHUNK));
                JitterWindow j(data, trial * 31 + range, 64, 600, 1200);
                EXPECT_EQ(Windowed(a.ac, j, start, length, kind), want)
                    << "kind " << std::hex << int(kind) << std::dec << " range " << start << "+" << length << " mode "
                    << mode;
                BufferWindow b(data, 64, 512);
                EXPECT_EQ(Windowed(a.ac, b, start, length, kind), want) << "mode " << mode;
                ++cases;
                if (want.found && !want.inSet2)
                    ++bySet1;
            }
        }
    }
    std::printf("compared %u ranges, %u of them answered by set 1\n", cases, bySet1);
    // Set 2 takes precedence, so it could answer nearly every range and leave the set 1 carry
    // untested; this demands a minimum of set 1 answers.
    EXPECT_GT(bySet1, 20u);
}

// --- CGenericFile's windows over a 20 MiB file ---------------------------------------

// Records the windows another source gives.
class RecordingSource : public CAcWindowSource {
public:
    explicit RecordingSource(CAcWindowSource& inner) : inner_(inner) {}
    u64 GetSize() const override { return inner_.GetSize(); }
    void SeekTo(u64 pos) override
    {
        // The inner source chooses the window during its seek, so start and length are read only
        // afterwards. Seeks that leave the same window in place are recorded once.
        inner_.SeekTo(pos);
        const std::pair<u64, u64> w{inner_.GetWindowStart(), inner_.GetWindowLength()};
        if (windows.empty() || windows.back() != w)
            windows.push_back(w);
    }
    u64 GetWindowStart() const override { return inner_.GetWindowStart(); }
    u64 GetWindowLength() const override { return inner_.GetWindowLength(); }
    const u8* GetWindowData() const override { return inner_.GetWindowData(); }

    std::vector<std::pair<u64, u64>> windows;

private:
    CAcWindowSource& inner_;
};

class BigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, hence the writable pointer into dir_.
        // An empty TMPDIR counts as unset.
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pattern-window-XXXXXX";
        ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
        path_ = dir_ + "/object";
    }
    void TearDown() override
    {
        // The file must go first, because rmdir removes only an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& data)
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    // Both the scan driver's path (Test) and the recorded window walk; they
    // must agree.
    Result Scan(const CVirusTestAC& ac, u8 kind, std::vector<std::pair<u64, u64>>* windows)
    {
        CGenericFile f(path_.c_str(), false, false, false);
        // EXPECT is used throughout because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_EQ(f.GetLastError(), 0u);
        EXPECT_TRUE(f.Map());
        // A file mapped as a whole would have no window ends to cross, and the tests built on this
        // would prove nothing.
        EXPECT_FALSE(f.IsWholeMapped());
        Result r;
        f.SeekTo(0);
        r.found = ac.Test(&f, f.GetSize(), kind, &r.index, &r.inSet2);
        CAcFileWindow fw(&f);
        RecordingSource rec(fw);
        const Result again = Windowed(ac, rec, 0, f.GetSize(), kind);
        EXPECT_EQ(again, r);
        if (windows)
            *windows = rec.windows;
        return r;
    }

    std::string dir_, path_;
};

TEST_F(BigFile, MatchesAcrossEveryWindowEndOfTwentyMegabytes)
{
    const std::string N10(10, '\x90');
    const std::string long2 = "LONG-EXACT-" + std::string(120, 'x') + "-END";  // 135 bytes
    const std::string wild1 = "WILD" + std::string(60, 'w') + "??" + std::string(60, 'v') + "?!";
    Automata a({P(wild1, "wild"), P("NOPS" + std::string(50, 'n') + "STOP", "nops"), P("LATE?one", "late")},
               {P(long2, "long"), P("SHORT-ONE", "short")});
    ASSERT_EQ(a.rc, 0u);

    std::mt19937 rng(99);
    std::string data(20u << 20, '\0');
    for (char& ch : data)
        ch = static_cast<char>(rng());
    Write(data);
    std::vector<std::pair<u64, u64>> windows;
    // The unplanted file serves twice: it shows that the random bytes hold no match, so later hits
    // come from the plants, and it yields the window ends to plant across.
    ASSERT_FALSE(Scan(a.ac, 0x03, &windows).found);
    // The window ends inside the object.
    std::vector<u64> ends;
    for (const auto& w : windows)
        if (w.first + w.second < data.size())
            ends.push_back(w.first + w.second);
    ASSERT_GE(ends.size(), 2u) << "a 20 MiB object spans at least three windows";

    const std::string wildText = "WILD" + std::string(60, 'w') + "ab" + std::string(60, 'v') + "c!";
    // The text is 70 bytes long, with the first run at offsets 29..38. Split 40 puts the window
    // end one 'n' behind that run, and split 34 puts it in the middle, after five of the ten 0x90.
    const std::string nopText = "NOPS" + std::string(25, 'n') + N10 + std::string(25, 'n') + "\x90\x90STOP";
    struct Plant {
        const char* what;
        std::string text;
        size_t split;  // bytes before the window end
        std::string want;
    } plants[] = {
        {"exact, early split", long2, 5, "2:long"},
        {"exact, late split", long2, 130, "2:long"},
        {"wildcards", wildText, 64, "1:wild"},
        {"runs of 0x90", nopText, 40, "1:nops"},
        {"runs of 0x90 at the end itself", nopText, 34, "1:nops"},
    };
    for (size_t e = 0; e < ends.size(); ++e) {
        for (const Plant& pl : plants) {
            SCOPED_TRACE(testing::Message() << pl.what << " across end " << ends[e]);
            std::string planted = data;
            // Each plant goes into a fresh copy of the data, so no earlier plant can answer for
            // it. For the wildcard text, split 64 is 4 + 60, which makes the two wildcard bytes
            // the first ones after the window end.
            planted.replace(ends[e] - pl.split, pl.text.size(), pl.text);
            Write(planted);
            std::vector<std::pair<u64, u64>> seen;
            const Result r = Scan(a.ac, 0x03, &seen);
            ASSERT_TRUE(r.found);
            EXPECT_EQ(r.inSet2 ? "2:" + a.Name2(r.index) : "1:" + a.Name1(r.index), pl.want);
            EXPECT_EQ(r, Unfiltered(a.ac, planted, 0, planted.size(), 0x03));
            // The premise: a window really ended inside the planted match.
            bool crossed = false;
            // Uses the windows recorded in this scan, not those of the unplanted file. The end
            // must lie strictly inside the match: for split 5 of the 135-byte text, 5 bytes come
            // before it and 130 after.
            for (const auto& w : seen)
                crossed |= w.first + w.second > ends[e] - pl.split &&
                           w.first + w.second < ends[e] - pl.split + pl.text.size();
            EXPECT_TRUE(crossed);
        }
    }

    // Set 1 matches across every end at once: the last one is reported;
    // a set-2 match anywhere wins over them.
    std::string all = data;
    for (u64 end : ends)
        all.replace(end - 64, wildText.size(), wildText);
    // The wildcard text ends 64 bytes after the window end, so this plant at 1000 does not touch
    // it and is the last set 1 match in the file.
    all.replace(ends.back() + 1000, 8, "LATE.one");
    Write(all);
    Result r = Scan(a.ac, 0x03, nullptr);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.inSet2, 0);
    EXPECT_EQ(a.Name1(r.index), "late");
    EXPECT_EQ(r, Unfiltered(a.ac, all, 0, all.size(), 0x03));
    // This overwrites part of the first wildcard plant, but the ones at later ends and "LATE.one"
    // remain, so set 2 has to win against set 1 matches that are still there.
    all.replace(ends.front() - 5, long2.size(), long2);
    Write(all);
    r = Scan(a.ac, 0x03, nullptr);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.inSet2, 1);
    EXPECT_EQ(a.Name2(r.index), "long");
}

}  // namespace
