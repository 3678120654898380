// Files, paths and directory walking.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"

// Wraps the POSIX file, directory and path calls in small functions that tolerate null arguments
// in many places and report failure by return value. Listings start in wild_split, which cuts a
// path into directory and pattern, and wild_next_r then delivers one matching entry at a time. The
// swild and tree listings collect such entries in a linked list, sort it with tree_sort and hand
// out copies, and each handle must go back to its own end function. The shared state is a set of
// atomic tables that count and time calls by source line. Result conventions differ: lib_file_copy
// returns 1 on success, while fd_stat, lib_mkdir_x and the retry functions return 0.
static inline int is_psep(char c) { return c == '/' || c == '\\'; }

static const char *errstr(int e, char *buf, int size) { return vlc::system_error(e, buf, size); }

// ---- call-site statistics ------------------------------------------------------

namespace {
const int WILD_TIME_SLOTS = 30000;
const int WILD_STAT_SLOTS = 6000;
const int WILD_STAT_MOD = 5005;
// The timing tables are indexed directly by source line. Calls from two files at the same line add
// to one slot, which keeps the file name stored last.
std::atomic<const char *> g_time_file[WILD_TIME_SLOTS];
std::atomic<int64_t> g_time_msec[WILD_TIME_SLOTS];
std::atomic<int> g_time_count[WILD_TIME_SLOTS];
std::atomic<const char *> g_stat_file[WILD_STAT_SLOTS];
std::atomic<int> g_stat_line[WILD_STAT_SLOTS];
std::atomic<int> g_stat_count[WILD_STAT_SLOTS];
}  // namespace

void wild_stats_add(const char *file, int line) {
  // Lines outside the table are dropped rather than written past it.
  if (line <= 0 || line % WILD_STAT_MOD == 0) return;
  int i = line % WILD_STAT_MOD;
  g_stat_file[i].store(file, std::memory_order_relaxed);
  g_stat_line[i].store(line, std::memory_order_relaxed);
  g_stat_count[i].fetch_add(1, std::memory_order_relaxed);
}

// Returns the slot's total, which includes calls from other lines with the same remainder.
int wild_stats_count(int line) {
  if (line <= 0 || line % WILD_STAT_MOD == 0) return 0;
  return g_stat_count[line % WILD_STAT_MOD].load();
}

int wild_stats_report(void) {
  FILE *f = fopen("wild.report", "we");
  if (!f) return 0;
  for (int i = 0; i < WILD_STAT_SLOTS; i++) {
    int c = g_stat_count[i].load();
    if (c) fprintf(f, "%d %s:%d\n", c, lib_nullok(g_stat_file[i].load()), g_stat_line[i].load());
  }
  // Output is buffered, so a full disk may show only when fclose flushes; its result is therefore
  // the function's result.
  return fclose(f) == 0;
}

static void wild_time_add(const char *file, int line, int64_t msec) {
  if (line < 0 || line >= WILD_TIME_SLOTS) return;
  g_time_file[line].store(file, std::memory_order_relaxed);
  g_time_msec[line].fetch_add(msec, std::memory_order_relaxed);
  g_time_count[line].fetch_add(1, std::memory_order_relaxed);
}

int wild_time_slot(int line, int64_t *msec, int *count) {
  // A slot without calls returns 0 and leaves msec and count as the caller had them.
  if (line < 0 || line >= WILD_TIME_SLOTS || !g_time_count[line].load()) return 0;
  if (msec) *msec = g_time_msec[line].load();
  if (count) *count = g_time_count[line].load();
  return 1;
}

int wild_dump(void) {
  FILE *f = fopen("wild.stats", "we");
  if (!f) return 0;
  for (int i = 0; i < WILD_TIME_SLOTS; i++) {
    int c = g_time_count[i].load();
    if (c)
      fprintf(f, "%8d %8d %s:%d\n", (int)g_time_msec[i].load(), c,
              lib_nullok(g_time_file[i].load()), i);
  }
  return fclose(f) == 0;
}

void wild_stats_reset(void) {
  // The tables are cleared slot by slot and field by field, so calls counted meanwhile can survive
  // in part.
  for (int i = 0; i < WILD_TIME_SLOTS; i++) {
    g_time_file[i].store(nullptr);
    g_time_msec[i].store(0);
    g_time_count[i].store(0);
  }
  for (int i = 0; i < WILD_STAT_SLOTS; i++) {
    g_stat_file[i].store(nullptr);
    g_stat_line[i].store(0);
    g_stat_count[i].store(0);
  }
}

// ---- listing -------------------------------------------------------------------

int wild_split(const char *pathpat, char *dir, int dirsize, char *pat, int patsize) {
  // Two bytes are the least that hold the one-character results ".", "/" and "*" with their NUL.
  if (!dir || !pat || dirsize < 2 || patsize < 2) return 0;
  dir[0] = pat[0] = 0;
  if (!pathpat) return 0;
  char text[WILD_TEXT];
  ncpy(text, pathpat);
  size_t n = strlen(text);
  // One trailing separator is dropped so that "/tmp/" is handled like "/tmp"; a lone "/" stays.
  if (n > 1 && is_psep(text[n - 1])) text[--n] = 0;
  char *sep = nullptr;
  for (char *p = text; *p; p++)
    if (is_psep(*p)) sep = p;
  // Without a separator the whole text is the pattern, even when it names a directory: "logs"
  // finds the entry logs in ".", not its contents.
  if (!sep) {
    ncpy(dir, ".", dirsize - 1);
    ncpy(pat, text, patsize - 1);
    return 1;
  }
  if (lib_is_dir(text)) {
    ncpy(dir, text, dirsize - 1);
    ncpy(pat, "*", patsize - 1);
    return 1;
  }
  ncpy(pat, sep + 1, patsize - 1);
  // For a text like "/x*" the only separator is the root itself; cutting there would leave an
  // empty directory name.
  if (sep == text)
    ncpy(dir, "/", dirsize - 1);
  else {
    *sep = 0;
    ncpy(dir, text, dirsize - 1);
  }
  return 1;
}

static void fill_entry(wild_entry *e, const char *path, const char *name, const struct stat *st) {
  memset(e, 0, sizeof *e);
  e->dev = (uint64_t)st->st_dev;
  e->ino = (uint64_t)st->st_ino;
  e->islink = S_ISLNK(st->st_mode) ? 1 : 0;
  e->isdir = S_ISDIR(st->st_mode) ? 1 : 0;
  e->isreg = S_ISREG(st->st_mode) ? 1 : 0;
  e->size = (int64_t)st->st_size;
  e->mode = (unsigned)st->st_mode;
  e->nlink = (unsigned)st->st_nlink;
  e->gid = (unsigned)st->st_gid;
  e->uid = (unsigned)st->st_uid;
  if (e->islink) {
    // Reads at most one byte less than the field holds, which leaves room for the NUL; longer link
    // targets are cut.
    ssize_t r = readlink(path, e->link, sizeof e->link - 1);
    if (r < 0)
      ncpy(e->link, "readlink_failed");
    else
      e->link[r] = 0;  // readlink does not terminate
  }
  ncpy(e->name, name, WILD_NAME_MAX);
  e->ctime = st->st_ctime;
  e->atime = st->st_atime;
  e->mtime = st->st_mtime;
}

