// The other readings of malformed mail: what sets them off, what they add to
// the strict listing, and what they never do (remove, replace, list a
// content twice, or run on valid mail). The per-rule tables of evasive mails
// live in mime/evasion_test.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/mime_test_util.h"
#include "pack_mime_alt.h"

using namespace mimetest;

namespace {

::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

// The tests find the attachment by comparing whole decoded contents with these bytes, so the exact
// value matters less than its size. It must not fall below MIME_OTHER_MIN_BYTES, or the other
// readings would leave it out, and Base64Readings cuts its first 300 bytes into two pieces.
const std::string kData = Random(3000, 41);

// Builds a two-part message: a fixed "hello" text part, then the part under test. The delimiter is
// written as given, leading dashes included, and is not derived from contentType. A caller can
// therefore declare one boundary and separate the parts with another, which is how most tests here
// make the strict reading miss a part.
std::string Mail(const std::string& contentType, const std::string& delimiter, const std::string& partHead,
                 const std::string& body)
{
    return "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n" + delimiter +
           "\r\nContent-Type: text/plain\r\n\r\nhello\r\n" + delimiter + "\r\n" + partHead + "\r\n\r\n" + body +
           "\r\n" + delimiter + "--\r\n";
}

// Walks the parts as a listing would and reports whether the context turned to its other readings.
// The flag is polled after each NextPart because it can come up in the middle of a listing. A part
// that returns some other error does not end the walk, the guard bounds it, and headers that fail
// to parse count as not triggered.
bool Triggered(const std::string& mail)
{
    std::vector<u8> keep(mail.begin(), mail.end());
    MimeMemorySource src(keep.data(), static_cast<u32>(keep.size()));
    CContextMime ctx(&src);
    if (ctx.ParseHeaders(MimeRecognize(keep.data(), static_cast<u32>(keep.size()))) != 0) return false;
    CStr name, second;
    u32 size = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        const u32 rc = ctx.NextPart(name, second, &size);
        if (ctx.OtherReadings() || rc == VL_ERR_NO_MORE) break;
    }
    return ctx.OtherReadings();
}

// Counts only members that extracted without error and match in full, so a partial or failed copy
// of the data does not count as a listing.
size_t CountData(const std::vector<Member>& v, const std::string& data)
{
    size_t n = 0;
    for (const Member& m : v)
        if (m.code == 0 && m.data == data) ++n;
    return n;
}

// Has no line end of its own, because Mail appends the line break and the blank line that closes
// the part's headers. A test can also append a further header to it.
const std::string kB64Part = "Content-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64";

TEST(MimeOtherReadings, ValidMailSetsOffNothing)
{
    // Four multipart mails that vary quoting, letter case and transfer encoding, then two messages
    // that are not multipart at all.
    const std::string cases[] = {
        Mail("multipart/mixed; boundary=b", "--b", kB64Part, Base64(kData)),
        Mail("multipart/mixed; boundary=\"b c\"", "--b c", kB64Part, Base64(kData)),
        Mail("Multipart/Mixed; boundary=b; charset=x", "--b", "Content-Type: application/x; name=q\r\n"
             "Content-Transfer-Encoding: quoted-printable", Qp(kData)),
        Mail("multipart/mixed; boundary=b", "--b", "Content-Type: application/x\r\nContent-Transfer-Encoding: 7bit",
             "plain text\r\n--bx is not a delimiter of b but shows no boundary either"),
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(kData),
        "Subject: x\r\n\r\njust text\r\n",
    };
    for (const std::string& m : cases) {
        const bool t = Triggered(m);
        // The one mail with a line that begins like the boundary is meant to set them off.
        if (m.find("--bx") != std::string::npos)
            EXPECT_TRUE(t);
        else
            EXPECT_FALSE(t) << m.substr(0, 160);
    }
}

TEST(MimeOtherReadings, DistinctContentsAreListedOnce)
{
    // Two boundary parameters; both give the same part: listed once.
    const std::string same = Mail("multipart/mixed; boundary=b; boundary=b", "--b", kB64Part, Base64(kData));
    EXPECT_TRUE(Triggered(same));
    std::vector<Member> v = List(same);
    EXPECT_EQ(CountData(v, kData), 1u);
    // Exactly the "hello" part and a.bin: the second reading has contributed no member of its own.
    ASSERT_EQ(v.size(), 2u);
    // The strict reading misses it, the other one finds it, once.
    const std::string decoy = Mail("multipart/mixed; boundary=decoy; boundary=b", "--b", kB64Part, Base64(kData));
    // No line of the body carries the boundary "decoy", which is the first one declared. The
    // attachment can only come from reading with "b", and it is expected as the last member.
    v = List(decoy);
    EXPECT_EQ(CountData(v, kData), 1u);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back().name, "a.bin");
}

