// Content codings of the MIME unpacker: decoders, encoders, BinHex framing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mime_codec.h"
#include "vl_errors.h"

namespace {

using Bytes = std::vector<u8>;

// B takes a std::string, so a plain literal passed to it ends at its first NUL; bytes from 0x80 up
// survive the trip both ways.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Arguments in order: source, buffer, start offset, length, output, output capacity, bytes
// written. The tests pass either a source or a buffer and null for the other, and expect false
// when the source cannot be read.
typedef bool (*Decoder)(MimeSource*, const u8*, u32, u32, u8*, u32, u32*);

// Decodes from a heap block of exactly the input's size, so that any read
// past the data shows under the sanitizer.
std::string DecodeBuf(Decoder d, const std::string& in)
{
    Bytes src(in.begin(), in.end());
    // One byte more than the capacity handed to the decoder: the extra 0xEE shows a write past the
    // end, and it keeps out.data() usable when the input is empty. The capacity equals the input
    // length, which is enough because these three codings do not grow when decoded.
    Bytes out(in.size() + 1, 0xEE);
    // A nonsense start value, so for shorter inputs a decoder that returns without setting the
    // count fails the check below.
    u32 n = 12345;
    EXPECT_TRUE(d(nullptr, src.empty() ? nullptr : src.data(), 0, static_cast<u32>(src.size()),
                  out.data(), static_cast<u32>(in.size()), &n));
    EXPECT_LE(n, in.size());
    EXPECT_EQ(out[in.size()], 0xEE) << "wrote past the capacity";
    return std::string(out.begin(), out.begin() + n);
}

// The generator is seeded with a fixed number and mt19937 is fully specified, so a given n and
// seed yield the same bytes on each run. Only the low byte of each 32-bit draw is kept.
Bytes Random(size_t n, u32 seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<u8>(g());
    return b;
}

// The test payload of the codec checks: random bytes, a long run of zeros and
// a run of the BinHex run marker.
Bytes Payload(size_t randomBytes)
{
    Bytes b = Random(randomBytes, 7);
    // 5000 equal bytes are more than a BinHex run can state, since its count is one byte; the
    // encoder has to split them into several runs.
    b.insert(b.end(), 5000, 0);
    b.insert(b.end(), 200, 0x90);
    return b;
}

// Arguments in order: input, length, position in the input (read and advanced), output, capacity,
// bytes written, column of the current text line (read and advanced). 0 means the input is used
// up; VL_ERR_BUFFER_SMALL means call again with the same position and column.
typedef u32 (*Encoder)(const u8*, u32, u32*, u8*, u32, u32*, u32*);

// Runs an encoder over input split into chunks of chunkSize, with an output
// buffer of capacity bytes, and collects everything it writes.
std::string EncodeAll(Encoder e, const Bytes& input, u32 capacity, u32 chunkSize, u32* column = nullptr)
{
    std::string all;
    Bytes out(capacity);
    // Declared outside the chunk loop because the text line goes on from one chunk to the next; a
    // column reset for each chunk would put the line breaks in the wrong places.
    u32 col = 0;
    for (size_t off = 0; off < input.size(); off += chunkSize) {
        const u32 len = static_cast<u32>(std::min<size_t>(chunkSize, input.size() - off));
        // The position counts from the start of the chunk, so it restarts with each one and is
        // kept only between the calls for that chunk.
        u32 pos = 0;
        // The guard ends the loop if an encoder keeps asking for room without getting anywhere.
        // The function returns a string, where gtest's ASSERT macros cannot be used, hence the
        // EXPECTs followed by an explicit return.
        for (int guard = 0;; ++guard) {
            u32 outLen = 0;
            const u32 rc = e(input.data() + off, len, &pos, out.data(), capacity, &outLen, &col);
            EXPECT_LE(outLen, capacity);
            // Appended before the result code is looked at, because a call that stops for lack of
            // room has still written valid text.
            all.append(reinterpret_cast<char*>(out.data()), outLen);
            if (rc == 0) break;
            EXPECT_EQ(rc, VL_ERR_BUFFER_SMALL);
            EXPECT_LT(guard, 10000000);
            if (rc != VL_ERR_BUFFER_SMALL || guard > 10000000) return all;
        }
        EXPECT_EQ(pos, len);
    }
    if (column) *column = col;
    return all;
}

// Splits at "\r\n" only, so a lone CR or LF stays inside its line. The result has at least one
// element, and text that ends in a break gives an empty last one: "a\r\n" becomes "a" and "".
std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> v;
    size_t p = 0;
    for (;;) {
        size_t q = s.find("\r\n", p);
        if (q == std::string::npos) {
            v.push_back(s.substr(p));
            return v;
        }
        v.push_back(s.substr(p, q - p));
        p = q + 2;
    }
}

// Encodes raw stream bytes to BinHex characters without run-length coding of
// its own (0x90 in the stream must already be escaped by the caller).
std::string HqxChars(const Bytes& stream)
{
    const char* a = MimeBinHexAlphabet();
    std::string s;
    // n is the number of bits not yet written and is below 6 between bytes, so at most 13 bits
    // matter at once. Older bits drift up and fall out of the u32, and the mask hides the rest.
    // "hi" (0x68 0x69) gives the alphabet indices 26, 6 and 36.
    u32 bits = 0, n = 0;
    for (u8 b : stream) {
        bits = (bits << 8) | b;
        n += 8;
        // A loop, not an if: after every third byte 12 bits are waiting and two characters come
        // out, which makes four characters for three bytes.
        while (n >= 6) {
            n -= 6;
            s += a[(bits >> n) & 63];
        }
    }
    // Leftover bits go to the top of a last character, filled with zeros below; for "hi" the four
    // bits 1001 become 100100, index 36.
    if (n) s += a[(bits << (6 - n)) & 63];
    return s;
}

