// The acceptance checks of the common library, run from the shell through
// the libprobe tool and compared with coreutils.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const std::string kProbe = std::string(VELTO_BINARY_DIR) + "/bin/libprobe";

// Runs a bash script with $P the probe and $d a fresh directory; its output.
std::string sh(const std::string &script) {
  // The script ends up inside single quotes for bash -c, so scripts must use double quotes only.
  // $d is removed after the script whatever its result.
  std::string cmd = "P='" + kProbe + "'; d=$(mktemp -d); " + script + "; rm -rf \"$d\"";
  // Errors are merged into the output, so an unexpected message fails the comparison.
  FILE *p = popen(("bash -c '" + cmd + "' 2>&1").c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (access(kProbe.c_str(), X_OK) != 0) GTEST_SKIP() << "libprobe not built: " << kProbe;
  }
};

}  // namespace

TEST_F(Probe, ListingKinds) {
  // Links are listed as links and not followed: lnk points to a folder and dang to nothing. The
  // sort removes any dependence on directory order.
  EXPECT_EQ(". dir\n.. dir\ndang link\nf file\nlnk link\nsub dir\n",
            sh("touch $d/f; mkdir $d/sub; ln -s sub $d/lnk; ln -s nowhere $d/dang; "
               "$P list $d | LC_ALL=C sort"));
}

TEST_F(Probe, WebDatesMatchDate) {
  // Prints only on a mismatch, so empty output means that all three dates agree.
  EXPECT_EQ("", sh("for n in 0 784111777 2147483648; do "
                   "[ \"$($P webdate $n)\" = \"$(LC_ALL=C date -u -d @$n \"+%a, %d %b %Y %H:%M:%S GMT\")\" ] "
                   "|| echo BAD $n; done"));
}

TEST_F(Probe, ParsedDatesIgnoreTheLocalZone) {
  std::string want = sh("date -u -d \"2020-03-29 02:30\" +%s; date -u -d \"2020-07-01 12:00\" +%s");
  // Ten readings go through sort -u; just two lines remain if all five zones agree on both dates.
  EXPECT_EQ(want, sh("for tz in UTC Europe/London America/New_York Australia/Sydney Asia/Kolkata; do "
                     "for s in \"Sun, 29 Mar 2020 02:30:00 GMT\" \"Wed, 01 Jul 2020 12:00:00 GMT\"; do "
                     "TZ=$tz $P parsedate \"$s\"; done; done | sort -u"));
  EXPECT_EQ("0\n", sh("$P parsedate \"Wed, 01 Jul 2020 12:00:00 UTC\""));
}

TEST_F(Probe, CopyOntoItselfAndCopyMode) {
  EXPECT_EQ("0\nsame\n", sh("head -c 30000 /dev/urandom > $d/m; cp $d/m $d/o; $P copy $d/m $d/m 2>/dev/null; "
                            "cmp $d/m $d/o && echo same"));
  // With umask 0 nothing masks the mode, so 644 comes from the copy itself.
  EXPECT_EQ("1\n644\n", sh("head -c 30000 /dev/urandom > $d/m; (umask 0; $P copy $d/m $d/c); stat -c %a $d/c"));
}

TEST_F(Probe, MkdirsAndSizes) {
  // The second call finds the folders in place and still reports 1.
  EXPECT_EQ("1\n1\n700\n", sh("$P mkdirs $d/q/a/b 0700; $P mkdirs $d/q/a/b 0700; stat -c %a $d/q/a/b"));
  // 21504 is 21 * 1024; 1023 is below one kilobyte and stays a plain number.
  EXPECT_EQ("21kb\n1023\n", sh("$P itoa 21504; $P itoa 1023"));
}
