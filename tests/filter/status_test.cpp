// The status file: its eight lines, the texts of each value, the 10-second
// rule, and how it is replaced on disk.
#include <sys/time.h>
#include <utime.h>

#include "emsg.h"
#include "filter_fixture.h"

namespace {

// Tests the status writer against a fake clock and a fake database-version call, so the expected
// text is exact to the second. The fixture resets the writer's global counters and times before
// each test. A test then sets some of them, has the file written and compares whole lines. Because
// a second write within ten seconds is refused, tests either move g_now on themselves or go
// through line(), which does it for them.
time_t g_now = 1700000000;
time_t fake_now(void) { return g_now; }

uint32_t g_vps_answer = 0;
VpsInformation g_vps;
uint32_t fake_vps(VpsInformation *info) {
  // A nonzero answer returns early and leaves the caller's record unfilled.
  if (g_vps_answer) return g_vps_answer;
  *info = g_vps;
  return 0;
}

class Status : public FilterDir {
 protected:
  void SetUp() override {
    FilterDir::SetUp();
    emsg_open("vl_velto.log");
    settings("");
    status_now = fake_now;
    g_now = 1700000000;
    start_time = g_now;
    // Zero lies far enough behind g_now that a test's first write_status() goes through without
    // moving the clock.
    laststatuswrite = 0;
    scanned = infected = fail = slow = 0;
    scanned_bytes = scanned_pk = scantime = scantime_pk = 0;
    // With no function bound, the database line reads "(unknown)"; DatabaseVersion binds the fake.
    pfGetVpsInformation = nullptr;
    g_vps_answer = 0;
    ncpy(tollinifile, path("toll.ini").c_str(), TOLL_TEXT - 1);
  }
  void TearDown() override {
    emsg_close();
    FilterDir::TearDown();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read("vl_velto.status"));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  // Writes the file afresh (the 10-second rule passed) and gives one line.
  std::string line(int n) {
    // Eleven is the smallest step that gets past the rule, as a write exactly 10 seconds later is
    // still refused. Tests that compute times must count these 11 seconds in.
    g_now += 11;
    EXPECT_EQ(write_status(), 1);
    std::vector<std::string> l = lines();
    // n counts from 1. A missing line gives "", so the comparison fails instead of reading past
    // the vector.
    return n <= (int)l.size() ? l[n - 1] : "";
  }
};

TEST_F(Status, FreshFile) {
  // With no umask bits to hide behind, the 0644 checked below has to come from the writer itself.
  umask(0);
  ASSERT_EQ(write_status(), 1);
  std::vector<std::string> l = lines();
  std::vector<std::string> want = {
      "VELTO antivirus blocked 0 of 0 messages (max concurrent=limited to 1)",
      "\tScanned message  size: av=0 peak=0  scantime: av=0.0s peak=0.0s",
      "\tvl_velto version: 1.1",
      "\tVelto engine version: unknown",
      "\tVelto virus database version: (unknown)",
      "\tLast update run (updates disabled, to use set 'g_virus_velto \"true\"')",
      "\tVelto scanner uptime 0 days 00:00:00",
      "\tMessages stored as: failed=0 slow=0 (see http://localhost/tollbrook/help/velto.htm) ",
  };
  EXPECT_EQ(l, want);
  struct stat st;
  ASSERT_EQ(stat("vl_velto.status", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(exists("vl_velto.status.new"));
}

TEST_F(Status, Counters) {
  scanned = 2;
  infected = 1;
  scanned_bytes = 3000;
  scanned_pk = 2000;
  scantime = 3000;
  scantime_pk = 2500;
  fail = 3;
  slow = 4;
  settings("HELP_URL https://help.example/tollbrook/help/velto.htm\n");
  EXPECT_EQ(line(1), "VELTO antivirus blocked 1 of 2 messages (max concurrent=limited to 1)");
  // Averages divide by scanned: 3000 / 2 = 1500 bytes, shown as 1.5kb (1000 to the kb), and 3000
  // ms / 2 = 1.5s.
  EXPECT_EQ(line(2), "\tScanned message  size: av=1.5kb peak=2.0kb  scantime: av=1.5s peak=2.5s");
  EXPECT_EQ(line(8),
            "\tMessages stored as: failed=3 slow=4 (see "
            "https://help.example/tollbrook/help/velto.htm) ");
  scanned_bytes = 10;
  scanned = 3;
  scanned_pk = 5;
  // Small sizes are whole numbers without a unit: 10 / 3 gives 3. The time average falls to 3000 /
  // 3 = 1.0s while its peak stays.
  EXPECT_EQ(line(2), "\tScanned message  size: av=3 peak=5  scantime: av=1.0s peak=2.5s");
}

TEST_F(Status, Uptime) {
  struct Case {
    int64_t seconds;
    const char *text;
  } cases[] = {{0, "0 days 00:00:00"},
               {59, "0 days 00:00:59"},
               {86399, "0 days 23:59:59"},
               {86400 + 3600 + 60 + 1, "1 days 01:01:01"},
               {400 * 86400 + 7 * 3600, "400 days 07:00:00"}};
  for (const Case &c : cases) {
    char buf[100];
    EXPECT_STREQ(status_uptime(buf, sizeof buf, c.seconds), c.text);
    // line() adds 11 to g_now before writing, so the uptime comes out as exactly c.seconds.
    start_time = g_now + 11 - c.seconds;
    EXPECT_EQ(line(7), std::string("\tVelto scanner uptime ") + c.text);
  }
}

TEST_F(Status, DatabaseVersion) {
  pfGetVpsInformation = fake_vps;
  memset(&g_vps, 0, sizeof g_vps);
  g_vps.version = 0x00123405;
  strcpy(g_vps.label, "sample 2024");
  // The upper 24 bits print in hex and the low byte in decimal: 0x00123405 gives 1234 and 5.
  EXPECT_EQ(line(5), "\tVelto virus database version: 1234-5 (sample 2024)");
  g_vps.version = 0xFFFFFFFF;
  memset(g_vps.label, 'L', sizeof g_vps.label);  // no NUL: cut to 43
  EXPECT_EQ(line(5), "\tVelto virus database version: ffffff-255 (" + std::string(43, 'L') + ")");
  g_vps_answer = 2;
  EXPECT_EQ(line(5), "\tVelto virus database version: (unknown)");
}

TEST_F(Status, LastUpdate) {
  EXPECT_EQ(line(6), "\tLast update run (updates disabled, to use set 'g_virus_velto \"true\"')");
  // g_virus_velto is read until the first write only.
  write("toll.ini", "g_virus_velto true\n");
  EXPECT_EQ(line(6), "\tLast update run (updates disabled, to use set 'g_virus_velto \"true\"')");
  // Zeroing the time makes the next write count as the first again, so the setting is read anew.
  laststatuswrite = 0;
  EXPECT_EQ(line(6), "\tLast update run (none since startup)");

  mkdir("velto", 0755);
  write("velto/lastupdate.dat", "SUCCESS(no upgrade)\r\nsecond line\n");
  // The 11 offsets the step in line(): the file is 7200 seconds old when written about, hence 2.0
  // hrs.
  struct utimbuf times = {g_now + 11 - 7200, g_now + 11 - 7200};
  ASSERT_EQ(utime("velto/lastupdate.dat", &times), 0);
  EXPECT_EQ(line(6), "\tLast update run 2.0 hrs ago SUCCESS(no upgrade)");
}

TEST_F(Status, TenSecondRule) {
  ASSERT_EQ(write_status(), 1);
  scanned = 5;
  for (int step : {5, 5}) {  // 5 and 10 seconds after the write
    g_now += step;
    EXPECT_EQ(write_status(), 0);
    EXPECT_EQ(lines()[0], "VELTO antivirus blocked 0 of 0 messages (max concurrent=limited to 1)");
  }
  g_now += 1;
  EXPECT_EQ(write_status(), 1);
  EXPECT_EQ(lines()[0], "VELTO antivirus blocked 0 of 5 messages (max concurrent=limited to 1)");
}

// A reader never sees half a file, and links planted at either name are
// replaced, not followed.
TEST_F(Status, ReplacedNeverFollowed) {
  write("victim", "keep");
  ASSERT_EQ(symlink("victim", "vl_velto.status"), 0);
  ASSERT_EQ(write_status(), 1);
  EXPECT_EQ(read("victim"), "keep");
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link to victim and report a
  // regular file too.
  ASSERT_EQ(lstat("vl_velto.status", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(symlink("victim", "vl_velto.status.new"), 0);
  g_now += 11;
  ASSERT_EQ(write_status(), 1);
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_FALSE(exists("vl_velto.status.new"));
}

TEST_F(Status, CannotWrite) {
  // A directory at the temporary name makes the write fail whatever user runs the test, which
  // removing permissions would not do for root.
  ASSERT_EQ(mkdir("vl_velto.status.new", 0755), 0);
  EXPECT_EQ(write_status(), 0);
  EXPECT_EQ(laststatuswrite, g_now);  // the next try waits its 10 seconds all the same
  emsg_flush();
  std::string l = read("vl_velto.log");
  EXPECT_NE(l.find("Err: write_status - Could not update status file"), std::string::npos);
  EXPECT_FALSE(exists("vl_velto.status"));
}

TEST_F(Status, Period) {
  // Without the test hook the thread wakes once a minute.
  unsetenv("VL_VELTO_TEST_STATUS_PERIOD");
  EXPECT_EQ(status_period(), 60);
  EXPECT_EQ(status_gap(), 10);
}

}  // namespace
