// Files, paths and directory walking: sizes and times of files, whole-file
// copy, read and compare, directory creation with all parents, path joining
// and splitting that accept "/" and "\\", and wildcard directory listings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#define WILD_TEXT 1000
#define WILD_NAME_MAX 400  // the listing stores at most this many characters

// One listed entry. The kinds come from the entry itself: a symbolic link
// is a link, never a directory or a regular file.
struct wild_entry {
  uint64_t dev;
  uint64_t ino;
  int isdir;
  int islink;
  int isreg;
  int spare;  // the tree listing keeps the entry's level here
  int64_t size;
  unsigned mode;
  unsigned nlink;
  unsigned gid;
  unsigned uid;
  char link[WILD_TEXT];  // target of a link, "readlink_failed" if unreadable
  char name[WILD_TEXT];
  time_t ctime;
  time_t atime;
  time_t mtime;
  wild_entry *next;  // used by the sorted lists
};

struct wild_handle {
  DIR *dir;
  char path[WILD_TEXT];
  char pattern[WILD_TEXT];
  int names_only;
};

// ---- listing -----------------------------------------------------------------
// Splits a path pattern into a directory ("." when there is no separator)
// and a name pattern ("*" when the whole text is a directory). 1.
int wild_split(const char *pathpat, char *dir, int dirsize, char *pat, int patsize);
// 1 and the first matching entry, or 0 (no match, or the directory cannot
// be opened: *h is then null). "." and ".." are listed.
int wild_first_r(wild_handle **h, const char *pathpat, wild_entry *e, const char *file, int line);
// Names-only mode: only the name is filled; every entry but "." and ".."
// counts as a regular file.
int wild_first_names_r(wild_handle **h, const char *pathpat, wild_entry *e, const char *file,
                       int line);
int wild_next_r(wild_handle *h, wild_entry *e, const char *file, int line);
// wild_first_r timed into the call-site table (by the caller's line).
int wild_first_time(wild_handle **h, const char *pathpat, wild_entry *e, const char *file,
                    int line);
#define wild_first(h, p, e) wild_first_time(h, p, e, __FILE__, __LINE__)
#define wild_next(h, e) wild_next_r(h, e, __FILE__, __LINE__)
int wild_dump(void);  // writes "wild.stats"
void wild_end(wild_handle **h);
void wild_stats_add(const char *file, int line);
int wild_stats_report(void);  // writes "wild.report"
void wild_stats_reset(void);
// One call-site slot (for tests): 1 and its values when the line is used.
int wild_time_slot(int line, int64_t *msec, int *count);
int wild_stats_count(int line);

// Whole listing read at once, sorted by change time, oldest first.
struct swild_list {
  wild_entry *head;
  wild_entry *cur;
};
int swild_first(swild_list **l, const char *pathpat, wild_entry *e);
int swild_next(swild_list *l, wild_entry *e);
void swild_end(swild_list **l);

// Recursive listing; entry names are paths relative to the base directory.
typedef int (*tree_dir_fn)(void *data, const char *dir);
struct tree_list {
  wild_entry *head;
  wild_entry *cur;
  int count;
  char base[WILD_TEXT];
};
int tree_first(tree_list **t, const char *pathpat, int every_level, tree_dir_fn cb, void *data,
               wild_entry *e);
int tree_next(tree_list *t, wild_entry *e);
void tree_reset(tree_list *t);
void tree_end(tree_list **t);
int tree_simple(tree_list **t, const char *pathpat, wild_entry *e);
char *tree_base(char *dest, int size, const char *a, const char *b);
int tree_scan(tree_list *t, const char *dir, const char *pattern, int level, int every_level,
              tree_dir_fn cb, void *data);
int tree_scan2(tree_list *t, const char *dir, const char **parts, int nparts, int level,
               int every_level, tree_dir_fn cb, void *data);
wild_entry *tree_sort(wild_entry *head, int (*cmp)(const wild_entry *, const wild_entry *));
int tree_cmp(const wild_entry *a, const wild_entry *b);
wild_entry *wild_date_sort(wild_entry *head);
int wild_date_cmp(const wild_entry *a, const wild_entry *b);
int64_t tree_tot_subdir(tree_list *t, const char *dir);

// ---- file facts --------------------------------------------------------------
int fd_stat(const char *path, struct stat *st);  // follows links; 0 or -1
int64_t lib_file_size_r(const char *path, const char *file, int line);
#define lib_file_size(p) lib_file_size_r(p, __FILE__, __LINE__)
int64_t lib_file_size_true(const char *path);
int64_t lib_file_osize_x(FILE *f);
int64_t lib_file_osizeh_x(int fd);
int lib_stat_x(const char *path, int64_t *size, time_t *ctime, int *isdir);
int lib_exists(const char *path);
int lib_isdir(const char *path);
int lib_is_dir(const char *path);
int lib_is_file(const char *path);
int lib_is_symlink(const char *path);  // the path itself is a symbolic link
int lib_stat_isdir(const char *path);  // 1 dir, 0 other, -1 missing
time_t lib_mtime(const char *path);
time_t lib_mtime_open(FILE *f);
int lib_set_mtime(const char *path, time_t t);
int lib_file_count_lines(const char *path);
const char *lib_mygetenv(const char *name);
const char *system_dir(void);
int64_t lib_freespace(const char *path);
int64_t lib_freespace2(const char *path);

