// The engine's pattern scans against a frozen reference copy of the
// matchers (pattern_reference.h) on many generated pattern sets and inputs:
// set 2 alone, set 1 alone and the whole test through the window walk must
// give the same answer, the same pattern index and the same set, in the
// building process and at a second address. Set 2 is also checked against
// the match list of pyahocorasick.
//
// VELTO_DIFF_SEED changes the seed of every family (the default is fixed),
// VELTO_DIFF_SCALE multiplies the number of sets generated.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pattern_ac.h"
#include "pattern_fixture.h"
#include "pattern_reference.h"

using namespace pattern_test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

const u8 kKinds[] = {0x20, 0x98, 0x84, 0x01, 0x02, 0x03};
const u8 kMasks[] = {0x01, 0x02, 0x03, 0x04, 0x08, 0x10, 0x40, 0x80, 0x81, 0x82, 0x84, 0x88, 0x90, 0x06, 0x24};
const int kNop = 0x90;
const int kDd = 0xDD;

using Rng = std::mt19937;
u32 Below(Rng& r, u32 n) { return n ? static_cast<u32>(r() % n) : 0; }
int Between(Rng& r, int lo, int hi) { return lo + static_cast<int>(Below(r, static_cast<u32>(hi - lo + 1))); }
bool Chance(Rng& r, int percent) { return static_cast<int>(Below(r, 100)) < percent; }

// One family of generated pattern sets and inputs.
struct Family {
    const char* name;
    u32 seed;
    int sets;
    int n1lo, n1hi, n2lo, n2hi;
    int lenLo, lenHi;
    int alphabet;    // 0: every byte value; else that many random byte values
    int nopPct;      // share of pattern and data bytes that are 0x90; with it, 4 in 10 set-1
                     // patterns also get a run of 1 to 12 of them
    int wildPct;     // share of set-1 patterns with wildcards
    int derivePct;   // share of patterns made from an earlier one
    int kindPct;     // share of patterns with a kind mask other than 0x03
    bool wildForms;  // one set-1 pattern per wildcard index, and literal 0xDD at indexes 0 and 1
    bool strict2;    // set 2 holds no pattern of fewer than 3 bytes, and none inside another
    int inputs;      // inputs per set
    int dataLo, dataHi;
};

// clang-format off
const Family kFamilies[] = {
    // name                seed sets  n1       n2         len     alph nop wild der kind forms  strict inputs data
    {"RandomLong",         101, 8,    30, 120, 200, 1500, 16, 40, 0,   1,  30,  5,  30, false, true,  36,    0, 4096},
    {"ShortPatterns",      202, 80,   1, 20,   0, 20,     1, 4,   4,   0,  50,  30, 50, false, false, 24,    0, 300},
    {"ExactOverlaps",      303, 80,   1, 4,    5, 40,     3, 10,  4,   0,  0,   0,  40, false, true,  24,    0, 400},
    {"WildcardForms",      404, 24,   0, 8,    0, 10,     3, 10,  3,   5,  100, 20, 30, true,  false, 30,    0, 300},
    {"NopRuns",            505, 60,   1, 20,   0, 20,     3, 12,  4,   35, 60,  20, 30, false, false, 24,    0, 400},
    {"PrefixesAndInfixes", 606, 60,   1, 30,   0, 30,     3, 16,  5,   3,  30,  70, 60, false, false, 24,    0, 400},
};
// clang-format on

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The byte a pattern entry stands for in a record: a wildcard is stored as
// 0xDD (in set 2 it is that byte).
u8 Stored(int b) { return b == kWild ? AC_WILDCARD : static_cast<u8>(b); }

std::string Literal(const std::vector<int>& bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(Stored(b));
    return s;
}

struct Generated {
    std::vector<Pat> set1, set2;
    std::vector<u8> alphabet;
};

int AlphabetByte(Rng& r, const Family& f, const Generated& g)
{
    if (f.nopPct && Chance(r, f.nopPct))
        return kNop;
    return g.alphabet.empty() ? static_cast<int>(Below(r, 256)) : g.alphabet[Below(r, g.alphabet.size())];
}

bool Inside(const std::string& a, const std::string& b) { return a.size() <= b.size() && b.find(a) != b.npos; }

