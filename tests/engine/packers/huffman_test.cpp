// Canonical Huffman tables: MakeTable (MSB-first, with its tree) and
// HuftBuild (LSB-first, with sub-tables), on hand-made and random length
// sets, valid and not. What the tables decode is checked against
// huffman_ref.py beside this file, a decoder written from the definition of
// canonical codes without tables (skipped, saying so, without python3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bits_lsb.h"
#include "bits_msb.h"
#include "huffman.h"

namespace {

typedef std::vector<u8> Bytes;

// VELTO_SOURCE_DIR must be a string literal from the build: it is joined to the path by literal
// concatenation.
const char* const kReference = VELTO_SOURCE_DIR "/tests/engine/packers/huffman_ref.py";

bool HavePython()
{
    // Zero needs both a shell that ran and a python3 that exited cleanly; any other status makes
    // the callers skip.
    return std::system("python3 -c 'import sys' >/dev/null 2>&1") == 0;
}

std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    // An empty field would leave two spaces side by side in the request line, so no data is sent
    // as one zero byte.
    return s.empty() ? "00" : s;
}

// One question to the reference. The index into lengths is the symbol and 0 means that it has no
// code; data and count matter just for a valid set, since an invalid one is compared by kind
// alone.
struct RefCase {
    const char* order;
    std::vector<u8> lengths;
    Bytes data;
    u32 count;
};

// The reference's answer for each case: its kind, then the symbols.
std::vector<std::vector<std::string>> RunReference(const std::vector<RefCase>& cases)
{
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char in[] = "/tmp/huffman_ref_in.XXXXXX";
    const int fd = mkstemp(in);
    // Failures here, in the write or in the script all give an empty or short result; the callers
    // compare its size with the number of cases before they index it.
    if (fd < 0)
        return {};
    std::string text;
    for (const RefCase& c : cases) {
        // One line per case: {1, 2, 2} with data B4 00 and count 6 becomes "msb 1,2,2 b400 6".
        text += c.order;
        text += ' ';
        for (size_t i = 0; i < c.lengths.size(); ++i)
            text += (i ? "," : "") + std::to_string(c.lengths[i]);
        text += ' ' + Hex(c.data) + ' ' + std::to_string(c.count) + '\n';
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::vector<std::vector<std::string>> out;
    if (written) {
        const std::string cmd = std::string("python3 '") + kReference + "' < '" + in + "'";
        FILE* f = popen(cmd.c_str(), "r");
        if (f) {
            std::string all;
            char buf[65536];
            size_t n;
            // The pipe is drained to its end before pclose, which then waits for the script and
            // gives its status.
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                all.append(buf, n);
            // Output is parsed only after a zero exit status, so answers from a script that broke
            // off halfway are dropped whole.
            if (pclose(f) == 0) {
                std::istringstream lines(all);
                std::string line;
                while (std::getline(lines, line)) {
                    std::istringstream words(line);
                    std::vector<std::string> w;
                    std::string word;
                    while (words >> word)
                        w.push_back(word);
                    out.push_back(w);
                }
            }
        }
    }
    unlink(in);
    return out;
}

// These words must match the first word of the reference's answer, as the tests compare the two as
// strings.
const char* KindOf(MakeTableResult r)
{
    switch (r) {
    case MAKE_TABLE_OK:
        return "ok";
    case MAKE_TABLE_BAD_LENGTH:
        return "badlength";
    case MAKE_TABLE_INCOMPLETE:
        return "incomplete";
    case MAKE_TABLE_OVERSUBSCRIBED:
        return "oversubscribed";
    default:
        return "badargument";
    }
}

const char* KindOf(HuftResult r)
{
    switch (r) {
    case HUFT_COMPLETE:
        return "ok";
    case HUFT_INCOMPLETE:
        return "incomplete";
    case HUFT_OVERSUBSCRIBED:
        return "oversubscribed";  // HuftBuild also gives it for a length above 16
    default:
        return "other";
    }
}

// A random complete code: leaves split at random until there are `symbols`
// of them, no deeper than maxLen, given to random symbols of n.
std::vector<u8> RandomComplete(std::mt19937& rng, u32 n, u32 symbols, u32 maxLen)
{
    // One leaf at depth 0 owns the whole code space. If symbols is 1 nothing is split, and the
    // result is a list of zeros: a set without codes, not a complete one.
    std::vector<u8> depths{0};
    while (depths.size() < symbols) {
        const size_t i = rng() % depths.size();
        // A leaf at the limit cannot be split, so another is drawn. Once all are at the limit the
        // loop has to stop or it would spin forever: with maxLen 3 it ends at 8 leaves, even if
        // more were asked for.
        if (depths[i] >= maxLen) {
            bool any = false;
            for (u8 d : depths)
                any |= d < maxLen;
            if (!any)
                break;
            continue;
        }
        // A leaf of depth d becomes two of depth d + 1, which keeps the sum of 2^-depth at 1: {0},
        // then {1, 1}, then perhaps {2, 1, 2}, which is 1/4 + 1/2 + 1/4.
        ++depths[i];
        depths.push_back(depths[i]);
    }
    std::vector<u8> lengths(n, 0);
    std::vector<u32> order(n);
    for (u32 i = 0; i < n; ++i)
        order[i] = i;
    // The standard does not fix how std::shuffle draws from rng, so one seed may give other sets
    // with another standard library.
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < depths.size() && i < n; ++i)
        lengths[order[i]] = depths[i];
    return lengths;
}

Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (u8& c : b)
        c = static_cast<u8>(rng());
    return b;
}

