// Helpers the common-library tests share: a shell command's output split
// into lines, for checking against the system's own tools, and a message
// hook that passes the library's reports to stderr.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace test_shell {

// The standard output of a shell command ("" when it cannot run); its
// stderr is dropped.
inline std::string run(const std::string &cmd) {
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The lines of s without their LF; a last line without one counts too.
inline std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  size_t a = 0;
  while (a < s.size()) {
    size_t e = s.find('\n', a);
    if (e == std::string::npos) e = s.size();
    v.push_back(s.substr(a, e - a));
    a = e + 1;
  }
  return v;
}

inline int stderr_hook(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 1;
}

}  // namespace test_shell