void PutBe32(Bytes* b, u32 v)
{
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    for (int k = 3; k >= 0; --k) b->push_back(static_cast<u8>(v >> (8 * k)));
}

void PutCrc(Bytes* b, const u8* data, size_t len)
{
    // The CRC must be computed before the first push_back: callers pass a pointer into the very
    // vector being extended, and growing it may move the storage. The result is stored high byte
    // first.
    const u16 c = MimeCrc16(data, static_cast<u32>(len));
    b->push_back(static_cast<u8>(c >> 8));
    b->push_back(static_cast<u8>(c));
}

// A complete BinHex stream (before run-length coding) for the given forks.
Bytes HqxStream(const std::string& name, const Bytes& data, const Bytes& rsrc, bool goodCrcs = true)
{
    Bytes h;
    // The length is a single byte, so a name given here may have at most 255 bytes. The whole
    // header takes 22 bytes plus the name; the tests rely on that figure for their offsets.
    h.push_back(static_cast<u8>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
    // Iterating over a std::string rather than the literal keeps the terminating NUL out of the
    // header.
    for (char c : std::string("TEXTMACA")) h.push_back(static_cast<u8>(c));
    h.push_back(0);
    h.push_back(0);
    PutBe32(&h, static_cast<u32>(data.size()));
    PutBe32(&h, static_cast<u32>(rsrc.size()));
    // Covers everything from the length byte up to here, so it has to follow both fork lengths.
    PutCrc(&h, h.data(), h.size());
    Bytes s = h;
    s.insert(s.end(), data.begin(), data.end());
    PutCrc(&s, data.data(), data.size());
    s.insert(s.end(), rsrc.begin(), rsrc.end());
    // An empty fork still gets its CRC; the pointer may then be null with a length of 0.
    PutCrc(&s, rsrc.data(), rsrc.size());
    // Spoils only the last header byte, the low half of the header CRC. Both fork CRCs stay right,
    // which is why the bad header case can still expect them to match.
    if (!goodCrcs) s[h.size() - 1] ^= 0x55;
    return s;
}

// Escapes every 0x90 of a stream (no runs), as a plain encoder would.
Bytes EscapeMarkers(const Bytes& s)
{
    // A 0x90 can turn up anywhere in a stream, also in a length or a CRC, so the complete stream
    // goes through here before HqxChars. 0x90 becomes 0x90 0x00.
    Bytes r;
    for (u8 b : s) {
        r.push_back(b);
        if (b == 0x90) r.push_back(0);
    }
    return r;
}

// Our BinHex encoder over the whole data, with an output capacity of cap.
std::string EncodeBinHex(const std::string& name, const Bytes& data, u32 cap, u32 chunk = 1048590)
{
    MimeBinHexEncoder st;
    EXPECT_EQ(MimeBinHexEncoderBegin(&st, name.c_str(), static_cast<u32>(data.size()), 1), 0u);
    // The encoder calls yield only the characters between the colons; the opening and the closing
    // one are added by this helper.
    std::string all = ":";
    Bytes out(cap);
    // With empty data this loop does not run at all, and the whole stream has to come from the
    // finishing calls. What must pass from one call or chunk to the next lives in st, so unlike in
    // EncodeAll the chunk size need not keep groups whole.
    for (size_t off = 0; off < data.size(); off += chunk) {
        const u32 len = static_cast<u32>(std::min<size_t>(chunk, data.size() - off));
        u32 pos = 0;
        for (;;) {
            u32 n = 0;
            const u32 rc = MimeEncodeBinHex(data.data() + off, len, &pos, out.data(), cap, &n, &st);
            all.append(reinterpret_cast<char*>(out.data()), n);
            if (rc == 0) break;
            EXPECT_EQ(rc, VL_ERR_BUFFER_SMALL);
            if (rc != VL_ERR_BUFFER_SMALL) return all;
        }
    }
    // The tail can exceed a small buffer too, so finishing is repeated until it answers 0, just
    // like encoding.
    for (;;) {
        u32 n = 0;
        const u32 rc = MimeEncodeBinHexFinish(out.data(), cap, &n, &st);
        all.append(reinterpret_cast<char*>(out.data()), n);
        if (rc == 0) break;
        EXPECT_EQ(rc, VL_ERR_BUFFER_SMALL);
        if (rc != VL_ERR_BUFFER_SMALL) return all;
    }
    return all + ":\r\n";
}

Bytes DecodeBinHexAll(const std::string& text, bool strip, MimeBinHexInfo* info, bool* ok, u32 cap = 0)
{
    Bytes in(text.begin(), text.end());
    // A capacity of 0 asks for the default. A byte with its run marker and count takes four
    // characters and grows to at most 255 bytes, just under 64 per character, so the factor of 64
    // leaves room for such runs.
    if (!cap) cap = static_cast<u32>(in.size()) * 64 + 64;
    Bytes out(cap);
    u32 n = 0;
    *ok = MimeDecodeBinHex(nullptr, in.data(), 0, static_cast<u32>(in.size()), out.data(), cap, &n, strip, info);
    EXPECT_LE(n, cap);
    out.resize(n);
    return out;
}

} // namespace

