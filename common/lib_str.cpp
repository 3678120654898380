// Bounded copies, case helpers, tokenizers, trimming, line iteration,
// hashes and number texts.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.h"

// ---- copying ---------------------------------------------------------------

static void null_source_abort(void) {
  // The message goes out before the abort so that the report hook still sees the reason; __LINE__
  // names this helper, not the caller that passed the null.
  lib_emsg("ABORTING DUE TO NULL PARAMTER TO NCPY\n");
  lib_abort_real(LIB_SRC_LIB, __LINE__);
}

// len counts characters, not bytes of the buffer: dest must have len + 1 bytes, because dest[len]
// is cleared even when the text is shorter. With len 5 and "ab" the NULs go to index 2 and index
// 5, and bytes 3 and 4 keep their old content. A negative len acts as 0 and leaves an empty text.
char *ncpy(char *dest, const char *src, int len) {
  // The copy loop reads src unchecked, so this call must not come back. The test precedes the one
  // for dest, so a null src is fatal even when dest is null too.
  if (!src) null_source_abort();
  if (!dest) return dest;
  if (len < 0) len = 0;
  int i = 0;
  for (; i < len && src[i]; i++) dest[i] = src[i];
  dest[i] = 0;
  dest[len] = 0;
  return dest;
}

// Same contract as ncpy, including the len + 1 bytes and the NUL at dest[len], but with a block
// copy, so source and destination must not overlap.
char *ncpy_fast(char *dest, const char *src, int len) {
  if (!src) null_source_abort();
  if (!dest) return dest;
  if (len < 0) len = 0;
  // strnlen never reads past the limit, so a source without a NUL inside
  // len characters is still safe.
  size_t n = strnlen(src, (size_t)len);
  memcpy(dest, src, n);
  dest[n] = 0;
  dest[len] = 0;
  return dest;
}

char *ncpy_nullok(char *dest, const char *src, int len) { return ncpy(dest, src ? src : "", len); }

// size is the index of the last usable byte, as len is in ncpy, so the buffer needs size + 1
// bytes. This differs from nstrcat, where size is the whole buffer; swapping the two calls without
// adjusting size writes one byte too far or loses a character.
char *ncat(char *dest, const char *src, int size) {
  if (!dest || size < 0) return dest;
  if (!src) src = "";
  // The bounded scan copes with a dest that has no NUL in its first size bytes; have is then size,
  // nothing is appended and the NUL at dest[size] ends the text.
  size_t have = strnlen(dest, (size_t)size);
  size_t i = have;
  for (; i < (size_t)size && *src; i++) dest[i] = *src++;
  dest[i] = 0;
  dest[size] = 0;
  return dest;
}

// size is the full buffer size here, so at most size - 1 characters survive. With size 8 and
// "hello" in dest, room is 2 and appending "abc" gives "helloab".
char *nstrcat(char *dest, const char *src, int size) {
  if (!dest || !src || size < 1) return dest;
  size_t have = strnlen(dest, (size_t)size);
  // A full or unterminated dest is only terminated. Leaving here also keeps the subtraction for
  // room from wrapping below zero.
  if (have >= (size_t)size - 1) {
    dest[size - 1] = 0;
    return dest;
  }
  size_t room = (size_t)size - have - 1;
  size_t n = strnlen(src, room);
  memcpy(dest + have, src, n);
  dest[have + n] = 0;
  return dest;
}

// Grows a heap text owned by the caller; *text may be null at first. add must not point into
// *text, since realloc may move that block before add is copied.
int str_vappend(char **text, const char *add) {
  if (!text || !add) return 0;
  size_t have = *text ? strlen(*text) : 0;
  size_t n = strlen(add);
  char *p = (char *)realloc(*text, have + n + 1);
  // A failed realloc leaves the old block valid, and *text still points to it, so the caller loses
  // nothing and still has to free it.
  if (!p) return 0;
  memcpy(p + have, add, n + 1);
  *text = p;
  return 1;
}

// The slot owns its text: the old one is freed before the new one is duplicated, so text must not
// point into the old value. A null text empties the slot, and the slot must hold null or a heap
// pointer before the first call.
char *lib_strdup(char **slot, const char *text) {
  if (!slot) return nullptr;
  free(*slot);
  *slot = text ? strdup(text) : nullptr;
  return *slot;
}

// Tells whether n bytes at dest lie wholly inside the block of size bytes at start. For a block of
// 100 bytes and dest at offset 90, n = 10 passes and n = 11 does not.
static int block_holds(const void *dest, int n, const void *start, int size) {
  if (!dest || !start || n < 0 || size < 0) return 0;
  uintptr_t d = (uintptr_t)dest, s = (uintptr_t)start;
  if (d < s) return 0;
  uintptr_t off = d - s;
  // The offset is compared first, so size - off cannot wrap; adding off and n instead could
  // overflow and let a bad range through.
  return off <= (uintptr_t)size && (uintptr_t)n <= (uintptr_t)size - off;
}

// Checks the destination range against its enclosing block before copying, and reports the
// caller's file and line. A null src is accepted when n is 0. Source and destination must not
// overlap; safe_memmove_real is the variant for that.
void *safe_memcpy_real(void *dest, const void *src, int n, const void *start, int size,
                       const char *file, int line) {
  if (!block_holds(dest, n, start, size) || (!src && n > 0)) {
    lib_emsg("safe_memcpy: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d", dest, src, n,
             start, size, file ? file : "", line);
    lib_abort_real(LIB_SRC_LIB, __LINE__);
  }
  // memcpy with a null pointer is undefined even for zero bytes, and a null src with n of 0 gets
  // this far.
  if (n > 0) memcpy(dest, src, (size_t)n);
  return dest;
}

