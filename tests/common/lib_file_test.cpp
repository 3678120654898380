// Files, paths and directory listings, checked against findutils,
// coreutils and the system's own answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::lines;
using test_shell::run;

// An ASSERT failing here returns from this helper alone; the calling test goes on and shows the
// damage in its own checks.
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
  close(fd);
  // open masks the mode with the umask and ignores it for a file that already exists, so the mode
  // is set again here. Under umask 022, a requested 0666 would otherwise end up as 0644.
  chmod(path.c_str(), mode);
}

// Gives "<missing>" when the read fails, so that an absent file can be told from an empty one,
// which gives "". The string is built from the returned length, so NUL bytes in the data survive.
// The buffer belongs to the caller and is released with free.
std::string read_file(const std::string &path) {
  char *mem = nullptr;
  int64_t n = 0;
  if (!lib_file_read(path.c_str(), &mem, &n)) return "<missing>";
  std::string s(mem, (size_t)n);
  free(mem);
  return s;
}

// Follows links, and gives 0 when stat fails. The mask 07777 keeps the set-id and sticky bits, so
// a test also notices when one of those is left on.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives each test its own new folder under /tmp and removes it afterwards. Names passed to p() are
// put after that folder, so tests can use short names without meeting each other's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlfileXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    d = tmpl;
  }
  void TearDown() override {
    // When mkdtemp fails, the assertion leaves SetUp before d is set, yet googletest still runs
    // TearDown; with d empty there is nothing to remove.
    if (!d.empty()) {
      // The chmod comes first because a user other than root cannot empty a folder that lacks
      // write or search permission, and some tests set modes of their own.
      std::string cmd = "chmod -R u+rwx '" + d + "' 2>/dev/null; rm -rf '" + d + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string p(const std::string &name) const { return d + "/" + name; }
  std::string d;
};

// Lists a pattern as "name kind" strings. The link test comes first, so an entry marked as a link
// shows as l whatever else is set, and a FIFO, being none of the three kinds, shows as ?. The
// result is sorted, since a folder's order on disk is not defined.
std::vector<std::string> list_kinds(const std::string &pattern) {
  std::vector<std::string> v;
  wild_handle *h = nullptr;
  wild_entry e;
  for (int ok = wild_first(&h, pattern.c_str(), &e); ok; ok = wild_next(h, &e))
    v.push_back(std::string(e.name) + " " + (e.islink ? "l" : e.isdir ? "d" : e.isreg ? "f" : "?"));
  wild_end(&h);
  std::sort(v.begin(), v.end());
  return v;
}

// Runs fn in a child process as the user nobody; its exit status.
template <class Fn>
int as_nobody(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Status 99 marks a failed switch, so it cannot be taken for a result of fn, which
    // gives 0, 1 or 2 in these tests.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise print the test output twice.
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // 98 stands for a child that was ended by a signal instead of exiting.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

}  // namespace

// ---- listing -------------------------------------------------------------------

TEST_F(TempDir, ListingMatchesFindAndKeepsLinksAsLinks) {
  write_file(p("f"), "x");
  mkdir(p("sub").c_str(), 0755);
  ASSERT_EQ(0, symlink("sub", p("lnk").c_str()));
  ASSERT_EQ(0, symlink("nowhere", p("dang").c_str()));
  // Two links that point at each other: following either fails with ELOOP, so they can be listed
  // as links only if the entry itself is examined.
  ASSERT_EQ(0, symlink("loop2", p("loop1").c_str()));
  ASSERT_EQ(0, symlink("loop1", p("loop2").c_str()));
  write_file(p("with blank"), "");
  write_file(p(".hidden"), "");
  write_file(p("back\\slash"), "");
  mkfifo(p("fifo").c_str(), 0644);
  std::vector<std::string> got = list_kinds(d + "/*");
  // mindepth 1 leaves out the folder itself and maxdepth 1 keeps find from going down into sub. %y
  // prints the type letter of the entry without following links, which matches the letters of
  // list_kinds except for the FIFO.
  std::vector<std::string> want = lines(run("find '" + d + "' -mindepth 1 -maxdepth 1 -printf '%f %y\\n'"));
  if (want.empty()) GTEST_SKIP() << "findutils missing";
  for (std::string &w : want)
    if (w.back() == 'p') w.back() = '?';
  // The listing also returns the two dot entries, which find does not report below its starting
  // point.
  want.push_back(". d");
  want.push_back(".. d");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
}

TEST_F(TempDir, EntryFieldsComeFromTheEntryItself) {
  write_file(p("data"), "12345", 0640);
  ASSERT_EQ(0, symlink("data", p("ln").c_str()));
  // A target of 600 bytes shows that e.link holds a long link text whole.
  ASSERT_EQ(0, symlink(std::string(600, 'x').c_str(), p("long").c_str()));
  wild_handle *h = nullptr;
  wild_entry e;
  // Counts the entries whose special checks ran. Without it the test would pass if data, ln or
  // long never turned up in the listing.
  int seen = 0;
  for (int ok = wild_first(&h, (d + "/*").c_str(), &e); ok; ok = wild_next(h, &e)) {
    struct stat st;
    // lstat is used so that the expected values describe the link itself; for ln, stat would give
    // the inode and size of data.
    ASSERT_EQ(0, lstat(p(e.name).c_str(), &st));
    EXPECT_EQ((uint64_t)st.st_ino, e.ino) << e.name;
    EXPECT_EQ((unsigned)st.st_mode, e.mode);
    EXPECT_EQ((int64_t)st.st_size, e.size);
    EXPECT_EQ((unsigned)st.st_uid, e.uid);
    EXPECT_EQ((time_t)st.st_mtime, e.mtime);
    if (!strcmp(e.name, "data")) {
      EXPECT_EQ(1, e.isreg);
      EXPECT_EQ(5, e.size);
      seen++;
    }
    if (!strcmp(e.name, "ln")) {
      EXPECT_EQ(1, e.islink);
      EXPECT_EQ(0, e.isreg);
      EXPECT_STREQ("data", e.link);
      seen++;
    }
    if (!strcmp(e.name, "long")) {
      EXPECT_EQ(std::string(600, 'x'), e.link);
      seen++;
    }
  }
  wild_end(&h);
  EXPECT_EQ(3, seen);
}

TEST_F(TempDir, PatternsMissingDirectoriesAndNamesOnly) {
  write_file(p("a.msg"), "");
  write_file(p("b.msg"), "");
  write_file(p("c.txt"), "");
  mkdir(p("d.msg").c_str(), 0755);
  EXPECT_EQ((std::vector<std::string>{"a.msg f", "b.msg f", "d.msg d"}), list_kinds(d + "/*.msg"));
  // The handle starts as a non-null junk value, so the check for null below proves that wild_first
  // cleared it when nothing matched. The same is done again for a folder that does not exist.
  wild_handle *h = (wild_handle *)1;
  wild_entry e;
  EXPECT_EQ(0, wild_first(&h, (d + "/*.zip").c_str(), &e));
  EXPECT_EQ(nullptr, h);
  h = (wild_handle *)1;
  EXPECT_EQ(0, wild_first(&h, (d + "/none/*").c_str(), &e));
  EXPECT_EQ(nullptr, h);
  // After a failed start the handle is null, and both wild_next and wild_end must accept that, so
  // a caller can use the usual loop and cleanup without a test of its own.
  EXPECT_EQ(0, wild_next(nullptr, &e));
  wild_end(&h);
  // Names only: subdirectories count as files there, "." and ".." as dirs.
  std::vector<std::string> v;
  for (int ok = wild_first_names_r(&h, (d + "/*").c_str(), &e, __FILE__, __LINE__); ok;
       ok = wild_next(h, &e))
    v.push_back(std::string(e.name) + (e.isdir ? " d" : e.isreg ? " f" : " ?"));
  wild_end(&h);
  std::sort(v.begin(), v.end());
  EXPECT_EQ((std::vector<std::string>{". d", ".. d", "a.msg f", "b.msg f", "c.txt f", "d.msg f"}), v);
}

TEST_F(TempDir, WildSplit) {
  // The folder has to exist for the third row: there a path without a wildcard or trailing slash
  // is taken as a folder to list in full, while name.msg, which has no folder part, is taken as a
  // pattern in the current one.
  mkdir(p("dir").c_str(), 0755);
  // Input, expected folder and expected pattern. A backslash splits like a slash but stays as
  // written inside the folder part, and the root keeps its slash instead of becoming empty.
  struct Row {
    std::string in, dir, pat;
  } rows[] = {
      {"name.msg", ".", "name.msg"},
      {d + "/dir/", d + "/dir", "*"},
      {d + "/dir", d + "/dir", "*"},
      {d + "/dir/*.msg", d + "/dir", "*.msg"},
      {d + "\\dir\\x*", d + "\\dir", "x*"},
      {"/", "/", "*"},
      {"/x*", "/", "x*"},
  };
  for (const Row &r : rows) {
    char dir[1000], pat[1000];
    ASSERT_EQ(1, wild_split(r.in.c_str(), dir, sizeof dir, pat, sizeof pat));
    EXPECT_EQ(r.dir, dir) << r.in;
    EXPECT_EQ(r.pat, pat) << r.in;
  }
}

TEST_F(TempDir, CallSiteTablesDropLinesOutsideThem) {
  write_file(p("f"), "");
  // The counters are shared by the whole process, so counts left by listings in earlier tests are
  // cleared first, and those made here are cleared at the end.
  wild_stats_reset();
  wild_handle *h = nullptr;
  wild_entry e;
  // The values lie on both sides of the table's limits: 29999 still has a slot, while 30000 and -1
  // have none. A line outside the table must be dropped without a write beyond it.
  for (int line : {1234, 29999, 30000, 123456, -1, 0}) {
    wild_first_time(&h, (d + "/*").c_str(), &e, "here.c", line);
    wild_end(&h);
  }
  // Starts at -1 so that the check for 0 or more shows that the slot's time was really stored,
  // even when the listing took less than a millisecond.
  int64_t ms = -1;
  int count = 0;
  EXPECT_EQ(1, wild_time_slot(1234, &ms, &count));
  EXPECT_EQ(1, count);
  EXPECT_GE(ms, 0);
  EXPECT_EQ(1, wild_time_slot(29999, &ms, &count));
  EXPECT_EQ(0, wild_time_slot(30000, &ms, &count));
  EXPECT_EQ(0, wild_time_slot(-1, &ms, &count));
  EXPECT_EQ(1, wild_stats_count(1234));  // the listing counts its call site
  wild_stats_add("x.c", 5005);
  wild_stats_add("x.c", -7);
  wild_stats_add("x.c", 5006);
  EXPECT_EQ(0, wild_stats_count(5005));
  EXPECT_EQ(1, wild_stats_count(5006));
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  // The two reports are written to the working directory under fixed names, so the test moves into
  // its own folder first. The old directory is put back because it belongs to the whole process.
  ASSERT_EQ(0, chdir(d.c_str()));
  EXPECT_EQ(1, wild_dump());
  EXPECT_EQ(1, wild_stats_report());
  ASSERT_EQ(0, chdir(old));
  std::string stats = read_file(p("wild.stats"));
  EXPECT_NE(std::string::npos, stats.find("        1 here.c:1234\n")) << stats;
  EXPECT_NE(std::string::npos, read_file(p("wild.report")).find("1 x.c:5006\n"));
  lib_file_size("/nonexistent");  // counted by its call site
  wild_stats_reset();
}

TEST_F(TempDir, SortedListingIsOldestChangeFirst) {
  // Change times are whole seconds.
  for (const char *n : {"c", "a", "b"}) {
    write_file(p(n), n);
    // Waiting 1.1 seconds puts the next file in a later whole second. Without the wait, files
    // could share a change time and their order would not be settled by age.
    usleep(1100000);
  }
  swild_list *l = nullptr;
  wild_entry e;
  std::vector<std::string> v;
  for (int ok = swild_first(&l, (d + "/[abc]").c_str(), &e); ok; ok = swild_next(l, &e)) v.push_back(e.name);
  swild_end(&l);
  // The files were made in the order c, a, b, which is not alphabetical, so sorting by name could
  // not give this result.
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), v);
}

