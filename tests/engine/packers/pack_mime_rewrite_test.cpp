// Removing and replacing parts of messages in place, checked against the
// message bytes and, where they are installed, Python's email package,
// sharutils' uudecode and macutils' hexbin.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "mime/mime_test_util.h"

using namespace mimetest;

namespace {

::testing::Environment* const kAttach = ::testing::AddGlobalTestEnvironment(new Attach);

u32 Delete(CPackMime& p, const std::string& path, const char* name, bool writable = true)
{
    CFMap map;
    map.Reset(CStr(path.c_str()));
    const int rc = map.Open(writable, false, writable, true, 0);
    if (rc) return static_cast<u32>(rc);
    const u32 d = p.DeleteInMap(map, name);
    map.Close();
    return d;
}

// A three-part message; the middle part is what the tests take out.
struct ThreeParts {
    std::string head = "From: a@example.org\nSubject: three\nMIME-Version: 1.0\n"
                       "Content-Type: multipart/mixed; boundary=\"sep\"\n\npreamble\n";
    std::string first = "--sep\nContent-Type: text/plain\n\nfirst part";
    std::string second;
    std::string third = "\n--sep\nContent-Type: application/octet-stream; name=\"c.bin\"\n"
                        "Content-Transfer-Encoding: base64\n\n" + Base64("third data") + "\n--sep--\n";
    std::string Mail() const { return head + first + second + third; }
};

std::string MiddlePart(const std::string& cte, const std::string& name, const std::string& data)
{
    return "\n--sep\nContent-Type: application/octet-stream; name=\"" + name + "\"\n" +
           (cte.empty() ? std::string() : "Content-Transfer-Encoding: " + cte + "\n") + "\n" + data;
}

// Python's view: the number of parts and the decoded bytes of part index.
std::string PythonPart(const std::string& path, int index)
{
    const std::string cmd = "python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb'));"
                            "p=m.get_payload(); sys.stdout.write(str(len(p))+' '+(p[" + std::to_string(index) +
                            "].get_payload(decode=True) or b'').hex() if len(p)>" + std::to_string(index) +
                            " else str(len(p)))\" '" + path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Equality of two byte strings without printing them whole.
::testing::AssertionResult Same(const std::string& got, const std::string& want)
{
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                         << i;
}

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

TEST(MimeRemove, RangesNamesAndRefusals)
{
    TempDir dir;
    ThreeParts t;
    t.second = MiddlePart("base64", "Mid.bin", Base64(Random(3000, 1)));
    const std::string path = dir.File("m.eml");
    WriteFile(path, t.Mail());

    CPackMime p;
    p.Init();
    EXPECT_EQ(Delete(p, path, "nothing.bin"), VL_ERR_NO_MORE);
    EXPECT_EQ(ReadFile(path), t.Mail());
    EXPECT_EQ(Delete(p, path, "mid.bin", false), VL_ERR_NOT_REMOVED);
    EXPECT_EQ(ReadFile(path), t.Mail());
    {
        // A message in memory cannot be cut in place: left as it is.
        std::string mail = t.Mail();
        CFMap mem;
        mem.AttachBuffer(reinterpret_cast<u8*>(&mail[0]), static_cast<u32>(mail.size()));
        EXPECT_EQ(p.DeleteInMap(mem, "mid.bin"), VL_ERR_NOT_REMOVED);
        EXPECT_EQ(mail, t.Mail());
        mem.Close();
    }

    // The second of three parts: the first part's data is followed directly
    // by the line break and boundary line of the third; the message is
    // shorter by exactly the removed range.
    ASSERT_EQ(Delete(p, path, "MID.BIN"), 0u);
    EXPECT_EQ(ReadFile(path), t.head + t.first + t.third);
    EXPECT_TRUE(p.GetSavedPart().held);
    EXPECT_EQ(p.GetSavedPart().position, (t.head + t.first).size());
    EXPECT_EQ(p.GetSavedPart().encoding, MIME_ENC_BASE64);
    const std::vector<Member> left = ListFile(path);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].data, "third data");
    if (HaveTool("python3")) {
        EXPECT_EQ(PythonPart(path, 1), "2 " + Hex("third data"));
    }