void *safe_memmove_real(void *dest, const void *src, int n, const void *start, int size,
                        const char *file, int line) {
  if (!block_holds(dest, n, start, size) || (!src && n > 0)) {
    lib_emsg("safe_memmove: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d", dest, src, n,
             start, size, file ? file : "", line);
    lib_abort_real(LIB_SRC_LIB, __LINE__);
  }
  if (n > 0) memmove(dest, src, (size_t)n);
  return dest;
}

const char *lib_nullok(const char *s) { return s ? s : ""; }
const char *lib_not_null(const char *s) { return s ? s : ""; }

namespace vlc {
char *assign(char **slot, const char *text) { return lib_strdup(slot, text); }
const char *nullok(const char *s) { return s ? s : ""; }
int nulloki(const int *p) { return p ? *p : 0; }
char *int_to_str(int n, char *buf, int size) {
  lprintf(buf, size, "%d", n);
  return buf;
}
// Works with the GNU strerror_r, which returns the text; reading tmp directly would miss the
// static texts. ncpy takes a character limit, hence size - 1.
char *system_error(int code, char *buf, int size) {
  if (!buf || size < 1) return buf;
  char tmp[256];
  // GNU strerror_r may return a static text instead of filling tmp.
  const char *t = strerror_r(code, tmp, sizeof tmp);
  ncpy(buf, t ? t : "Unknown error", size - 1);
  return buf;
}

const unsigned char charmap[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,
    38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107,
    108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132,
    133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151,
    152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170,
    171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189,
    190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208,
    209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227,
    228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246,
    247, 248, 249, 250, 251, 252, 253, 254, 255,
};
}  // namespace vlc

using vlc::charmap;

// ---- case, comparison, search ------------------------------------------------

int strcmpnc(const char *a, const char *b) {
  // The bytes are read as unsigned because they index charmap; a plain char from 128 up could be
  // negative and reach before the table. Null compares like an empty text.
  const unsigned char *x = (const unsigned char *)lib_nullok(a);
  const unsigned char *y = (const unsigned char *)lib_nullok(b);
  while (*x && charmap[*x] == charmap[*y]) x++, y++;
  return (int)charmap[*x] - (int)charmap[*y];
}

// Compares at most n folded characters and stops early when both texts end together. An n of 0 or
// below answers 0, which means equal.
int strncmpnc(const char *a, const char *b, int n) {
  const unsigned char *x = (const unsigned char *)lib_nullok(a);
  const unsigned char *y = (const unsigned char *)lib_nullok(b);
  for (int i = 0; i < n; i++, x++, y++) {
    int d = (int)charmap[*x] - (int)charmap[*y];
    // When the folded bytes are equal and *x is NUL, *y is NUL too, so this one test keeps both
    // pointers from running past their ends.
    if (d || !*x) return d;
  }
  return 0;
}

// Tries the needle at each position of hay. Near the end strncmpnc meets the NUL of hay as a
// difference, so it never reads beyond it. An empty needle matches at the start, and the result
// points into hay.
char *strstrnc(const char *hay, const char *needle) {
  if (!hay || !needle) return nullptr;
  size_t n = strlen(needle);
  if (n == 0) return (char *)hay;
  for (const char *p = hay; *p; p++)
    if (strncmpnc(p, needle, (int)n) == 0) return (char *)p;
  return nullptr;
}

// Prefix comparison in the strcmp sense: 0 means that a begins with b. An empty or null b answers
// 1, no match, whereas lib_starts_with accepts an empty start.
int strncmp_strlen(const char *a, const char *b) {
  if (!a || !b || !*b) return 1;
  return strncmp(a, b, strlen(b));
}

int strnicmp_strlen(const char *a, const char *b) {
  if (!a || !b || !*b) return 1;
  return strncmpnc(a, b, (int)strlen(b));
}

int lib_starts_with(const char *text, const char *start) {
  if (!text || !start) return 0;
  return strncmp(text, start, strlen(start)) == 0;
}

int lib_starts_with_nc(const char *text, const char *start) {
  if (!text || !start) return 0;
  return strncmpnc(text, start, (int)strlen(start)) == 0;
}

int lib_ends_with(const char *text, const char *end) {
  if (!text || !end) return 0;
  size_t a = strlen(text), b = strlen(end);
  // The length test comes first, because text + a - b would point before the text if the ending
  // were longer. An empty ending matches.
  return b <= a && strcmp(text + a - b, end) == 0;
}

int lib_ends_with_nc(const char *text, const char *end) {
  if (!text || !end) return 0;
  size_t a = strlen(text), b = strlen(end);
  return b <= a && strcmpnc(text + a - b, end) == 0;
}

char *mystrupr(char *s) {
  if (!s) return s;
  for (char *p = s; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 32);
  return s;
}
char *strupr(char *s) { return mystrupr(s); }

char *mystrlwr(char *s) {
  if (!s) return s;
  for (char *p = s; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + 32);
  return s;
}
char *strlwr(char *s) { return mystrlwr(s); }

int lib_has_upper(const char *s) {
  if (!s) return 0;
  for (; *s; s++)
    if (*s >= 'A' && *s <= 'Z') return 1;
  return 0;
}

