// Bit sets, the growing text buffer, pair and word lists, wildcard, IP and
// list matching, e-mail and subject matching.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.h"

using vlc::charmap;

// ---- bit sets ----------------------------------------------------------------

bit_block *bit_new(int n) {
  // The cap leaves room for rounding the size up without passing the int range. A count of 0 is
  // allowed and gives a set in which every index is out of range.
  if (n < 0 || n > INT_MAX - 80) return nullptr;
  bit_block *b = (bit_block *)malloc(sizeof *b);
  if (!b) return nullptr;
  // One byte holds eight bits and ten more are added, so the rounding down of n / 8 never leaves
  // the last bits without a byte: n = 20 gives 12 bytes and bits 0 to 19 use the first three.
  // calloc makes a new set start empty.
  b->bits = (unsigned char *)calloc((size_t)n / 8 + 10, 1);
  if (!b->bits) {
    free(b);
    return nullptr;
  }
  b->n = n;
  return b;
}

// The byte count repeats the expression in bit_new; change both together, or this clears too
// little or writes past the block.
void bit_clear(bit_block *b) {
  if (b && b->bits) memset(b->bits, 0, (size_t)b->n / 8 + 10);
}

void bit_set(bit_block *b, int i, int on) {
  if (!b || i < 0 || i >= b->n) return;
  // Bit i is in byte i / 8, counted from the lowest bit: i = 13 is byte 1 with mask 0x20. Callers
  // need no range check, since an index outside the set is ignored here and read as 0 by
  // bit_isset.
  if (on)
    b->bits[i / 8] |= (unsigned char)(1u << (i % 8));
  else
    b->bits[i / 8] &= (unsigned char)~(1u << (i % 8));
}

int bit_isset(const bit_block *b, int i) {
  if (!b || i < 0 || i >= b->n) return 0;
  return (b->bits[i / 8] >> (i % 8)) & 1;
}

// Takes the address of the caller's pointer so it can be set to null, which makes a second call on
// the same variable do nothing.
void bit_free(bit_block **b) {
  if (!b || !*b) return;
  free((*b)->bits);
  free(*b);
  *b = nullptr;
}

// ---- dbuf --------------------------------------------------------------------

dbuf *dbuf_new_size(int n) {
  // There must be room for at least the terminating NUL, which is written straight after the
  // allocation.
  if (n < 1) n = 1;
  dbuf *d = (dbuf *)calloc(1, sizeof *d);
  if (!d) return nullptr;
  d->text = (char *)malloc((size_t)n);
  if (!d->text) {
    free(d);
    return nullptr;
  }
  d->text[0] = 0;
  d->capacity = n;
  // The starting size is also the smallest amount by which dbuf_addl grows the buffer.
  d->step = n;
  return d;
}

dbuf *dbuf_new(void) { return dbuf_new_size(1000); }

void dbuf_free(dbuf **d) {
  if (!d || !*d) return;
  free((*d)->text);
  free(*d);
  *d = nullptr;
}

// Appends len bytes, which may include NULs, and keeps a NUL after them. On a 0 return the buffer
// is as it was before. The data must not point into the same buffer, because growing it may move
// the text before the copy is made.
int dbuf_addl(dbuf *d, const char *data, int len) {
  if (!d || len < 0 || (!data && len > 0)) return 0;
  // Counted in 64 bits, so adding two large ints cannot overflow before the limit is tested. The 1
  // is for the NUL.
  int64_t need = (int64_t)d->length + len + 1;
  if (need > INT_MAX / 2) return 0;
  if (need > d->capacity) {
    // Growth is the largest of the shortfall, the step and four times the capacity, which keeps
    // many small appends cheap. With capacity 1000 and step 1000, a need of 1200 gives 200, then
    // 1000, then 4000, so the new capacity is 5000.
    int64_t add = need - d->capacity;
    if (add < d->step) add = d->step;
    if (add < 4LL * d->capacity) add = 4LL * d->capacity;
    int64_t cap = d->capacity + add;
    // If the generous size goes over the limit, only the exact need is taken, which has already
    // passed the same limit.
    if (cap > INT_MAX / 2) cap = need;
    char *p = (char *)realloc(d->text, (size_t)cap);
    // A failed realloc leaves the old block in place, so d->text is still valid and still owned by
    // d.
    if (!p) return 0;
    d->text = p;
    d->capacity = (int)cap;
  }
  if (len) memcpy(d->text + d->length, data, (size_t)len);
  d->length += len;
  d->text[d->length] = 0;
  return 1;
}

int dbuf_add(dbuf *d, const char *text) { return text ? dbuf_addl(d, text, (int)strlen(text)) : 0; }

int dbuf_addc(dbuf *d, int c) {
  char ch = (char)c;
  return dbuf_addl(d, &ch, 1);
}

// The text is formatted in a fixed local buffer before it is appended, so this suits short pieces;
// longer text belongs in dbuf_add or dbuf_addl.
int dbuf_addf(dbuf *d, const char *fmt, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, fmt);
  int n = lvprintf(text, (int)sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  return dbuf_addl(d, text, n);
}

int dbuf_bf(dbuf *d) {
  if (!d) return 0;
  d->text[d->length] = 0;
  return d->length;
}

// ---- pairs -------------------------------------------------------------------

static pair_list *pair_node(const char *name, const char *value) {
  pair_list *p = (pair_list *)calloc(1, sizeof *p);
  if (!p) return nullptr;
  // The node owns its own copies of both strings. calloc has already set next to null, which
  // appending at the end relies on.
  p->name = strdup(name);
  p->value = strdup(value);
  // free accepts null, so this one path covers either copy failing.
  if (!p->name || !p->value) {
    free(p->name);
    free(p->value);
    free(p);
    return nullptr;
  }
  return p;
}

