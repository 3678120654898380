// Path operations on CStr values and small file helpers.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vl_path.h"

namespace {

// Takes the length from the CStr, so a wrong length or a zero byte inside the text shows in the
// comparison.
std::string S(const CStr& s) {
    return std::string(s.GetText(), s.GetLength());
}

// One operation that changes a path in place, with its answer.
struct InPlaceCase {
    const char* input;
    const char* expected;
    int result;
};

// Gives each case a new CStr and compares both the answer and the remaining text, so rows with an
// error code also fix what the operation leaves behind.
void RunInPlace(int (*op)(CStr&), const char* opName, std::initializer_list<InPlaceCase> cases) {
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(std::string(opName) + "('" + c.input + "')");
        CStr p(c.input);
        EXPECT_EQ(op(p), c.result);
        EXPECT_EQ(S(p), c.expected);
    }
}

TEST(PathOps, AppendToPath) {
    struct Case {
        const char* path;
        const char* name;
        const char* expected;
    };
    // One '/' is put between the parts unless the path already ends in one. A null or empty name
    // adds only the separator, and an empty path becomes rooted.
    const Case cases[] = {
        {"", "x", "/x"},        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},
        {"/a", nullptr, "/a/"}, {"/a/", nullptr, "/a/"}, {"", nullptr, "/"},
        {"a", "", "a/"},
    };
    for (const Case& c : cases) {
        CStr p(c.path);
        EXPECT_EQ(AppendToPath(p, c.name), 0);
        EXPECT_EQ(S(p), c.expected) << c.path << " + " << (c.name ? c.name : "<null>");
    }
}

TEST(PathOps, CuttingPaths) {
    // Cuts at the last '/', so "/a" becomes empty, while a text without any '/' stays whole.
    RunInPlace(StripLastPathComponent, "StripLastPathComponent",
               {{"/a/b", "/a", 0}, {"/a", "", 0}, {"a", "a", 0}, {"a/b/", "a/b", 0}, {"", "", 0}});
    // One slash goes per call, so "a//" becomes "a/", and a lone "/" stays so that the root is not
    // lost.
    RunInPlace(StripTrailingSlash, "StripTrailingSlash",
               {{"/a/", "/a", 0}, {"/", "/", 0}, {"a//", "a/", 0}, {"ab", "ab", 0}, {"", "", 0}});
    // Unlike StripLastPathComponent, this empties a text without '/' and answers 20 when no parent
    // remains.
    RunInPlace(GetParentPath, "GetParentPath",
               {{"/a/b", "/a", 0}, {"/a", "", 20}, {"file", "", 20}, {"a/b/c", "a/b", 0}, {"", "", 20}});
    // Quotes of both kinds go from the ends, layer by layer, while one in the middle stays.
    RunInPlace(StripQuotes, "StripQuotes",
               {{"\"a b\"", "a b", 0}, {"'\"x'\"", "x", 0}, {"a'b", "a'b", 0}, {"\"\"", "", 0}, {"", "", 0}});
}

TEST(PathOps, BuildPath) {
    struct Case {
        const char* dir;
        const char* name;
        const char* ext;
        const char* expected;
    };
    // A null extension adds nothing, but an empty one still adds the dot. Without a name the
    // extension is dropped too, which leaves just the directory.
    const Case cases[] = {
        {"/d", "f", "log", "/d/f.log"}, {"/d", "f", nullptr, "/d/f"},
        {"/d", nullptr, "log", "/d"},   {"", "f", "", "/f."},
    };
    for (const Case& c : cases) {
        CStr out("junk");
        EXPECT_EQ(BuildPath(out, CStr(c.dir), c.name, c.ext), 0);
        EXPECT_EQ(S(out), c.expected);
    }
    // The output may be the directory itself.
    CStr self("/d");
    // An implementation that cleared the output before reading the directory would lose "/d" here.
    BuildPath(self, self, "x", "y");
    EXPECT_EQ(S(self), "/d/x.y");
}

