// The probe's answers for the acceptance lines, the console editor on a
// pseudo-terminal driven by python3's pty (with SIGTERM, SIGHUP and
// SIGTSTP/SIGCONT in the middle of a read), and lib_detach.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "test_shell.h"

namespace {

const std::string kProbe = std::string(VELTO_BINARY_DIR) + "/bin/libprobe";
const std::string kPty = std::string(VELTO_SOURCE_DIR) + "/tests/common/periphery/pty_readline.py";

std::string sh(const std::string &script) {
  std::string cmd = "P='" + kProbe + "'; d=$(mktemp -d); " + script + "; rm -rf \"$d\"";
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
    if (access(kProbe.c_str(), X_OK) != 0) GTEST_SKIP() << "libprobe not built: " << kProbe;
  }
};

class Pty : public Probe {
 protected:
  void SetUp() override {
    Probe::SetUp();
    if (IsSkipped()) return;
    if (test_shell::run("python3 -c 'import pty, termios; print(1)'") != "1\n")
      GTEST_SKIP() << "python3 with pty and termios is missing";
  }
  std::string drive(const std::string &scenario) {
    return test_shell::run("timeout 60 python3 " + kPty + " " + kProbe + " " + scenario);
  }
};

const char kRaw[] = "raw 1\nwaiting echo=0 icanon=0\n";

}  // namespace

TEST_F(Probe, AcceptanceLines) {
  EXPECT_EQ("&#233;\n", sh("$P webenc \"$(printf \"\\351\")\""));
  EXPECT_EQ("mail:2525\n", sh("$P hostport mail 25 2525"));
  EXPECT_EQ("relay.example:25\n", sh("$P hostport mail 25 relay.example"));
  EXPECT_EQ("text/HTML\n", sh("$P guess x.HTML"));
  EXPECT_EQ("-rwsr-xr-x\n", sh("$P modeshow 04755"));
  EXPECT_EQ("0\n", sh("$P utf8 c080"));
  // 601 characters with "<": encoded whole, no "<" left.
  EXPECT_EQ("0 604\n", sh("t=\"<$(head -c 600 /dev/zero | tr \"\\0\" a)\"; [ ${#t} = 601 ] || echo BADLEN; "
                          "o=$($P urlenc \"$t\"); "
                          "echo \"$o\" | tr -cd \"<\" | wc -c | tr -d \"\\n\"; echo \" ${#o}\""));
}

TEST_F(Probe, OtherFamilies) {
  EXPECT_EQ("john@x.org\n", sh("$P rawemail \"John <john@x.org>\""));
  EXPECT_EQ("http\nh.example\n/a/\nb.html\n", sh("$P urlsplit http://h.example/a/b.html"));
  EXPECT_EQ("1\n", sh("printf \"\\342\\202\\254\" | od -An -tx1 | tr -d \" \\n\" | xargs $P utf8"));
  EXPECT_EQ("68656c6c6f\nhello", sh("printf hello | $P tohex; $P fromhex 68656c6c6f"));
  EXPECT_EQ("same\n", sh("head -c 5000 /dev/urandom > $d/a; $P scramble k < $d/a | $P unscramble k > $d/b; "
                         "cmp -s $d/a $d/b && echo same"));
  EXPECT_EQ("x\nx.zip\n2/3\n1\n", sh("$P parts \"x.zip (2/3)\" | sed 1s/.*/x/"));
  EXPECT_EQ("Subject=a b\n", sh("printf \"Subject: a\\n b\\n\\nbody\" > $d/m; $P headers $d/m"));
  EXPECT_EQ("8\n", sh("$P password 8 | tr -d \"\\n\" | tr -cd 0-9 | wc -c"));
}

TEST_F(Probe, ConsoleWithoutATerminalChangesNothing) {
  EXPECT_EQ("key=-1\n1\n", sh("$P getch < /dev/null; echo $?"));
  EXPECT_EQ("ready\nline=[] rc=-1\n", sh("echo typed | $P readline | sed \"s/ready .*/ready/\""));
}

TEST_F(Probe, DetachLeavesOneParentExitAndNullDescriptors) {
  // The parent's output (a pipe, so buffered) appears once, the parent ends
  // with status 0 before the child, and only the child runs the exit handler.
  std::string out = sh(
      "$P detach $d/log > $d/out; echo rc=$?; for i in $(seq 100); do grep -q atexit $d/log 2>/dev/null && break; "
      "sleep 0.05; done; grep -c before $d/out; "
      "awk \"/^child/ { if (\\$2 == \\$4) print \\\"leader\\\"; else print \\\"not leader\\\" } "
      "/^fd/ { print \\$1, \\$2 }\" $d/log; "
      "c=$(awk \"/^child/ { print \\$2 }\" $d/log); grep -c \"^atexit $c\\$\" $d/log; grep -c atexit $d/log");
  EXPECT_EQ("rc=0\n1\nleader\nfd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n1\n1\n", out);
}

TEST_F(Pty, LineEditing) {
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nline=[hello] rc=5\nexit status 0\necho 'hello'\n",
            drive("plain"));
  EXPECT_EQ(std::string(kRaw) +
                "after echo=1 icanon=1\nline=[ad] rc=2\nexit status 0\necho 'ab\\x08 \\x08c\\x08 \\x08d'\n",
            drive("edit"));
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nline=[secret] rc=6\nexit status 0\necho '******'\n",
            drive("hide"));
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nline=[ab] rc=2\nexit status 0\necho 'ab'\n",
            drive("extkey"));
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nline=[abc] rc=3\nexit status 0\necho 'abc'\n",
            drive("size4"));
}

TEST_F(Pty, OneKey) {
  // Echoed by the terminal only when asked; the settings come back after it.
  EXPECT_EQ("raw 1\nwaiting echo=1 icanon=0\nafter echo=1 icanon=1\nkey=120\nexit status 0\necho 'x'\n",
            drive("getch"));
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nkey=233\nexit status 0\necho ''\n", drive("getch_quiet"));
}

TEST_F(Pty, InterruptKeyRestoresThenRaises) {
  // With the terminal's own signal keys off, byte 3 reaches the editor.
  std::string byte3 = drive("byte3");
  EXPECT_NE(std::string::npos, byte3.find(std::string(kRaw) + "after echo=1 icanon=1\nno line\nexit signal 2\n"))
      << byte3;
  std::string intr = drive("intr");
  EXPECT_NE(std::string::npos, intr.find(std::string(kRaw) + "after echo=1 icanon=1\nno line\nexit signal 2\n"))
      << intr;
}

TEST_F(Pty, TerminationSignalsRestoreTheTerminal) {
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nno line\nexit signal 15\necho ''\n", drive("term"));
  EXPECT_EQ(std::string(kRaw) + "after echo=1 icanon=1\nno line\nexit signal 1\necho ''\n", drive("hup"));
}

TEST_F(Pty, StopAndContinueMidRead) {
  EXPECT_EQ(std::string(kRaw) +
                "stopped 1\nwhile stopped echo=1 icanon=1\nrunning again 1\nraw again 1\n"
                "after echo=1 icanon=1\nline=[ok] rc=2\nexit status 0\necho 'ok'\n",
            drive("tstp"));
}
