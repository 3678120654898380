// Dates and time texts, checked against coreutils date and Python.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib.h"
#include "test_shell.h"

namespace {

using test_shell::lines;
using test_shell::run;

// The shell's command -v prints where it found the tool and prints nothing for a missing one, so
// empty output means the tool is absent.
bool have(const char *tool) { return !run(std::string("command -v ") + tool).empty(); }

// Sets TZ for the scope (and the child processes it starts).
struct Zone {
  // A copy of the old value, since the setenv below may invalidate the pointer that getenv
  // returned.
  std::string old;
  // Keeps an unset TZ apart from one set to an empty text; the destructor has to bring back the
  // same state.
  bool had;
  explicit Zone(const char *tz) {
    const char *o = getenv("TZ");
    had = o != nullptr;
    if (o) old = o;
    setenv("TZ", tz, 1);
    // Makes libc reread TZ now. localtime_r is not required to do so by itself and could go on
    // using the previous zone.
    tzset();
  }
  ~Zone() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

// libc falls back to UTC for a zone name it cannot load, so without this check a missing zone file
// would compare wrong local times or test UTC twice.
bool zone_installed(const char *tz) {
  return access((std::string("/usr/share/zoneinfo/") + tz).c_str(), R_OK) == 0;
}

// A zone without offset, daylight saving in both hemispheres, and Kolkata, whose +05:30 shows
// whether minutes of an offset are kept.
const char *const kZones[] = {"UTC", "Europe/London", "America/New_York", "Australia/Sydney",
                              "Asia/Kolkata"};

}  // namespace

TEST(WebDate, WriterMatchesCoreutilsAndPython) {
  if (!have("date")) GTEST_SKIP() << "coreutils date missing";
  // The list holds both sides of the signed 32-bit limit (2147483647 and 2147483648), the last
  // second of the first day (86399), and leap days: 951782400 is 29 Feb 2000.
  std::vector<long long> times = {0,          784111777,  2147483647, 2147483648LL,
                                  951782400,  1585449000, 4102444800LL, 1234567890,
                                  86399,      1709210096};
  std::string cmd = "for n in";
  for (long long t : times) cmd += " " + std::to_string(t);
  // One shell loop prints a line per time, so want[i] belongs to times[i]. LC_ALL=C keeps the day
  // and month names English.
  cmd += "; do LC_ALL=C date -u -d @$n '+%a, %d %b %Y %H:%M:%S GMT'; done";
  std::vector<std::string> want = lines(run(cmd));
  // Has to be an ASSERT: the loop below indexes want by the positions of times and would read past
  // its end if date had printed fewer lines.
  ASSERT_EQ(times.size(), want.size());
  char buf[LIB_DATE_BUF];
  for (size_t i = 0; i < times.size(); i++) {
    EXPECT_EQ(want[i], lib_web_date2((time_t)times[i], buf, sizeof buf)) << times[i];
    // The same text through the second writer, which takes the buffer first and the time last.
    EXPECT_EQ(want[i], lib_web_date_at(buf, sizeof buf, (time_t)times[i]));
  }
  EXPECT_STREQ("Thu, 01 Jan 1970 00:00:00 GMT", lib_web_date2(0, buf, sizeof buf));
  if (have("python3")) {
    std::string py = "python3 -c 'import email.utils\nfor n in [";
    for (long long t : times) py += std::to_string(t) + ",";
    // usegmt=True makes Python end the text in GMT; its default ending is a numeric zone.
    py += "]: print(email.utils.formatdate(n, usegmt=True))'";
    EXPECT_EQ(want, lines(run(py)));
  }
}

// Every quarter hour of 2020 read back in five zones: the text names a UTC
// instant, whatever the local zone (a local-time reading is an hour off
// around each daylight-saving change).
TEST(WebDate, ReaderGivesTheSameInstantInEveryZone) {
  const time_t start = 1577836800;  // 2020-01-01 00:00:00 UTC
  // 2020 is a leap year: 366 days of 96 quarter hours give 35136 instants per zone.
  const int quarters = 366 * 96;
  for (const char *tz : kZones) {
    if (!zone_installed(tz)) continue;
    Zone z(tz);
    char buf[LIB_DATE_BUF];
    int bad = 0;
    for (int i = 0; i < quarters; i++) {
      time_t t = start + (time_t)i * 900;
      lib_web_date2(t, buf, sizeof buf);
      // bad++ runs only on a mismatch. The first five are printed and the rest only counted, so a
      // wrong zone does not flood the log with thousands of lines.
      if (web_date_get_correct(buf) != t && bad++ < 5) ADD_FAILURE() << tz << " " << buf;
    }
    EXPECT_EQ(0, bad) << tz;
    // In London the clocks had gone forward at 01:00 UTC that day, so a local reading of 02:30
    // would give 1585445400, one hour less than the right value.
    EXPECT_EQ(1585449000, web_date_get_correct("Sun, 29 Mar 2020 02:30:00 GMT")) << tz;
    EXPECT_EQ(784111777, web_date_get_correct("Sun, 06 Nov 1994 08:49:37 GMT")) << tz;
  }
}

TEST(WebDate, ReaderAgreesWithPythonAndRejectsOtherTexts) {
  const char *texts[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 29 Mar 2020 02:30:00 GMT",
                         "Wed, 01 Jul 2020 12:00:00 GMT", "Sat, 29 Feb 2020 23:59:59 GMT",
                         "Thu, 01 Jan 1970 00:00:00 GMT"};
  if (have("python3")) {
    std::string py = "python3 -c 'import email.utils,calendar\nfor s in [";
    for (const char *t : texts) py += std::string("\"") + t + "\",";
    // timegm takes the parsed fields as UTC, so the expected numbers do not depend on the zone of
    // the machine.
    py += "]: print(calendar.timegm(email.utils.parsedate(s)))'";
    std::vector<std::string> want = lines(run(py));
    ASSERT_EQ(5u, want.size());
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(want[i], std::to_string((long long)web_date_get_correct(texts[i]))) << texts[i];
  }
  // Each text breaks the accepted form in one way: another zone name, a cut or absent zone, a day
  // that is no number, the older dashed date form, or hardly any text. Every one reads as 0, which
  // is also the value of the valid 1970 text above.
  const char *bad[] = {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GM",
                       "Sun, 06 Nov 1994 08:49:37",     "Sun, xx Nov 1994 08:49:37 GMT",
                       "Sunday, 06-Nov-94 08:49:37 GMT", "", "GMT"};
  for (const char *t : bad) EXPECT_EQ(0, web_date_get_correct(t)) << t;
  EXPECT_EQ(0, web_date_get_correct(nullptr));
  EXPECT_EQ(0, web_date_get("short"));
}

TEST(Zones, OffsetAndMailZoneAgreeWithDate) {
  if (!have("date")) GTEST_SKIP() << "coreutils date missing";
  // 1 January and 1 July 2020 lie on opposite sides of daylight saving: London has +0000 at the
  // first and +0100 at the second. The others fall on days when clocks change in London or New
  // York.
  std::vector<long long> times = {1577836800, 1593604800, 1585445400, 1585449000, 1604192400};
  for (const char *tz : kZones) {
    if (!zone_installed(tz)) continue;
    Zone z(tz);
    std::string cmd = "for n in";
    for (long long t : times) cmd += " " + std::to_string(t);
    cmd += "; do date -d @$n +%z; done";
    // date runs without -u here and inherits the TZ that Zone has set, so it answers for the same
    // zone as the library.
    std::vector<std::string> want = lines(run(cmd));
    ASSERT_EQ(times.size(), want.size());
    for (size_t i = 0; i < times.size(); i++) {
      const std::string &w = want[i];
      int sign = w[0] == '-' ? -1 : 1;
      // The sign is taken apart first so that it covers the minutes too. "+0530" gives 5 * 3600 +
      // 30 * 60 = 19800 and "-0400" gives -14400.
      int off = sign * (std::stoi(w.substr(1, 2)) * 3600 + std::stoi(w.substr(3, 2)) * 60);
      EXPECT_EQ(off, lib_gmt_offset_at((time_t)times[i])) << tz << " " << times[i];
      char buf[LIB_DATE_BUF];
      lib_mail_time(buf, sizeof buf, (time_t)times[i]);
      std::string s(buf);
      // The mail time ends in its zone, a sign and four digits, so the last five characters are
      // compared with date's %z.
      EXPECT_EQ(w, s.substr(s.size() - 5)) << tz << " " << buf;
    }
    // lib_mail_timezone_get takes no time and answers for the present moment, hence a second call
    // of date without -d.
    std::string now = lines(run("date +%z"))[0];
    EXPECT_EQ(now, lib_mail_timezone_get()) << tz;
  }
}

TEST(Zones, MailZoneKeepsMinutesAndFixedText) {
  {
    // POSIX zone texts count westward: "IST-5:30" lies east of Greenwich and is written +0530.
    // lib_timezone keeps the westward sign, so it gives -19800.
    Zone z("IST-5:30");
    EXPECT_STREQ("+0530", lib_mail_timezone_get());
    EXPECT_EQ(-19800, lib_timezone());
  }
  {
    Zone z("NST+3:30");
    EXPECT_STREQ("-0330", lib_mail_timezone_get());
  }
  if (zone_installed("Europe/Berlin")) {
    // The offset belongs to the instant that is written, not to today: 12:00 UTC in July becomes
    // 14:00 +0200, and midnight UTC in January becomes 01:00 +0100.
    Zone z("Europe/Berlin");
    char buf[LIB_DATE_BUF];
    EXPECT_STREQ("Wed, 01 Jul 2020 14:00:00 +0200", lib_mail_time(buf, sizeof buf, 1593604800));
    EXPECT_STREQ("Wed, 01 Jan 2020 01:00:00 +0100", lib_mail_time(buf, sizeof buf, 1577836800));
    // The raw value is the standard offset in seconds west, -3600 for Berlin, and must be the same
    // whether the test runs in summer or winter.
    EXPECT_EQ(3600, lib_timezone_raw() * -1);
  }
  // A text set here replaces the computed offset in later lib_mail_timezone_get calls.
  EXPECT_STREQ("EST", lib_mail_timezone("EST"));
  EXPECT_STREQ("EST", lib_mail_timezone_get());
  // Drops the fixed text again; otherwise the UTC check below, and later tests in this process,
  // would still get EST.
  lib_mail_timezone("");
  {
    Zone z("UTC");
    EXPECT_STREQ("+0000", lib_mail_timezone_get());
  }
}

TEST(Stamps, LogTimeIsTheCtimeDayAndTime) {
  if (!have("date")) GTEST_SKIP() << "coreutils date missing";
  // Local time is under test, so the zone is far from UTC: time 0 is 05:30:00 here, and
  // 1609459199, still 2020 in UTC, is already 1 January 2021.
  Zone z("Asia/Kolkata");
  std::vector<long long> times = {0, 1583399223, 1593604800, 1609459199};
  std::string cmd = "for n in";
  for (long long t : times) cmd += " " + std::to_string(t);
  cmd += "; do LC_ALL=C date -d @$n '+%e %H:%M:%S|%a %b %e %H:%M:%S %Y'; done";
  std::vector<std::string> want = lines(run(cmd));
  ASSERT_EQ(times.size(), want.size());
  for (size_t i = 0; i < times.size(); i++) {
    char buf[32];
    // The day, a space and the time take 2 + 1 + 8 = 11 characters. The bar stands at index 11 and
    // the ctime text starts at 12.
    EXPECT_EQ(want[i].substr(0, 11), lib_logtime_at(buf, sizeof buf, (time_t)times[i]));
    char c[64];
    // Like ctime, safe_ctime ends its text with a newline, which lines() has taken off the output
    // of date.
    EXPECT_EQ(want[i].substr(12) + "\n", safe_ctime((time_t)times[i], c, sizeof c));
  }
  char small[5];
  EXPECT_STREQ(" 1 0", lib_logtime_at(small, sizeof small, 0));  // cut, not overrun
  // Exactly enough for the 11 characters and the terminating zero.
  char arr[12];
  EXPECT_EQ(11u, strlen(lib_logtime(arr)));
}

TEST(Stamps, OtherStampsHaveTheirLayouts) {
  Zone z("UTC");
  char buf[LIB_DATE_BUF];
  // These stamps show the current time, so only lengths and fixed separators can be checked. The
  // text is copied into s before buf is used again.
  std::string s = lib_emsg_time(buf, sizeof buf);
  EXPECT_EQ(14u, s.size()) << s;
  EXPECT_EQ('.', s[11]);
  s = lib_emsg_time2(buf, sizeof buf);
  EXPECT_EQ(22u, s.size()) << s;
  EXPECT_EQ('-', s[4]);
  s = lib_strdate(buf, sizeof buf);
  // This stamp writes the UTC offset without a sign, unlike the +0000 of the mail zone.
  EXPECT_EQ(" 0000", s.substr(s.size() - 5)) << s;
  s = lib_from_time(buf, sizeof buf);
  EXPECT_EQ(24u, s.size()) << s;
  EXPECT_STREQ("20200701120000", lib_ftp_time(1593604800));
}

TEST(Texts, HmsAndIntervals) {
  char buf[64];
  EXPECT_STREQ("01:02:05", vlc::hms(buf, sizeof buf, 3725));
  EXPECT_STREQ("00:00:00", vlc::hms(buf, sizeof buf, 0));
  // Padded to eight characters, the width of hh:mm:ss, so columns stay aligned.
  EXPECT_STREQ("(now)   ", vlc::hms(buf, sizeof buf, -1));
  EXPECT_STREQ("100000:00:00", vlc::hms(buf, sizeof buf, 100000LL * 3600));
  // 100000 hours is still written out, while 100001 hours gives dashes.
  EXPECT_STREQ("--:--:--", vlc::hms(buf, sizeof buf, 100001LL * 3600));
  struct Row {
    int64_t s;
    // Chooses how readily larger units are used: 3600 seconds is "1 hour" with 1 but "60 minutes"
    // with 0. Inexact results are rounded, so 331 seconds, about 5.5 minutes, gives "6 minutes".
    int exact;
    const char *want;
  } rows[] = {
      {0, 0, "0 minutes"},        {1, 1, "1 second"},          {90, 0, "90 seconds"},
      {90, 1, "90 seconds"},      {120, 1, "2 minutes"},       {299, 0, "299 seconds"},
      {300, 0, "5 minutes"},      {331, 0, "6 minutes"},       {60, 1, "1 minute"},
      {3600, 1, "1 hour"},        {3600, 0, "60 minutes"},     {7200, 1, "2 hours"},
      {86400, 1, "1 day"},        {86400 * 2, 0, "2 days"},    {3600 * 50, 0, "50 hours"},
      {86400 * 7, 1, "1 week"},   {86400 * 14, 0, "2 weeks"},  {86400 * 90, 0, "3 months"},
      {86400 * 365, 0, "1 year"}, {86400 * 1200, 0, "3 years"},
  };
  for (const Row &r : rows)
    EXPECT_STREQ(r.want, lib_time_interval(r.s, buf, sizeof buf, r.exact)) << r.s << " " << r.exact;
  struct PRow {
    const char *t;
    // Seconds. "mo" is a month of 30 days while "m" is minutes, letter case does not matter, and a
    // bare number is seconds. "100 y" would be 3153600000, too large for an int, and is held at
    // 2147483646.
    int want;
  } prows[] = {
      {"2 h", 7200},         {"1 mo", 30 * 86400},   {"1 MO", 30 * 86400}, {"1 Y", 365 * 86400},
      {"3m", 180},           {"5", 5},               {"2 d", 172800},      {"1w", 604800},
      {"100 y", 2147483646}, {"", 0},
  };
  for (const PRow &r : prows) EXPECT_EQ(r.want, lib_time_interval_parse(r.t)) << r.t;
}

TEST(Texts, DisplayFormats) {
  Zone z("UTC");
  char buf[LIB_DATE_BUF];
  EXPECT_STREQ("Wednesday, 01 July 2020 at 12:00 pm",
               lib_nice_display_format_datetime(buf, sizeof buf, 1593604800));
  EXPECT_STREQ("Saturday, 01 Febuary 2020 at 12:30 am",
               lib_nice_display_format_datetime(buf, sizeof buf, 1580517000));
  // Time 0 stands for no date and gives an empty text, not 1 January 1970.
  EXPECT_STREQ("", lib_nice_display_format_datetime(buf, sizeof buf, 0));
  // The last argument selects the order: 1 puts the day first, 0 the month.
  EXPECT_STREQ("1/7/2020 01:05 pm", lib_nice_display_format_datetime2(buf, sizeof buf, 1593608700, 1));
  EXPECT_STREQ("7/1/2020 01:05 pm", lib_nice_display_format_datetime2(buf, sizeof buf, 1593608700, 0));
  EXPECT_STREQ("", lib_nice_display_format_datetime2(buf, sizeof buf, 0, 1));
  EXPECT_STREQ("Wednesday, 01 July 2020", lib_nice_display_format_date(buf, sizeof buf, 1593604800));
  // 1593647999 is 23:59:59; the seconds are dropped, not rounded up to midnight.
  EXPECT_STREQ("11:59 pm", lib_nice_display_format_time(buf, sizeof buf, 1593647999));
  EXPECT_STREQ("Jul  1  2020", lib_file_date(buf, sizeof buf, 1593604800));
  EXPECT_STREQ("12:00", lib_time(buf, sizeof buf, 1593604800));
  EXPECT_STREQ("Febuary", lib_month_name_full(1));
  EXPECT_STREQ("Dec", lib_month_name(11));
  // Months count from 0 to 11 and weekdays from 0 to 6, as in struct tm; an index outside gives a
  // null pointer, not a text.
  EXPECT_EQ(nullptr, lib_month_name(12));
  EXPECT_EQ(nullptr, lib_weekday_name(-1));
  EXPECT_STREQ("Saturday", lib_weekday_name(6));
  struct HRow {
    int h;
    const char *want;
  } hrows[] = {{0, "12 am"}, {24, "12 am"}, {12, "12 pm"}, {13, "1 pm"}, {23, "11 pm"}, {1, "1 am"}};
  for (const HRow &r : hrows) EXPECT_STREQ(r.want, lib_hour_name(r.h, buf, sizeof buf));
  // Hour 24 is accepted as another midnight, so 25 is the first hour refused.
  EXPECT_EQ(nullptr, lib_hour_name(25, buf, sizeof buf));
  EXPECT_STREQ(":00", lib_minute_name(0, buf, sizeof buf));
  EXPECT_STREQ(":07", lib_minute_name(7, buf, sizeof buf));
  EXPECT_STREQ(":42", lib_minute_name(42, buf, sizeof buf));
  EXPECT_EQ(nullptr, lib_minute_name(60, buf, sizeof buf));
  EXPECT_STREQ("UTC", timezone_name(buf, sizeof buf));
  char tiny[4];
  // A buffer too small for the build time gives an empty text, where lib_logtime_at would cut its
  // text to fit.
  EXPECT_STREQ("", vlc::buildtime(tiny, sizeof tiny));
  EXPECT_GT(strlen(vlc::buildtime(buf, sizeof buf)), 10u);
}

TEST(Texts, MonthsAndDayDates) {
  struct Row {
    const char *t;
    // Counted from 0, so the number "3" gives 2. An unknown text gives 0 as well, the same result
    // as January.
    int want;
  } rows[] = {{"Jan", 0}, {"feb", 1}, {"DECEMBER", 11}, {"3", 2}, {"12x", 11}, {"xyz", 0}, {"", 0}};
  for (const Row &r : rows) EXPECT_EQ(r.want, lib_month_find(r.t)) << r.t;
  Zone z("UTC");
  // Midnight UTC at the start of 5 March 2020; the day comes first, whether the month is a name or
  // a number.
  EXPECT_EQ(1583366400, lib_date_get("5/Mar/2020"));
  EXPECT_EQ(1583366400, lib_date_get("5/3/2020"));
  // A year of two digits: 99 is read as 1999.
  EXPECT_EQ(920592000, lib_date_get("5/3/99"));
  EXPECT_EQ(0, lib_date_get("5 Mar 2020"));
  EXPECT_EQ(0, lib_date_get("5/13/2020"));
}

namespace {
// The raw time behind raw_ms. It is a global because the clock source is a plain function without
// an argument to carry state.
int64_t g_raw = 0;
int64_t raw_ms(void) { return g_raw; }
}  // namespace

// The millisecond clock is 32 bits: elapsed times are taken as uint32_t
// differences and stay right across 2^31 and 2^32.
TEST(Clocks, MillisecondClockWrapsCleanly) {
  g_raw = 5000000;
  lib_msec_set_source(raw_ms);
  // This first reading fixes the base, so from here on the clock shows g_raw - 5000000 + 86400000.
  EXPECT_EQ(86400000u, lib_msec_now());  // one day before the first call
  for (uint64_t edge : {1ULL << 31, 1ULL << 32}) {
    // Solves that relation for a reading of edge - 5, five milliseconds before the clock reaches
    // 2^31 or wraps at 2^32.
    g_raw = 5000000 + (int64_t)edge - 86400000 - 5;
    uint32_t before = lib_msec_now();
    EXPECT_EQ((uint32_t)(edge - 5), before);
    g_raw += 10;
    uint32_t after = lib_msec_now();
    EXPECT_EQ(10u, (uint32_t)(after - before));
    // The difference is widened only after the 32-bit subtraction. At 2^32 the readings are
    // 4294967291 and 5; subtracted as 64-bit numbers they would give -4294967286, not 10.
    EXPECT_EQ(10, (int64_t)(uint32_t)(after - before));
  }
  // Returns to the real clock. With raw_ms still in place the reading would stand still for the
  // rest of the process.
  lib_msec_set_source(nullptr);
  uint32_t a = lib_msec_now();
  lib_msleep(2);
  // The bound is loose because a busy machine may sleep far longer than 2 ms. A clock going
  // backwards still fails, as the unsigned difference becomes huge.
  EXPECT_LE((uint32_t)(lib_msec_now() - a), 60000u);
  EXPECT_EQ(123, lib_gmt_to_local(123));
  EXPECT_EQ(123, lib_local_to_gmt(123));
}
