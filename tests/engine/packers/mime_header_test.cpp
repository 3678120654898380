// MIME header layer: byte routines, line reader, cursor, header blocks and
// header values, RFC 2047 and RFC 2231.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime_header.h"
#include "vl_errors.h"

namespace {

using Bytes = std::vector<u8>;

// Borrows the string's bytes. A temporary passed in, as in the MemFind checks, lives only to the
// end of the full expression, so the pointer must not be stored from one.
const u8* U(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// Holds copies of what one header read produced, so a test can look at the results after the
// source and the cursor are gone.
struct Block {
    MimePartInfo info;
    // Starts as the failure value, so a read that leaves it unset cannot pass for one of the
    // endings the tests expect.
    MimeHeaderEnd how = MIME_HDR_FAILED;
    // Separate from how: a block over the size limit gives MIME_HDR_LIMIT with rc still 0.
    u32 rc = 0;
    u32 after = 0; // cursor offset after the block
};

// Reads the header block at the start of text from an exact-size heap copy.
Block ReadBlock(const std::string& text)
{
    // Static, so the bytes stay in place after the return. The next call refills them, so nothing
    // should keep a pointer into an earlier block's text.
    static Bytes keep;
    keep.assign(text.begin(), text.end());
    MimeMemorySource src(keep.data(), static_cast<u32>(keep.size()));
    // The range starts at 0 and covers the whole text, which makes the offset stored in after a
    // plain index into the text.
    MimeCursor cur(&src, 0, static_cast<u32>(keep.size()));
    Block b;
    b.info.Reset();
    b.rc = MimeReadHeaderBlock(&cur, &b.info, &b.how);
    b.after = cur.Offset();
    return b;
}

// Copies a line's bytes into a string, because MimeLine holds only a pointer to the text and the
// same MimeLine is filled again by the next read.
struct LineOut {
    std::string text;
    u32 brk;
    bool piece;
};

// Reads until ReadLine answers false and returns the lines in order. Breaks are not part of the
// text; their length is kept in brk, which is 0 where a line was cut or the input ended.
std::vector<LineOut> AllLines(const std::string& text)
{
    Bytes keep(text.begin(), text.end());
    MimeMemorySource src(keep.data(), static_cast<u32>(keep.size()));
    MimeCursor cur(&src, 0, static_cast<u32>(keep.size()));
    std::vector<LineOut> v;
    MimeLine line;
    while (cur.ReadLine(&line))
        v.push_back({std::string(reinterpret_cast<const char*>(line.text), line.length), line.breakLength, line.piece});
    // The end must be reached by consuming input, not by stopping early. For "\r\n" no line comes
    // back, yet the offset has to be 2.
    EXPECT_EQ(cur.Offset(), keep.size());
    return v;
}

} // namespace

TEST(MimeHeaderBytes, Routines)
{
    // The explicit length 9 keeps the NUL inside the string. The bytes are two spaces, a tab, a
    // NUL, 'x', '(', 'A', ')' and 'b', so 'x' is at 4 and '(' at 5.
    const std::string s = std::string("  \t\0x(A)b", 9);
    EXPECT_EQ(MemSpan(U(s), " \t", L(s)), 4u); // NUL counts as in the set
    EXPECT_EQ(MemCSpan(U(s), "(", L(s), false), 5u);
    // The last argument decides whether a NUL also stops the scan: with true it stops at the NUL
    // at 3, with false it runs on to '(' at 5.
    EXPECT_EQ(MemCSpan(U(s), "(", L(s), true), 3u);
    EXPECT_EQ(MemChr(U(s), 'x', L(s)), U(s) + 4);
    EXPECT_EQ(MemChr(U(s), 'z', L(s)), nullptr);
    EXPECT_EQ(MemFind(U(s), L(s), U(std::string("(A)")), 3), U(s) + 5);
    // A needle of 4 bytes in a range of 3 must give no match, whatever the bytes are.
    EXPECT_EQ(MemFind(U(s), 3, U(std::string("abcd")), 4), nullptr);
    EXPECT_TRUE(MemEqual(U(std::string("ab")), 2, U(std::string("ab")), 2));
    EXPECT_FALSE(MemEqual(U(std::string("ab")), 2, U(std::string("abc")), 3));
    const std::string hay = "Content-Type: Multipart/MIXED; boundary=x";
    // "Content-Type: " is 14 bytes long, so the type starts at 14 and, after the 10 bytes of
    // "Multipart/", the subtype at 24.
    EXPECT_EQ(MemFindNoCase(U(hay), "MULTIPART", L(hay)), U(hay) + 14);
    EXPECT_EQ(MemFindNoCase(U(hay), "mixed;", L(hay)), U(hay) + 24);
    // The text ends in "boundary=x", so this needle matches up to the last byte and would need one
    // more. The search has to give up there instead of reading past the length.
    EXPECT_EQ(MemFindNoCase(U(hay), "boundary=xy", L(hay)), nullptr);
    EXPECT_EQ(MemFindNoCase(U(hay), "x", 0), nullptr);
    Bytes nul = {'a', 0, 'b', 0};
    MemNulToDot(nul.data(), 4);
    EXPECT_EQ(std::string(nul.begin(), nul.end()), "a.b.");
    char up[] = "text/Plain-9";
    StrUpper(up);
    EXPECT_STREQ(up, "TEXT/PLAIN-9");
    // Bytes below 0x20 and 0x7F turn into dots, while 0x80 stays, so file names in 8-bit character
    // sets keep their bytes. The length 6 does not change.
    std::string name = std::string("a\x01\x1f\x7f\x80z", 6);
    MimeNameToPrintable(&name);
    EXPECT_EQ(name, "a...\x80z");
}

// Pins which byte pairs count as one break and what happens to empty lines. An empty line counts
// only when something follows it, so "a\r\n\r\n" gives one line but "a\r\n\r\nb" gives three.
TEST(MimeHeaderLines, BreaksAndEnd)
{
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"abc\r\ndef", {"abc", "def"}},
        {"abc\n\rdef", {"abc", "def"}},     // LF CR is one break
        {"abc\r\rdef", {"abc", "", "def"}}, // CR CR are two
        {"abc\n\ndef\r\n", {"abc", "", "def"}},
        {"abc\r\n", {"abc"}},
        {"abc", {"abc"}},
        {"", {}},
        {"\r\n", {}},               // an empty last line is the end
        {"a\r\n\r\n", {"a"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        auto got = AllLines(c.in);
        std::vector<std::string> texts;
        for (auto& l : got) texts.push_back(l.text);
        EXPECT_EQ(texts, c.lines) << c.in;
    }
    // The plain-buffer form answers the end the same way.
    const std::string t = "x\r\n\r\n";
    // cur and rem are moved on by the call, so the second call starts behind the first line and
    // its break.
    const u8* cur = U(t);
    u32 rem = L(t);
    const u8* line;
    u32 len;
    // The answer is the reverse of ReadLine's: false means a line was read and true means the end.
    // After "x" only an empty last line is left, so the second call answers true and still uses up
    // its two bytes.
    EXPECT_FALSE(MimeReadLine(&cur, &rem, &line, &len));
    EXPECT_EQ(len, 1u);
    EXPECT_TRUE(MimeReadLine(&cur, &rem, &line, &len));
    EXPECT_EQ(rem, 0u);
}

// A line is cut at 65536 bytes. 70000 bytes give a first line of 65536 without a break and a piece
// of 4464, and the piece flag is what tells that rest from a line of its own.
TEST(MimeHeaderLines, LongLinesAreCutAndTheirRestIsAPiece)
{
    auto v = AllLines(std::string(70000, 'x') + "\r\nnext\r\n");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].text.size(), 65536u);
    EXPECT_EQ(v[0].brk, 0u);
    EXPECT_FALSE(v[0].piece);
    EXPECT_EQ(v[1].text.size(), 70000u - 65536u);
    EXPECT_TRUE(v[1].piece);
    EXPECT_EQ(v[2].text, "next");
    // The flag belongs to one line only: once the piece has reached its break, the next line
    // starts fresh.
    EXPECT_FALSE(v[2].piece);
    // A line of exactly the cut length keeps its break: no empty piece.
    v = AllLines(std::string(65536, 'y') + "\r\n\r\nz");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].text.size(), 65536u);
    // The break is looked for behind the full 65536 bytes. Without that look ahead, the two break
    // bytes would come back as an empty piece and the blank line after them would be miscounted.
    EXPECT_EQ(v[0].brk, 2u);
    EXPECT_EQ(v[1].text, "");
    EXPECT_FALSE(v[1].piece);
}

