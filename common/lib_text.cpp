// Encoders and decoders, e-mail texts, URL and host texts, content types,
// UTF-8 and mode checks.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"

namespace {

// A bounded writer: whole pieces go in or none does. Once a piece did not
// fit, nothing more is written, so the output ends between whole pieces.
struct Out {
  char *d;
  int size;
  int n = 0;
  bool cut = false;
  Out(char *dest, int sz) : d(dest), size(sz) {}
  bool ok() const { return d && size >= 1; }
  int room() const { return size - 1 - n; }
  bool put(const char *s, int k) {
    if (cut) return false;
    if (k > room()) {
      cut = true;
      return false;
    }
    memcpy(d + n, s, (size_t)k);
    n += k;
    return true;
  }
  bool put(char c) { return put(&c, 1); }
  bool puts(const char *s) { return put(s, (int)strlen(s)); }
  int done() {
    d[n] = 0;
    return cut ? -1 : n;
  }
  // A single value: all or nothing.
  int done_whole() {
    if (cut) n = 0;
    return done();
  }
};

int bad_args(char *dest, int size) {
  if (dest && size >= 1) dest[0] = 0;
  return -1;
}

// Form-data encoder shared by lib_url_encode and lib_mailto_encode.
int form_encode(char *dest, int size, const char *text, bool mailto) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  int i = 0;
  for (; i < 1000 && text[i] && !o.cut; i++) {
    char c = text[i];
    switch (c) {
      case '<':
        o.puts("&lt;");
        break;
      case '>':
        o.puts("&gt;");
        break;
      case '&':
        o.puts("&amp;");
        break;
      case '+':
        o.puts("&#43;");
        break;
      case ' ':
        o.put(mailto ? ' ' : '+');
        break;
      case '"':
        if (!mailto) o.puts("&#34;");
        break;
      default:
        o.put(c);
    }
  }
  if (text[i] && !o.cut) o.cut = true;  // input past the 1000-character limit
  return o.done();
}

// The web-page entity of every byte: its length and up to 7 characters.
struct WebEntity {
  unsigned char len;
  char s[7];
};

struct WebTable {
  WebEntity e[256];
  WebTable() {
    for (int c = 0; c < 256; c++) {
      char buf[16];
      switch (c) {
        case '<':
          strcpy(buf, "&lt;");
          break;
        case '>':
          strcpy(buf, "&gt;");
          break;
        case '&':
          strcpy(buf, "&amp;");
          break;
        case '+':
          strcpy(buf, "&#43;");
          break;
        case '"':
          strcpy(buf, "&#34;");
          break;
        case '\'':
          strcpy(buf, "&#39;");
          break;
        default:
          if (c > '~')
            snprintf(buf, sizeof buf, "&#%d;", c);
          else {
            buf[0] = (char)c;
            buf[1] = 0;
          }
      }
      e[c].len = (unsigned char)strlen(buf);
      memset(e[c].s, 0, sizeof e[c].s);
      memcpy(e[c].s, buf, e[c].len);
    }
  }
};

const WebTable &web_table() {
  static const WebTable t;
  return t;
}

// The length of the web-page encoding of text[0..len).
int64_t web_encoded_length(const char *text, int len) {
  const WebTable &t = web_table();
  int64_t n = 0;
  for (int i = 0; i < len; i++) n += t.e[(unsigned char)text[i]].len;
  return n;
}

// Writes the web-page encoding of text[0..len) into o as one piece.
bool web_encode_piece(Out &o, const char *text, int len) {
  int64_t need = web_encoded_length(text, len);
  if (o.cut || need > o.room()) {
    o.cut = true;
    return false;
  }
  const WebTable &t = web_table();
  for (int i = 0; i < len; i++) {
    const WebEntity &e = t.e[(unsigned char)text[i]];
    memcpy(o.d + o.n, e.s, e.len);
    o.n += e.len;
  }
  return true;
}

