// Dates and time texts. Names come from the tables below, never from the
// locale, and every conversion is a thread-safe one.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "lib.h"

namespace vlc {
const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const months_full[12] = {"January",   "Febuary", "March",    "April",
                                     "May",       "June",    "July",     "August",
                                     "September", "October", "November", "December"};
// Indexed by tm_wday, so Sunday must stay first, here and in sdays.
const char *const xdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                              "Thursday", "Friday", "Saturday"};
const char *const sdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace vlc

using vlc::months;
using vlc::months_full;
using vlc::sdays;
using vlc::xdays;

static const char BAD_TIME[] = "Bad Time    ";

// Checks just the two fields that index the name tables; the others are only printed as numbers.
static int tm_ok(const struct tm *tm) {
  return tm->tm_mon >= 0 && tm->tm_mon < 12 && tm->tm_wday >= 0 && tm->tm_wday < 7;
}

// Returns 1 on success. On failure it returns 0 and out is zeroed, so a caller that ignores the
// result still reads defined values.
int safe_localtime(time_t t, struct tm *out) {
  if (!out) return 0;
  if (!localtime_r(&t, out) || !tm_ok(out)) {
    memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}

int safe_gmtime(time_t t, struct tm *out) {
  if (!out) return 0;
  if (!gmtime_r(&t, out) || !tm_ok(out)) {
    memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}

// The day is padded to a fixed width, giving "Sun Nov  6 08:49:37 1994" and a newline.
// lib_logtime_at cuts its stamp out of this text by position, so the columns must not move.
char *safe_asctime(const struct tm *tm, char *buf, int size) {
  if (!buf || size < 1) return buf;
  if (!tm || !tm_ok(tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  lprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", sdays[tm->tm_wday], months[tm->tm_mon],
          tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_year + 1900);
  return buf;
}

char *safe_ctime(time_t t, char *buf, int size) {
  struct tm tm;
  if (!safe_localtime(t, &tm)) {
    if (buf && size > 0) ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  return safe_asctime(&tm, buf, size);
}

// ---- HTTP dates --------------------------------------------------------------

char *lib_web_date_at(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  struct tm tm;
  // The text ends in a literal GMT, so the fields must come from the UTC conversion and not the
  // local one.
  if (!safe_gmtime(t, &tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  lprintf(buf, size, "%.3s, %02d %.500s %d %02d:%02d:%02d GMT", sdays[tm.tm_wday], tm.tm_mday,
          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

char *lib_web_date2(time_t t, char *buf, int size) { return lib_web_date_at(buf, size, t); }
char *lib_web_date(char *buf, int size) { return lib_web_date_at(buf, size, time(nullptr)); }

// Reads up to maxd digits at p (which lies inside the text).
static int digits_at(const char *p, int maxd) {
  int v = 0;
  // Stops at the first non-digit, so "8:" gives 8 and a leading space gives 0. No caller asks for
  // more than 4 digits, which keeps v small.
  for (int i = 0; i < maxd && p[i] >= '0' && p[i] <= '9'; i++) v = v * 10 + (p[i] - '0');
  return v;
}

// Needs 25 characters because the last field read, the seconds, takes offsets 23 and 24. A result
// of 0 stands for failure as well as for the epoch itself.
time_t web_date_get(const char *text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the fields stand at fixed positions.
  // They are a UTC time, whatever the local zone.
  if (!text || strnlen(text, 25) < 25) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = digits_at(text + 5, 2);
  tm.tm_mon = lib_month_find(text + 8);
  // struct tm counts years from 1900, so "1994" is stored as 94.
  tm.tm_year = digits_at(text + 12, 4) - 1900;
  tm.tm_hour = digits_at(text + 17, 2);
  tm.tm_min = digits_at(text + 20, 2);
  tm.tm_sec = digits_at(text + 23, 2);
  time_t t = timegm(&tm);
  return t == (time_t)-1 ? 0 : t;
}

static int isdig(char c) { return c >= '0' && c <= '9'; }

// The stricter entry: it wants the full 29 characters, a digit at the start of each numeric field
// and GMT at offset 26, then leaves the conversion to web_date_get. The length test comes first so
// that the fixed offsets below stay inside the text.
time_t web_date_get_correct(const char *text) {
  if (!text || strnlen(text, 29) < 29) return 0;
  if (!isdig(text[5]) || !isdig(text[12]) || !isdig(text[17]) || !isdig(text[20]) ||
      !isdig(text[23]))
    return 0;
  if (strncmp(text + 26, "GMT", 3) != 0) return 0;
  return web_date_get(text);
}

// Seconds east of UTC at the moment t, with any summer time then in force. In a zone one hour
// ahead, t = 0 breaks down to 01:00, which reads back as 3600, so the result is 3600. Returns 0 if
// t cannot be converted.
int lib_gmt_offset_at(time_t t) {
  struct tm lt;
  if (!safe_localtime(t, &lt)) return 0;
  // The local broken-down time read back as if it were UTC, minus the time.
  time_t back = timegm(&lt);
  return (int)(back - t);
}

// Returns a month index from a number or a name: "11" and "November" both give 10. A number is not
// range checked, so "0" gives -1 and "13" gives 12, and a caller that accepts numbers must check.
// Null or an unknown name gives 0, the same as January.
int lib_month_find(const char *text) {
  if (!text) return 0;
  if (isdig(text[0])) return atoi(text) - 1;
  for (int i = 0; i < 12; i++)
    if (strncmpnc(text, months[i], 3) == 0) return i;
  return 0;
}

const char *lib_ftp_time(time_t t) {
  // One buffer per thread: two threads may ask at once.
  static thread_local char buf[40];
  struct tm tm;
  if (!safe_gmtime(t, &tm)) return BAD_TIME;
  lprintf(buf, "%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads day/month/year, with the month as a number or a name, and returns local midnight of that
// day. Null, a missing slash or an out-of-range day or month gives 0.
time_t lib_date_get(const char *text) {
  if (!text) return 0;
  const char *s1 = strchr(text, '/');
  const char *s2 = s1 ? strchr(s1 + 1, '/') : nullptr;
  if (!s2) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = atoi(text);
  tm.tm_mon = lib_month_find(s1 + 1);
  int y = atoi(s2 + 1);
  // A year above 200 is taken as a full year, a smaller one as already counted from 1900: "1994"
  // and "94" both store 94.
  tm.tm_year = y > 200 ? y - 1900 : y;
  // A negative value makes mktime work out for itself whether summer time applies on that date.
  tm.tm_isdst = -1;
  // Tested before mktime, which would not reject such values but carry them over, turning day 32
  // into a day of the next month.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return 0;
  time_t t = mktime(&tm);
  return t == (time_t)-1 ? 0 : t;
}

// ---- mail and log stamps -----------------------------------------------------

static pthread_mutex_t g_zone_lock = PTHREAD_MUTEX_INITIALIZER;
// Zone text for mail dates, guarded by g_zone_lock. While it is empty, mail_zone_at works out the
// offset from the local zone instead.
static char g_zone[101];

// "+hhmm" or "-hhmm" of an offset east of UTC: zones with minutes (India,
// Newfoundland) keep them.
static char *zone_text(int east, char *buf, int size, int plus) {
  // The sign is taken off first so that hours and minutes both divide as positive numbers: 19800
  // gives "+0530" and -12600 gives "-0330". With plus 0, an eastern offset has no sign at all.
  int a = east < 0 ? -east : east;
  lprintf(buf, size, "%s%02d%02d", east < 0 ? "-" : (plus ? "+" : ""), a / 3600, a % 3600 / 60);
  return buf;
}

// The fixed zone is copied while the lock is held, so a concurrent lib_mail_timezone cannot change
// it halfway. The offset needs no shared text and is worked out after the unlock.
static char *mail_zone_at(time_t t, char *buf, int size) {
  pthread_mutex_lock(&g_zone_lock);
  int fixed = g_zone[0] != 0;
  if (fixed) ncpy(buf, g_zone, size - 1);
  pthread_mutex_unlock(&g_zone_lock);
  if (!fixed) zone_text(lib_gmt_offset_at(t), buf, size, 1);
  return buf;
}

// Stores the zone, then returns the text now in force. The lock is released first because
// lib_mail_timezone_get takes it again through mail_zone_at.
const char *lib_mail_timezone(const char *zone) {
  pthread_mutex_lock(&g_zone_lock);
  ncpy_nullok(g_zone, zone, 100);
  pthread_mutex_unlock(&g_zone_lock);
  return lib_mail_timezone_get();
}

const char *lib_mail_timezone_get(void) {
  // One buffer per thread; the returned text lasts until that thread's next call.
  static thread_local char buf[120];
  return mail_zone_at(time(nullptr), buf, sizeof buf);
}

char *lib_mail_time(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  struct tm tm;
  if (!safe_localtime(t, &tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  char zone[120];
  // The zone is asked for at t, not at the present moment, so a computed offset for a summer date
  // stays the summer one even when printed in winter.
  lprintf(buf, size, "%s, %02d %s %d %02d:%02d:%02d %s", sdays[tm.tm_wday], tm.tm_mday,
          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
          mail_zone_at(t, zone, sizeof zone));
  return buf;
}

// The sign is turned round: seconds west of UTC, so one hour ahead gives -3600. Summer time now in
// force is included, unlike in lib_timezone_raw.
int lib_timezone(void) { return -lib_gmt_offset_at(time(nullptr)); }

int lib_timezone_raw(void) {
  // tzset fills the global timezone, so it has to run before the read.
  tzset();
  return (int)timezone;
}

int lib_timezone_fix(void) { return lib_timezone(); }
void lib_tzinit(void) { tzset(); }
void lib_tz_set(void) { tzset(); }

char *lib_strdate(char *buf, int size) {
  if (!buf || size < 1) return buf;
  time_t t = time(nullptr);
  struct tm tm;
  if (!safe_localtime(t, &tm)) {
    ncpy(buf, "LOCALTIMEnull", size - 1);
    return buf;
  }
  char zone[32];
  // The last argument leaves out the plus sign: one hour ahead prints as "0100", one hour behind
  // as "-0100".
  zone_text(lib_gmt_offset_at(t), zone, sizeof zone, 0);
  lprintf(buf, size, "%d %s %02d %02d:%02d:%02d %s", tm.tm_mday, months[tm.tm_mon],
          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

// Looks like safe_asctime's text, but the day is padded with a zero and there is no newline.
char *lib_from_time(char *buf, int size) {
  if (!buf || size < 1) return buf;
  struct tm tm;
  if (!safe_localtime(time(nullptr), &tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  lprintf(buf, size, "%s %s %02d %02d:%02d:%02d %d", sdays[tm.tm_wday], months[tm.tm_mon],
          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

char *lib_logtime_at(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  struct tm tm;
  if (!safe_localtime(t, &tm)) {
    // Uses the same offset and length limit as the normal case below, so the failure text is as
    // wide as a real stamp.
    ncpy(buf, "badtimebadtimebadtime" + 8, size - 1 < 11 ? size - 1 : 11);
    return buf;
  }
  char c[64];
  safe_asctime(&tm, c, sizeof c);
  // Skips the weekday and month, then takes 11 characters: day, space and time, as in " 6
  // 08:49:37". The year and the newline stay behind.
  ncpy(buf, c + 8, size - 1 < 11 ? size - 1 : 11);
  return buf;
}

char *lib_logtime(char *buf, int size) { return lib_logtime_at(buf, size, time(nullptr)); }

char *lib_emsg_time(char *buf, int size) {
  if (!buf || size < 1) return buf;
  struct timespec ts;
  // Seconds and fraction come from one clock reading, so they belong together. Dividing the
  // nanoseconds by 10000000 gives hundredths, 0 to 99.
  clock_gettime(CLOCK_REALTIME, &ts);
  char stamp[16];
  lib_logtime_at(stamp, sizeof stamp, ts.tv_sec);
  lprintf(buf, size, "%s.%.02d", stamp, (int)(ts.tv_nsec / 10000000));
  return buf;
}

// Like lib_emsg_time, but with the full date, largest unit first, so texts with four-digit years
// sort in time order.
char *lib_emsg_time2(char *buf, int size) {
  if (!buf || size < 1) return buf;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  if (!safe_localtime(ts.tv_sec, &tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  lprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%.02d", tm.tm_year + 1900, tm.tm_mon + 1,
          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 10000000));
  return buf;
}

namespace vlc {
// Hours are not carried into days: 90061 seconds gives "25:01:01". The substitute texts for a
// negative or very large value are 8 characters wide, like an ordinary hh:mm:ss.
char *hms(char *buf, int size, int64_t seconds) {
  if (!buf || size < 1) return buf;
  if (seconds < 0)
    ncpy(buf, "(now)   ", size - 1);
  else if (seconds / 3600 >= 100001)
    ncpy(buf, "--:--:--", size - 1);
  else
    lprintf(buf, size, "%02d:%02d:%02d", (int)(seconds / 3600), (int)(seconds / 60 % 60),
            (int)(seconds % 60));
  return buf;
}
}  // namespace vlc

// ---- display texts -----------------------------------------------------------

static int hour12(int h) { return h % 12 == 0 ? 12 : h % 12; }
// Works with hour12: hour 0 shows as 12 am, 12 as 12 pm and 13 as 01 pm.
static const char *ampm(int h) { return h < 12 ? "am" : "pm"; }

char *lib_nice_display_format_datetime(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  struct tm tm;
  // A time of 0 counts as not set and leaves the text empty, which fits the parsers above that
  // return 0 on failure.
  if (t == 0 || !safe_localtime(t, &tm)) return buf;
  lprintf(buf, size, "%s, %02d %s %d at %02d:%02d %s", xdays[tm.tm_wday], tm.tm_mday,
          months_full[tm.tm_mon], tm.tm_year + 1900, hour12(tm.tm_hour), tm.tm_min,
          ampm(tm.tm_hour));
  return buf;
}

char *lib_nice_display_format_datetime2(char *buf, int size, time_t t, int day_first) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  struct tm tm;
  if (t == 0 || !safe_localtime(t, &tm)) return buf;
  // For 6 November the text starts "6/11/" with day_first and "11/6/" without.
  int a = day_first ? tm.tm_mday : tm.tm_mon + 1;
  int b = day_first ? tm.tm_mon + 1 : tm.tm_mday;
  lprintf(buf, size, "%d/%d/%d %02d:%02d %s", a, b, tm.tm_year + 1900, hour12(tm.tm_hour),
          tm.tm_min, ampm(tm.tm_hour));
  return buf;
}

// Unlike the two date-and-time forms, this one does not treat 0 as unset and prints the day of the
// epoch.
char *lib_nice_display_format_date(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  struct tm tm;
  if (!safe_localtime(t, &tm)) return buf;
  lprintf(buf, size, "%s, %02d %s %d", xdays[tm.tm_wday], tm.tm_mday, months_full[tm.tm_mon],
          tm.tm_year + 1900);
  return buf;
}

char *lib_nice_display_format_time(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  struct tm tm;
  if (!safe_localtime(t, &tm)) return buf;
  lprintf(buf, size, "%02d:%02d %s", hour12(tm.tm_hour), tm.tm_min, ampm(tm.tm_hour));
  return buf;
}

char *lib_file_date(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  struct tm tm, now;
  if (!safe_localtime(t, &tm) || !safe_localtime(time(nullptr), &now)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  if (tm.tm_year == now.tm_year)
    lprintf(buf, size, "%.500s %2d %2d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  else
    lprintf(buf, size, "%.500s %2d  %4d", months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

char *lib_time(char *buf, int size, time_t t) {
  if (!buf || size < 1) return buf;
  struct tm tm;
  if (!safe_localtime(t, &tm)) {
    ncpy(buf, BAD_TIME, size - 1);
    return buf;
  }
  lprintf(buf, size, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

char *lib_hourmin(char *buf, int size) { return lib_time(buf, size, time(nullptr)); }

// The result of safe_localtime can be ignored because a failure zeroes tm; the three getters below
// then give 0, 0 and 1900.
static struct tm now_tm(void) {
  struct tm tm;
  safe_localtime(time(nullptr), &tm);
  return tm;
}
int lib_mday(void) { return now_tm().tm_mday; }
// Counts from 0, as lib_month_name expects, while lib_year gives the full year.
int lib_month(void) { return now_tm().tm_mon; }
int lib_year(void) { return now_tm().tm_year + 1900; }

// These three lookups return null for an index outside their table, so check before printing.
const char *lib_month_name(int m) { return m >= 0 && m < 12 ? months[m] : nullptr; }
const char *lib_month_name_full(int m) { return m >= 0 && m < 12 ? months_full[m] : nullptr; }
const char *lib_weekday_name(int d) { return d >= 0 && d < 7 ? xdays[d] : nullptr; }

// Accepts 0 to 24, with both ends meaning midnight. A bad argument returns null rather than buf,
// unlike most formatters here.
char *lib_hour_name(int h, char *buf, int size) {
  if (!buf || size < 1 || h < 0 || h > 24) return nullptr;
  if (h == 0 || h == 24)
    lprintf(buf, size, "12 am");
  else if (h == 12)
    lprintf(buf, size, "12 pm");
  else if (h > 12)
    lprintf(buf, size, "%d pm", h - 12);
  else
    lprintf(buf, size, "%d am", h);
  return buf;
}

// The text carries its own colon, and minutes below 10 get a zero: 5 gives ":05".
char *lib_minute_name(int m, char *buf, int size) {
  if (!buf || size < 1 || m < 0 || m > 59) return nullptr;
  if (m == 0)
    lprintf(buf, size, ":00");
  else if (m < 10)
    lprintf(buf, size, ":0%d", m);
  else
    lprintf(buf, size, ":%d", m);
  return buf;
}

char *timezone_name(char *buf, int size) {
  if (!buf || size < 1) return buf;
  tzset();
  // tzname[0] is the name of standard time, whatever the season; tzset must have filled it first.
  ncpy_nullok(buf, tzname[0], size - 1);
  return buf;
}

// Keeps only the capital letters: "Central European Time" becomes "CET", and a name that is
// already "CET" is unchanged. A name without capitals gives an empty text.
char *timezone_name_short(char *buf, int size) {
  if (!buf || size < 1) return buf;
  char full[100];
  timezone_name(full, sizeof full);
  int w = 0;
  for (const char *p = full; *p && w < size - 1; p++)
    if (*p >= 'A' && *p <= 'Z') buf[w++] = *p;
  buf[w] = 0;
  return buf;
}

namespace vlc {
char *buildtime(char *buf, int size) {
  if (!buf || size < 1) return buf;
  const char *d = __DATE__, *t = __TIME__;
  // All or nothing: date (11), time (8), the space and the terminator need 21 bytes, and a smaller
  // buffer gets an empty text instead of a cut one.
  if ((int)(strlen(d) + strlen(t) + 2) > size)
    buf[0] = 0;
  else
    lprintf(buf, size, "%s %s", d, t);
  return buf;
}
}  // namespace vlc

// ---- intervals ---------------------------------------------------------------

static char *unit_text(char *buf, int size, int64_t n, const char *unit) {
  lprintf(buf, size, "%lld %s%s", (long long)n, unit, n == 1 ? "" : "s");
  return buf;
}

char *lib_time_interval(int64_t s, char *buf, int size, int exact) {
  if (!buf || size < 1) return buf;
  if (s < 1) return ncpy(buf, "0 minutes", size - 1);
  // Exact: the largest unit that divides the value. Otherwise: rounded to a
  // unit that keeps the number readable.
  if (exact ? s % 60 != 0 : s < 300) return unit_text(buf, size, s, "second");
  // Adding 29 rounds to the nearest minute with the half going down: 330 seconds gives 5, 331
  // gives 6. In exact mode s is a multiple of 60 here, so nothing changes.
  int64_t m = (s + 29) / 60;
  if (exact ? m % 60 != 0 : m <= 299) return unit_text(buf, size, m, "minute");
  int64_t h = (m + 29) / 60;
  // Whole days leave the hours even below the limit of 96: 72 hours becomes "3 days", while 73
  // stays "73 hours". The week test below works alike, with 14 days as "2 weeks" and 15 as "15
  // days".
  if (h % 24 != 0 && (exact || h < 96)) return unit_text(buf, size, h, "hour");
  int64_t d = (h + 11) / 24;
  if (d % 7 != 0 && (exact || d < 50)) return unit_text(buf, size, d, "day");
  int64_t w = (d + 3) / 7;
  // Exact mode always ends here at the latest, since months and years are only approximate
  // lengths.
  if (w < 8 || exact) return unit_text(buf, size, w, "week");
  int64_t mo = (d + 14) / 30;
  // Whole years, or anything above 35 months, are shown in years: 360 days gives 12 months and so
  // "1 year", while 400 days stays "13 months".
  if (mo % 12 == 0 || (!exact && mo > 35)) {
    int64_t y = (d + 180) / 365;
    return unit_text(buf, size, y, "year");
  }
  return unit_text(buf, size, mo, "month");
}

int lib_time_interval_parse(const char *text) {
  if (!text) return 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (!end) return 0;
  while (*end == ' ' || *end == '\t') end++;
  long long mult = 1;
  switch (*end) {
    case 'm':
    case 'M':
      mult = (end[1] == 'o' || end[1] == 'O') ? 30LL * 86400 : 60;
      break;
    case 'h':
    case 'H':
      mult = 3600;
      break;
    case 'd':
    case 'D':
      mult = 86400;
      break;
    case 'w':
    case 'W':
      mult = 7LL * 86400;
      break;
    case 'y':
    case 'Y':
      mult = 365LL * 86400;
      break;
    default:
      break;
  }
  const long long cap = 2147483646LL;
  if (v > cap / mult) return (int)cap;
  if (v < -cap / mult) return (int)-cap;
  return (int)(v * mult);
}

// ---- clocks and sleeps -------------------------------------------------------

void lib_usleep(int64_t usec) {
  if (usec <= 0) return;
  struct timespec ts;
  ts.tv_sec = (time_t)(usec / 1000000);
  // The remainder is below one million, so the nanoseconds stay under the 1000000000 that
  // nanosleep requires: 1500000 gives 1 second and 500000000.
  ts.tv_nsec = (long)(usec % 1000000) * 1000;
  // nanosleep writes the time still left back into ts when a signal interrupts it, so the loop
  // sleeps only the rest. Any other error ends the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void lib_msleep(int64_t msec) { lib_usleep(msec * 1000); }

int64_t lib_mono_msec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace vlc {
uint32_t GetTickCount(void) {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static int64_t base = -1;
  int64_t now = lib_mono_msec();
  pthread_mutex_lock(&lock);
  if (base < 0) base = now;
  int64_t b = base;
  pthread_mutex_unlock(&lock);
  return (uint32_t)(now - b);
}
}  // namespace vlc

// Guards the source, the base and the flag together, so a reading is never paired with the base of
// another source.
static pthread_mutex_t g_msec_lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t (*g_msec_src)(void) = nullptr;
static int64_t g_msec_base = 0;
static int g_msec_based = 0;

void lib_msec_set_source(int64_t (*raw_msec)(void)) {
  pthread_mutex_lock(&g_msec_lock);
  g_msec_src = raw_msec;
  // A new source may count from a different origin, so the next lib_msec_now must take a fresh
  // base. A null source goes back to the monotonic clock.
  g_msec_based = 0;
  pthread_mutex_unlock(&g_msec_lock);
}

uint32_t lib_msec_now(void) {
  pthread_mutex_lock(&g_msec_lock);
  int64_t now = g_msec_src ? g_msec_src() : lib_mono_msec();
  if (!g_msec_based) {
    g_msec_base = now - 86400000;  // one day before the first call
    g_msec_based = 1;
  }
  int64_t b = g_msec_base;
  pthread_mutex_unlock(&g_msec_lock);
  return (uint32_t)(now - b);  // wraps at 2^32 by design
}

// A time_t is the same number in every zone; the zone comes in only when safe_localtime breaks it
// down, so both directions return t unchanged.
time_t lib_gmt_to_local(time_t t) { return t; }
time_t lib_local_to_gmt(time_t t) { return t; }
