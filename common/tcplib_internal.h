// What the socket layer (tcplib.cpp) shares with its HTTP download
// (tcplib_download.cpp): the report hooks. Not for the library's callers.
#pragma once

#include <cstdarg>

namespace tcp_internal {
// To the hook set with tcp_init, else the library's error hook.
void verror(const char *fmt, va_list ap);
// To the library's information hook.
void vinfo(const char *fmt, va_list ap);
}  // namespace tcp_internal