// Cuts the next piece off at c and moves the cursor behind it; empty pieces are kept, unlike in
// mystrtok. "a,,b" gives "a", "" and "b". After the last piece the cursor is null, so the next
// call ends the loop.
char *strfind(char **cursor, int c) {
  if (!cursor || !*cursor) return nullptr;
  char *start = *cursor;
  char *p = strchr(start, c);
  // strchr finds the terminator when c is 0, and stepping over it would leave the text. With c 0
  // the whole rest is returned instead.
  if (p && c) {
    *p = 0;
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return start;
}

char *strchr_last(const char *s, int c) { return s ? (char *)strrchr(s, c) : nullptr; }
int lib_min(int a, int b) { return a < b ? a : b; }

int qsort_strcmp(const void *a, const void *b) {
  // qsort passes pointers to the array's elements, which are themselves char pointers, hence the
  // extra level. Null entries sort as empty texts.
  return strcmp(lib_nullok(*(char *const *)a), lib_nullok(*(char *const *)b));
}
int qsort_strcmpnc(const void *a, const void *b) {
  return strcmpnc(*(char *const *)a, *(char *const *)b);
}
int qsort_int(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  // Comparison instead of x - y, which would overflow for values such as INT_MIN and 1.
  return x < y ? -1 : x > y;
}

// ---- tokens ------------------------------------------------------------------

static inline int is_sep(char c, const char *seps) { return c && strchr(seps, c) != nullptr; }

// Re-entrant tokenizer: pass text on the first call and null afterwards, with the state kept in
// *cursor. Runs of separators count as one, so no empty token appears. The text is modified, and
// the tokens point into it.
char *mystrtok(char *text, const char *seps, char **cursor) {
  if (!cursor) return nullptr;
  char *p = text ? text : *cursor;
  if (!p || !seps) {
    *cursor = nullptr;
    return nullptr;
  }
  while (is_sep(*p, seps)) p++;
  if (!*p) {
    *cursor = nullptr;
    return nullptr;
  }
  char *tok = p;
  while (*p && !is_sep(*p, seps)) p++;
  if (*p) {
    *p = 0;
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return tok;
}

// Shared splitter. maxitems: items before the last one that keeps the rest.
// quoted: a word that starts with '"' runs to the next '"'; rmquot: those
// quotes are removed.
static int split_words(char *text, char **items, const char *seps, int max, int max_cuts,
                       int quoted, int rmquot, int skip_leading) {
  // items always ends with a null entry, so max slots hold at most max - 1 words. The words point
  // into text, which is cut in place and must outlive them.
  if (!items || max < 1) return 0;
  items[0] = nullptr;
  if (!text || !seps || max < 2) return 0;
  int n = 0, cuts = 0;
  char *p = text;
  if (skip_leading)
    while (is_sep(*p, seps)) p++;
  while (*p && n < max - 1) {
    // Once max_cuts separators have been cut, the remaining text goes out uncut as the last item.
    // token_split with max 4 allows 2 cuts, so "a b c d" gives "a", "b" and "c d".
    if (cuts >= max_cuts) {  // the last item keeps the rest
      items[n++] = p;
      break;
    }
    items[n++] = p;
    if (quoted && *p == '"') {
      if (rmquot) {
        // The word is compacted in place: w starts on the opening quote and stays behind r, so no
        // unread byte is overwritten. Characters glued to the closing quote join the word: "\"a
        // b\"c d" gives a bc and then d.
        char *r = p + 1, *w = p;
        while (*r && *r != '"') *w++ = *r++;
        if (*r == '"') r++;
        while (*r && !is_sep(*r, seps)) *w++ = *r++;
        // Remembers whether a separator follows, so that r steps over it but never over the text's
        // terminator.
        int more = *r != 0;
        if (more) r++;
        *w = 0;
        p = r;
        cuts++;
        if (!more) break;
        while (is_sep(*p, seps)) p++;
        continue;
      }
      char *q = strchr(p + 1, '"');
      // Jumps behind the closing quote so that blanks inside do not end the word; without a
      // closing quote the word takes the rest of the text.
      p = q ? q + 1 : p + strlen(p);
    }
    while (*p && !is_sep(*p, seps)) p++;
    if (!*p) break;
    *p++ = 0;
    cuts++;
    while (is_sep(*p, seps)) p++;
  }
  items[n] = nullptr;
  return n;
}

int token_split(char *text, char **items, const char *seps, int max) {
  return split_words(text, items, seps, max, max - 2, 0, 0, 1);
}

// Cuts at each single separator and keeps empty pieces, so "a,,b" gives three items. There are at
// most max - 6 cuts: with max 10 the fifth item holds the uncut rest, and with max 6 or less the
// whole text is one item.
int token_split2(char *text, char **items, char sep, int max) {
  if (!items || max < 1) return 0;
  items[0] = nullptr;
  if (!text || max < 2) return 0;
  int n = 0, cuts = 0;
  items[n++] = text;
  char *p = text;
  while (cuts < max - 6 && (p = strchr(p, sep)) != nullptr && sep) {
    *p++ = 0;
    items[n++] = p;
    cuts++;
  }
  items[n] = nullptr;
  return n;
}

int quoted_token_split(char *text, char **items, const char *seps, int max) {
  return split_words(text, items, seps, max, max - 3, 1, 0, 1);
}
int quoted_token_split_rm_quot(char *text, char **items, const char *seps, int max) {
  return split_words(text, items, seps, max, max - 3, 1, 1, 1);
}
// Leading separators are not skipped here, so a text that starts with one yields an empty first
// item. Later runs of separators still count as one.
int quoted_token_split2_rm_quot(char *text, char **items, const char *seps, int max) {
  return split_words(text, items, seps, max, max - 3, 1, 1, 0);
}

// Splits at white space and hands out commas as items of their own. Those items point to a
// constant, so callers must not write into them; the words point into text.
int lib_token_comma(char *text, char **items, int max) {
  static const char ws[] = "\r\n \t";
  if (!items || max < 1) return 0;
  items[0] = nullptr;
  if (!text) return 0;
  int n = 0;
  int after_word = 0;
  char *p = text;
  while (*p && n < max - 1) {
    if (is_sep(*p, ws)) {
      p++;
      continue;
    }
    if (*p == ',') {
      p++;
      // A comma counts only when it follows a word: leading and repeated commas are dropped. "a ,
      // ,b" therefore gives "a", "," and "b".
      if (after_word) items[n++] = (char *)",";
      after_word = 0;
      continue;
    }
    items[n++] = p;
    while (*p && !is_sep(*p, ws) && *p != ',') p++;
    after_word = 1;
    if (*p == ',') {
      *p++ = 0;
      // The comma takes a second slot in the same round, so the limit is tested again to leave
      // room for the closing null.
      if (n < max - 1) items[n++] = (char *)",";
      after_word = 0;
    } else if (*p) {
      *p++ = 0;
    }
  }
  items[n] = nullptr;
  return n;
}

// Splits text such as name="some value" into words, quoted texts without their quotes, and "="
// items. The "=" items point to a constant and must not be modified. An empty quoted text gives an
// empty item.
int token_quote(char *text, char **items, int max) {
  if (!items || max < 1) return 0;
  items[0] = nullptr;
  if (!text) return 0;
  int n = 0;
  char *p = text;
  while (*p && n < max - 1) {
    if (*p == ' ' || *p == '\t') {
      p++;
      continue;
    }
    if (*p == '=') {
      *p++ = 0;
      items[n++] = (char *)"=";
      continue;
    }
    if (*p == '"') {
      items[n++] = ++p;
      while (*p && *p != '"') {
        // Steps over the character after a backslash so that an escaped quote does not end the
        // text; the test of p[1] keeps a backslash at the very end from skipping the terminator.
        if (*p == '\\' && p[1]) p++;  // the escape stays in the text
        p++;
      }
      if (*p) *p++ = 0;
      continue;
    }
    items[n++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '=') p++;
    if (*p == '=') continue;  // cut when the "=" item is taken
    if (*p) *p++ = 0;
  }
  items[n] = nullptr;
  return n;
}

// Copies the n-th word, counted from 1 and accepted up to 99, without touching text. The result is
// cut to size - 1 characters, and is empty when there are fewer words.
char *lib_get_word(char *dest, int size, const char *text, int n) {
  static const char ws[] = " \r\n\t";
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  if (!text || n < 1 || n > 99) return dest;
  const char *p = text;
  for (int i = 1;; i++) {
    while (is_sep(*p, ws)) p++;
    if (!*p) return dest;
    const char *s = p;
    while (*p && !is_sep(*p, ws)) p++;
    if (i == n) {
      int len = (int)(p - s);
      if (len > size - 1) len = size - 1;
      memcpy(dest, s, (size_t)len);
      dest[len] = 0;
      return dest;
    }
  }
}

// Copies what follows the n-th single space. Each space counts, unlike in lib_get_word: "a  b"
// with n 1 gives " b". With n 0 the whole text is copied.
char *lib_get_rest(char *dest, int size, const char *text, int n) {
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  if (!text || n < 0) return dest;
  const char *p = text;
  for (int i = 0; i < n; i++) {
    p = strchr(p, ' ');
    if (!p) return dest;
    p++;
  }
  return ncpy(dest, p, size - 1);
}

// Copies the bytes from *cursor to end, cut to size - 1, and returns the number stored rather than
// the length of the run. It does not move the cursor; the callers do that.
static int copy_run(const char **cursor, const char *end, char *dest, int size) {
  const char *s = *cursor;
  int len = (int)(end - s), n = len;
  if (dest && size > 0) {
    if (n > size - 1) n = size - 1;
    memcpy(dest, s, (size_t)n);
    dest[n] = 0;
  } else {
    n = 0;
  }
  return n;
}

// The cursor moves past the whole field and its stop character even when dest was too small, so
// the next call starts at the next field. At the end of the text it stays on the NUL.
int lib_copy_upto(const char **cursor, char stop, char *dest, int size) {
  if (!cursor || !*cursor) return 0;
  const char *e = *cursor;
  while (*e && *e != stop) e++;
  int n = copy_run(cursor, e, dest, size);
  *cursor = *e ? e + 1 : e;
  return n;
}

int lib_copy_upto_any(const char **cursor, const char *stops, char *dest, int size) {
  if (!cursor || !*cursor || !stops) return 0;
  const char *e = *cursor;
  while (*e && !strchr(stops, *e)) e++;
  int n = copy_run(cursor, e, dest, size);
  *cursor = *e ? e + 1 : e;
  return n;
}

int lib_copy_upto_str(const char **cursor, const char *stop, char *dest, int size) {
  if (!cursor || !*cursor || !stop) return 0;
  // An empty stop would match at once without moving the cursor, so it is treated as not found and
  // the rest is taken.
  const char *e = *stop ? strstr(*cursor, stop) : nullptr;
  if (!e) e = *cursor + strlen(*cursor);
  int n = copy_run(cursor, e, dest, size);
  *cursor = *e ? e + strlen(stop) : e;
  return n;
}

void lib_skip_any(const char **cursor, const char *set) {
  if (!cursor || !*cursor || !set) return;
  while (**cursor && strchr(set, **cursor)) (*cursor)++;
}

// ---- trimming ----------------------------------------------------------------

static inline int is_white(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Trailing white space is cut in place, but leading white space is skipped by returning a later
// pointer. Keep the original pointer for free.
char *strtrm(char *s) {
  if (!s) return s;
  size_t n = strlen(s);
  while (n > 0 && is_white(s[n - 1])) s[--n] = 0;
  while (is_white(*s)) s++;
  return s;
}

// Unlike strtrm this shifts the text to the front of its buffer, so s itself stays usable. It also
// cuts results longer than 990 characters.
static char *trim_set(char *s, const char *set) {
  if (!s) return s;
  size_t n = strlen(s);
  while (n > 0 && strchr(set, s[n - 1])) s[--n] = 0;
  size_t i = 0;
  while (i < n && strchr(set, s[i])) i++;
  // n - i + 1 bytes include the terminator; memmove is needed because the ranges overlap.
  if (i) memmove(s, s + i, n - i + 1);
  if (strlen(s) > 990) s[990] = 0;
  return s;
}

char *lib_trim_spaces(char *s) { return trim_set(s, " \t"); }
char *lib_trim_qspaces(char *s) { return trim_set(s, " \t\""); }

// Reduces "<name> rest" to "name". Without a closing '>' everything after '<' is kept, and a text
// that does not start with '<' is left alone.
char *lib_etrim(char *s) {
  if (!s || *s != '<') return s;
  char *e = strchr(s, '>');
  size_t n = e ? (size_t)(e - s - 1) : strlen(s + 1);
  memmove(s, s + 1, n);
  s[n] = 0;
  return s;
}

// Cuts at the first CR or LF wherever it stands, so anything after an inner line break is lost
// too.
char *strip_eol(char *s) {
  if (s) s[strcspn(s, "\r\n")] = 0;
  return s;
}
char *lib_strip_crlf(char *s) { return strip_eol(s); }

char *lib_strip_quotes(char *s) {
  if (!s || *s != '"') return s;
  char *e = strchr(s + 1, '"');
  size_t n = e ? (size_t)(e - s - 1) : strlen(s + 1);
  // The unquoted text is limited to 100 characters; texts that do not start with a quote return
  // above and are not shortened.
  if (n > 100) n = 100;
  memmove(s, s + 1, n);
  s[n] = 0;
  return s;
}

// Reads one value: either the text between double quotes or, unquoted, everything up to a space,
// ';', ',' or LF. A missing closing quote takes the rest.
char *lib_get_quote(const char *text, char *dest, int size) {
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  if (!text) return dest;
  while (*text == ' ' || *text == '\t') text++;
  const char *s = text, *e;
  if (*s == '"') {
    s++;
    e = strchr(s, '"');
    if (!e) e = s + strlen(s);
  } else {
    e = s + strcspn(s, " ;,\n");
  }
  const char *c = s;
  copy_run(&c, e, dest, size);
  return dest;
}

// size is the whole buffer and wins over width: "ab" with width 5 and size 4 becomes "ab ". Longer
// texts are not cut to width.
char *lib_pad_right(char *s, int width, int size) {
  if (!s || size < 1) return s;
  int n = (int)strnlen(s, (size_t)size - 1);
  if (width > size - 1) width = size - 1;
  while (n < width) s[n++] = ' ';
  s[n] = 0;
  return s;
}

// Builds the result in a scratch buffer and copies it back, so s must have size bytes. Replaced
// text is not searched again, which lets to contain from: "a-b" with "-" to "--" gives "a--b".
// Results are cut at size - 1; a failed malloc leaves s unchanged and answers 0.
int lib_var_replace(char *s, const char *from, const char *to, int size) {
  if (!s || !from || !*from || !to || size < 1) return 0;
  size_t fl = strlen(from), tl = strlen(to);
  char *out = (char *)malloc((size_t)size);
  if (!out) return 0;
  size_t w = 0, lim = (size_t)size - 1;
  int count = 0;
  const char *p = s;
  while (*p && w < lim) {
    if (strncmp(p, from, fl) == 0) {
      size_t n = tl < lim - w ? tl : lim - w;
      memcpy(out + w, to, n);
      w += n;
      p += fl;
      count++;
    } else {
      out[w++] = *p++;
    }
  }
  out[w] = 0;
  memcpy(s, out, w + 1);
  free(out);
  return count;
}

int lib_replace(char *s, const char *from, const char *to, int size) {
  return lib_var_replace(s, from, to, size);
}

// ---- line iteration ----------------------------------------------------------

static void lines_restore(str_lines *r) {
  // Puts back the bytes that the previous line overwrote with NULs. The iterators call this before
  // anything else, so the search sees the original data and the previous line stops being valid.
  if (r->cut >= 0) {
    r->buf[r->cut] = r->cutc;
    r->cut = -1;
  }
  if (r->cut2 >= 0) {
    r->buf[r->cut2] = '\r';
    r->cut2 = -1;
  }
}

// Sets every field, so the record may be uninitialised. It does not free an earlier copy; call
// str_lines_end before reusing a record. The buffer is borrowed and must stay writable and alive
// until the end.
void str_lines_start(str_lines *r, char *buffer, int length) {
  if (!r) return;
  r->buf = buffer;
  r->length = buffer && length > 0 ? length : 0;
  r->pos = 0;
  r->cut = -1;
  r->cutc = 0;
  r->cut2 = -1;
  r->copy = nullptr;
  r->copycap = 0;
}

// Hands out bytes [s, s + n) plus an optional tail as a NUL-terminated heap
// copy owned by the record (a line at the very end of the buffer cannot be
// terminated in place without writing past its length).
static char *lines_copy(str_lines *r, const char *s, int n, const char *tail) {
  int tl = tail ? (int)strlen(tail) : 0;
  int need = n + tl + 1;
  // The copy buffer only grows and is reused for later lines, so a returned line is valid until
  // the next call on the record.
  if (need > r->copycap) {
    char *p = (char *)realloc(r->copy, (size_t)need);
    if (!p) return nullptr;
    r->copy = p;
    r->copycap = need;
  }
  memcpy(r->copy, s, (size_t)n);
  if (tl) memcpy(r->copy + n, tail, (size_t)tl);
  r->copy[n + tl] = 0;
  return r->copy;
}

static int find_byte(const str_lines *r, char c) {
  // memchr is bounded by the length, so the buffer needs no terminator and may contain NUL bytes.
  const char *p = (const char *)memchr(r->buf + r->pos, c, (size_t)(r->length - r->pos));
  return p ? (int)(p - r->buf) : -1;
}

// Returns lines without LF or a CR before it. For "ab\r\ncd" the first call writes NULs at 3 and
// 2, sets pos to 4 and returns "ab" in place; the second restores both bytes and returns "cd" as a
// copy.
char *str_lines_next(str_lines *r) {
  if (!r || !r->buf) return nullptr;
  lines_restore(r);
  if (r->pos >= r->length) return nullptr;
  int s = r->pos;
  int lf = find_byte(r, '\n');
  if (lf < 0) {  // last line without LF
    r->pos = r->length;
    int n = r->length - s;
    return lines_copy(r, r->buf + s, n, nullptr);
  }
  r->cut = lf;
  r->cutc = '\n';
  r->buf[lf] = 0;
  // lf > s makes sure that the CR belongs to this line; for an empty line the byte before LF is
  // part of the line before or outside the buffer.
  if (lf > s && r->buf[lf - 1] == '\r') {
    r->cut2 = lf - 1;
    r->buf[lf - 1] = 0;
  }
  r->pos = lf + 1;
  return r->buf + s;
}

// Lines end at CR LF only and keep those two bytes. The NUL therefore lands on the first byte of
// the next line, which is saved in cutc and must be restored before that line is read.
char *str_lines_next_crlf(str_lines *r) {
  if (!r || !r->buf) return nullptr;
  lines_restore(r);
  if (r->pos >= r->length) return nullptr;
  int s = r->pos, e = -1;
  for (int i = s; i + 1 < r->length; i++)
    if (r->buf[i] == '\r' && r->buf[i + 1] == '\n') {
      e = i + 2;
      break;
    }
  if (e < 0 || e >= r->length) {
    int end = e < 0 ? r->length : e;
    r->pos = end;
    return lines_copy(r, r->buf + s, end - s, nullptr);
  }
  r->cut = e;
  r->cutc = r->buf[e];
  r->buf[e] = 0;
  r->pos = e;
  return r->buf + s;
}

// Returns a piece with its LF, at most 5000 bytes long; a longer line comes in several pieces.
// Nothing is terminated or copied, so callers must use *len.
char *str_lines_next_bin(str_lines *r, int *len) {
  if (len) *len = 0;
  if (!r || !r->buf) return nullptr;
  lines_restore(r);
  if (r->pos >= r->length) return nullptr;
  int s = r->pos;
  int max = r->length - s < 5000 ? r->length - s : 5000;
  const char *p = (const char *)memchr(r->buf + s, '\n', (size_t)max);
  int n = p ? (int)(p - (r->buf + s)) + 1 : max;
  r->pos = s + n;
  if (len) *len = n;
  return r->buf + s;
}

// Accepts LF, CR or CR LF as line end and returns each line with CR LF, even a last line that had
// none. "a\rb" gives "a\r\n" and "b\r\n". The lines are copies, so the buffer is not cut.
char *str_lines_next_any(str_lines *r) {
  if (!r || !r->buf) return nullptr;
  lines_restore(r);
  if (r->pos >= r->length) return nullptr;
  int s = r->pos, i = s;
  while (i < r->length && r->buf[i] != '\n' && r->buf[i] != '\r') i++;
  int next = i;
  if (i < r->length) {
    next = i + 1;
    if (r->buf[i] == '\r' && next < r->length && r->buf[next] == '\n') next++;
  }
  r->pos = next;
  return lines_copy(r, r->buf + s, i - s, "\r\n");
}

// Gives the unread part without consuming it. The bytes are not terminated here, so the length in
// *len is needed.
char *str_lines_rest(str_lines *r, int *len) {
  if (len) *len = 0;
  if (!r || !r->buf) return nullptr;
  lines_restore(r);
  if (len) *len = r->length - r->pos;
  return r->buf + r->pos;
}

// Call this before using or freeing the buffer elsewhere: it undoes the last cut and frees the
// copy, which ends the validity of a line returned from it.
void str_lines_end(str_lines *r) {
  if (!r) return;
  if (r->buf) lines_restore(r);
  free(r->copy);
  r->copy = nullptr;
  r->copycap = 0;
}

// ---- hashes ------------------------------------------------------------------

static int nonneg_mod(int32_t h, int n) {
  if (n <= 0) return 0;
  // The remainder takes the sign of h: -7 % 5 is -2, which becomes 3. The result lies in 0 to n -
  // 1, fit for a table index.
  int r = h % n;
  return r < 0 ? r + n : r;
}

// Adds the text up as 32-bit words with the first byte lowest, built by shifts so that the result
// is the same on every byte order. "abcde" gives 0x64636261 + 0x65 = 0x646362C6 before the modulo.
int lib_str_hash(const char *text, int n) {
  if (!text) return 0;
  uint32_t sum = 0;
  const unsigned char *p = (const unsigned char *)text;
  size_t len = strlen(text);
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4 && i + k < len; k++) w |= (uint32_t)p[i + k] << (8 * k);
    sum += w;
  }
  return nonneg_mod((int32_t)sum, n);
}

int lib_int_hash(int value, int n) {
  // Multiplications wrap as unsigned; shifts are arithmetic on the signed
  // value.
  int32_t v = value;
  // 4097 is 2^12 + 1, so this equals v + (v << 12) without overflowing a signed value; the later
  // factors 17, 1025 and 129 work alike.
  v = (int32_t)((uint32_t)v * 4097u);
  v ^= v >> 22;
  v = (int32_t)((uint32_t)v * 17u);
  v ^= v >> 9;
  v = (int32_t)((uint32_t)v * 1025u);
  v ^= v >> 2;
  v = (int32_t)((uint32_t)v * 129u);
  v ^= v >> 12;
  return nonneg_mod(v, n);
}

int lib_str_hash_old(const char *text, int n) {
  if (!text || n <= 0) return 0;
  uint32_t h = 0;
  // Each step shifts the earlier bytes by 3 bits, so after 11 more characters a byte has left the
  // 32 bits and only the last 11 count.
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) h = h * 8u + *p;
  int r = (int32_t)h % n;
  // A negative remainder is negated, not raised by n as in nonneg_mod: -2 with n 5 gives 2 here
  // and 3 there. The two are not interchangeable.
  return r < 0 ? -r : r;
}