TEST(MimeCodecTables, AlphabetsRoundTripThroughTheirDecodeTables)
{
    for (const auto& t : {std::make_pair(MimeBase64Alphabet(), MimeBase64DecodeTable()),
                          std::make_pair(MimeBinHexAlphabet(), MimeBinHexDecodeTable())}) {
        // Fatal on failure, because the loop below indexes the alphabet with values from the
        // table.
        ASSERT_EQ(std::strlen(t.first), 64u);
        // The value 64 marks a character outside the alphabet. Each member must lead back to
        // itself, so no two members share a value; with exactly 64 of them the table is a full
        // inverse of the alphabet.
        int members = 0;
        for (int c = 0; c < 256; ++c)
            if (t.second[c] != 64) {
                ++members;
                EXPECT_EQ(static_cast<u8>(t.first[t.second[c]]), c);
            }
        EXPECT_EQ(members, 64);
    }
    EXPECT_EQ(MimeHexDigit('a'), 10u);
    EXPECT_EQ(MimeHexDigit('F'), 15u);
    EXPECT_EQ(MimeHexDigit('7'), 7u);
    // A character that is no hex digit gives 0, the same as '0', so the result alone cannot tell
    // whether the character was valid.
    EXPECT_EQ(MimeHexDigit('G'), 0u);
    // CRC-16/XMODEM check value.
    EXPECT_EQ(MimeCrc16(reinterpret_cast<const u8*>("123456789"), 9), 0x31C3);
}

TEST(MimeCodecDecode, Base64Cases)
{
    // Six bits per character: "YQ" holds 12 bits, which make one byte with four bits dropped, and
    // a lone "Y" makes none. Characters outside the alphabet are skipped without disturbing the
    // group, even in its middle.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ", "a"},
        {"Y", ""},
        {"", ""},
        {"YW\r\nJ j", "abc"},
        {"Y*W-J\x80j", "abc"},
        // Padding does not stop the decoding: concatenated parts are one stream.
        {"YWJj=\r\nZGVm", "abcdef"},
        {"YWJjZGVm", "abcdef"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeBuf(MimeDecodeBase64, c.in), c.out) << c.in;
}

TEST(MimeCodecDecode, QuotedPrintableCases)
{
    // The cases separate three outcomes: a valid escape is replaced, an "=" before other text is
    // kept with that text, and an "=" or half an escape cut off by the end of the data is dropped.
    // Only "\r\n" counts as a two-character break, so in "a=\n\rb" the "\r" survives.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a=3Db", "a=b"},
        {"=3d", "="},
        // Not an escape: the "=" is kept, as RFC 2045 recommends.
        {"=4G", "=4G"},
        {"a=G4b", "a=G4b"},
        {"a= b", "a= b"},
        // "=", blanks (transport padding) and a break: a soft break.
        {"a=  \r\nb", "ab"},
        {"a=\t\nb", "ab"},
        {"a= \t \rb", "ab"},
        {"a=   ", "a"},
        {"a=\r\nb", "ab"},
        {"a=\nb", "ab"},
        {"a=\rb", "ab"},
        {"a=", "a"},
        {"a=4", "a"},
        {"a=\r", "a"},
        // One soft break is dropped, never a second one.
        {"a=\n\nb", "a\nb"},
        {"a=\r\rb", "a\rb"},
        {"a=\r\n\r\nb", "a\r\nb"},
        {"a=\n\rb", "a\rb"},
        {"caf=E9 x", "caf\xE9 x"},
        {"plain\r\ntext", "plain\r\ntext"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeBuf(MimeDecodeQp, c.in), c.out) << c.in;
}

