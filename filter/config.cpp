// Settings: the program's own "vl_velto.ini" with built-in defaults, its
// commented template, and the three keys read from the mail server's file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "emsg.h"
#include "lib.h"
#include "sini.h"
#include "vl_velto.h"

const char *const ini_list[INI_KEYS + 1] = {
    "LOG_LEVEL",
    "DEBUG_ALLINFECTED",
    "DEBUG_SLOW",
    "DEBUG_HANG",
    "DEBUG_FAIL",
    "VIRUS_ALLOW_UNMONITORABLE",
    "VIRUS_BLOCK_FAILURES",
    "LOG_INFECTED",
    "LOG_CLEAN",
    "LOG_FLUSH",
    "BAD_MESSAGES",
    // Beyond the eleven of the template:
    "UPDATE_SERVER",  // host of the database update server
    "UPDATE_KEY",     // public key that signs the database updates
    "HELP_URL",       // the filter's help page, named in the status file
    nullptr,
};

namespace {
// Defaults of the keys whose absent value is not the empty text.
const char *ini_default(int index) {
  switch (index) {
    case BAD_MESSAGES:
      return "40";
    case UPDATE_SERVER:
      return "update.velto.example";
    case HELP_URL:
      return "http://localhost/tollbrook/help/velto.htm";
    default:
      return "";
  }
}
}  // namespace

namespace {
// How each key's value is read. Every value is checked when the file is
// loaded: one that does not read as its type leaves the key at its default.
enum KeyType { K_LEVEL, K_BOOL, K_NUMBER, K_COUNT, K_TEXT };

KeyType key_type(int index) {
  switch (index) {
    case LOG_LEVEL:
      return K_LEVEL;
    case DEBUG_SLOW:
    case DEBUG_FAIL:
    case DEBUG_HANG:
      return K_NUMBER;
    case BAD_MESSAGES:
      return K_COUNT;
    case UPDATE_SERVER:
    case UPDATE_KEY:
    case HELP_URL:
      return K_TEXT;
    default:
      return K_BOOL;
  }
}

// 1 true, 0 false, -1 not a yes-or-no word.
int read_bool(const char *v) {
  static const char *const yes[] = {"1", "true", "yes", "on"};
  static const char *const no[] = {"0", "false", "no", "off"};
  for (const char *w : yes)
    if (strcmpnc(v, w) == 0) return 1;
  for (const char *w : no)
    if (strcmpnc(v, w) == 0) return 0;
  return -1;
}

// A whole non-negative decimal number (clamped to the int range) into out.
int read_number(const char *v, char *out, int size) {
  if (!v[0] || strspn(v, "0123456789") != strlen(v)) return 0;
  errno = 0;
  unsigned long long n = strtoull(v, nullptr, 10);
  if (errno == ERANGE || n > 2147483647ULL) n = 2147483647ULL;
  lprintf(out, size, "%llu", n);
  return 1;
}

// The value as the program reads it (into out), or 0 with what was
// expected (in want).
int check_value(int index, const char *v, char *out, int size, const char **want) {
  switch (key_type(index)) {
    case K_LEVEL:
      *want = "one of error, info, debug";
      if (strcmp(v, "error") != 0 && strcmp(v, "info") != 0 && strcmp(v, "debug") != 0) return 0;
      ncpy(out, v, size - 1);
      return 1;
    case K_BOOL: {
      *want = "true or false (also 1/0, yes/no, on/off)";
      int b = read_bool(v);
      if (b < 0) return 0;
      ncpy(out, b ? "true" : "false", size - 1);
      return 1;
    }
    case K_NUMBER:
      *want = "a whole number";
      return read_number(v, out, size);
    case K_COUNT:
      *want = "a whole number of at least 1";
      return read_number(v, out, size) && atoi(out) >= 1;
    case K_TEXT:
      ncpy(out, v, size - 1);
      return 1;
  }
  return 0;
}

// The checksum of the file's text whose warnings were last logged: a file
// read again unchanged does not log them again.
uint32_t warned_sum = 0;
int warned = 0;

uint32_t text_sum(FILE *f) {
  uint32_t h = 2166136261u;
  int c;
  while ((c = getc(f)) != EOF) h = (h ^ (uint32_t)(unsigned char)c) * 16777619u;
  rewind(f);
  return h;
}

// Reads the file again as sini_load does and replaces each value with its
// checked reading; unknown keys, values of the wrong type and keys given
// twice are logged with their line and leave the key at its default.
void ini_check(const char *path) {
  FILE *f = lib_fopen_regular(path, 1);
  if (!f) return;
  uint32_t sum = text_sum(f);
  bool quiet = warned && sum == warned_sum;
  warned = 1;
  warned_sum = sum;
  int first[INI_KEYS];
  char checked[INI_KEYS][TOLL_TEXT];
  for (int i = 0; i < INI_KEYS; i++) first[i] = 0;
  char line[1000];
  int number = 1, next = 1;
  while (fgets(line, 999, f)) {
    number = next;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') next++;
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    char *key = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    if (p == key || key[0] == '#' || key[0] == ';') continue;  // no key, or a comment
    char end = *p;
    *p = 0;
    char *value = end ? p + 1 : p;
    while (*value == '\r' || *value == '\n' || *value == '"') value++;
    char *stop = value;
    while (*stop && *stop != '\r' && *stop != '\n' && *stop != '"') stop++;
    *stop = 0;
    cleaneol(value);
    // "KEY = value" is read as "KEY value".
    if (value[0] == '=') {
      value++;
      while (*value == ' ' || *value == '\t' || *value == '"') value++;
    }
    if (!value[0]) continue;  // a key without a value changes nothing
    char lkey[120], lvalue[200];
    emsg_clean(lkey, sizeof lkey, key);
    emsg_clean(lvalue, sizeof lvalue, value);
    int i = 0;
    while (i < INI_KEYS && strcmpnc(ini_list[i], key) != 0) i++;
    if (i == INI_KEYS) {
      if (!quiet) emsg("%s line %d: unknown key %s, ignored\n", path, number, lkey);
      continue;
    }
    if (first[i]) {
      if (!quiet)
        emsg("%s line %d: %s is set again (first on line %d); it keeps its default\n", path, number,
             ini_list[i], first[i] > 0 ? first[i] : -first[i]);
      first[i] = -(first[i] > 0 ? first[i] : -first[i]);  // twice: the default
      continue;
    }
    const char *want = "";
    if (!check_value(i, value, checked[i], TOLL_TEXT, &want)) {
      if (!quiet)
        emsg("%s line %d: %s \"%s\" is not %s; it keeps its default\n", path, number, ini_list[i],
             lvalue, want);
      first[i] = -number;
      continue;
    }
    first[i] = number;
  }
  fclose(f);
  for (int i = 0; i < INI_KEYS; i++) sini_set(i, first[i] > 0 ? checked[i] : nullptr);
}
}  // namespace