    // Without a removal before it, or after another context's Close, a
    // replacement has no place.
    CPackMime q;
    q.Init();
    const std::string src = dir.File("src.bin");
    WriteFile(src, "replacement");
    EXPECT_EQ(q.AddFile(path.c_str(), "x", src.c_str()), VL_ERR_INVALID);
    WriteFile(path, t.Mail());
    ASSERT_EQ(Delete(q, path, "mid.bin"), 0u);
    CFMap other;
    const std::string otherMail = "Subject: x\n\nnothing\n";
    std::vector<u8> keep(otherMail.begin(), otherMail.end());
    other.AttachBuffer(keep.data(), static_cast<u32>(keep.size()));
    void* ctx = nullptr;
    ASSERT_EQ(q.Open(other, &ctx), 0u);
    q.Close(ctx);
    EXPECT_EQ(q.AddFile(path.c_str(), "x", src.c_str()), VL_ERR_INVALID);
    EXPECT_EQ(q.AddFile(path.c_str(), "x", dir.File("missing").c_str()), VL_ERR_NO_ENTRY);
}

TEST(MimeReplace, KeepsHeaderAndEncoding)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string src = dir.File("src.bin");
    // Raw data must not end with a line break: the break before a boundary
    // line belongs to the boundary.
    const std::string data = Random(5000, 2) + "END";
    WriteFile(src, data);
    struct Case {
        const char* what;
        std::string cte;
        std::string encoded; // the removed part's data
        std::string expectData;
        bool identical; // the rewritten message equals the original
    } cases[] = {
        {"base64 with the same bytes", "base64", Base64(data), data, true},
        {"quoted-printable", "quoted-printable", Qp(data), data, true},
        {"no transfer encoding", "", "old raw data", data, false},
        {"8bit", "8bit", "old raw data", data, false},
    };
    for (const Case& c : cases) {
        ThreeParts t;
        t.second = MiddlePart(c.cte, "r.bin", c.encoded);
        WriteFile(path, t.Mail());
        CPackMime p;
        p.Init();
        ASSERT_EQ(Delete(p, path, "r.bin"), 0u) << c.what;
        ASSERT_EQ(p.AddFile(path.c_str(), "r.bin", src.c_str()), 0u) << c.what;
        EXPECT_FALSE(p.GetSavedPart().held);
        const std::string now = ReadFile(path);
        if (c.identical) {
            EXPECT_TRUE(Same(now, t.Mail())) << c.what;
        }
        EXPECT_EQ(now.substr(0, (t.head + t.first).size()), t.head + t.first) << c.what;
        EXPECT_EQ(now.substr(now.size() - t.third.size()), t.third) << c.what;
        const std::vector<Member> got = ListFile(path);
        ASSERT_EQ(got.size(), 3u) << c.what;
        EXPECT_EQ(got[1].name, "r.bin");
        EXPECT_TRUE(Same(got[1].data, c.expectData)) << c.what;
        EXPECT_EQ(got[2].data, "third data") << c.what;
    }

    // An unrecognised encoding cannot be written again.
    ThreeParts t;
    t.second = MiddlePart("x-strange", "r.bin", "zzz");
    WriteFile(path, t.Mail());
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "r.bin"), 0u);
    EXPECT_EQ(p.AddFile(path.c_str(), "r.bin", src.c_str()), VL_ERR_INVALID);

    // An empty source in place of a part without encoding: the saved header
    // bytes alone, and the gap closed.
    t.second = MiddlePart("", "r.bin", "old");
    WriteFile(path, t.Mail());
    const std::string empty = dir.File("empty");
    WriteFile(empty, "");
    ASSERT_EQ(Delete(p, path, "r.bin"), 0u);
    ASSERT_EQ(p.AddFile(path.c_str(), "r.bin", empty.c_str()), 0u);
    std::string expect = t.Mail();
    expect.erase(expect.find("old"), 3);
    EXPECT_EQ(ReadFile(path), expect);
}