// MakeTable's table and tree, sized for n symbols.
struct MsbTables {
    // Symbols take the numbers 0 to n - 1 and tree nodes go on from n, so left and right are
    // indexed by node number and need room for both ranges.
    explicit MsbTables(u32 n, u32 tableBits) : table(1u << tableBits), left(2 * n + 1), right(2 * n + 1) {}
    std::vector<u16> table;
    std::vector<u16> left;
    std::vector<u16> right;
};

// tableBits must be the width that t was built with. Decoding starts at the first bit of data and
// returns count values in any case, so a wrong table shows up as wrong symbols, not as a short
// list.
std::vector<u32> DecodeMsb(const std::vector<u8>& lengths, u32 tableBits, const MsbTables& t, const Bytes& data,
                           u32 count)
{
    MemoryByteReader reader(data.data(), data.size());
    MsbBitReader in;
    in.Reset(&reader, 0, data.size());
    std::vector<u32> out;
    const u32 n = static_cast<u32>(lengths.size());
    for (u32 i = 0; i < count; ++i)
        out.push_back(MsbDecodeSymbol(in, n, lengths.data(), tableBits, t.table.data(), t.left.data(),
                                      t.right.data()));
    return out;
}

// Follows the tables by hand, one link deep. It stops early on missing input or an unexpected
// entry, and the shorter list then differs from the reference's.
std::vector<u32> DecodeLsb(const HuftEntry* t, u32 bits, const Bytes& data, u32 count)
{
    MemoryByteReader reader(data.data(), data.size());
    LsbBitReader in;
    in.Reset(&reader, 0);
    std::vector<u32> out;
    for (u32 i = 0; i < count; ++i) {
        // A full root index is asked for even if the next code is shorter. The callers' 64 bytes
        // leave room for that: 24 symbols of at most 16 bits take 384 of 512 bits.
        if (!in.Need(bits))
            break;
        HuftEntry e = t[in.Bits() & ((1u << bits) - 1)];
        // A link's low six op bits give the width of the sub-table and val its offset from t. The
        // link's own bits are dropped first, so the second index starts at the next unread bit and
        // the second entry's count covers just the rest of the code.
        if (e.op & HUFT_LINK) {
            in.Drop(e.bits);
            const u32 sub = e.op & 0x3F;
            if (!in.Need(sub))
                break;
            e = t[e.val + (in.Bits() & ((1u << sub) - 1))];
        }
        // An end entry counts as a symbol here, with its number in val, because the reference
        // knows no special symbols.
        if (e.op != HUFT_LITERAL && e.op != HUFT_END)
            break;
        in.Drop(e.bits);
        out.push_back(e.val);
    }
    return out;
}