TEST(PathOps, SplitPath) {
    CStr p("/var/mail/box");
    // A matching prefix is removed from the path, and the calls below work on what is left. "box"
    // occurs in "mail/box" but not at its start, so that call answers false and changes nothing.
    EXPECT_TRUE(SplitPath(p, CStr("/var/")));
    EXPECT_EQ(S(p), "mail/box");
    EXPECT_FALSE(SplitPath(p, CStr("box")));
    EXPECT_EQ(S(p), "mail/box");
    EXPECT_FALSE(SplitPath(p, CStr("mail/box/more")));
    EXPECT_TRUE(SplitPath(p, CStr("")));
    EXPECT_TRUE(SplitPath(p, CStr("mail/box")));
    EXPECT_EQ(S(p), "");
}

TEST(PathOps, GetPathRoot) {
    struct Case {
        const char* path;
        const char* noSlash;
        const char* withSlash;
    };
    // A path that starts with '/' is cut before the second '/' found from position 2 on. In
    // "//server/share/x" these stand at 8 and 14, so the first 14 characters are the root.
    const Case cases[] = {
        {"//server/share/x", "//server/share", "//server/share/"},
        {"/usr/local/bin", "/usr/local", "/usr/local/"},
        {"/usr/local", "/usr/local", "/usr/local/"},  // only one '/' after position 2
        {"/usr", "", "/"},                            // none
        {"c:/x/y", "c:", "c:/"},
        {"ab", "ab", "ab/"},
        {"", "", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CStr root("junk");
        EXPECT_EQ(GetPathRoot(CStr(c.path), root, false), 0);
        EXPECT_EQ(S(root), c.noSlash);
        EXPECT_EQ(GetPathRoot(CStr(c.path), root, true), 0);
        EXPECT_EQ(S(root), c.withSlash);
    }
}

TEST(PathOps, CaseAndCharacterReplacement) {
    CStr t("MiXeD.EXE");
    EXPECT_EQ(ToLowerCStr(t), 0);
    EXPECT_EQ(S(t), "mixed.exe");
    char arr[] = "ABC\xC4z";
    EXPECT_EQ(ToLowerInPlace(arr), arr);
    EXPECT_EQ(std::string(arr), "abc\xC4z");  // bytes above 127 pass safely
    EXPECT_EQ(ToLowerInPlace(nullptr), nullptr);

    CStr r("a\\b\\c");
    EXPECT_EQ(ReplaceCharCStr(r, '\\', '/'), 0);
    EXPECT_EQ(S(r), "a/b/c");
    EXPECT_EQ(ReplaceCharCStr(r, '/', '/'), 0);
    EXPECT_EQ(S(r), "a/b/c");
    // A zero byte as the character to replace changes nothing; treating the terminator as a match
    // would make the text run on.
    EXPECT_EQ(ReplaceCharCStr(r, '\0', 'x'), 0);
    EXPECT_EQ(S(r), "a/b/c");
    char a2[] = "x.y.z";
    EXPECT_EQ(ReplaceChar(a2, '.', '_'), 0);
    EXPECT_STREQ(a2, "x_y_z");
    EXPECT_EQ(ReplaceChar(a2, '\0', 'q'), 0);
    EXPECT_STREQ(a2, "x_y_z");
}

TEST(PathOps, CompareNoCase) {
    struct Case {
        const char* a;
        const char* b;
        u32 n;
        int expected;
    };
    // The answer is exactly -1, 0 or 1. With n of 3, "abc" and "abcd" are equal; with the largest
    // n the end of the shorter text decides.
    const Case cases[] = {
        {"abc", "ABD", 2, 0},          {"abc", "ABD", 3, -1},
        {"abc", "abcd", 0xFFFFFFFF, -1}, {"abcd", "ABC", 0xFFFFFFFF, 1},
        {"abc", "ABC", 0xFFFFFFFF, 0},   {"x", "y", 0, 0},
        {"abc", "abcd", 3, 0},         {"b", "A", 1, 1},
        {"", "", 5, 0},                {"\xE9", "a", 1, 1},  // unsigned comparison
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
        EXPECT_EQ(CompareNoCaseN(c.a, c.b, c.n), c.expected);
        EXPECT_EQ(CompareNoCaseText(CStr(c.a), c.b, c.n), c.expected);
        EXPECT_EQ(CompareNoCaseCStr(CStr(c.a), CStr(c.b), c.n), c.expected);
    }
}

TEST(PathOps, CopyParts) {
    char buf[8];
    EXPECT_EQ(CopyDirectoryPart(CStr("/ab/cd"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/ab");
    EXPECT_EQ(CopyDirectoryPart(CStr("/abcdefgh/x"), buf, sizeof buf), 32);
    // A path without '/' has no directory part and gives the same 32 as a part that does not fit.
    EXPECT_EQ(CopyDirectoryPart(CStr("nodir"), buf, sizeof buf), 32);
    EXPECT_EQ(CopyDirectoryPart(CStr("/abcdefg/x"), buf, 8), 32);  // 8 characters need 9 bytes
    // Seven characters and the terminator fill the 8 bytes exactly.
    EXPECT_EQ(CopyDirectoryPart(CStr("/abcdef/x"), buf, 8), 0);
    EXPECT_STREQ(buf, "/abcdef");
    EXPECT_EQ(CopyDirectoryPart(CStr("/x"), nullptr, 8), 22);
    EXPECT_EQ(CopyDirectoryPart(CStr("/x"), buf, 0), 22);

    EXPECT_EQ(CopyFileNamePart(CStr("/ab/cd"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(CopyFileNamePart(CStr("plain"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "plain");
    EXPECT_EQ(CopyFileNamePart(CStr("/d/12345678"), buf, sizeof buf), 32);
    // A path that ends in '/' has an empty file name, which is a success and not an error.
    EXPECT_EQ(CopyFileNamePart(CStr("/d/"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(CopyFileNamePart(CStr("x"), nullptr, 4), 22);
}

TEST(PathOps, ReplaceFileNameKeepsTheLastComponentsExtension) {
    struct Case {
        const char* path;
        const char* name;
        const char* expected;
        int result;
    };
    // The extension starts at the last '.' of the last component, so "c.tar.gz" keeps only ".gz".
    // A text with neither '/' nor '.' is refused and stays unchanged.
    const Case cases[] = {
        {"/d/old.txt", "new", "/d/new.txt", 0},
        {"/a.b/c", "NEW", "/a.b/NEW", 0},  // a directory's '.' is no extension
        {"/a.b/c.tar.gz", "n", "/a.b/n.gz", 0},
        {"old.txt", "new", "new.txt", 0},
        {"/d/", "n", "/d/n", 0},
        {"plain", "n", "plain", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CStr p(c.path);
        EXPECT_EQ(ReplaceFileName(p, c.name), c.result);
        EXPECT_EQ(S(p), c.expected);
    }
}

TEST(SyncNames, MakeSyncObjectName) {
    PathSetGlobals(nullptr, nullptr);
    CStr out("unchanged");
    // A '/' in the name or an empty name is refused, and the output keeps its old text.
    EXPECT_EQ(MakeSyncObjectName(out, CStr("a/b"), true), 22);
    EXPECT_EQ(S(out), "unchanged");
    EXPECT_EQ(MakeSyncObjectName(out, CStr(""), false), 22);
    EXPECT_EQ(S(out), "unchanged");
    EXPECT_EQ(MakeSyncObjectName(out, CStr("P"), true), 0);
    EXPECT_EQ(S(out), "P");

    CStr instance("inst2");
    PathSetGlobals(nullptr, &instance);
    // The last argument asks for the instance text to be appended; with false the name stays as
    // given even though an instance is set.
    EXPECT_EQ(MakeSyncObjectName(out, CStr("P"), true), 0);
    EXPECT_EQ(S(out), "Pinst2");
    EXPECT_EQ(MakeSyncObjectName(out, CStr("P"), false), 0);
    EXPECT_EQ(S(out), "P");
    // The setting outlives the call, so it is cleared to keep the suffix out of later tests.
    PathSetGlobals(nullptr, nullptr);
}

class PathFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/path_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Returns the full path of the new file. EXPECT is used because ASSERT works only in functions
    // that return void.
    std::string Put(const char* name, const std::string& data) {
        const std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        return path;
    }
    std::string dir_;
};

TEST_F(PathFiles, StripToExistingFile) {
    const std::string zip = Put("x.zip", "PK");
    CStr p((zip + "/a/b.txt").c_str());
    // Components go from the end until a regular file is left: first "b.txt", then "a", and
    // "x.zip" remains.
    EXPECT_EQ(StripToExistingFile(p), 0);
    EXPECT_EQ(S(p), zip);
    CStr none((dir_ + "/nothing/here").c_str());
    EXPECT_EQ(StripToExistingFile(none), 2);  // the directory is no file: all goes
    EXPECT_EQ(S(none), "");
    CStr rel("relative-none");
    EXPECT_EQ(StripToExistingFile(rel), 2);
    EXPECT_EQ(S(rel), "");
}

TEST_F(PathFiles, ReadFileAt) {
    const std::string f = Put("f", "0123456789");
    char buf[8] = {};
    EXPECT_EQ(ReadFileAt(f.c_str(), buf, 3, 4), 0);
    EXPECT_EQ(std::string(buf, 3), "456");
    // From offset 6 only four of the eight bytes are left, so the answer is 201 for a short read.
    EXPECT_EQ(ReadFileAt(f.c_str(), buf, 8, 6), 201);
    EXPECT_EQ(ReadFileAt((dir_ + "/none").c_str(), buf, 1, 0), 2);
}

TEST_F(PathFiles, ReadTextLineFd) {
    // The first line takes bytes 0 to 6 with its line end and the empty line takes 7 and 8, so
    // "second" starts at 9.
    const std::string f = Put("lines", "first\r\n\r\nsecond\nthird-without-end");
    OsFileHandle fd;
    ASSERT_EQ(OsOpenFile(f.c_str(), 1, &fd), 0);
    char buf[64];
    EXPECT_EQ(ReadTextLineFd(fd, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "first");
    EXPECT_EQ(OsTellFile(fd), 9u) << "past the line end and the empty line";
    EXPECT_EQ(ReadTextLineFd(fd, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "second");
    EXPECT_EQ(ReadTextLineFd(fd, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "third-without-end");
    // Text without a line end still counted as a line; only a read that finds nothing more answers
    // 200.
    EXPECT_EQ(ReadTextLineFd(fd, buf, sizeof buf), 200);

    // A line longer than the buffer comes in pieces of size - 1.
    ASSERT_EQ(OsSeekFile(fd, 0, 0, 0), 0);
    char small[4];
    EXPECT_EQ(ReadTextLineFd(fd, small, sizeof small), 0);
    EXPECT_STREQ(small, "fir");
    EXPECT_EQ(ReadTextLineFd(fd, small, sizeof small), 0);
    EXPECT_STREQ(small, "st");
    // Sizes that leave no room for a character are refused before reading.
    const u64 before = OsTellFile(fd);
    buf[0] = 'k';
    EXPECT_EQ(ReadTextLineFd(fd, buf, 0), 22);
    EXPECT_EQ(ReadTextLineFd(fd, buf, 1), 22);
    EXPECT_EQ(buf[0], 'k');
    EXPECT_EQ(OsTellFile(fd), before);
    EXPECT_EQ(ReadTextLineFd(fd, nullptr, 10), 22);
    OsCloseFile(fd);
    EXPECT_EQ(ReadTextLineFd(-1, buf, sizeof buf), 22);
}

TEST_F(PathFiles, RemoveFileByName) {
    const std::string f = Put("gone", "x");
    EXPECT_EQ(RemoveFileByName(f.c_str()), 0);
    // The second call finds no file and answers 2, as the other helpers here do for a missing one.
    EXPECT_EQ(RemoveFileByName(f.c_str()), 2);
}

}  // namespace
