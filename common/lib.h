// The common library's text toolkit: bounded copies and appends, tokenizers
// that cut a caller's text in place, case-insensitive comparison, line
// iteration, small hashes and numbers written as short texts.
//
// Size conventions: a "len" argument is the number of characters allowed
// (ncpy and ncat write a NUL at dest[len], so the buffer holds len + 1
// bytes); a "size" argument is the buffer size in bytes (at most size - 1
// characters are written). Use the array forms (ncpy(buf, src),
// ncat(buf, src), lprintf(buf, fmt, ...)) wherever the buffer is an array:
// they take the limit from the array itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib_report.h"
#include "lprintf.h"

// ---- copying ---------------------------------------------------------------

// Copies at most len characters and writes a NUL after them and at
// dest[len]. A null source is reported and aborts the process.
char *ncpy(char *dest, const char *src, int len);
// As ncpy; long texts go in one block copy.
char *ncpy_fast(char *dest, const char *src, int len);
// As ncpy; a null source counts as empty.
char *ncpy_nullok(char *dest, const char *src, int len);
// Appends while the whole text stays at most size characters; NUL at
// dest[size] (so the buffer holds size + 1 bytes, as for ncpy).
char *ncat(char *dest, const char *src, int size);
// Appends at most size - strlen(dest) - 1 characters (size = buffer bytes).
char *nstrcat(char *dest, const char *src, int size);

template <size_t N>
inline char *ncpy(char (&dest)[N], const char *src) {
  static_assert(N >= 1, "empty buffer");
  return ncpy(dest, src, (int)N - 1);
}
template <size_t N>
inline char *ncpy_fast(char (&dest)[N], const char *src) {
  return ncpy_fast(dest, src, (int)N - 1);
}
template <size_t N>
inline char *ncpy_nullok(char (&dest)[N], const char *src) {
  return ncpy_nullok(dest, src, (int)N - 1);
}
template <size_t N>
inline char *ncat(char (&dest)[N], const char *src) {
  return ncat(dest, src, (int)N - 1);
}
template <size_t N>
inline char *nstrcat(char (&dest)[N], const char *src) {
  return nstrcat(dest, src, (int)N);
}

// Grows the heap text *text (may be null) and appends add; 1, 0 when out of
// memory (the old text stays).
int str_vappend(char **text, const char *add);
// Free the slot's old text and store a heap copy of text (null stays null).
char *lib_strdup(char **slot, const char *text);

// Copy only when [dest, dest + n) lies inside [start, start + size);
// otherwise the error hook gets the failure and the process aborts.
void *safe_memcpy_real(void *dest, const void *src, int n, const void *start, int size,
                       const char *file, int line);
void *safe_memmove_real(void *dest, const void *src, int n, const void *start, int size,
                        const char *file, int line);
#define safe_memcpy(d, s, n, start, size) safe_memcpy_real(d, s, n, start, size, __FILE__, __LINE__)
#define safe_memmove(d, s, n, start, size) \
  safe_memmove_real(d, s, n, start, size, __FILE__, __LINE__)

const char *lib_nullok(const char *s);
const char *lib_not_null(const char *s);

// Short generic names live in a namespace of their own.
namespace vlc {
char *assign(char **slot, const char *text);
template <class T>
inline void if_free(T **slot) {
  if (slot && *slot) {
    free((void *)*slot);
    *slot = nullptr;
  }
}
const char *nullok(const char *s);
int nulloki(const int *p);
// "%d" of n into buf (size bytes).
char *int_to_str(int n, char *buf, int size);
// The system's text for an error number.
char *system_error(int code, char *buf, int size);
extern const unsigned char charmap[256];
}  // namespace vlc

// ---- case, comparison, search ------------------------------------------------

int strcmpnc(const char *a, const char *b);
int strncmpnc(const char *a, const char *b, int n);
char *strstrnc(const char *hay, const char *needle);
// 0 when a begins with b (strncmp style); an empty b never matches.
int strncmp_strlen(const char *a, const char *b);
int strnicmp_strlen(const char *a, const char *b);
int lib_starts_with(const char *text, const char *start);
int lib_starts_with_nc(const char *text, const char *start);
int lib_ends_with(const char *text, const char *end);
int lib_ends_with_nc(const char *text, const char *end);
char *mystrupr(char *s);
char *strupr(char *s);
char *mystrlwr(char *s);
char *strlwr(char *s);
int lib_has_upper(const char *s);
// Returns the text at *cursor, cut at the first c; *cursor moves past it
// (null when c is not there). Null when *cursor is null.
char *strfind(char **cursor, int c);
char *strchr_last(const char *s, int c);
int lib_min(int a, int b);
int qsort_strcmp(const void *a, const void *b);    // elements are char *
int qsort_strcmpnc(const void *a, const void *b);  // elements are char *
int qsort_int(const void *a, const void *b);       // elements are int

