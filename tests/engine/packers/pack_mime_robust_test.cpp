// Damaged and hostile messages never crash or hang the MIME unpacker, and a
// message larger than the file window is read correctly while listing and
// extraction move the window back and forth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/mime_test_util.h"

using namespace mimetest;

namespace {

::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

std::vector<std::string> Samples()
{
    const std::string bin = Random(700, 9);
    std::vector<std::string> v;
    // Two nested multiparts: the outer boundary is "o", the inner one "i". Between them the parts
    // carry uuencoded, base64, BinHex and quoted-printable forms of the same 700 bytes, so one cut
    // or edit can hit any of these decoders as well as the nesting.
    v.push_back("Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                "--i\nContent-Type: text/plain\n\nhello\n" + Uu(bin, "x.bin") + "--i\n"
                "Content-Transfer-Encoding: base64\nContent-Type: application/x; name=\"=?utf-8?B?bmFtZQ==?=\"\n\n" +
                Base64(bin) + "\n--i--\n--o\nContent-Type: application/mac-binhex40\n\n"
                "(This file must be converted with BinHex 4.0)\n" + Hqx("m", bin) + "--o\n"
                "Content-Transfer-Encoding: quoted-printable\n\n" + Qp(bin) + "\n--o--\n");
    // No Content-Type here: a uuencoded block runs straight into a BinHex one, then come "--q"
    // lines although no header declares that boundary.
    v.push_back("From: a\n\n" + Uu(bin, "u") + "(This file must be converted with BinHex 4.0)\n" + Hqx("h", bin) +
                "MIME-Version: 1.0\n\n--q\nContent-Type: text/plain\n\n" + Uu("x", "y") + "--q--\n");
    // The header ends in a line holding one space instead of an empty line, and the file name uses
    // the extended filename* form with a percent escape.
    v.push_back("Content-Type: text/plain\nContent-Disposition: attachment; filename*=utf-8''a%20b\n \n" + Uu(bin, "t"));
    v.push_back("Content-Type: application/mac-binhex40\n\n" + Hqx("only", bin));
    return v;
}

// Lists, extracts and answers; only termination and memory safety count.
void Exercise(const std::string& mail)
{
    u32 open = 0;
    const std::vector<Member> got = List(mail, &open);
    for (const Member& m : got) {
        // Damaged input may make a member fail, so other codes are accepted. A member that did
        // extract must not hold more bytes than the listing announced.
        if (m.code == 0) {
            EXPECT_LE(m.data.size(), m.size);
        }
    }
    IdentifyText(mail);
}

TEST(MimeRobust, EveryTruncationOfEverySample)
{
    for (const std::string& s : Samples()) {
        // Each cut costs a full listing and extraction, so samples above 4000 bytes are cut at
        // every third length only. Shorter ones are tried at every length, from the empty string
        // to the whole message.
        const size_t step = s.size() > 4000 ? 3 : 1;
        for (size_t n = 0; n <= s.size(); n += step) Exercise(s.substr(0, n));
    }
}

TEST(MimeRobust, RandomEditsOfTheSamples)
{
    // The fixed seed repeats the same edits on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 g(77);
    static const char* const kPieces[] = {"--o",  "--i--", "\n",      "\r",   ":",   "begin 644 z\n", "end\n",
                                          "=",    "=?",    "?B?",     "?=",   "\"", "(This file must be converted",
                                          "\x90", "\0",    "boundary=", "--q\n", " ", ";"};
    for (const std::string& base : Samples()) {
        for (int round = 0; round < 400; ++round) {
            std::string s = base;
            const int edits = 1 + static_cast<int>(g() % 8);
            // Erasing can use up the whole string, and g() % s.size() would then divide by zero,
            // hence the check for empty.
            for (int e = 0; e < edits && !s.empty(); ++e) {
                const size_t at = g() % s.size();
                switch (g() % 4) {
                case 0:
                    s[at] = static_cast<char>(g());
                    break;
                case 1:
                    // Removes 1 to 40 bytes; erase stops at the end of the string, so at the last
                    // byte only one goes.
                    s.erase(at, 1 + g() % 40);
                    break;
                case 2: {
                    const char* p = kPieces[g() % (sizeof(kPieces) / sizeof(kPieces[0]))];
                    // The "\0" piece looks empty as a C string and would insert nothing, so it is
                    // built as a string of one zero byte.
                    s.insert(at, p[0] ? std::string(p) : std::string(1, '\0'));
                    break;
                }
                default:
                    // substr returns a copy, so the insertion does not read from the string it is
                    // changing.
                    s.insert(at, s.substr(g() % s.size(), g() % 200));
                    break;
                }
            }
            Exercise(s);
        }
    }
}

TEST(MimeRobust, Garbage)
{
    for (u32 seed = 0; seed < 200; ++seed) {
        std::string s = "Subject: junk\nContent-Type: multipart/mixed; boundary=z\n\n" + Random(3000, seed);
        // The step counts in the grown string: with the 5-byte "\n--z\n", 92 original bytes lie
        // between insertions. As 97 exceeds either insertion, the loop ends. The first one, at 0,
        // puts a line break before the headers.
        for (size_t i = 0; i < s.size(); i += 97) s.insert(i, seed % 2 ? "\n--z\n" : "\n:\n");
        Exercise(s);
    }
}

TEST(MimeRobust, LargerThanTheFileWindow)
{
    // The block in the first part lies megabytes before its end, and more
    // than a window of data follows: every reader that positions the file
    // moves its one window, so each must take a fresh view when it goes on.
    TempDir dir;
    const std::string path = dir.File("big.eml");
    const std::string uuData = Random(4000, 21);
    const std::string b64Data = Random(6 * 1024 * 1024, 22);
    const std::string hqxData = Random(3000, 23) + std::string(2000, '\0');
    // Stops after the first whole line that reaches the size, so the text ends in a newline and
    // what follows starts a line. The line numbers make data from a wrong window position show up
    // as a mismatch.
    auto text = [](size_t size) {
        std::string t;
        t.reserve(size + 64);
        for (int i = 0; t.size() < size; ++i) t += "line " + std::to_string(i) + " of plain text\n";
        return t;
    };
    const std::string before = text(6 * 1024 * 1024);
    const std::string after = text(3 * 1024 * 1024);
    const std::string part0 = before + Uu(uuData, "a.exe") + after;
    const std::string mail = "Subject: big\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\n" +
                             part0 + "--B\nContent-Type: application/octet-stream; name=b.bin\n"
                             "Content-Transfer-Encoding: base64\n\n" + Base64(b64Data) + "\n--B\n"
                             "Content-Type: text/plain\n\n(This file must be converted with BinHex 4.0)\n" +
                             Hqx("h.bin", hqxData) + "--B\nContent-Type: application/x; name=tail.bin\n\ntail\n--B--\n";
    WriteFile(path, mail);
    for (bool mapFirst : {false, true}) {
        const std::vector<Member> got = ListFile(path, mapFirst);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0].name, "PartNo_0");
        // The newline before a boundary line belongs to the boundary, so the member lacks it.
        // Comparing inside EXPECT_TRUE keeps megabytes out of a failure message.
        EXPECT_TRUE(got[0].data + "\n" == part0);
        EXPECT_EQ(got[1].name, "a.exe");
        EXPECT_TRUE(got[1].data == uuData);
        EXPECT_EQ(got[2].name, "b.bin");
        EXPECT_TRUE(got[2].data == b64Data);
        EXPECT_EQ(got[4].name, "h.bin");
        EXPECT_TRUE(got[4].data == hqxData);
        EXPECT_EQ(got[5].name, "tail.bin");
        EXPECT_EQ(got[5].data, "tail");
    }

    // Other readers of the same file object move its window between the
    // calls (the scan of the container itself, for one).
    CFMap map;
    map.Reset(CStr(path.c_str()));
    ASSERT_EQ(map.Open(false, false, false, true, 0), 0);
    CPackMime p;
    p.Init();
    void* ctx = nullptr;
    ASSERT_EQ(p.Open(map, &ctx), 0u);
    std::vector<std::string> names;
    // Places near the end, in the first text, in the base64 data, near the start and late in the
    // second text, so that successive seeks jump far in both directions.
    const u64 far[] = {mail.size() - 100, 3 * 1024 * 1024 + 4321, 12 * 1024 * 1024, 100, 9 * 1024 * 1024 - 7};
    for (u32 i = 0;; ++i) {
        ASSERT_LT(i, 20u);
        map.SeekTo(far[i % 5]);
        ASSERT_NE(map.GetPointer(), nullptr);
        CStr name, second;
        u32 size = 0;
        const u32 rc = p.Next(ctx, name, second, &size);
        if (rc == VL_ERR_NO_MORE) break;
        ASSERT_EQ(rc, 0u);
        names.push_back(name.Std());
        // Never the place used before Next: in round 0 the seeks go to far[0] and far[2], and
        // round 1 begins at far[1].
        map.SeekTo(far[(i + 2) % 5]);
        ASSERT_NE(map.GetPointer(), nullptr);
        // The extra byte keeps data() non-null for an empty member.
        std::vector<u8> buf(size + 1);
        u32 n = size;
        ASSERT_EQ(p.Extract(ctx, buf.data(), &n), 0u);
        if (names.back() == "tail.bin") {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "tail");
        }
    }
    p.Close(ctx);
    map.Close();
    EXPECT_EQ(names, (std::vector<std::string>{"PartNo_0", "a.exe", "b.bin", "PartNo_1", "h.bin", "tail.bin"}));
}

} // namespace