static int wild_open(wild_handle **h, const char *pathpat, int names_only) {
  if (!h) return 0;
  *h = nullptr;
  wild_handle *w = (wild_handle *)calloc(1, sizeof *w);
  if (!w) return 0;
  // The handle reaches the caller only after the directory is open, so a failure leaves *h null
  // and nothing to release.
  if (!wild_split(pathpat, w->path, sizeof w->path, w->pattern, sizeof w->pattern) ||
      !(w->dir = opendir(w->path))) {
    free(w);
    return 0;
  }
  w->names_only = names_only;
  *h = w;
  return 1;
}

static int wild_first_do(wild_handle **h, const char *pathpat, wild_entry *e, const char *file,
                         int line, int names_only) {
  wild_stats_add(file, line);
  if (!e || !wild_open(h, pathpat, names_only)) return 0;
  // When nothing matches, the handle is closed here and *h becomes null, so a caller has something
  // to end only after a result of 1.
  if (wild_next_r(*h, e, file, line)) return 1;
  wild_end(h);
  return 0;
}

int wild_first_r(wild_handle **h, const char *pathpat, wild_entry *e, const char *file, int line) {
  return wild_first_do(h, pathpat, e, file, line, 0);
}

// Lists without an lstat per entry. Sizes, times and mode stay 0, and isreg says only that the
// name is not "." or "..", so a subdirectory has it set too.
int wild_first_names_r(wild_handle **h, const char *pathpat, wild_entry *e, const char *file,
                       int line) {
  return wild_first_do(h, pathpat, e, file, line, 1);
}

int wild_next_r(wild_handle *h, wild_entry *e, const char *file, int line) {
  (void)file;
  (void)line;
  if (!h || !h->dir || !e) return 0;
  for (;;) {
    // A null result ends the listing, whether the directory is exhausted or reading failed. The
    // dirent belongs to the stream, so its name is copied into e before the next read.
    struct dirent *d = safe_readdir(h->dir);
    if (!d) return 0;
    if (!match_wild(h->pattern, d->d_name)) continue;
    int dots = strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0;
    if (h->names_only) {
      memset(e, 0, sizeof *e);
      ncpy(e->name, d->d_name, WILD_NAME_MAX);
      e->isdir = dots;
      e->isreg = !dots;
      return 1;
    }
    char path[2 * WILD_TEXT + 2];
    // A joined path that fills the buffer may have been cut and could name a different entry, so
    // it is skipped.
    if (lprintf(path, "%s/%s", h->path, d->d_name) >= (int)sizeof path - 1) continue;
    struct stat st;
    // The entry itself: a link is reported as a link, never followed. An
    // entry that went away since readdir is skipped, not the end.
    if (lstat(path, &st) != 0) continue;
    fill_entry(e, path, d->d_name, &st);
    return 1;
  }
}

int wild_first_time(wild_handle **h, const char *pathpat, wild_entry *e, const char *file,
                    int line) {
  uint32_t t0 = lib_msec_now();
  int r = wild_first_r(h, pathpat, e, file, line);
  // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
  // gives 32. The time covers opening the directory and finding the first match, not later
  // entries.
  wild_time_add(file, line, (uint32_t)(lib_msec_now() - t0));
  return r;
}

void wild_end(wild_handle **h) {
  // Clearing the caller's pointer makes a second call harmless.
  if (!h || !*h) return;
  if ((*h)->dir) closedir((*h)->dir);
  free(*h);
  *h = nullptr;
}

// ---- sorted lists --------------------------------------------------------------

static void entries_free(wild_entry *e) {
  while (e) {
    // The link is read before the node is freed, since it is gone afterwards.
    wild_entry *n = e->next;
    free(e);
    e = n;
  }
}

// Stable merge sort of a linked list.
wild_entry *tree_sort(wild_entry *head, int (*cmp)(const wild_entry *, const wild_entry *)) {
  if (!head || !head->next || !cmp) return head;
  // fast starts one node ahead so that slow stops at the end of the first half: with four entries
  // it stops at the second, with two at the first. Starting both at head would leave the second
  // half of a pair empty and the recursion would never end.
  wild_entry *slow = head, *fast = head->next;
  while (fast && fast->next) {
    slow = slow->next;
    fast = fast->next->next;
  }
  wild_entry *b = slow->next;
  slow->next = nullptr;
  wild_entry *a = tree_sort(head, cmp);
  b = tree_sort(b, cmp);
  wild_entry *out = nullptr, **tail = &out;
  while (a && b) {
    // Taking from a on a tie keeps equal entries in their input order, because a holds the earlier
    // half.
    if (cmp(a, b) <= 0) {
      *tail = a;
      a = a->next;
    } else {
      *tail = b;
      b = b->next;
    }
    tail = &(*tail)->next;
  }
  *tail = a ? a : b;
  return out;
}

// Puts the oldest status change first. The times are compared rather than subtracted, as their
// difference might not fit an int.
int wild_date_cmp(const wild_entry *a, const wild_entry *b) {
  return a->ctime < b->ctime ? -1 : a->ctime > b->ctime;
}

wild_entry *wild_date_sort(wild_entry *head) { return tree_sort(head, wild_date_cmp); }

int tree_cmp(const wild_entry *a, const wild_entry *b) { return strcmp(a->name, b->name); }

// Hands out a copy and moves on. The node stays owned by the list, and the copy's next is cleared
// so the caller cannot walk into nodes that are freed later.
static int take_next(wild_entry **cur, wild_entry *e) {
  if (!*cur || !e) return 0;
  wild_entry *n = (*cur)->next;
  *e = **cur;
  e->next = nullptr;
  *cur = n;
  return 1;
}

int swild_first(swild_list **l, const char *pathpat, wild_entry *e) {
  if (!l) return 0;
  *l = nullptr;
  swild_list *s = (swild_list *)calloc(1, sizeof *s);
  if (!s) return 0;
  wild_handle *h = nullptr;
  wild_entry one;
  wild_entry **tail = &s->head;
  for (int ok = wild_first_r(&h, pathpat, &one, LIB_SRC_LIB, __LINE__); ok;
       ok = wild_next_r(h, &one, LIB_SRC_LIB, __LINE__)) {
    wild_entry *n = (wild_entry *)malloc(sizeof *n);
    // Out of memory ends the collection; the entries gathered so far are still sorted and
    // returned.
    if (!n) break;
    *n = one;
    n->next = nullptr;
    *tail = n;
    tail = &n->next;
  }
  wild_end(&h);
  s->head = wild_date_sort(s->head);
  s->cur = s->head;
  *l = s;
  // An empty listing returns 0 but leaves *l set, so swild_end is needed in that case as well,
  // unlike wild_first_r.
  return swild_next(s, e);
}

