// The log writer: levels, line layout, the size limit, texts too long for
// the buffer, and lines written before the log is open.
#include <regex>

#include "emsg.h"
#include "filter_fixture.h"

namespace {

class Log : public FilterDir {
 protected:
  void TearDown() override {
    emsg_close();
    emsg_setlvl("info");
    emsg_showthread(0);
    FilterDir::TearDown();
  }
  std::string log() {
    emsg_flush();
    return read("vl_velto.log");
  }
  // The log's lines without their time stamps.
  std::string bare() {
    std::string out, l = log();
    std::regex stamp("(^|\n)[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:");
    return std::regex_replace(l, stamp, "$1");
  }
};

TEST_F(Log, Levels) {
  struct Case {
    const char *word;
    int answer;
    const char *lines;
  } cases[] = {
      {"error", 0, "Err: e\n"},
      {"info", 1, "Err: e\nInfo: i\n"},
      {"debug", 2, "dbg: Loglvl (debug) 2\nErr: e\nInfo: i\ndbg: d\n"},
      {"Debug", -1, "Err: e\nInfo: i\n"},  // wrong case: the level stays information
      {"", -1, "Err: e\nInfo: i\n"},
  };
  emsg_init(1000000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    emsg_setlvl("info");
    ASSERT_EQ(emsg_open("vl_velto.log"), 1);
    emsg_reopen();
    EXPECT_EQ(emsg_setlvl(c.word), c.answer);
    emsg("e\n");
    imsg("i\n");
    dmsg("d\n");
    EXPECT_EQ(bare(), c.lines);
  }
}

TEST_F(Log, LineLayout) {
  umask(0);
  emsg_init(1000000);
  ASSERT_EQ(emsg_open("vl_velto.log"), 1);
  imsg("x\n");
  emsg("no newline");
  imsg("y\n");
  emsg_showthread(1);
  imsg("z\n");
  std::string l = log();
  std::regex line("[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:Info: x\n"
                  "[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:Err: no newline"
                  "[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:Info: y\n"
                  "[ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]:Info:t=[0-9]+  z\n");  // "t=%d " then the blank
  EXPECT_TRUE(std::regex_match(l, line)) << l;
  struct stat st;
  ASSERT_EQ(stat("vl_velto.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Log, SizeLimit) {
  const size_t line = std::string("dd hh:mm:ss:Info: next\n").size();
  emsg_init(1000000);
  for (long size : {1000000L, 1000001L}) {
    SCOPED_TRACE(size);
    write("vl_velto.log", std::string(size, 'a'));
    ASSERT_EQ(emsg_open("vl_velto.log"), 1);
    imsg("next\n");
    std::string l = log();
    if (size == 1000000L) {
      EXPECT_EQ(l.size(), (size_t)size + line);
    } else {
      EXPECT_EQ(l.size(), line);  // emptied; the new line is the first
    }
  }
  // Without a limit the log only grows.
  emsg_init(0);
  write("vl_velto.log", std::string(1000001, 'a'));
  ASSERT_EQ(emsg_open("vl_velto.log"), 1);
  imsg("next\n");
  EXPECT_EQ(log().size(), 1000001u + line);
}

TEST_F(Log, TextTooLong) {
  emsg_init(1000000);
  ASSERT_EQ(emsg_open("vl_velto.log"), 1);
  std::string text(1500, 'q');
  imsg("%s", text.c_str());
  imsg("%s", std::string(999, 'r').c_str());  // fits
  std::regex want("[ 0-3][0-9] [0-9:]{8}:Err: FATAL, INMSG ERROR TOO LONG\n"
                  "[ 0-3][0-9] [0-9:]{8}:Info: q{999}"
                  "[ 0-3][0-9] [0-9:]{8}:Info: r{999}");
  EXPECT_TRUE(std::regex_match(log(), want));
  // A text too long at a level that is off writes nothing at all.
  emsg_reopen();
  dmsg("%s", text.c_str());
  EXPECT_EQ(log(), "");
}

TEST_F(Log, BeforeTheLogIsOpen) {
  // Lines before the log is open go to standard error, never onto the
  // protocol channel.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  emsg("Can't determine tollbrook home directory \n");
  imsg("info too\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't determine tollbrook home directory \ninfo too\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A log that cannot be opened leaves every line on standard error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(emsg_open("no/such/dir/vl_velto.log"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no/such/dir/vl_velto.log"),
            std::string::npos);
  testing::internal::CaptureStderr();
  emsg("after\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
}

TEST_F(Log, CleanNames) {
  char buf[16];
  EXPECT_STREQ(emsg_clean(buf, sizeof buf, "a\nb\rc\x7f\x01\xe9z"), "a.b.c..\xe9z");
  EXPECT_STREQ(emsg_clean(buf, 4, "abcdef"), "abc");
  EXPECT_STREQ(emsg_clean(buf, sizeof buf, nullptr), "");
}

}  // namespace