// A pattern made from an earlier one: a prefix, a suffix, an infix, an
// extension, one byte changed, or the same bytes (with another kind).
std::vector<int> Derive(Rng& r, const Family& f, const Generated& g, const std::vector<int>& q)
{
    const int n = static_cast<int>(q.size());
    std::vector<int> p;
    switch (Below(r, 6)) {
    case 0:
        p.assign(q.begin(), q.begin() + Between(r, 1, n));
        break;
    case 1:
        p.assign(q.begin() + Between(r, 0, n - 1), q.end());
        break;
    case 2: {
        const int from = Between(r, 0, n - 1);
        p.assign(q.begin() + from, q.begin() + Between(r, from + 1, n));
        break;
    }
    case 3:
        p = q;
        for (int k = Between(r, 1, 6); k > 0; --k)
            p.push_back(AlphabetByte(r, f, g));
        break;
    case 4:
        p = q;
        p[Below(r, n)] = AlphabetByte(r, f, g);
        break;
    default:
        p = q;
        break;
    }
    return p;
}

void AddWildcards(Rng& r, std::vector<int>& p)
{
    if (p.size() < 3)
        return;
    for (int k = Between(r, 1, std::min<int>(4, static_cast<int>(p.size()) - 2)); k > 0; --k)
        p[2 + Below(r, static_cast<u32>(p.size() - 2))] = kWild;
}

Generated MakeSet(Rng& r, const Family& f)
{
    Generated g;
    if (f.alphabet) {
        std::set<u8> seen;
        const int want = Between(r, std::max(2, f.alphabet - 2), f.alphabet + 2);
        while (static_cast<int>(seen.size()) < want)
            seen.insert(static_cast<u8>(Below(r, 256)));
        g.alphabet.assign(seen.begin(), seen.end());
        if (Chance(r, 30))
            g.alphabet.push_back(kDd);
    }
    std::vector<std::vector<int>> made;
    auto kind = [&]() { return Chance(r, f.kindPct) ? kMasks[Below(r, sizeof kMasks)] : static_cast<u8>(0x03); };
    auto fresh = [&]() {
        std::vector<int> p(static_cast<size_t>(Between(r, f.lenLo, f.lenHi)));
        for (int& b : p)
            b = AlphabetByte(r, f, g);
        return p;
    };
    auto body = [&]() {
        return !made.empty() && Chance(r, f.derivePct) ? Derive(r, f, g, made[Below(r, made.size())]) : fresh();
    };

    if (f.wildForms) {
        // Every index a wildcard may take, runs of wildcards, and the label
        // at indexes 0 and 1 where it is an ordinary byte.
        for (int len = 3; len <= 10; ++len) {
            for (int at = 2; at < len; ++at) {
                std::vector<int> p = fresh();
                p.resize(static_cast<size_t>(len), AlphabetByte(r, f, g));
                p[static_cast<size_t>(at)] = kWild;
                made.push_back(p);
            }
            std::vector<int> run = fresh();
            run.resize(static_cast<size_t>(len), AlphabetByte(r, f, g));
            std::fill(run.begin() + 2, run.end(), kWild);
            made.push_back(run);
        }
        // Runs of wildcards between literal bytes, as long as a clamped run
        // of 0x90 and longer.
        for (int k = 1; k <= 12; ++k) {
            std::vector<int> p = fresh();
            p.resize(2);
            p.insert(p.end(), static_cast<size_t>(k), kWild);
            p.push_back(AlphabetByte(r, f, g));
            p.push_back(AlphabetByte(r, f, g));
            made.push_back(p);
        }
        for (int at = 0; at < 2; ++at) {
            std::vector<int> p = fresh();
            p.resize(4, AlphabetByte(r, f, g));
            p[static_cast<size_t>(at)] = kDd;
            made.push_back(p);
        }
        for (const auto& p : made)
            g.set1.push_back(Pat{kind(), 0, p, ""});
    }
    const int n1 = Between(r, f.n1lo, f.n1hi) + (g.set1.empty() && f.n1lo == 0 ? 1 : 0);
    for (int i = 0; i < n1; ++i) {
        std::vector<int> p = body();
        if (Chance(r, f.wildPct))
            AddWildcards(r, p);
        // A run of 0x90 inside the pattern, up to and past the clamp.
        if (f.nopPct && p.size() >= 2 && Chance(r, 40))
            p.insert(p.begin() + Between(r, 1, static_cast<int>(p.size()) - 1),
                     static_cast<size_t>(Between(r, 1, 12)), kNop);
        made.push_back(p);
        g.set1.push_back(Pat{kind(), 0, p, ""});
    }
    const int n2 = Between(r, f.n2lo, f.n2hi);
    std::vector<std::string> literal2;
    for (int i = 0, tries = 0; i < n2 && tries < n2 * 20; ++tries) {
        std::vector<int> p = body();
        if (f.strict2) {
            const std::string s = Literal(p);
            if (s.size() < 3 || std::any_of(literal2.begin(), literal2.end(),
                                            [&](const std::string& o) { return Inside(s, o) || Inside(o, s); }))
                continue;
            literal2.push_back(s);
        }
        made.push_back(p);
        g.set2.push_back(Pat{kind(), 0, p, ""});
        ++i;
    }
    // Set 1 keeps each first byte in one run, in the order first met.
    std::stable_sort(g.set1.begin(), g.set1.end(),
                     [](const Pat& a, const Pat& b) { return Stored(a.bytes[0]) < Stored(b.bytes[0]); });
    for (size_t i = 0; i < g.set1.size(); ++i)
        g.set1[i].name = "one" + std::to_string(i);
    for (size_t i = 0; i < g.set2.size(); ++i)
        g.set2[i].name = "two" + std::to_string(i);
    return g;
}