TEST(MimeCodecDecode, UuCases)
{
    // "#" is 35, less 32 a count of 3; "8V%T" stands for 24, 54, 5, 52, which join to 99, 97, 116,
    // or "cat". In "\"8V" the count is 2 and the missing characters read as 0, so the second byte
    // is (54 & 15) << 4 = 96, the grave accent.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"#8V%T\n", "cat"},
        {"#8V%T", "cat"},
        {"begin 644 x\n#8V%T\n`\nend\n", "cat"},
        // The count needs more characters than the line holds: skipped.
        {"&8V%T\n#8V%T\n", "cat"},
        // A remainder group whose characters the line lacks reads them as 0,
        // never the bytes behind the line.
        {"\"8V", "c`"},
        {"!8", "`"},
        {"M", ""},
        {"\x7F" "abc\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeBuf(MimeDecodeUu, c.in), c.out) << c.in;
}

TEST(MimeCodecDecode, UuShortLastLineNeverReadsPastTheData)
{
    // "M" claims 45 bytes but the data ends after 41 characters: the missing
    // characters count as 0 and nothing beyond the buffer is touched.
    std::string line = "M" + std::string(40, '!');
    // The line has 41 characters with its count where the 15 whole groups need 61, so it is
    // dropped entirely instead of being decoded in part.
    std::string full = DecodeBuf(MimeDecodeUu, line);
    EXPECT_EQ(full.size(), 0u) << "needs 4*15+1 characters";
    std::string ok = "M" + std::string(60, '!');
    EXPECT_EQ(DecodeBuf(MimeDecodeUu, ok).size(), 45u);
    // count 44: 14 groups need 57 characters, the remainder group reads past the line
    std::string rem = "L" + std::string(57, '!');
    // After the count character, 56 characters give 14 groups or 42 bytes. One character is left
    // for the last two bytes, and the rest of that group reads as 0, so all 44 announced bytes
    // appear.
    std::string r = DecodeBuf(MimeDecodeUu, rem);
    ASSERT_EQ(r.size(), 44u);
}

TEST(MimeCodecDecode, DecodersHonourTheOutputCapacity)
{
    const Bytes raw = Random(3000, 3);
    std::string b64 = EncodeAll(MimeEncodeBase64, raw, 10000, 3000);
    std::string qp = EncodeAll(MimeEncodeQp, raw, 10000, 3000);
    std::string uu = EncodeAll(MimeEncodeUu, raw, 10000, 3000);
    for (auto d : {std::make_pair(MimeDecodeBase64, &b64), std::make_pair(MimeDecodeQp, &qp),
                   std::make_pair(MimeDecodeUu, &uu)}) {
        // Every capacity is below the 3000 decoded bytes, so the decoder must fill it exactly,
        // even where 1, 2 or 100 cuts through a three-byte group, and what it delivers must be a
        // true prefix.
        for (u32 cap : {0u, 1u, 2u, 100u, 2999u}) {
            Bytes out(cap + 1, 0xEE);
            u32 n = 0;
            d.first(nullptr, reinterpret_cast<const u8*>(d.second->data()), 0,
                    static_cast<u32>(d.second->size()), out.data(), cap, &n);
            EXPECT_EQ(n, cap);
            EXPECT_EQ(out[cap], 0xEE);
            EXPECT_EQ(0, std::memcmp(out.data(), raw.data(), n));
        }
    }
}

TEST(MimeCodecEncode, Base64LineLayout)
{
    // 57 bytes are 19 groups and fill a line of 76 characters. The break is written only once more
    // data follows, so 57 bytes end without one and the 58th byte brings it.
    const Bytes b57(57, 'x'), b58(58, 'x');
    std::string e57 = EncodeAll(MimeEncodeBase64, b57, 10000, 57);
    EXPECT_EQ(e57.size(), 76u);
    EXPECT_EQ(e57.find('\r'), std::string::npos);
    std::string e58 = EncodeAll(MimeEncodeBase64, b58, 10000, 58);
    auto l = Lines(e58);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], e57);
    EXPECT_EQ(l[1], "eA==");
    EXPECT_EQ(EncodeAll(MimeEncodeBase64, B("ab"), 100, 2), "YWI=");
    EXPECT_EQ(EncodeAll(MimeEncodeBase64, B("a"), 100, 1), "YQ==");
}

TEST(MimeCodecEncode, QuotedPrintableRules)
{
    EXPECT_EQ(EncodeAll(MimeEncodeQp, Bytes{0xE9}, 100, 1), "=E9");
    EXPECT_EQ(EncodeAll(MimeEncodeQp, B("="), 100, 1), "=3D");
    EXPECT_EQ(EncodeAll(MimeEncodeQp, Bytes{127}, 100, 1), "=7F");
    // Tab, space and a CRLF pair pass through unescaped; the chunk of 8 is the whole input.
    EXPECT_EQ(EncodeAll(MimeEncodeQp, B("a\tb c\r\nd"), 100, 8), "a\tb c\r\nd");
    std::string run = EncodeAll(MimeEncodeQp, Bytes(100, 'k'), 1000, 100);
    // 75 characters plus the "=" of the soft break make the full 76.
    EXPECT_EQ(run, std::string(75, 'k') + "=\r\n" + std::string(25, 'k'));
    // Escapes never straddle the soft break: no line is longer than 76.
    std::string esc = EncodeAll(MimeEncodeQp, Bytes(300, 0xFF), 1000, 300);
    for (const std::string& line : Lines(esc)) EXPECT_LE(line.size(), 76u);
}

TEST(MimeCodecEncode, UuLineLayout)
{
    // 15 groups of four characters plus the count character, 32 + 45 = 77 or 'M'.
    std::string e45 = EncodeAll(MimeEncodeUu, Bytes(45, 'q'), 1000, 45);
    ASSERT_EQ(e45.size(), 61u);
    EXPECT_EQ(e45[0], 'M');
    std::string e46 = EncodeAll(MimeEncodeUu, Bytes(46, 'q'), 1000, 46);
    auto l = Lines(e46);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], e45);
    ASSERT_EQ(l[1].size(), 5u);
    EXPECT_EQ(l[1][0], '!');
    // One byte fills only the first character of its group and two bits of the second; the other
    // two characters are pure padding.
    EXPECT_EQ(l[1].substr(3), "``");
    // Zero bits are written as grave accents, never as spaces.
    std::string z = EncodeAll(MimeEncodeUu, Bytes(90, 0), 1000, 90);
    EXPECT_EQ(z.find(' '), std::string::npos);

    u8 buf[64];
    // The line feed in the name is replaced by a dot, as it would otherwise end the "begin" line
    // early.
    u32 n = MimeBuildUuBegin("a\nb.exe", buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "begin 644 a.b.exe\r\n");
    // A nonzero first argument puts a break before the trailer, 0 leaves it out. With the break
    // the trailer has 10 bytes, so the capacity of 8 further down is refused with 0 instead of a
    // cut trailer.
    n = MimeBuildUuEnd(5, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "\r\n`\r\nend\r\n");
    n = MimeBuildUuEnd(0, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "`\r\nend\r\n");
    EXPECT_EQ(MimeBuildUuEnd(5, buf, 8), 0u);
}