// CRC-32 taken two bytes per round, over at most n bytes or up to the NUL. The top bit is cleared
// so that the int is never negative.
int lib_ncrc32(const char *text, int n) {
  if (!text || n <= 0) return 0;
  size_t len = strnlen(text, (size_t)n);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i += 2) {
    uint32_t w = (unsigned char)text[i];
    // With an odd length the last round still runs 16 shifts with a zero upper byte, so the result
    // equals that of the text followed by one zero byte.
    if (i + 1 < len) w |= (uint32_t)(unsigned char)text[i + 1] << 8;
    crc ^= w;
    for (int k = 0; k < 16; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return (int)(~crc & 0x7FFFFFFFu);
}

// ---- number texts ------------------------------------------------------------

static const int64_t KIB = 1024, MIB = 1024 * 1024, GIB = 1024 * 1024 * 1024;

// buf must have LIB_NUM_BUF bytes. One decimal is shown below 21 units and whole units from there
// on: 1536 gives "1.5kb" and 21504 gives "21kb". Negative numbers are printed plain.
char *lib_itoa(char *buf, int64_t n) {
  if (!buf) return buf;
  if (n >= GIB)
    lprintf(buf, LIB_NUM_BUF, "%.1fgig", (double)n / (double)GIB);
  else if (n >= 21 * MIB)
    lprintf(buf, LIB_NUM_BUF, "%lldmb", (long long)(n / MIB));
  else if (n >= MIB)
    lprintf(buf, LIB_NUM_BUF, "%.1fmb", (double)n / (double)MIB);
  else if (n >= 21 * KIB)
    lprintf(buf, LIB_NUM_BUF, "%lldkb", (long long)(n / KIB));
  else if (n >= KIB)
    lprintf(buf, LIB_NUM_BUF, "%.1fkb", (double)n / (double)KIB);
  else
    lprintf(buf, LIB_NUM_BUF, "%lld", (long long)n);
  return buf;
}

static long long clamp_ll(double v) {
  // Only NaN differs from itself. This and the two limits come first because converting a double
  // outside the range of long long is undefined.
  if (!(v == v)) return 0;
  if (v > 9.0e18) return 9000000000000000000LL;
  if (v < -9.0e18) return -9000000000000000000LL;
  return (long long)v;
}

char *lib_ftoa(char *buf, double n) {
  if (!buf) return buf;
  const double K = 1024.0, M = K * K, G = M * K;
  if (n > 20 * G)
    lprintf(buf, LIB_NUM_BUF, "%lldgb", clamp_ll(n / G));
  else if (n >= G)
    lprintf(buf, LIB_NUM_BUF, "%.1fgb", n / G);
  else if (n > 20 * M)
    lprintf(buf, LIB_NUM_BUF, "%lldmb", clamp_ll(n / M));
  else if (n >= M)
    lprintf(buf, LIB_NUM_BUF, "%.1fmb", n / M);
  else if (n > 20 * K)
    lprintf(buf, LIB_NUM_BUF, "%lldkb", clamp_ll(n / K));
  else if (n >= K)
    lprintf(buf, LIB_NUM_BUF, "%.1fkb", n / K);
  else
    lprintf(buf, LIB_NUM_BUF, "%lld", clamp_ll(n));
  return buf;
}

// Decimal units, unlike lib_itoa, and truncated: 90000 stays "90000", 90001 gives "90k" and
// 5000001 gives "5m".
char *nice_num(int64_t n, char *buf) {
  if (!buf) return buf;
  if (n > 5000000)
    lprintf(buf, LIB_NUM_BUF, "%lldm", (long long)(n / 1000000));
  else if (n > 90000)
    lprintf(buf, LIB_NUM_BUF, "%lldk", (long long)(n / 1000));
  else
    lprintf(buf, LIB_NUM_BUF, "%lld", (long long)n);
  return buf;
}

char *lib_comma_real(int64_t n, char sep, char *buf, int size) {
  if (!buf || size < 1) return buf;
  char digits[32];
  // Negating as unsigned also works for INT64_MIN, whose positive value does not fit in int64_t.
  uint64_t u = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
  int len = lprintf(digits, "%llu", (unsigned long long)u);
  char out[64];
  int w = 0;
  if (n < 0) out[w++] = '-';
  for (int i = 0; i < len; i++) {
    // A separator goes in where the digits left are a multiple of three: for 1234567 before index
    // 1 and index 4, giving 1,234,567. i > 0 prevents a leading one for six digits.
    if (i > 0 && (len - i) % 3 == 0) out[w++] = sep;
    out[w++] = digits[i];
  }
  out[w] = 0;
  ncpy(buf, out, size - 1);
  return buf;
}

char *lib_comma(int64_t n, char *buf, int size) { return lib_comma_real(n, ',', buf, size); }

// Inserts commas into a number text in place and keeps a sign and whatever follows the digits.
// Null means that the text is unterminated within size or has no room for the commas; it is then
// unchanged.
char *comma_number(char *text, int size) {
  if (!text || size < 1) return nullptr;
  size_t len = strnlen(text, (size_t)size);
  if (len >= (size_t)size) return nullptr;
  size_t s = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  size_t e = s;
  while (e < len && text[e] >= '0' && text[e] <= '9') e++;
  size_t nd = e - s;
  if (nd <= 3) return text;
  size_t add = (nd - 1) / 3;
  // "1234567.5" has 9 characters and needs 2 commas, so size must be at least 12 with the
  // terminator.
  if (len + add + 1 > (size_t)size) return nullptr;
  memmove(text + e + add, text + e, len - e + 1);
  // Fill from the right: the digits move right as separators go in.
  size_t w = e + add, r = e, count = 0;
  while (r > s) {
    text[--w] = text[--r];
    if (++count % 3 == 0 && r > s) text[--w] = ',';
  }
  return text;
}

static char *bytes_text(int64_t n, char *buf, int size, const char *small_unit, int plural) {
  if (!buf || size < 1) return buf;
  char num[48];
  if (n < 10000) {
    lib_comma(n, num, sizeof num);
    if (plural)
      lprintf(buf, size, "%s byte%s", num, n == 1 ? "" : "s");
    else
      lprintf(buf, size, "%s%s", num, small_unit);
    return buf;
  }
  static const char *const units[] = {" KB", " MB", " GB"};
  int u = 0;
  int64_t v = n / 1024;
  // Moves to the next unit only above 10239999, so large counts stay in the smaller unit: 5000000
  // gives "4,882 KB" and 20000000000 gives "19,073 MB". The test of u stops at the last unit.
  while (v > 10239999 && u < 2) {
    v /= 1024;
    u++;
  }
  lib_comma(v, num, sizeof num);
  lprintf(buf, size, "%s%s", num, units[u]);
  return buf;
}

char *lib_bytes_string(int64_t n, char *buf, int size) { return bytes_text(n, buf, size, "", 1); }
char *lib_bytes_string2(int64_t n, char *buf, int size) {
  return bytes_text(n, buf, size, " B", 0);
}

char *lib_double_string(double n, char *buf, int size) {
  if (!buf || size < 1) return buf;
  // Small and negative values drop their fraction here. NaN fails this test and ends as "0 KB"
  // through clamp_ll.
  if (n < 10000) return lib_bytes_string(clamp_ll(n), buf, size);
  static const char *const units[] = {" KB", " MB", " GB"};
  int u = 0;
  double v = n / 1024.0;
  // Switches units at 10000, far earlier than bytes_text, so the two texts differ: 20000000 gives
  // "19 MB" here and "19,531 KB" there.
  while (v >= 10000 && u < 2) {
    v /= 1024.0;
    u++;
  }
  char num[48];
  lib_comma(clamp_ll(v), num, sizeof num);
  lprintf(buf, size, "%s%s", num, units[u]);
  return buf;
}

// Collects the digits of the whole text and skips other characters, so "1,234 KB" is 1234 * 1024.
// The first k, m or g sets the unit and later ones are ignored.
int64_t lib_bytes_parse(const char *text) {
  if (!text) return 0;
  int64_t v = 0;
  int64_t mult = 1;
  int digits = 0;
  for (const char *p = text; *p; p++) {
    if (*p >= '0' && *p <= '9') {
      // At most 18 digits enter the value, which keeps v below 10^18 and the multiplication by 10
      // within int64_t.
      if (digits < 18) v = v * 10 + (*p - '0');
      digits++;
    } else if (mult == 1) {
      if (*p == 'k' || *p == 'K')
        mult = KIB;
      else if (*p == 'm' || *p == 'M')
        mult = MIB;
      else if (*p == 'g' || *p == 'G')
        mult = GIB;
    }
  }
  // Compares against the quotient, since the product itself could overflow before it was tested.
  if (v > INT64_MAX / mult) return INT64_MAX;
  return v * mult;
}

// The unit after a leading number, in the same word or as the next word:
// 'g' 3, 'm' 2, 'k' 1, none 0.
static int unit_of(const char *p) {
  while (*p == ' ' || *p == '\t') p++;
  switch (*p) {
    case 'g':
    case 'G':
      return 3;
    case 'm':
    case 'M':
      return 2;
    case 'k':
    case 'K':
      return 1;
    default:
      return 0;
  }
}

// Walks over the blanks, sign and digits that strtoll or strtod has already converted, so that
// unit_of starts at the unit. Dots are passed only for nice_atof.
static const char *skip_number(const char *p, int allow_dot) {
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '-' || *p == '+') p++;
  while ((*p >= '0' && *p <= '9') || (allow_dot && *p == '.')) p++;
  return p;
}

