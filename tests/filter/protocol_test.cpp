// The command reader and do_command in this process, against a fake
// engine: words, replies, counters and the long-line rule.
#include <cstring>
#include <thread>

#include "emsg.h"
#include "filter_fixture.h"

namespace {

// Drives do_command and command_loop with an engine that reports one object per scan, clean or
// infected according to g_id. A scan goes from the command line through ScanMessage and fake_scan
// to the callback, and the reply lands in the global outbf. Tests that call do_command read outbf
// directly, while loop() collects what command_loop writes to its output stream. The counters are
// program globals that grow with each scan, so SetUp clears them.
uint32_t g_id = 0;
int g_scans = 0;
uint32_t fake_scan(void *, const char *, void *ctx, uint8_t) {
  g_scans++;
  uint8_t stop = 0;
  // An id of 0 with code 0 is a clean report; any other id records a virus, named by fake_details,
  // so 9 becomes "V9".
  vlfilesSignalCallback("m", g_id, 0, 0, ctx, &stop);
  return 0;
}
uint32_t fake_details(void *, uint32_t id, VirusInfoRecord *rec) {
  snprintf(rec->name, sizeof rec->name, "V%u", id);
  return 0;
}

class Protocol : public FilterDir {
 protected:
  void SetUp() override {
    FilterDir::SetUp();
    emsg_open("vl_velto.log");
    settings("");
    pfScanReal = fake_scan;
    pfGetVirusDetails = fake_details;
    g_id = 0;
    g_scans = 0;
    scanned = infected = 0;
    scanned_bytes = scanned_pk = scantime = scantime_pk = 0;
    // The two files differ in size, so the total and the peak can be told apart.
    write("m.eml", std::string(100, 'm'));
    write("big.eml", std::string(300, 'b'));
  }
  void TearDown() override {
    emsg_close();
    FilterDir::TearDown();
  }
  // Feeds text to the command loop and gives what it wrote.
  std::string loop(const std::string &text) {
    // The stream reads straight from the bytes of text, which must outlive it. Mode "r" means they
    // are not written, so casting away const does no harm.
    FILE *in = fmemopen((void *)text.data(), text.size(), "r");
    char *outbuf = nullptr;
    size_t outsize = 0;
    FILE *out = open_memstream(&outbuf, &outsize);
    testing::internal::CaptureStdout();  // the usage line goes to stdout
    command_loop(in, out);
    usage_out_ = testing::internal::GetCapturedStdout();
    fclose(in);
    // outbuf and outsize are only reliable once the stream is flushed or closed, so the close must
    // come before the string is built. The buffer then belongs to the caller and is freed here.
    fclose(out);
    std::string r(outbuf, outsize);
    free(outbuf);
    return r;
  }
  std::string usage_out_;
};

TEST_F(Protocol, CommandTable) {
  std::string m = path("m.eml");
  struct Case {
    std::string line;
    int result;
    std::string reply;
  } cases[] = {
      {"7 SCAN " + m + " /env", 1, "7 OK - Message is clean"},
      {"7\tSCAN  " + m + "\t\t/env extra words", 1, "7 OK - Message is clean"},
      {"7 SCAN " + m + " /env\r\n", 1, "7 OK - Message is clean"},
      {"QUIT SCAN " + m + " /env", 1, "QUIT OK - Message is clean"},  // SCAN comes first
      {"7 scan " + m + " /env", 0, "7 ERROR Invalid command"},
      {"7 SCAN " + m, 0, "7 ERROR Incorrect number of parameters"},
      {"7 SCAN", 0, "7 ERROR Incorrect number of parameters"},
      {"", 0, "ERROR Invalid command"},
      {"   ", 0, "ERROR Invalid command"},
      {"abc", 0, "abc ERROR Invalid command"},
      {"quit", -1, ""},
      {"QuIt now", -1, ""},
      {"HELP", 0, ""},
      {"?", 0, ""},
      {"?? x", 0, "?? ERROR Invalid command"},
  };
  // The row is not const because do_command takes a writable line.
  for (Case &c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    // The answer is 1 for a scan, 0 when nothing was scanned and -1 when the loop should end.
    EXPECT_EQ(do_command(&c.line[0]), c.result);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outbf, c.reply);
    bool help = c.line == "HELP" || c.line == "?";
    // Help is printed on standard output, while outbf stays empty.
    EXPECT_EQ(printed, help ? usage_line : "");
  }
  // Only the four rows with a complete SCAN count; refused commands leave the counter alone.
  EXPECT_EQ(scanned, 4);
}

TEST_F(Protocol, Counters) {
  std::string line = "1 SCAN " + path("m.eml") + " /e";
  do_command(&line[0]);
  g_id = 9;
  line = "2 SCAN " + path("big.eml") + " /e";
  do_command(&line[0]);
  EXPECT_STREQ(outbf, "2 REJECT - Virus detected (V9)");
  g_id = 0;
  line = "3 SCAN " + path("missing.eml") + " /e";
  do_command(&line[0]);  // size -1
  EXPECT_EQ(scanned, 3);
  EXPECT_EQ(infected, 1);
  // The missing file still counts as a scan and adds its size of -1, giving 399.
  EXPECT_EQ(scanned_bytes, 100 + 300 - 1);
  // The peak is the largest single message, not a sum.
  EXPECT_EQ(scanned_pk, 300);
  EXPECT_GE(scantime, 0);
}