// The leading "ok" stands for the kind, so that the text equals a reference answer joined by the
// overload below.
std::string Join(const std::vector<u32>& v)
{
    std::string s = "ok";
    for (u32 x : v)
        s += " " + std::to_string(x);
    return s;
}

std::string Join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

// Hand-made length sets: each kind of answer, codes longer than the table,
// the longest lengths, and the LZH sizes (510 symbols, 12-bit table).
std::vector<RefCase> HandCases()
{
    // 256 codes of 9 bits, 128 of 10 and 126 of 11: 1406/2048 of the space.
    std::vector<u8> lzh(510, 0);
    for (u32 i = 0; i < 256; ++i)
        lzh[i] = 9;
    for (u32 i = 256; i < 384; ++i)
        lzh[i] = 10;
    for (u32 i = 384; i < 510; ++i)
        lzh[i] = 11;
    // A chain down to 16 bits that closes the space exactly.
    std::vector<u8> deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    std::mt19937 rng(7);
    std::vector<u8> lzhFull = RandomComplete(rng, 510, 510, 16);
    // Traced by hand, {1, 2, 2} has the codes 0, 10 and 11, and B4 00 starts 10 11 0 10 0 0,
    // giving 1 2 0 1 0 0. In the 16-bit chain, FF FF is symbol 16 and the FE after it, seven ones
    // and a zero, is symbol 7.
    return {
        {"msb", {1, 1}, {0x5A, 0xC3}, 16},
        {"msb", {1, 2, 2}, {0xB4, 0x00}, 6},
        {"msb", {2, 2, 2, 2}, {0x1B, 0xE4}, 8},
        {"msb", {3, 0, 1, 3, 0, 3, 3}, {0x9D, 0x3C, 0xA5}, 10},
        {"msb", deep, {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0x7F, 0x00}, 6},
        {"msb", lzhFull, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xFF, 0xFF, 0x00, 0x01}, 8},
        {"msb", {1}, {0x00}, 1},                 // one code: incomplete
        {"msb", {0, 0, 0}, {0x00}, 1},           // no code: incomplete
        {"msb", {1, 1, 1}, {0x00}, 1},           // oversubscribed
        {"msb", {1, 2, 3, 3, 3}, {0x00}, 1},     // oversubscribed by one deep code
        {"msb", {1, 17}, {0x00}, 1},             // a length above 16
        {"msb", {2, 2, 2, 3}, {0x00}, 1},        // incomplete by one deep code
        {"msb", lzh, {0x00}, 1},                 // incomplete, LZH-sized
    };
}

TEST(MakeTable, HandMadeSetsAgainstTheReference)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not found: the reference decoder huffman_ref.py cannot run";
    const std::vector<RefCase> cases = HandCases();
    const auto ref = RunReference(cases);
    ASSERT_EQ(ref.size(), cases.size()) << "huffman_ref.py failed";
    for (size_t k = 0; k < cases.size(); ++k) {
        const RefCase& c = cases[k];
        SCOPED_TRACE("case " + std::to_string(k));
        const u32 n = static_cast<u32>(c.lengths.size());
        // Neither the kind nor the symbols may depend on the table width. One bit sends all longer
        // codes through the tree; 16 bits cover even the longest code by the table alone.
        for (u32 tableBits : {1u, 4u, 8u, 12u, 16u}) {
            SCOPED_TRACE("table bits " + std::to_string(tableBits));
            MsbTables t(n, tableBits);
            const MakeTableResult r = MakeTable(n, c.lengths.data(), tableBits, t.table.data(), t.left.data(),
                                                t.right.data());
            // One side is a std::string, so this compares the text and not two pointers.
            ASSERT_EQ(KindOf(r), ref[k][0]);
            if (r != MAKE_TABLE_OK)
                continue;
            EXPECT_EQ(Join(DecodeMsb(c.lengths, tableBits, t, c.data, c.count)), Join(ref[k]));
        }
    }
}