// The bytes of a planted pattern: wildcards filled with a random byte, 0x90,
// 0xDD or an alphabet byte; then left whole, changed in one byte, cut
// short, or given runs of 0x90 inside it.
std::string Plant(Rng& r, const Family& f, const Generated& g, const Pat& p)
{
    std::string s;
    const u32 fill = Below(r, 4);
    for (int b : p.bytes) {
        if (b != kWild) {
            s += static_cast<char>(b);
            continue;
        }
        const int v = fill == 0   ? static_cast<int>(Below(r, 256))
                      : fill == 1 ? kNop
                      : fill == 2 ? kDd
                                  : AlphabetByte(r, f, g);
        s += static_cast<char>(v);
    }
    const u32 how = Below(r, 20);
    if (how < 10 || s.size() < 2)
        return s;
    if (how < 13) {
        s[Below(r, static_cast<u32>(s.size()))] =
            static_cast<char>(AlphabetByte(r, f, g) ^ (Chance(r, 50) ? 1 : 0));
    } else if (how < 16) {
        s.resize(Below(r, static_cast<u32>(s.size())));
    } else {
        for (int k = Between(r, 1, 3); k > 0; --k) {
            const size_t at = 1 + Below(r, static_cast<u32>(s.size() - 1));
            const size_t run =
                Chance(r, 70) ? static_cast<size_t>(Between(r, 1, 9)) : static_cast<size_t>(Between(r, 10, 40));
            s.insert(at, run, static_cast<char>(kNop));
        }
    }
    return s;
}

std::string MakeInput(Rng& r, const Family& f, const Generated& g)
{
    const u32 size = static_cast<u32>(Between(r, f.dataLo, f.dataHi));
    std::string d(size, '\0');
    const u32 background = Below(r, 4);
    for (char& c : d) {
        switch (background) {
        case 0:
            c = static_cast<char>(Below(r, 256));
            break;
        case 1:
            c = static_cast<char>(AlphabetByte(r, f, g));
            break;
        case 2:
            c = static_cast<char>(Chance(r, 50) ? kNop : AlphabetByte(r, f, g));
            break;
        default:
            c = static_cast<char>(Chance(r, 90) ? 0 : Below(r, 256));
            break;
        }
    }
    size_t lastAt = 0, lastLen = 0;
    for (int k = static_cast<int>(Below(r, 6)); k > 0; --k) {
        const bool one = g.set2.empty() || (!g.set1.empty() && Chance(r, 50));
        const Pat& p = one ? g.set1[Below(r, g.set1.size())] : g.set2[Below(r, g.set2.size())];
        const std::string s = Plant(r, f, g, p);
        size_t at = 0;
        const u32 where = Below(r, 10);
        if (where == 0) {
            at = 0;  // at the start
        } else if (where == 1) {
            at = d.size() >= s.size() ? d.size() - s.size() : 0;  // ending on the last byte
        } else if (where == 2) {
            at = d.size() - std::min(d.size(), s.size() / 2);  // cut by the end
        } else if (where <= 4 && lastLen) {
            at = lastAt + 1 + Below(r, static_cast<u32>(lastLen));  // overlapping the last one
        } else {
            at = Below(r, static_cast<u32>(d.size() + 1));
        }
        at = std::min(at, d.size());
        const size_t keep = where == 2 ? d.size() : std::max(d.size(), at + s.size());
        d.resize(std::max(d.size(), at + s.size()));
        d.replace(at, s.size(), s);
        d.resize(keep);
        lastAt = at;
        lastLen = s.size();
    }
    return d;
}