TEST_F(TempDir, TreeListingByLevels) {
  mkdir(p("m").c_str(), 0755);
  mkdir(p("m/u1").c_str(), 0755);
  mkdir(p("m/u2").c_str(), 0755);
  mkdir(p("m/skip").c_str(), 0755);
  write_file(p("m/u1/a.msg"), "1234");
  write_file(p("m/u1/b.txt"), "");
  write_file(p("m/u2/c.msg"), "12");
  write_file(p("m/skip/d.msg"), "");
  // The link's name fits u*, so if the walk entered it, ul/a.msg would appear in the first
  // listing.
  ASSERT_EQ(0, symlink("u1", p("m/ul").c_str()));
  tree_list *t = nullptr;
  wild_entry e;
  std::vector<std::string> v;
  for (int ok = tree_first(&t, (d + "/m/u*/*.msg").c_str(), 0, nullptr, nullptr, &e); ok;
       ok = tree_next(t, &e))
    v.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"u1/a.msg", "u2/c.msg"}), v);  // the link is not entered
  EXPECT_EQ(0, tree_tot_subdir(t, "u1"));  // 4 bytes: thousands
  // The loop above ran to the end of the list; the reset goes back to the first entry without a
  // new tree_first.
  tree_reset(t);
  EXPECT_EQ(1, tree_next(t, &e));
  EXPECT_STREQ("u1/a.msg", e.name);
  tree_end(&t);
  v.clear();
  // Returning 0 keeps the walk out of a folder, but the folder itself is still listed: "skip" is
  // in the result below and skip/d.msg is not.
  auto no_skip = [](void *, const char *dir) -> int { return strstr(dir, "skip") == nullptr; };
  for (int ok = tree_first(&t, (d + "/m/*").c_str(), 1, no_skip, nullptr, &e); ok; ok = tree_next(t, &e))
    v.push_back(e.name);
  tree_end(&t);
  // This result is not sorted by the test, so it also fixes the order of the walk: names
  // ascending, with a folder directly before its contents. Unlike the first call, this one lists
  // folders too and goes below the level of the pattern.
  EXPECT_EQ((std::vector<std::string>{"skip", "u1", "u1/a.msg", "u1/b.txt", "u2", "u2/c.msg", "ul"}), v);
  // tree_base joins with one slash, adds none after the root, and gives the bare name when the
  // base is empty.
  char base[100];
  EXPECT_STREQ("/x", tree_base(base, sizeof base, "/", "x"));
  EXPECT_STREQ("a/x", tree_base(base, sizeof base, "a", "x"));
  EXPECT_STREQ("x", tree_base(base, sizeof base, "", "x"));
}

