// The settings reader, the program's keys with their defaults and readings,
// the template, and the mail server's keys.
#include <cstring>

#include "emsg.h"
#include "filter_fixture.h"
#include "lib.h"

namespace {

// Writes small settings files and checks what is read back from them at three levels. sini_load
// and sini_get give the raw text of a key; ini_get, ini_getn and ini_true add the program's
// defaults and looser readings; getconfig looks up keys in the mail server's own file. The first
// two levels share one global table of values, so each case has to load it afresh with sini_init
// or settings() before it reads a key.
class Settings : public FilterDir {};

TEST_F(Settings, ReaderTable) {
  struct Case {
    const char *line;
    int index;
    const char *value;  // what sini_get answers
    int ok;             // sini_load's answer
  } cases[] = {
      {"LOG_LEVEL debug\n", LOG_LEVEL, "debug", 1},
      {"log_clean   true\n", LOG_CLEAN, "  true", 1},  // blanks after the first stay
      {"LOG_LEVEL \"debug\"\n", LOG_LEVEL, "debug", 1},
      {"LOG_LEVEL \"debug\" trailing\n", LOG_LEVEL, "debug", 1},
      {"  \tLOG_FLUSH\ttrue  \t\r\n", LOG_FLUSH, "true", 1},
      {"LOG_INFECTED\n", LOG_INFECTED, "", 1},  // key alone: skipped, no error
      {"LOG_INFECTED \n", LOG_INFECTED, "", 1},
      {"LOG_INFECTED \"\"\n", LOG_INFECTED, "", 1},
      {"\n", LOG_LEVEL, "", 1},
      {"# a comment line\n", LOG_LEVEL, "", 0},  // counts as an unknown key
      {"NO_SUCH_KEY 1\n", LOG_LEVEL, "", 0},
      {"BAD_MESSAGES 5\nBAD_MESSAGES 7\n", BAD_MESSAGES, "7", 1},  // the later line wins
      {"Bad_Messages 9", BAD_MESSAGES, "9", 1},                    // no newline at the end
      {"UPDATE_SERVER mirror.example\n", UPDATE_SERVER, "mirror.example", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    write("s.ini", c.line);
    // Clears the values of the row before; without it a row that expects an empty value could see
    // an old one.
    sini_init(ini_list);
    // Starts non-empty, so a successful load must clear the text itself.
    char err[200] = "x";
    EXPECT_EQ(sini_load("s.ini", err, sizeof err), c.ok);
    EXPECT_STREQ(sini_get(c.index), c.value);
    if (c.ok) {
      EXPECT_STREQ(err, "");
    }
  }
}

TEST_F(Settings, ReaderErrors) {
  sini_init(ini_list);
  char err[200];
  EXPECT_EQ(sini_load("missing.ini", err, sizeof err), 0);
  EXPECT_STREQ(err, "missing.ini No such file or directory");
  // The unknown key comes first to show that the load reports it, in upper case, and still reads
  // the valid line after it.
  write("s.ini", "nokey 1\nLOG_CLEAN true\n");
  EXPECT_EQ(sini_load("s.ini", err, sizeof err), 0);
  EXPECT_STREQ(err, "invalid setting NOKEY");
  EXPECT_STREQ(sini_get(LOG_CLEAN), "true");  // reading went on
  // A line longer than 998 characters is read as several.
  std::string longline = "LOG_CLEAN " + std::string(988, 'x') + "NEXTKEY v\n";
  write("s.ini", longline);
  sini_init(ini_list);
  EXPECT_EQ(sini_load("s.ini", err, sizeof err), 0);  // "NEXTKEY" is a line of its own
  EXPECT_STREQ(err, "invalid setting NEXTKEY");
  EXPECT_EQ(strlen(sini_get(LOG_CLEAN)), 988u);
}

// Only three spellings count as true here. ini_true is looser and also accepts "t" or "tomato", as
// ProgramReadings shows.
TEST_F(Settings, SiniTrueIsExact) {
  const char *values[] = {"true", "True", "TRUE", "tRUE", "t", "yes", "1"};
  int want[] = {1, 1, 1, 0, 0, 0, 0};
  for (int i = 0; i < 7; i++) {
    write("s.ini", std::string("LOG_CLEAN ") + values[i] + "\n");
    sini_init(ini_list);
    // The error text is optional: a null buffer with size 0 is accepted.
    sini_load("s.ini", nullptr, 0);
    EXPECT_EQ(sini_true(LOG_CLEAN), want[i]) << values[i];
  }
}

TEST_F(Settings, ProgramReadings) {
  struct Case {
    const char *file;
    int index;
    int is_true;
    int number;
  } cases[] = {
      {"", LOG_CLEAN, 0, 0},
      {"", LOG_INFECTED, 1, 0},  // absent LOG_INFECTED reads true
      {"LOG_INFECTED\n", LOG_INFECTED, 1, 0},
      {"LOG_INFECTED false\n", LOG_INFECTED, 0, 0},
      {"LOG_CLEAN True\n", LOG_CLEAN, 1, 0},
      {"LOG_CLEAN yes\n", LOG_CLEAN, 1, 0},
      {"LOG_CLEAN off\n", LOG_CLEAN, 0, 0},
      {"LOG_CLEAN 1\n", LOG_CLEAN, 1, 0},
      {"LOG_INFECTED No\n", LOG_INFECTED, 0, 0},
      {"LOG_CLEAN = true\n", LOG_CLEAN, 1, 0},
      // Not a yes-or-no word: the key keeps its default.
      {"LOG_CLEAN t\n", LOG_CLEAN, 0, 0},
      {"LOG_CLEAN tomato\n", LOG_CLEAN, 0, 0},
      {"LOG_INFECTED tomato\n", LOG_INFECTED, 1, 0},
      {"LOG_CLEAN   true\n", LOG_CLEAN, 0, 0},
      {"DEBUG_HANG true\n", DEBUG_HANG, 0, 0},  // the template's sample is not a number: no hang
      {"DEBUG_HANG 1\n", DEBUG_HANG, 0, 1},
      {"DEBUG_SLOW 20 seconds\n", DEBUG_SLOW, 0, 0},
      {"DEBUG_SLOW 20\n", DEBUG_SLOW, 0, 20},
      {"DEBUG_FAIL 99999999999\n", DEBUG_FAIL, 0, 2147483647},
      {"", BAD_MESSAGES, 0, 40},
      {"BAD_MESSAGES 5\n", BAD_MESSAGES, 0, 5},
      {"BAD_MESSAGES 5\nBAD_MESSAGES 7\n", BAD_MESSAGES, 0, 40},  // twice: the default
      {"LOG_LEVEL Debug\n", LOG_LEVEL, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    settings(c.file);
    EXPECT_EQ(ini_true(c.index), c.is_true);
    EXPECT_EQ(ini_getn(c.index), c.number);
  }
  settings("");
  EXPECT_STREQ(ini_get(BAD_MESSAGES), "40");
  EXPECT_STREQ(ini_get(HELP_URL), "http://localhost/tollbrook/help/velto.htm");
  EXPECT_STREQ(ini_get(UPDATE_SERVER), "update.velto.example");
  EXPECT_STREQ(ini_get(UPDATE_KEY), "");
}

// A ring without size would divide by zero: such values count as 40.
TEST_F(Settings, BadMessagesRingSize) {
  struct Case {
    const char *value;
    int size;
  } cases[] = {{"3", 3}, {"1", 1}, {"0", 40}, {"-2", 40}, {"abc", 40}, {"", 40}, {"7x", 40}};
  for (const Case &c : cases) {
    settings(std::string("BAD_MESSAGES ") + c.value + "\n");
    EXPECT_EQ(bad_messages(), c.size) << c.value;
  }
}

// The same bad line read again from an unchanged file is logged once; a
// changed file is checked and logged anew.
TEST_F(Settings, WarningsOncePerChangeOfTheFile) {
  emsg_init(1000000);
  ASSERT_EQ(emsg_open("vl_velto.log"), 1);
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string unknown = "vl_velto.ini line 1: unknown key NOKEY, ignored\n";
  settings("NOKEY 1\nLOG_CLEAN on\n");
  settings("NOKEY 1\nLOG_CLEAN on\n");
  EXPECT_EQ(ini_true(LOG_CLEAN), 1);  // the values are read each time all the same
  emsg_flush();
  EXPECT_EQ(count(read("vl_velto.log"), unknown), 1u);
  settings("NOKEY 2\nLOG_CLEAN on\n");
  emsg_flush();
  EXPECT_EQ(count(read("vl_velto.log"), unknown), 2u);
  emsg_close();
}

TEST_F(Settings, Template) {
  umask(0);
  ini_init();  // no file yet
  create_ini();
  std::string want =
      "# This file is optional and allows additional configuration of vl_velto\n"
      "\n"
      "# Flush the vl_velto.log file on each write (slows performance)\n"
      "#LOG_FLUSH true\n"
      "# Display different levels of log info: error/info/debug\n"
      "#LOG_LEVEL debug\n"
      "# The number of slow / bad messages that are stored (as "
      "tollbrook/velto/velto_failure_n.msg / velto_slow_n.msg)\n"
      "#BAD_MESSAGES 40\n"
      "# Log entries for all messages that are found to have known viruses \n"
      "#LOG_INFECTED true\n"
      "# Log entried for all messages that are found to be clean\n"
      "#LOG_CLEAN true\n"
      "\n"
      "# Allow unmonitorable content through by default\n"
      "#VIRUS_ALLOW_UNMONITORABLE true\n"
      "# Block messages that velto fails to scan (by default are allowed)\n"
      "#VIRUS_BLOCK_FAILURES true\n"
      "\n"
      "# Debug settings for changed behaviour for testing logging of errors etc\n"
      "# Report all messages processed as infected\n"
      "#DEBUG_ALLINFECTED true\n"
      "# Slow the scanning of each meassage to this many seconds\n"
      "#DEBUG_SLOW 20\n"
      "# Simulate internal velto failure errors (valid values are 1 or 2)\n"
      "#DEBUG_FAIL 1\n"
      "# Hang on all messages\n"
      "#DEBUG_HANG true\n";
  EXPECT_EQ(read("vl_velto.ini"), want);
  struct stat st;
  ASSERT_EQ(stat("vl_velto.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Loaded back, the template changes nothing: every key stays at its default.
  ini_init();
  EXPECT_STREQ(ini_get(LOG_LEVEL), "");
  EXPECT_EQ(ini_getn(BAD_MESSAGES), 40);
  EXPECT_EQ(ini_getn(DEBUG_HANG), 0);
  EXPECT_EQ(ini_true(LOG_INFECTED), 1);
  EXPECT_EQ(ini_true(LOG_CLEAN), 0);
}

TEST_F(Settings, TemplateNeverThroughALink) {
  write("target", "keep");
  // The link stands where the template would be created; writing through it would replace "keep".
  ASSERT_EQ(symlink("target", "vl_velto.ini"), 0);
  create_ini();
  EXPECT_EQ(read("target"), "keep");
}

TEST_F(Settings, MailServerKeys) {
  // tollinifile is the global path that getconfig reads from, so it must be set before the first
  // lookup.
  ncpy(tollinifile, path("toll.ini").c_str(), TOLL_TEXT - 1);
  // A missing file gives an empty string, the same answer as a missing key.
  EXPECT_STREQ(getconfig("g_home"), "");  // no file
  write("toll.ini",
        "g_other 1\n"
        "G_HOME\n"                      // no value: passed over
        "  G_Home \"/srv/toll\" x\n"    // quotes cut, the word lower-cased
        "g_home /second\n"
        "g_virus_velto TRUE\r\n"
        "g_virus_allow_unmonitorable yes\n"
        "g_spaces  two\n");
  // The first line with a value wins, so "/second" is passed over; in the program's own settings
  // file the later line wins. The lookup before this one found no file, so its empty answer was
  // not kept.
  EXPECT_STREQ(getconfig("g_home"), "/srv/toll");
  EXPECT_STREQ(getconfig("g_virus_velto"), "TRUE");
  EXPECT_EQ(toll_ini_true(getconfig("g_virus_velto")), 1);
  EXPECT_EQ(toll_ini_true(getconfig("g_virus_allow_unmonitorable")), 0);
  // One blank separates key and value; the second one stays part of the value.
  EXPECT_STREQ(getconfig("g_spaces"), " two");
  EXPECT_STREQ(getconfig("g_missing"), "");
  EXPECT_EQ(toll_ini_true("True"), 1);
  // The comparison covers the whole word, so a trailing blank already makes it false.
  EXPECT_EQ(toll_ini_true("true "), 0);
}

}  // namespace
