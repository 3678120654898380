// Bounded formatted printing into caller buffers.
//
// lprintf/lib_sprintf take the size of the buffer (bytes) and write at most
// size - 1 characters plus a NUL. lpcat appends after the text already in
// the buffer. Prefer the array forms (lprintf(buf, fmt, ...)): they take the
// size from the array and cannot be given a wrong one.
#pragma once

#include <cstdarg>
#include <cstddef>

#define LIB_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))

// Returns the length written; -1 for a null buffer or format or size < 1.
// Output that does not fit is cut to size - 1 characters and size - 1 is
// returned.
int lprintf(char *buf, int size, const char *fmt, ...) LIB_PRINTF_LIKE(3, 4);
int lib_sprintf(char *buf, int size, const char *fmt, ...) LIB_PRINTF_LIKE(3, 4);
int lvprintf(char *buf, int size, const char *fmt, va_list ap);

// Appends formatted text; the whole text stays at most size - 2 characters.
// Returns the formatted length (also when cut), 0 when the buffer is already
// full, -1 on bad arguments.
int lpcat(char *buf, int size, const char *fmt, ...) LIB_PRINTF_LIKE(3, 4);
int lvpcat(char *buf, int size, const char *fmt, va_list ap);

template <size_t N>
inline int lprintf(char (&buf)[N], const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
template <size_t N>
inline int lprintf(char (&buf)[N], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lvprintf(buf, (int)N, fmt, ap);
  va_end(ap);
  return r;
}

template <size_t N>
inline int lpcat(char (&buf)[N], const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
template <size_t N>
inline int lpcat(char (&buf)[N], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lvpcat(buf, (int)N, fmt, ap);
  va_end(ap);
  return r;
}
