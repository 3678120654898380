// A stand-in for libveltoengine.so that the filter's tests load in its
// place. It exports the five entry points the filter binds and behaves as
// the scanned file tells it:
//
//   a file without "X-Stub:" lines: one notice and one final result for the
//     file itself, infected (identifier 0xE1CA0001, "EICAR-Test-File") when
//     the file holds the EICAR test string, clean otherwise;
//   a file with "X-Stub:" lines: only what they say, in order:
//     X-Stub: virus <hex id> <object>      final result, infected
//     X-Stub: code <code> <object> [flag]  a report with a result code
//     X-Stub: notice <object>              a notice (flag 1, code 0)
//     X-Stub: clean <object>               a clean final result
//     X-Stub: return <code>                what vlfilesScanReal answers
//     X-Stub: sleep <ms>
//   A leading "-" of <object> stands for the scanned path; "\xNN" is a byte.
//   Virus names: 0xE1CA0001 "EICAR-Test-File", 0x0BAD0000 none (answer 2),
//   others "Stub-%08X".
//
// A target that does not exist answers 20 without a report. Environment:
//   STUB_ENGINE_LOG     file that gets one line per call
//   STUB_INIT_RESULT    vlworkInitialize's answer (default 0)
//   STUB_VPS_RESULT     vlscanGetVpsInformation's answer (default 0)
//   STUB_BLIND          set: the default behaviour never finds the test string
// Built with STUB_WITHOUT_VPSINFO it lacks vlscanGetVpsInformation. The
// definitions follow the engine's public header, so they cannot drift from
// the signatures the filter binds.
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "veltoengine.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

typedef VlScanCallback ScanCb;

namespace {
struct Work {
  uint32_t magic;
  ScanCb cb;
};
Work g_work = {0, nullptr};
const uint32_t MAGIC = 0x57524B31;

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
  const char *path = getenv("STUB_ENGINE_LOG");
  if (!path || !*path) return;
  FILE *f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

uint32_t env_num(const char *name, uint32_t def) {
  const char *v = getenv(name);
  return v && *v ? (uint32_t)strtoul(v, nullptr, 0) : def;
}

std::string unescape(const std::string &s, const char *target) {
  std::string out;
  size_t i = 0;
  if (!s.empty() && s[0] == '-') {
    out = target;
    i = 1;
  }
  for (; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
        isxdigit((unsigned char)s[i + 3])) {
      out += (char)strtol(s.substr(i + 2, 2).c_str(), nullptr, 16);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

int report(const std::string &name, uint32_t id, uint32_t code, uint8_t flag, void *ctx) {
  uint8_t stop = 0;
  int r = g_work.cb ? g_work.cb(name.c_str(), id, code, flag, ctx, &stop) : 38;
  log_line("report %s id=%08X code=%u flag=%u answer=%d stop=%u", name.c_str(), id, code, flag, r,
           stop);
  return r;
}

bool read_file(const char *path, std::string &data) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (8u << 20)) data.append(buf, n);
  fclose(f);
  return true;
}

uint32_t scan_file(const char *target, void *ctx) {
  std::string data;
  if (!read_file(target, data)) {
    report(target, 0, 13, 0, ctx);
    return 0;
  }
  std::vector<std::string> plan;
  for (size_t pos = 0; (pos = data.find("X-Stub: ", pos)) != std::string::npos;) {
    size_t end = data.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = data.size();
    plan.push_back(data.substr(pos + 8, end - pos - 8));
    pos = end;
  }
  if (plan.empty()) {
    report(target, 0, 0, 1, ctx);
    bool eicar = !getenv("STUB_BLIND") &&
                 data.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos;
    report(target, eicar ? 0xE1CA0001u : 0, 0, 0, ctx);
    return 0;
  }
  uint32_t answer = 0;
  for (const std::string &step : plan) {
    char verb[32] = "", a[64] = "", obj[4096] = "";
    int flag = -1;
    int n = sscanf(step.c_str(), "%31s %63s %4095s %d", verb, a, obj, &flag);
    std::string v = verb;
    if (v == "virus" && n >= 3) {
      report(unescape(obj, target), (uint32_t)strtoul(a, nullptr, 16), 0, 0, ctx);
    } else if (v == "code" && n >= 3) {
      report(unescape(obj, target), 0, (uint32_t)strtoul(a, nullptr, 0), flag < 0 ? 0 : (uint8_t)flag,
             ctx);
    } else if (v == "notice" && n >= 2) {
      report(unescape(a, target), 0, 0, 1, ctx);
    } else if (v == "clean" && n >= 2) {
      report(unescape(a, target), 0, 0, 0, ctx);
    } else if (v == "return" && n >= 2) {
      answer = (uint32_t)strtoul(a, nullptr, 0);
    } else if (v == "sleep" && n >= 2) {
      usleep((useconds_t)strtoul(a, nullptr, 0) * 1000u);
    }
  }
  return answer;
}
}  // namespace

EXPORT uint32_t vlworkInitialize(VpsChangeCallback change, bool scanning, uint32_t mask, uint32_t flags,
                                 uint32_t depth, ScanCb cb, VlMemoryCallback mem, void *ctx, void **handle) {
  log_line("init change=%d scanning=%d mask=%u flags=0x%x depth=%u cb=%d mem=%d ctx=%d",
           change != nullptr, (int)scanning, mask, flags, depth, cb != nullptr, mem != nullptr,
           ctx != nullptr);
  const char *dir = getenv("VELTO4DIR"), *tmp = getenv("VELTO4TMPDIR");
  log_line("env VELTO4DIR=%s VELTO4TMPDIR=%s", dir ? dir : "(unset)", tmp ? tmp : "(unset)");
  uint32_t r = env_num("STUB_INIT_RESULT", 0);
  if (r != 0) return r;
  g_work.magic = MAGIC;
  g_work.cb = cb;
  *handle = &g_work;
  return 0;
}

EXPORT uint32_t vlfilesScanReal(void *handle, const char *target, void *ctx, uint8_t descend) {
  log_line("scan %s descend=%u handle=%s", target, descend,
           handle == &g_work && g_work.magic == MAGIC ? "ok" : "bad");
  if (handle != &g_work || g_work.magic != MAGIC) return 22;
  struct stat st;
  if (stat(target, &st) != 0) return 20;
  if (S_ISDIR(st.st_mode)) {
    report(target, 0, 0, 0, ctx);
    return 0;
  }
  return scan_file(target, ctx);
}

EXPORT uint32_t vlworkClose(void *handle) {
  log_line("close handle=%s", handle == &g_work ? "ok" : "bad");
  if (handle == &g_work) g_work.magic = 0;
  return 0;
}

EXPORT uint32_t vlscanGetVirusDetails(void *handle, uint32_t id, VirusInfoRecord *record) {
  log_line("details %08X handle=%s", id, handle == &g_work ? "ok" : "bad");
  char *name = record->name;
  if (id == 0x0BAD0000u) return 2;
  if (id == 0xE1CA0001u)
    snprintf(name, 30, "%s", "EICAR-Test-File");
  else
    snprintf(name, 30, "Stub-%08X", id);
  return 0;
}

#ifndef STUB_WITHOUT_VPSINFO
EXPORT uint32_t vlscanGetVpsInformation(VpsInformation *info) {
  uint32_t r = env_num("STUB_VPS_RESULT", 0);
  if (r != 0) return r;
  info->info = 7;
  info->version = 0x00010203;  // "102-3"
  info->size = 1234;
  snprintf(info->label, sizeof info->label, "%s", "stub database");
  return 0;
}
#endif