inline bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Copies [s, e) into dest (size bytes) whole, or leaves it empty.
int copy_whole(char *dest, int size, const char *s, const char *e) {
  Out o(dest, size);
  if (!o.ok()) return -1;
  o.put(s, (int)(e - s));
  return o.done_whole();
}

}  // namespace

// ---- encoders and decoders ---------------------------------------------------

int lib_url_encode(char *dest, int size, const char *text) {
  return form_encode(dest, size, text, false);
}

int lib_mailto_encode(char *dest, int size, const char *text) {
  return form_encode(dest, size, text, true);
}

int lib_web_encode(char *dest, const char *text, int size) {
  if (!text || !dest || size < 1) return bad_args(dest, size);
  const WebTable &t = web_table();
  const unsigned char *p = (const unsigned char *)text;
  char *o = dest;
  // Room is checked before each byte: at least 20 characters must be left,
  // more than any entity, so a whole entity always fits.
  const ptrdiff_t last = (ptrdiff_t)size - 1 - 20;
  while (*p && o - dest <= last) {
    const WebEntity &e = t.e[*p++];
    memcpy(o, e.s, sizeof e.s);
    o += e.len;
  }
  *o = 0;
  return *p ? -1 : (int)(o - dest);
}

int lib_quote_slash(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  int i = 0;
  for (; i < 1000 && text[i] && !o.cut; i++) {
    if (text[i] == '"')
      o.put("\\\"", 2);
    else
      o.put(text[i]);
  }
  if (text[i] && !o.cut) o.cut = true;
  return o.done();
}

static int map_chars(const char *text, char *dest, int size, char from, char to) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (const char *p = text; *p && !o.cut; p++) o.put(*p == from ? to : *p);
  return o.done();
}

int lib_fts_encode(char *dest, const char *text, int size) {
  return map_chars(text, dest, size, ' ', '+');
}

int lib_fts_decode(char *dest, const char *text, int size) {
  return map_chars(text, dest, size, '+', ' ');
}

int lib_nntp_escape(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (const char *p = text; *p && !o.cut; p++) o.put(is_blank_char(*p) ? '+' : *p);
  return o.done();
}

// A numeric reference "&#N;" or "&#xH;" at text[i] (inside text[0..end)) of
// a value 1..255: the value, and its length in *len; else 0.
static int numeric_reference(const char *text, int i, int end, int *len) {
  int k = i + 2;
  if (k >= end || text[i + 1] != '#') return 0;
  bool hex = text[k] == 'x' || text[k] == 'X';
  if (hex) k++;
  int value = 0, digits = 0;
  for (; k < end && digits < 8; k++, digits++) {
    char c = text[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && isxdigit((unsigned char)c))
      d = lib_hex_digit(c);
    else
      break;
    value = value * (hex ? 16 : 10) + d;
  }
  if (digits == 0 || k >= end || text[k] != ';' || value < 1 || value > 255) return 0;
  *len = k + 1 - i;
  return value;
}

int lib_url_decode(char *dest, int size, const char *text) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  int end = (int)strnlen(text, 1000);
  for (int i = 0; i < end && !o.cut;) {
    char c = text[i];
    if (c == '+') {
      o.put(' ');
      i++;
      continue;
    }
    if (c == '&') {
      static const struct {
        const char *name;
        char c;
      } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
      bool done = false;
      for (const auto &n : named) {
        int l = (int)strlen(n.name);
        if (i + l <= end && strncmp(text + i, n.name, (size_t)l) == 0) {
          o.put(n.c);
          i += l;
          done = true;
          break;
        }
      }
      if (done) continue;
      int len = 0;
      int v = numeric_reference(text, i, end, &len);
      if (v) {
        o.put((char)v);
        i += len;
        continue;
      }
    }
    o.put(c);
    i++;
  }
  if (text[end] && !o.cut) o.cut = true;
  return o.done();
}