// ---- file contents -----------------------------------------------------------
// Whole-file copy; 1 or 0 with err filled. Refuses to copy a file onto
// itself. The copy gets the source's mode limited to 0644.
// LIB_COPY_NOFOLLOW: a symbolic link at dst is not followed (the copy
// fails, ELOOP), and a failed write or close is reported as "write" or
// "close" instead of "fout".
//
// LIB_COPY_REGULAR: src is opened without following a link at its name,
// without waiting for a writer (a FIFO) and without becoming a controlling
// terminal, and only a regular file is copied ("not a regular file"
// otherwise), at most as many bytes as fstat gave for it.
// LIB_COPY_EXCL: dst is made anew (O_EXCL and O_NOFOLLOW, mode 0600 until
// the source's mode is set); an older regular file of that name is removed
// first, and anything else there (a link, a folder) is refused.
enum { LIB_COPY_NOFOLLOW = 1, LIB_COPY_REGULAR = 2, LIB_COPY_EXCL = 4 };
int lib_file_copy(const char *src, const char *dst, char *err, int errsize, int flags = 0);

// Where and how much lib_file_copy_at copies, and what it did.
struct lib_copy_to {
  // dst is a name in this folder, which is opened without following a link
  // and must pass lib_dir_private_fd; nullptr: dst is a path as for
  // lib_file_copy. Texts name the copy as dir/dst.
  const char *dir = nullptr;
  int64_t limit = 0;   // at most this many bytes are copied; 0: no limit
  int64_t size = -1;   // out: the source's size as fstat gave it
  int64_t copied = 0;  // out: bytes written to the copy
};
int lib_file_copy_at(const char *src, const char *dst, char *err, int errsize, int flags,
                     lib_copy_to *to);

// Whether copies may be written into the open folder dfd (named name in
// why): it belongs to this process's effective user or to root, and
// neither it nor the folder that holds it is writable by others unless
// sticky. 1, or 0 with why filled.
int lib_dir_private_fd(int dfd, const char *name, char *why, int size);
template <unsigned long N>
inline int lib_file_copy(const char *src, const char *dst, char (&err)[N]) {
  return lib_file_copy(src, dst, err, (int)N);
}
// Opens path for reading without following a link at its name and without
// waiting for a writer, and keeps it only when it is a regular file (with
// trusted_owner: one of root or of this process's effective user).
// nullptr otherwise, errno ELOOP for a link, EINVAL for another kind of
// file, EPERM for another owner.
FILE *lib_fopen_regular(const char *path, int trusted_owner);
// The whole file in new memory (malloc) with a NUL after it; 1 or 0.
int lib_file_read(const char *path, char **mem, int64_t *size);
int lib_file_compare(const char *a, const char *b);
int lib_text_file_compare(const char *a, const char *b);
int lib_read_next_line(FILE *f, char *buf, int size);
int lib_tail_file(const char *src, const char *dst, int n, int append);
int lib_create_file(const char *path);
int lib_clear_file(const char *path);
FILE *lib_fopen_create(const char *path, const char *mode);
FILE *spawnfopen(const char *path, const char *mode);
int lib_close_on_exec(int fd);
int spawnfclose_x(FILE *f, const char *file, int line);
int spawnfcloseh(int fd, const char *file, int line);
#define spawnfclose(f) spawnfclose_x(f, __FILE__, __LINE__)
int fclose_nfs(FILE *f);
int feof_checked(FILE *f);
struct dirent *safe_readdir(DIR *d);
// Replaces dst by src with one rename; 1 or 0 with err filled.
int remove_rename(const char *dst, const char *src, char *err, int errsize);
int lib_remove_with_retry(const char *path);
int lib_rename_with_retry(const char *src, const char *dst);

// ---- directories -------------------------------------------------------------
int lib_mkdir_x(const char *path, int mode, const char *file, int line);
#define lib_mkdir(p, m) lib_mkdir_x(p, m, __FILE__, __LINE__)
int lib_mkdir_all(const char *path, int mode);
int lib_create_dir_x(const char *filepath, int mode, const char *file, int line);
#define lib_create_dir(p, m) lib_create_dir_x(p, m, __FILE__, __LINE__)
int lib_fix_mode(const char *filepath, int mode, int levels);
int lib_chmod(const char *path, int mode);
int lib_chown(const char *path, int uid, int gid);
int lib_chdir(const char *path);
char *lib_getcwd(char *buf, int size);

// ---- paths -------------------------------------------------------------------
char *make_path(const char *dir, const char *name, char *dest, int size);
char *make_full_path(const char *path, char *dest, int size);
int path_compare(const char *a, const char *b);
int path_ncompare(const char *a, const char *b, int n);
int lib_file_names_equal(const char *a, const char *b);
char *fixsep(char *path);
char *lib_addsep(char *path, int size);
const char *lib_file_name_only(const char *path);
char *lib_dir_name_only(const char *path, char *dest, int size);
const char *lib_get_extension(const char *name);
int lib_path_split(const char *path, char *dir, int dirsize, char *name, int namesize);
int lib_path_split2(const char *path, char *dir, int dirsize, char *name, int namesize);
char *lib_fullpath(const char *path, char *dest, int size);
int lib_contains_dot_dot(const char *path);
char *lib_trim_slash(char *path);
char *lib_remove_trailing_path_sep(char *path);
char *lib_trim_dots(char *text, int len);
char *lib_to_forward_slash(char *path);
char *lib_to_unix_slash(char *path);
char *lib_to_file_system_slash(char *path);
char *unix_slash(char *path);
char *os_slash(char *path);
char *std_slash(char *path);
char *lib_to_back_slash(char *path);
char *win_slash(char *path);