// With replace, the first pair of exactly this name gets the new value and keeps its place;
// otherwise a new pair goes to the head or the end. Without replace, duplicate names are kept. The
// file and line are the caller's and serve only the report about null arguments.
pair_list *pair_add_real(pair_list **list, const char *name, const char *value, const char *file,
                         int line, int replace, int at_end) {
  if (!name || !value) {
    lib_emsg("pair_add adding null (%p,%p) (%s:%d)\n", (const void *)name, (const void *)value,
             lib_nullok(file), line);
    lib_abort_real(LIB_SRC_LIB, __LINE__);
  }
  if (!list) return nullptr;
  if (replace)
    for (pair_list *p = *list; p; p = p->next)
      if (strcmp(p->name, name) == 0) {
        // The new value is copied before the old one is freed, so a failed copy leaves the pair
        // intact and value may even be the pair's own current text.
        char *v = strdup(value);
        if (!v) return nullptr;
        free(p->value);
        p->value = v;
        return p;
      }
  pair_list *n = pair_node(name, value);
  if (!n) return nullptr;
  if (at_end) {
    // pp points at the link to be filled rather than at a node, so an empty list needs no case of
    // its own. The walk visits the whole list; pair_add_end avoids that by keeping the tail.
    pair_list **pp = list;
    while (*pp) pp = &(*pp)->next;
    *pp = n;
  } else {
    n->next = *list;
    *list = n;
  }
  return n;
}

pair_list *pair_add_int_real(pair_list **list, const char *name, int value, const char *file,
                             int line, int replace, int at_end) {
  char v[24];
  lprintf(v, "%d", value);
  return pair_add_real(list, name, v, file, line, replace, at_end);
}

// Stores under the stem followed by the number, so "item" and 3 become "item3". A repeated number
// updates the value in place. pair_deln and pair_findn build the name the same way, and the three
// must stay in step.
pair_list *pair_addn(pair_list **list, const char *stem, int n, const char *value) {
  char name[300];
  lprintf(name, "%s%d", lib_nullok(stem), n);
  return pair_add_real(list, name, value, LIB_SRC_LIB, __LINE__, 1, 1);
}

int pair_deln(pair_list **list, const char *stem, int n) {
  char name[300];
  lprintf(name, "%s%d", lib_nullok(stem), n);
  return pair_remove(list, name, nullptr);
}

const char *pair_findn(const pair_list *list, const char *stem, int n) {
  char name[300];
  lprintf(name, "%s%d", lib_nullok(stem), n);
  return pair_find(list, name);
}

// The result points into the list and is good only until that pair is replaced, removed or freed.
// Unlike pair_find, this lets a caller tell a missing name by the null.
const char *pair_find_null(const pair_list *list, const char *name) {
  if (!name) return nullptr;
  for (const pair_list *p = list; p; p = p->next)
    if (strcmp(p->name, name) == 0) return p->value;
  return nullptr;
}

const char *pair_find(const pair_list *list, const char *name) {
  return lib_nullok(pair_find_null(list, name));
}

int pair_find_int(const pair_list *list, const char *name) { return atoi(pair_find(list, name)); }

const char *pair_findnc_null(const pair_list *list, const char *name) {
  if (!name) return nullptr;
  for (const pair_list *p = list; p; p = p->next)
    if (strcmpnc(p->name, name) == 0) return p->value;
  return nullptr;
}

const char *pair_findnc(const pair_list *list, const char *name) {
  return lib_nullok(pair_findnc_null(list, name));
}

static void pair_node_free(pair_list *p) {
  free(p->name);
  free(p->value);
  free(p);
}

// Removes the first match only, so with duplicate names a caller repeats the call until it returns
// 0. A null value matches whatever the pair holds; a given value is compared exactly, whichever
// cmp is used for the name.
static int pair_remove_cmp(pair_list **list, const char *name, const char *value,
                           int (*cmp)(const char *, const char *)) {
  if (!list || !name) return 0;
  for (pair_list **pp = list; *pp; pp = &(*pp)->next) {
    pair_list *p = *pp;
    if (cmp(p->name, name) == 0 && (!value || strcmp(p->value, value) == 0)) {
      *pp = p->next;
      pair_node_free(p);
      return 1;
    }
  }
  return 0;
}

int pair_remove(pair_list **list, const char *name, const char *value) {
  return pair_remove_cmp(list, name, value, strcmp);
}

int pair_removenc(pair_list **list, const char *name, const char *value) {
  return pair_remove_cmp(list, name, value, strcmpnc);
}

int pair_remove_empty_values(pair_list **list) {
  if (!list) return 0;
  int n = 0;
  pair_list **pp = list;
  while (*pp) {
    pair_list *p = *pp;
    // After a removal pp stays where it is, since its link already leads to the next pair; it
    // moves on only past a pair that is kept. Neighbouring empty values are therefore all found.
    if (!p->value[0]) {
      *pp = p->next;
      pair_node_free(p);
      n++;
    } else {
      pp = &p->next;
    }
  }
  return n;
}

void pair_free(pair_list **list) {
  if (!list) return;
  pair_list *p = *list;
  while (p) {
    pair_list *n = p->next;
    pair_node_free(p);
    p = n;
  }
  *list = nullptr;
}

// Each pair is put at the head, so the copy comes out in reverse order: a, b, c becomes c, b, a.
// pair_reverse depends on this, and pair_dup_real shares it.
pair_list *pair_copy_real(const pair_list *list, const char *file, int line) {
  pair_list *out = nullptr;
  for (const pair_list *p = list; p; p = p->next)
    pair_add_real(&out, p->name, p->value, file, line, 0, 0);
  return out;
}

