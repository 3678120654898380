// The checked copy that stores messages named by someone else: what the
// source may be, how much is read, what may stand at the destination, and
// which folders a copy may be made in. Copies are compared with cmp and
// head from coreutils.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::run;

void write_file(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path)
{
    char* mem = nullptr;
    int64_t n = 0;
    if (!lib_file_read(path.c_str(), &mem, &n))
        return "<missing>";
    std::string s(mem, (size_t)n);
    free(mem);
    return s;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string some_bytes(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)(i * 11 + i / 7);
    return s;
}

const int ALL = LIB_COPY_NOFOLLOW | LIB_COPY_REGULAR | LIB_COPY_EXCL;

class CopyAt : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vlcopyXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        d = tmpl;
        ASSERT_EQ(0, mkdir(p("store").c_str(), 0700));
        ASSERT_EQ(0, chdir(d.c_str()));
    }
    void TearDown() override
    {
        if (chdir("/") != 0) {}
        std::string cmd = "chmod -R u+rwx '" + d + "' 2>/dev/null; rm -rf '" + d + "'";
        if (system(cmd.c_str()) != 0) {}
    }
    std::string p(const std::string& name) const { return d + "/" + name; }
    // Copies src into store/name (a folder relative to the working directory,
    // as the filter names velto/).
    int copy(const std::string& src, const char* name, int flags = ALL, int64_t limit = 0)
    {
        lib_copy_to to;
        to.dir = "store";
        to.limit = limit;
        int r = lib_file_copy_at(src.c_str(), name, err, sizeof err, flags, &to);
        size = to.size;
        copied = to.copied;
        return r;
    }
    std::string d;
    char err[400] = "";
    int64_t size = 0, copied = 0;
};

