/*
 * Prints formatted text into caller buffers through two vsnprintf workers, one that replaces the
 * old text and one that appends to it; the variadic functions only unpack their arguments and pass
 * them on.
 */
#include "lprintf.h"

#include <cstdio>
#include <cstring>

int lvprintf(char *buf, int size, const char *fmt, va_list ap) {
  if (!buf || !fmt || size < 1) return -1;
  int n = vsnprintf(buf, (size_t)size, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return -1;
  }
  // vsnprintf returns the length the text would have had, so a cut shows here: 20 characters into
  // size 8 give 7.
  if (n > size - 1) n = size - 1;
  return n;
}

int lprintf(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lvprintf(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int lib_sprintf(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lvprintf(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int lvpcat(char *buf, int size, const char *fmt, va_list ap) {
  if (!buf || !fmt || size < 2) return -1;
  // The existing text is bounded by the buffer itself.
  size_t have = strnlen(buf, (size_t)size);
  if (have >= (size_t)size) {  // not terminated inside the buffer: repair
    buf[size - 1] = 0;
    have = (size_t)size - 1;
  }
  // Size 10 holding 3 characters leaves room 6: 5 characters plus a NUL.
  int room = size - 1 - (int)have;  // total stays at most size - 2
  if (room <= 1) return 0;          // already full
  int n = vsnprintf(buf + have, (size_t)room, fmt, ap);
  if (n < 0) {
    buf[have] = 0;
    return -1;
  }
  return n;
}

int lpcat(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lvpcat(buf, size, fmt, ap);
  va_end(ap);
  return r;
}
