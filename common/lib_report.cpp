/*
 * Formats reports into a local buffer and passes them to hooks held in atomic pointers, and ends
 * the process on request. The variadic functions wrap their va_list twins, which load the matching
 * hook and meet in vreport. The abort path shares one flag that lets the first caller alone write
 * the log line and run the hooks. A failed assertion is reported as an error before it joins that
 * path.
 */
#include "lib_report.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Hooks may be set by one thread while another reports.
std::atomic<lib_msg_fn> g_emsg{nullptr};
std::atomic<lib_msg_fn> g_imsg{nullptr};
std::atomic<lib_msg_fn> g_dmsg{nullptr};
std::atomic<lib_abort_fn> g_abort{nullptr};
std::atomic<lib_abort_line_fn> g_abort2{nullptr};
std::atomic<int> g_abort_done{0};

int vreport(lib_msg_fn hook, const char *fmt, va_list ap) {
  if (!hook || !fmt) return 0;
  char text[1000];
  if (lvprintf(text, (int)sizeof text, fmt, ap) < 0) return 0;
  // The text is an argument and not the format, so a percent sign in it is not read as a
  // conversion.
  return hook("%s", text);
}
}  // namespace

void lib_set_emsg(lib_msg_fn hook) { g_emsg.store(hook); }
void lib_set_imsg(lib_msg_fn hook) { g_imsg.store(hook); }
void lib_set_dmsg(lib_msg_fn hook) { g_dmsg.store(hook); }
lib_msg_fn lib_get_emsg(void) { return g_emsg.load(); }
lib_msg_fn lib_get_imsg(void) { return g_imsg.load(); }
lib_msg_fn lib_get_dmsg(void) { return g_dmsg.load(); }

int lib_vemsg(const char *fmt, va_list ap) { return vreport(g_emsg.load(), fmt, ap); }
int lib_vimsg(const char *fmt, va_list ap) { return vreport(g_imsg.load(), fmt, ap); }
int lib_vdmsg(const char *fmt, va_list ap) { return vreport(g_dmsg.load(), fmt, ap); }

int lib_emsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vemsg(fmt, ap);
  va_end(ap);
  return r;
}

int lib_imsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vimsg(fmt, ap);
  va_end(ap);
  return r;
}

int lib_dmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vdmsg(fmt, ap);
  va_end(ap);
  return r;
}

void lib_abort_do(lib_abort_fn hook) { g_abort.store(hook); }
void lib_abort_do2(lib_abort_line_fn hook) { g_abort2.store(hook); }

void lib_abort_real(const char *file, int line) {
  // The exchange lets one caller in. A second thread, or a hook that itself aborts, goes straight
  // to abort() instead of recursing.
  if (g_abort_done.exchange(1) == 0) {
    lib_abort_line_fn h2 = g_abort2.load();
    lib_abort_fn h1 = g_abort.load();
    char text[600];
    int n = lprintf(text, "lib_abort called %s:%d %p %p\n", file ? file : "(null)", line,
                    (void *)h2, (void *)h1);
    // Written before the hooks run, so the line exists even if a hook does not return.
    int fd = open("startstop.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (n > 0 && write(fd, text, (size_t)n) < 0) {
        // nothing more can be done on the way down
      }
      close(fd);
    }
    if (h2) h2(file, line);
    if (h1) h1();
  }
  abort();
}

void lib_assert_failed(const char *file, int line) {
  lib_emsg("assertion failed in %s:%d\n", file ? file : "(null)", line);
  lib_abort_real(file, line);
}