// Only a regular file is copied: a FIFO without a writer, a device that
// never ends, a folder and a link are refused at once, and nothing is made
// in the store for them.
TEST_F(CopyAt, OnlyARegularSourceIsCopied)
{
    std::string data = some_bytes(30000);
    write_file(p("m"), data);
    ASSERT_EQ(0, mkfifo(p("fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir(p("adir").c_str(), 0755));
    ASSERT_EQ(0, symlink("m", p("link").c_str()));
    struct {
        std::string src;
        const char* fails;  // the end of err, or nullptr when copied
    } cases[] = {
        {p("m"), nullptr},
        {p("fifo"), "failed not a regular file"},
        {"/dev/zero", "failed not a regular file"},
        {"/dev/null", "failed not a regular file"},
        {p("adir"), "failed not a regular file"},
        {p("link"), "failed Too many levels of symbolic links"},
        {p("missing"), "failed No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        unlink(p("store/c").c_str());
        int r = copy(c.src, "c");
        if (!c.fails) {
            EXPECT_EQ(1, r) << err;
            EXPECT_EQ("same\n", run("cmp '" + c.src + "' '" + p("store/c") + "' && echo same"));
            EXPECT_EQ(30000, size);
            EXPECT_EQ(30000, copied);
            continue;
        }
        EXPECT_EQ(0, r);
        EXPECT_EQ("copy " + c.src + " store/c " + c.fails, err);
        EXPECT_FALSE(exists(p("store/c")));
    }
    // Without the flag a link is still followed, as lib_file_copy does.
    EXPECT_EQ(1, copy(p("link"), "c", LIB_COPY_EXCL));
    EXPECT_EQ(data, read_file(p("store/c")));
}

// At most the size fstat gave and at most the limit: a longer file is cut,
// a file that shows size 0 (as /proc files do) gives an empty copy.
TEST_F(CopyAt, CopiesNoMoreThanTheSizeAndTheLimit)
{
    write_file(p("m"), some_bytes(30000));
    struct {
        int64_t limit;
        int64_t copied;
    } cases[] = {{0, 30000},     {1, 1},         {9999, 9999},   {10000, 10000},
                 {29999, 29999}, {30000, 30000}, {30001, 30000}, {1 << 30, 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        ASSERT_EQ(1, copy(p("m"), "c", ALL, c.limit)) << err;
        EXPECT_EQ(30000, size);
        EXPECT_EQ(c.copied, copied);
        EXPECT_EQ("same\n", run("head -c " + std::to_string(c.copied) + " '" + p("m") + "' | cmp - '" +
                                p("store/c") + "' && echo same"));
    }
    ASSERT_EQ(1, copy("/proc/self/status", "c")) << err;
    EXPECT_EQ(0, copied);
    EXPECT_EQ("", read_file(p("store/c")));
}

// The copy is made anew: an older copy is replaced (a new file, whatever
// its old mode and however many names it had), a link, a folder or a FIFO
// at the name is refused and left as it was, with its target untouched.
TEST_F(CopyAt, TheDestinationIsMadeAnew)
{
    write_file(p("m"), "message", 0640);
    write_file(p("victim"), "keep", 0666);
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* fails;
    };
    std::string store = p("store/c");
    Case cases[] = {
        {"nothing", [] {}, nullptr},
        {"an older, longer copy", [&] { write_file(store, "an older and longer copy", 0666); }, nullptr},
        {"a second name of the victim", [&] { ASSERT_EQ(0, link(p("victim").c_str(), store.c_str())); }, nullptr},
        {"a link to the victim", [&] { ASSERT_EQ(0, symlink(p("victim").c_str(), store.c_str())); },
         "failed fout Too many levels of symbolic links"},
        {"a dangling link", [&] { ASSERT_EQ(0, symlink(p("nowhere").c_str(), store.c_str())); },
         "failed fout Too many levels of symbolic links"},
        {"a folder", [&] { ASSERT_EQ(0, mkdir(store.c_str(), 0700)); }, "failed fout Is a directory"},
        {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(store.c_str(), 0600)); }, "failed fout File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (system(("rm -rf '" + store + "'").c_str()) != 0) {}
        c.plant();
        mode_t old = umask(0);
        int r = copy(p("m"), "c");
        umask(old);
        struct stat after;
        ASSERT_EQ(0, lstat(store.c_str(), &after));
        EXPECT_EQ("keep", read_file(p("victim")));
        EXPECT_FALSE(exists(p("nowhere")));
        if (c.fails) {
            EXPECT_EQ(0, r);
            EXPECT_EQ("copy " + p("m") + " store/c " + c.fails, err);
            continue;
        }
        EXPECT_EQ(1, r) << err;
        EXPECT_EQ("message", read_file(store));
        EXPECT_EQ(0640u, after.st_mode & 07777);  // the message's mode, at most 0644
        EXPECT_EQ(1u, after.st_nlink);
    }
}

// The folder is opened without following a link and must be the process
// user's (or root's), and neither it nor the folder above may be writable
// by others unless sticky: otherwise another user could swap it.
TEST_F(CopyAt, TheFolderMustBeOneNoOtherUserCanSwap)
{
    write_file(p("m"), "message");
    ASSERT_EQ(0, mkdir(p("other").c_str(), 0700));
    // Only root can give the folder to another user.
    struct passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    std::string foreign =
        nobody ? "failed store belongs to uid " + std::to_string(nobody->pw_uid) + ", not to uid 0" : "";
    struct {
        const char* what;
        std::string setup;  // shell commands run in the temporary folder
        const char* fails;
    } cases[] = {
        {"private", "", nullptr},
        {"sticky and writable by all", "chmod 1777 store", nullptr},
        {"group-writable", "chmod 0770 store", nullptr},
        {"writable by all", "chmod 0777 store", "failed store is writable by others and not sticky"},
        {"above it writable by all", "chmod 0777 .",
         "failed the folder that holds store is writable by others and not sticky"},
        {"above it sticky and writable by all", "chmod 1777 .", nullptr},
        {"a link to another folder", "rmdir store && ln -s other store",
         "failed fout Too many levels of symbolic links"},
        {"missing", "rmdir store", "failed fout No such file or directory"},
        {"another user's", "chown nobody store", foreign.c_str()},
        {"root's, for another user", "chown root store", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setup == "chown nobody store" && !nobody) {
            printf("not run as root: the case of another user's folder is left out\n");
            continue;
        }
        ASSERT_EQ("", run("cd '" + d + "' && rm -rf store && mkdir -m 0700 store && chmod 0700 . && " +
                          (c.setup.empty() ? std::string("true") : c.setup)));
        int r = copy(p("m"), "c");
        if (!c.fails) {
            EXPECT_EQ(1, r) << err;
            EXPECT_EQ("message", read_file(p("store/c")));
            continue;
        }
        EXPECT_EQ(0, r);
        EXPECT_EQ("copy " + p("m") + " store/c " + c.fails, err);
        EXPECT_EQ("", run("ls -A '" + p("other") + "'"));
    }
}

}  // namespace