// Comments nest, so only the bracket that closes the outermost one ends the removal, and a
// backslash keeps a bracket from counting. Inside quotes brackets are plain text. Unfolding drops
// the break together with the blank after it, so "a;\r\n b" becomes "a;b".
TEST(MimeHeaderClean, CommentsQuotesAndFolding)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a (comment) b", "a  b"},
        {"a (outer (inner) still) b", "a  b"},
        {"\"(kept)\" (gone)", "\"(kept)\" "},
        {"x (a \"quote\" in) y", "x  y"},
        {"x ) y", "x ) y"},
        {"x (a \\) b) y", "x  y"},
        {"n=\"a\\\"(b)\"", "n=\"a\\\"(b)\""}, // a quoted pair does not end the quotes
        {"a;\r\n b", "a;b"},
        {"a;\r\n\tb;\n c", "a;b;c"},
        {"tail\r\n", "tail"},
        {"open (never closed", "open "},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        u32 len = L(t);
        // Works in place and shortens len, not the string. The bytes behind the new length are
        // leftovers, so only the first len of them are compared.
        MimeCleanHeaderValue(reinterpret_cast<u8*>(&t[0]), &len);
        EXPECT_EQ(t.substr(0, len), c.out) << c.in;
    }
    // The name has to match from the first byte of the line, so "X-Content-Type" is another
    // header, as is a name that differs in its last letter.
    struct Kind {
        const char* in;
        u32 kind;
    } kinds[] = {
        {"Content-Type: text/plain", MIME_HK_CONTENT_TYPE},
        {"content-type:x", MIME_HK_CONTENT_TYPE},
        {"Content-Type:", MIME_HK_OTHER}, // must be longer than the name
        {"Content-Transfer-Encoding: base64", MIME_HK_TRANSFER_ENCODING},
        {"CONTENT-DISPOSITION: attachment", MIME_HK_DISPOSITION},
        {"Content-Typo: x", MIME_HK_OTHER},
        {"X-Content-Type: text/plain", MIME_HK_OTHER},
    };
    for (const Kind& k : kinds) EXPECT_EQ(MimeClassifyHeader(U(std::string(k.in)), L(std::string(k.in))), k.kind) << k.in;
}