u32 Seed(const Family& f)
{
    const char* s = getenv("VELTO_DIFF_SEED");
    return s ? f.seed ^ static_cast<u32>(strtoul(s, nullptr, 0)) * 0x9E3779B1u : f.seed;
}

int Sets(const Family& f)
{
    const char* s = getenv("VELTO_DIFF_SCALE");
    const int scale = s ? std::max(1, atoi(s)) : 1;
    return f.sets * scale;
}

std::string Hex(const std::string& d, size_t limit = 2048)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < d.size() && i < limit; ++i) {
        out += digits[static_cast<u8>(d[i]) >> 4];
        out += digits[static_cast<u8>(d[i]) & 15];
    }
    if (d.size() > limit)
        out += "...";
    return out;
}

std::string Describe(const Generated& g)
{
    std::ostringstream o;
    for (const Pat& p : g.set1)
        o << "  set1 " << std::hex << int(p.kind) << " " << Hex(Literal(p.bytes)) << "\n";
    for (const Pat& p : g.set2)
        o << "  set2 " << std::hex << int(p.kind) << " " << Hex(Literal(p.bytes)) << "\n";
    return o.str();
}

struct Answer {
    bool found = false;
    u16 index = 0xFFFF;
    u8 inSet2 = 9;
    bool operator==(const Answer& o) const
    {
        return found == o.found && (!found || (index == o.index && inSet2 == o.inSet2));
    }
};

std::ostream& operator<<(std::ostream& o, const Answer& a)
{
    if (!a.found)
        return o << "none";
    return o << (a.inSet2 ? "set 2 #" : "set 1 #") << a.index;
}

// One generated set with its automata in the building process and attached
// at a second address.
struct Case {
    Generated g;
    std::unique_ptr<Automata> a;
    CVirusTestAC attached;
    bool Ready(std::string* why)
    {
        a.reset(new Automata(g.set1, g.set2));
        if (a->rc != 0) {
            *why = "the build answered " + std::to_string(a->rc);
            return false;
        }
        u8* second = a->memory().Map(true);
        if (!second || attached.AttachTo(second, a->memory().size()) != 0) {
            *why = "the second attach failed";
            return false;
        }
        attached.SetInfoTables(a->records1().data(), static_cast<u32>(a->records1().size()), a->records2().data(),
                               static_cast<u32>(a->records2().size()));
        return true;
    }
};

struct Tally {
    u64 sets = 0, patterns = 0, inputs = 0, bytes = 0, comparisons = 0, finds = 0, failures = 0;
};

class PatternDifferential : public ::testing::TestWithParam<Family> {};

