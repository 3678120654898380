// The scan callback and the decision of ScanMessage, driven by a fake engine
// in this process: report sequences, result codes, settings, refused paths
// and the stored copies of failed messages.
#include <cstring>
#include <string>
#include <vector>

#include "emsg.h"
#include "filter_fixture.h"

namespace {

// One call of the callback, its first four arguments in order. In the tables below a nonzero id
// reports a virus. With id 0, a nonzero code is a warning or an error, and code 0 changes nothing.
struct Report {
  const char *name;
  uint32_t id;
  uint32_t code;
  uint8_t flag;
};

// What the fake engine does on its next scan.
std::vector<Report> g_reports;
// Returned only after the reports have been delivered, so a test can combine a virus report with a
// failing engine answer.
uint32_t g_answer = 0;
int g_scans = 0;
std::string g_target;
int g_handle_ok = 0;
int g_descend = -1;
// Only the address matters: it stands for the engine handle, and the fakes compare against it.
int g_handle;

// Replays g_reports through the real callback, handing ctx on untouched, and then returns
// g_answer. What it was called with goes into globals, so each test can check it after ScanMessage
// has returned.
uint32_t fake_scan(void *handle, const char *target, void *ctx, uint8_t descend) {
  g_scans++;
  g_target = target;
  g_handle_ok = handle == &g_handle;
  g_descend = descend;
  for (const Report &r : g_reports) {
    // Cleared for each report, so a callback that asks to stop is caught at the report where it
    // does so. Even after a virus the scan must go on, or later reports would be lost.
    uint8_t stop = 0;
    EXPECT_EQ(vlfilesSignalCallback(r.name, r.id, r.code, r.flag, ctx, &stop), 0);
    EXPECT_EQ(stop, 0);
  }
  return g_answer;
}

// Chooses its answer by id: 0x0BAD0000 fails with code 2, 7 gives an unterminated name, and any
// other id gets a name made from its hex digits, so 0x15 becomes "Virus-15".
uint32_t fake_details(void *handle, uint32_t id, VirusInfoRecord *rec) {
  EXPECT_EQ(handle, &g_handle);
  if (id == 0x0BAD0000u) return 2;
  if (id == 0x7u) {
    // A name that fills the whole field without a NUL.
    memset(rec->name, 'N', sizeof rec->name);
    // Nonzero bytes that differ from the name's, so a copy that ran on from the name into this
    // field would show up as "A" after the last "N".
    rec->typeWord = 0x4141;
    return 0;
  }
  snprintf(rec->name, sizeof rec->name, "Virus-%X", id);
  return 0;
}

class Decision : public FilterDir {
 protected:
  void SetUp() override {
    // Must come first: it changes into the temporary directory, and the log, the settings file and
    // "velto" below are all relative names.
    FilterDir::SetUp();
    emsg_open("vl_velto.log");
    // The line naming a detected virus is written at debug level, and CallbackSequences looks for
    // it.
    emsg_setlvl("debug");
    settings("");
    allow_unmonitorable = 0;
    hAv = &g_handle;
    // The program calls the engine through these pointers, so replacing them is enough to keep a
    // real engine out of the test.
    pfScanReal = fake_scan;
    pfGetVirusDetails = fake_details;
    g_reports.clear();
    g_answer = 0;
    g_scans = 0;
    // The running counts from which stored copies take their numbers. From 0, the next copy is
    // number 1.
    fail = slow = 0;
    write("msg.eml", "Subject: x\n\nbody\n");
    mkdir("velto", 0755);
  }
  void TearDown() override {
    emsg_close();
    FilterDir::TearDown();
  }
  struct Outcome {
    int result;
    int infected;
    std::string text;
  };
  Outcome scan(const std::string &p) {
    Outcome o;
    char text[1012];
    // A value that ScanMessage does not give in these tests, so an expected 0 proves that it was
    // written.
    o.infected = -1;
    o.result = ScanMessage(p.c_str(), &o.infected, text, sizeof text);
    o.text = text;
    return o;
  }
  // Flushes first, because lines may still sit in the writer's buffer. It gives the whole log so
  // far, including lines from earlier scans of the same test unless emsg_reopen was called
  // between.
  std::string log() {
    emsg_flush();
    return read("vl_velto.log");
  }
};

// The log prints these codes in hex: 42125 is a48d, 42056 is a448 and 42003 is a413. The
// damaged-archive range runs from 42120 to 42140, both ends included.
const uint32_t DAMAGED = 42125, UNMON = 42056, EXC = 42003;

// The status the callback leaves for a sequence of reports: once a virus is
// recorded no later warning or error replaces it; otherwise the last wins.
TEST_F(Decision, CallbackSequences) {
  struct Case {
    const char *what;
    std::vector<Report> reports;
    int status;
    const char *text;
  } cases[] = {
      {"nothing", {}, SCAN_CLEAN, "Message is clean"},
      {"notices only", {{"m", 0, 0, 1}, {"m/a", 0, 0, 1}}, SCAN_CLEAN, "Message is clean"},
      {"clean finals", {{"m/a", 0, 0, 0}, {"m", 0, 0, 0}}, SCAN_CLEAN, "Message is clean"},
      {"virus", {{"m/a", 5, 0, 0}}, SCAN_VIRUS, "Virus-5"},
      {"virus then damaged", {{"m/a", 5, 0, 0}, {"m/b", 0, DAMAGED, 1}, {"m", 0, DAMAGED, 0}},
       SCAN_VIRUS, "Virus-5"},
      {"virus then error", {{"m/a", 5, 0, 0}, {"m", 0, EXC, 1}}, SCAN_VIRUS, "Virus-5"},
      {"virus then unmonitorable", {{"m/a", 5, 0, 0}, {"m/b", 0, UNMON, 0}}, SCAN_VIRUS,
       "Virus-5"},
      {"virus then clean", {{"m/a", 5, 0, 0}, {"m", 0, 0, 0}}, SCAN_VIRUS, "Virus-5"},
      {"warning then virus", {{"m/b", 0, UNMON, 1}, {"m/a", 6, 0, 0}}, SCAN_VIRUS, "Virus-6"},
      {"two viruses: the last name", {{"m/a", 5, 0, 0}, {"m/b", 6, 0, 0}}, SCAN_VIRUS, "Virus-6"},
      {"warning then error", {{"m/b", 0, UNMON, 1}, {"m", 0, EXC, 0}}, SCAN_ERROR,
       "Unknown scanning error"},
      {"error then warning", {{"m", 0, EXC, 1}, {"m/b", 0, DAMAGED, 0}}, SCAN_WARNING,
       "Archive is corrupted"},
      {"error then clean", {{"m", 0, 12, 1}, {"m", 0, 0, 0}}, SCAN_ERROR, "Unknown scanning error"},
      {"unmonitorable", {{"m/b", 0, UNMON, 0}}, SCAN_WARNING, "Unmonitorable content"},
      {"range start", {{"m", 0, 42120, 0}}, SCAN_WARNING, "Archive is corrupted"},
      {"range end", {{"m", 0, 42140, 0}}, SCAN_WARNING, "Archive is corrupted"},
      {"below the range", {{"m", 0, 42119, 0}}, SCAN_ERROR, "Unknown scanning error"},
      {"above the range", {{"m", 0, 42141, 0}}, SCAN_ERROR, "Unknown scanning error"},
      {"no name for the virus", {{"m", 0x0BAD0000u, 0, 0}}, SCAN_VIRUS, ""},
      {"name without NUL", {{"m", 7, 0, 0}}, SCAN_VIRUS, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Built by hand in the state of a scan that has found nothing, because this test calls the
    // callback directly. A report with id and code 0 leaves it as it is, which is why "error then
    // clean" still ends in SCAN_ERROR.
    scan_context ctx;
    ctx.handle = &g_handle;
    ctx.status = SCAN_CLEAN;
    ncpy(ctx.text, "Message is clean", (int)sizeof ctx.text - 1);
    for (const Report &r : c.reports) {
      uint8_t stop = 0;
      EXPECT_EQ(vlfilesSignalCallback(r.name, r.id, r.code, r.flag, &ctx, &stop), 0);
      EXPECT_EQ(stop, 0);
    }
    EXPECT_EQ(ctx.status, c.status);
    EXPECT_STREQ(ctx.text, c.text);
  }
  // Read once after all the rows, so these lines come from different rows, and the order of the
  // searches says nothing about their order in the log.
  std::string l = log();
  EXPECT_NE(l.find("Err: ERR: Invalid virus name returned for ID 0BAD0000! (m)\n"), std::string::npos);
  EXPECT_NE(l.find("dbg: Virus Virus-5 detected in m/a\n"), std::string::npos);
  EXPECT_NE(l.find("Err: velto: Warning (0x0000a448 - Unmonitorable content) while scanning m/b\n"),
            std::string::npos);
  EXPECT_NE(l.find("Err: velto: Warning (0x0000a48d - archive is corrupted) while scanning m/b\n"),
            std::string::npos);
  EXPECT_NE(l.find("Err: velto: Error (0x0000a413) while scanning m\n"), std::string::npos);
}

// The setting acts inside the callback's result too: status and text stay clean, and the line is
// logged as Info instead of Err. A damaged archive under the same setting is let through as well,
// as ReplyTable shows.
TEST_F(Decision, UnmonitorableIsInformationWhenAllowed) {
  allow_unmonitorable = 1;
  g_reports = {{"m/x", 0, UNMON, 0}};
  Outcome o = scan(path("msg.eml"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.text, "Message is clean");
  EXPECT_NE(log().find("Info: velto: Warning (0x0000a448 - Unmonitorable content) while scanning m/x"),
            std::string::npos);
}

// Names inside archives and mail are the sender's bytes: they must not
// start a line of their own in the log.
TEST_F(Decision, ObjectNamesCannotForgeLogLines) {
  // One report takes the error path and the other the virus path, since both write the name to the
  // log. Each control byte becomes one dot, so "\r\x7f" ends up as "..".
  g_reports = {{"m.zip/a\n18 10:00:00:Info: forged\r\x7f", 0, EXC, 1},
               {"m.zip/b\x1b[2J", 5, 0, 0}};
  scan(path("msg.eml"));
  std::string l = log();
  // The leading newline is the point of this search: the words themselves stay in the log, but in
  // the middle of a line.
  EXPECT_EQ(l.find("\n18 10:00:00:Info: forged"), std::string::npos);
  EXPECT_NE(l.find("while scanning m.zip/a.18 10:00:00:Info: forged..\n"), std::string::npos);
  EXPECT_NE(l.find("detected in m.zip/b.[2J\n"), std::string::npos);
  // The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
  // where char is signed.
  for (char c : l) EXPECT_TRUE(c == '\n' || ((unsigned char)c >= 0x20 && c != 0x7f));
}

TEST_F(Decision, ReplyTable) {
  // The inputs are ini, allow, reports and answer; the rest is expected. A result of 1 means
  // blocked, and infected is separate: a failure blocked by VIRUS_BLOCK_FAILURES gives 1 and 0. A
  // null logged leaves the log unchecked for that row, and stored is the value of fail afterwards.
  struct Case {
    const char *what;
    const char *ini;
    int allow;
    std::vector<Report> reports;
    uint32_t answer;
    int result;
    int infected;
    const char *text;  // %s: the message path
    const char *logged;
    int stored;
  } cases[] = {
      {"clean", "", 0, {{"m", 0, 0, 0}}, 0, 0, 0, "Message is clean", nullptr, 0},
      {"clean, logged", "LOG_CLEAN true\n", 0, {}, 0, 0, 0, "Message is clean",
       "Info: Message is clean (%s)\n", 0},
      {"virus", "", 0, {{"m/a", 0x15, 0, 0}}, 0, 1, 1, "Virus detected (Virus-15)",
       "Info: Virus detected (Virus-15) in (%s)\n", 0},
      {"virus, not logged", "LOG_INFECTED false\n", 0, {{"m/a", 0x15, 0, 0}}, 0, 1, 1,
       "Virus detected (Virus-15)", nullptr, 0},
      {"virus and damaged member", "", 0, {{"m/a", 0x15, 0, 0}, {"m", 0, DAMAGED, 0}}, 0, 1, 1,
       "Virus detected (Virus-15)", nullptr, 0},
      {"unmonitorable blocked", "", 0, {{"m/a", 0, UNMON, 0}}, 0, 1, 1,
       "Warning - Unmonitorable content",
       "Info: velto: Unmonitorable content blocked (to allow set virus_allow_unmonitarable in "
       "vl_velto.ini)\n",
       0},
      {"damaged blocked", "", 0, {{"m", 0, 42130, 0}}, 0, 1, 1, "Warning - Archive is corrupted",
       "Info: velto: Warning scanning file %s (Archive is corrupted)\n", 0},
      {"damaged allowed", "", 1, {{"m", 0, 42130, 0}}, 0, 0, 0, "Message is clean",
       "Info: velto: Warning scanning file %s (Archive is corrupted)\n", 0},
      {"report error", "", 0, {{"m", 0, 12, 0}}, 0, 0, 0, "Velto error (Unknown scanning error)",
       "Err: velto: Error scanning message %s (Unknown scanning error)\n", 1},
      {"report error blocked", "VIRUS_BLOCK_FAILURES true\n", 0, {{"m", 0, 12, 0}}, 0, 1, 0,
       "Velto error (Unknown scanning error)", nullptr, 1},
      {"engine answer", "", 0, {}, 20, 0, 0, "Velto error (%s)",
       "Err: velto: ScanReal returned 20 while scanning %s\n", 1},
      {"engine answer blocked", "VIRUS_BLOCK_FAILURES TRUE\n", 0, {}, 42003, 1, 0,
       "Velto error (%s)", "Err: velto: ScanReal returned 42003 while scanning %s\n", 1},
      {"engine answer 3", "", 0, {}, 3, 0, 0, "Velto error (%s)",
       "Err: velto: File could not be found while scanning %s\n", 1},
      {"engine answer after a virus", "", 0, {{"m", 5, 0, 0}}, 22, 1, 1, "Virus detected (Virus-5)",
       "Err: velto: ScanReal returned 22 while scanning %s\n", 0},
      {"DEBUG_FAIL 1", "DEBUG_FAIL 1\n", 0, {{"m", 5, 0, 0}}, 0, 0, 0, "Velto error (%s)",
       "Err: velto: ScanReal returned 291 while scanning %s\n", 1},
      {"DEBUG_FAIL 2", "DEBUG_FAIL 2\n", 0, {{"m", 0, 0, 1}, {"m", 0, 0, 0}}, 0, 0, 0,
       "Velto error (Unknown scanning error)", "Err: velto: Error (0x00000123) while scanning m\n",
       1},
      {"DEBUG_FAIL 3 does nothing", "DEBUG_FAIL 3\n", 0, {}, 0, 0, 0, "Message is clean", nullptr,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    settings(c.ini);
    allow_unmonitorable = c.allow;
    g_reports = c.reports;
    g_answer = c.answer;
    // Each row starts the numbering again, so a copy it stores is always velto_failure_1.msg.
    fail = 0;
    // Empties the log, so a line left by an earlier row cannot satisfy this one.
    emsg_reopen();
    std::string p = path("msg.eml");
    Outcome o = scan(p);
    char want[1200];
    // The table's text is the format. Rows without %s simply ignore the path argument.
    snprintf(want, sizeof want, c.text, p.c_str());
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.infected, c.infected);
    EXPECT_EQ(o.text, want);
    EXPECT_EQ(g_target, p);
    EXPECT_TRUE(g_handle_ok);
    EXPECT_EQ(g_descend, 1);
    if (c.logged) {
      snprintf(want, sizeof want, c.logged, p.c_str());
      EXPECT_NE(log().find(want), std::string::npos) << log();
    }
    EXPECT_EQ(fail, c.stored);
    if (c.stored) {
      EXPECT_EQ(read("velto/velto_failure_1.msg"), read("msg.eml"));
      // Removed so that the next row that expects a copy cannot pass on this one.
      unlink("velto/velto_failure_1.msg");
    }
  }
}

// Only a plain absolute path reaches the engine: "*" names, a "?" resume
// point and quotes at the ends mean something else to it.
TEST_F(Decision, RefusedPaths) {
  const char *paths[] = {"msg.eml",        "*MEMORY",           "*AREA{/etc}{}{}{}",
                         "./msg.eml",      "/tmp/a?/etc/passwd", "/tmp/msg.eml'",
                         "/tmp/msg.eml\"", ""};
  for (const char *p : paths) {
    for (const char *ini : {"", "VIRUS_BLOCK_FAILURES true\n"}) {
      SCOPED_TRACE(std::string(p) + " / " + ini);
      settings(ini);
      // If a refused path did reach the engine, this report would turn the result into a virus, so
      // infected == 0 backs up the scan count.
      g_reports = {{"x", 5, 0, 0}};
      g_scans = 0;
      Outcome o = scan(p);
      EXPECT_EQ(g_scans, 0);
      // The first character is NUL for the empty settings, so this expects 1 only when failures
      // are blocked.
      EXPECT_EQ(o.result, ini[0] ? 1 : 0);
      EXPECT_EQ(o.infected, 0);
      EXPECT_EQ(o.text, std::string("Velto error (") + p + ")");
      EXPECT_NE(log().find(std::string("Err: velto: Refusing to scan ") + p +
                           " (not a plain absolute path)\n"),
                std::string::npos);
    }
  }
  // A refused path is a failure without a stored copy: none of the 16 scans above moved the
  // counter.
  EXPECT_EQ(fail, 0);
  // Accepted edge cases: a blank inside the path, the bare root, and a quote that is not at the
  // end.
  EXPECT_EQ(scan_path_ok("/var/spool/a b"), 1);
  EXPECT_EQ(scan_path_ok("/"), 1);
  EXPECT_EQ(scan_path_ok("/it's"), 1);
}

TEST_F(Decision, StoredMessageRing) {
  settings("BAD_MESSAGES 3\n");
  g_answer = 20;
  std::vector<std::string> names;
  for (int i = 1; i <= 4; i++) {
    write("msg.eml", "message " + std::to_string(i));
    scan(path("msg.eml"));
  }
  // The counter runs on past the ring size and only the file number wraps: with size 3, message 4
  // goes to ((4 - 1) % 3) + 1 = 1.
  EXPECT_EQ(fail, 4);
  EXPECT_EQ(read("velto/velto_failure_1.msg"), "message 4");  // the 4th overwrote copy 1
  EXPECT_EQ(read("velto/velto_failure_2.msg"), "message 2");
  EXPECT_EQ(read("velto/velto_failure_3.msg"), "message 3");
  EXPECT_FALSE(exists("velto/velto_failure_4.msg"));
  EXPECT_NE(log().find("Err: Storing failed message as (velto/velto_failure_1.msg) (" +
                       path("msg.eml") + ")\n"),
            std::string::npos);

  // The slow ring is a ring of its own.
  char name[200];
  store_message("slow", path("msg.eml").c_str(), name, sizeof name);
  EXPECT_STREQ(name, "velto/velto_slow_1.msg");
  EXPECT_EQ(slow, 1);
}

TEST_F(Decision, StoredMessageRingWithoutSize) {
  for (const char *v : {"0", "none"}) {
    settings(std::string("BAD_MESSAGES ") + v + "\n");
    // Both values count as a ring of 40. From 39 the next message is the 40th and takes the last
    // slot, and the 41st wraps to slot 1.
    fail = 39;
    char name[200];
    store_message("failure", path("msg.eml").c_str(), name, sizeof name);
    EXPECT_STREQ(name, "velto/velto_failure_40.msg") << v;
    store_message("failure", path("msg.eml").c_str(), name, sizeof name);
    EXPECT_STREQ(name, "velto/velto_failure_1.msg") << v;
  }
}

TEST_F(Decision, StoredCopiesModesAndLinks) {
  // With a usual mask such as 022, a copy created as 0666 would come out as 0644 anyway. With no
  // mask, the mode seen below is the one the program chose.
  umask(0);
  chmod("msg.eml", 0666);
  char name[200];
  fail = 0;
  store_message("failure", path("msg.eml").c_str(), name, sizeof name);
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A private message stays private in its copy.
  chmod("msg.eml", 0600);
  store_message("failure", path("msg.eml").c_str(), name, sizeof name);
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the next copy's name is not followed.
  write("victim", "keep");
  // The link's target is resolved from inside "velto", so "../victim" is the file just written.
  // Number 3 is next because two copies were stored above.
  ASSERT_EQ(symlink("../victim", "velto/velto_failure_3.msg"), 0);
  store_message("failure", path("msg.eml").c_str(), name, sizeof name);
  // The name is filled in even though the copy fails.
  EXPECT_STREQ(name, "velto/velto_failure_3.msg");
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_NE(log().find("Err: Storage of message (" + path("msg.eml") + ") failure: copy "),
            std::string::npos);

  // Without the folder "velto" the copy fails and is only logged.
  system("rm -rf velto");
  store_message("failure", path("msg.eml").c_str(), name, sizeof name);
  EXPECT_NE(log().find("failed fout No such file or directory"), std::string::npos);
}

}  // namespace