TEST(MakeTable, RandomSetsAgainstTheReference)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not found: the reference decoder huffman_ref.py cannot run";
    std::mt19937 rng(20270103);
    std::vector<RefCase> cases;
    std::vector<u32> tableBits;
    for (int i = 0; i < 300; ++i) {
        const u32 n = 2 + rng() % (i < 200 ? 40 : 600);
        // From 2 to n symbols: n is at least 2, so the modulus is never zero, and two or more
        // leaves make a complete code.
        const u32 symbols = 2 + rng() % (n - 1);
        std::vector<u8> lengths = RandomComplete(rng, n, symbols, 16);
        // A third made invalid by one change: a code one bit longer leaves
        // room unused, one bit shorter overfills the space.
        const int change = i % 3;
        // Up to n random picks look for a symbol that can be changed. If none is found the set
        // stays valid, which does no harm since the reference decides what to expect.
        for (u32 s = 0; change != 0 && s < n; ++s) {
            const u32 j = rng() % n;
            if (lengths[j] == 0)
                continue;
            // From {1, 2, 2}, a longer first code gives {2, 2, 2}, 3/4 of the space. The limit
            // keeps the length at 16 or below, so the fault is the unused room and not a bad
            // length.
            if (change == 1 && lengths[j] < 16) {
                ++lengths[j];
                break;
            }
            // From {1, 2, 2}, a shorter second code gives {1, 1, 2}, 5/4 of the space. A length of
            // 1 is left alone, since 0 would remove the code instead of shortening it.
            if (change == 2 && lengths[j] > 1) {
                --lengths[j];
                break;
            }
        }
        cases.push_back({"msb", lengths, RandomBytes(rng, 64), 24});
        tableBits.push_back(1 + rng() % 16);
    }
    const auto ref = RunReference(cases);
    ASSERT_EQ(ref.size(), cases.size()) << "huffman_ref.py failed";
    int valid = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const RefCase& c = cases[k];
        SCOPED_TRACE("case " + std::to_string(k) + ", table bits " + std::to_string(tableBits[k]));
        const u32 n = static_cast<u32>(c.lengths.size());
        MsbTables t(n, tableBits[k]);
        const MakeTableResult r =
            MakeTable(n, c.lengths.data(), tableBits[k], t.table.data(), t.left.data(), t.right.data());
        ASSERT_EQ(KindOf(r), ref[k][0]);
        if (r != MAKE_TABLE_OK)
            continue;
        ++valid;
        EXPECT_EQ(Join(DecodeMsb(c.lengths, tableBits[k], t, c.data, c.count)), Join(ref[k]));
    }
    // The 100 unchanged sets are complete, so a lower count would mean that hardly any decoding
    // was compared.
    EXPECT_GE(valid, 90);
}

