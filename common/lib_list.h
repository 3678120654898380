// Small containers and matchers: bit sets, a growing text buffer, name/value
// pair lists, word lists, wildcard matching, allow/deny lists, IP ranges and
// CIDR blocks, e-mail address and subject matching.
#pragma once

#include <cstdint>

#include "lib_report.h"

// ---- bit sets ----------------------------------------------------------------
struct bit_block {
  unsigned char *bits;
  int n;
};
bit_block *bit_new(int n);
void bit_clear(bit_block *b);
void bit_set(bit_block *b, int i, int on);
int bit_isset(const bit_block *b, int i);
// Takes the address of the caller's pointer, where the other bit calls take the set itself.
void bit_free(bit_block **b);

// ---- growing text buffer -----------------------------------------------------
struct dbuf {
  char *text;  // always NUL-terminated
  int capacity;
  int length;
  // The terminator that text always carries takes a byte of its own, so 5 characters of text need
  // at least 6 bytes of storage. Code that writes to text directly must keep length and the
  // terminator in agreement.
  int step;
};
dbuf *dbuf_new_size(int n);
dbuf *dbuf_new(void);
void dbuf_free(dbuf **d);
// The caller states the length here; dbuf_add gets only the text and has to find its end.
int dbuf_addl(dbuf *d, const char *data, int len);
int dbuf_add(dbuf *d, const char *text);
int dbuf_addc(dbuf *d, int c);
// The two numbers are argument positions for the format check: d is argument 1, fmt is 2 and the
// values begin at 3. They must change if a parameter is inserted before them.
int dbuf_addf(dbuf *d, const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
int dbuf_bf(dbuf *d);

// ---- pairs -------------------------------------------------------------------
struct pair_list {
  char *name;
  char *value;
  pair_list *next;
};
// The macros below fill in file and line with the place of the call. replace and at_end are flags,
// two adjacent ints that the compiler will not notice being swapped.
pair_list *pair_add_real(pair_list **list, const char *name, const char *value, const char *file,
                         int line, int replace, int at_end);
#define pair_add(l, n, v) pair_add_real(l, n, v, __FILE__, __LINE__, 0, 1)
// Differs from pair_add only in passing replace as 1.
#define pair_set(l, n, v) pair_add_real(l, n, v, __FILE__, __LINE__, 1, 1)
pair_list *pair_add_int_real(pair_list **list, const char *name, int value, const char *file,
                             int line, int replace, int at_end);
// Passes replace as 1, so it is the integer counterpart of pair_set; pair_add passes 0.
#define pair_add_int(l, n, v) pair_add_int_real(l, n, v, __FILE__, __LINE__, 1, 1)
pair_list *pair_addn(pair_list **list, const char *stem, int n, const char *value);
int pair_deln(pair_list **list, const char *stem, int n);
const char *pair_findn(const pair_list *list, const char *stem, int n);
const char *pair_find(const pair_list *list, const char *name);
int pair_find_int(const pair_list *list, const char *name);
const char *pair_find_null(const pair_list *list, const char *name);
const char *pair_findnc(const pair_list *list, const char *name);
const char *pair_findnc_null(const pair_list *list, const char *name);
int pair_remove(pair_list **list, const char *name, const char *value);
int pair_removenc(pair_list **list, const char *name, const char *value);
int pair_remove_empty_values(pair_list **list);
void pair_free(pair_list **list);
pair_list *pair_copy_real(const pair_list *list, const char *file, int line);
pair_list *pair_dup_real(const pair_list *list, const char *file, int line);
// Being macros, these record the line of the code that asks for the copy. A wrapper function
// around them would record its own line instead.
#define pair_copy(l) pair_copy_real(l, __FILE__, __LINE__)
#define pair_dup(l) pair_dup_real(l, __FILE__, __LINE__)
void pair_reverse(pair_list **list);
// Receives whole nodes, so an order can rest on the name, the value or both. pair_cmp, pair_cmpnc
// and pair_cmp_v have this type and can be handed to pair_sort as they are.
typedef int (*pair_cmp_fn)(const pair_list *a, const pair_list *b);
int pair_sort(pair_list **list, pair_cmp_fn cmp);
int pair_cmp(const pair_list *a, const pair_list *b);
int pair_cmpnc(const pair_list *a, const pair_list *b);
int pair_cmp_v(const pair_list *a, const pair_list *b);
int pair_loadfile_x(pair_list **list, const char *path, const char *file, int line);
#define pair_loadfile(l, p) pair_loadfile_x(l, p, __FILE__, __LINE__)
int pair_savefile(const pair_list *list, const char *path);
// The caller keeps a tail pointer beside the head and passes the addresses of both. The two must
// describe the same list, so other calls that change its end leave a kept tail out of date.
pair_list *pair_add_end(pair_list **head, pair_list **tail, const char *name, const char *value);
// The callback is printf-like and has the type of the report hooks, so lib_emsg, lib_imsg or
// lib_dmsg can be passed directly.
void pair_log(const pair_list *list, lib_msg_fn cb);
void pair_log_short(const pair_list *list, lib_msg_fn cb);
char *pair_token_encode_one(const char *name, const char *value, char *dest, int size);
char *lib_token_encode_one(const char *name, const char *value, char *dest, int size);
char *pair_token_encode(const pair_list *list, char *dest, int size);
// names and values are parallel arrays: entry i of one belongs to entry i of the other, and count
// applies to both.
char *lib_token_encode_quoted(const char *const *names, const char *const *values, int count,
                              int unused, char *dest, int size);
int pair_token_split(const char *text, pair_list **list, char *buffer, int size);
int pair_token_split_keep(const char *text, pair_list **list, char *buffer, int size);
// text is not const, unlike in pair_token_split, so it must be a writable string and not a
// literal.
int lib_token_split_quoted(char *text, char **names, char **values, int max);

// ---- words -------------------------------------------------------------------
struct word_list {
  char *text;
  word_list *next;
};
word_list *word_add_real(word_list **list, const char *text, int at_end);
#define word_add(l, t) word_add_real(l, t, 1)
word_list *word_add_nodup(word_list **list, const char *text);
word_list *word_find(const word_list *list, const char *text);
word_list *word_findnc(const word_list *list, const char *text);
// cmp has the signature of strcmp, which word_cmp shares, so either can be passed.
int word_remove_real(word_list **list, const char *key, int (*cmp)(const char *, const char *));
word_list *word_copy_real(const word_list *list);
void word_reverse_real(word_list **list);
int word_sort(word_list **list);
int word_cmp(const char *a, const char *b);
int word_loadfile(word_list **list, const char *path);
int word_savefile(const word_list *list, const char *path);
int word_tok(word_list **list, const char *text, const char *seps);
void word_free(word_list **list);
int word_count(const word_list *list);

namespace vlc {
int istrue(const char *s);
int isfalse(const char *s);
}  // namespace vlc
int lib_istrue(const char *s);

// ---- wildcards ---------------------------------------------------------------
// 1 match, 0 no match, -1 the text ended before the pattern (prunes stars).
int domatch_ex(const char *text, const char *pattern, int nocase);
// The pattern comes first here, but domatch_ex takes the text first; both are plain strings, so
// the compiler does not catch a swap. The -1 of domatch_ex is nonzero too, so its result must be
// compared with 1 and not tested as a truth value.
int match_wild(const char *pattern, const char *text);
int match_wildnc(const char *pattern, const char *text);
int lib_split_and_match_wild(const char *patterns, const char *text);

// ---- IP patterns -------------------------------------------------------------
uint32_t match_aton(const char *text);
int match_cidr(uint32_t addr, uint32_t net, int bits);  // 0 outside 0..32 bits
int match_cidr_strings(const char *netbits, const char *addr);
int match_wild_ipnum(const char *pattern, const char *addr);
int match_wild_or_ip(const char *pattern, const char *text);
int lib_isip(const char *text);

// ---- allow and deny lists ----------------------------------------------------
int lib_match_list(const char *list, const char *text);
int lib_match_groups(const char *list, const char *text, int *group);
int lib_match_list_trim_dtrue(const char *list, const char *text);
int lib_match_list_trim_dfalse(const char *list, const char *text);

// ---- e-mail and subjects -----------------------------------------------------
int split_email(const char *text, char *name, char *address, int size);
int match_email(const char *pattern, const char *text);
int match_emailnc(const char *pattern, const char *text);
int strip_subj(const char *subject, char *out, int size);
int match_subjnc(const char *pattern, const char *subject);