// ---- tokens and words (cut the caller's text in place) -----------------------

char *mystrtok(char *text, const char *seps, char **cursor);
// The split functions return the item count; items[count] is null, so the
// array must hold max entries.
int token_split(char *text, char **items, const char *seps, int max);
int token_split2(char *text, char **items, char sep, int max);
int quoted_token_split(char *text, char **items, const char *seps, int max);
int quoted_token_split_rm_quot(char *text, char **items, const char *seps, int max);
int quoted_token_split2_rm_quot(char *text, char **items, const char *seps, int max);
int lib_token_comma(char *text, char **items, int max);
int token_quote(char *text, char **items, int max);
// The n-th word (1-based) of text into dest (size bytes, cut to fit).
char *lib_get_word(char *dest, int size, const char *text, int n);
// The text after the n-th blank into dest (size bytes, cut to fit).
char *lib_get_rest(char *dest, int size, const char *text, int n);
template <size_t N>
inline char *lib_get_word(char (&dest)[N], const char *text, int n) {
  return lib_get_word(dest, (int)N, text, n);
}
template <size_t N>
inline char *lib_get_rest(char (&dest)[N], const char *text, int n) {
  return lib_get_rest(dest, (int)N, text, n);
}
// Copy from *cursor up to a stop (not included) into dest (size bytes, cut
// to fit); the cursor moves past the stop (or onto the end). Return the
// number of characters copied.
int lib_copy_upto(const char **cursor, char stop, char *dest, int size);
int lib_copy_upto_any(const char **cursor, const char *stops, char *dest, int size);
int lib_copy_upto_str(const char **cursor, const char *stop, char *dest, int size);
void lib_skip_any(const char **cursor, const char *set);

// ---- trimming and cleaning ---------------------------------------------------

char *strtrm(char *s);  // trailing white space cut; returns past leading
char *lib_trim_spaces(char *s);
char *lib_trim_qspaces(char *s);
char *lib_etrim(char *s);
char *strip_eol(char *s);
char *lib_strip_crlf(char *s);
char *lib_strip_quotes(char *s);
// A quoted value, or the value up to a blank, ';', ',' or LF, into dest.
char *lib_get_quote(const char *text, char *dest, int size);
char *lib_pad_right(char *s, int width, int size);
// Replace every from by to inside s (size bytes); returns the count.
int lib_var_replace(char *s, const char *from, const char *to, int size);
int lib_replace(char *s, const char *from, const char *to, int size);

// ---- line iteration ----------------------------------------------------------

struct str_lines {
  char *buf;   // caller's buffer
  int length;  // bytes in it
  int pos;     // start of the next line
  int cut;     // index of a byte cut to NUL (-1 = none)
  char cutc;   // its old value
  int cut2;    // index of a CR cut to NUL before that LF (-1 = none)
  char *copy;  // heap copy handed out when a line cannot be cut in place
  int copycap;
};
void str_lines_start(str_lines *r, char *buffer, int length);
char *str_lines_next(str_lines *r);
char *str_lines_next_crlf(str_lines *r);
// Pieces up to and including LF, at most 5000 bytes; nothing is changed.
// The piece is not NUL-terminated: its length goes to *len.
char *str_lines_next_bin(str_lines *r, int *len);
char *str_lines_next_any(str_lines *r);
char *str_lines_rest(str_lines *r, int *len);
void str_lines_end(str_lines *r);

// ---- hashes ------------------------------------------------------------------

int lib_str_hash(const char *text, int n);
int lib_int_hash(int value, int n);
int lib_str_hash_old(const char *text, int n);
int lib_ncrc32(const char *text, int n);

// ---- number texts (buffers of at least LIB_NUM_BUF bytes) ---------------------

#define LIB_NUM_BUF 40
char *lib_itoa(char *buf, int64_t n);
char *lib_ftoa(char *buf, double bytes);
char *nice_num(int64_t n, char *buf);
char *lib_comma(int64_t n, char *buf, int size);
char *lib_comma_real(int64_t n, char sep, char *buf, int size);
char *comma_number(char *text, int size);
char *lib_bytes_string(int64_t n, char *buf, int size);
char *lib_bytes_string2(int64_t n, char *buf, int size);
char *lib_double_string(double n, char *buf, int size);
int64_t lib_bytes_parse(const char *text);
int64_t nice_atoi(const char *text);
int64_t nice_atoi_mb(const char *text);
double nice_atof(const char *text);

#include "lib_file.h"
#include "lib_list.h"
#include "lib_time.h"
#include "lib_text.h"
#include "lib_console.h"