TEST(MakeTable, EveryEntryIsBoundedAfterSuccess)
{
    // Random length lists, nearly all of them invalid: no answer may write
    // outside the arrays (the sanitizer build watches), and a table that is
    // accepted holds only symbols and tree nodes in range.
    std::mt19937 rng(42);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const u32 n = 1 + rng() % 40;
        std::vector<u8> lengths(n);
        // Up to 18, so that lengths above the limit of 16 turn up as well.
        const u32 top = 1 + rng() % 18;
        for (u8& l : lengths)
            l = static_cast<u8>(rng() % (top + 1));
        // Purely random lists are seldom complete; these 5000 sets supply the accepted tables that
        // the count at the end asks for.
        if (i % 4 == 0)
            lengths = RandomComplete(rng, n, 1 + rng() % n, 1 + rng() % 16);
        const u32 tableBits = 1 + rng() % 12;
        MsbTables t(n, tableBits);
        if (MakeTable(n, lengths.data(), tableBits, t.table.data(), t.left.data(), t.right.data()) != MAKE_TABLE_OK)
            continue;
        ++accepted;
        // A binary tree with n leaves has at most n - 1 inner nodes, numbered n to 2n - 2. For n =
        // 40 each entry must therefore be below 79.
        for (u16 e : t.table)
            ASSERT_LT(e, 2 * n - 1);
        for (u32 j = n; j < 2 * n - 1; ++j) {
            // Both children must be unset to skip a node. One with a single child fails below, as
            // 0xFFFF is out of range, and rightly so: a complete code leaves no branch open.
            if (t.left[j] == 0xFFFF && t.right[j] == 0xFFFF)
                continue;  // a node never made
            ASSERT_LT(t.left[j], 2 * n - 1);
            ASSERT_LT(t.right[j], 2 * n - 1);
        }
    }
    EXPECT_GT(accepted, 1000);
}

