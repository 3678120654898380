// The MIME unpacker's recognition, member listing and extraction through the
// unpacker interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/mime_test_util.h"

using namespace mimetest;

namespace {

::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

// Returns n copies of the line, each closed with LF, so a line put behind them is line n + 1.
std::string Lines(const std::string& line, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += line + "\n";
    return s;
}

// A 512-byte tar header for name with its checksum, optionally spoilt.
std::string TarHeader(const std::string& name, bool goodSum)
{
    // Filled with NULs, so the fields that are not set below are empty and count nothing in the
    // sum.
    std::string h(512, '\0');
    // Overwrites as many bytes as it puts in, so the header stays 512 bytes long.
    auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    put(0, name);
    put(100, "0000644");
    put(124, "00000000010");
    put(257, std::string("ustar\0", 6));
    // The tar checksum is taken with its own eight-byte field read as spaces, so they have to be
    // in place before the sum.
    put(148, "        ");
    u32 sum = 0;
    for (unsigned char c : h) sum += c;
    char field[8];
    // Six octal digits are enough: 512 bytes of at most 255 add up to 130560, which is 377000 in
    // octal. The spoilt header is off by just one.
    snprintf(field, sizeof(field), "%06o", sum + (goodSum ? 0 : 1));
    put(148, std::string(field, 6) + std::string(1, '\0'));
    // The name starts at offset 0, so a name like "Subject: x" makes the header look like mail,
    // and only the checksum tells the two apart.
    return h + "Subject: not a mail\n";
}

// A full uuencoded line: 'M' is 77 - 32 = 45 bytes, which take 45 / 3 * 4 = 60 characters.
const std::string kUuLine = "M" + std::string(60, 'A');

TEST(MimeIdentify, HeadsLimitsAndOtherFormats)
{
    struct Case {
        const char* what;
        // A std::string because some cases hold NUL bytes. A NUL spoils the first line, but one
        // further down is accepted.
        std::string text;
        // Archive signatures win over a mail header that follows them. A begin line counts only
        // with a mode and a proper uuencoded line behind it, so prose starting with "begin" is
        // refused.
        u32 expect;
    } cases[] = {
        {"subject head", "Subject: hi\n\nbody\n", 0},
        {"any case", "sUbJeCt: hi\n", 0},
        {"exactly TO:", "to:", 0},
        {"received", "Received: from x\nFrom: a\n", 0},
        {"content head", "Content-Type: text/plain\n", 0},
        {"head on line 31", Lines("X-Filler: 1", 30) + "From: a\n", 0},
        {"head on line 32", Lines("X-Filler: 1", 31) + "From: a\n", VL_ERR_INVALID},
        {"first line too long", std::string(1025, 'x') + "\nSubject: x\n", VL_ERR_INVALID},
        {"line of 1024 then head", std::string(1024, 'x') + "\nSubject: x\n", 0},
        {"empty line first", "\nSubject: x\n", VL_ERR_INVALID},
        {"head too short", "Subject\n", VL_ERR_INVALID},
        {"plain text", "hello world\nnothing here\n", VL_ERR_INVALID},
        {"empty object", "", VL_ERR_INVALID},
        {"zip", "PK\x03\x04Subject: x\n", VL_ERR_INVALID},
        {"rar", "Rar!\x1a\x07\x00Subject: x\n", VL_ERR_INVALID},
        {"gzip", "\x1f\x8bSubject: x\n", VL_ERR_INVALID},
        {"bzip2", "BZh91AY&SYSubject: x\n", VL_ERR_INVALID},
        {"arj", "\x60\xeaSubject: x\n", VL_ERR_INVALID},
        {"tar with sound checksum", TarHeader("Subject: x\n", true), VL_ERR_INVALID},
        {"tar-like with bad checksum", TarHeader("Subject: x\n", false), 0},
        {"NUL in first line", std::string("Subject: a\0b\n", 13), VL_ERR_INVALID},
        {"NUL in a later line", std::string("Subject: a\nX: \0\n", 16), 0},
        {"bare uuencoded file", "see:\nbegin 644 a.exe\n" + kUuLine + "\nend\n", 0},
        {"begin without uu line", "begin 644 a.exe\nnot encoded at all\n", VL_ERR_INVALID},
        {"prose begin", "begin the meeting\n" + kUuLine + "\n", VL_ERR_INVALID},
        {"BinHex banner", "(This file must be converted with BinHex 4.0)\n:abc:\n", 0},
        {"macutils banner", "text\n(This file must be converted; you knew that already.)\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IdentifyText(c.text), c.expect) << c.what;
}

struct Expect {
    std::string name;
    std::string data;
    // Zero by default, so a case that names only name and data expects a member that can be
    // extracted. Another value is an entry that carries an error.
    u32 code = 0;
};

// Lists the mail and compares the entries in order, so the sequence of parts and blocks is part of
// what is checked.
void CheckList(const char* what, const std::string& mail, const std::vector<Expect>& want)
{
    const std::vector<Member> got = List(mail);
    // Guards the indexing below. A failed ASSERT leaves this function only, so the caller's loop
    // goes on with its next case.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << what << " #" << i;
        EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
        // An entry with an error has no content to compare, so the extraction result and data are
        // looked at for members only.
        if (want[i].code == 0) {
            EXPECT_EQ(got[i].extract, 0u) << what << " #" << i;
            EXPECT_EQ(got[i].data, want[i].data) << what << " #" << i;
        }
    }
}

TEST(MimeList, MessageTypesAndBoundaries)
{
    // The numbers run on across levels: p1 is 0, the inner i1 and i2 are 1 and 2, and p3 is 3. The
    // text before the first boundary of a level, the junk after the inner close and the epilogue
    // belong to no part.
    const std::string nested =
        "Content-Type: multipart/mixed; boundary=o\n\npre\n--o\n\np1\n--o\n"
        "Content-Type: multipart/alternative; boundary=i\n\nipre\n--i\n\ni1\n--i\n\ni2\n--i--\njunk\n"
        "--o\n\np3\n--o--\nepilogue\n";
    struct Case {
        const char* what;
        std::string mail;
        // The break before a boundary line belongs to the boundary, so "A\r\nB\r\n--b--" holds
        // "A\r\nB", while a single part keeps its last break. PartNo counts the unnamed parts
        // only: after a part named "a", the next one is PartNo_0.
        std::vector<Expect> want;
    } cases[] = {
        {"ends in its header block", "Subject: x\nContent-Type: text/plain", {}},
        {"empty body", "Subject: x\nContent-Type: text/plain\n\n", {}},
        {"boundary never occurs", "Content-Type: multipart/mixed; boundary=b\n\nno parts\n", {}},
        {"multipart without boundary is one part", "Content-Type: multipart/mixed\n\nbody\n",
         {{"PartNo_0", "body\n"}}},
        {"text type: the whole body", "Content-Type: text/plain\n\nline 1\nline 2", {{"PartNo_0", "line 1\nline 2"}}},
        {"plain message without blocks", "Subject: x\n\njust text\n", {}},
        {"blanks after a boundary; other bytes do not open",
         "Content-Type: multipart/mixed; boundary=b1\n\n--b1  \n\nA\n--b1x\nB\n--b1--\n", {{"PartNo_0", "A\n--b1x\nB"}}},
        {"nested levels, preamble and epilogue", nested,
         {{"PartNo_0", "p1"}, {"PartNo_1", "i1"}, {"PartNo_2", "i2"}, {"PartNo_3", "p3"}}},
        {"boundary right after the part's header", "Content-Type: multipart/mixed; boundary=b\n\n--b\nX: 1\n\n--b\n\nz\n--b--\n",
         {{"PartNo_0", ""}, {"PartNo_1", "z"}}},
        {"CRLF breaks", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nA\r\nB\r\n--b--\r\n",
         {{"PartNo_0", "A\r\nB"}}},
        // An inner multipart that never closes does not hide the outer parts.
        {"unclosed inner level",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n"
         "--i\n\nin\n--o\n\nout\n--o--\n",
         {{"PartNo_0", "in"}, {"PartNo_1", "out"}}},
        {"inner boundary never occurs",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=never\n\n"
         "text\n--o\n\nout\n--o--\n",
         {{"PartNo_0", "out"}}},
        {"outer closing line ends the inner level too",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n"
         "--i\n\nin\n--o--\n\n--i\n\nlost\n",
         {{"PartNo_0", "in"}}},
        {"inner boundary that begins with the outer one",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: multipart/mixed; boundary=bb\n\n"
         "--bb\n\nx\n--bb--\n--b\n\ny\n--b--\n",
         {{"PartNo_0", "x"}, {"PartNo_1", "y"}}},
        {"boundary case matters", "Content-Type: multipart/mixed; boundary=Ab\n\n--ab\n\nx\n--Ab\n\ny\n--Ab--\n",
         {{"PartNo_0", "y"}}},
        {"boundary on a continuation line", "Content-Type: multipart/mixed;\n\tboundary=\"c d\"\n\n--c d\n\nx\n--c d--\n",
         {{"PartNo_0", "x"}}},
        {"quoted pair and later parameters",
         "Content-Type: multipart/mixed; x=\"boundary=z\"; boundary=b;y=1\n\n--z\n\nno\n--b\n\nyes\n--b--\n",
         {{"PartNo_0", "yes"}}},
        // Mail readers take a part's first line that is no header line as
        // its first data line, blank line or not.
        {"part data without a blank line after the header",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/x; name=a\nX-A: 1\ndata\n--b--\n",
         {{"a", "data"}}},
        {"part without headers whose first line is data",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nplain data\n--b--\n",
         {{"PartNo_0", "plain data"}}},
        {"boundary right after a part header without a blank line",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/x; name=a\n--b\n\nz\n--b--\n",
         {{"a", ""}, {"PartNo_0", "z"}}},
        {"x-multipart media type is one part",
         "Content-Type: application/x-multipart-mixed; boundary=b\n\n--b\n\nx\n--b--\n",
         {{"PartNo_0", "--b\n\nx\n--b--\n"}}},
    };
    for (const Case& c : cases) CheckList(c.what, c.mail, c.want);
}

// Checks how a name is chosen, and the second name, which joins the message size and a position
// with '_' so that parts get distinct names.
TEST(MimeList, NamesSecondNamesAndSizes)
{
    const std::string mail =
        "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: application/octet-stream; name=\"byname.bin\"\n"
        "Content-Disposition: attachment; filename=\"byfile.bin\"\n\nA\n--b\n"
        "Content-Type: text/plain\n\nB\n--b\n"
        "Content-Disposition: attachment; filename=\"=?utf-8?B?YmVsbA==?=\x07.txt\"\n\nC\n--b\n"
        "Content-Type: text/plain\n\nD\n--b--\n";
    const std::vector<Member> got = List(mail);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "byfile.bin");
    // The first part has a name of its own and uses up no number, and neither does the third, so
    // the unnamed ones are 0 and 1.
    EXPECT_EQ(got[1].name, "PartNo_0");
    // The encoded word decodes to "bell", the byte 0x07 becomes a dot, and ".txt" follows, hence
    // two dots.
    EXPECT_EQ(got[2].name, "bell..txt"); // control bytes never reach a name
    EXPECT_EQ(got[3].name, "PartNo_1");
    // Second name: message size, and the reading position after the line
    // that ended the part less the data length.
    const size_t afterA = mail.find("A\n--b\n") + 6;
    // "A\n--b\n" is 6 bytes, so afterA is the offset behind the boundary line. One byte of data is
    // subtracted, which means the number is not the start of the data here.
    EXPECT_EQ(got[0].second, std::to_string(mail.size()) + "_" + std::to_string(afterA - 1) + "_");
    // Only 'A' counts; the break in front of the boundary does not.
    EXPECT_EQ(got[0].size, 1u);

    // Single part: the data start.
    const std::string single = "Content-Type: application/pdf\n\n%PDF-1.4\n";
    const std::vector<Member> one = List(single);
    ASSERT_EQ(one.size(), 1u);
    // Nothing follows the data of a single part, so the end of the message less the data length is
    // the place where the data starts.
    EXPECT_EQ(one[0].second, std::to_string(single.size()) + "_" + std::to_string(single.find('%')) + "_");
    // "%PDF-1.4" is 8 bytes and its break is kept, as no boundary claims it.
    EXPECT_EQ(one[0].size, 9u);
}

// The same 5000 bytes go through four encodings, so one comparison serves all of them. The last
// two parts have an encoding that needs no decoding and an unknown one, and both come out as they
// stand.
TEST(MimeList, EncodingsDecodeOnExtract)
{
    const std::string bin = Random(5000, 7);
    const std::string b64 = Base64(bin);
    const std::string qp = Qp(bin);
    // The base64 and quoted-printable texts get a break added before the next boundary, while the
    // uuencoded and BinHex texts already end in one.
    const std::string mail = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                             "Content-Transfer-Encoding: base64\nContent-Type: application/x; name=a\n\n" + b64 + "\n--b\n"
                             "Content-Transfer-Encoding: quoted-printable\nContent-Type: application/x; name=q\n\n" + qp +
                             "\n--b\nContent-Transfer-Encoding: x-uuencode\nContent-Type: application/x; name=u\n\n" +
                             Uu(bin, "u") + "--b\nContent-Type: application/mac-binhex40; name=h\n\n"
                             "(This file must be converted with BinHex 4.0)\n" + Hqx("h", bin) +
                             "--b\nContent-Type: application/x; name=r\nContent-Transfer-Encoding: 8bit\n\nraw\x01\n--b\n"
                             "Content-Type: application/x; name=w\nContent-Transfer-Encoding: x-weird\n\nweird\n--b--\n";
    const std::vector<Member> got = List(mail);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].code, 0u);
        EXPECT_EQ(got[i].data, bin) << got[i].name;
    }
    // For base64 the announced size is the encoded length, which is larger than the 5000 bytes
    // that come out. A buffer of that size is large enough, but the real length is known only
    // after extraction.
    EXPECT_EQ(got[0].size, b64.size());
    EXPECT_EQ(got[3].size, bin.size()); // BinHex announces its data fork when the header is sound
    // Control bytes are replaced in names but not in data.
    EXPECT_EQ(got[4].data, "raw\x01");
    EXPECT_EQ(got[5].data, "weird");
}