pair_list *pair_dup_real(const pair_list *list, const char *file, int line) {
  return pair_copy_real(list, file, line);
}

// Works by making the reversed copy and freeing the original, so pointers to the old pairs or
// their texts are no longer valid afterwards.
void pair_reverse(pair_list **list) {
  if (!list) return;
  pair_list *r = pair_copy_real(*list, LIB_SRC_LIB, __LINE__);
  pair_free(list);
  *list = r;
}

int pair_sort(pair_list **list, pair_cmp_fn cmp) {
  if (!list || !cmp) return 0;
  int n = 0;
  for (pair_list *p = *list; p; p = p->next) n++;
  if (n < 2) return n;
  // Insertion into a new list keeps equal names in their order (stable).
  pair_list *sorted = nullptr, *p = *list;
  while (p) {
    // The next pair is remembered first because p->next is overwritten when p is linked into the
    // sorted list. Pairs are relinked, not copied, so pointers to them stay valid; the time grows
    // with the square of the length.
    pair_list *next = p->next;
    pair_list **pp = &sorted;
    while (*pp && cmp(*pp, p) <= 0) pp = &(*pp)->next;
    p->next = *pp;
    *pp = p;
    p = next;
  }
  *list = sorted;
  return n;
}

int pair_cmp(const pair_list *a, const pair_list *b) { return strcmp(a->name, b->name); }
int pair_cmpnc(const pair_list *a, const pair_list *b) { return strcmpnc(a->name, b->name); }
int pair_cmp_v(const pair_list *a, const pair_list *b) { return strcmp(a->value, b->value); }

// Reads one line of at most size - 1 characters; the rest of a longer line
// is dropped rather than read as a line of its own. 0 at the end.
static int read_line_cut(FILE *f, char *buf, int size) {
  if (!fgets(buf, size, f)) return 0;
  size_t n = strlen(buf);
  // A full buffer without a newline means the line goes on. The last line of a file may lack its
  // newline too, and then there is nothing left to drop.
  if (n > 0 && buf[n - 1] != '\n' && !feof(f)) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return 1;
}

// Adds one pair for each line: the first word is the name, the rest of the line without
// surrounding blanks is the value. The line "  port   80 " gives "port" and "80", and a name alone
// gets an empty value. Pairs already in the list are kept, but a line with the same name replaces
// their value.
int pair_loadfile_x(pair_list **list, const char *path, const char *file, int line) {
  lib_imsg("pair_loadfile(%s) %s:%d\n", lib_nullok(path), lib_nullok(file), line);
  if (!list || !path) return 0;
  // The e in the mode closes the file on exec, so a program started meanwhile does not inherit it.
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  char buf[1000];
  while (read_line_cut(f, buf, sizeof buf)) {
    char *p = buf;
    while (*p == ' ' || *p == '\t') p++;
    char *name = p;
    while (*p && !isspace((unsigned char)*p)) p++;
    // Blank lines end up here, as the name would be empty. No character marks a remark, so any
    // other line is loaded.
    if (p == name) continue;
    if (*p) *p++ = 0;
    while (*p == ' ' || *p == '\t') p++;
    char *value = p;
    size_t n = strlen(value);
    while (n > 0 && isspace((unsigned char)value[n - 1])) value[--n] = 0;
    pair_add_real(list, name, value, file, line, 1, 1);
  }
  fclose(f);
  return 1;
}

// Writes lines in the form pair_loadfile_x reads. A pair comes back unchanged only if its name has
// no white space, its value has no line break or blanks at its ends, and the line fits the
// reader's buffer.
int pair_savefile(const pair_list *list, const char *path) {
  if (!path) return 0;
  FILE *f = fopen(path, "we");
  if (!f) return 0;
  for (const pair_list *p = list; p; p = p->next) fprintf(f, "%s %s\n", p->name, p->value);
  int bad = ferror(f);
  // Buffered text may reach the disk only at the close, so a full disk can show up here although
  // every fprintf seemed to work.
  if (fclose(f) != 0) bad = 1;
  return !bad;
}

// Appends without walking the list, for which the caller must keep head and tail together: both
// null at the start, and tail on the last pair after that. An empty name means that value
// continues the pair added last.
pair_list *pair_add_end(pair_list **head, pair_list **tail, const char *name, const char *value) {
  if (!head || !tail || !name || !value) return nullptr;
  if (name[0]) {
    pair_list *n = pair_node(name, value);
    if (!n) return nullptr;
    if (*tail)
      (*tail)->next = n;
    else
      *head = n;
    *tail = n;
    return n;
  }
  // A continued header line: joined onto the previous value.
  pair_list *t = *tail;
  // A continuation with no pair before it has nothing to join and is refused.
  if (!t) return nullptr;
  size_t a = strlen(t->value), b = strlen(value);
  // The sizes are the old value, three characters for the line break and blank, the new text and
  // its NUL. Joining "b" to "a" gives "a", CR, LF, a blank and "b", so the folded form of the
  // header is preserved.
  char *v = (char *)realloc(t->value, a + 3 + b + 1);
  if (!v) return nullptr;
  memcpy(v + a, "\r\n ", 3);
  memcpy(v + a + 3, value, b + 1);
  t->value = v;
  return t;
}

void pair_log(const pair_list *list, lib_msg_fn cb) {
  if (!cb) return;
  for (const pair_list *p = list; p; p = p->next) cb("[%s]=[%s]", p->name, p->value);
}