TEST_F(TempDir, DeepTreesStopAtTheLevelLimit) {
  std::string path = d;
  // 45 nested folders, deeper than the walk goes, so its limit is what ends the listing.
  for (int i = 0; i < 45; i++) {
    path += "/d";
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  }
  tree_list *t = nullptr;
  wild_entry e;
  int n = 0, deepest = 0;
  for (int ok = tree_first(&t, (d + "/*").c_str(), 1, nullptr, nullptr, &e); ok; ok = tree_next(t, &e)) {
    n++;
    deepest = std::max(deepest, e.spare);
  }
  tree_end(&t);
  // e.spare carries the level of the entry. There is one folder per level, so 39 entries with a
  // deepest level of 39 mean that counting starts at 1 and that the six lowest folders are left
  // out.
  EXPECT_EQ(39, deepest);
  EXPECT_EQ(39, n);
}

// ---- file facts ----------------------------------------------------------------

TEST_F(TempDir, SizesTimesAndKinds) {
  EXPECT_EQ(-1, lib_file_size(p("missing").c_str()));
  write_file(p("empty"), "");
  EXPECT_EQ(0, lib_file_size(p("empty").c_str()));
  int fd = open(p("big").c_str(), O_WRONLY | O_CREAT, 0644);
  // 3LL << 30 is 3221225472, above the largest signed 32-bit value of 2147483647, so a size kept
  // in an int on the way would show. The LL suffix is needed because 3 << 30 does not fit an int
  // either.
  ASSERT_EQ(0, ftruncate(fd, 3LL << 30));  // sparse, past 2 GiB
  close(fd);
  EXPECT_EQ(3LL << 30, lib_file_size(p("big").c_str()));
  EXPECT_EQ(3LL << 30, lib_file_size_true(p("big").c_str()));
  // Unlike lib_file_size, which gives -1, this call gives 0 for a missing file, so its result
  // alone does not tell missing from empty.
  EXPECT_EQ(0, lib_file_size_true(p("missing").c_str()));
  FILE *f = fopen(p("big").c_str(), "r");
  EXPECT_EQ(3LL << 30, lib_file_osize_x(f));
  fclose(f);
  char buf[LIB_NUM_BUF];
  // The unit is 2^30 bytes: 3221225472 / 1073741824 is 3.0, whereas a decimal unit would show 3.2.
  EXPECT_STREQ("3.0gig", lib_itoa(buf, lib_file_size(p("big").c_str())));
  // The second time is above 2147483647, so it would not survive being stored in a signed 32-bit
  // value.
  for (long long t : {1000000000LL, 4102444800LL}) {
    ASSERT_EQ(1, lib_set_mtime(p("empty").c_str(), (time_t)t));
    EXPECT_EQ((time_t)t, lib_mtime(p("empty").c_str()));
    EXPECT_EQ(std::to_string(t) + "\n", run("stat -c %Y '" + p("empty") + "'"));
  }
  EXPECT_EQ(0, lib_mtime(p("missing").c_str()));
  EXPECT_EQ(0, lib_set_mtime(p("missing").c_str(), 5));
  mkdir(p("dir").c_str(), 0755);
  symlink("dir", p("dl").c_str());
  EXPECT_EQ(1, lib_is_dir(p("dir").c_str()));
  EXPECT_EQ(1, lib_isdir(p("dl").c_str()));  // follows links
  EXPECT_EQ(1, lib_is_symlink(p("dl").c_str()));
  EXPECT_EQ(0, lib_is_symlink(p("dir").c_str()));
  EXPECT_EQ(0, lib_is_dir(p("empty").c_str()));
  EXPECT_EQ(1, lib_is_file(p("empty").c_str()));
  // Three answers: -1 when the path cannot be examined, 0 for something other than a folder, 1 for
  // a folder. Using the result as a plain truth value would count a missing path as a folder.
  EXPECT_EQ(-1, lib_stat_isdir(p("missing").c_str()));
  EXPECT_EQ(0, lib_stat_isdir(p("empty").c_str()));
  EXPECT_EQ(1, lib_stat_isdir(p("dir").c_str()));
  EXPECT_EQ(1, lib_exists(p("dir").c_str()));
  int64_t size = -1;
  int isdir = -1;
  time_t ct = 0;
  EXPECT_EQ(1, lib_stat_x(p("empty").c_str(), &size, &ct, &isdir));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, isdir);
  // There are two newlines but three lines, because a last line without a newline counts as well.
  write_file(p("three"), "a\nb\r\nc");
  EXPECT_EQ(3, lib_file_count_lines(p("three").c_str()));
  EXPECT_EQ(-1, lib_file_count_lines(p("missing").c_str()));
  // An unset variable gives an empty string instead of a null pointer, so the result can be passed
  // straight to string functions.
  EXPECT_STREQ("", lib_mygetenv("VL_SURELY_UNSET_VARIABLE"));
  EXPECT_STREQ("/etc", system_dir());
}