TEST(MimeList, BinHexSizesAndDamage)
{
    // A long run: the data fork is far larger than its encoding, but within
    // 64 times of it, so its own length is announced.
    const std::string runs(20000, 'z');
    // The BinHex text carries its own file name, and that is the name listed below, as this mail
    // has no MIME part to supply one.
    const std::string hqx = Hqx("runs.txt", runs);
    std::vector<Member> got = List("Subject: x\n\n(This file must be converted with BinHex 4.0)\n" + hqx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "runs.txt");
    EXPECT_EQ(got[0].data, runs);

    // A damaged header CRC: the encoded length is announced, the bytes come
    // anyway and the answer is 0.
    std::string bad = hqx;
    // Swapping between 'A' and 'B' changes the character whatever it was, and both belong to the
    // BinHex alphabet, so the text still decodes but its header no longer fits the CRC.
    bad[3] = bad[3] == 'A' ? 'B' : 'A';
    got = List("Subject: x\n\n(This file must be converted with BinHex 4.0)\n" + bad);
    ASSERT_EQ(got.size(), 1u);
    // With a bad CRC the length in the header is not relied on, so the announced size must stay
    // within the encoded text.
    EXPECT_LE(got[0].size, bad.size());
    EXPECT_EQ(got[0].extract, 0u);

    // A name length of 0: a made-up name.
    got = List("Subject: x\n\n(This file must be converted with BinHex 4.0)\n" + Hqx("", "data"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "PartNo_0");
    EXPECT_EQ(got[0].data, "data");
}

// For bodies without a MIME structure. Blocks are found by their start lines, and a quoted message
// is looked at only after a MIME-Version line.
TEST(MimeList, PlainBodyBlocksAndQuotedMessages)
{
    const std::string data = Random(200, 3);
    const std::string uu = Uu(data, "x.bin");
    std::string uuNoMode = uu;
    // "begin 644 " is 10 characters, so this takes out the mode and leaves "begin x.bin".
    uuNoMode.replace(0, 10, "begin ");
    // Keeps the data lines but cuts the name from the begin line. The mode is then the only word
    // left and is taken as the name "644".
    std::string uuOnlyMode = "begin 644\n" + uu.substr(uu.find('\n') + 1);
    struct Case {
        const char* what;
        std::string mail;
        // A quoted message needs no boundary parameter: its first "--" line serves as the
        // boundary, without trailing blanks, so "--qq  " is matched by a later "--qq". The blocks
        // are listed before the quoted parts, in any case shown here.
        std::vector<Expect> want;
    } cases[] = {
        {"uuencoded block with mode and name", "Subject: x\n\nhi\n" + uu + "bye\n", {{"x.bin", data}}},
        {"begin line without mode", "Subject: x\n\n" + uuNoMode, {{"x.bin", data}}},
        {"begin line with only a mode", "Subject: x\n\n" + uuOnlyMode, {{"644", data}}},
        {"two blocks and their names", "Subject: x\n\n" + uu + "text\n" + Uu("second", "y.bin"),
         {{"x.bin", data}, {"y.bin", "second"}}},
        {"BinHex block", "Subject: x\n\n(This file must be converted with BinHex 4.0)\n" + Hqx("mac.bin", data),
         {{"mac.bin", data}}},
        // The quoted message's parts come after the blocks; a "--" line before
        // the MIME-Version line is no boundary.
        {"quoted message",
         "From: a\n\n--early\n" + uu + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=q\n\n"
         "--q\n\nquoted part\n--q--\n",
         {{"x.bin", data}, {"PartNo_0", "quoted part"}}},
        {"quoted boundary with trailing blanks",
         "From: a\n\nMIME-Version: 1.0\n\n--qq  \n\none\n--qq\n\ntwo\n--qq--\n",
         {{"PartNo_0", "one"}, {"PartNo_1", "two"}}},
        {"no MIME-Version: nothing quoted", "From: a\n\nhello\n\n--q\n\nquoted\n--q--\n", {}},
    };
    for (const Case& c : cases) CheckList(c.what, c.mail, c.want);

    // A uuencoded block's size counts its lines through the "end" line.
    const std::vector<Member> got = List("Subject: x\n\n" + uu + "after\n");
    ASSERT_EQ(got.size(), 1u);
    // Subtracts the begin line with its break. What remains is the encoded length, not the 200
    // decoded bytes.
    EXPECT_EQ(got[0].size, uu.size() - uu.find('\n') - 1);
}

// A text part is listed whole and the blocks in it follow as further members, so the same bytes
// can appear twice, once encoded and once decoded.
TEST(MimeList, BlocksInsideTextParts)
{
    const std::string data = Random(300, 11);
    const std::string uu = Uu(data, "t.exe");
    // Uses the other banner wording, with a blank line before the data, which the block search has
    // to step over.
    const std::string hqx = "(This file must be converted; you knew that already.)\n\n" + Hqx("m.bin", data);
    struct Case {
        const char* what;
        std::string mail;
        // A block comes right after its part and before the next part. The search stops at the
        // part's data end, so a begin line directly before the boundary gives "cut.bin" with no
        // data. Named blocks use up no PartNo number.
        std::vector<Expect> want;
    } cases[] = {
        {"text/plain single part", "Content-Type: text/plain\n\nlook\n" + uu,
         {{"PartNo_0", "look\n" + uu}, {"t.exe", data}}},
        {"text part of a multipart, up to its data end",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n" + hqx +
             "--b\nContent-Type: text/plain\n\nbegin 644 cut.bin\n--b--\n",
         {{"PartNo_0", hqx.substr(0, hqx.size() - 1)}, {"m.bin", data}, {"PartNo_1", "begin 644 cut.bin"},
          {"cut.bin", ""}}},
        {"part without type", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + uu + "--b--\n",
         {{"PartNo_0", uu.substr(0, uu.size() - 1)}, {"t.exe", data}}},
        {"not in application parts",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/x\n\n" + uu + "--b--\n",
         {{"PartNo_0", uu.substr(0, uu.size() - 1)}}},
        {"not in encoded text parts (found after decoding)",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
         "Content-Transfer-Encoding: base64\n\n" + Base64(uu) + "\n--b--\n",
         {{"PartNo_0", uu}}},
    };
    for (const Case& c : cases) CheckList(c.what, c.mail, c.want);

    // The decoded text part is itself a plain body with a block.
    const std::vector<Member> inner = List(uu);
    // The second pass over the decoded text finds the block that the listing of the base64 part
    // left alone.
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].data, data);
    // Without this the decoded part would not be recognised as something to unpack, and the block
    // inside it would stay unseen.
    EXPECT_EQ(IdentifyText("see below\n" + uu), 0u);
}

