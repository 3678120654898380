// lib_web_encode against the simplest fast form of the same job: one table
// of 256 entity texts and a loop that appends each byte's entry.
#include "periphery_webenc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib.h"

namespace {

struct Table {
  char text[256][8];
  unsigned char len[256];
  Table() {
    for (int c = 0; c < 256; c++) {
      char buf[16];
      switch (c) {
        case '<': strcpy(buf, "&lt;"); break;
        case '>': strcpy(buf, "&gt;"); break;
        case '&': strcpy(buf, "&amp;"); break;
        case '+': strcpy(buf, "&#43;"); break;
        case '"': strcpy(buf, "&#34;"); break;
        case '\'': strcpy(buf, "&#39;"); break;
        default:
          if (c > '~')
            snprintf(buf, sizeof buf, "&#%d;", c);
          else
            buf[0] = (char)c, buf[1] = 0;
      }
      len[c] = (unsigned char)strlen(buf);
      memcpy(text[c], buf, len[c]);
    }
  }
};

// The reference: each byte's entry appended while it fits.
size_t table_encode(const Table &t, char *dest, const char *text, size_t size) {
  char *o = dest, *end = dest + size - 1;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    size_t l = t.len[*p];
    if ((size_t)(end - o) < l) break;
    memcpy(o, t.text[*p], l);
    o += l;
  }
  *o = 0;
  return (size_t)(o - dest);
}

// Mostly letters and blanks, with markup characters and bytes above "~" as
// in a mail body shown on a page.
std::string mixed_text(size_t n) {
  std::mt19937 rng(1);
  static const char special[] = "<>&+\"'";
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    unsigned r = rng() % 100;
    if (r < 80)
      s += (char)('a' + rng() % 26);
    else if (r < 90)
      s += ' ';
    else if (r < 95)
      s += special[rng() % 6];
    else
      s += (char)(0x80 + rng() % 128);
  }
  return s;
}

template <class F>
double best_seconds(F f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; i++) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(b - a).count());
  }
  return best;
}

}  // namespace

void PrintWebEncodeRatio() {
  const size_t n = 1 << 20;
  std::string text = mixed_text(n);
  std::vector<char> out(n * 7 + 64);
  Table table;
  volatile size_t sink = 0;
  const int reps = 8;
  auto ours = [&] {
    for (int r = 0; r < reps; r++) sink = sink + (size_t)lib_web_encode(out.data(), text.c_str(), (int)out.size());
  };
  auto theirs = [&] {
    for (int r = 0; r < reps; r++) sink = sink + table_encode(table, out.data(), text.c_str(), out.size());
  };
  // Warm both, then take the best of several alternating rounds.
  ours();
  theirs();
  double a = 1e9, b = 1e9;
  for (int i = 0; i < 5; i++) {
    a = std::min(a, best_seconds(ours, 3));
    b = std::min(b, best_seconds(theirs, 3));
  }
  double mb = (double)n * reps / 1e6;
  printf("lib_web_encode: %.0f MB/s, 256-entry table loop: %.0f MB/s, ratio %.2f (aim >= 0.8)\n", mb / a, mb / b,
         b / a);
}