TEST(MimeCodecEncode, ArgumentAndCapacityCodes)
{
    u8 in[3] = {1, 2, 3};
    u8 out[200];
    struct Enc {
        Encoder e;
        // The smallest output capacity the encoder accepts. One less is VL_ERR_NO_MEMORY, whereas
        // a capacity of 0 counts as a bad argument and gives VL_ERR_INVALID.
        u32 margin;
    } encs[] = {{MimeEncodeBase64, 78}, {MimeEncodeQp, 78}, {MimeEncodeUu, 66}};
    for (const Enc& x : encs) {
        u32 pos = 0, col = 0, n = 0;
        EXPECT_EQ(x.e(in, 3, &pos, out, x.margin - 1, &n, &col), VL_ERR_NO_MEMORY);
        EXPECT_EQ(x.e(in, 0, &pos, out, 200, &n, &col), VL_ERR_INVALID);
        EXPECT_EQ(x.e(nullptr, 3, &pos, out, 200, &n, &col), VL_ERR_INVALID);
        EXPECT_EQ(x.e(in, 3, &pos, nullptr, 200, &n, &col), VL_ERR_INVALID);
        EXPECT_EQ(x.e(in, 3, &pos, out, 0, &n, &col), VL_ERR_INVALID);
        EXPECT_EQ(x.e(in, 3, &pos, out, x.margin, &n, &col), 0u);
        EXPECT_EQ(pos, 3u);
        // Already at the end: nothing more to do.
        EXPECT_EQ(x.e(in, 3, &pos, out, x.margin, &n, &col), 0u);
        EXPECT_EQ(n, 0u);
    }
    MimeBinHexEncoder st;
    u32 pos = 0, n = 0;
    ASSERT_EQ(MimeBinHexEncoderBegin(&st, "x", 3, 0), 0u);
    // 66 is the smallest capacity for BinHex, so 65 is refused.
    EXPECT_EQ(MimeEncodeBinHex(in, 3, &pos, out, 65, &n, &st), VL_ERR_NO_MEMORY);
    EXPECT_EQ(MimeBinHexEncoderBegin(&st, nullptr, 3, 0), VL_ERR_INVALID);
    // More data than the header announced is refused; missing data too.
    ASSERT_EQ(MimeBinHexEncoderBegin(&st, "x", 2, 0), 0u);
    // The call is refused as a whole, so the finishing call after it finds the two announced bytes
    // still undelivered and fails as well.
    EXPECT_EQ(MimeEncodeBinHex(in, 3, &pos, out, 200, &n, &st), VL_ERR_INVALID);
    EXPECT_EQ(MimeEncodeBinHexFinish(out, 200, &n, &st), VL_ERR_INVALID);

    u8 hdr[100];
    u32 w = 0;
    EXPECT_EQ(MimeBuildBinHexHeader(nullptr, 1, hdr, 100), VL_ERR_INVALID);
    EXPECT_EQ(MimeBuildBinHexHeader("abc", 1, hdr, 0), VL_ERR_INVALID);
    // "abc" needs 22 + 3 = 25 bytes, one more than offered.
    EXPECT_EQ(MimeBuildBinHexHeader("abc", 1, hdr, 24), VL_ERR_NO_MEMORY);
    EXPECT_EQ(MimeBuildBinHexHeader("abc", 0x01020304, hdr, 25, &w), 0u);
    EXPECT_EQ(w, 25u);
    EXPECT_EQ(hdr[0], 3);
    // One length byte, three name bytes and a zero put the type and creator at offset 5. Two flag
    // bytes follow them, so the data length fills offsets 15 to 18, and the CRC at 23 covers the
    // 23 bytes before it.
    EXPECT_EQ(0, std::memcmp(hdr + 5, "BINAmdos", 8));
    EXPECT_EQ(hdr[15], 0x01);
    EXPECT_EQ(hdr[18], 0x04);
    EXPECT_EQ(MimeCrc16(hdr, 23), (hdr[23] << 8) | hdr[24]);
    // Long names are cut to 63 bytes.
    std::string longName(300, 'n');
    EXPECT_EQ(MimeBuildBinHexHeader(longName.c_str(), 0, hdr, 100, &w), 0u);
    // 22 + 63. Only the encoder cuts names; the decoder test below reads one of 200 bytes.
    EXPECT_EQ(w, 85u);
    EXPECT_EQ(hdr[0], 63);
}