int swild_next(swild_list *l, wild_entry *e) { return l ? take_next(&l->cur, e) : 0; }

void swild_end(swild_list **l) {
  if (!l || !*l) return;
  // Freeing starts at head, not cur, so entries already handed out are released too.
  entries_free((*l)->head);
  free(*l);
  *l = nullptr;
}

// ---- tree listing --------------------------------------------------------------

char *tree_base(char *dest, int size, const char *a, const char *b) {
  if (!dest || size < 1) return dest;
  a = lib_nullok(a);
  b = lib_nullok(b);
  // Joins with one "/" only when both sides have text: "" and "etc" give "etc", "/" and "etc" give
  // "/etc", "/var" and "log" give "/var/log".
  if (!*a)
    ncpy(dest, b, size - 1);
  else if (!*b)
    ncpy(dest, a, size - 1);
  else if (strcmp(a, "/") == 0)
    lprintf(dest, size, "/%s", b);
  else
    lprintf(dest, size, "%s/%s", a, b);
  return dest;
}

static int has_wild(const char *s) { return strpbrk(s, "*?[\\") != nullptr; }

#define TREE_MAX_LEVEL 39
#define TREE_MAX_PARTS 40

// Lists dir (relative to the tree's base) at the given level against
// parts[min(level, nparts) - 1]; descends while the level allows.
int tree_scan2(tree_list *t, const char *dir, const char **parts, int nparts, int level,
               int every_level, tree_dir_fn cb, void *data) {
  if (!t || level > TREE_MAX_LEVEL || nparts < 1) return 0;
  // Levels beyond the last part reuse it: with two parts, level 3 is matched against parts[1].
  const char *pattern = parts[(level < nparts ? level : nparts) - 1];
  char full[WILD_TEXT + 4], pat[WILD_TEXT * 2 + 4];
  tree_base(full, sizeof full, t->base, dir);
  // Everything in the directory is read and the level's pattern is applied in the loop, so a
  // pattern never passes through wild_split.
  lprintf(pat, "%s/*", full);
  wild_handle *h = nullptr;
  wild_entry e;
  int n = 0;
  for (int ok = wild_first_r(&h, pat, &e, LIB_SRC_LIB, __LINE__); ok;
       ok = wild_next_r(h, &e, LIB_SRC_LIB, __LINE__)) {
    if (strcmp(e.name, ".") == 0 || strcmp(e.name, "..") == 0) continue;
    // This test comes before the descent, so a subdirectory is entered only if its own name
    // matches the pattern of its level.
    if (!match_wild(pattern, e.name)) continue;
    char rel[WILD_TEXT];
    tree_base(rel, sizeof rel, dir, e.name);
    if (strlen(rel) >= WILD_TEXT - 1) continue;
    int last = level >= nparts;
    // With parts "a*" and "*.log" and every_level 0, level 1 only descends into directories
    // matching "a*", and level 2 stores the logs and stops. With every_level set, matches at each
    // level are stored and the descent goes on.
    if (last || every_level) {
      wild_entry *node = (wild_entry *)malloc(sizeof *node);
      if (node) {
        *node = e;
        // The stored name becomes the path relative to the base, and spare keeps the depth at
        // which it was found.
        ncpy(node->name, rel);
        node->spare = level;
        // Nodes are pushed at the front, so the list is in reverse order of discovery until
        // tree_first sorts it.
        node->next = t->head;
        t->head = node;
        t->count++;
        n++;
      }
    }
    // Links to directories are not entered, so a link pointing back up the tree cannot make the
    // scan loop.
    if (e.isdir && !e.islink && (!last || every_level)) {
      char sub[WILD_TEXT + 4];
      tree_base(sub, sizeof sub, t->base, rel);
      // The callback sees the subdirectory's path with the base in front and can prune it by
      // returning 0; an entry already stored for it remains. The current directory stays open
      // during the recursion, so one descriptor per level is in use.
      if (!cb || cb(data, sub))
        n += tree_scan2(t, rel, parts, nparts, level + 1, every_level, cb, data);
    }
  }
  wild_end(&h);
  return n;
}

int tree_scan(tree_list *t, const char *dir, const char *pattern, int level, int every_level,
              tree_dir_fn cb, void *data) {
  // One pattern serves every level. With every_level 0 that pattern is already the last part, so
  // only dir itself is listed.
  const char *parts[1] = {pattern ? pattern : "*"};
  return tree_scan2(t, dir, parts, 1, level, every_level, cb, data);
}

int tree_first(tree_list **t, const char *pathpat, int every_level, tree_dir_fn cb, void *data,
               wild_entry *e) {
  if (!t) return 0;
  *t = nullptr;
  if (!pathpat) return 0;
  tree_list *tl = (tree_list *)calloc(1, sizeof *tl);
  if (!tl) return 0;
  char text[WILD_TEXT];
  ncpy(text, pathpat);
  // Separators are unified before splitting, so a backslash in the argument separates parts and
  // never acts as an escape in a pattern.
  fixsep(text);
  // Leading parts without wildcards are the base directory; each later part
  // is the pattern of one level.
  char *parts[TREE_MAX_PARTS + 1];
  int absolute = text[0] == '/';
  int np = token_split(text, parts, "/", TREE_MAX_PARTS + 1);
  if (np > 0) parts[np - 1][strcspn(parts[np - 1], "/")] = 0;
  int b = 0;
  while (b < np - 1 && !has_wild(parts[b])) b++;
  if (b == np - 1 && !has_wild(parts[b])) {
    // No wildcard at all: the last part names the entries of its parent.
  }
  tl->base[0] = 0;
  if (absolute) ncpy(tl->base, "/");
  for (int i = 0; i < b; i++) {
    char tmp[WILD_TEXT];
    // The join goes through tmp because base is both an input and the destination of the result.
    tree_base(tmp, sizeof tmp, tl->base, parts[i]);
    ncpy(tl->base, tmp);
  }
  if (!tl->base[0]) ncpy(tl->base, ".");
  const char *pp[TREE_MAX_PARTS];
  int npp = 0;
  for (int i = b; i < np && npp < TREE_MAX_PARTS; i++) pp[npp++] = parts[i];
  if (npp == 0) pp[npp++] = "*";
  tree_scan2(tl, "", pp, npp, 1, every_level, cb, data);
  // Sorting compares whole relative paths by byte, so "a-b" comes between "a" and "a/b", since '-'
  // is less than '/'.
  tl->head = tree_sort(tl->head, tree_cmp);
  tl->cur = tl->head;
  *t = tl;
  // The scan is complete by now and *t is set, so tree_end is needed even when this returns 0 for
  // an empty tree.
  return tree_next(tl, e);
}

int tree_simple(tree_list **t, const char *pathpat, wild_entry *e) {
  return tree_first(t, pathpat, 0, nullptr, nullptr, e);
}

