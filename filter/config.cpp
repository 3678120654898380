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

int ini_init(void) {
  char err[200];
  sini_init(ini_list);
  sini_load("vl_velto.ini", err, sizeof err);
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
      "#BAD_MESSAGES 30\n",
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
