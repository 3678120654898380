// The scan target: its grammar (quotes, "*AREA" fields, resume points, paths
// that exist as given), its expansion, and vlfilesScanReal's walks and
// answers, checked against find(1) and realpath(1) where they apply.
#include "scan_test_fakes.h"

#include <algorithm>
#include <set>

#include "query_exports.h"
#include "scan_target.h"

using namespace scantest;

namespace {

// Registering from a static initializer puts the environment in place before the tests run. The
// pointer itself is not used again, and googletest takes ownership of the object.
const ::testing::Environment* const g_layer = ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

// SetUp registers this text with the fake database under kId, so a scanned file that contains it
// must end with kId as its result.
const char kMarker[] = "VLTEST-MARKER-7f3a";
const u32 kId = 0x77;

// The lines a shell command prints.
std::vector<std::string> CommandLines(const std::string& command)
{
    // An empty result can also mean that popen failed, so callers check the line count before they
    // use it. The command goes through the shell, which is why callers put quotes around paths. A
    // line of 4096 bytes or more would arrive as several entries.
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

// Each test gets its own scratch tree holding one nested file and one name with a space. Expected
// file sets in later tests must allow for mail/x/y.eml, which is present from the start.
class Target : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = dir.Path();
        mkdir((d + "/mail").c_str(), 0755);
        mkdir((d + "/mail/x").c_str(), 0755);
        Put("mail/x/y.eml", "message body");
        Put("a b", "spaces");
    }

    // A failed ASSERT leaves only this helper. The test is marked as failed but its body goes on.
    void Put(const std::string& name, const std::string& data) { ASSERT_TRUE(WriteFile(dir / name, data)); }

    ScratchDir dir;
    std::string d;
};