int tree_next(tree_list *t, wild_entry *e) { return t ? take_next(&t->cur, e) : 0; }

void tree_reset(tree_list *t) {
  // Nodes survive being handed out, so the listing can be walked again without another scan.
  if (t) t->cur = t->head;
}

void tree_end(tree_list **t) {
  if (!t || !*t) return;
  entries_free((*t)->head);
  free(*t);
  *t = nullptr;
}

int64_t tree_tot_subdir(tree_list *t, const char *dir) {
  if (!t || !dir) return 0;
  int64_t tot = 0;
  size_t dl = strlen(dir);
  for (wild_entry *e = t->head; e; e = e->next) {
    if (!e->isreg) continue;
    const char *slash = strrchr(e->name, '/');
    size_t el = slash ? (size_t)(slash - e->name) : 0;
    // Only files directly in dir count: "a/x" belongs to "a" but "a/b/x" does not. An empty dir
    // selects files in the base itself.
    if (el == dl && strncmp(e->name, dir, dl) == 0) tot += e->size;
  }
  // Divided after summing, so two files of 600 bytes give 1; the result is in thousands of bytes,
  // rounded down.
  return tot / 1000;
}

// ---- file facts ----------------------------------------------------------------

int fd_stat(const char *path, struct stat *st) {
  if (!path || !st) return -1;
  return stat(path, st) == 0 ? 0 : -1;
}