TEST(MimeList, PiecesOfCutLinesAreNoBoundaries)
{
    // 64 KiB of data whose line goes on with the boundary's bytes: the rest
    // of a cut line is never a boundary line, nor a block start.
    const std::string longLine(65536, 'x');
    // Each long line fills the 65536-byte cut exactly, so "--b" and "begin 644 no.bin" arrive as
    // pieces. The later "--b" stands on a line of its own and does end the part.
    const std::string mail = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + longLine + "--b\nreal\n" +
                             longLine + "begin 644 no.bin\n--b\n\nnext\n--b--\n";
    const std::vector<Member> got = List(mail);
    ASSERT_EQ(got.size(), 2u);
    // The first part runs over both lookalikes and loses only the break before the real boundary.
    EXPECT_EQ(got[0].data, longLine + "--b\nreal\n" + longLine + "begin 644 no.bin");
    EXPECT_EQ(got[1].data, "next");
}

// Going over a limit adds one last entry with VL_ERR_UNMONITORABLE, so the caller learns that the
// listing is incomplete instead of taking it for a full one.
TEST(MimeList, LimitsAnswerUnmonitorableAndEndTheList)
{
    std::string filler;
    while (filler.size() <= 300 * 1024) filler += "X-Filler: " + std::string(70, 'y') + "\n";
    // The message's own header block.
    std::vector<Member> got = List("Subject: x\n" + filler + "Content-Type: text/plain\n\nbody\n");
    // The header block is given up before its end, so the content type behind the filler brings no
    // member.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, VL_ERR_UNMONITORABLE);
    // A part's header block.
    got = List("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n" + filler + "\nsecond\n--b--\n");
    // The part found before the limit is still delivered; the one with the oversized header is
    // replaced by the error entry.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "first");
    EXPECT_EQ(got[1].code, VL_ERR_UNMONITORABLE);
    // A header block cut by the end of the message is no limit.
    got = List("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nX-Cut: 1\n");
    // Only "first" is listed: the cut part gives neither a member nor an error.
    ASSERT_EQ(got.size(), 1u);

    // The boundary budget: nested multiparts with long boundaries.
    std::string deep = "Subject: deep\n";
    // 130 levels with 60000-byte boundaries ask for about 7.8 million bytes of open boundaries.
    for (int level = 0; level < 130; ++level) {
        // The letters repeat after 26 levels, so the number keeps levels such as 0 and 26 apart.
        // With 60000 letters the header and boundary lines stay below the 65536-byte cut and are
        // read in one piece.
        const std::string b = std::string(60000, 'a' + level % 26) + std::to_string(level);
        deep += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n";
    }
    deep += "\nleaf\n";
    got = List(deep);
    // back() on an empty vector is undefined, so this has to be an ASSERT.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().code, VL_ERR_UNMONITORABLE);
}