TEST(MimeReplace, QuotedPrintableOfBinaryNeedsMoreThanThreeTimesItsSize)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string src = dir.File("ff.bin");
    const std::string ff(20000, '\xff');
    WriteFile(src, ff);
    ThreeParts t;
    t.second = MiddlePart("quoted-printable", "q.bin", "short");
    WriteFile(path, t.Mail());
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "q.bin"), 0u);
    ASSERT_EQ(p.AddFile(path.c_str(), "q.bin", src.c_str()), 0u);
    const std::vector<Member> got = ListFile(path);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(Same(got[1].data, ff));
    EXPECT_EQ(got[2].data, "third data");
    const std::string now = ReadFile(path);
    EXPECT_EQ(now.substr(now.size() - t.third.size()), t.third);
    if (HaveTool("python3")) {
        EXPECT_EQ(PythonPart(path, 1), "3 " + Hex(ff));
    }
}

TEST(MimeReplace, UuencodeAndBinHexPassTheirPeers)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string src = dir.File("new.bin");
    const std::string data = Random(7000, 4) + std::string(3000, '\0') + std::string(300, '\x90');
    WriteFile(src, data);
    const bool uudecode = HaveTool("uudecode");
    const bool hexbin = HaveTool("hexbin");

    // A uuencoded block of a plain body: the "begin" line stays, the writer
    // ends with a grave-accent line and "end".
    WriteFile(path, "From: a\nSubject: uu\n\nbefore\n" + Uu("old", "keep.exe") + "after\n");
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "keep.exe"), 0u);
    ASSERT_EQ(p.AddFile(path.c_str(), "keep.exe", src.c_str()), 0u);
    std::vector<Member> got = ListFile(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "keep.exe");
    EXPECT_TRUE(Same(got[0].data, data));
    std::string now = ReadFile(path);
    EXPECT_NE(now.find("begin 644 keep.exe\n"), std::string::npos);
    EXPECT_NE(now.find("\r\n`\r\nend\r\nafter\n"), std::string::npos);
    if (uudecode) {
        ASSERT_EQ(std::system(("cd '" + dir.path + "' && uudecode -o out.uu m.eml").c_str()), 0);
        EXPECT_TRUE(Same(ReadFile(dir.File("out.uu")), data));
    }

    // An x-uuencode part: its data starts with the "begin" line we write.
    ThreeParts t;
    t.second = MiddlePart("x-uuencode", "part.exe", Uu("old", "part.exe").substr(0, Uu("old", "part.exe").size() - 1));
    WriteFile(path, t.Mail());
    ASSERT_EQ(Delete(p, path, "part.exe"), 0u);
    ASSERT_EQ(p.AddFile(path.c_str(), "part.exe", src.c_str()), 0u);
    got = ListFile(path);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(Same(got[1].data, data));
    EXPECT_EQ(got[2].data, "third data");
    if (uudecode) {
        ASSERT_EQ(std::system(("cd '" + dir.path + "' && uudecode -o out2.uu m.eml").c_str()), 0);
        EXPECT_TRUE(Same(ReadFile(dir.File("out2.uu")), data));
    }
    if (HaveTool("python3")) {
        EXPECT_EQ(PythonPart(path, 1), "3 " + Hex(data));
    }

    // A BinHex block: run-length coded with its three CRCs, named after the
    // removed block (never after the replacement's path).
    WriteFile(path, "From: a\nSubject: hqx\n\n(This file must be converted with BinHex 4.0)\n" + Hqx("macfile", "old") +
                        "after\n");
    ASSERT_EQ(Delete(p, path, "macfile"), 0u);
    ASSERT_EQ(p.AddFile(path.c_str(), "macfile", src.c_str()), 0u);
    got = ListFile(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "macfile");
    EXPECT_TRUE(Same(got[0].data, data));
    now = ReadFile(path);
    EXPECT_NE(now.find(":\r\nafter\n"), std::string::npos);
    if (hexbin) {
        ASSERT_EQ(std::system(("cd '" + dir.path + "' && hexbin -d m.eml >/dev/null 2>&1").c_str()), 0);
        EXPECT_TRUE(Same(ReadFile(dir.File("macfile.data")), data));
    }
}