int ini_init(void) {
  char err[200];
  sini_init(ini_list);
  FILE *probe = lib_fopen_regular("vl_velto.ini", 1);
  if (probe)
    fclose(probe);
  else if (errno == ELOOP || errno == EINVAL || errno == EPERM)
    emsg(
        "vl_velto.ini is not read (%s): the settings file must be a regular file of root or of "
        "uid %u; the built-in settings apply\n",
        errno == ELOOP   ? "a symbolic link"
        : errno == EPERM ? "another user's file"
                         : "not a regular file",
        (unsigned)geteuid());
  sini_load("vl_velto.ini", err, sizeof err);
  ini_check("vl_velto.ini");
  return 1;
}

const char *ini_get(int index) {
  if (mutex_ini && !th_mutex_wait_remember(mutex_ini, 15000, "vl_velto.c", 226)) {
    emsg("ini_get - Failed to obtain mutex for 15 seconds\n");
    return ini_default(index);
  }
  const char *v = sini_get(index);
  if (!v[0]) v = ini_default(index);
  if (mutex_ini) th_mutex_release(mutex_ini);
  return v;
}

int ini_true(int index) {
  const char *v = ini_get(index);
  if (!v[0]) return index == LOG_INFECTED;
  return v[0] == 'T' || v[0] == 't';
}

int ini_getn(int index) {
  // The leading decimal number; clamped instead of overflowing.
  long n = strtol(ini_get(index), nullptr, 10);
  if (n > 2147483647L) n = 2147483647L;
  if (n < -2147483647L) n = -2147483647L;
  return (int)n;
}

int bad_messages(void) {
  int n = ini_getn(BAD_MESSAGES);
  return n >= 1 ? n : 40;
}

int create_ini(void) {
  static const char *const lines[] = {
      "# This file is optional and allows additional configuration of vl_velto\n",
      "\n",
      "# Flush the vl_velto.log file on each write (slows performance)\n",
      "#LOG_FLUSH true\n",
      "# Display different levels of log info: error/info/debug\n",
      "#LOG_LEVEL debug\n",
      "# The number of slow / bad messages that are stored (as "
      "tollbrook/velto/velto_failure_n.msg / velto_slow_n.msg)\n",
      "#BAD_MESSAGES 40\n",
      "# Log entries for all messages that are found to have known viruses \n",
      "#LOG_INFECTED true\n",
      "# Log entried for all messages that are found to be clean\n",
      "#LOG_CLEAN true\n",
      "\n",
      "# Allow unmonitorable content through by default\n",
      "#VIRUS_ALLOW_UNMONITORABLE true\n",
      "# Block messages that velto fails to scan (by default are allowed)\n",
      "#VIRUS_BLOCK_FAILURES true\n",
      "\n",
      "# Debug settings for changed behaviour for testing logging of errors etc\n",
      "# Report all messages processed as infected\n",
      "#DEBUG_ALLINFECTED true\n",
      "# Slow the scanning of each meassage to this many seconds\n",
      "#DEBUG_SLOW 20\n",
      "# Simulate internal velto failure errors (valid values are 1 or 2)\n",
      "#DEBUG_FAIL 1\n",
      "# Hang on all messages\n",
      "#DEBUG_HANG true\n",
  };
  imsg("creating default vl_velto.ini file as it does not exist\n");
  // Only a file that does not exist yet is written, never through a link.
  int fd = open("vl_velto.ini", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  FILE *f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    return 1;
  }
  for (const char *l : lines) fputs(l, f);
  fclose(f);
  return 1;
}

const char *getconfig(const char *key) {
  static char value[TOLL_TEXT];
  value[0] = 0;
  FILE *f = fopen(tollinifile, "r");
  if (!f) return value;
  char line[1000];
  while (fgets(line, 999, f)) {
    char *word = line;
    while (*word == ' ' || *word == '\t') word++;
    char *p = word;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    char end = *p;
    *p = 0;
    mystrlwr(word);
    if (strcmp(word, key) != 0 || !end || end == '\n') continue;
    char *v = p + 1;
    if (*v == '"') v++;
    // A file edited elsewhere may end its lines with CR LF.
    v[strcspn(v, "\"\r\n")] = 0;
    if (!v[0]) continue;
    ncpy(value, v, TOLL_TEXT - 1);
    break;
  }
  fclose(f);
  return value;
}

int toll_ini_true(const char *value) {
  char v[TOLL_TEXT];
  ncpy(v, value ? value : "", TOLL_TEXT - 1);
  mystrlwr(v);
  return strcmp(v, "true") == 0;
}
