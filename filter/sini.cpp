/*
 * Keeps the settings in two parallel arrays, where a key's position in the caller's list is the
 * index its value is fetched by. sini_init has to run first, since sini_load looks up each line's
 * key among those names and stores a copy of the value. A null value means that the key is absent,
 * and sini_get turns it into an empty string. No lock guards the arrays.
 */
#include "sini.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.h"

namespace {
char *names[SINI_MAX_KEYS];
char *values[SINI_MAX_KEYS];
int nkeys = 0;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_key(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }
}  // namespace

char *cleaneol(char *text) {
  if (!text) return text;
  size_t n = strlen(text);
  while (n > 0 && is_blank(text[n - 1])) text[--n] = 0;
  return text;
}

int sini_init(const char *const *keys) {
  sini_free();
  for (nkeys = 0; keys && keys[nkeys] && nkeys < SINI_MAX_KEYS; nkeys++) {
    names[nkeys] = strdup(keys[nkeys]);
    values[nkeys] = nullptr;
  }
  return 1;
}

int sini_load(const char *path, char *err, int errsize) {
  if (err && errsize > 0) err[0] = 0;
  // The settings file lies in a folder others may write: no link or FIFO
  // planted at its name is read, nor another user's file.
  FILE *f = lib_fopen_regular(path, 1);
  if (!f) {
    int e = errno;
    if (err) lprintf(err, errsize, "%s %s", path, strerror(e));
    return 0;
  }
  int ok = 1;
  char line[1000];
  while (fgets(line, 999, f)) {
    char *p = line;
    while (is_blank(*p)) p++;
    char *key = p;
    while (!ends_key(*p)) p++;
    if (p == key) continue;  // no key on this line
    char end = *p;
    *p = 0;
    strupr(key);
    // When the key ran to the terminator, p + 1 would lie past the text. For log_level "3" the key
    // becomes LOG_LEVEL, the opening quote is skipped and the closing one ends the value, which
    // leaves 3.
    char *value = end ? p + 1 : p;
    while (*value == '\r' || *value == '\n' || *value == '"') value++;
    char *stop = value;
    while (*stop && *stop != '\r' && *stop != '\n' && *stop != '"') stop++;
    *stop = 0;
    cleaneol(value);
    if (!value[0]) continue;  // a key without a value changes nothing
    int i = 0;
    while (i < nkeys && strcmpnc(names[i], key) != 0) i++;
    if (i == nkeys) {
      if (err) lprintf(err, errsize, "invalid setting %.100s", key);
      ok = 0;
      continue;
    }
    // A later line for the same key wins over an earlier one.
    free(values[i]);
    values[i] = strdup(value);
  }
  fclose(f);
  return ok;
}

// The pointer stays usable only until the key is set or loaded again or sini_free runs.
const char *sini_get(int index) {
  if (index < 0 || index >= nkeys || !values[index]) return "";
  return values[index];
}

void sini_set(int index, const char *value) {
  if (index < 0 || index >= nkeys) return;
  free(values[index]);
  values[index] = value ? strdup(value) : nullptr;
}

int sini_isset(int index) { return index >= 0 && index < nkeys && values[index]; }

int sini_true(int index) {
  const char *v = sini_get(index);
  return strcmp(v, "true") == 0 || strcmp(v, "True") == 0 || strcmp(v, "TRUE") == 0;
}

void sini_free(void) {
  for (int i = 0; i < nkeys; i++) {
    free(names[i]);
    free(values[i]);
    names[i] = values[i] = nullptr;
  }
  nkeys = 0;
}
