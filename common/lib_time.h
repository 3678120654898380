// Dates and time texts: HTTP and mail dates, English display formats,
// intervals in words, sleeps and millisecond clocks. Every conversion uses
// the thread-safe system calls, and the names come from the library's own
// tables (never from the locale).
#pragma once

#include <cstdint>
#include <ctime>

#define LIB_DATE_BUF 64  // enough for every date text below

namespace vlc {
extern const char *const months[12];
extern const char *const months_full[12];
extern const char *const xdays[7];
extern const char *const sdays[7];
// "%02d:%02d:%02d"; "(now)   " for a negative value; "--:--:--" from
// 100001 hours on.
char *hms(char *buf, int size, int64_t seconds);
// Milliseconds since the first call.
uint32_t GetTickCount(void);
// Build date and time of the library ("%s %s"); empty when too small.
char *buildtime(char *buf, int size);
}  // namespace vlc

// Thread-safe conversions; 1 converted, 0 not (tm zeroed).
int safe_localtime(time_t t, struct tm *out);
int safe_gmtime(time_t t, struct tm *out);
// ctime layout "Www Mmm dd hh:mm:ss yyyy\n" from the library's tables.
char *safe_ctime(time_t t, char *buf, int size);
char *safe_asctime(const struct tm *tm, char *buf, int size);

// ---- HTTP dates (GMT) ----------------------------------------------------------
char *lib_web_date_at(char *buf, int size, time_t t);
char *lib_web_date2(time_t t, char *buf, int size);
char *lib_web_date(char *buf, int size);
// The fields of an RFC 1123 date at their fixed positions, taken as UTC
// (0 for a text too short to hold them).
time_t web_date_get(const char *text);
// 0 unless the text is a full RFC 1123 date ending in "GMT"; else its time.
time_t web_date_get_correct(const char *text);
// Local offset east of UTC in seconds at time t.
int lib_gmt_offset_at(time_t t);
int lib_month_find(const char *text);
// "%d%02d%02d%02d%02d%02d" in GMT, into a buffer of the calling thread.
const char *lib_ftp_time(time_t t);
time_t lib_date_get(const char *text);

// ---- mail and log stamps --------------------------------------------------------
char *lib_mail_time(char *buf, int size, time_t t);
const char *lib_mail_timezone(const char *zone);
// The fixed zone text when set, else "+hhmm" east of UTC now.
const char *lib_mail_timezone_get(void);
int lib_timezone(void);
int lib_timezone_raw(void);
int lib_timezone_fix(void);
void lib_tzinit(void);
void lib_tz_set(void);
char *lib_strdate(char *buf, int size);
char *lib_from_time(char *buf, int size);
// 11 characters of the ctime text from the day of the month ("dd hh:mm:ss").
char *lib_logtime(char *buf, int size);
char *lib_logtime_at(char *buf, int size, time_t t);
template <unsigned long N>
inline char *lib_logtime(char (&buf)[N]) {
  static_assert(N >= 12, "buffer too small");
  return lib_logtime(buf, (int)N);
}
char *lib_emsg_time(char *buf, int size);
char *lib_emsg_time2(char *buf, int size);

// ---- display texts --------------------------------------------------------------
char *lib_nice_display_format_datetime(char *buf, int size, time_t t);
char *lib_nice_display_format_datetime2(char *buf, int size, time_t t, int day_first);
char *lib_nice_display_format_date(char *buf, int size, time_t t);
char *lib_nice_display_format_time(char *buf, int size, time_t t);
char *lib_file_date(char *buf, int size, time_t t);
char *lib_time(char *buf, int size, time_t t);
char *lib_hourmin(char *buf, int size);
int lib_mday(void);
int lib_month(void);
int lib_year(void);
const char *lib_month_name(int m);
const char *lib_month_name_full(int m);
const char *lib_weekday_name(int d);
char *lib_hour_name(int h, char *buf, int size);
char *lib_minute_name(int m, char *buf, int size);
char *timezone_name(char *buf, int size);
char *timezone_name_short(char *buf, int size);

// ---- intervals ------------------------------------------------------------------
char *lib_time_interval(int64_t seconds, char *buf, int size, int exact);
int lib_time_interval_parse(const char *text);

// ---- clocks and sleeps ----------------------------------------------------------
void lib_usleep(int64_t usec);
void lib_msleep(int64_t msec);
// The monotonic clock in milliseconds, for deadlines.
int64_t lib_mono_msec(void);
// Milliseconds since one day before the first call. The value wraps at
// 2^32: take differences as uint32_t(after - before).
uint32_t lib_msec_now(void);
// Tests install a fake raw millisecond source; null restores the system's.
// Either way the next lib_msec_now fixes a new base.
void lib_msec_set_source(int64_t (*raw_msec)(void));
time_t lib_gmt_to_local(time_t t);
time_t lib_local_to_gmt(time_t t);