TEST(MimeCodecRoundTrip, EncodersResumeAcrossCallsAndChunks)
{
    const Bytes data = Payload(40000);
    struct Enc {
        const char* name;
        Encoder e;
        Decoder d;
        // Base64 needs multiples of 3, or padding would appear in mid-stream; uuencoding needs
        // multiples of 45, or a short line would. Quoted-printable codes each byte by itself, so
        // the odd 1001 is fine.
        u32 chunk; // a chunk size that keeps groups whole
    } encs[] = {{"base64", MimeEncodeBase64, MimeDecodeBase64, 3 * 1000},
                {"qp", MimeEncodeQp, MimeDecodeQp, 1001},
                {"uu", MimeEncodeUu, MimeDecodeUu, 45 * 100}};
    for (const Enc& x : encs) {
        // The capacity of 4 MiB takes the text in one call. It is the reference for the small
        // buffers below, whose stops and resumes must leave no trace in the text.
        const std::string whole = EncodeAll(x.e, data, 1 << 22, static_cast<u32>(data.size()));
        const u32 margin = x.e == MimeEncodeUu ? MIME_UU_MARGIN : MIME_B64_MARGIN;
        for (u32 cap : {margin, margin + 1, 10000u}) {
            EXPECT_EQ(EncodeAll(x.e, data, cap, x.chunk), whole) << x.name << " cap " << cap;
        }
        std::string dec = DecodeBuf(x.d, whole);
        EXPECT_EQ(dec, S(data)) << x.name;
        for (const std::string& line : Lines(whole))
            EXPECT_LE(line.size(), x.e == MimeEncodeUu ? 61u : 76u) << x.name;
    }
}

TEST(MimeCodecBinHex, RunLengthExpansion)
{
    // The count is the total, including the byte already written: 'a' 0x90 5 adds four more, and a
    // count of 1 adds nothing. An escaped 0x90 is an ordinary byte that can itself be repeated,
    // and after a marker the value 0x90 is simply a count of 144.
    struct Case {
        Bytes coded;
        Bytes plain;
    } cases[] = {
        {{'a', 0x90, 5}, Bytes(5, 'a')},
        {{'a', 0x90, 1, 'b'}, {'a', 'b'}},
        {{0x90, 0x00}, {0x90}},
        {{0x90, 0x00, 0x90, 0x03}, {0x90, 0x90, 0x90}},
        {{'x', 0x90, 0x90}, Bytes(0x90, 'x')},
        {{0x90, 0x04, 'z'}, {'z'}}, // a run marker with nothing before it repeats nothing
    };
    for (const Case& c : cases) {
        std::string text = "junk before: not decoded :" + HqxChars(c.coded) + ":";
        // The text before the first ':' is skipped: the first ':' opens.
        text = text.substr(text.find(':', 13));
        bool ok = false;
        Bytes out = DecodeBinHexAll(text, false, nullptr, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, c.plain);
    }
    // Text before the first ':' is never decoded, even in the alphabet.
    bool ok = false;
    Bytes out = DecodeBinHexAll("ABCD" + std::string(":") + HqxChars(B("hi")) + ":", false, nullptr, &ok);
    EXPECT_EQ(S(out), "hi");
}