// The three extra files must exist before parsing, because the same characters read differently
// when the whole text names an existing path: 'a?b' is kept whole, while 'what?.txt' is cut to
// 'what'.
TEST_F(Target, Grammar)
{
    Put("a?b", "question");
    Put("'q'", "quoted");
    Put("what", "cut at the question mark");
    // In rows with a non-zero code the remaining columns are placeholders that are not compared.
    // The literal column is true where the text was taken whole as an existing path. The resume
    // column holds the directory of the resume file: mail/x/y.eml gives mail/x, and a file that
    // does not exist gives an empty string.
    struct Case {
        std::string text;
        int code;
        std::string target;
        std::string resume;
        bool area;
        bool literal;
    } cases[] = {
        {d + "/mail", 0, d + "/mail", "", false, true},
        {"*AREA{/x}{}{}{}", 0, "/x", "", true, false},
        {"*area{/x}{}{}{}trailing text", 0, "/x", "", true, false},
        {"*AREA{" + d + "/mail}{" + d + "/mail/x/y.eml}{}{}", 0, d + "/mail", d + "/mail/x", true, false},
        {"*AREA{/data}{}", VL_ERR_INVALID, "", "", false, false},
        {"*AREA{/data}{}{}", VL_ERR_INVALID, "", "", false, false},
        {"*AREA}/x{{}{}{}", VL_ERR_INVALID, "", "", false, false},
        {d + "/mail?" + d + "/mail/x/y.eml", 0, d + "/mail", d + "/mail/x", false, false},
        {d + "/mail?/tmp/gone-" + std::to_string(getpid()) + ".eml", 0, d + "/mail", "", false, false},
        // A resume path that names a directory shrinks to its parent's file... none.
        {d + "/mail?" + d + "/mail/x", 0, d + "/mail", "", false, false},
        {"'" + d + "/a b'", 0, d + "/a b", "", false, false},
        {"\"" + d + "/a b\"", 0, d + "/a b", "", false, false},
        {d + "/what?.txt", 0, d + "/what", "", false, false},
        // Names that exist as given are taken whole.
        {d + "/a?b", 0, d + "/a?b", "", false, true},
        {d + "/'q'", 0, d + "/'q'", "", false, true},
        {"*MEMORY", 0, "*MEMORY", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScanTarget parsed;
        EXPECT_EQ(c.code, ParseScanTarget(c.text.c_str(), &parsed));
        if (c.code != 0)
            continue;
        EXPECT_EQ(CStr(c.target.c_str()), parsed.target);
        EXPECT_EQ(CStr(c.resume.c_str()), parsed.resume);
        EXPECT_EQ(c.area, parsed.area);
        EXPECT_EQ(c.literal, parsed.literal);
    }

    ScanTarget lists;
    // The sign in front of a list becomes the include flag and is not kept in the list: '-com'
    // gives false and 'com', '+exe' gives true and 'exe'.
    ASSERT_EQ(0, ParseScanTarget("*AREA{/x}{}{-com}{+exe}", &lists));
    EXPECT_FALSE(lists.includeA);
    EXPECT_EQ(CStr("com"), lists.listA);
    EXPECT_TRUE(lists.includeB);
    EXPECT_EQ(CStr("exe"), lists.listB);
}

// Trailing slashes and '..' are resolved here, and a relative name passes through unchanged even
// though it does not exist. The two memory words are refused, yet '*MEMORYX' expands to itself, so
// a mere prefix match would be wrong.
TEST_F(Target, Expansion)
{
    struct Case {
        std::string target;
        int code;
        std::string entry;
    } cases[] = {
        {d + "/mail/", 0, d + "/mail"},
        {d + "/mail/x/../x", 0, d + "/mail/x"},
        {"/", 0, "/"},
        {"relative-" + std::to_string(getpid()), 0, "relative-" + std::to_string(getpid())},
        {"*MEMORY", VL_ERR_NOT_SUPPORTED, ""},
        {"*memory-short", VL_ERR_NOT_SUPPORTED, ""},
        {"*MBR0", 0, "*MBR0"},
        {"*MEMORYX", 0, "*MEMORYX"},
    };
    for (const Case& c : cases) {
        std::vector<CStr> list;
        // The start value 7 proves that the call writes a zero itself, also for the targets it
        // refuses.
        u32 testSize = 7;
        EXPECT_EQ(c.code, ExpandScanTarget(list, CStr(c.target.c_str()), &testSize)) << c.target;
        EXPECT_EQ(0u, testSize);
        if (c.code == 0) {
            ASSERT_EQ(1u, list.size());
            EXPECT_EQ(CStr(c.entry.c_str()), list[0]) << c.target;
        }
    }
}

// --- Through vlfilesScanReal --------------------------------------------------------------

class TargetScan : public Target {
protected:
    // The base SetUp has to run first, since it fills d. With t.base set to d, the transcript
    // holds names relative to the scratch directory, which is the form the tests expect.
    void SetUp() override
    {
        Target::SetUp();
        db.AddMarker(kMarker, kId, "Test.Marker");
        ASSERT_EQ(0u, vlworkInitialize(nullptr, true, 0, SCAN_F_ALL_TYPES, 32, RecordReport, nullptr, nullptr, &h));
        t.base = d;
    }
    void TearDown() override { vlworkClose(h); }

    // Both records are cleared first, so a test that scans several times sees only the lines and
    // database calls of the latest scan.
    u32 Scan(const std::string& target, u8 descend = 1)
    {
        t.lines.clear();
        db.calls.clear();
        return vlfilesScanReal(h, target.c_str(), &t, descend);
    }
    // The objects that got a final result, as absolute paths.
    std::set<std::string> Finals() const
    {
        std::set<std::string> out;
        for (const std::string& l : t.lines) {
            // A final line starts with '0' and has two more fields before the name. In '0 5 0 a b'
            // the searches find the spaces at 3 and 5, so the name starts at 6 and keeps its own
            // space.
            if (l[0] == '0')
                out.insert(d + "/" + l.substr(l.find(' ', l.find(' ', 2) + 1) + 1));
        }
        return out;
    }

    FakeDatabase db;
    // Built from db, so it must stay declared after it. TearDown closes the handle while both
    // still exist.
    FakeInstall install{db};
    Transcript t;
    void* h = nullptr;
};

// Two lines stand for one scanned object: its name, then its final result. The mail directory also
// gives two, because y.eml is the only file below it. Refused or missing targets must not report
// anything.
TEST_F(TargetScan, Answers)
{
    struct Case {
        std::string target;
        u32 code;
        size_t lines;
    } cases[] = {
        {d + "/missing", VL_ERR_NO_OBJECT, 0},
        {"relative-" + std::to_string(getpid()), VL_ERR_NO_OBJECT, 0},
        {"", VL_ERR_NO_OBJECT, 0},
        {"*MEMORY", VL_ERR_NOT_SUPPORTED, 0},
        {"*memory-short", VL_ERR_NOT_SUPPORTED, 0},
        {"*AREA{/data}{}", VL_ERR_INVALID, 0},
        {"*bogus", VL_ERR_NO_OBJECT, 0},
        {d + "/mail/x/y.eml", 0, 2},
        {"'" + d + "/a b'", 0, 2},
        {d + "/mail/", 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, Scan(c.target)) << c.target;
        EXPECT_EQ(c.lines, t.lines.size()) << c.target;
    }
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlfilesScanReal(nullptr, d.c_str(), &t, 1));
    EXPECT_EQ(static_cast<u32>(VL_ERR_INVALID), vlfilesScanReal(h, nullptr, &t, 1));
}