void pair_log_short(const pair_list *list, lib_msg_fn cb) {
  if (!cb) return;
  char line[1100];
  line[0] = 0;
  for (const pair_list *p = list; p; p = p->next) {
    char one[1100];
    lprintf(one, "[%s]=[%s] ", p->name, p->value);
    // Stopping at 1000 characters leaves space in the line for the dots that show that pairs were
    // left out.
    if (strlen(line) + strlen(one) > 1000) {
      lpcat(line, "...");
      break;
    }
    lpcat(line, "%s", one);
  }
  cb("%s", line);
}

char *pair_token_encode_one(const char *name, const char *value, char *dest, int size) {
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  if (!name || !value) return dest;
  // Counts each value character twice, as if all needed a backslash; the 5 is for the equals sign,
  // two quotes, the blank and the NUL. Text that might not fit is left out whole, so dest is
  // either complete or empty. The estimate can refuse text that would just have fitted.
  size_t need = strlen(name) + 2 * strlen(value) + 5;
  if (need > (size_t)size - 1) return dest;
  size_t w = 0;
  for (const char *p = name; *p; p++) dest[w++] = *p;
  dest[w++] = '=';
  dest[w++] = '"';
  for (const char *p = value; *p; p++) {
    if (*p == '\\' || *p == '"') dest[w++] = '\\';
    dest[w++] = *p;
  }
  dest[w++] = '"';
  dest[w++] = ' ';
  dest[w] = 0;
  return dest;
}

char *lib_token_encode_one(const char *name, const char *value, char *dest, int size) {
  return pair_token_encode_one(name, value, dest, size);
}

char *pair_token_encode(const pair_list *list, char *dest, int size) {
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  for (const pair_list *p = list; p; p = p->next) {
    char one[1001];
    pair_token_encode_one(p->name, p->value, one, sizeof one);
    if (!one[0]) continue;
    // A pair that does not fit is skipped, not cut, and the loop goes on, so a shorter one further
    // down may still get in. A caller cannot tell from the result that some are missing.
    if (strlen(dest) + strlen(one) > (size_t)size - 1) continue;
    ncat(dest, one, size - 1);
  }
  return dest;
}

char *lib_token_encode_quoted(const char *const *names, const char *const *values, int count,
                              int unused, char *dest, int size) {
  (void)unused;
  if (!dest || size < 1) return dest;
  dest[0] = 0;
  if (!names || !values) return dest;
  for (int i = 0; i < count; i++) {
    if (!names[i] || !values[i] || !values[i][0]) continue;
    char one[1001];
    // Only values with a space are quoted and escaped here; others are written bare. Pairs with an
    // empty value were already passed over, unlike in pair_token_encode.
    if (strchr(values[i], ' '))
      pair_token_encode_one(names[i], values[i], one, sizeof one);
    else
      lprintf(one, "%s=%s ", names[i], values[i]);
    if (!one[0] || strlen(dest) + strlen(one) > (size_t)size - 1) continue;
    ncat(dest, one, size - 1);
  }
  return dest;
}

static int token_split_pairs(const char *text, pair_list **list, char *buffer, int size, int keep) {
  // vmax below is size - 10, so the smallest size accepted still leaves room for one character of
  // a value.
  if (!text || !list || !buffer || size < 11) return 0;
  int n = 0;
  const char *p = text;
  int vmax = size - 10;
  while (*p) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    char name[256];
    int nl = 0;
    while (*p && *p != '=' && *p != ' ' && *p != '\t') {
      // A name longer than 255 characters is cut, but the scan still runs to its end so the rest
      // is not taken for a new word.
      if (nl < (int)sizeof name - 1) name[nl++] = *p;
      p++;
    }
    name[nl] = 0;
    if (*p != '=') continue;  // a word without a value
    p++;
    int w = 0;
    if (*p == '"') {
      p++;
      while (*p && *p != '"') {
        // A backslash makes the next character plain text, so an escaped quote does not end the
        // value. For a="x\"y" the value is x"y, or x\"y when keep is set.
        if (*p == '\\' && p[1]) {
          if (keep && w < vmax) buffer[w++] = *p;
          p++;
        }
        if (w < vmax) buffer[w++] = *p;
        p++;
      }
      if (*p == '"') p++;
    } else {
      while (*p && *p != ' ' && *p != '\t') {
        if (w < vmax) buffer[w++] = *p;
        p++;
      }
    }
    buffer[w] = 0;
    // The buffer is reused for each value, which works because pair_add_real copies it. A value
    // with no name before its equals sign is read past and dropped; repeated names are all added,
    // in the order of the text.
    if (nl > 0) {
      pair_add_real(list, name, buffer, LIB_SRC_LIB, __LINE__, 0, 1);
      n++;
    }
  }
  return n;
}

int pair_token_split(const char *text, pair_list **list, char *buffer, int size) {
  return token_split_pairs(text, list, buffer, size, 0);
}

int pair_token_split_keep(const char *text, pair_list **list, char *buffer, int size) {
  return token_split_pairs(text, list, buffer, size, 1);
}

// Splits in place: NULs are written into text, and the names and values point into it, so text
// must be writable and outlive them. Parsing stops once max pairs are found, and the rest of the
// text is left as it was.
int lib_token_split_quoted(char *text, char **names, char **values, int max) {
  if (!text || !names || !values || max < 1) return 0;
  int n = 0;
  char *p = text;
  while (*p && n < max) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    char *name = p;
    while (*p && *p != '=' && *p != ' ' && *p != '\t') p++;
    if (*p != '=') {
      if (*p) p++;
      continue;
    }
    *p++ = 0;
    char *value;
    if (*p == '"') {
      value = ++p;
      // Removing backslashes only shortens the value, so the write position never overtakes the
      // read position and no second buffer is needed.
      char *w = p;
      while (*p && *p != '"') {
        if (*p == '\\' && p[1]) p++;
        *w++ = *p++;
      }
      if (*p) p++;
      *w = 0;
    } else {
      value = p;
      while (*p && *p != ' ' && *p != '\t') p++;
      if (*p) *p++ = 0;
    }
    names[n] = name;
    values[n] = value;
    n++;
  }
  return n;
}

