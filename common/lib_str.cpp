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
  lib_emsg("ABORTING DUE TO NULL PARAMTER TO NCPY\n");
  lib_abort_real(LIB_SRC_LIB, __LINE__);
}

char *ncpy(char *dest, const char *src, int len) {
  if (!src) null_source_abort();
  if (!dest) return dest;
  if (len < 0) len = 0;
  int i = 0;
  for (; i < len && src[i]; i++) dest[i] = src[i];
  dest[i] = 0;
  dest[len] = 0;
  return dest;
}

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

char *ncpy_nullok(char *dest, const char *src, int len) {
  return ncpy(dest, src ? src : "", len);
}

char *ncat(char *dest, const char *src, int size) {
  if (!dest || size < 0) return dest;
  if (!src) src = "";
  size_t have = strnlen(dest, (size_t)size);
  size_t i = have;
  for (; i < (size_t)size && *src; i++) dest[i] = *src++;
  dest[i] = 0;
  dest[size] = 0;
  return dest;
}

char *nstrcat(char *dest, const char *src, int size) {
  if (!dest || !src || size < 1) return dest;
  size_t have = strnlen(dest, (size_t)size);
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