// ---- copy ------------------------------------------------------------------------

TEST_F(TempDir, CopyCopiesBytesAndLimitsTheMode) {
  std::string data;
  // i * 7 alone would repeat every 256 bytes; the slow i / 13 term shifts the pattern, so that a
  // block copied twice or to the wrong place shows up in the comparison.
  for (int i = 0; i < 30000; i++) data += (char)(i * 7 + i / 13);
  write_file(p("m"), data, 0666);
  char err[400] = "untouched";
  // With the umask at 0, the 0644 expected below can come only from the copy itself. Under a umask
  // of 022, a mode of 0666 would become 0644 even if the copy set no limit.
  mode_t old = umask(0);
  EXPECT_EQ(1, lib_file_copy(p("m").c_str(), p("c").c_str(), err));
  umask(old);
  EXPECT_EQ(data, read_file(p("c")));
  EXPECT_EQ("", run("cmp '" + p("m") + "' '" + p("c") + "' && echo -n"));
  EXPECT_EQ(0644u, mode_of(p("c")));
  // Over an older, wider copy.
  write_file(p("old"), "previous content that is longer", 0666);
  EXPECT_EQ(1, lib_file_copy(p("m").c_str(), p("old").c_str(), err));
  // The mode given to open has no effect on a file that already exists, so this checks that a
  // wider mode left from the older copy does not remain.
  EXPECT_EQ(0644u, mode_of(p("old")));
  EXPECT_EQ(data, read_file(p("old")));
  write_file(p("private"), "s", 0600);
  EXPECT_EQ(1, lib_file_copy(p("private").c_str(), p("pc").c_str(), err));
  // The limit takes permissions away but adds none: a private source stays private.
  EXPECT_EQ(0600u, mode_of(p("pc")));
  write_file(p("zero"), "");
  EXPECT_EQ(1, lib_file_copy(p("zero").c_str(), p("zc").c_str(), err));
  EXPECT_EQ("", read_file(p("zc")));
  EXPECT_EQ(1, lib_file_copy(p("m").c_str(), "/dev/null", err));
}