// ---- words -------------------------------------------------------------------

word_list *word_add_real(word_list **list, const char *text, int at_end) {
  if (!list || !text) return nullptr;
  word_list *w = (word_list *)calloc(1, sizeof *w);
  if (!w) return nullptr;
  w->text = strdup(text);
  if (!w->text) {
    free(w);
    return nullptr;
  }
  if (at_end) {
    word_list **pp = list;
    while (*pp) pp = &(*pp)->next;
    *pp = w;
  } else {
    w->next = *list;
    *list = w;
  }
  return w;
}

word_list *word_find(const word_list *list, const char *text) {
  if (!text) return nullptr;
  for (const word_list *w = list; w; w = w->next)
    if (strcmp(w->text, text) == 0) return (word_list *)w;
  return nullptr;
}

word_list *word_findnc(const word_list *list, const char *text) {
  if (!text) return nullptr;
  for (const word_list *w = list; w; w = w->next)
    if (strcmpnc(w->text, text) == 0) return (word_list *)w;
  return nullptr;
}

// Returns the word already in the list if there is one, so a non-null result does not mean that
// something was added. The comparison is exact.
word_list *word_add_nodup(word_list **list, const char *text) {
  if (!list) return nullptr;
  word_list *w = word_find(*list, text);
  return w ? w : word_add_real(list, text, 1);
}

int word_remove_real(word_list **list, const char *key, int (*cmp)(const char *, const char *)) {
  if (!list || !key) return 0;
  if (!cmp) cmp = strcmp;
  for (word_list **pp = list; *pp; pp = &(*pp)->next)
    if (cmp((*pp)->text, key) == 0) {
      word_list *w = *pp;
      *pp = w->next;
      free(w->text);
      free(w);
      return 1;
    }
  return 0;
}

// Keeps the order of the list, unlike pair_copy_real, by linking each new word after the last. If
// memory runs out the result is the part copied so far.
word_list *word_copy_real(const word_list *list) {
  word_list *out = nullptr, **tail = &out;
  for (const word_list *w = list; w; w = w->next) {
    word_list *n = nullptr;
    if (!word_add_real(&n, w->text, 1)) break;
    *tail = n;
    tail = &n->next;
  }
  return out;
}

// Turns the links round in the existing words, so nothing is allocated and pointers to words stay
// valid.
void word_reverse_real(word_list **list) {
  if (!list) return;
  word_list *r = nullptr, *w = *list;
  while (w) {
    word_list *n = w->next;
    w->next = r;
    r = w;
    w = n;
  }
  *list = r;
}

int word_cmp(const char *a, const char *b) { return strcmpnc(a, b); }

int word_sort(word_list **list) {
  if (!list) return 0;
  int n = 0;
  word_list *sorted = nullptr, *w = *list;
  while (w) {
    word_list *next = w->next;
    word_list **pp = &sorted;
    while (*pp && word_cmp((*pp)->text, w->text) <= 0) pp = &(*pp)->next;
    w->next = *pp;
    *pp = w;
    w = next;
    n++;
  }
  *list = sorted;
  return n;
}

int word_loadfile(word_list **list, const char *path) {
  if (!list || !path) return -1;
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  char buf[1000];
  int n = 0;
  while (read_line_cut(f, buf, sizeof buf)) {
    strip_eol(buf);
    // Each word goes to the head, so the list is in the reverse order of the file, and saving it
    // again writes the lines reversed. An empty line is added as an empty word.
    if (word_add_real(list, buf, 0)) n++;
  }
  fclose(f);
  return n;
}

int word_savefile(const word_list *list, const char *path) {
  if (!path) return -1;
  FILE *f = fopen(path, "we");
  if (!f) return -1;
  int n = 0;
  for (const word_list *w = list; w; w = w->next, n++) fprintf(f, "%s\n", w->text);
  int bad = ferror(f);
  if (fclose(f) != 0) bad = 1;
  return bad ? -1 : n;
}

int word_tok(word_list **list, const char *text, const char *seps) {
  if (!list || !text || !seps) return 0;
  // The text is const, so the splitting is done on a copy. word_add_real makes its own copy of
  // each word, which is why this one can be freed at the end.
  char *copy = strdup(text);
  if (!copy) return 0;
  int n = 0;
  char *cur = nullptr;
  for (char *t = mystrtok(copy, seps, &cur); t; t = mystrtok(nullptr, seps, &cur))
    if (word_add_real(list, t, 1)) n++;
  free(copy);
  return n;
}

void word_free(word_list **list) {
  if (!list) return;
  word_list *w = *list;
  while (w) {
    word_list *n = w->next;
    free(w->text);
    free(w);
    w = n;
  }
  *list = nullptr;
}

int word_count(const word_list *list) {
  int n = 0;
  for (; list; list = list->next) n++;
  return n;
}