TEST(MimeOtherReadings, ScanOnlyMembersAreNeverRemovedOrReplaced)
{
    TempDir dir;
    const std::string mail = Mail("multipart/mixed; boundary=decoy; boundary=b", "--b", kB64Part, Base64(kData));
    const std::string path = dir.File("m.eml");
    WriteFile(path, mail);
    CPackMime p;
    p.Init();
    CFMap map;
    map.Reset(CStr(path.c_str()));
    ASSERT_EQ(map.Open(true, false, true, true, 0), 0);
    // The listing shows a.bin, but it has no place in the strict structure, so the request must be
    // refused and the file must stay byte for byte the same.
    EXPECT_EQ(p.DeleteInMap(map, "a.bin"), VL_ERR_NOT_SUPPORTED);
    map.Close();
    EXPECT_EQ(ReadFile(path), mail);
    const std::string repl = dir.File("r.bin");
    WriteFile(repl, "replacement");
    // Naming a member that is already listed asks for a replacement. The refusal is the same as
    // for removal, and the mail is compared again afterwards.
    EXPECT_EQ(p.AddFile(path.c_str(), "a.bin", repl.c_str()), VL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ReadFile(path), mail);
}

TEST(MimeOtherReadings, NamesGoThroughTheControlByteRule)
{
    const std::string head = "Content-Type: application/x; name=\"a\x01\x1b.bin\"\r\n"
                             "Content-Transfer-Encoding: base64";
    const std::string mail = Mail("multipart/mixed; boundary=decoy; boundary=b", "--b", head, Base64(kData));
    const std::vector<Member> v = List(mail);
    ASSERT_FALSE(v.empty());
    // Each of the two control bytes, 0x01 and 0x1b, becomes a dot. With the dot before the
    // extension that makes three.
    EXPECT_EQ(v.back().name, "a...bin");
    EXPECT_EQ(v.back().data, kData);
}

TEST(MimeOtherReadings, CapsAnswerUnmonitorableOnceAndTheListingGoesOn)
{
    // Twelve candidate boundaries: past the eighth the reading is capped.
    std::string ct = "multipart/mixed";
    for (int i = 0; i < 12; ++i) ct += "; boundary=c" + std::to_string(i);
    // The parts are separated by "--c3", the fourth candidate and so within the first eight. The
    // cap must be reported once without losing the data this candidate gives.
    const std::string mail = Mail(ct + "; boundary=b", "--c3", kB64Part, Base64(kData));
    const std::vector<Member> v = List(mail);
    size_t caps = 0;
    for (const Member& m : v) caps += m.code == VL_ERR_UNMONITORABLE;
    EXPECT_EQ(caps, 1u);
    EXPECT_EQ(CountData(v, kData), 1u);
}

TEST(MimeOtherReadings, SmallReadingsAddNothing)
{
    // Members below MIME_OTHER_MIN_BYTES are never scanned: not listed.
    const std::string mail = Mail("multipart/mixed; boundary=decoy; boundary=b", "--b", "Content-Type: text/plain",
                                  "tiny");
    // "decoy" hides the part from the strict reading, so only another reading could list these
    // four bytes.
    for (const Member& m : List(mail)) EXPECT_NE(m.data, "tiny");
}

TEST(MimeOtherReadings, EncodingNames)
{
    struct Case {
        const char* value;
        std::vector<u32> modes;
    } cases[] = {
        {"base64", {MIME_ALT_B64}},
        {" \"Base\\64\" ", {MIME_ALT_B64}},
        {"b64", {MIME_ALT_B64}},
        {"base", {MIME_ALT_B64}},
        {"quoted-printabl", {MIME_ALT_QP}},
        {"quoted-", {MIME_ALT_QP}},
        {"=?us-ascii?B?YmFzZTY0?=", {MIME_ALT_B64}},
        {"quoted-printable, base64", {MIME_ALT_B64, MIME_ALT_QP}},
        {"x-uue", {MIME_ALT_UU}},
        {"x-uuencode", {MIME_ALT_UU}},
        {"x-yencode", {MIME_ALT_YENC}},
        {"gzip64", {MIME_ALT_GZIP64}},
        {"7bit", {MIME_ALT_RAW}},
        {"", {MIME_ALT_RAW}},
        {"x-obscure", {MIME_ALT_RAW, MIME_ALT_B64}},
    };
    for (const Case& c : cases) {
        u32 modes[MIME_ALT_MAX_READINGS] = {};
        const u32 n =
            MimeAltEncodingModes(reinterpret_cast<const u8*>(c.value), static_cast<u32>(strlen(c.value)), modes);
        // Compares order as well as content: "quoted-printable, base64" must give base64 first,
        // although it is written second.
        EXPECT_EQ(std::vector<u32>(modes, modes + n), c.modes) << c.value;
    }
}