TEST_F(TempDir, CopyOntoItselfIsRefusedAndKeepsTheSource) {
  write_file(p("m"), "precious bytes");
  ASSERT_EQ(0, link(p("m").c_str(), p("hard").c_str()));
  ASSERT_EQ(0, symlink("m", p("soft").c_str()));
  // Five ways to reach one inode: the same path, a hard link, a symbolic link and two other
  // spellings. Comparing the path strings would catch only the first, and truncating the
  // destination before noticing would empty the source.
  const std::string targets[] = {p("m"), p("hard"), p("soft"), d + "/./m", d + "//m"};
  for (const std::string &t : targets) {
    char err[400];
    EXPECT_EQ(0, lib_file_copy(p("m").c_str(), t.c_str(), err)) << t;
    EXPECT_EQ("precious bytes", read_file(p("m"))) << t;
    EXPECT_NE(nullptr, strstr(err, "failed")) << err;
  }
}

TEST_F(TempDir, CopyFailuresGiveTheirTexts) {
  char err[400];
  EXPECT_EQ(0, lib_file_copy(p("missing").c_str(), p("x").c_str(), err));
  // A failure on the source side has the system's text directly after "failed"; one on the
  // destination side has "fout" in between, as in the next case.
  EXPECT_EQ("copy " + p("missing") + " " + p("x") + " failed No such file or directory", err);
  write_file(p("m"), "data");
  EXPECT_EQ(0, lib_file_copy(p("m").c_str(), p("no/dir/x").c_str(), err));
  EXPECT_EQ("copy " + p("m") + " " + p("no/dir/x") + " failed fout No such file or directory", err);
  // A read error part-way is a failure, not a short copy.
  mkdir(p("adir").c_str(), 0755);
  // A folder can be opened for reading and fails only at the first read, which makes it a simple
  // source of a read error.
  EXPECT_EQ(0, lib_file_copy(p("adir").c_str(), p("y").c_str(), err));
  EXPECT_EQ("copy " + p("adir") + " " + p("y") + " failed Is a directory", err);
  // A write that cannot complete.
  if (access("/dev/full", W_OK) == 0) {
    // Opening /dev/full works, but writes to it fail with ENOSPC, so the error has to be noticed
    // after the open.
    EXPECT_EQ(0, lib_file_copy(p("m").c_str(), "/dev/full", err));
    EXPECT_EQ("copy " + p("m") + " /dev/full failed fout No space left on device", err);
  }
  std::string longname(300, 'n');
  // The message would need more than 300 characters but is told it has 40, so it is cut to 39 and
  // the closing NUL.
  EXPECT_EQ(0, lib_file_copy(longname.c_str(), "b", err, 40));
  EXPECT_EQ(39u, strlen(err));
}

// The no-follow copy (the filter's stored messages): a symbolic link at the
// destination is refused and its target left alone, wherever it points; a
// failed write names the step.
TEST_F(TempDir, CopyNoFollowRefusesALinkAtTheDestination) {
  write_file(p("m"), "message");
  write_file(p("victim"), "keep");
  ASSERT_EQ(0, symlink("victim", p("planted").c_str()));
  ASSERT_EQ(0, symlink("nowhere", p("dangling").c_str()));
  struct {
    const char *dst;
    std::string target;  // what the link points to, which must not change
  } cases[] = {{"planted", "victim"}, {"dangling", "nowhere"}};
  for (const auto &c : cases) {
    char err[400];
    EXPECT_EQ(0, lib_file_copy(p("m").c_str(), p(c.dst).c_str(), err, sizeof err, LIB_COPY_NOFOLLOW)) << c.dst;
    EXPECT_EQ("copy " + p("m") + " " + p(c.dst) + " failed fout Too many levels of symbolic links", err);
  }
  EXPECT_EQ("keep", read_file(p("victim")));
  // Creating a file through a dangling link would make its target, so the target must still be
  // absent after the refusal.
  EXPECT_NE(0, access(p("nowhere").c_str(), F_OK));
  // Without the flag the link is followed, as before.
  char err[400];
  // The same link shows the difference the flag makes: here the copy goes through it and creates
  // nowhere.
  EXPECT_EQ(1, lib_file_copy(p("m").c_str(), p("dangling").c_str(), err));
  EXPECT_EQ("message", read_file(p("nowhere")));
  // A plain destination is copied as without the flag.
  EXPECT_EQ(1, lib_file_copy(p("m").c_str(), p("plain").c_str(), err, sizeof err, LIB_COPY_NOFOLLOW));
  EXPECT_EQ("message", read_file(p("plain")));
  EXPECT_EQ(0644u, mode_of(p("plain")));
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(0, lib_file_copy(p("m").c_str(), "/dev/full", err, sizeof err, LIB_COPY_NOFOLLOW));
    // With the flag the message names the write step, whereas the plain copy to the same device
    // reports fout.
    EXPECT_EQ("copy " + p("m") + " /dev/full failed write No space left on device", err);
  }
}