namespace vlc {
int istrue(const char *s) {
  // Only whole words from the list count, so "1" gives 0. A text in neither list gets 0 from both
  // istrue and isfalse, so a 0 from one does not imply a 1 from the other.
  if (!s || !*s) return 0;
  static const char *const yes[] = {"true", "yes", "y", "on", "checked", "selected"};
  for (const char *w : yes)
    if (strcmpnc(s, w) == 0) return 1;
  return 0;
}

int isfalse(const char *s) {
  if (!s || !*s) return 0;
  static const char *const no[] = {"false", "no", "n", "off"};
  for (const char *w : no)
    if (strcmpnc(s, w) == 0) return 1;
  return 0;
}
}  // namespace vlc

int lib_istrue(const char *s) {
  if (!s) return 0;
  // Looks at the first letter alone: "yesterday" is true here but not in vlc::istrue, while "on"
  // is true there but not here.
  return s[0] == 'y' || s[0] == 'Y' || s[0] == 't' || s[0] == 'T';
}

// ---- wildcards ---------------------------------------------------------------

static inline unsigned char fold(unsigned char c, int nocase) { return nocase ? charmap[c] : c; }

// Star runs are tried left to right; an answer of -1 (the text ran out)
// ends every enclosing star loop as well, which keeps patterns with many
// stars polynomial.
static int do_match(const unsigned char *text, const unsigned char *p, int nocase) {
  for (; *p; text++, p++) {
    if (*text == 0 && *p != '*') return -1;
    switch (*p) {
      case '\\':
        if (p[1]) p++;  // the next character is literal (a final one is itself)
        if (fold(*text, nocase) != fold(*p, nocase)) return 0;
        continue;
      case '?':
        continue;
      case '*': {
        while (p[1] == '*') p++;
        // A star at the end takes whatever remains, including nothing.
        if (p[1] == 0) return 1;
        p++;
        // Tries the rest of the pattern at each later position. For "a*c" and "abcbc" the tries at
        // "bcbc", "cbc" and "bc" give 0 and the one at "c" gives 1.
        while (*text) {
          int m = do_match(text++, p, nocase);
          if (m != 0) return m;
        }
        return -1;
      }
      case '[': {
        unsigned char c = fold(*text, nocase);
        int reverse = p[1] == '^';
        if (reverse) p++;
        int matched = 0;
        // A ] or - directly after the opening bracket, or after the ^, is a member of the set and
        // not its end or a range sign.
        if (p[1] == ']' || p[1] == '-') {
          p++;
          if (fold(*p, nocase) == c) matched = 1;
        }
        unsigned char last = fold(*p, nocase);
        while (*++p && *p != ']') {
          // In a range, last holds the character before the dash: for [a-f] and the text character
          // d, last is a, hi is f, and d lies between. A dash just before the closing bracket is
          // an ordinary member.
          if (*p == '-' && p[1] && p[1] != ']') {
            unsigned char hi = fold(*++p, nocase);
            if (c <= hi && c >= last) matched = 1;
          } else if (fold(*p, nocase) == c) {
            matched = 1;
          }
          last = fold(*p, nocase);
        }
        if (*p == 0) return 0;  // unterminated set: no match
        // Both values are 0 or 1, so equal values mean failure: a plain set without a match, or a
        // negated set with one.
        if (matched == reverse) return 0;
        continue;
      }
      default:
        if (fold(*text, nocase) != fold(*p, nocase)) return 0;
        continue;
    }
  }
  return *text == 0;
}

// Takes the text first, the other way round from match_wild. The answer can be -1 as well as 0 for
// no match, so test it against 1 and not for being non-zero.
int domatch_ex(const char *text, const char *pattern, int nocase) {
  if (!text || !pattern) return 0;
  return do_match((const unsigned char *)text, (const unsigned char *)pattern, nocase);
}

int match_wild(const char *pattern, const char *text) {
  if (!pattern || !text) return 0;
  if (strcmp(pattern, "*") == 0) return 1;
  return domatch_ex(text, pattern, 0) == 1;
}

int match_wildnc(const char *pattern, const char *text) {
  if (!pattern || !text) return 0;
  if (strcmp(pattern, "*") == 0) return 1;
  return domatch_ex(text, pattern, 1) == 1;
}

int lib_split_and_match_wild(const char *patterns, const char *text) {
  // No patterns at all, or a lone star, accept everything, even a null text.
  if (!patterns || !*patterns || strcmp(patterns, "*") == 0) return 1;
  if (!text) return 0;
  char *copy = strdup(patterns);
  if (!copy) return 0;
  char *items[100];
  int n = token_split(copy, items, " ,", 100);
  // The last item keeps the rest of the text: cut it at its first separator.
  if (n > 0) items[n - 1][strcspn(items[n - 1], " ,")] = 0;
  int r = 0;
  for (int i = n - 1; i >= 0 && !r; i--)
    if (items[i][0] && match_wild(items[i], text)) r = 1;
  free(copy);
  return r;
}

// ---- IP patterns -------------------------------------------------------------

// Splits a dotted text into exactly four parts (copies); 0 otherwise.
static int four_parts(const char *text, char parts[4][64]) {
  int n = 0, w = 0;
  // The loop also handles the final NUL as an end of part, so the fourth part is closed by the
  // same code as the others.
  for (const char *p = text;; p++) {
    if (*p == '.' || *p == 0) {
      if (n >= 4) return 0;
      parts[n][w] = 0;
      n++;
      w = 0;
      if (*p == 0) break;
    } else {
      if (w >= 63) return 0;
      // After a fourth dot n is 4, and the characters that follow go into the last row to stay
      // inside the array. The result is 0 anyway once that fifth part ends.
      parts[n < 4 ? n : 3][w++] = *p;
    }
  }
  return n == 4;
}

static int num_part(const char *s, unsigned *v) {
  if (!*s) return 0;
  unsigned x = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return 0;
    x = x * 10 + (unsigned)(*s - '0');
    // Tested after each digit, so x cannot overflow however long the text is. Leading zeros are
    // read as decimal: "010" is 10.
    if (x > 255) return 0;
  }
  *v = x;
  return 1;
}