// The status thread reads the counters under mutex_status; a scan's figures
// change under it too, so while the status is being written they wait.
TEST_F(Protocol, CountersWaitForTheStatusMutex) {
  ASSERT_EQ(mutex_status, nullptr);
  mutex_status = th_mutex_new("mutex_status");
  ASSERT_NE(mutex_status, nullptr);
  ASSERT_EQ(1, th_mutex_wait(mutex_status, 1000));
  std::string line = "1 SCAN " + path("m.eml") + " /e";
  std::thread command([&] { do_command(&line[0]); });
  usleep(300000);  // the scan is done long before; its counts must wait
  EXPECT_EQ(scanned, 0);
  EXPECT_EQ(scanned_bytes, 0);
  th_mutex_release(mutex_status);
  command.join();
  EXPECT_EQ(scanned, 1);
  EXPECT_EQ(scanned_bytes, 100);
  th_mutex_free(mutex_status);
  mutex_status = nullptr;
}

TEST_F(Protocol, AllInfected) {
  settings("DEBUG_ALLINFECTED true\n");
  std::string line = "5 SCAN " + path("m.eml") + " /e";
  do_command(&line[0]);
  // The setting turns the reply into REJECT and raises the counter, but the text remains that of
  // the clean scan.
  EXPECT_STREQ(outbf, "5 REJECT - Message is clean");
  EXPECT_EQ(infected, 1);
}

TEST_F(Protocol, ResponseLogged) {
  settings("LOG_CLEAN true\n");
  std::string line = "5 SCAN " + path("m.eml") + " /e";
  do_command(&line[0]);
  emsg_flush();
  EXPECT_NE(read("vl_velto.log").find("Info: Response - (5 OK - Message is clean)\n"),
            std::string::npos);
}

TEST_F(Protocol, LongLines) {
  std::string m = path("m.eml");
  // 1500 characters: two commands, each with its own reply (words after
  // the fourth are ignored).
  std::string first = "1 SCAN " + m + " /e ";
  // At most 999 characters are taken at a time. The x's fill the first piece as an ignored fifth
  // word, and the 501 y's are read as the next command.
  std::string l1500 = first + std::string(999 - first.size(), 'x') + std::string(501, 'y');
  ASSERT_EQ(l1500.size(), 1500u);
  EXPECT_EQ(loop(l1500 + "\nquit\n"),
            "1 OK - Message is clean\n" + std::string(501, 'y') + " ERROR Invalid command\n");
  // 999 characters and the end of the line: one command, one reply.
  std::string cmd = "2 SCAN " + m + " /env";
  std::string l999 = cmd + std::string(999 - cmd.size(), ' ');
  // The newline left behind after 999 characters must be swallowed, or it would be answered as an
  // empty command with an extra error line.
  EXPECT_EQ(loop(l999 + "\n3 SCAN " + m + " /e\n"),
            "2 OK - Message is clean\n3 OK - Message is clean\n");
  EXPECT_EQ(loop(l999 + "\r\n"), "2 OK - Message is clean\n");
  std::string l998 = cmd + std::string(998 - cmd.size(), ' ');
  // Here the CR is the 999th character and only the LF is left over; that must not give a second
  // reply either.
  EXPECT_EQ(loop(l998 + "\r\n"), "2 OK - Message is clean\n");
  // 1000 characters: the last one is a command of its own.
  EXPECT_EQ(loop(l999 + "z\n"), "2 OK - Message is clean\nz ERROR Invalid command\n");
}

TEST_F(Protocol, LoopEnds) {
  std::string m = path("m.eml");
  EXPECT_EQ(loop("1 SCAN " + m + " /e\nQUIT\n2 SCAN " + m + " /e\n"), "1 OK - Message is clean\n");
  // The scan after QUIT was never run.
  EXPECT_EQ(g_scans, 1);
  // The last line may lack its newline; end of input ends the loop.
  EXPECT_EQ(loop("help\n1 SCAN " + m + " /e"), "\n1 OK - Message is clean\n");
  EXPECT_EQ(usage_out_, usage_line);
  // No input gives no reply, unlike an empty line, which is answered with an error.
  EXPECT_EQ(loop(""), "");
}

TEST_F(Protocol, Stripcrlf) {
  // Writable arrays, because the text is cut in place at the first CR or LF; whatever follows it,
  // such as "def", is dropped.
  char a[] = "abc\r\ndef", b[] = "x\ny", c[] = "plain";
  EXPECT_STREQ(stripcrlf(a), "abc");
  EXPECT_STREQ(stripcrlf(b), "x");
  EXPECT_STREQ(stripcrlf(c), "plain");
}

}  // namespace