TEST_F(TempDir, CopyAsAnotherUserCannotCreateOrRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  write_file(p("m"), "data", 0644);
  write_file(p("secret"), "s", 0600);
  // mkdtemp makes the folder with mode 0700. With 0755 nobody can reach and read m but cannot
  // create files beside it, so the first copy fails at the destination and not at the source.
  chmod(d.c_str(), 0755);
  // The second copy goes to /tmp, where nobody may write, so the unreadable source is the only
  // thing left to refuse it.
  std::string src = p("m"), dst = p("x"), sec = p("secret"), sdst = "/tmp/vl_nobody_copy";
  // A failed EXPECT in the child would not reach the parent's results, so the outcome travels as
  // an exit status: 0 as expected, 1 when the copy succeeded, 2 when the message was a different
  // one.
  EXPECT_EQ(0, as_nobody([&] {
              char err[400];
              if (lib_file_copy(src.c_str(), dst.c_str(), err)) return 1;
              return strstr(err, "failed fout Permission denied") ? 0 : 2;
            }));
  EXPECT_EQ(0, as_nobody([&] {
              char err[400];
              if (lib_file_copy(sec.c_str(), sdst.c_str(), err)) return 1;
              return strstr(err, " failed Permission denied") && !strstr(err, "fout") ? 0 : 2;
            }));
  // This path lies outside the test's folder, so TearDown would not remove a copy made there.
  unlink(sdst.c_str());
}

// ---- other contents ----------------------------------------------------------------

TEST_F(TempDir, ReadCompareTailAndSmallFiles) {
  // a and b have the same text and the same length of 13 bytes, but the CR stands in a different
  // line. The byte comparison therefore cannot decide by size, and the text comparison has to
  // ignore line endings.
  write_file(p("a"), "line1\r\nline2\n");
  write_file(p("b"), "line1\nline2\r\n");
  write_file(p("c"), "line1\nline3\n");
  EXPECT_EQ("line1\r\nline2\n", read_file(p("a")));
  EXPECT_EQ("<missing>", read_file(p("none")));
  EXPECT_EQ(0, lib_file_compare(p("a").c_str(), p("b").c_str()));
  EXPECT_EQ(1, lib_file_compare(p("a").c_str(), p("a").c_str()));
  EXPECT_EQ(1, lib_text_file_compare(p("a").c_str(), p("b").c_str()));
  EXPECT_EQ(0, lib_text_file_compare(p("a").c_str(), p("c").c_str()));
  EXPECT_EQ(0, lib_file_compare(p("a").c_str(), p("none").c_str()));
  std::string text;
  for (int i = 0; i < 100; i++) text += "line " + std::to_string(i) + "\n";
  write_file(p("log"), text);
  EXPECT_EQ(1, lib_tail_file(p("log").c_str(), p("tail").c_str(), 30, 0));
  std::string tail = read_file(p("tail"));
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ("line 9", tail.substr(0, 6));  // starts at a line start
  EXPECT_LE(tail.size(), 30u);
  // With 1 as the last argument the tail is added to the existing file, which doubles its size;
  // with 0 above it replaced the content.
  EXPECT_EQ(1, lib_tail_file(p("log").c_str(), p("tail").c_str(), 30, 1));
  EXPECT_EQ(2 * tail.size(), read_file(p("tail")).size());
  EXPECT_EQ(1, lib_tail_file(p("log").c_str(), p("whole").c_str(), 100000, 0));
  EXPECT_EQ(text, read_file(p("whole")));
  EXPECT_EQ(0, lib_tail_file(p("none").c_str(), p("t2").c_str(), 10, 0));
  EXPECT_EQ(1, lib_create_file(p("x").c_str()));
  EXPECT_EQ("x", read_file(p("x")));
  // Clearing keeps the file and drops its content: read_file gives "" and not "<missing>".
  EXPECT_EQ(1, lib_clear_file(p("x").c_str()));
  EXPECT_EQ("", read_file(p("x")));
  // Neither new nor new/deeper exists yet; the call makes the folders above the file before
  // opening it.
  FILE *f = lib_fopen_create(p("new/deeper/file").c_str(), "w");
  ASSERT_NE(nullptr, f);
  // Close-on-exec keeps the stream's descriptor from passing to programs the process starts.
  EXPECT_EQ(FD_CLOEXEC, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, spawnfclose(f));
  f = fopen(p("a").c_str(), "r");
  // Room for five characters and the NUL, which is exactly line1. The line ending must still be
  // consumed, or the next call would return a leftover instead of line2.
  char line[6];
  EXPECT_EQ(1, lib_read_next_line(f, line, sizeof line));
  EXPECT_STREQ("line1", line);
  EXPECT_EQ(1, lib_read_next_line(f, line, sizeof line));
  EXPECT_STREQ("line2", line);
  EXPECT_EQ(0, lib_read_next_line(f, line, sizeof line));
  EXPECT_EQ(1, feof_checked(f));
  fclose(f);
}