uint32_t match_aton(const char *text) {
  if (!text) return 0;
  char parts[4][64];
  if (!four_parts(text, parts)) return 0;
  uint32_t a = 0;
  for (int i = 0; i < 4; i++) {
    unsigned v;
    if (!num_part(parts[i], &v)) return 0;
    a = (a << 8) | v;
  }
  return a;
}

int match_cidr(uint32_t addr, uint32_t net, int bits) {
  if (bits < 0 || bits > 32) return 0;
  if (bits == 0) return 1;
  // Shifting a 32-bit value by 32 is undefined, so 32 bits has its own case. For 24 bits the shift
  // gives 0xFF and the inverse 0xFFFFFF00. Both sides are masked, so the host part of net does not
  // matter.
  uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (addr & mask) == (net & mask);
}

int match_cidr_strings(const char *netbits, const char *addr) {
  if (!netbits || !addr) return 0;
  char net[64];
  ncpy(net, netbits);
  int bits = 32;
  char *slash = strchr(net, '/');
  if (slash) {
    *slash = 0;
    char *end = nullptr;
    long b = strtol(slash + 1, &end, 10);
    // The length must be a number and nothing more: an empty one or "24x" is refused. Without a
    // slash all 32 bits are compared.
    if (end == slash + 1 || *end) return 0;
    if (b < 0 || b > 32) return 0;
    bits = (int)b;
  }
  uint32_t a = match_aton(addr), n = match_aton(net);
  if (!a && strcmp(addr, "0.0.0.0") != 0) return 0;
  return match_cidr(a, n, bits);
}

// Compares part by part, each part of the pattern being a wildcard or an inclusive range:
// "10.0.0-3.*" accepts 10.0.2.77. Both texts must have exactly four parts.
int match_wild_ipnum(const char *pattern, const char *addr) {
  if (!pattern || !addr) return 0;
  char pp[4][64], ap[4][64];
  if (!four_parts(pattern, pp) || !four_parts(addr, ap)) return 0;
  for (int i = 0; i < 4; i++) {
    char *dash = strchr(pp[i], '-');
    if (dash) {
      *dash = 0;
      unsigned lo, hi, v;
      if (!num_part(pp[i], &lo) || !num_part(dash + 1, &hi) || !num_part(ap[i], &v)) return 0;
      if (v < lo || v > hi) return 0;
    } else if (!match_wild(pp[i], ap[i])) {
      return 0;
    }
  }
  return 1;
}

int match_wild_or_ip(const char *pattern, const char *text) {
  if (!pattern || !text) return 0;
  // Only a pattern starting with a digit can be an address form. A slash then settles the answer
  // alone, while a failed range falls through to the plain wildcard, since a name may also start
  // with a digit and hold a dash.
  if (!(pattern[0] >= '0' && pattern[0] <= '9')) return match_wild(pattern, text);
  if (strchr(pattern, '/')) return match_cidr_strings(pattern, text);
  if (strchr(pattern, '-') && match_wild_ipnum(pattern, text)) return 1;
  return match_wild(pattern, text);
}

// Checks characters only: digits, dots and colons, apart from a bracket at either end. "1.2" also
// gives 1, so this tells addresses from names but does not parse them.
int lib_isip(const char *text) {
  if (!text || !*text) return 0;
  size_t n = strlen(text);
  size_t s = text[0] == '[' ? 1 : 0;
  size_t e = (n > s && text[n - 1] == ']') ? n - 1 : n;
  if (s >= e) return 0;
  for (size_t i = s; i < e; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '.' || text[i] == ':')) return 0;
  return 1;
}

// ---- allow and deny lists ----------------------------------------------------

static int match_list_do(const char *list, const char *text, int trim, int groups, int *group) {
  if (group) *group = 0;
  // No list means no restriction. Once there is a list, the result starts at 0, so a text that no
  // item matches is refused, and a list made only of ! items accepts nothing.
  if (!list || !*list) return 1;
  char low[991];
  ncpy_nullok(low, text, 990);
  mystrlwr(low);
  int result = 0;
  const char *p = list;
  while (*p) {
    char pat[101];
    int w = 0;
    const char *e = strchr(p, ',');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    // A pattern is cut at 100 characters, but p moves on by the full length, so the remainder is
    // not read as another item.
    for (size_t i = 0; i < len && w < 100; i++) pat[w++] = p[i];
    pat[w] = 0;
    p += len;
    if (*p == ',') p++;
    mystrlwr(pat);
    char *q = trim ? lib_trim_spaces(pat) : pat;
    int deny = 0;
    if (*q == '!') {
      deny = 1;
      q++;
    }
    // Names starting with @ are not matched here. They only raise the flag, which tells the caller
    // that the list has such items for it to look up.
    if (groups && *q == '@') {
      if (group) *group = 1;
      continue;
    }
    int m = groups ? match_wild(q, low) : match_wild_or_ip(q, low);
    if (m) result = deny ? 0 : 1;
  }
  return result;
}

int lib_match_list(const char *list, const char *text) {
  return match_list_do(list, text, 0, 0, nullptr);
}

int lib_match_groups(const char *list, const char *text, int *group) {
  return match_list_do(list, text, 0, 1, group);
}

int lib_match_list_trim_dtrue(const char *list, const char *text) {
  return match_list_do(list, text, 1, 0, nullptr);
}