TEST(MimeCodecBinHex, HeaderStrippingAndCrcs)
{
    const Bytes data = B("The data fork."), rsrc = B("RSRC");
    struct Case {
        const char* what;
        std::string name;
        bool goodCrc;
        bool truncate;
        bool expectOk;
        bool expectHeaderCrc;
    } cases[] = {
        {"plain", "file.txt", true, false, true, true},
        {"name of 200 bytes", std::string(200, 'N'), true, false, true, true},
        {"bad header crc", "f", false, false, true, false},
        {"cut in data fork", "f", true, true, false, true},
    };
    for (const Case& c : cases) {
        Bytes stream = HqxStream(c.name, data, rsrc, c.goodCrc);
        // Keeps the header, name plus 22 bytes, and 5 of the 14 data bytes. The header is
        // therefore still reported complete with a good CRC, while the decoding itself answers
        // false.
        if (c.truncate) stream.resize(c.name.size() + 22 + 5);
        const std::string text = "(This file must be converted with BinHex 4.0)\r\n\r\n:" +
                                 HqxChars(EscapeMarkers(stream)) + ":\r\n";
        MimeBinHexInfo info;
        bool ok = false;
        Bytes out = DecodeBinHexAll(text, true, &info, &ok);
        EXPECT_EQ(ok, c.expectOk) << c.what;
        EXPECT_TRUE(info.headerComplete) << c.what;
        EXPECT_EQ(info.headerCrcOk, c.expectHeaderCrc) << c.what;
        EXPECT_EQ(info.nameLength, c.name.size()) << c.what;
        // A wrong header CRC alone is only reported: the header is still stripped and the fork
        // delivered.
        if (c.expectOk) {
            EXPECT_EQ(out, data) << c.what;
            EXPECT_TRUE(info.dataCrcOk && info.rsrcCrcOk) << c.what;
        } else {
            // A stream that does not hold its data fork is delivered whole.
            EXPECT_EQ(out, stream) << c.what;
        }
        // Kept header: the whole stream.
        Bytes kept = DecodeBinHexAll(text, false, nullptr, &ok);
        EXPECT_EQ(kept, stream) << c.what;
        MimeBinHexInfo hi;
        EXPECT_TRUE(MimeReadBinHexHeader(nullptr, reinterpret_cast<const u8*>(text.data()), 0,
                                         static_cast<u32>(text.size()), &hi));
        EXPECT_EQ(hi.dataLength, data.size());
        EXPECT_EQ(0, std::memcmp(hi.name, c.name.data(), c.name.size()));
    }
    // A bad data CRC is reported but the bytes are delivered.
    Bytes stream = HqxStream("f", data, rsrc);
    // The header of "f" has 23 bytes, so this is the first byte of the CRC after the data fork.
    // The change is made before escaping, so whatever value results is still coded properly.
    stream[1 + 22 + data.size()] ^= 1;
    MimeBinHexInfo info;
    bool ok = false;
    Bytes out = DecodeBinHexAll(":" + HqxChars(EscapeMarkers(stream)) + ":", true, &info, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, data);
    EXPECT_FALSE(info.dataCrcOk);
    EXPECT_TRUE(info.headerCrcOk);
    // Too short for a header at all.
    out = DecodeBinHexAll(":" + HqxChars(B("\x03" "ab")) + ":", true, &info, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(info.headerComplete);
    EXPECT_EQ(S(out), "\x03" "ab");
    EXPECT_FALSE(MimeReadBinHexHeader(nullptr, reinterpret_cast<const u8*>("no colon"), 0, 8, &info));
}

TEST(MimeCodecBinHex, ExpansionStaysInsideTheCapacity)
{
    // Each 3 coded bytes claim 255 output bytes.
    Bytes coded;
    // 3000 coded bytes would expand to 255000, far above each capacity tried, so the output must
    // stop exactly at the limit.
    for (int k = 0; k < 1000; ++k) {
        coded.push_back('q');
        coded.push_back(0x90);
        coded.push_back(0xFF);
    }
    std::string text = ":" + HqxChars(coded) + ":";
    for (u32 cap : {1u, 100u, static_cast<u32>(text.size())}) {
        bool ok = false;
        Bytes out = DecodeBinHexAll(text, false, nullptr, &ok, cap);
        EXPECT_EQ(out.size(), cap);
        // These bytes are no real BinHex header, so with stripping only the upper bound is
        // checked.
        Bytes stripped = DecodeBinHexAll(text, true, nullptr, &ok, cap);
        EXPECT_LE(stripped.size(), cap);
    }
    // A header that announces a 4 GiB fork: what fits is delivered.
    Bytes stream = HqxStream("big", B("0123456789"), {});
    stream[1 + 3 + 10] = 0xFF;
    std::string t2 = ":" + HqxChars(EscapeMarkers(stream)) + ":";
    bool ok = false;
    Bytes out = DecodeBinHexAll(t2, true, nullptr, &ok, 6);
    // The capacity counts delivered data bytes, not the header stripped before them, and a fork
    // cut short by the capacity still answers true.
    EXPECT_TRUE(ok);
    EXPECT_EQ(S(out), "012345");
}

TEST(MimeCodecBinHex, EncoderRoundTripWithRunsAndResumes)
{
    // 600 zeros and 300 markers exceed the largest count of 255 and need several runs. A single
    // 0x90 must be escaped, and for pairs a run of three coded bytes would be longer than the two
    // bytes themselves.
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x90}},
        {"payload", Payload(20000)},
        {"run of 600 zeros", Bytes(600, 0)},
        {"markers", Bytes(300, 0x90)},
        {"pairs", B("aabb\x90\x90" "cc")},
    };
    for (const Case& c : cases) {
        // The smallest accepted capacity, one more so that the calls stop at other places, and one
        // with ample room.
        for (u32 cap : {66u, 67u, 10000u}) {
            const std::string text = EncodeBinHex("r.bin", c.data, cap, 1001);
            // The limit of 64 includes the colons that the helper adds at both ends.
            for (const std::string& line : Lines(text)) EXPECT_LE(line.size(), 64u) << c.what;
            MimeBinHexInfo info;
            bool ok = false;
            Bytes out = DecodeBinHexAll(text, true, &info, &ok);
            EXPECT_TRUE(ok) << c.what;
            EXPECT_EQ(out, c.data) << c.what << " cap " << cap;
            EXPECT_TRUE(info.headerCrcOk && info.dataCrcOk && info.rsrcCrcOk) << c.what;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), info.nameLength), "r.bin");
        }
    }
    // Runs really shrink the text.
    EXPECT_LT(EncodeBinHex("z", Bytes(100000, 0), 10000).size(), 3000u);
}

namespace {

// A source that hands out no more than it must and records every view, to
// check the bounded reading.
class StrictSource final : public MimeSource {
public:
    // Only a reference is kept, so the bytes must outlive the source; do not pass a temporary.
    explicit StrictSource(const Bytes& b) : m_b(b) {}
    // A returned pointer is good only until the next call, which overwrites the private copy. At
    // or past the end the answer is null with a count of 0.
    const u8* View(u32 offset, u32 want, u32* got) override
    {
        ++views;
        if (fail || offset >= m_b.size()) {
            *got = 0;
            return nullptr;
        }
        const u32 left = static_cast<u32>(m_b.size()) - offset;
        *got = want < left ? want : left;
        if (stingy && *got > MimeCursor::kMaxPeek) *got = MimeCursor::kMaxPeek;
        // Records what was asked for, not what was handed out, so a decoder that requests too much
        // is noticed even near the end of the data.
        maxWant = std::max(maxWant, want);
        // a private copy, so reads beyond *got land outside the block
        m_copy.assign(m_b.begin() + offset, m_b.begin() + offset + *got);
        return m_copy.data();
    }
    u32 GetSize() const override { return static_cast<u32>(m_b.size()); }
    // Running past the end is no error and leaves this at 0; only the fail switch reports one,
    // which lets a reader tell the two apart.
    u32 GetLastError() const override { return fail ? static_cast<u32>(VL_ERR_IO) : 0u; }
    int views = 0;
    u32 maxWant = 0;
    bool fail = false;
    bool stingy = false; // the least a source may hand out

private:
    const Bytes& m_b;
    Bytes m_copy;
};

} // namespace