int lib_unescape(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (const char *p = text; *p && !o.cut; p++) {
    if (*p == '\\') {
      if (!p[1]) break;
      o.put(*++p);
    } else {
      o.put(*p == '+' ? ' ' : *p);
    }
  }
  return o.done();
}

static int esc_encode(const char *text, char *dest, int size, bool bar) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (const char *p = text; *p && !o.cut; p++) {
    switch (*p) {
      case '\r':
        break;
      case '\n':
        o.put("\\n", 2);
        break;
      case '\\':
        o.put("\\\\", 2);
        break;
      case '|':
        if (bar) {
          o.put("\\b", 2);
          break;
        }
        o.put('|');
        break;
      default:
        o.put(*p);
    }
  }
  return o.done();
}

static int esc_decode(const char *text, char *dest, int size, bool bar) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (const char *p = text; *p && !o.cut; p++) {
    if (*p != '\\') {
      o.put(*p);
      continue;
    }
    char n = p[1];
    if (n == 'n')
      o.put("\r\n", 2);
    else if (n == '\\')
      o.put('\\');
    else if (bar && n == 'b')
      o.put('|');
    else if (!bar) {
      // An escape this pair never writes is kept as it stands.
      if (n)
        o.put(p, 2);
      else
        o.put('\\');
    }
    if (!n) break;
    p++;
  }
  return o.done();
}

int lib_cr_encode(const char *text, char *dest, int size) {
  return esc_encode(text, dest, size, false);
}
int lib_cr_decode(const char *text, char *dest, int size) {
  return esc_decode(text, dest, size, false);
}
int lib_bar_encode(const char *text, char *dest, int size) {
  return esc_encode(text, dest, size, true);
}
int lib_bar_decode(const char *text, char *dest, int size) {
  return esc_decode(text, dest, size, true);
}

int cvt_lf_crlf(const char *text, int length, char *dest, int size) {
  if (!text || length < 0) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  for (int i = 0; i < length && !o.cut; i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      o.put("\r\n", 2);
    else
      o.put(text[i]);
  }
  return o.done();
}

int cvt_crlf_lf(char *buffer, int length) {
  if (!buffer || length <= 0) return 0;
  int n = 0;
  for (int i = 0; i < length; i++) {
    if (buffer[i] == '\r' && (i + 1 == length || buffer[i + 1] == '\n')) continue;
    buffer[n++] = buffer[i];
  }
  if (n < length) buffer[n] = 0;
  return n;
}

char *lib_clean_angle(char *text) {
  if (!text) return text;
  for (char *p = text; *p; p++) {
    if (*p == '<')
      *p = '{';
    else if (*p == '>')
      *p = '}';
  }
  return text;
}

char *lib_capitalize(char *text) {
  if (text && *text) *text = (char)toupper((unsigned char)*text);
  return text;
}

char *lib_capitalize_all(char *text) {
  if (!text) return text;
  bool start = true;
  for (char *p = text; *p; p++) {
    if (*p == '_') *p = ' ';
    if (start) *p = (char)toupper((unsigned char)*p);
    start = *p == ' ';
  }
  return text;
}

int lib_hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int lib_make_hex_digit(int value) {
  return value >= 0 && value <= 15 ? "0123456789ABCDEF"[value] : '0';
}

int lib_hex_to_bin(const char *text, unsigned char *dest, int size, int *length) {
  if (length) *length = 0;
  if (!text || !dest || size < 0) return -1;
  int n = 0;
  const char *p = text;
  for (; p[0] && p[1]; p += 2) {
    if (n >= size) break;
    dest[n++] = (unsigned char)(lib_hex_digit(p[0]) * 16 + lib_hex_digit(p[1]));
  }
  if (length) *length = n;
  return p[0] && p[1] ? -1 : n;
}

int lib_bin_to_hex(const unsigned char *bytes, int n, char *dest, int size) {
  if (!bytes || n < 0) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  static const char digits[] = "0123456789abcdef";
  int i = 0;
  for (; i < n && o.room() >= 20; i++) {
    char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    o.put(pair, 2);
  }
  if (i < n) o.cut = true;
  return o.done();
}