TEST(MimeRemove, EveryPartOfOneNameGoes)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string head = "Subject: dup\nContent-Type: multipart/mixed; boundary=d\n\n";
    const std::string part1 = "--d\nContent-Type: application/x; name=dup.bin\n\nclean";
    const std::string part2 = "\n--d\nContent-Type: application/x; name=keep.bin\n\nkeep";
    const std::string part3 = "\n--d\nContent-Type: application/x; name=DUP.bin\n\ninfected";
    const std::string tail = "\n--d--\n";
    WriteFile(path, head + part1 + part2 + part3 + tail);
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "dup.bin"), 0u);
    std::vector<Member> got = ListFile(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "keep.bin");
    // The record is the first one's: the replacement goes there.
    EXPECT_EQ(p.GetSavedPart().position, head.size());
    const std::string src = dir.File("src");
    WriteFile(src, "fresh");
    ASSERT_EQ(p.AddFile(path.c_str(), "dup.bin", src.c_str()), 0u);
    got = ListFile(path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "dup.bin");
    EXPECT_EQ(got[0].data, "fresh");
    EXPECT_EQ(got[1].data, "keep");

    // A block of a plain body listed before a quoted part of the same name
    // that lies in front of it: the record's position follows the removal.
    const std::string plain = "From: a\n\nMIME-Version: 1.0\n\n--q\nContent-Type: application/x; name=x.bin\n\n"
                              "quoted\n--q--\n" + Uu("block", "x.bin") + "end of mail\n";
    WriteFile(path, plain);
    ASSERT_EQ(Delete(p, path, "x.bin"), 0u);
    const std::string now = ReadFile(path);
    // The quoted message's closing line is all that is left of it, and the
    // quoted-mail guess takes it for a boundary: what follows it is listed as
    // a nameless part's body (a part's first line that is no header line
    // starts its data). No member of the removed name is left.
    auto named = [](const std::vector<Member>& list, const char* name) {
        std::vector<Member> out;
        for (const Member& m : list)
            if (m.name == name) out.push_back(m);
        return out;
    };
    EXPECT_TRUE(named(ListFile(path), "x.bin").empty());
    ASSERT_EQ(p.AddFile(path.c_str(), "x.bin", src.c_str()), 0u);
    // The block is found in that part's body as well as in the plain body.
    got = named(ListFile(path), "x.bin");
    ASSERT_FALSE(got.empty());
    for (const Member& m : got)
        EXPECT_EQ(m.data, "fresh");
    EXPECT_NE(ReadFile(path).find("end of mail\n"), std::string::npos);

    // Made-up names are unique in one listing: only that part goes.
    WriteFile(path, head + "--d\n\none\n--d\n\ntwo\n--d\n\nthree\n--d--\n");
    ASSERT_EQ(Delete(p, path, "partno_0"), 0u);
    got = ListFile(path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "two");
    EXPECT_EQ(got[1].data, "three");
}

