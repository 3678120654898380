// The HTTP/1.0 file download on the socket layer: the url, the request
// with If-Modified-Since (and Basic authorisation), the status and header
// lines, and the body into a temporary file that replaces the destination
// only when it is complete.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib.h"
#include "tcplib.h"
#include "tcplib_internal.h"

namespace {
void terr(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
void terr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tcp_internal::verror(fmt, ap);
  va_end(ap);
}

void tinfo(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
void tinfo(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tcp_internal::vinfo(fmt, ap);
  va_end(ap);
}

std::atomic<int> g_dl_line{TCP_DL_LINE_MS};
std::atomic<int> g_dl_piece{TCP_DL_PIECE_MS};
std::atomic<int> g_dl_write{TCP_DL_WRITE_MS};
std::atomic<int> g_dl_total{TCP_DL_TOTAL_MS};
pthread_mutex_t g_dl_mu = PTHREAD_MUTEX_INITIALIZER;
int64_t g_dl_max = TCP_DL_MAX_SIZE;

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Body bytes per read: large pieces keep a big download to few system calls.
const int DL_PIECE = 65536;

// "http:" (any case) and "//" are optional; any other scheme, and any
// blank, control character or DEL in the url, is refused.
int parse_url(const char *url, char *host, int hostsize, char *path, int pathsize, char *err) {
  for (const unsigned char *p = (const unsigned char *)url; *p; p++) {
    if (*p <= ' ' || *p == 0x7f) {
      lprintf(err, TCP_ERRTEXT, "tcp: bad url (%.80s)\n", url);
      return 0;
    }
  }
  const char *u = url;
  if (strncasecmp(u, "http:", 5) == 0) {
    u += 5;
  } else {
    // A scheme is letters (then letters, digits, "+", "-", ".") and a colon
    // not followed by a digit; "host:8080/path" is a host with a port.
    const char *p = u;
    if (isalpha((unsigned char)*p)) {
      while (isalnum((unsigned char)*p) || *p == '+' || *p == '-' || *p == '.') p++;
      if (*p == ':' && !isdigit((unsigned char)p[1])) {
        lprintf(err, TCP_ERRTEXT, "tcp: unsupported url (%.80s)\n", url);
        return 0;
      }
    }
  }
  if (u[0] == '/' && u[1] == '/') u += 2;
  const char *slash = strchr(u, '/');
  int hl = slash ? (int)(slash - u) : (int)strlen(u);
  const char *pth = slash ? slash : "/";
  if (hl >= hostsize || (int)strlen(pth) >= pathsize) {
    lprintf(err, TCP_ERRTEXT, "tcp: bad url (%.80s)\n", url);
    return 0;
  }
  memcpy(host, u, (size_t)hl);
  host[hl] = 0;
  lprintf(path, pathsize, "%s", pth);
  return 1;
}

// "HTTP/x.y NNN[ reason]": the code, or -1 for anything else.
int status_code(const char *line) {
  if (strncmp(line, "HTTP/", 5) != 0) return -1;
  size_t len = strlen(line);
  if (len < 12 || line[8] != ' ') return -1;
  for (int i = 9; i < 12; i++)
    if (!isdigit((unsigned char)line[i])) return -1;
  if (len > 12 && line[12] != ' ') return -1;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// Header name (case-insensitive, RFC 1945 4.2): the value after the colon
// and any blanks, or null. Blanks before the colon are taken too, so that a
// sloppy "Content-Length : 5" still counts.
const char *header_value(const char *line, const char *name) {
  size_t n = strlen(name);
  if (strncasecmp(line, name, n) != 0) return nullptr;
  const char *v = line + n;
  while (*v == ' ' || *v == '\t') v++;
  if (*v != ':') return nullptr;
  v++;
  while (*v == ' ' || *v == '\t') v++;
  return v;
}

// A non-negative decimal length with nothing but blanks after it.
int parse_length(const char *v, int64_t *out) {
  int64_t n = 0;
  const char *p = v;
  if (!isdigit((unsigned char)*p)) return 0;
  for (; isdigit((unsigned char)*p); p++) {
    int d = *p - '0';
    if (n > (INT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  while (*p == ' ' || *p == '\t') p++;
  if (*p) return 0;
  *out = n;
  return 1;
}

int write_all(int fd, const char *p, int n) {
  while (n > 0) {
    ssize_t w = write(fd, p, (size_t)n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (int)w;
  }
  return 1;
}

// One download's resources, released on every way out.
struct dl_state {
  tcp_channel *ch = nullptr;
  int fd = -1;
  char *buf = nullptr;
  ~dl_state() {
    if (fd >= 0) close(fd);
    if (ch) tcp_free(&ch);
    free(buf);
  }
};
}  // namespace

void tcp_download_timeouts(int line_ms, int piece_ms, int write_ms, int total_ms) {
  if (line_ms > 0) g_dl_line.store(line_ms);
  if (piece_ms > 0) g_dl_piece.store(piece_ms);
  if (write_ms > 0) g_dl_write.store(write_ms);
  if (total_ms > 0) g_dl_total.store(total_ms);
}

void tcp_download_max_size(int64_t bytes) {
  if (bytes <= 0) return;
  pthread_mutex_lock(&g_dl_mu);
  g_dl_max = bytes;
  pthread_mutex_unlock(&g_dl_mu);
}

int tcp_mime_encode_base64(const char *data, int n, char *out) {
  if (!out) return 0;
  out[0] = 0;
  if (!data || n <= 1) return 1;
  int len = n - 1;
  if (len > 201) len = 201;  // 67 groups: 268 characters, within 271
  const unsigned char *d = (const unsigned char *)data;
  int o = 0;
  for (int i = 0; i < len; i += 3) {
    unsigned v = (unsigned)d[i] << 16;
    if (i + 1 < len) v |= (unsigned)d[i + 1] << 8;
    if (i + 2 < len) v |= d[i + 2];
    out[o++] = B64[(v >> 18) & 63];
    out[o++] = B64[(v >> 12) & 63];
    out[o++] = i + 1 < len ? B64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? B64[v & 63] : '=';
  }
  out[o] = 0;
  return 1;
}

int tcp_download_file(const char *url, const char *proxy, const char *dest, time_t since,
                      int *changed, char *err, int binary) {
  return tcp_download_file_do(url, proxy, dest, since, changed, err, binary, nullptr, nullptr,
                              nullptr, nullptr);
}

int tcp_download_file_do(const char *url, const char *proxy, const char *dest, time_t since,
                         int *changed, char *err, int binary, tcp_progress_fn progress,
                         void *cbdata, const char *user, const char *password) {
  (void)binary;  // no text/binary difference on this system
  char own_err[TCP_ERRTEXT];
  if (!err) err = own_err;
  int own_changed;
  if (!changed) changed = &own_changed;
  *changed = 1;
  lprintf(err, TCP_ERRTEXT, "Unknown reason");
  const char *via = proxy && *proxy ? proxy : "";
  tinfo("tcp: Downloading (%s) from (%s) via (%s)\n", dest ? dest : "", url ? url : "", via);
  if (!url || !dest || !*dest) {
    lprintf(err, TCP_ERRTEXT, "tcp: bad url (%.80s)\n", url ? url : "");
    return 0;
  }

  const int line_ms = g_dl_line.load(), piece_ms = g_dl_piece.load();
  const int write_ms = g_dl_write.load(), total_ms = g_dl_total.load();
  pthread_mutex_lock(&g_dl_mu);
  const int64_t max_size = g_dl_max;
  pthread_mutex_unlock(&g_dl_mu);
  const int64_t deadline = lib_mono_msec() + total_ms;

  char host[256], path[3001];
  if (!parse_url(url, host, (int)sizeof host, path, (int)sizeof path, err)) return 0;
  char target[256];
  if (*via) {
    // A proxy setting may be written as a url too: keep host and port.
    char ppath[3001];
    if (!parse_url(via, target, (int)sizeof target, ppath, (int)sizeof ppath, err)) return 0;
  } else {
    ncpy(target, host);
  }
  char tmp[1100];
  if (strlen(dest) > 1000) {
    lprintf(err, TCP_ERRTEXT, "tcp: open (%.80s) failed (%.90s)\n", dest, strerror(ENAMETOOLONG));
    return 0;
  }
  lprintf(tmp, "%s_tmp", dest);

  tinfo("tcp: Open connection to (%s) and fetch (%s)\n", target, path);
  dl_state st;
  if (!tcp_new(&st.ch)) {
    lprintf(err, TCP_ERRTEXT, "tcp: open (%.80s) failed (%.80s)\n", target, strerror(ENOMEM));
    return 0;
  }
  tcp_channel *ch = st.ch;
  ch->write_timeout = write_ms;
  int open_wait = piece_ms < total_ms ? piece_ms : total_ms;
  if (!tcp_open_raw(ch, target, 80, nullptr, 0, TCP_OPEN_NICE, open_wait, __FILE__, __LINE__)) {
    char et[TCP_TEXT];
    if (isalpha((unsigned char)ch->detail[0]))
      ncpy(et, ch->detail);
    else
      tcp_error(ch, et, (int)sizeof et);
    lprintf(err, TCP_ERRTEXT, "tcp: open (%.80s) failed (%.80s)\n", target, et);
    return 0;
  }

  auto fail_closed = [&]() {
    lprintf(err, TCP_ERRTEXT, "Connection closed");
    terr("tcp: Download failed - connection closed\n");
    return 0;
  };

  // The request. Through a proxy the request line carries the whole url,
  // which is what proxies expect.
  char date[LIB_DATE_BUF];
  lib_web_date_at(date, (int)sizeof date, since > 0 ? since : 0);
  int ok = *via ? tcp_printf(ch, "GET http://%s%s HTTP/1.0\r\n", host, path)
                : tcp_printf(ch, "GET %s HTTP/1.0\r\n", path);
  ok = ok && tcp_printf(ch, "Host: %s\r\n", host);
  if (ok && user && *user) {
    char login[210], b64[TCP_B64_OUT];
    int n = lprintf(login, "%.100s:%.100s", user, password ? password : "");
    tcp_mime_encode_base64(login, n + 1, b64);
    ok = tcp_printf(ch, "Authorization: Basic %s\r\n", b64);
    explicit_bzero(login, sizeof login);
    explicit_bzero(b64, sizeof b64);
  }
  ok = ok && tcp_printf(ch, "If-Modified-Since: %s\r\n\r\n", date);
  if (!ok) return fail_closed();

  // A leftover temporary file, or a link planted in its place, goes first;
  // the new one is created afresh and never followed through a link.
  if (unlink(tmp) != 0 && errno != ENOENT) {
    lprintf(err, TCP_ERRTEXT, "tcp: open (%.80s) failed (%.90s)\n", tmp, strerror(errno));
    return 0;
  }
  st.fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (st.fd < 0) {
    lprintf(err, TCP_ERRTEXT, "tcp: open (%.80s) failed (%.90s)\n", tmp, strerror(errno));
    return 0;
  }

  // Status line, then headers up to the empty line that ends them.
  int64_t expected = -1;
  time_t lastmod = 0;
  int status = -1;
  char line[999];
  for (;;) {
    int64_t left = deadline - lib_mono_msec();
    if (left <= 0) return fail_closed();
    ch->read_timeout = left < line_ms ? (int)left : line_ms;
    if (!tcp_readline(ch, line, (int)sizeof line)) return fail_closed();
    if (status < 0) {
      status = status_code(line);
      if (status < 0) return fail_closed();
      if (status == 304) {
        *changed = 0;
      } else if (status != 200) {
        lprintf(err, TCP_ERRTEXT, "%s", line + 9);
        return 0;
      }
      continue;
    }
    if (!line[0]) break;
    const char *v;
    if ((v = header_value(line, "Content-Length"))) {
      int64_t n;
      if (!parse_length(v, &n) || (expected >= 0 && n != expected)) {
        lprintf(err, TCP_ERRTEXT, "tcp: bad Content-Length (%.80s)\n", v);
        return 0;
      }
      expected = n;
    } else if ((v = header_value(line, "Last-Modified"))) {
      lastmod = web_date_get_correct(v);
    }
  }

  if (*changed == 0) {
    close(st.fd);
    st.fd = -1;
    tcp_free(&st.ch);
    tinfo("tcp: Not downloading. (%s) has not changed since it was last downloaded.\n", dest);
    return 1;
  }
  if (expected > max_size) {
    lprintf(err, TCP_ERRTEXT, "tcp: download of (%.80s) too large (%lld bytes)\n", dest,
            (long long)expected);
    return 0;
  }

  // The body: up to the announced length, or up to an orderly close when
  // there is none. An error or a time-out is never the end of the body.
  st.buf = (char *)malloc(DL_PIECE);
  if (!st.buf) {
    lprintf(err, TCP_ERRTEXT, "tcp: write (%.80s) failed (%.90s)\n", tmp, strerror(ENOMEM));
    return 0;
  }
  int64_t received = 0;
  for (;;) {
    int want = DL_PIECE;
    if (expected >= 0) {
      if (received >= expected) break;
      if (expected - received < want) want = (int)(expected - received);
    }
    int64_t left = deadline - lib_mono_msec();
    if (left <= 0) return fail_closed();
    int n = tcp_read_timed(ch, st.buf, want, left < piece_ms ? (int)left : piece_ms);
    if (n > 0) {
      if (!write_all(st.fd, st.buf, n)) {
        lprintf(err, TCP_ERRTEXT, "tcp: write (%.80s) failed (%.90s)\n", tmp, strerror(errno));
        terr("tcp: write (%.80s) failed (%.90s)\n", tmp, strerror(errno));
        return 0;
      }
      received += n;
      if (received > max_size) {
        lprintf(err, TCP_ERRTEXT, "tcp: download of (%.80s) too large (%lld bytes)\n", dest,
                (long long)received);
        return 0;
      }
    }
    if (tcp_get_exit()) {
      lprintf(err, TCP_ERRTEXT, "Server shutting down");
      terr("tcp: Download failed - Server shutting down\n");
      return 0;
    }
    if (n > 0 && progress && progress(cbdata, received, expected) == 0) {
      lprintf(err, TCP_ERRTEXT, "Canceled");
      terr("tcp: Download failed - Canceled\n");
      return 0;
    }
    if (n == 0) break;
    if (n < 0) return fail_closed();
  }
  tcp_free(&st.ch);

  if (expected >= 0 && received != expected) {
    lprintf(err, TCP_ERRTEXT, "Error downloading %.80s %lld/%lld\n", dest, (long long)received,
            (long long)expected);
    return 0;
  }
  if (lastmod > 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = lastmod;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (futimens(st.fd, ts) != 0)
      terr("tcp: set time of (%.80s) failed %s\n", tmp, strerror(errno));
  }
  int fd = st.fd;
  st.fd = -1;
  if (close(fd) != 0) {
    lprintf(err, TCP_ERRTEXT, "tcp: write (%.80s) failed (%.90s)\n", tmp, strerror(errno));
    terr("tcp: write (%.80s) failed (%.90s)\n", tmp, strerror(errno));
    return 0;
  }
  tinfo("tcp: Downloaded %lld bytes\n", (long long)received);
  // One rename replaces the old copy: it stays in place if this fails.
  if (rename(tmp, dest) != 0) {
    lprintf(err, TCP_ERRTEXT, "Rename (%.80s) failed %.80s", dest, strerror(errno));
    return 0;
  }
  return 1;
}