// ---- e-mail texts ------------------------------------------------------------

// The text without "<" and ">".
static std::string without_angles(const char *text) {
  std::string s;
  for (const char *p = text; *p; p++)
    if (*p != '<' && *p != '>') s += *p;
  return s;
}

int lib_split_email(const char *address, char *local, char *domain) {
  if (local) local[0] = 0;
  if (domain) domain[0] = 0;
  if (!address || !local || !domain) return 0;
  std::string s = without_angles(address);
  size_t at = s.rfind('@');
  if (at == std::string::npos) return 0;
  std::string l = s.substr(0, at).substr(0, LIB_EMAIL_PART);
  std::string d = s.substr(at + 1).substr(0, LIB_EMAIL_PART);
  memcpy(local, l.c_str(), l.size() + 1);
  for (size_t i = 0; i <= d.size(); i++) domain[i] = (char)tolower((unsigned char)d[i]);
  return 1;
}

int lib_same_domain(const char *a, const char *b) {
  if (!a || !b) return 0;
  auto domain = [](const char *t) {
    std::string s = without_angles(t);
    size_t at = s.rfind('@');
    return at == std::string::npos ? s : s.substr(at + 1);
  };
  return strcasecmp(domain(a).c_str(), domain(b).c_str()) == 0;
}

int lib_split_email_name(const char *text, char *address, char *name, int size) {
  if (address && size >= 1) address[0] = 0;
  if (name && size >= 1) name[0] = 0;
  if (!text || !address || !name || size < 1) return -1;
  static const char seps[] = " \t\"<>";
  const char *start[10], *end[10];
  int n = 0;
  for (const char *p = text; *p && n < 10;) {
    while (*p && strchr(seps, *p)) p++;
    if (!*p) break;
    start[n] = p;
    while (*p && !strchr(seps, *p)) p++;
    end[n++] = p;
  }
  if (n == 0) return 0;
  int r = n;
  if (copy_whole(address, size, start[n - 1], end[n - 1]) < 0) r = -1;
  Out o(name, size);
  for (int i = 0; i < n - 1; i++) {
    if (i) o.put(' ');
    o.put(start[i], (int)(end[i] - start[i]));
  }
  if (o.done_whole() < 0) r = -1;
  return r;
}

static inline bool rfc_special(char c) { return strchr("()<>[]\\,;:@\"", c) != nullptr; }
static inline bool rfc_stop(char c) {
  return c == ' ' || (unsigned char)c < 0x20 || c == 0x7F || rfc_special(c);
}

int rfc_raw_email(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  if (!dest || size < 1) return -1;
  dest[0] = 0;
  const char *from = strrchr(text, '"');
  const char *at = strchr(from ? from : text, '@');
  if (!at) return 0;
  // Backwards over the local part, never before the text's start.
  const char *s = at;
  if (s > text && s[-1] == '"') {
    const char *q = s - 1;
    while (q > text) {
      q--;
      if (*q == '"' && !(q > text && q[-1] == '\\')) break;
    }
    if (*q == '"' && q != s - 1) s = q;
  } else {
    while (s > text) {
      char c = s[-1];
      if (!rfc_stop(c)) {
        s--;
        continue;
      }
      if (s - 1 > text && s[-2] == '\\') {
        s -= 2;
        continue;
      }
      break;
    }
  }
  // Forwards over the domain.
  const char *e = at + 1;
  if (*e == '[') {
    const char *r = e + 1;
    while (*r && *r != ']' && *r != '[' && !rfc_stop(*r)) r++;
    e = *r == ']' ? r + 1 : e;
  } else if (*e == '#') {
    e++;
    while (isdigit((unsigned char)*e)) e++;
  } else {
    while (isalnum((unsigned char)*e) || *e == '.' || *e == '-') e++;
  }
  return copy_whole(dest, size, s, e);
}