TEST(MimeReplace, SinglePartBodyAndLargeMessages)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string src = dir.File("src");
    // A single-part message: the body is the member.
    const std::string head = "Subject: s\nContent-Type: application/x; name=s.bin\nContent-Transfer-Encoding: base64\n\n";
    WriteFile(path, head + Base64("old body"));
    // Large enough for the read-only listing to go through a moving window.
    const std::string data = Random(6 * 1024 * 1024 + 17, 5);
    WriteFile(src, data);
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "s.bin"), 0u);
    EXPECT_EQ(ReadFile(path), head);
    ASSERT_EQ(p.AddFile(path.c_str(), "s.bin", src.c_str()), 0u);
    std::vector<Member> got = ListFile(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(Same(got[0].data, data));
    EXPECT_TRUE(Same(ReadFile(path), head + Base64(data)));

    // A tail of several move chunks: removed and put back in pieces.
    ThreeParts t;
    t.second = MiddlePart("base64", "r.bin", "AAAA");
    t.third = "\n--sep\nContent-Type: application/octet-stream; name=\"c.bin\"\n"
              "Content-Transfer-Encoding: base64\n\n" + Base64(data) + "\n--sep--\n";
    WriteFile(path, t.Mail());
    ASSERT_EQ(Delete(p, path, "r.bin"), 0u);
    EXPECT_TRUE(Same(ReadFile(path), t.head + t.first + t.third));
    WriteFile(src, "small");
    ASSERT_EQ(p.AddFile(path.c_str(), "r.bin", src.c_str()), 0u);
    got = ListFile(path, true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data, "small");
    EXPECT_TRUE(Same(got[2].data, data));
}

TEST(MimeReplace, AFullDiskGivesTheOldLengthBack)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    const std::string src = dir.File("src");
    WriteFile(src, Random(200000, 6));
    ThreeParts t;
    t.second = MiddlePart("base64", "r.bin", "AAAA");
    WriteFile(path, t.Mail());
    CPackMime p;
    p.Init();
    ASSERT_EQ(Delete(p, path, "r.bin"), 0u);
    const std::string before = ReadFile(path);

    // The file size limit stands in for a full disk: writes past it fail.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = before.size() + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const u32 rc = p.AddFile(path.c_str(), "r.bin", src.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_FALSE(p.GetSavedPart().held);
}

TEST(MimeRemove, AWalkStillHoldingTheMessageDoesNotUnmapItsSuccessor)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    ThreeParts t;
    t.second = MiddlePart("base64", "r.bin", Base64("x"));
    WriteFile(path, t.Mail());
    CPackMime p;
    p.Init();
    CFMap map;
    map.Reset(CStr(path.c_str()));
    ASSERT_EQ(map.Open(true, false, true, true, 0), 0);
    void* walk = nullptr;
    ASSERT_EQ(p.Open(map, &walk), 0u); // maps the message
    ASSERT_TRUE(map.IsMapped());
    ASSERT_EQ(p.DeleteInMap(map, "r.bin"), 0u);
    // Someone opens and maps the object again before the walk ends.
    ASSERT_EQ(map.Open(false, false, false, true, 0), 0);
    ASSERT_TRUE(map.Map());
    EXPECT_EQ(p.Close(walk), 0u);
    EXPECT_EQ(map.GetMapCount(), 1u);
    EXPECT_NE(map.GetPointer(), nullptr);
    map.Close();
    EXPECT_EQ(ReadFile(path), t.head + t.first + t.third);
}

TEST(MimeRemove, DeleteByPathAndCodesOfMissingFiles)
{
    TempDir dir;
    const std::string path = dir.File("m.eml");
    ThreeParts t;
    t.second = MiddlePart("base64", "r.bin", Base64("x"));
    WriteFile(path, t.Mail());
    CPackMime p;
    p.Init();
    EXPECT_EQ(p.DeleteByPath(dir.File("none").c_str(), "r.bin"), VL_ERR_NO_ENTRY);
    ASSERT_EQ(p.DeleteByPath(path.c_str(), "r.bin"), 0u);
    const std::string src = dir.File("src");
    WriteFile(src, "y");
    EXPECT_EQ(p.AddFile(dir.File("gone.eml").c_str(), "r.bin", src.c_str()), VL_ERR_NO_ENTRY);
    // The failed addition used the record up.
    EXPECT_EQ(p.AddFile(path.c_str(), "r.bin", src.c_str()), VL_ERR_INVALID);
}

} // namespace