TEST(MakeTable, RejectsBadArguments)
{
    const u8 lengths[2] = {1, 1};
    u16 table[1u << 16];
    u16 left[4];
    u16 right[4];
    // The oversized call gets arrays that are large enough for it, so the symbol limit is the one
    // reason to refuse it.
    static u8 many[MSB_TABLE_MAX_SYMBOLS + 1];
    static u16 bigLeft[2 * (MSB_TABLE_MAX_SYMBOLS + 1)];
    static u16 bigRight[2 * (MSB_TABLE_MAX_SYMBOLS + 1)];
    EXPECT_EQ(MakeTable(0, lengths, 8, table, left, right), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(MSB_TABLE_MAX_SYMBOLS + 1, many, 8, table, bigLeft, bigRight), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(2, lengths, 0, table, left, right), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(2, lengths, 17, table, left, right), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(2, nullptr, 8, table, left, right), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(2, lengths, 8, nullptr, left, right), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(MakeTable(2, lengths, 8, table, nullptr, right), MAKE_TABLE_BAD_ARGUMENT);
    // The same lengths and arrays at the widest table pass, which shows that the refusals above
    // come from the one argument changed in each; table has the 65536 entries this needs.
    EXPECT_EQ(MakeTable(2, lengths, 16, table, left, right), MAKE_TABLE_OK);
}

TEST(MsbHuffmanCode, BuildSingleAndFailure)
{
    MsbHuffmanCode<19, 8> code;
    const Bytes data = {0xA5, 0x0F};
    MemoryByteReader reader(data.data(), data.size());
    MsbBitReader in;
    in.Reset(&reader, 0, data.size());

    // Before any build, and as a single-symbol code: no bits consumed.
    EXPECT_EQ(code.Decode(in), 0u);
    code.SetSingle(7);
    EXPECT_EQ(code.Decode(in), 7u);
    EXPECT_EQ(code.Decode(in), 7u);
    EXPECT_EQ(in.Consumed(), 0u);

    const u8 lengths[4] = {1, 2, 3, 3};  // 0, 10, 110, 111
    ASSERT_EQ(code.Build(lengths, 4), MAKE_TABLE_OK);
    EXPECT_EQ(code.Length(3), 3u);
    // 1010 0101 0000 1111: 10 10 0 10 10 0 0 0 111 1..
    const u32 want[] = {1, 1, 0, 1, 1, 0, 0, 0, 3};
    for (u32 w : want)
        EXPECT_EQ(code.Decode(in), w);
    // One bit of the 16 is left: bits looked at to index the table but not part of a code must not
    // count as consumed.
    EXPECT_EQ(in.Consumed(), 15u);

    // A failed build leaves a usable code of symbol 0.
    const u8 bad[3] = {1, 1, 1};
    EXPECT_EQ(code.Build(bad, 3), MAKE_TABLE_OVERSUBSCRIBED);
    // The next bit is a 1, which the former code never decodes to symbol 0, so this 0 shows that
    // the old tables are no longer in use.
    EXPECT_EQ(code.Decode(in), 0u);
    // 20 is above the 19 symbols of this type, and lengths holds just four, so the count has to be
    // refused before any length is read.
    EXPECT_EQ(code.Build(lengths, 20), MAKE_TABLE_BAD_ARGUMENT);
    EXPECT_EQ(code.Decode(in), 0u);
}

// HuftBuild, the deflate-side builder, on the same kind of sets: its answer
// and what its tables decode (LSB-first) against the reference.
TEST(HuftBuild, RandomSetsAgainstTheReference)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not found: the reference decoder huffman_ref.py cannot run";
    std::mt19937 rng(1951);
    std::vector<RefCase> cases;
    std::vector<u32> wish;
    for (int i = 0; i < 200; ++i) {
        const u32 n = 2 + rng() % 300;
        std::vector<u8> lengths = RandomComplete(rng, n, 2 + rng() % (n - 1), i % 2 ? 16 : 9);
        if (i % 4 == 3) {
            // Only the first length above 1 is lowered, which adds 2^-l to a full space. A set of
            // two 1-bit codes has none and stays valid.
            for (u8& l : lengths)
                if (l > 1) {
                    --l;  // overfills the space
                    break;
                }
        }
        cases.push_back({"lsb", lengths, RandomBytes(rng, 64), 24});
        wish.push_back(1 + rng() % 12);
    }
    const auto ref = RunReference(cases);
    ASSERT_EQ(ref.size(), cases.size()) << "huffman_ref.py failed";
    for (size_t k = 0; k < cases.size(); ++k) {
        const RefCase& c = cases[k];
        SCOPED_TRACE("case " + std::to_string(k));
        HuftEntry* t = nullptr;
        // HuftBuild gets the address of bits, and DecodeLsb then uses whatever width it holds
        // after the call, not the one wished for.
        u32 bits = wish[k];
        const u32 n = static_cast<u32>(c.lengths.size());
        const HuftResult r = HuftBuild(c.lengths.data(), n, n, nullptr, nullptr, &t, &bits);
        // EXPECT and not ASSERT, so that a mismatch still reaches HuftFree; the ASSERT further
        // down returns early only when there is no table to free.
        EXPECT_EQ(KindOf(r), ref[k][0]);
        if (r == HUFT_COMPLETE) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(Join(DecodeLsb(t, bits, c.data, c.count)), Join(ref[k]));
        }
        HuftFree(t);
    }
}

TEST(HuftBuild, NamedFailures)
{
    std::vector<u8> many(HUFT_MAX_SYMBOLS + 1, 9);
    // A junk pointer that is never followed: it shows that a failed build sets the result to null
    // and does not leave the caller's old value to be used or freed.
    HuftEntry* t = reinterpret_cast<HuftEntry*>(1);
    u32 bits = 9;
    EXPECT_EQ(HuftBuild(many.data(), HUFT_MAX_SYMBOLS + 1, 257, nullptr, nullptr, &t, &bits), HUFT_TOO_MANY_SYMBOLS);
    EXPECT_EQ(t, nullptr);
    // 1/2 + 1/2^17 is far from filling the space, so this answer comes from the length above 16
    // and not from the sum.
    const u8 bad[2] = {1, 17};
    EXPECT_EQ(HuftBuild(bad, 2, 2, nullptr, nullptr, &t, &bits), HUFT_OVERSUBSCRIBED);
    EXPECT_EQ(t, nullptr);
}

} // namespace
