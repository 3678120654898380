// Report hooks and the one way the library stops the process.
//
// The library never writes a log of its own: it formats a report and hands
// it to a hook the program installs (error, information, debug). A report
// whose hook is not set is dropped. The program installs its log functions
// (printf-like) first thing at start-up.
#pragma once

#include "lprintf.h"

typedef int (*lib_msg_fn)(const char *fmt, ...);
typedef void (*lib_abort_fn)(void);
typedef void (*lib_abort_line_fn)(const char *file, int line);

void lib_set_emsg(lib_msg_fn hook);
void lib_set_imsg(lib_msg_fn hook);
void lib_set_dmsg(lib_msg_fn hook);
lib_msg_fn lib_get_emsg(void);
lib_msg_fn lib_get_imsg(void);
lib_msg_fn lib_get_dmsg(void);

// Report through the hooks; the text is formatted into a 1000-byte buffer
// and passed on as ("%s", text). Return what the hook returned, 0 if unset.
int lib_emsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
int lib_imsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
int lib_dmsg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
int lib_vemsg(const char *fmt, va_list ap);
int lib_vimsg(const char *fmt, va_list ap);
int lib_vdmsg(const char *fmt, va_list ap);

// Abort hooks: called once, by the first lib_abort_real, before the abort.
void lib_abort_do(lib_abort_fn hook);
void lib_abort_do2(lib_abort_line_fn hook);

// On its first call appends "lib_abort called %s:%d %p %p\n" to
// "startstop.log" in the working directory and calls the hooks; every call
// ends the process with SIGABRT.
[[noreturn]] void lib_abort_real(const char *file, int line);
// Source names in abort reports ("../../brel/" + source file name).
#define LIB_SRC_LIB "../../brel/lib.c"
#define LIB_SRC_THREAD "../../brel/thread.c"
#define LIB_SRC_LSTAT "../../brel/lstat.c"
#define lib_abort() lib_abort_real(LIB_SRC_LIB, __LINE__)

// "assertion failed in %s:%d\n" to the error hook, then lib_abort_real.
[[noreturn]] void lib_assert_failed(const char *file, int line);