// Each case is a complete block with its terminator and is checked against all the fields, so a
// rule for one header that disturbs another field shows up as well.
TEST(MimeHeaderBlock, ValuesAndOrderRules)
{
    struct Case {
        const char* what;
        // A std::string, not a const char*, because two cases carry a NUL byte and need an
        // explicit length to get past it.
        std::string block;
        // An empty string differs from nullptr: "Content-Type: ; name=x.exe" has a type that is
        // empty, while a value of blanks only sets none, so a later Content-Type header can still
        // supply it.
        const char* contentType; // nullptr: none
        // Empty when there is none. A filename parameter beats name whichever header comes first,
        // and a plain name beats an extended one. Sections are joined after decoding:
        // filename*0*=utf-8''a%2E gives "a.", and filename*1=exe makes it "a.exe".
        const char* fileName;
        // As the cases show, 0 is no encoding header, 1 base64, 2 quoted-printable, 3 x-uuencode,
        // 4 BinHex and 4096 a name that is not known. The BinHex media type sets 4 as well, and
        // the later of the two headers wins.
        u32 encoding;
        // Stored with the leading "--", so boundary=b1 gives "--b1". Sections are ordered by
        // number, not by place: boundary*1="cd" before boundary*0="ab" gives "--abcd". Empty
        // unless the media type is multipart.
        const char* boundary;
        // Set by an attachment disposition and also by the BinHex media type, where it stays 1
        // even if a base64 header changes the encoding.
        u8 attachment;
    } cases[] = {
        {"boundary on a continuation line", "Content-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\n",
         "multipart/mixed", "", 0, "--b1", 0},
        {"boundary unfolded", "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n", "multipart/mixed", "", 0, "--b1", 0},
        {"comment disappears, parentheses in quotes stay",
         "Content-Type: text/plain (a (nested) comment); name=\"x(y).txt\"\r\n\r\n", "text/plain ", "x(y).txt", 0, "", 0},
        {"filename over name, disposition last",
         "Content-Type: application/octet-stream; name=\"n.bin\"\r\nContent-Disposition: attachment; filename=\"f.exe\"\r\n\r\n",
         "application/octet-stream", "f.exe", 0, "", 1},
        {"filename over name, disposition first",
         "Content-Disposition: attachment; filename=\"f.exe\"\r\nContent-Type: application/octet-stream; name=\"n.bin\"\r\n\r\n",
         "application/octet-stream", "f.exe", 0, "", 1},
        {"B-encoded file name",
         "Content-Disposition: attachment; filename=\"=?utf-8?B?dmlydXMuZXhl?=\"\r\n\r\n", nullptr, "virus.exe", 0, "", 1},
        {"Q-encoded file name keeps '_'", "Content-Type: a/b; name==?iso-8859-1?Q?a_b=2Eexe?=\r\n\r\n", "a/b", "a_b.exe", 0, "", 0},
        {"unknown transfer encoding", "Content-Transfer-Encoding: x-gzip64\r\n\r\n", nullptr, "", 4096, "", 0},
        {"transfer encodings by name", "Content-Transfer-Encoding: Quoted-Printable\r\n\r\n", nullptr, "", 2, "", 0},
        {"x-uuencode", "Content-Transfer-Encoding: x-uuencode\r\n\r\n", nullptr, "", 3, "", 0},
        {"binhex type without encoding", "Content-Type: Application/Mac-BinHex40; name=a.hqx\r\n\r\n",
         "Application/Mac-BinHex40", "a.hqx", 4, "", 1},
        {"encoding after binhex type overrides", "Content-Type: application/mac-binhex40\r\nContent-Transfer-Encoding: base64\r\n\r\n",
         "application/mac-binhex40", "", 1, "", 1},
        {"encoding before binhex type is overridden", "Content-Transfer-Encoding: base64\r\nContent-Type: application/mac-binhex40\r\n\r\n",
         "application/mac-binhex40", "", 4, "", 1},
        {"one-space terminator completes the last header line", "Content-Type: text/plain; name=a.exe\r\n \r\nbody",
         "text/plain", "a.exe", 0, "", 0},
        {"tab terminator", "Content-Type: text/plain\r\n\t\r\nbody", "text/plain", "", 0, "", 0},
        {"NUL terminator", std::string("Content-Type: a/b\r\n\0\r\nbody", 24), "a/b", "", 0, "", 0},
        {"first content type wins", "Content-Type: text/plain\r\nContent-Type: application/x; name=x.exe\r\n\r\n",
         "text/plain", "", 0, "", 0},
        {"blank value changes nothing", "Content-Type:   \r\nContent-Type: a/b\r\n\r\n", "a/b", "", 0, "", 0},
        {"empty value before ';' is taken", "Content-Type: ; name=x.exe\r\n\r\n", "", "x.exe", 0, "", 0},
        {"header names in any case", "content-type: TEXT/PLAIN\r\n\r\n", "TEXT/PLAIN", "", 0, "", 0},
        {"bare name is no header", "Content-Type:\r\n\r\n", nullptr, "", 0, "", 0},
        {"continuation first in block is ignored", " folded\r\nContent-Type: text/x\r\n\r\n", "text/x", "", 0, "", 0},
        {"NUL in name becomes '.'", std::string("Content-Type: a/b; name=\"a\0b\"\r\n\r\n", 33), "a/b", "a.b", 0, "", 0},
        {"parameter without '=' sets nothing", "Content-Type: a/b; name\r\n\r\n", "a/b", "", 0, "", 0},
        {"parameter with empty value sets nothing", "Content-Type: a/b; name=\r\n\r\n", "a/b", "", 0, "", 0},
        {"unclosed quote runs to the end", "Content-Type: a/b; name=\"open.exe\r\n\r\n", "a/b", "open.exe", 0, "", 0},
        {"single-byte value at the line end", "Content-Type: a/b; name=x\r\n\r\n", "a/b", "x", 0, "", 0},
        // Token parameters: whole attributes, ';' and blanks end unquoted values.
        {"quoted boundary= is no parameter", "Content-Type: multipart/mixed; x=\"boundary=z\"; boundary=b\r\n\r\n",
         "multipart/mixed", "", 0, "--b", 0},
        {"';' ends an unquoted boundary", "Content-Type: multipart/mixed; boundary=b;x=y\r\n\r\n", "multipart/mixed", "", 0, "--b", 0},
        {"blank ends an unquoted boundary", "Content-Type: multipart/mixed; boundary=b x=y\r\n\r\n", "multipart/mixed", "", 0, "--b", 0},
        {"suffix attribute is another", "Content-Type: multipart/mixed; xboundary=q; boundary=b\r\n\r\n", "multipart/mixed", "", 0, "--b", 0},
        {"encoded-word-like boundary is literal", "Content-Type: multipart/mixed; boundary=\"=?utf-8?B?YQ==?=\"\r\n\r\n",
         "multipart/mixed", "", 0, "--=?utf-8?B?YQ==?=", 0},
        {"quoted pair in boundary", "Content-Type: multipart/mixed; boundary=\"a\\\"b\"\r\n\r\n", "multipart/mixed", "", 0, "--a\"b", 0},
        {"RFC 2231 boundary sections", "Content-Type: multipart/mixed; boundary*1=\"cd\"; boundary*0=\"ab\"\r\n\r\n",
         "multipart/mixed", "", 0, "--abcd", 0},
        {"RFC 2231 extended boundary", "Content-Type: multipart/mixed; boundary*=us-ascii'en'a%2Db\r\n\r\n",
         "multipart/mixed", "", 0, "--a-b", 0},
        {"x-multipart type is not multipart", "Content-Type: application/x-multipart-foo; boundary=b\r\n\r\n",
         "application/x-multipart-foo", "", 0, "", 0},
        {"boundary without multipart type dropped", "Content-Type: text/plain; boundary=b\r\n\r\n", "text/plain", "", 0, "", 0},
        {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n", "multipart/mixed", "", 0, "", 0},
        {"RFC 2231 file name", "Content-Disposition: attachment; filename*=utf-8''%76irus.exe\r\n\r\n", nullptr, "virus.exe", 0, "", 1},
        {"RFC 2231 file name sections", "Content-Disposition: attachment; filename*0*=utf-8''a%2E; filename*1=exe\r\n\r\n",
         nullptr, "a.exe", 0, "", 1},
        {"plain name before extended", "Content-Type: a/b; name*=utf-8''q.exe; name=\"p.txt\"\r\n\r\n", "a/b", "p.txt", 0, "", 0},
    };
    for (const Case& c : cases) {
        Block b = ReadBlock(c.block);
        EXPECT_EQ(b.rc, 0u) << c.what;
        EXPECT_EQ(b.info.hasContentType, c.contentType != nullptr) << c.what;
        // A case with nullptr has no text to compare; hasContentType above has already covered it.
        if (c.contentType) {
            EXPECT_EQ(b.info.contentType, c.contentType) << c.what;
        }
        EXPECT_EQ(b.info.fileName, c.fileName) << c.what;
        EXPECT_EQ(b.info.encoding, c.encoding) << c.what;
        EXPECT_EQ(b.info.boundary, c.boundary) << c.what;
        EXPECT_EQ(b.info.attachment, c.attachment) << c.what;
    }
}

// Tells the endings apart by value and by cursor position, since the caller reads the body from
// where the cursor was left.
TEST(MimeHeaderBlock, HowTheBlockEnds)
{
    struct Case {
        const char* what;
        std::string text;
        MimeHeaderEnd how;
        u32 after;
    } cases[] = {
        {"blank line", "A: 1\r\n\r\nbody", MIME_HDR_BLANK, 8},
        {"LF only", "A: 1\n\nbody", MIME_HDR_BLANK, 6},
        {"end of message", "A: 1\r\nB: 2", MIME_HDR_EOM, 10},
        {"blank line at the very end", "A: 1\r\n\r\n", MIME_HDR_EOM, 8},
        {"one space", "A: 1\r\n \r\nbody", MIME_HDR_BLANK, 9},
    };
    for (const Case& c : cases) {
        Block b = ReadBlock(c.text);
        EXPECT_EQ(b.how, c.how) << c.what;
        EXPECT_EQ(b.after, c.after) << c.what;
    }
    // The end of the message completes the pending line too.
    Block b = ReadBlock("Content-Type: text/plain; name=z.exe");
    // There is no break after this header, so its parameters can only appear if the last line is
    // also processed at the end of input.
    EXPECT_EQ(b.how, MIME_HDR_EOM);
    EXPECT_EQ(b.info.fileName, "z.exe");

    // Size limit: lines of exactly the limit pass, one byte more does not.
    std::string lines;
    while (lines.size() + 1000 <= MIME_HEADER_BLOCK_MAX) lines += "X-Pad: " + std::string(991, 'p') + "\r\n";
    // Each padding line is 7 + 991 + 2 = 1000 bytes, so between 0 and 999 bytes are left to fill
    // here.
    const size_t fill = MIME_HEADER_BLOCK_MAX - lines.size();
    // "X: " and the break take 5 bytes, so fill - 5 letters make the total exactly the limit. The
    // limit modulo 1000 must be at least 5, or this unsigned subtraction wraps.
    std::string exact = lines + "X: " + std::string(fill - 5, 'q') + "\r\n";
    ASSERT_EQ(exact.size(), MIME_HEADER_BLOCK_MAX);
    // The blank line comes on top of a full limit and still ends the block normally, so the
    // terminator is not counted.
    EXPECT_EQ(ReadBlock(exact + "\r\nbody").how, MIME_HDR_BLANK);
    std::string over = lines + "X: " + std::string(fill - 4, 'q') + "\r\n";
    EXPECT_EQ(ReadBlock(over + "\r\nbody").how, MIME_HDR_LIMIT);
    // A 300 KiB header block.
    std::string big;
    while (big.size() < 300 * 1024) big += "Received: from x by y; " + std::string(100, 'r') + "\r\n";
    b = ReadBlock("Content-Type: multipart/mixed; boundary=b\r\n" + big + "\r\n--b\r\n");
    EXPECT_EQ(b.how, MIME_HDR_LIMIT);
    // Too large a block is reported through how alone; rc is kept for other failures.
    EXPECT_EQ(b.rc, 0u);
}

TEST(MimeHeaderBlock, PiecesOfCutLinesAreNeverHeadersOrTerminators)
{
    // The rest of a cut line looks like a header of its own.
    const std::string pad = "X-Pad: " + std::string(MIME_LINE_MAX - 7, 'a');
    Block b = ReadBlock(pad + "Content-Type: application/x-evil; name=evil.exe\r\n\r\nbody");
    EXPECT_EQ(b.how, MIME_HDR_BLANK);
    // The piece belongs to X-Pad. If it were read as a line of its own, the block would have a
    // content type and a file name.
    EXPECT_FALSE(b.info.hasContentType);
    EXPECT_EQ(b.info.fileName, "");
    // A piece of one space does not end the block.
    b = ReadBlock(pad + " \r\nContent-Type: text/plain; name=ok.txt\r\n\r\nbody");
    // The ending alone does not prove the point, as a piece taken for a terminator would give the
    // same value. The type and name below show that reading went on.
    EXPECT_EQ(b.how, MIME_HDR_BLANK);
    EXPECT_EQ(b.info.contentType, "text/plain");
    EXPECT_EQ(b.info.fileName, "ok.txt");
    // A header whose value runs past the cut keeps the rest of its value.
    b = ReadBlock("Content-Type: a/b; x=\"" + std::string(MIME_LINE_MAX, 'x') + "\"; name=tail.exe\r\n\r\n");
    EXPECT_EQ(b.info.contentType, "a/b");
    // The part before the value's padding is 22 bytes, so the cut falls inside the quoted x value
    // and its last 22 bytes, the closing quote and the name arrive as a piece. The name is found
    // only if that piece is joined to the pending header.
    EXPECT_EQ(b.info.fileName, "tail.exe");
}

// Complete words are decoded and anything malformed is copied as it stands. The encoding letter
// may have either case, and words that touch are joined: YQ== gives "a" and Yg== gives "b", so
// "ab".
TEST(MimeHeaderValues, EncodedWords)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"=?utf-8?B?YWJj?=", "abc"},
        {"x =?iso-8859-1?q?a=20b?= y", "x a b y"},
        {"=?x?Q?a_b?=", "a_b"},
        {"=?a?B?YQ==?==?a?b?Yg==?=", "ab"},
        {"=?broken", "=?broken"},
        {"=?x?B?YWJj", "=?x?B?YWJj"},
        {"=?x?X?abc?=", "=?x?X?abc?="},
        {"a=?b", "a=?b"},
        {"pre =?x?Q?=E9t=E9?= post =?y?B?", "pre \xE9t\xE9 post =?y?B?"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        // The character set is not applied: =E9 comes out as the single byte 0xE9. Empty input is
        // a success with empty output.
        ASSERT_TRUE(MimeDecodeEncodedWords(U(c.in), L(c.in), &out));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(MimeHeaderSource, CursorRepositionsAndStaysInItsRange)
{
    // 3 MB of short lines, read in the middle of a larger buffer.
    std::string text;
    while (text.size() < 3 * 1024 * 1024) text += "line of text " + std::to_string(text.size()) + "\r\n";
    const std::string all = "HEAD" + text + "TAIL";
    // Passes all calls on to a memory source while recording how often and for how much the cursor
    // asks. It borrows the string, so all must outlive it.
    struct Counting final : MimeSource {
        explicit Counting(const std::string& s) : m(U(s), L(s)) {}
        const u8* View(u32 o, u32 w, u32* g) override
        {
            ++views;
            maxWant = std::max(maxWant, w);
            return m.View(o, w, g);
        }
        u32 GetSize() const override { return m.GetSize(); }
        u32 GetLastError() const override { return 0; }
        MimeMemorySource m;
        int views = 0;
        u32 maxWant = 0;
    } src(all);
    // The range begins after "HEAD" and stops before "TAIL". A cursor that mixed up range and
    // source offsets would return bytes of one of them.
    MimeCursor cur(&src, 4, 4 + L(text));
    MimeLine line;
    u64 bytes = 0;
    u32 n = 0;
    while (cur.ReadLine(&line)) {
        ASSERT_GE(line.offset, 4u);
        ASSERT_LE(line.offset + line.length + line.breakLength, 4 + L(text));
        bytes += line.length + line.breakLength;
        ++n;
    }
    // Text and breaks together add up to the whole range, so no byte was lost or read twice when
    // the view moved.
    EXPECT_EQ(bytes, text.size());
    EXPECT_EQ(cur.Error(), 0u);
    // At least three views for 3 MB, each with a bounded request, show that the cursor moves a
    // window instead of asking for the whole range at once.
    EXPECT_GE(src.views, 3);
    EXPECT_LE(src.maxWant, MIME_REPOSITION + MimeCursor::kMaxPeek);
    // A cursor range beyond the source is clamped.
    MimeCursor c2(&src, 10, 0xFFFFFFF0u);
    EXPECT_EQ(c2.End(), L(all));
}

TEST(MimeHeaderRobustness, RandomHeaderBlocksNeverCrash)
{
    // A fixed seed makes the same blocks in each run, so a failing round can be repeated.
    std::mt19937 g(5);
    // The atoms are pieces of valid syntax, many of them half finished, such as "%4", "=?" or a
    // lone quote, so random joins end in the middle of a construct.
    const std::vector<std::string> atoms = {"Content-Type:", "Content-Disposition:", "Content-Transfer-Encoding:",
                                            " multipart/mixed", ";", " boundary=", "\"", "\\", "(", ")", "\r\n",
                                            "\n", " ", "\t", "name*0*=", "filename*=", "''", "%4", "=?", "?B?",
                                            "?Q?", "?=", "=4", "x", std::string(1, '\0')};
    for (int round = 0; round < 2000; ++round) {
        std::string t;
        // Between 0 and 39 atoms, so the empty block occurs too.
        const int n = static_cast<int>(g() % 40);
        for (int k = 0; k < n; ++k) t += atoms[g() % atoms.size()];
        Block b = ReadBlock(t);
        // Malformed input is not an error for the reader: it still answers 0 and leaves the cursor
        // within the text.
        EXPECT_EQ(b.rc, 0u);
        EXPECT_LE(b.after, t.size());
    }
}

namespace {

// Python's email package as the reference for the parameter forms.
bool HavePython() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// Lower case with two digits a byte, the form Python's bytes.hex() prints. The loop variable is
// unsigned, as a negative char would index before the table.
std::string Hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

} // namespace

// Writes each block as a mail file, lets one Python run print boundary and file name for all of
// them, then compares line by line with ReadBlock on the same text.
TEST(MimeHeaderOracle, ParametersAgreeWithPythonEmail)
{
    if (!HavePython()) GTEST_SKIP() << "python3 not installed";
    const std::vector<std::string> blocks = {
        "Content-Type: multipart/mixed; x=\"boundary=z\"; boundary=b\r\n",
        "Content-Type: multipart/mixed; boundary=b;x=y\r\n",
        "Content-Type: multipart/mixed; boundary=\"=?utf-8?B?YQ==?=\"\r\n",
        "Content-Type: multipart/mixed; boundary*0=\"ab\"; boundary*1=\"cd\"\r\n",
        "Content-Type: multipart/mixed; xboundary=q; boundary=b\r\n",
        "Content-Type: multipart/mixed; boundary=\"a\\\"b\"\r\n",
        "Content-Type: multipart/mixed;\r\n boundary=\"folded\"\r\n",
        "Content-Type: multipart/mixed; boundary=\"with space\"\r\n",
        "Content-Type: multipart/mixed (comment); boundary=\"b(c)\"\r\n",
        "Content-Type: MULTIPART/Mixed; BOUNDARY=\"CaSe\"\r\n",
        "Content-Type: multipart/mixed; boundary = \"spaced\"\r\n",
        "Content-Type: application/x-multipart-foo; boundary=b\r\n",
        "Content-Type: text/plain; boundary=b\r\n",
        "Content-Disposition: attachment; filename*=utf-8''%76irus.exe\r\n",
        "Content-Disposition: attachment; filename*0*=utf-8''a%2E; filename*1=exe\r\n",
        "Content-Type: application/octet-stream; name=\"n.bin\"\r\nContent-Disposition: attachment; filename=\"f.exe\"\r\n",
        "Content-Disposition: attachment; filename=\"f.exe\"\r\nContent-Type: application/octet-stream; name=\"n.bin\"\r\n",
        "Content-Type: application/octet-stream; name=\"q\\\\x.bin\"\r\n",
        "Content-Type: application/octet-stream; name=plain.bin\r\n",
        "Content-Type: application/octet-stream; name=\"p.txt\"; name*=utf-8''q.exe\r\n",
    };
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/mime_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string args;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::string path = dir + "/" + std::to_string(i) + ".eml";
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before Python opens it. Binary mode keeps the breaks as written.
        std::ofstream(path, std::ios::binary) << "From: a@b\r\n" << blocks[i] << "\r\nbody\r\n";
        args += " " + path;
    }
    const std::string script = dir + "/oracle.py";
    // Prints two words a mail, each in hex or '-' for none, so blanks in a value cannot upset the
    // comparison. The boundary is asked for only on multipart types, as ReadBlock leaves it empty
    // for others.
    std::ofstream(script) << "import sys, email\n"
                             "def h(v):\n"
                             "    return '-' if v is None else v.encode('latin-1').hex()\n"
                             "for p in sys.argv[1:]:\n"
                             "    m = email.message_from_bytes(open(p, 'rb').read())\n"
                             "    multi = m.get_content_maintype() == 'multipart'\n"
                             "    print(h(m.get_boundary() if multi else None), h(m.get_filename()))\n";
    // The files are passed in the order of blocks, which is what ties answers[i] to blocks[i].
    FILE* f = popen(("python3 " + script + args).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> answers;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) answers.push_back(buf);
    pclose(f);
    // Comes before the count check, because a failed ASSERT leaves the test and would leave the
    // directory behind.
    std::system(("rm -rf '" + dir + "'").c_str());
    // If the script stops on an exception there are fewer lines than blocks, and the loop below
    // would index past the end.
    ASSERT_EQ(answers.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        Block b = ReadBlock("From: a@b\r\n" + blocks[i] + "\r\nbody\r\n");
        // Python returns the bare boundary, so the stored "--" is taken off first: "--b" is
        // compared as "62".
        const std::string bd = b.info.boundary.IsEmpty() ? "-" : Hex(b.info.boundary.Std().substr(2));
        const std::string fn = b.info.fileName.IsEmpty() ? "-" : Hex(b.info.fileName.Std());
        // fgets keeps the line break, so the expected text needs one as well.
        EXPECT_EQ(bd + " " + fn + "\n", answers[i]) << blocks[i];
    }
}