TEST_F(TempDir, RenamesAndRemovals) {
  write_file(p("dst"), "old");
  write_file(p("src"), "new");
  char err[300];
  // The destination is the first argument and the source the second, the reverse of rename.
  EXPECT_EQ(1, remove_rename(p("dst").c_str(), p("src").c_str(), err, sizeof err));
  EXPECT_EQ("new", read_file(p("dst")));
  // A failing rename leaves the destination in place.
  EXPECT_EQ(0, remove_rename(p("dst").c_str(), p("src").c_str(), err, sizeof err));
  EXPECT_EQ("new", read_file(p("dst")));
  EXPECT_EQ("Failed to rename (" + p("src") + ")->(" + p("dst") + "): No such file or directory", err);
  // The two retry functions give 0 for success, unlike remove_rename, which gives 1. Removing a
  // file that is already gone also counts as success.
  EXPECT_EQ(0, lib_remove_with_retry(p("dst").c_str()));
  EXPECT_EQ(0, lib_exists(p("dst").c_str()));
  EXPECT_EQ(0, lib_remove_with_retry(p("dst").c_str()));
  EXPECT_EQ(1, lib_rename_with_retry(p("none").c_str(), p("z").c_str()));
  write_file(p("r"), "r");
  EXPECT_EQ(0, lib_rename_with_retry(p("r").c_str(), p("z").c_str()));
  EXPECT_EQ("r", read_file(p("z")));
}

// ---- directories -------------------------------------------------------------------

TEST_F(TempDir, MkdirAllCreatesEveryParent) {
  EXPECT_EQ(1, lib_mkdir_all(p("q/a/b").c_str(), 0700));
  // Calling it again for a path that already exists is a success, so callers need not check first.
  EXPECT_EQ(1, lib_mkdir_all(p("q/a/b").c_str(), 0700));
  EXPECT_EQ(0700u, mode_of(p("q")));
  EXPECT_EQ(0700u, mode_of(p("q/a")));
  EXPECT_EQ(0700u, mode_of(p("q/a/b")));
  // A backslash also separates, but on this system it is part of a name:
  // the last creation makes the whole path.
  EXPECT_EQ(1, lib_mkdir_all(p("w\\x\\y").c_str(), 0755));
  EXPECT_EQ(1, lib_is_dir(p("w\\x\\y").c_str()));
  EXPECT_EQ(1, lib_mkdir_all(p("t/").c_str(), 0755));
  EXPECT_EQ(0, lib_mkdir_all("a", 0755));
  EXPECT_EQ(0, lib_mkdir_all("", 0755));
  write_file(p("file"), "");
  EXPECT_EQ(0, lib_mkdir_all(p("file/sub").c_str(), 0755));
  // A plain file in the way gives -1, while an existing folder, as in the next line, gives 0 like
  // a new one.
  EXPECT_EQ(-1, lib_mkdir(p("file").c_str(), 0755));
  EXPECT_EQ(0, lib_mkdir(p("q").c_str(), 0755));
  // The last part of the path is taken as a file name: the folders above it are made, and the file
  // itself is not.
  EXPECT_EQ(1, lib_create_dir(p("made/for/a.file").c_str(), 0755));
  EXPECT_EQ(1, lib_is_dir(p("made/for").c_str()));
  EXPECT_EQ(0, lib_exists(p("made/for/a.file").c_str()));
  // The same modes as mkdir -p under the same umask.
  mode_t old = umask(027);
  // 0777 under umask 027 gives 0750 for each of the three folders. An empty answer from the shell
  // means the tools did not work, and the comparison is then left out.
  lib_mkdir_all(p("ours/x/y").c_str(), 0777);
  umask(old);
  std::string theirs = run("umask 027; mkdir -p '" + p("theirs/x/y") + "' && stat -c %a '" + p("theirs") +
                           "' '" + p("theirs/x") + "' '" + p("theirs/x/y") + "'");
  if (!theirs.empty()) {
    std::string ours = run("stat -c %a '" + p("ours") + "' '" + p("ours/x") + "' '" + p("ours/x/y") + "'");
    EXPECT_EQ(theirs, ours);
  }
  // The 2 is the number of folders changed, going up from the file: q/a/b and then q/a. The file
  // named here need not exist.
  EXPECT_EQ(1, lib_fix_mode(p("q/a/b/file").c_str(), 0750, 2));
  EXPECT_EQ(0750u, mode_of(p("q/a/b")));
  EXPECT_EQ(0750u, mode_of(p("q/a")));
  EXPECT_EQ(1, lib_chmod(p("q").c_str(), 07777));
  // The set-id and sticky bits asked for with 07777 are dropped; mode_of would show them if they
  // had been set.
  EXPECT_EQ(0777u, mode_of(p("q")));
}