TEST(MimeCodecSource, DecodersReadOnlyTheirRangeThroughBoundedViews)
{
    const Bytes raw = Random(3 * 1024 * 1024, 11);
    const std::string enc = EncodeAll(MimeEncodeBase64, raw, 10000, 3 * 1024 * 1024);
    Bytes msg = B("garbage==garbage\r\n");
    const u32 start = static_cast<u32>(msg.size());
    msg.insert(msg.end(), enc.begin(), enc.end());
    const u32 len = static_cast<u32>(enc.size());
    // The neighbours on both sides consist largely of Base64 characters. The encoded text has no
    // padding, as its input is a multiple of 3, so reading these four would add three bytes and
    // spoil the size check.
    msg.insert(msg.end(), {'Q', 'Q', 'Q', 'Q'});
    StrictSource src(msg);
    Bytes out(len);
    u32 n = 0;
    ASSERT_TRUE(MimeDecodeBase64(&src, nullptr, start, len, out.data(), len, &n));
    ASSERT_EQ(n, raw.size());
    EXPECT_EQ(0, std::memcmp(out.data(), raw.data(), n));
    // ~4 MB of text in views of a little over 1 MB.
    EXPECT_GE(src.views, 4);
    // However long the text, one request stays within the reposition step plus one peek, so memory
    // use does not grow with the message.
    EXPECT_LE(src.maxWant, MIME_REPOSITION + MimeCursor::kMaxPeek);

    // The same over uuencoded and quoted-printable text.
    for (auto p : {std::make_pair(MimeEncodeUu, MimeDecodeUu), std::make_pair(MimeEncodeQp, MimeDecodeQp)}) {
        const Bytes small(raw.begin(), raw.begin() + 1500000);
        const std::string e = EncodeAll(p.first, small, 10000, 45 * 1000);
        // A single byte right before the text: a decoder that started at 0 instead of 1 would take
        // it for the count character of the first uuencoded line.
        Bytes m2 = B("x");
        m2.insert(m2.end(), e.begin(), e.end());
        StrictSource s2(m2);
        Bytes o2(e.size());
        ASSERT_TRUE(p.second(&s2, nullptr, 1, static_cast<u32>(e.size()), o2.data(),
                             static_cast<u32>(o2.size()), &n));
        ASSERT_EQ(n, small.size());
        EXPECT_EQ(0, std::memcmp(o2.data(), small.data(), n));
    }

    // A source whose windows are as short as allowed gives the same bytes.
    for (Decoder d : {MimeDecodeBase64, MimeDecodeQp, MimeDecodeUu}) {
        const Bytes small(raw.begin(), raw.begin() + 200000);
        // Picks the encoder that matches the decoder under test.
        Encoder e = d == MimeDecodeBase64 ? MimeEncodeBase64 : d == MimeDecodeQp ? MimeEncodeQp : MimeEncodeUu;
        const std::string text = EncodeAll(e, small, 10000, 45 * 1000);
        Bytes m3(text.begin(), text.end());
        StrictSource s3(m3);
        s3.stingy = true;
        Bytes o3(m3.size());
        ASSERT_TRUE(d(&s3, nullptr, 0, static_cast<u32>(m3.size()), o3.data(), static_cast<u32>(o3.size()), &n));
        ASSERT_EQ(n, small.size());
        EXPECT_EQ(0, std::memcmp(o3.data(), small.data(), n));
        EXPECT_GT(s3.views, 3);
    }

    // A source that cannot be read makes the decoder answer false.
    src.fail = true;
    // The same range decoded well above, so only the failing source can cause the false. n still
    // holds 200000 from the last loop and must be set back to 0.
    EXPECT_FALSE(MimeDecodeBase64(&src, nullptr, start, len, out.data(), len, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(MimeDecodeUu(&src, nullptr, start, len, out.data(), len, &n));
}

TEST(MimeCodecRobustness, RandomInputNeverOverrunsOrHangs)
{
    std::mt19937 g(99);
    // Characters with a meaning in one of the codings, so that random input reaches escapes,
    // breaks, counts, colons and run markers often. There are 20 of them, the divisor used below;
    // change both together.
    const char* alphabet = ":=\r\n M`!#90abcABC+/\x90";
    for (int round = 0; round < 300; ++round) {
        const size_t len = g() % 600;
        Bytes in(len);
        for (auto& b : in) b = (g() & 1) ? static_cast<u8>(g()) : static_cast<u8>(alphabet[g() % 20]);
        const u32 cap = static_cast<u32>(len);
        Bytes out(cap + 1, 0xEE);
        u32 n = 0;
        for (Decoder d : {MimeDecodeBase64, MimeDecodeQp, MimeDecodeUu}) {
            // Noise may be accepted or refused, so the answer is ignored; what counts is that the
            // decoder returns and stays within its output.
            d(nullptr, in.data(), 0, cap, out.data(), cap, &n);
            EXPECT_LE(n, cap);
            EXPECT_EQ(out[cap], 0xEE);
        }
        for (bool strip : {false, true}) {
            // The capacity equals the input length although BinHex runs can expand far beyond it,
            // so the limit is really put to use here.
            MimeDecodeBinHex(nullptr, in.data(), 0, cap, out.data(), cap, &n, strip);
            EXPECT_LE(n, cap);
            EXPECT_EQ(out[cap], 0xEE);
        }
    }
}
