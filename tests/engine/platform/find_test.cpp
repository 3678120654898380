// Directory search: OsFindFirst / OsFindNext / OsFindClose.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os_file.h"

namespace {
// While set, every directory entry reads as of unknown type, as on file
// systems that do not record types in their directories.
bool g_hideEntryTypes = false;
}  // namespace

// Interposes the C library's readdir64 (what readdir is with 64-bit file
// offsets) for the search code linked into this test.
extern "C" struct dirent64* readdir64(DIR* dir) {
    typedef struct dirent64* (*ReaddirFn)(DIR*);
    // RTLD_NEXT finds the next definition after this one, the C library's; a plain call to
    // readdir64 here would call itself. The static is initialised once, even when several threads
    // search at the same time.
    static ReaddirFn real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir64"));
    struct dirent64* entry = real(dir);
    // Only the type is hidden. The name stays, so the search has to find out the type by some
    // other means, as it must on such file systems.
    if (entry != nullptr && g_hideEntryTypes) entry->d_type = DT_UNKNOWN;
    return entry;
}

namespace {

// Gives each test an empty directory of its own and removes it afterwards with whatever the test
// put there.
class FindTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/find_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string P(const char* name) const { return dir_ + "/" + name; }
    void Touch(const char* name) {
        int fd = open(P(name).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // The mixed directory of the acceptance check: files, a directory, a
    // hidden file and three kinds a search must never return.
    void MakeMixedDirectory() {
        Touch("a.eml");
        Touch("b.txt");
        Touch(".h.eml");
        ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(P("dir.eml").c_str(), 0755), 0);
        // The link points at a file that exists, so a search that followed links would wrongly
        // return it as a plain file.
        ASSERT_EQ(symlink(P("a.eml").c_str(), P("l.eml").c_str()), 0);
        ASSERT_EQ(mkfifo(P("p.eml").c_str(), 0644), 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        const std::string sock = P("s.eml");
        // sun_path is a short fixed array. The strict comparison leaves room for the NUL that the
        // copy below includes.
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        // bind made the directory entry, and it stays there after the descriptor is closed.
        close(s);
    }

    // Every entry of one search, sorted by name, with "/" after directories.
    std::vector<std::string> FindAll(const char* pattern, int* firstResult = nullptr) {
        std::vector<std::pair<std::string, bool>> found;
        std::vector<std::string> names;
        // Starts as a value that is not null, so the check below proves that a failed OsFindFirst
        // sets the handle to null itself.
        OsFindHandle h = reinterpret_cast<OsFindHandle>(1);
        OsFindData data;
        int code = OsFindFirst(dir_.c_str(), pattern, &h, &data);
        if (firstResult) *firstResult = code;
        if (code != 0) {
            EXPECT_EQ(h, nullptr);
            return names;
        }
        // OsFindFirst has already delivered the first entry, hence a loop that records before it
        // asks for the next one.
        do {
            found.emplace_back(data.name, data.isDirectory != 0);
        } while ((code = OsFindNext(h, &data)) == 0);
        EXPECT_EQ(code, 202);
        EXPECT_EQ(OsFindNext(h, &data), 202) << "the end stays the end";
        EXPECT_EQ(OsFindClose(h), 0);
        // Directories are read in no fixed order, so the entries are sorted to be comparable with
        // the expected lists.
        std::sort(found.begin(), found.end());
        for (const auto& f : found) names.push_back(f.first + (f.second ? "/" : ""));
        return names;
    }

    std::string dir_;
};

typedef std::vector<std::string> Names;

TEST_F(FindTest, PatternsOverAMixedDirectory) {
    MakeMixedDirectory();
    struct Case {
        const char* pattern;
        Names expected;
    };
    // "." and ".." are expected for each pattern, even one that cannot match them, such as "d" or
    // "". A leading dot gets no special treatment: "*.eml" finds ".h.eml". The pattern must cover
    // the whole name, so "d" does not find "dir.eml", and a null pattern acts like "*".
    const Case cases[] = {
        {"*.eml", {"./", "../", ".h.eml", "a.eml", "dir.eml/"}},
        {"*", {"./", "../", ".h.eml", "a.eml", "b.txt", "d/", "dir.eml/"}},
        {nullptr, {"./", "../", ".h.eml", "a.eml", "b.txt", "d/", "dir.eml/"}},
        {"?.*", {"./", "../", "a.eml", "b.txt"}},
        {"[ab].*", {"./", "../", "a.eml", "b.txt"}},
        {"*.EML", {"./", "../"}},  // case-sensitive
        {"d", {"./", "../", "d/"}},
        {"l.eml", {"./", "../"}},  // a symbolic link is never returned
        {"p.eml", {"./", "../"}},  // nor a FIFO
        {"s.eml", {"./", "../"}},  // nor a socket
        {"", {"./", "../"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "<null>");
        EXPECT_EQ(FindAll(c.pattern), c.expected);
    }
}

TEST_F(FindTest, EntriesOfUnknownTypeAreClassifiedWithoutFollowingLinks) {
    MakeMixedDirectory();
    // A link to a directory: with stat instead of lstat it would show up as "ld/".
    ASSERT_EQ(symlink(P("d").c_str(), P("ld").c_str()), 0);
    g_hideEntryTypes = true;
    const Names all = FindAll("*");
    const Names eml = FindAll("*.eml");
    // Restored before the checks, so that later tests see real types again.
    g_hideEntryTypes = false;
    EXPECT_EQ(all, (Names{"./", "../", ".h.eml", "a.eml", "b.txt", "d/", "dir.eml/"}));
    EXPECT_EQ(eml, (Names{"./", "../", ".h.eml", "a.eml", "dir.eml/"}));
}

TEST_F(FindTest, EmptyDirectoryStillGivesDotEntries) {
    int first = -1;
    EXPECT_EQ(FindAll("*.eml", &first), (Names{"./", "../"}));
    EXPECT_EQ(first, 0);
}

TEST_F(FindTest, FailuresAndBadArguments) {
    OsFindHandle h = reinterpret_cast<OsFindHandle>(1);
    OsFindData data;
    // 2, 20 and 22 are the Linux numbers of ENOENT, ENOTDIR and EINVAL.
    EXPECT_EQ(OsFindFirst(P("none").c_str(), "*", &h, &data), 2);
    EXPECT_EQ(h, nullptr);
    Touch("file");
    EXPECT_EQ(OsFindFirst(P("file").c_str(), "*", &h, &data), 20);  // not a directory
    EXPECT_EQ(OsFindFirst("", "*", &h, &data), 22);
    EXPECT_EQ(OsFindFirst(nullptr, "*", &h, &data), 22);
    EXPECT_EQ(OsFindFirst(dir_.c_str(), "*", nullptr, &data), 22);
    EXPECT_EQ(OsFindFirst(dir_.c_str(), "*", &h, nullptr), 22);
    EXPECT_EQ(OsFindNext(nullptr, &data), 22);
    EXPECT_EQ(OsFindClose(nullptr), 22);
    // A handle the table does not hold is refused, not dereferenced.
    int dummy = 0;
    // The address of a local variable is a readable pointer that did not come from OsFindFirst, so
    // only a lookup in the table can tell it apart.
    EXPECT_EQ(OsFindNext(&dummy, &data), 22);
    EXPECT_EQ(OsFindClose(&dummy), 22);
    // A closed search is gone from the table.
    ASSERT_EQ(OsFindFirst(dir_.c_str(), "*", &h, &data), 0);
    // Refusing null data must not end the search: the close that follows still succeeds.
    EXPECT_EQ(OsFindNext(h, nullptr), 22);
    ASSERT_EQ(OsFindClose(h), 0);
}

// Eight threads search one directory with two patterns in turn. If searches shared a pattern or a
// position, a thread would see the other suffix or miss some of its 20 files.
TEST_F(FindTest, ConcurrentSearchesKeepTheirOwnPatterns) {
    for (int i = 0; i < 20; ++i) {
        Touch(("f" + std::to_string(i) + ".eml").c_str());
        Touch(("f" + std::to_string(i) + ".txt").c_str());
    }
    std::vector<std::thread> threads;
    // One counter for each thread, so no lock is needed; they are read after the joins. Threads
    // count failures here instead of asserting.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &failures] {
            const char* pattern = (t % 2) ? "*.eml" : "*.txt";
            const char* suffix = (t % 2) ? ".eml" : ".txt";
            for (int round = 0; round < 50; ++round) {
                OsFindHandle h;
                OsFindData data;
                if (OsFindFirst(dir_.c_str(), pattern, &h, &data) != 0) {
                    ++failures[t];
                    continue;
                }
                int count = 0;
                do {
                    const std::string n = data.name;
                    // In a do-while loop, continue jumps to the condition, so the next entry is
                    // still fetched.
                    if (n == "." || n == "..") continue;
                    ++count;
                    // The length is tested first because size() - 4 would wrap around for a
                    // shorter name.
                    if (n.size() < 4 || n.compare(n.size() - 4, 4, suffix) != 0) ++failures[t];
                } while (OsFindNext(h, &data) == 0);
                if (count != 20) ++failures[t];
                if (OsFindClose(h) != 0) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Teardown must drop searches that are still open: the old handle is then refused with 22. The
// table is set up again so that this test, and later ones in the same process, can search.
TEST_F(FindTest, TeardownClosesOpenSearches) {
    OsFindHandle h;
    OsFindData data;
    ASSERT_EQ(OsFindFirst(dir_.c_str(), "*", &h, &data), 0);
    OsFindTableTeardown();
    EXPECT_EQ(OsFindNext(h, &data), 22);
    EXPECT_EQ(OsFindTableSetup(), 0);
    ASSERT_EQ(OsFindFirst(dir_.c_str(), "*", &h, &data), 0);
    EXPECT_EQ(OsFindClose(h), 0);
}

}  // namespace