int lib_fix_email(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  if (!dest || size < 1) return -1;
  static const char seps[] = " \t\r\n<>";
  const char *s = nullptr, *e = nullptr;
  for (const char *p = text; *p;) {
    while (*p && strchr(seps, *p)) p++;
    const char *w = p;
    while (*p && !strchr(seps, *p)) p++;
    if (memchr(w, '@', (size_t)(p - w))) {
      s = w;
      e = p;
      break;
    }
  }
  if (s) {
    if (*s == '"') s++;
    if (e > s && e[-1] == '"') e--;
  } else if (strncmp(text, "<>", 2) == 0) {
    s = text;
    e = text + 2;
  } else {
    s = text;
    e = text + strlen(text);
  }
  int r = copy_whole(dest, size, s, e);
  for (char *p = dest; *p; p++) *p = (char)tolower((unsigned char)*p);
  return r;
}

int lib_strip_angle(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  const char *s = *text == '<' ? text + 1 : text;
  const char *e = s;
  while (*e && *e != '>' && e - s < 200) e++;
  return copy_whole(dest, size, s, e);
}

// Opens path to read only when it is a regular file (a FIFO or device would
// stall or never end).
static int open_regular(const char *path) {
  if (!path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads up to max bytes; the count, -1 on error.
static int read_upto(int fd, char *buf, int max) {
  int n = 0;
  while (n < max) {
    ssize_t r = read(fd, buf + n, (size_t)(max - n));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    n += (int)r;
  }
  return n;
}

// The index of a header line's ":" when the line is one (a ":" before its
// first white space); else -1.
static int header_colon(const char *line, int len) {
  for (int i = 0; i < len; i++) {
    if (line[i] == ':') return i;
    if (is_blank_char(line[i])) return -1;
  }
  return -1;
}

int lib_email_hasheader(const char *path) {
  int fd = open_regular(path);
  if (fd < 0) return 0;
  char buf[1000];
  int n = read_upto(fd, buf, (int)sizeof buf);
  close(fd);
  return n > 0 && header_colon(buf, n) >= 0;
}

// The header block is read from at most this much of the file.
static const int kHeaderLimit = 64 * 1024;

pair_list *lib_email_getheaders(const char *path) {
  int fd = open_regular(path);
  if (fd < 0) return nullptr;
  char *buf = (char *)malloc(kHeaderLimit);
  if (!buf) {
    close(fd);
    return nullptr;
  }
  int n = read_upto(fd, buf, kHeaderLimit);
  // Is there more beyond the limit? Then a line cut at it is not whole.
  char extra;
  bool more = n == kHeaderLimit && read_upto(fd, &extra, 1) == 1;
  close(fd);
  pair_list *head = nullptr, *tail = nullptr;
  for (int pos = 0; n > 0 && pos < n;) {
    const char *line = buf + pos;
    const char *lf = (const char *)memchr(line, '\n', (size_t)(n - pos));
    if (!lf && more) break;
    int len = lf ? (int)(lf - line) : n - pos;
    pos += len + 1;
    if (len > 0 && line[len - 1] == '\r') len--;
    if (len == 0) break;
    std::string l(line, (size_t)len);
    l.resize(strlen(l.c_str()));  // a NUL ends the line's text
    if (l.empty()) continue;
    if (l[0] == ' ' || l[0] == '\t') {
      if (!tail) continue;
      size_t k = l.find_first_not_of(" \t");
      std::string v = std::string(tail->value) + " " + (k == std::string::npos ? "" : l.substr(k));
      char *nv = strdup(v.c_str());
      if (!nv) break;
      free(tail->value);
      tail->value = nv;
      continue;
    }
    int c = header_colon(l.c_str(), (int)l.size());
    if (c < 0) continue;
    std::string name = l.substr(0, (size_t)c);
    size_t k = l.find_first_not_of(" \t", (size_t)c + 1);
    std::string value = k == std::string::npos ? "" : l.substr(k);
    if (!pair_add_end(&head, &tail, name.c_str(), value.c_str())) break;
  }
  free(buf);
  return head;
}

int lib_good_sms(char *text) {
  if (!text) return 0;
  char *p = text;
  if (*p == '+') p++;
  char *w = p;
  for (char *r = p; *r; r++)
    if (*r != ' ' && *r != '-') *w++ = *r;
  *w = 0;
  if (!*p) return 0;
  for (char *r = p; *r; r++)
    if (!isdigit((unsigned char)*r)) return 0;
  return 1;
}

// "n/m" with its bracket at text[j]: the index past the closing bracket, -1
// when it is not one.
static int parts_marker(const char *text, int j, int *n, int *m) {
  char close = text[j] == '(' ? ')' : ']';
  int k = j + 1;
  auto blanks = [&]() {
    while (text[k] == ' ') k++;
  };
  auto number = [&](int *v) {
    int d = 0;
    *v = 0;
    while (isdigit((unsigned char)text[k]) && d < 5) *v = *v * 10 + (text[k++] - '0'), d++;
    return d > 0 && d < 5;
  };
  blanks();
  if (!number(n)) return -1;
  blanks();
  if (text[k] != '/') return -1;
  k++;
  blanks();
  if (!number(m)) return -1;
  blanks();
  if (text[k] != close) return -1;
  if (*n < 1 || *n > *m || *m > 1000) return -1;
  return k + 1;
}

int lib_parts_subject(const char *subject, char *name, char *file, int size, int *part,
                      int *total) {
  if (part) *part = 1;
  if (total) *total = 1;
  if (name && size >= 1) name[0] = 0;
  if (file && size >= 1) file[0] = 0;
  if (!subject || !name || !file || size < 1) return 0;
  int len = (int)strlen(subject);
  int found = -1, n = 1, m = 1;
  for (int j = len - 1; j >= 0 && found < 0; j--) {
    if (subject[j] != '(' && subject[j] != '[') continue;
    int a, b;
    if (parts_marker(subject, j, &a, &b) >= 0) {
      found = j;
      n = a;
      m = b;
    }
  }
  int stop = found >= 0 ? found : len;
  int ne = stop;
  while (ne > 0 && subject[ne - 1] == ' ') ne--;
  copy_whole(name, size, subject, subject + ne);
  const char *fs = nullptr, *fe = nullptr;
  if (found >= 0) {
    static const char seps[] = " \t\"'()[]<>";
    for (int i = stop - 1; i >= 0; i--) {
      if (subject[i] != '.') continue;
      int s = i, e = i;
      while (s > 0 && !strchr(seps, subject[s - 1])) s--;
      while (e < stop && !strchr(seps, subject[e])) e++;
      if (e - s > 1) {
        fs = subject + s;
        fe = subject + e;
      }
      break;
    }
  }
  static const char def[] = "file.dat";
  if (!fs) {
    fs = def;
    fe = def + sizeof def - 1;
  }
  copy_whole(file, size, fs, fe);
  if (part) *part = n;
  if (total) *total = m;
  return found >= 0;
}

// ---- URLs and hosts ----------------------------------------------------------

// The host's start and end and the path's start in url.
static void url_host(const char *url, const char **hs, const char **he) {
  const char *p = url;
  const char *slashes = strstr(url, "//");
  if (slashes) p = slashes + 2;
  *hs = p;
  while (*p && *p != '/' && *p != '?' && *p != '#') p++;
  *he = p;
}

// Splits a path into directory (up to its last "/" before any "?" or "#")
// and file; an empty path or one without a leading "/" gets directory "/".
static int split_path(const char *path, char *dir, char *file, int size) {
  int r = 1;
  const char *q = path + strcspn(path, "?#");
  const char *last = nullptr;
  for (const char *p = path; p < q; p++)
    if (*p == '/') last = p;
  static const char root[] = "/";
  const char *ds = last ? path : root, *de = last ? last + 1 : root + 1;
  const char *fs = last ? last + 1 : path;
  if (copy_whole(dir, size, ds, de) < 0) r = -1;
  if (copy_whole(file, size, fs, fs + strlen(fs)) < 0) r = -1;
  return r;
}

int lib_url_split_host(const char *url, char *host, char *path, int size) {
  if (host && size >= 1) host[0] = 0;
  if (path && size >= 1) path[0] = 0;
  if (!url || !host || !path || size < 1) return -1;
  const char *hs, *he;
  url_host(url, &hs, &he);
  int r = 1;
  if (copy_whole(host, size, hs, he) < 0) r = -1;
  if (*he == '/') {
    if (copy_whole(path, size, he, he + strlen(he)) < 0) r = -1;
  } else {
    std::string p = std::string("/") + he;
    if (copy_whole(path, size, p.c_str(), p.c_str() + p.size()) < 0) r = -1;
  }
  return r;
}

int lib_url_split_more(const char *url, char *host, char *dir, char *file, int size) {
  for (char *b : {host, dir, file})
    if (b && size >= 1) b[0] = 0;
  if (!url || !host || !dir || !file || size < 1) return -1;
  if (strncasecmp(url, "http:", 5) == 0) url += 5;
  const char *hs, *he;
  url_host(url, &hs, &he);
  int r = copy_whole(host, size, hs, he) < 0 ? -1 : 1;
  if (split_path(he, dir, file, size) < 0) r = -1;
  return r;
}

int lib_url_split(const char *url, char *scheme, char *host, char *dir, char *file, int size) {
  for (char *b : {scheme, host, dir, file})
    if (b && size >= 1) b[0] = 0;
  if (!url || !scheme || !host || !dir || !file || size < 1) return -1;
  const char *slashes = strstr(url, "//");
  if (!slashes) return 0;
  const char *se = slashes;
  if (se > url && se[-1] == ':') se--;
  int r = copy_whole(scheme, size, url, se) < 0 ? -1 : 1;
  const char *hs, *he;
  url_host(url, &hs, &he);
  if (copy_whole(host, size, hs, he) < 0) r = -1;
  if (split_path(he, dir, file, size) < 0) r = -1;
  return r;
}

int lib_url_enable(const char *text, char *dest, int size) {
  if (!text) return bad_args(dest, size);
  Out o(dest, size);
  if (!o.ok()) return -1;
  bool word_start = true;
  for (const char *p = text; *p && !o.cut;) {
    if (word_start && (strncmp(p, "http:", 5) == 0 || strncmp(p, "https:", 6) == 0)) {
      int len = (int)strcspn(p, ", \t\r\n");
      int64_t enc = web_encoded_length(p, len);
      // The anchor goes in whole or not at all.
      if (9 + enc + 2 + enc + 4 > (int64_t)o.room()) {
        o.cut = true;
        break;
      }
      o.puts("<a href=\"");
      web_encode_piece(o, p, len);
      o.puts("\">");
      web_encode_piece(o, p, len);
      o.puts("</a>");
      p += len;
      word_start = false;
      continue;
    }
    char c = *p++;
    o.put(c);
    word_start = c == ',' || is_blank_char(c);
  }
  return o.done();
}

// The text up to a comma, without surrounding blanks.
static std::string before_comma(const char *text) {
  std::string t(text, strcspn(text, ","));
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

static bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit((unsigned char)c)) return false;
  return true;
}

int lib_get_host_port(char *dest, int size, const char *default_host, int default_port,
                      const char *text) {
  if (!dest || size < 1) return -1;
  dest[0] = 0;
  std::string dh = default_host ? default_host : "";
  std::string t = before_comma(text ? text : "");
  std::string r;
  if (t.empty())
    r = dh;
  else if (all_digits(t))
    r = dh + ":" + t;  // a bare number is a port for the default host
  else
    r = t;  // a name (with or without a port)
  if (r.find(':') == std::string::npos) r += ":" + std::to_string(default_port);
  return copy_whole(dest, size, r.c_str(), r.c_str() + r.size());
}

int lib_get_port(int default_port, const char *text) {
  if (!text) return default_port;
  std::string t = before_comma(text);
  size_t c = t.rfind(':');
  std::string num;
  if (c != std::string::npos)
    num = t.substr(c + 1);
  else if (t.empty() || t.find('.') != std::string::npos)
    return default_port;
  else
    num = t;
  if (!all_digits(num) || num.size() > 5) return default_port;
  int v = atoi(num.c_str());
  return v >= 1 && v <= 65535 ? v : default_port;
}

const char *lib_guess_content(const char *name) {
  static const struct {
    const char *part;
    const char *type;
  } rules[] = {
      {".jpg", "image/JPEG"},
      {".jpeg", "image/JPEG"},
      {".gif", "image/GIF"},
      {".png", "image/PNG"},
      {".htm", "text/HTML"},
      {".sgml", "text/sgml"},
      {"rss.xml", "application/rss+xml"},
      {".xml", "application/xml"},
      {".css", "text/css"},
      {".txt", "text/plain"},
      {".wml", "text/vnd.wap.wml"},
      {".wap", "text/vnd.wap.wml"},
      {".exe", "application/octet-stream"},
      {".doc", "application/octet-stream"},
      {".xls", "application/octet-stream"},
      {".com", "application/octet-stream"},
      {".zip", "application/x-zip-compressed"},
      {".jnlp", "application/x-java-jnlp-file"},
      {".jar", "application/java-archive"},
  };
  static const char fallback[] = "application/octet-stream";
  if (!name) return fallback;
  char low[101];
  int i = 0;
  for (; i < 100 && name[i]; i++) low[i] = (char)tolower((unsigned char)name[i]);
  low[i] = 0;
  for (const auto &r : rules)
    if (strstr(low, r.part)) return r.type;
  return fallback;
}

// ---- checks and modes ----------------------------------------------------------

int utf8_valid(const unsigned char *bytes, int length) {
  if (!bytes || length <= 0) return 1;
  // For each lead byte of a 3- to 6-byte form, the smallest second byte that
  // is not overlong.
  for (int i = 0; i < length;) {
    unsigned char c = bytes[i];
    int n;
    unsigned char min2 = 0x80;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c < 0xC2) {
      return 0;  // a continuation byte, or an overlong 2-byte form
    } else if (c < 0xE0) {
      n = 2;
    } else if (c < 0xF0) {
      n = 3;
      if (c == 0xE0) min2 = 0xA0;
    } else if (c < 0xF8) {
      n = 4;
      if (c == 0xF0) min2 = 0x90;
    } else if (c < 0xFC) {
      n = 5;
      if (c == 0xF8) min2 = 0x88;
    } else if (c < 0xFE) {
      n = 6;
      if (c == 0xFC) min2 = 0x84;
    } else {
      return 0;
    }
    if (length - i < n) return 0;
    if (bytes[i + 1] < min2 || bytes[i + 1] > 0xBF) return 0;
    for (int k = 2; k < n; k++)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return 0;
    i += n;
  }
  return 1;
}

char *unix_mode_show(unsigned mode, int is_dir, int is_link, char *buffer) {
  if (!buffer) return buffer;
  buffer[0] = is_link ? 'l' : is_dir ? 'd' : '-';
  static const char rwx[] = "rwx";
  for (int i = 0; i < 9; i++) buffer[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
  if (mode & 04000) buffer[3] = 's';
  if (mode & 02000) buffer[6] = 's';
  if (mode & 01000) buffer[9] = 't';
  buffer[10] = 0;
  return buffer;
}

// ---- platform answers ----------------------------------------------------------

int lib_iswindows(void) { return 0; }
int lib_isnt(void) { return 0; }
int lib_isnt351(void) { return 0; }
const char *lib_cdrive(void) { return ""; }
int start_shell(void) { return 0; }