TEST_F(TargetScan, AreaFormTestsAllTypesAndOnlyNamesWithADot)
{
    // SetUp opened the handle with SCAN_F_ALL_TYPES. Clearing it means the flag seen in the
    // database call below can come only from the area form.
    vlscanSetScanFlags(h, 0);
    Put("x.exe", "program bytes");
    Put("readme", "no extension");
    EXPECT_EQ(0u, Scan("*AREA{" + d + "/x.exe}{}{}{}"));
    EXPECT_EQ((std::vector<std::string>{N("x.exe"), Final("x.exe")}), t.lines);
    ASSERT_EQ(1u, db.calls.size());
    EXPECT_TRUE(db.calls[0].flags & SCAN_F_ALL_TYPES);
    // The name has no dot, so the area form passes it over without even a name line, and the scan
    // still succeeds.
    EXPECT_EQ(0u, Scan("*AREA{" + d + "/readme}{}{}{}"));
    EXPECT_TRUE(t.lines.empty());
    // The next plain call is not in the area form any more.
    EXPECT_EQ(0u, Scan(d + "/readme"));
    EXPECT_EQ((std::vector<std::string>{N("readme"), Final("readme", 0, VL_ERR_NOT_TESTED)}), t.lines);
}

TEST_F(TargetScan, ResumeStartsInTheResumeDirectory)
{
    mkdir((d + "/mail/a").c_str(), 0755);
    mkdir((d + "/mail/b").c_str(), 0755);
    mkdir((d + "/mail/c").c_str(), 0755);
    Put("mail/top.txt", "skipped: not in the resume directory");
    Put("mail/a/1.txt", "one");
    Put("mail/b/f.txt", "resume file");
    Put("mail/c/2.txt", "two");
    // Directories of mail in walk order; the walk scans normally from the
    // moment it enters mail/b.
    std::set<std::string> expected;
    bool entered = false;
    // Directory order depends on the file system, so the expected set is computed. With the order
    // a, top.txt, b, c, x it holds the files of b, c and x. If top.txt comes after b, it is
    // expected too, whatever its content says.
    for (const std::string& e : ReaddirOrder(d + "/mail")) {
        if (e == "b")
            entered = true;
        if (!entered)
            continue;
        for (const std::string& f : ReaddirOrder(d + "/mail/" + e))
            if (e != "top.txt")
                expected.insert(d + "/mail/" + e + "/" + f);
        if (e == "top.txt")
            expected.insert(d + "/mail/top.txt");
    }
    // The area form's two lists do not filter here: the same .txt files are expected as from the
    // '?' form below.
    EXPECT_EQ(0u, Scan("*area{" + d + "/mail}{" + d + "/mail/b/f.txt}{-com}{+exe}"));
    EXPECT_EQ(expected, Finals());
    EXPECT_EQ(0u, Scan(d + "/mail?" + d + "/mail/b/f.txt"));
    EXPECT_EQ(expected, Finals());
}