TEST(MimeOtherReadings, Base64Readings)
{
    // 100 bytes leave a remainder of 1 when divided by 3, so the encoded first piece ends in
    // padding. That padding in mid-text is where the stop and restart modes part ways.
    const std::string a = kData.substr(0, 100);
    const std::string b = kData.substr(100, 200);
    struct Case {
        const char* what;
        std::string text;
        u32 mode;
        // QUJD is "ABC", REVG is "DEF" and QUI= is "AB". In the yEnc row each byte has 42
        // subtracted: 0x6b gives "A" and 0x6c gives "B". After the escape "=", another 64 comes
        // off, so "}" is 125 - 64 - 42 = 19, or 0x13.
        std::string out;
    } cases[] = {
        {"stop at the padding", Base64(a) + "\n" + Base64(b), MIME_ALT_B64_STOP, a},
        {"restart after the padding", Base64(a) + "\n" + Base64(b), MIME_ALT_B64_RESTART, a + b},
        {"lines with comments", "QUJD # one\nREVG#two\n", MIME_ALT_B64_LINES, "ABCDEF"},
        {"incomplete quads dropped", "QUJD\nQQ\n\nREVG\n", MIME_ALT_B64_LINES, "ABCDEF"},
        {"begin-base64 and delimiter lines", "begin-base64 644 x\nQUJD\n--b\nREVG\n====\n", MIME_ALT_B64_LINES,
         "ABCDEF"},
        {"padded last quad", "QUJD\nQUI=\n", MIME_ALT_B64_LINES, "ABCAB"},
        {"yEnc", "=ybegin line=128 size=3 name=x\n\x6b\x6c=}\n=yend size=3\n", MIME_ALT_YENC, "AB\x13"},
    };
    for (const Case& c : cases) {
        MimeMemorySource src(reinterpret_cast<const u8*>(c.text.data()), static_cast<u32>(c.text.size()));
        // The member is filled in by hand to span the whole text, so the decoder is tested in one
        // mode without MimeAltRead choosing it.
        MimeAltMember m;
        m.dataStart = 0;
        m.dataLength = static_cast<u32>(c.text.size());
        m.mode = c.mode;
        std::vector<u8> out;
        ASSERT_EQ(MimeAltDecode(&src, m, &out), 0u) << c.what;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.what;
    }
}

TEST(MimeOtherReadings, LargerThanTheFileWindow)
{
    // Three file windows of data ahead of the part only the other reading
    // finds: every reader positions its own view and decodes it whole.
    const std::string big = Random(3u << 20, 77);
    const std::string mail = Mail("multipart/mixed; boundary=decoy; boundary=b", "--b",
                                  "Content-Type: text/plain", Base64(big));
    // Mail has already written the closing "--b--", so this part comes after the end delimiter and
    // the other reading has to go on past it.
    const std::string tail = "--b\r\n" + kB64Part + "\r\n\r\n" + Base64(kData) + "\r\n--b--\r\n";
    TempDir dir;
    const std::string path = dir.File("big.eml");
    WriteFile(path, mail + tail);
    for (bool mapFirst : {false, true}) {
        const std::vector<Member> v = ListFile(path, mapFirst);
        EXPECT_EQ(CountData(v, kData), 1u) << mapFirst;
        bool found = false;
        // Name and content must belong to the same member, which the count above does not check.
        for (const Member& m : v) found = found || (m.code == 0 && m.name == "a.bin" && m.data == kData);
        EXPECT_TRUE(found) << mapFirst;
    }
}

TEST(MimeOtherReadings, EveryReadingStaysInsideTheMessage)
{
    // Cut at every length, hostile forms never read past the end.
    std::string ct = "multipart/mixed; \"boundary\"=\"x; boundary*0*=utf-16''%00b; boundary*1=\"=?a?B?Yg==?=";
    // The boundary is spelled in several ways: a quoted parameter name, a split value in UTF-16
    // with percent escapes, and an encoded word whose Yg== is "b". The part also has two
    // conflicting transfer encodings, and its body opens yEnc, PGP and uuencode blocks that never
    // end.
    const std::string mail = Mail(ct, "--b junk", kB64Part + "\r\nContent-Transfer-Encoding: gzip64, x-uue",
                                  Base64(kData) + "\r\n=ybegin name=y\r\n=y\r\n-----BEGIN PGP\r\nbegin 644 u\r\n");
    for (size_t n = 0; n <= mail.size(); n += 7) {
        // Each cut, 7 bytes after the last, gets its own buffer of n bytes. A read past the cut
        // then leaves the buffer instead of landing unnoticed in the rest of the mail.
        std::vector<u8> keep(mail.begin(), mail.begin() + static_cast<long>(n));
        MimeMemorySource src(keep.empty() ? nullptr : keep.data(), static_cast<u32>(n));
        MimeAltResult r;
        ASSERT_EQ(MimeAltRead(&src, &r), 0u);
        for (const MimeAltMember& m : r.members) {
            // Widened before the addition, since a 32-bit sum could wrap to a small number and
            // pass.
            EXPECT_LE(static_cast<u64>(m.dataStart) + m.dataLength, n);
            std::vector<u8> out;
            // Decoding a cut-off member must still succeed, with whatever output is left, rather
            // than report an error.
            EXPECT_EQ(MimeAltDecode(&src, m, &out), 0u);
        }
    }
}

} // namespace