int64_t lib_file_size_r(const char *path, const char *file, int line) {
  wild_stats_add(file, line);
  struct stat st;
  if (fd_stat(path, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

// Returns 0 for a missing file, which a caller cannot tell from an empty one; lib_file_size_r
// returns -1 there.
int64_t lib_file_size_true(const char *path) {
  struct stat st;
  return fd_stat(path, &st) == 0 ? (int64_t)st.st_size : 0;
}

int64_t lib_file_osizeh_x(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

// Asks the descriptor, so bytes still waiting in the stream's write buffer are not counted.
int64_t lib_file_osize_x(FILE *f) { return f ? lib_file_osizeh_x(fileno(f)) : -1; }

// Each output may be null, and none is written when the path cannot be examined.
int lib_stat_x(const char *path, int64_t *size, time_t *ctime, int *isdir) {
  struct stat st;
  if (fd_stat(path, &st) != 0) return 0;
  if (size) *size = (int64_t)st.st_size;
  if (ctime) *ctime = st.st_ctime;
  if (isdir) *isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  return 1;
}

// A link whose target is gone counts as absent, and so does a path that may not be examined.
int lib_exists(const char *path) {
  struct stat st;
  return fd_stat(path, &st) == 0;
}

int lib_isdir(const char *path) {
  struct stat st;
  return fd_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int lib_is_dir(const char *path) { return lib_isdir(path); }

int lib_is_file(const char *path) {
  struct stat st;
  return fd_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int lib_is_symlink(const char *path) {
  struct stat st;
  // lstat is needed here, as stat would follow the link and report its target.
  return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Tells three cases apart: -1 when the path cannot be examined, 0 for something else, 1 for a
// directory.
int lib_stat_isdir(const char *path) {
  struct stat st;
  if (fd_stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

time_t lib_mtime(const char *path) {
  struct stat st;
  return fd_stat(path, &st) == 0 ? st.st_mtime : 0;
}

time_t lib_mtime_open(FILE *f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return st.st_mtime;
}

int lib_set_mtime(const char *path, time_t t) {
  if (!path) return 0;
  struct timespec ts[2];
  ts[0].tv_sec = t;
  ts[0].tv_nsec = 0;
  // The access time is set to the same value as the modification time, both in whole seconds.
  ts[1] = ts[0];
  return utimensat(AT_FDCWD, path, ts, 0) == 0;
}

int lib_file_count_lines(const char *path) {
  if (!path) return -1;
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  // Starting last as a newline makes an empty file count 0 lines, while "a\nb" counts 2 because
  // its unfinished last line is added after the loop.
  int n = 0, c, last = '\n';
  while ((c = getc(f)) != EOF) {
    if (c == '\n') n++;
    last = c;
  }
  if (last != '\n') n++;
  fclose(f);
  return n;
}

const char *lib_mygetenv(const char *name) {
  const char *v = name ? getenv(name) : nullptr;
  return v ? v : "";
}

const char *system_dir(void) { return "/etc"; }
int64_t lib_freespace(const char *path) {
  (void)path;
  return 5000000;
}
int64_t lib_freespace2(const char *path) {
  (void)path;
  return -1;
}

// ---- file contents -------------------------------------------------------------

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      // An interrupted write is repeated and a short one continues with the remaining bytes. A
      // write of zero bytes is turned into EIO, so the loop ends and callers find a reason in
      // errno.
      if (errno == EINTR) continue;
      return 0;
    }
    if (w == 0) {
      errno = EIO;
      return 0;
    }
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

int lib_dir_private_fd(int dfd, const char *name, char *why, int size) {
  char et[120];
  if (why && size > 0) why[0] = 0;
  name = lib_nullok(name);
  struct stat st;
  if (fstat(dfd, &st) != 0) {
    if (why) lprintf(why, size, "%.100s", errstr(errno, et, sizeof et));
    return 0;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    if (why)
      lprintf(why, size, "%.200s belongs to uid %u, not to uid %u", name, (unsigned)st.st_uid,
              (unsigned)geteuid());
    return 0;
  }
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    if (why) lprintf(why, size, "%.200s is writable by others and not sticky", name);
    return 0;
  }
  // Whoever can write the folder above can rename this one away and put
  // another in its place between two copies.
  int up = openat(dfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0 || fstat(up, &st) != 0) {
    int e = errno;
    if (up >= 0) close(up);
    if (why)
      lprintf(why, size, "the folder that holds %.200s: %.100s", name, errstr(e, et, sizeof et));
    return 0;
  }
  close(up);
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    if (why)
      lprintf(why, size, "the folder that holds %.200s is writable by others and not sticky", name);
    return 0;
  }
  return 1;
}

int lib_file_copy(const char *src, const char *dst, char *err, int errsize, int flags) {
  return lib_file_copy_at(src, dst, err, errsize, flags, nullptr);
}

int lib_file_copy_at(const char *src, const char *dst, char *err, int errsize, int flags,
                     lib_copy_to *to) {
  char et[120];
  if (err && errsize > 0) err[0] = 0;
  if (to) {
    to->size = -1;
    to->copied = 0;
  }
  if (!src || !dst) {
    if (err)
      lprintf(err, errsize, "copy %.100s %.100s failed %.100s", lib_nullok(src), lib_nullok(dst),
              errstr(EINVAL, et, sizeof et));
    return 0;
  }
  const char *dir = to ? to->dir : nullptr;
  char shown_buf[600];
  const char *shown = dst;
  if (dir) {
    lprintf(shown_buf, "%.290s/%.290s", dir, dst);
    shown = shown_buf;
  }
  // A FIFO would block the open until a writer came, and a device such as
  // /dev/zero never ends: LIB_COPY_REGULAR opens without waiting and
  // copies only what fstat shows is a regular file.
  int regular = (flags & LIB_COPY_REGULAR) != 0;
  int in = open(src, O_RDONLY | O_CLOEXEC | (regular ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0));
  struct stat sst;
  if (in < 0 || fstat(in, &sst) != 0) {
    int e = errno;
    if (in >= 0) close(in);
    if (err)
      lprintf(err, errsize, "copy %.100s %.100s failed %.100s", src, shown,
              errstr(e, et, sizeof et));
    return 0;
  }
  if (regular && !S_ISREG(sst.st_mode)) {
    close(in);
    if (err) lprintf(err, errsize, "copy %.100s %.100s failed not a regular file", src, shown);
    return 0;
  }
  if (to && S_ISREG(sst.st_mode)) to->size = (int64_t)sst.st_size;
  int dfd = AT_FDCWD;
  if (dir) {
    dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    char why[300];
    if (dfd < 0) {
      int e = errno;
      // A link to a folder fails as "not a directory": it is named a link.
      struct stat lst;
      if (e == ENOTDIR && lstat(dir, &lst) == 0 && S_ISLNK(lst.st_mode)) e = ELOOP;
      close(in);
      if (err)
        lprintf(err, errsize, "copy %.100s %.100s failed fout %.100s", src, shown,
                errstr(e, et, sizeof et));
      return 0;
    }
    if (!lib_dir_private_fd(dfd, dir, why, sizeof why)) {
      close(dfd);
      close(in);
      if (err) lprintf(err, errsize, "copy %.100s %.100s failed %.300s", src, shown, why);
      return 0;
    }
  }
  int out;
  if (flags & LIB_COPY_EXCL) {
    // Made anew, so that nothing planted at the name is written through:
    // an older copy is removed first, anything else stays and is refused.
    int e = 0;
    struct stat old;
    if (fstatat(dfd, dst, &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(old.st_mode))
        e = unlinkat(dfd, dst, 0) == 0 ? 0 : errno;
      else
        e = S_ISLNK(old.st_mode) ? ELOOP : S_ISDIR(old.st_mode) ? EISDIR : EEXIST;
    }
    out = e ? -1 : openat(dfd, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (e) errno = e;
  } else {
    // Opened without truncating: a destination that is the source itself
    // (same path, a link, another name) must be found before it is emptied.
    // With LIB_COPY_NOFOLLOW a symbolic link planted at dst is not followed.
    out = openat(dfd, dst,
                 O_WRONLY | O_CREAT | O_CLOEXEC | ((flags & LIB_COPY_NOFOLLOW) ? O_NOFOLLOW : 0),
                 0644);
  }
  struct stat dst_st;
  if (out < 0 || fstat(out, &dst_st) != 0) {
    int e = errno;
    if (out >= 0) close(out);
    if (dir) close(dfd);
    close(in);
    if (err)
      lprintf(err, errsize, "copy %.100s %.100s failed fout %.100s", src, shown,
              errstr(e, et, sizeof et));
    return 0;
  }
  if (dir) close(dfd);
  if (dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) {
    close(out);
    close(in);
    if (err)
      lprintf(err, errsize, "copy %.100s %.100s failed %.100s", src, shown,
              "source and destination are the same file");
    return 0;
  }
  // Only a regular file is emptied: a device such as /dev/null is written.
  int ok = !S_ISREG(dst_st.st_mode) || ftruncate(out, 0) == 0;
  int e = ok ? 0 : errno;
  // Copies are never writable by group or others, whatever the umask and
  // whatever mode an older copy had.
  if (ok && S_ISREG(dst_st.st_mode)) (void)fchmod(out, sst.st_mode & 0644);
  // The failure's word once dst is open: "" for a read; LIB_COPY_NOFOLLOW names a write or the
  // close.
  const char *step = "fout ";
  static const size_t PIECE = 10000;
  char *buf = ok ? (char *)malloc(PIECE) : nullptr;
  if (ok && !buf) {
    ok = 0;
    e = ENOMEM;
  }
  // Bytes still to copy, -1 for all there are: a regular source is read no
  // further than fstat said, even while something appends to it.
  int64_t left = regular ? (int64_t)sst.st_size : -1;
  if (to && to->limit > 0 && (left < 0 || left > to->limit)) left = to->limit;
  while (ok && left != 0) {
    size_t want = PIECE;
    if (left > 0 && (int64_t)want > left) want = (size_t)left;
    ssize_t r = read(in, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      e = errno;
      ok = 0;
      step = "";
      break;
    }
    if (r == 0) break;
    if (!write_all(out, buf, (size_t)r)) {
      e = errno;
      ok = 0;
      if (flags & LIB_COPY_NOFOLLOW) step = "write ";
      break;
    }
    if (to) to->copied += r;
    if (left > 0) left -= r;
  }
  free(buf);
  close(in);
  if (close(out) != 0 && ok) {
    e = errno;
    ok = 0;
    if (flags & LIB_COPY_NOFOLLOW) step = "close ";
  }
  if (!ok && err)
    lprintf(err, errsize, "copy %.100s %.100s failed %s%.100s", src, shown, step,
            errstr(e, et, sizeof et));
  return ok;
}

FILE *lib_fopen_regular(const char *path, int trusted_owner) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = EINVAL;
  else if (trusted_owner && st.st_uid != 0 && st.st_uid != geteuid())
    e = EPERM;
  FILE *f = e ? nullptr : fdopen(fd, "r");
  if (!f) {
    if (!e) e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

// Reads a file into a heap block that the caller frees. A NUL follows the data and is not included
// in *size; on failure *mem is null and *size is 0.
int lib_file_read(const char *path, char **mem, int64_t *size) {
  if (mem) *mem = nullptr;
  if (size) *size = 0;
  if (!path || !mem) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 || (uint64_t)st.st_size > (uint64_t)(INT_MAX - 1)) {
    close(fd);
    return 0;
  }
  size_t cap = (size_t)st.st_size + 1, len = 0;
  char *p = (char *)malloc(cap);
  if (!p) {
    close(fd);
    return 0;
  }
  for (;;) {
    // Also true once a file of unchanged size has been read, as only a read returning 0 proves the
    // end: 100 bytes start with cap 101, which grows to 202 before the last read. Files that
    // report size 0 but have content are read by the same growth.
    if (len + 1 >= cap) {  // the file grew while being read
      if (cap > (size_t)INT_MAX / 2) {
        free(p);
        close(fd);
        return 0;
      }
      // Kept in a separate pointer because a failed realloc leaves the old block allocated, and it
      // must still be freed.
      char *q = (char *)realloc(p, cap * 2);
      if (!q) {
        free(p);
        close(fd);
        return 0;
      }
      p = q;
      cap *= 2;
    }
    ssize_t r = read(fd, p + len, cap - 1 - len);
    if (r < 0) {
      if (errno == EINTR) continue;
      free(p);
      close(fd);
      return 0;
    }
    if (r == 0) break;
    len += (size_t)r;
  }
  close(fd);
  p[len] = 0;
  *mem = p;
  if (size) *size = (int64_t)len;
  return 1;
}

int lib_file_compare(const char *a, const char *b) {
  if (!a || !b) return 0;
  FILE *fa = fopen(a, "rbe"), *fb = fopen(b, "rbe");
  int eq = fa && fb;
  if (eq) {
    char x[8192], y[8192];
    for (;;) {
      size_t n = fread(x, 1, sizeof x, fa), m = fread(y, 1, sizeof y, fb);
      // fread returns less than a full block only at the end or on an error, so unequal counts
      // mean different lengths.
      if (n != m || memcmp(x, y, n) != 0 || ferror(fa) || ferror(fb)) {
        eq = 0;
        break;
      }
      if (n == 0) break;
    }
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return eq;
}

// One line of any length without its CR/LF end; 0 at the end.
static int read_line_dyn(FILE *f, char **line, size_t *cap) {
  // getline enlarges the caller's buffer as needed, so the same pointer and capacity are passed
  // each time and the caller frees the buffer, even after a failed read.
  ssize_t n = getline(line, cap, f);
  if (n < 0) return 0;
  while (n > 0 && ((*line)[n - 1] == '\n' || (*line)[n - 1] == '\r')) (*line)[--n] = 0;
  return 1;
}

int lib_text_file_compare(const char *a, const char *b) {
  if (!a || !b) return 0;
  FILE *fa = fopen(a, "re"), *fb = fopen(b, "re");
  int eq = fa && fb;
  char *la = nullptr, *lb = nullptr;
  size_t ca = 0, cb = 0;
  while (eq) {
    // Both files advance in each round, so a file that ends earlier shows as ra != rb. Line ends
    // are already stripped: "a\r\n" equals "a" without a newline. strcmp ignores anything after a
    // NUL within a line.
    int ra = read_line_dyn(fa, &la, &ca), rb = read_line_dyn(fb, &lb, &cb);
    if (ra != rb || (ra && strcmp(la, lb) != 0)) eq = 0;
    if (!ra || !rb) break;
  }
  free(la);
  free(lb);
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return eq;
}

int lib_read_next_line(FILE *f, char *buf, int size) {
  if (!f || !buf || size < 2) return 0;
  if (!fgets(buf, size, f)) return 0;
  size_t n = strlen(buf);
  int whole = n > 0 && buf[n - 1] == '\n';
  // Without this the remainder of a long line would be returned as the next line.
  if (!whole && !feof(f)) {  // longer than the buffer: drop the rest
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
  }
  strip_eol(buf);
  return 1;
}

int lib_tail_file(const char *src, const char *dst, int n, int append) {
  if (!src || !dst || n < 0) return 0;
  char et[120];
  FILE *in = fopen(src, "rbe");
  if (!in) {
    lib_emsg("Cound not open (%s) %s\n", src, errstr(errno, et, sizeof et));
    return 0;
  }
  // Removing the old file gives the output a new inode, so other hard links to it and processes
  // that have it open keep the old contents.
  if (!append) unlink(dst);
  FILE *out = fopen(dst, append ? "abe" : "wbe");
  if (!out) {
    lib_emsg("Cound not open (%s) %s\n", dst, errstr(errno, et, sizeof et));
    fclose(in);
    return 0;
  }
  int64_t size = lib_file_osize_x(in);
  int64_t start = size > n ? size - n : 0;
  if (start > 0) {
    // Begin at the first line start inside the last n bytes.
    if (fseeko(in, (off_t)(start - 1), SEEK_SET) == 0) {
      int c;
      while ((c = getc(in)) != EOF && c != '\n') {
      }
    }
  }
  // Bounds the copy when the source is being appended to meanwhile: at most 2n bytes are written,
  // computed in 64 bits so a large n does not overflow.
  int64_t left = 2 * (int64_t)n;
  char buf[8192];
  int ok = 1;
  while (left > 0) {
    size_t want = left < (int64_t)sizeof buf ? (size_t)left : sizeof buf;
    size_t r = fread(buf, 1, want, in);
    if (r == 0) break;
    if (fwrite(buf, 1, r, out) != r) {
      ok = 0;
      break;
    }
    left -= (int64_t)r;
  }
  if (ferror(in)) ok = 0;
  fclose(in);
  if (fclose(out) != 0) ok = 0;
  return ok;
}

int lib_create_file(const char *path) {
  if (!path) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // The new file holds the single byte "x" and any earlier contents are gone; lib_clear_file
  // leaves it empty instead.
  int ok = write_all(fd, "x", 1);
  if (close(fd) != 0) ok = 0;
  return ok;
}

int lib_clear_file(const char *path) {
  if (!path) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  return close(fd) == 0;
}

FILE *spawnfopen(const char *path, const char *mode) {
  if (!path || !mode) return nullptr;
  char m[16];
  // At most 14 mode characters are kept, so the added 'e' and the NUL still fit in 16 bytes. The
  // 'e' sets close-on-exec, which keeps the file out of programs started later.
  ncpy(m, mode, 14);
  if (!strchr(m, 'e')) ncat(m, "e", 15);
  return fopen(path, m);
}

FILE *lib_fopen_create(const char *path, const char *mode) {
  if (!path || !mode) return nullptr;
  FILE *f = spawnfopen(path, mode);
  // ENOENT can mean a missing parent directory, so the parents are made and the open is tried once
  // more. That second open decides the result.
  if (!f && errno == ENOENT) {
    lib_create_dir_x(path, 0755, LIB_SRC_LIB, __LINE__);
    f = spawnfopen(path, mode);
  }
  return f;
}

int lib_close_on_exec(int fd) {
  if (fd < 0) return 0;
  // The existing descriptor flags are read first so that adding close-on-exec does not clear
  // others.
  int fl = fcntl(fd, F_GETFD);
  return fl >= 0 && fcntl(fd, F_SETFD, fl | FD_CLOEXEC) == 0;
}

int spawnfclose_x(FILE *f, const char *file, int line) {
  if (!f) return 0;
  // Fetched before fclose, after which the stream may no longer be used.
  int fd = fileno(f);
  if (fclose(f) != 0) {
    char et[120];
    lib_emsg("dfclose %s:%d h=%d error %s\n", lib_nullok(file), line, fd,
             errstr(errno, et, sizeof et));
    return 0;
  }
  return 1;
}

int spawnfcloseh(int fd, const char *file, int line) {
  if (close(fd) != 0) {
    char et[120];
    lib_emsg("dfclose %s:%d h=%d error %s\n", lib_nullok(file), line, fd,
             errstr(errno, et, sizeof et));
    return 0;
  }
  return 1;
}

int fclose_nfs(FILE *f) {
  if (!f) return 0;
  // The order matters: fflush moves the stream's data to the kernel, fsync can then push it to
  // storage, and fclose ends the stream whatever happened before. EINVAL and EROFS from fsync are
  // tolerated, as they mean the file does not support syncing.
  int ok = fflush(f) == 0;
  if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) ok = 0;
  if (fclose(f) != 0) ok = 0;
  return ok;
}

// A null stream or a read error also counts as the end, so a loop waiting for it cannot run
// forever.
int feof_checked(FILE *f) { return !f || feof(f) || ferror(f); }

struct dirent *safe_readdir(DIR *d) {
  return d ? readdir(d) : nullptr;
}

int remove_rename(const char *dst, const char *src, char *err, int errsize) {
  if (err && errsize > 0) err[0] = 0;
  if (!dst || !src) return 0;
  // rename(2) replaces the destination in one step: removing it first
  // would leave neither file when the rename then fails.
  if (rename(src, dst) != 0) {
    char et[120];
    if (err)
      lprintf(err, errsize, "Failed to rename (%s)->(%s): %s", src, dst,
              errstr(errno, et, sizeof et));
    return 0;
  }
  return 1;
}

// Returns 0 once the file is gone, including when it never existed. Other failures are retried
// every 100 ms for about four seconds, so a call can block that long.
int lib_remove_with_retry(const char *path) {
  if (!path) return 1;
  uint32_t t0 = lib_msec_now();
  for (;;) {
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    if ((uint32_t)(lib_msec_now() - t0) > 4000) return lib_exists(path) ? 1 : 0;
    lib_msleep(100);
  }
}

int lib_rename_with_retry(const char *src, const char *dst) {
  if (!src || !dst) return 1;
  uint32_t t0 = lib_msec_now();
  int r;
  for (;;) {
    r = rename(src, dst);
    if (r == 0) return 0;
    // ENOENT can also come from a missing destination directory, so the source is checked: only
    // when it is gone is there no point in trying again.
    if (errno == ENOENT && !lib_exists(src)) return 1;
    if ((uint32_t)(lib_msec_now() - t0) >= 5000) return r;
    lib_msleep(100);
  }
}

// ---- directories ---------------------------------------------------------------

int lib_mkdir_x(const char *path, int mode, const char *file, int line) {
  if (!path) return -1;
  if (mkdir(path, (mode_t)mode) == 0) return 0;
  // Saved before lib_is_dir, whose own system call could replace it and spoil the message. An
  // existing directory counts as success.
  int e = errno;
  if (e == EEXIST && lib_is_dir(path)) return 0;
  char et[120];
  lib_emsg("Failed to create dir %s:%d '%s', %s\n", lib_nullok(file), line, path,
           errstr(e, et, sizeof et));
  return -1;
}

int lib_mkdir_all(const char *path, int mode) {
  if (!path || strlen(path) < 2) return 0;
  char buf[WILD_TEXT * 4];
  if (strlen(path) >= sizeof buf) return 0;
  ncpy(buf, path);
  size_t i = 0;
  if (((buf[0] >= 'a' && buf[0] <= 'z') || (buf[0] >= 'A' && buf[0] <= 'Z')) && buf[1] == ':')
    i = 2;
  while (is_psep(buf[i])) i++;  // the root itself is not made
  for (; buf[i]; i++) {
    if (!is_psep(buf[i])) continue;
    char c = buf[i];
    buf[i] = 0;
    // An error on an upper directory is not final: one that may not be written can still contain
    // an existing directory further down.
    if (mkdir(buf, (mode_t)mode) != 0 && errno != EEXIST) {
      // the last creation decides
    }
    buf[i] = c;
  }
  // Only this last step reports an error. A trailing separator is harmless, because the directory
  // then exists already and that counts as success.
  return lib_mkdir_x(buf, mode, LIB_SRC_LIB, __LINE__) == 0;
}

int lib_create_dir_x(const char *filepath, int mode, const char *file, int line) {
  (void)file;
  (void)line;
  if (!filepath) return 0;
  char dir[WILD_TEXT * 4];
  if (strlen(filepath) >= sizeof dir) return 0;
  ncpy(dir, filepath);
  char *last = nullptr;
  size_t skip = 0;
  // The search for the last separator begins after the server name, so "\\srv\share" has no parent
  // to make and returns 1.
  if (dir[0] == '\\' && dir[1] == '\\') {  // \\server\share: not ours to make
    const char *s = strpbrk(dir + 2, "\\/");
    skip = s ? (size_t)(s - dir) + 1 : strlen(dir);
  }
  for (char *p = dir + skip; *p; p++)
    if (is_psep(*p)) last = p;
  // A bare name or a file directly under the root needs no directory.
  if (!last || last == dir) return 1;
  *last = 0;
  if (lib_is_dir(dir)) return 1;
  return lib_mkdir_all(dir, mode);
}

int lib_fix_mode(const char *filepath, int mode, int levels) {
  if (!filepath) return 0;
  char dir[WILD_TEXT * 4], name[WILD_TEXT];
  lib_path_split2(filepath, dir, sizeof dir, name, sizeof name);
  if (!dir[0]) ncpy(dir, ".");
  // Changes the directory holding the file, not the file itself. For "/a/b/f", levels 1 changes
  // "/a/b" and levels 2 also "/a".
  int ok = lib_chmod(dir, mode);
  if (levels >= 2) {
    char parent[WILD_TEXT * 4];
    lib_path_split2(dir, parent, sizeof parent, name, sizeof name);
    if (!parent[0]) ncpy(parent, ".");
    // The parent is handled first in the expression so that it is tried even when the first chmod
    // failed.
    ok = lib_chmod(parent, mode) && ok;
  }
  return ok;
}

int lib_chmod(const char *path, int mode) {
  // The mask keeps setuid, setgid and sticky bits in mode from being applied.
  return path && chmod(path, (mode_t)(mode & 0777)) == 0;
}

int lib_chown(const char *path, int uid, int gid) {
  return path && chown(path, (uid_t)uid, (gid_t)gid) == 0;
}

int lib_chdir(const char *path) { return path && chdir(path) == 0; }

char *lib_getcwd(char *buf, int size) {
  if (!buf || size < 1) return buf;
  char tmp[PATH_MAX];
  if (!getcwd(tmp, sizeof tmp)) tmp[0] = 0;
  // At most 100 characters are returned however large the buffer is; a longer directory name is
  // cut, and a failed lookup gives an empty text.
  ncpy(buf, tmp, size - 1 < 100 ? size - 1 : 100);
  return buf;
}

// ---- paths ---------------------------------------------------------------------

char *make_path(const char *dir, const char *name, char *dest, int size) {
  if (!dest || size < 1) return dest;
  dir = lib_nullok(dir);
  name = lib_nullok(name);
  while (is_psep(*name)) name++;
  char d[WILD_TEXT * 4];
  // Works on a copy, since dir is const and its separators are changed. Trailing ones are dropped,
  // as are leading ones of name, so "/a/" and "/b" give "/a/b"; a lone root stays.
  ncpy(d, dir);
  std_slash(d);
  size_t n = strlen(d);
  while (n > 1 && d[n - 1] == '/') d[--n] = 0;
  if (!n)
    ncpy(dest, name, size - 1);
  else if (strcmp(d, "/") == 0)
    lprintf(dest, size, "/%s", name);
  else
    lprintf(dest, size, "%s/%s", d, name);
  std_slash(dest);
  return dest;
}

char *make_full_path(const char *path, char *dest, int size) {
  if (!dest || size < 1) return dest;
  path = lib_nullok(path);
  // A rooted path is copied unchanged. A relative one is put behind the current directory as text,
  // so "." and ".." parts remain.
  if (is_psep(path[0])) return ncpy(dest, path, size - 1);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return ncpy(dest, path, size - 1);
  return make_path(cwd, path, dest, size);
}

static inline unsigned char pfold(char c) {
  return c == '\\' ? '/' : vlc::charmap[(unsigned char)c];
}

int path_ncompare(const char *a, const char *b, int n) {
  a = lib_nullok(a);
  b = lib_nullok(b);
  for (int i = 0; i < n; i++) {
    int d = (int)pfold(a[i]) - (int)pfold(b[i]);
    if (d || !a[i]) return d;
  }
  return 0;
}

// The limit INT_MAX stands for the whole text, as the comparison ends at the NUL.
int path_compare(const char *a, const char *b) { return path_ncompare(a, b, INT_MAX); }

int lib_file_names_equal(const char *a, const char *b) { return path_compare(a, b) == 0; }

char *fixsep(char *path) {
  if (!path) return path;
  size_t w = 0;
  for (size_t r = 0; path[r]; r++) {
    char c = path[r] == '\\' ? '/' : path[r];
    // Runs of separators shrink to one, except that two at the very start are kept: "//srv//x"
    // becomes "//srv/x" and "///a" becomes "//a". Writing never overtakes reading, so the edit
    // works in place.
    if (c == '/' && w > 0 && path[w - 1] == '/' && w != 1) continue;
    path[w++] = c;
  }
  path[w] = 0;
  return path;
}

char *lib_addsep(char *path, int size) {
  if (!path || size < 2) return path;
  size_t n = strnlen(path, (size_t)size - 1);
  // The separator is added only when it and the NUL both fit; otherwise the text stays as it is.
  // An empty text becomes "/".
  if ((n == 0 || !is_psep(path[n - 1])) && n + 1 < (size_t)size) {
    path[n] = '/';
    path[n + 1] = 0;
  }
  return path;
}

// Returns a pointer into path, valid as long as that text; a path ending in a separator gives an
// empty name.
const char *lib_file_name_only(const char *path) {
  if (!path) return "";
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (is_psep(*p)) name = p + 1;
  return name;
}

char *lib_dir_name_only(const char *path, char *dest, int size) {
  char name[WILD_TEXT];
  lib_path_split2(path, dest, size, name, sizeof name);
  return dest;
}

const char *lib_get_extension(const char *name) {
  const char *base = lib_file_name_only(name);
  const char *dot = strrchr(base, '.');
  // A dot at the start of the name is not an extension, so ".profile" gives "". "a.tar.gz" gives
  // ".gz", and dots in directory names are ignored.
  if (!dot || dot == base) return "";
  return dot;
}

static int path_split_do(const char *path, char *dir, int dirsize, char *name, int namesize,
                         int keep_sep) {
  if (dir && dirsize > 0) dir[0] = 0;
  if (name && namesize > 0) name[0] = 0;
  if (!path || !dir || !name || dirsize < 1 || namesize < 1) return 0;
  const char *base = lib_file_name_only(path);
  size_t dl = (size_t)(base - path);
  // "/etc/hosts" gives "/etc/" with keep_sep and "/etc" without; "/hosts" gives "/" in both cases.
  // A directory longer than the buffer is cut to fit and the result is still 1.
  if (dl > 0 && !keep_sep && !(dl == 1)) dl--;  // a lone root keeps its "/"
  if (dl > (size_t)dirsize - 1) dl = (size_t)dirsize - 1;
  memcpy(dir, path, dl);
  dir[dl] = 0;
  ncpy(name, base, namesize - 1);
  return 1;
}

int lib_path_split(const char *path, char *dir, int dirsize, char *name, int namesize) {
  return path_split_do(path, dir, dirsize, name, namesize, 1);
}

int lib_path_split2(const char *path, char *dir, int dirsize, char *name, int namesize) {
  return path_split_do(path, dir, dirsize, name, namesize, 0);
}

char *lib_fullpath(const char *path, char *dest, int size) {
  if (!dest || size < 1) return dest;
  char tmp[PATH_MAX];
  // realpath resolves links and dot parts but needs an existing path; for others the result is
  // only joined with the current directory.
  if (path && realpath(path, tmp)) return ncpy(dest, tmp, size - 1);
  return make_full_path(path, dest, size);
}

int lib_contains_dot_dot(const char *path) {
  if (!path) return 0;
  const char *p = path;
  for (;;) {
    const char *e = p;
    while (*e && !is_psep(*e)) e++;
    // Only a whole part counts: "a/../b" matches, while "a..b" and "..." do not. Both kinds of
    // separator end a part.
    if (e - p == 2 && p[0] == '.' && p[1] == '.') return 1;
    if (!*e) return 0;
    p = e + 1;
  }
}

char *lib_trim_slash(char *path) {
  if (!path) return path;
  size_t n = strlen(path);
  if (n > 1 && is_psep(path[n - 1])) path[n - 1] = 0;
  return path;
}

char *lib_remove_trailing_path_sep(char *path) { return lib_trim_slash(path); }

char *lib_trim_dots(char *text, int len) {
  if (!text || len < 0) return text;
  if (strlen(text) > (size_t)len) {
    // The dots replace the last characters kept: "attachment" with len 8 becomes "attac...". Below
    // three characters there is no room for them and the text is just cut.
    if (len >= 3) memcpy(text + len - 3, "...", 3);
    text[len] = 0;
  }
  return text;
}

static char *swap_sep(char *path, char from, char to) {
  if (path)
    for (char *p = path; *p; p++)
      if (*p == from) *p = to;
  return path;
}

// The functions that pass '\\' first all produce "/", including os_slash and
// lib_to_file_system_slash; lib_to_back_slash and win_slash go the other way. All edit the
// caller's text and accept null.
char *lib_to_forward_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *lib_to_unix_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *lib_to_file_system_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *unix_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *os_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *std_slash(char *path) { return swap_sep(path, '\\', '/'); }
char *lib_to_back_slash(char *path) { return swap_sep(path, '/', '\\'); }
char *win_slash(char *path) { return swap_sep(path, '/', '\\'); }