// The resume directory exists but the walk of t never enters it, so scanning never starts. That
// counts as success with an empty transcript.
TEST_F(TargetScan, ResumeOutsideTheTreeSkipsEverything)
{
    mkdir((d + "/t").c_str(), 0755);
    mkdir((d + "/other").c_str(), 0755);
    Put("t/f", "file");
    Put("other/g", "file");
    EXPECT_EQ(0u, Scan(d + "/t?" + d + "/other/g"));
    EXPECT_TRUE(t.lines.empty());
}

TEST_F(TargetScan, ResumeUnderAnotherRootIsDropped)
{
    mkdir((d + "/t").c_str(), 0755);
    Put("t/f", "file");
    // The resume file exists, so this is not the case of a missing file. The resume point is
    // ignored and the whole target is scanned, unlike in the test above.
    EXPECT_EQ(0u, Scan(d + "/t?/proc/self/status"));
    EXPECT_EQ((std::set<std::string>{d + "/t/f"}), Finals());
}

// The resume directory is the target, so scanning is on from the start. The resume file only
// selects a directory: f1 and anything listed before it are scanned as well.
TEST_F(TargetScan, ResumeInTheTargetItselfScansEverythingThatFindLists)
{
    mkdir((d + "/dir").c_str(), 0755);
    mkdir((d + "/dir/sub").c_str(), 0755);
    Put("dir/f1", "one");
    Put("dir/f2", "two");
    Put("dir/sub/f3", "three");
    EXPECT_EQ(0u, Scan(d + "/dir?" + d + "/dir/f1"));
    const std::vector<std::string> found = CommandLines("find '" + d + "/dir' -type f");
    // Guards the comparison: if find failed, two empty sets would otherwise count as equal.
    ASSERT_EQ(3u, found.size());
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), Finals());
}

TEST_F(TargetScan, ResumeSpelledOtherwiseStillStartsThere)
{
    mkdir((d + "/dir").c_str(), 0755);
    mkdir((d + "/dir/sub").c_str(), 0755);
    Put("dir/sub/f", "file");
    const std::string spellings[] = {d + "/dir/sub//f", d + "/dir/./sub/f", d + "/dir/sub/../sub/f"};
    for (const std::string& resume : spellings) {
        SCOPED_TRACE(resume);
        // Each spelling is tried twice: here the resume directory is the target itself, below it
        // is a subdirectory that the walk must recognise on entering. A plain comparison of the
        // strings would miss both.
        EXPECT_EQ(0u, Scan(d + "/dir/sub?" + resume));
        EXPECT_EQ((std::set<std::string>{d + "/dir/sub/f"}), Finals());
        EXPECT_EQ(0u, Scan(d + "/dir?" + resume));
        EXPECT_EQ((std::set<std::string>{d + "/dir/sub/f"}), Finals());
    }
}

TEST_F(TargetScan, ExistingNameWithAQuestionMarkIsScannedItself)
{
    // If the target were cut at the question mark, this file would be scanned instead and the
    // result would lack kId.
    Put("a", "clean twin");
    Put("a?b", std::string("infected ") + kMarker);
    EXPECT_EQ(0u, Scan(d + "/a?b"));
    EXPECT_EQ((std::vector<std::string>{N("a?b"), Final("a?b", kId)}), t.lines);
    // A mailstore folder named 'x?y' is walked, not cut.
    mkdir((d + "/x?y").c_str(), 0755);
    Put("x?y/m", std::string("infected ") + kMarker);
    EXPECT_EQ(0u, Scan(d + "/x?y"));
    EXPECT_EQ((std::vector<std::string>{N("x?y/m"), Final("x?y/m", kId)}), t.lines);
}

TEST_F(TargetScan, ReportedNamesAreCanonicalAsRealpathGivesThem)
{
    ASSERT_EQ(0, symlink((d + "/mail").c_str(), (d + "/link").c_str()));
    // The target goes through a symbolic link and ends in a slash. The report must name the file
    // below mail, not below link.
    EXPECT_EQ(0u, Scan(d + "/link/x/"));
    const std::vector<std::string> real = CommandLines("realpath '" + d + "/link/x/y.eml'");
    ASSERT_EQ(1u, real.size());
    EXPECT_EQ((std::set<std::string>{real[0]}), Finals());
}

}  // namespace