TEST_F(TempDir, MkdirAsAnotherUserFailsAndSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  chmod(d.c_str(), 0755);
  std::string target = p("denied/x");
  // The folder belongs to root and has mode 0755, so nobody cannot make even the first missing
  // parent. The lambda turns the expected failure into exit status 0.
  EXPECT_EQ(0, as_nobody([&] { return lib_mkdir_all(target.c_str(), 0700) == 0 ? 0 : 1; }));
}

// ---- paths -------------------------------------------------------------------------

TEST(Paths, JoinSplitAndCompare) {
  char buf[200];
  EXPECT_STREQ("a/b", make_path("a", "b", buf, sizeof buf));
  EXPECT_STREQ("a/b", make_path("a/", "/b", buf, sizeof buf));
  EXPECT_STREQ("a/b/c", make_path("a\\b\\", "c", buf, sizeof buf));
  EXPECT_STREQ("/b", make_path("/", "b", buf, sizeof buf));
  EXPECT_STREQ("b", make_path("", "b", buf, sizeof buf));
  // The size of 4 leaves room for three characters and the NUL, so the result is cut inside the
  // path instead of running past the limit.
  EXPECT_STREQ("ab/", make_path("ab", "cdef", buf, 4));
  char f[] = "a\\\\b//c";
  EXPECT_STREQ("a/b/c", fixsep(f));
  // Two separators at the very start are kept, as a server path needs them, while doubled ones
  // further on become one slash.
  char unc[] = "\\\\server\\\\x";
  EXPECT_STREQ("//server/x", fixsep(unc));
  EXPECT_EQ(0, path_compare("/A/b\\C", "/a\\B/c"));
  EXPECT_NE(0, path_compare("/a/b", "/a/c"));
  // Only the first four characters count, /a/b against \A\b, which are equal once case and
  // separator are ignored; the X and the y lie beyond them.
  EXPECT_EQ(0, path_ncompare("/a/bX", "\\A\\by", 4));
  EXPECT_EQ(1, lib_file_names_equal("x/Y", "X\\y"));
  // The extension starts at the last dot of the name itself. A dot that begins the name, or one in
  // a folder's name, does not count, and a trailing dot gives just ".".
  struct Ext {
    const char *name, *ext;
  } exts[] = {{".profile", ""}, {"a.tar.gz", ".gz"}, {"noext", ""}, {"dir.d/file", ""},
              {"dir/.hidden", ""}, {"x.", "."}};
  for (const Ext &e : exts) EXPECT_STREQ(e.ext, lib_get_extension(e.name)) << e.name;
  EXPECT_STREQ("c.msg", lib_file_name_only("/a\\b/c.msg"));
  EXPECT_STREQ("c", lib_file_name_only("c"));
  char dir[100], name[100];
  lib_path_split("/a/b/c.msg", dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ("/a/b/", dir);
  EXPECT_STREQ("c.msg", name);
  // Unlike lib_path_split, this one drops the slash at the end of the folder, except for the root,
  // where dropping it would leave nothing.
  lib_path_split2("/a/b/c.msg", dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ("/a/b", dir);
  lib_path_split2("/c", dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ("/", dir);
  lib_path_split2("c", dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ("", dir);
  EXPECT_STREQ("c", name);
  EXPECT_STREQ("/a/b", lib_dir_name_only("/a/b/c", dir, sizeof dir));
  EXPECT_EQ(1, lib_contains_dot_dot("a/../b"));
  EXPECT_EQ(1, lib_contains_dot_dot(".."));
  EXPECT_EQ(1, lib_contains_dot_dot("a\\..\\b"));
  // Only a whole path part of two dots counts; names that merely begin or end with two dots are
  // allowed.
  EXPECT_EQ(0, lib_contains_dot_dot("a/..b/c.."));
  char t[] = "abcdefghij";
  // The 7 includes the dots: four characters are kept and three dots follow.
  EXPECT_STREQ("abcd...", lib_trim_dots(t, 7));
  char s1[] = "a\\b/c";
  EXPECT_STREQ("a/b/c", unix_slash(s1));
  // Works on the result of the line before, where the separators are already slashes, so both of
  // them change.
  EXPECT_STREQ("a\\b\\c", win_slash(s1));
  char sep[8] = "a";
  EXPECT_STREQ("a/", lib_addsep(sep, sizeof sep));
  // A second call adds nothing, because the text already ends in a separator.
  EXPECT_STREQ("a/", lib_addsep(sep, sizeof sep));
  char full[300];
  make_full_path("rel/x", full, sizeof full);
  char cwd[200];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd) + "/rel/x", full);
  EXPECT_STREQ("/abs", make_full_path("/abs", full, sizeof full));
  char small[8];
  // The working directory may be longer than the buffer; the result must still be a closed string
  // of at most 7 characters.
  EXPECT_LE(strlen(lib_getcwd(small, sizeof small)), 7u);
}