// Uses the unpacker directly, in the order Open, Next, Extract, Close. Extract works on the member
// that the last Next returned.
TEST(MimeList, ExtractCapacity)
{
    const std::string mail = "Content-Type: application/x\n\n0123456789";
    // Backs the attached map, so it is kept alive until the map is closed at the end.
    std::vector<u8> keep(mail.begin(), mail.end());
    CFMap map;
    map.AttachBuffer(keep.data(), static_cast<u32>(keep.size()));
    CPackMime p;
    p.Init();
    void* ctx = nullptr;
    ASSERT_EQ(p.Open(map, &ctx), 0u);
    CStr name, second;
    u32 size = 0;
    ASSERT_EQ(p.Next(ctx, name, second, &size), 0u);
    ASSERT_EQ(size, 10u);
    u8 buf[16] = {};
    // On the way in, n is the room in the buffer. Five bytes are too few for ten, and the call
    // answers with an error instead of a shortened member.
    u32 n = 5;
    EXPECT_EQ(p.Extract(ctx, buf, &n), VL_ERR_UNMONITORABLE);
    n = 0; // the announced size
    // The refused call did not use up the member, so it can be extracted again. With n = 0 the
    // buffer must hold the announced size, here 10 of 16 bytes, and n comes back as the number
    // written.
    EXPECT_EQ(p.Extract(ctx, buf, &n), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "0123456789");
    EXPECT_EQ(p.Next(ctx, name, second, &size), VL_ERR_NO_MORE);
    // Asked twice on purpose: the end of the list has to be a stable answer.
    EXPECT_EQ(p.Next(ctx, name, second, &size), VL_ERR_NO_MORE);
    EXPECT_EQ(p.Close(ctx), 0u);
    map.Close();
}

