// The moment between writing a rewritten ZIP archive and renaming it over
// the old one: when another file or a link has taken the archive's name by
// then, the rewrite is dropped (16), the link's target is not touched and
// no working file stays behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack_zip.h"
#include "os_replace.h"
#include "zip_test_files.h"

namespace {

// The hook receives nothing but a path, so the link's target reaches it through this global, which
// SetUp points at the fixture's victim file.
std::string g_swapTarget;

// Moves the archive aside and plants a link to the target at its name.
void SwapForLink(const char* path)
{
    const std::string aside = std::string(path) + ".aside";
    // The rename has to come first because symlink fails with EEXIST while the name is still in
    // use.
    if (rename(path, aside.c_str()) == 0)
        (void)!symlink(g_swapTarget.c_str(), path);
}

// Sorted because readdir promises no order and the tests compare with literal lists; a directory
// that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class ZipRewriteFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zip_test::HaveTool("zip"))
            GTEST_SKIP() << "zip is not installed";
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zip_rewrite_faults.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(zip_test::WriteFile(dir + "/a.txt", std::vector<u8>(500, 'a')));
        ASSERT_TRUE(zip_test::WriteFile(dir + "/b.txt", std::vector<u8>(700, 'b')));
        ASSERT_TRUE(zip_test::WriteFile(dir + "/victim", std::vector<u8>(10, 'v')));
        ASSERT_EQ(system(("cd '" + dir + "' && zip -q a.zip a.txt b.txt").c_str()), 0);
        // These bytes restore the archive before each case and later show that the moved one is
        // unchanged.
        ASSERT_TRUE(zip_test::ReadFile(dir + "/a.zip", &saved));
        g_swapTarget = dir + "/victim";
    }
    void TearDown() override
    {
        SetFileReplaceHook(nullptr);
        // dir is still empty when SetUp skipped or failed before making the folder; TearDown runs
        // even then.
        if (!dir.empty())
            (void)!system(("rm -rf '" + dir + "'").c_str());
    }

    std::string dir;
    std::vector<u8> saved;
};

TEST_F(ZipRewriteFaults, NameTakenBeforeTheRenameLeavesEverythingAlone)
{
    struct Case {
        const char* what;
        bool add;
    } cases[] = {{"remove", false}, {"add", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // After the "remove" case a.zip is a link to victim. Unlinking drops the link itself;
        // without this, WriteFile could follow it and overwrite victim, spoiling the check in the
        // "add" case.
        unlink((dir + "/a.zip").c_str());
        unlink((dir + "/a.zip.aside").c_str());
        ASSERT_TRUE(zip_test::WriteFile(dir + "/a.zip", saved));
        SetFileReplaceHook(SwapForLink);
        CPackZip zip;
        const std::string archive = dir + "/a.zip";
        const VlErrorCode rc = c.add ? zip.AddFile(archive.c_str(), "c.txt", (dir + "/b.txt").c_str())
                                     : zip.DeleteByPath(archive.c_str(), "a.txt");
        SetFileReplaceHook(nullptr);
        EXPECT_EQ(rc, 16u);
        std::vector<u8> victim, aside;
        ASSERT_TRUE(zip_test::ReadFile(dir + "/victim", &victim));
        EXPECT_EQ(victim, std::vector<u8>(10, 'v'));
        ASSERT_TRUE(zip_test::ReadFile(dir + "/a.zip.aside", &aside));
        EXPECT_EQ(aside, saved);
        // Here a.zip is the planted link, and a leftover working file in this folder would show up
        // as a sixth name.
        EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.txt", "a.zip", "a.zip.aside", "b.txt", "victim"}));
    }
}

TEST_F(ZipRewriteFaults, WithoutTheHookTheRewriteLands)
{
    CPackZip zip;
    const std::string archive = dir + "/a.zip";
    EXPECT_EQ(zip.DeleteByPath(archive.c_str(), "a.txt"), 0u);
    // Works on the archive the removal has just rewritten; c.txt is only a member name, so it does
    // not appear in the folder listing below.
    EXPECT_EQ(zip.AddFile(archive.c_str(), "c.txt", (dir + "/b.txt").c_str()), 0u);
    if (zip_test::HaveTool("unzip")) {
        EXPECT_EQ(system(("unzip -tq '" + archive + "' >/dev/null").c_str()), 0);
    }
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.txt", "a.zip", "b.txt", "victim"}));
}

}  // namespace