// Every scan of the engine, over the whole input and over an area inside
// it, against the reference on the same automata.
TEST_P(PatternDifferential, EngineAgreesWithTheReference)
{
    const Family& f = GetParam();
    Rng r(Seed(f));
    Tally t;
    for (int s = 0; s < Sets(f) && t.failures < 10; ++s) {
        Case c;
        c.g = MakeSet(r, f);
        std::string why;
        ASSERT_TRUE(c.Ready(&why)) << why << " for set " << s << ":\n" << Describe(c.g);
        ++t.sets;
        t.patterns += c.g.set1.size() + c.g.set2.size();
        for (int i = 0; i < f.inputs && t.failures < 10; ++i) {
            const std::string data = MakeInput(r, f, c.g);
            ++t.inputs;
            t.bytes += data.size();
            // A whole-input area, and an area inside it.
            u64 start = 0, length = data.size();
            if (!data.empty() && Chance(r, 50)) {
                start = Below(r, static_cast<u32>(data.size() + 1));
                length = Below(r, static_cast<u32>(data.size() - start + 1));
            }
            const u8* p = reinterpret_cast<const u8*>(data.data());
            const u32 n = static_cast<u32>(data.size());
            for (u8 kind : kKinds) {
                Answer want2, want1, wantAll, wantArea;
                want2.inSet2 = 1;
                want1.inSet2 = 0;
                want2.found = pattern_reference::ScanSet2(c.a->ac, p, n, kind, &want2.index);
                want1.found = pattern_reference::ScanSet1(c.a->ac, p, n, kind, &want1.index);
                wantAll.found = pattern_reference::Test(c.a->ac, p, n, kind, &wantAll.index, &wantAll.inSet2);
                wantArea.found = pattern_reference::Test(c.a->ac, p + start, static_cast<u32>(length), kind,
                                                         &wantArea.index, &wantArea.inSet2);
                t.finds += wantAll.found;
                const CVirusTestAC* const instances[] = {&c.a->ac, &c.attached};
                for (const CVirusTestAC* ac : instances) {
                    const char* where = ac == &c.a->ac ? "builder" : "second address";
                    Answer got2, got1, gotAll, gotArea;
                    got2.inSet2 = 1;
                    got1.inSet2 = 0;
                    got2.found = ac->ScanSet2(p, n, kind, &got2.index);
                    got1.found = ac->ScanSet1(p, n, kind, &got1.index);
                    // One window over the whole input, as for an object in
                    // whole-object mode.
                    BufferWindow whole(data, u64(1) << 40, data.size() + 1);
                    gotAll.found = ac->TestWindows(whole, 0, data.size(), kind, &gotAll.index, &gotAll.inSet2);
                    BufferWindow area(data, u64(1) << 40, data.size() + 1);
                    gotArea.found = ac->TestWindows(area, start, length, kind, &gotArea.index, &gotArea.inSet2);
                    t.comparisons += 4;
                    const struct {
                        const char* scan;
                        const Answer& got;
                        const Answer& want;
                    } checks[] = {{"set 2", got2, want2},
                                  {"set 1", got1, want1},
                                  {"whole test", gotAll, wantAll},
                                  {"test of an area", gotArea, wantArea}};
                    for (const auto& k : checks) {
                        if (k.got == k.want)
                            continue;
                        ++t.failures;
                        ADD_FAILURE() << f.name << " set " << s << " input " << i << " (" << where << "), "
                                      << k.scan << ", kind " << std::hex << int(kind) << std::dec << ": engine "
                                      << k.got << ", reference " << k.want << "\n  area " << start << "+" << length
                                      << "\n  data " << Hex(data) << "\n"
                                      << Describe(c.g);
                    }
                }
            }
        }
    }
    printf("%s: compared %llu inputs (%llu bytes) over %llu sets of %llu patterns: %llu comparisons, %llu "
           "answers with a find\n",
           f.name, static_cast<unsigned long long>(t.inputs), static_cast<unsigned long long>(t.bytes),
           static_cast<unsigned long long>(t.sets), static_cast<unsigned long long>(t.patterns),
           static_cast<unsigned long long>(t.comparisons), static_cast<unsigned long long>(t.finds));
    RecordProperty("inputs", std::to_string(t.inputs));
    RecordProperty("patterns", std::to_string(t.patterns));
    RecordProperty("comparisons", std::to_string(t.comparisons));
    // A generator that stopped planting would make every answer "none".
    EXPECT_GT(t.finds, t.inputs * sizeof kKinds / 10) << "too few inputs with a find to compare anything";
}

// --- Set 2 against pyahocorasick ----------------------------------------------------------

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The pattern of a set-2 record, as the automaton holds it.
std::string RecordBytes(const u8* rec)
{
    std::string s;
    for (u32 k = 0; k < AcRecordLength(rec); ++k)
        s += static_cast<char>(AcUnshift(AcRecordPattern(rec)[k]));
    return s;
}