int lib_match_list_trim_dfalse(const char *list, const char *text) {
  // Null and empty differ here: no list accepts and an empty one refuses, whereas
  // lib_match_list_trim_dtrue accepts for both.
  if (!list) return 1;
  if (!*list) return 0;
  return match_list_do(list, text, 1, 0, nullptr);
}

// ---- e-mail and subjects -----------------------------------------------------

int split_email(const char *text, char *name, char *address, int size) {
  // Both results are emptied before anything can fail; match_email uses them without looking at
  // the return value.
  if (name && size > 0) name[0] = 0;
  if (address && size > 0) address[0] = 0;
  if (!text || !name || !address || size < 1) return 0;
  char *copy = strdup(text);
  if (!copy) return 0;
  char *words[21];
  int n = 0;
  char *p = copy;
  static const char seps[] = "<> \t\r\n";
  while (*p && n < 20) {
    while (*p && strchr(seps, *p)) p++;
    if (!*p) break;
    // A quoted run is one word even with blanks inside, and keeps its opening quote so that the
    // second pass can recognise it.
    if (*p == '"') {
      words[n++] = p;
      char *q = strchr(p + 1, '"');
      p = q ? q + 1 : p + strlen(p);
      if (*p) *p++ = 0;
      continue;
    }
    words[n++] = p;
    while (*p && !strchr(seps, *p)) p++;
    if (*p) *p++ = 0;
  }
  int have_quoted = 0;
  char others[1000];
  others[0] = 0;
  for (int i = 0; i < n; i++) {
    char *w = words[i];
    // The first quoted word is the name and the first unquoted word with an @ is the address.
    // Everything else unquoted is joined with blanks and becomes the name only if nothing was
    // quoted.
    if (w[0] == '"') {
      if (!have_quoted) {
        size_t l = strlen(w);
        if (l > 1 && w[l - 1] == '"') w[l - 1] = 0;
        ncpy(name, w + 1, size - 1);
        have_quoted = 1;
      }
    } else if (strchr(w, '@') && !address[0]) {
      ncpy(address, w, size - 1);
    } else {
      if (others[0]) ncat(others, " ");
      ncat(others, w);
    }
  }
  if (!have_quoted) ncpy(name, others, size - 1);
  free(copy);
  return address[0] != 0;
}

int match_email(const char *pattern, const char *text) {
  if (!pattern || !text) return 0;
  if (strcmp(pattern, "*") == 0) return 1;
  // Without a star the pattern is searched for as a substring. A question mark alone does not
  // switch to wildcards here, as it does in match_emailnc.
  int wild = strchr(pattern, '*') != nullptr;
  auto one = [&](const char *t) {
    return wild ? match_wild(pattern, t) : strstr(t, pattern) != nullptr;
  };
  if (one(text)) return 1;
  char name[500], addr[500];
  split_email(text, name, addr, sizeof name);
  return (name[0] && one(name)) || (addr[0] && one(addr));
}

int match_emailnc(const char *pattern, const char *text) {
  if (!pattern || !text) return 0;
  if (strcmp(pattern, "*") == 0) return 1;
  int wild = strchr(pattern, '?') != nullptr;
  for (const char *s = pattern; *s && !wild; s++)
    if (*s == '*' && s[1] != '*') wild = 1;
  auto one = [&](const char *t) {
    return wild ? match_wildnc(pattern, t) : strstrnc(t, pattern) != nullptr;
  };
  if (one(text)) return 1;
  // Besides the whole text, each piece between quotes and angle brackets is tried without its
  // leading blanks, so a wildcard can match the address or the name alone. At most 50 pieces are
  // looked at.
  char *copy = strdup(text);
  if (!copy) return 0;
  int r = 0, parts = 0;
  char *cur = nullptr;
  for (char *t = mystrtok(copy, "\"<>", &cur); t && parts < 50 && !r;
       t = mystrtok(nullptr, "\"<>", &cur), parts++) {
    while (*t == ' ' || *t == '\t') t++;
    if (*t && one(t)) r = 1;
  }
  free(copy);
  return r;
}

// Drops reply and forward marks at any position and returns the length of what is left. The blanks
// around them stay: "Re: Fwd: lunch" becomes "lunch" with two blanks before it.
int strip_subj(const char *subject, char *out, int size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  if (!subject) return 0;
  static const char *const drop[] = {"re:", "sv:", "fw:", "fwd:", "(fwd)"};
  int w = 0;
  const char *p = subject;
  while (*p) {
    int skipped = 0;
    for (const char *d : drop) {
      size_t l = strlen(d);
      if (strncmpnc(p, d, (int)l) == 0) {
        p += l;
        skipped = 1;
        break;
      }
    }
    // Starting over at the new position lets marks that follow each other directly all be removed.
    if (skipped) continue;
    if (strncmpnc(p, "re[", 3) == 0) {
      const char *e = strchr(p + 3, ']');
      // A counted reply mark is dropped up to its closing bracket; if there is none, the rest of
      // the subject goes.
      p = e ? e + 1 : p + strlen(p);
      continue;
    }
    if (w < size - 1) out[w++] = *p;
    p++;
  }
  out[w] = 0;
  return w;
}

int match_subjnc(const char *pattern, const char *subject) {
  if (!pattern || !subject) return 0;
  // Stripping never lengthens the text, so the subject's own size is enough. The pattern is not
  // stripped and is compared with the stripped subject as it stands.
  size_t n = strlen(subject) + 1;
  char *s = (char *)malloc(n);
  if (!s) return 0;
  strip_subj(subject, s, (int)n);
  int r;
  if (strchr(pattern, '*') || strchr(pattern, '?'))
    r = match_wildnc(pattern, s);
  else
    r = strstrnc(s, pattern) != nullptr;
  free(s);
  return r;
}