// Reads a leading number with an optional unit: "20 mb" gives 20971520. Products outside the range
// are held at INT64_MAX or INT64_MIN.
int64_t nice_atoi(const char *text) {
  if (!text) return 0;
  long long v = strtoll(text, nullptr, 10);
  int u = unit_of(skip_number(text, 0));
  int64_t mult = u == 3 ? GIB : u == 2 ? MIB : u == 1 ? KIB : 1;
  if (v > INT64_MAX / mult) return INT64_MAX;
  if (v < INT64_MIN / mult) return INT64_MIN;
  return (int64_t)v * mult;
}

// The result is in megabytes, and a number without a unit already counts as such. A gigabyte
// counts as 1000 here, not 1024: "2g" gives 2000, "4096k" gives 4 and "512k" gives 0.
int64_t nice_atoi_mb(const char *text) {
  if (!text) return 0;
  long long v = strtoll(text, nullptr, 10);
  int u = unit_of(skip_number(text, 0));
  if (u == 3) return v > INT64_MAX / 1000 ? INT64_MAX : (int64_t)v * 1000;
  if (u == 1) return (int64_t)v / 1024;
  return (int64_t)v;
}

double nice_atof(const char *text) {
  if (!text) return 0;
  double v = strtod(text, nullptr);
  int u = unit_of(skip_number(text, 1));
  // Fractions survive because the unit is applied to the double: "1.5g" gives 1610612736.
  return u == 3 ? v * (double)GIB : u == 2 ? v * (double)MIB : u == 1 ? v * 1024.0 : v;
}