// Set 2 reports the accepted match that ends first. Where no pattern of the
// set has fewer than 3 bytes and none lies inside another, two matches never
// end at the same byte, and that rule names exactly one record; the test
// holds the engine to it. In other sets the matcher misses a pattern that
// ends inside a longer partial match (and patterns of 2 bytes or fewer), so
// there the rule is weaker: a record reported really occurs in the input and
// is accepted, and an input without an accepted occurrence reports none.
TEST_P(PatternDifferential, SetTwoAgreesWithAhoCorasick)
{
    const Family& f = GetParam();
    Rng r(Seed(f));
    struct Held {
        std::unique_ptr<Case> c;
        std::vector<std::string> inputs;
    };
    std::vector<Held> held;
    char dir[] = "/tmp/pattern-diff-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in.txt", out = std::string(dir) + "/out.txt";
    {
        std::ofstream w(in);
        for (int s = 0; s < Sets(f); ++s) {
            Held h;
            h.c.reset(new Case);
            h.c->g = MakeSet(r, f);
            std::string why;
            ASSERT_TRUE(h.c->Ready(&why)) << why;
            w << "S\n";
            for (const u8* rec : h.c->a->records2())
                w << "P " << Hex(RecordBytes(rec), 1u << 20) << "\n";
            for (int i = 0; i < f.inputs; ++i) {
                h.inputs.push_back(MakeInput(r, f, h.c->g));
                w << "D " << Hex(h.inputs.back(), 1u << 30) << "\n";
            }
            held.push_back(std::move(h));
        }
    }
    const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/tools/ahocorasick_matches.py";
    const int rc = system((Python() + " '" + script + "' '" + in + "' '" + out + "' >/dev/null 2>&1").c_str());
    std::ifstream results(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(results, line);)
        lines.push_back(line);
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77)
        GTEST_SKIP() << "python3-ahocorasick is not installed";
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "ahocorasick_matches.py failed";

    size_t line = 0;
    u64 inputs = 0, patterns = 0, strictChecks = 0, weakChecks = 0, finds = 0;
    int failures = 0;
    for (size_t s = 0; s < held.size() && failures < 10; ++s) {
        const Case& c = *held[s].c;
        const auto& recs = c.a->records2();
        patterns += recs.size();
        for (size_t i = 0; i < held[s].inputs.size(); ++i, ++line) {
            ASSERT_LT(line, lines.size()) << "too few result lines";
            const std::string& data = held[s].inputs[i];
            ++inputs;
            // (end, record) of every occurrence.
            std::vector<std::pair<u64, u32>> hits;
            std::istringstream words(lines[line]);
            std::string word;
            words >> word;
            ASSERT_EQ(word, "M");
            while (words >> word) {
                const size_t colon = word.find(':');
                hits.push_back(
                    {std::stoull(word.substr(0, colon)), static_cast<u32>(std::stoul(word.substr(colon + 1)))});
            }
            for (u8 kind : kKinds) {
                u16 index = 0xFFFF;
                const bool found = c.a->ac.ScanSet2(reinterpret_cast<const u8*>(data.data()),
                                                    static_cast<u32>(data.size()), kind, &index);
                finds += found;
                std::vector<std::pair<u64, u32>> accepted;
                for (const auto& h : hits)
                    if (h.second < recs.size() && pattern_reference::Accept(kind, AcRecordKind(recs[h.second])))
                        accepted.push_back(h);
                std::sort(accepted.begin(), accepted.end());
                std::ostringstream why;
                if (f.strict2) {
                    ++strictChecks;
                    if (accepted.size() >= 2 && accepted[0].first == accepted[1].first) {
                        why << "two accepted matches end at " << accepted[0].first << ": the set breaks the rule";
                    } else if (found != !accepted.empty() || (found && index != accepted[0].second)) {
                        why << "engine " << (found ? "#" + std::to_string(index) : std::string("none"))
                            << ", first accepted match by end "
                            << (accepted.empty() ? std::string("none") : "#" + std::to_string(accepted[0].second));
                    }
                } else {
                    ++weakChecks;
                    if (found && std::none_of(accepted.begin(), accepted.end(),
                                              [&](const std::pair<u64, u32>& h) { return h.second == index; }))
                        why << "engine #" << index << ", which is not an accepted occurrence";
                }
                if (!why.str().empty()) {
                    ++failures;
                    ADD_FAILURE() << f.name << " set " << s << " input " << i << ", kind " << std::hex << int(kind)
                                  << std::dec << ": " << why.str() << "\n  data " << Hex(data) << "\n"
                                  << Describe(c.g);
                }
            }
        }
    }
    printf(
        "%s: set 2 of %llu inputs over %llu patterns against pyahocorasick: %llu by the first-by-end rule, %llu "
        "by occurrence, %llu finds\n",
        f.name, static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(patterns),
        static_cast<unsigned long long>(strictChecks), static_cast<unsigned long long>(weakChecks),
        static_cast<unsigned long long>(finds));
}

INSTANTIATE_TEST_SUITE_P(Families, PatternDifferential, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