// Runs the same steps through the set, which picks the unpacker by looking at the content and then
// takes its index in each call.
TEST(MimeList, ThroughTheUnpackerSet)
{
    u32 mask = 2047;
    CAllPackers set(&mask, nullptr, nullptr);
    // The set received the mask by address, so bit 0 is checked after construction. The index
    // found below is 0 too.
    ASSERT_TRUE(mask & 1u);
    const std::string mail = "Subject: x\n\n" + Uu("payload", "p.bin");
    std::vector<u8> keep(mail.begin(), mail.end());
    CFMap map;
    map.AttachBuffer(keep.data(), static_cast<u32>(keep.size()));
    // Preset to a value that cannot be right, so the check fails if FindPacker answers true
    // without writing the index.
    u32 index = 99;
    ASSERT_TRUE(set.FindPacker(map, &index));
    EXPECT_EQ(index, 0u);
    void* ctx = nullptr;
    ASSERT_EQ(set.Open(map, index, &ctx), 0u);
    // Filled beforehand to show that Next replaces the old text instead of keeping or extending
    // it.
    CStr name("stale"), second("stale");
    u32 size = 0;
    ASSERT_EQ(set.Next(index, ctx, name, second, &size), 0u);
    EXPECT_EQ(name.Std(), "p.bin");
    // The size announced for a uuencoded block is its encoded length, so the buffer is larger than
    // the 7 bytes of "payload" and n is needed to find the end.
    std::vector<u8> buf(size);
    u32 n = size;
    ASSERT_EQ(set.Extract(index, ctx, buf.data(), &n), 0u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "payload");
    // The context is closed before the map it was opened on.
    EXPECT_EQ(set.Close(index, ctx), 0u);
    map.Close();
}

} // namespace
