// The socket layer: channels, connects, timed reads and writes, the line
// reader, listening, UDP, address helpers, the buffer pool and the stubs of
// the secure transport. The HTTP/1.0 file download is in tcplib_download.cpp.
#include "tcplib.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "lib.h"

namespace {

// Null until tcp_init sets it, as the next one is until tcp_init_dmsg. terr and tdbg then fall
// back to the library's own hooks, looked up for each message, so a later change of hook takes
// effect at once.
std::atomic<lib_msg_fn> g_err_hook{nullptr};
std::atomic<lib_msg_fn> g_dbg_hook{nullptr};
std::atomic<tcp_handle_fn> g_handle_cb{nullptr};
std::atomic<int> g_debug{0};
std::atomic<int> g_log_closes{0};
std::atomic<int> g_dot_lf{0};
// Seen by poll_one, tcp_write_timed and tcp_waitfor_list, which test it between waits of at most a
// second. It stays set until tcp_set_exit(0), so later waits end at once too.
std::atomic<int> g_exit{0};

// Sockets opened through the library, for tcp_close_all. Descriptors from
// TCP_TABLE_SIZE on are not recorded.
unsigned char g_table[TCP_TABLE_SIZE];

// Formats into a fixed buffer, so a report is cut to 999 characters. Without a hook nothing is
// formatted.
void vreport(lib_msg_fn hook, const char *fmt, va_list ap) {
  if (!hook) return;
  char text[1000];
  if (lvprintf(text, (int)sizeof text, fmt, ap) < 0) return;
  // The finished text goes through "%s", so a percent sign in a host name or in peer data is not
  // read as a format.
  hook("%s", text);
}

// Error reports: to the hook of tcp_init, else to the library's error hook.
void terr(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
void terr(const char *fmt, ...) {
  lib_msg_fn h = g_err_hook.load();
  if (!h) h = lib_get_emsg();
  va_list ap;
  va_start(ap, fmt);
  vreport(h, fmt, ap);
  va_end(ap);
}

// Debug reports, by the same rule with the hook of tcp_init_dmsg.
void tdbg(const char *fmt, ...) LIB_PRINTF_LIKE(1, 2);
void tdbg(const char *fmt, ...) {
  lib_msg_fn h = g_dbg_hook.load();
  if (!h) h = lib_get_dmsg();
  va_list ap;
  va_start(ap, fmt);
  vreport(h, fmt, ap);
  va_end(ap);
}

}  // namespace

namespace tcp_internal {
// To the library's information hook: the download's progress lines.
void vinfo(const char *fmt, va_list ap) { vreport(lib_get_imsg(), fmt, ap); }
}  // namespace tcp_internal

namespace {
int64_t now_ms() {
  // The library's monotonic clock, which the download's deadlines read
  // too.
  return lib_mono_msec();
}

// Marks the descriptor for tcp_close_all and tells the handle callback. The callback is called for
// descriptors beyond the table too.
void record_socket(int sk, const char *event, const char *file, int line) {
  if (sk >= 0 && sk < TCP_TABLE_SIZE) __atomic_store_n(&g_table[sk], 1, __ATOMIC_RELAXED);
  tcp_handle_fn cb = g_handle_cb.load();
  if (cb) cb(sk, event, file ? file : "", line);
}

// Must run before the descriptor is closed: afterwards another thread may get the same number, and
// its fresh mark would be wiped.
void forget_socket(int sk) {
  if (sk >= 0 && sk < TCP_TABLE_SIZE) __atomic_store_n(&g_table[sk], 0, __ATOMIC_RELAXED);
}

// A channel used after tcp_free is a programming error that must not go on.
void check_channel(const tcp_channel *ch) {
  if (ch && ch->freed) {
    terr("Aborting because channel structure has been freed I think %d %d\n", ch->sk, ch->freed);
    lib_abort_real("../../brel/tcplib.c", __LINE__);
  }
}

// ---- buffer pool -------------------------------------------------------------
// Blocks are kept for reuse; beyond POOL_KEEP idle blocks they go back to
// the system, so a burst of channels does not pin its memory for good.
struct pool_node {
  char *block;
  // The exact size asked for: tcp_bf_get reuses a block only for a request of the same size.
  int size;
  // 1 while the block is idle in the pool, 0 while a caller owns it.
  int free;
  pool_node *next;
};
// Guards the list and the fields of its nodes, not the contents of blocks that were handed out.
pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER;
pool_node *g_pool = nullptr;
const int POOL_KEEP = 16;

// Poll one descriptor for up to ms, in slices of at most a second so that
// the exit flag is noticed. 1 ready (revents out), 0 time-out, -1 error,
// -3 the exit flag was set.
int poll_one(int sk, short events, int ms, short *revents) {
  // The end is fixed once, so interrupted or sliced polls do not lengthen the wait. With ms at 0
  // or below the descriptor is still polled once.
  int64_t end = now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    if (g_exit.load()) return -3;
    int64_t left = end - now_ms();
    if (left < 0) left = 0;
    int slice = left > 1000 ? 1000 : (int)left;
    struct pollfd p;
    p.fd = sk;
    p.events = events;
    p.revents = 0;
    int r = poll(&p, 1, slice);
    if (r < 0) {
      // A signal cut the poll short: go round again with the time left worked out anew.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r > 0) {
      if (revents) *revents = p.revents;
      return 1;
    }
    // True when the slice covered all the time left. 2500 ms, for example, is polled as 1000, 1000
    // and about 500, and the third empty poll ends the wait.
    if (left <= slice) return 0;
  }
}

void log_data(const tcp_channel *ch, int write, const void *data, int len) {
  if (len <= 0) return;
  if ((write && ch->log_write) || (!write && ch->log_read))
    tcp_log_data(write ? "write" : "read", data, len);
}

// Closes only the socket. The err field and both buffers stay, so input already received can still
// be read. Callers that need errno save it first, since the close may change it.
void close_channel_socket(tcp_channel *ch) {
  if (ch->sk >= 0) tcp_socket_close(ch->sk);
  ch->sk = -1;
  ch->connecting = 0;
}

// IPv4 only: the first address found is stored. Gives 0 with the reason in ch->detail on failure;
// ch may be null when the caller wants no reason.
int resolve(const char *host, struct in_addr *out, tcp_channel *ch) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // A text of digits and dots is taken as a numeric address, so it never causes a name server
  // query.
  if (tcp_isip(host))
    hints.ai_flags = AI_NUMERICHOST;
  else
    tdbg("tcp_open_raw(%s)\n", host);
  struct addrinfo *res = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &res);
  if (r != 0 || !res) {
    if (ch) ncpy(ch->detail, "gethostbyname failed");
    if (res) freeaddrinfo(res);
    return 0;
  }
  *out = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
  // The address was copied out above, so the list can go.
  freeaddrinfo(res);
  return 1;
}

// Splits "host[:port]" into host and port; 0 for an empty host or a bad
// port.
int split_name(const char *name, int port, char *host, int hostsize, int *port_out,
               tcp_channel *ch) {
  if (!name || !*name) {
    if (ch) ncpy(ch->detail, "Host Blank");
    return 0;
  }
  // The last colon splits the name, and a port in the name overrides the port argument:
  // "host:8080" with port 80 gives 8080.
  const char *colon = strrchr(name, ':');
  int hl = colon ? (int)(colon - name) : (int)strlen(name);
  // Catches ":80", where the host is empty, and a host that would not fit with its NUL.
  if (hl <= 0 || hl >= hostsize) {
    if (ch) ncpy(ch->detail, "Host Blank");
    return 0;
  }
  memcpy(host, name, (size_t)hl);
  host[hl] = 0;
  if (colon) {
    const char *p = colon + 1;
    long v = 0;
    if (!*p) return ch ? (ncpy(ch->detail, "bad port"), 0) : 0;
    for (; *p; p++) {
      // Testing v before the next digit is added keeps it below 655360, so a long run of digits
      // cannot overflow. "99999" passes the loop and is refused by the range check below.
      if (*p < '0' || *p > '9' || v > 65535) {
        if (ch) ncpy(ch->detail, "bad port");
        return 0;
      }
      v = v * 10 + (*p - '0');
    }
    port = (int)v;
  }
  if (port <= 0 || port > 65535) {
    if (ch) ncpy(ch->detail, "bad port");
    return 0;
  }
  *port_out = port;
  return 1;
}

// Keeps both addresses as text in the channel, so tcp_getip and tcp_getmyip still answer after the
// socket is closed.
void fill_addresses(tcp_channel *ch) {
  tcp_getip_raw(ch->sk, ch->peer);
  tcp_getmyip_raw(ch->sk, ch->local);
}

}  // namespace

// ---- set-up and reports ------------------------------------------------------

void tcp_init(lib_msg_fn error_hook) { g_err_hook.store(error_hook); }
void tcp_init_dmsg(lib_msg_fn debug_hook) { g_dbg_hook.store(debug_hook); }
void tcp_setdebug(int flag) { g_debug.store(flag); }
void tcp_set_handle_cb(tcp_handle_fn cb) { g_handle_cb.store(cb); }
void tcp_log_closes(int flag) { g_log_closes.store(flag); }
void tcp_dot_lf(int flag) { g_dot_lf.store(flag); }
void tcp_set_exit(int flag) { g_exit.store(flag); }
int tcp_get_exit(void) { return g_exit.load(); }

// ---- channels ----------------------------------------------------------------

int tcp_new_do(tcp_channel **pch, const char *file, int line) {
  if (!pch) return 0;
  if (*pch) tdbg("tcp_new, not passed null pointer\n");
  tcp_channel *ch = (tcp_channel *)calloc(1, sizeof(tcp_channel));
  if (!ch) return 0;
  // calloc left 0 here, which is a valid descriptor; -1 is the mark for no socket.
  ch->sk = -1;
  ch->inbf = tcp_bf_get(TCP_INBF_START);
  if (!ch->inbf) {
    free(ch);
    return 0;
  }
  ch->inmax = TCP_INBF_START;
  (void)file;
  (void)line;
  *pch = ch;
  return 1;
}

// Closes an open socket the nice way, which sends buffered output first, then frees both buffers
// and the channel and nulls the caller's pointer. A null pointer is accepted.
void tcp_free(tcp_channel **pch) {
  if (!pch || !*pch) return;
  tcp_channel *ch = *pch;
  check_channel(ch);
  if (ch->sk >= 0) tcp_close_nice(ch);
  // The input buffer came from the pool and must go back there, while the output buffer is plain
  // realloc memory.
  if (ch->inbf) tcp_bf_free(ch->inbf);
  free(ch->outbf);
  ch->freed = 1;
  free(ch);
  *pch = nullptr;
}

char *tcp_error(const tcp_channel *ch, char *out, int size) {
  if (!out || size < 1) return out;
  if (!ch) {
    lprintf(out, size, "Channel structure is NULL");
    return out;
  }
  if (ch->err == 0)
    lprintf(out, size, "Err Code Zero");
  else if (ch->err == -1)
    lprintf(out, size, "Connection was closed.");
  else {
    char buf[256];
    // This form of strerror_r returns the text, which need not be in buf, so the returned pointer
    // is the one to use.
    const char *t = strerror_r(ch->err, buf, sizeof buf);
    if (!t || !*t) t = "Invalid error code";
    lprintf(out, size < TCP_TEXT ? size : TCP_TEXT, "%s", t);
  }
  return out;
}

int tcp_isopen(const tcp_channel *ch) { return ch && ch->sk >= 0; }
// Only sets a flag: tcp_write_timed closes the channel when it next sees it.
void tcp_set_closed(tcp_channel *ch) {
  if (ch) ch->close_now = 1;
}
int tcp_lasterror(const tcp_channel *ch) { return ch ? ch->err : 0; }
// ENOTCONN and EINPROGRESS count as "try later" because a background connect may still be under
// way.
int tcp_wouldblock(int err) { return err == EAGAIN || err == ENOTCONN || err == EINPROGRESS; }
int tcp_not_connected(int err) { return err == ENOTCONN; }

// Hands the descriptor to the caller, who must close it. It leaves the table, so tcp_close_all no
// longer touches it. Input already buffered stays in the channel. Gives -1 when there was no
// socket.
int tcp_release(tcp_channel *ch) {
  if (!ch) return -1;
  int sk = ch->sk;
  forget_socket(sk);
  ch->sk = -1;
  return sk;
}

// In milliseconds. Zero or less makes tcp_read and tcp_readline use TCP_READ_TIMEOUT.
void tcp_set_read_timeout(tcp_channel *ch, int ms) {
  if (ch) ch->read_timeout = ms;
}
void tcp_set_write_timeout(tcp_channel *ch, int ms) {
  if (ch) ch->write_timeout = ms;
}

// ---- connecting --------------------------------------------------------------

int tcp_open_raw(tcp_channel *ch, const char *name, int port, const char *local, int reuse,
                 int mode, int wait_ms, const char *file, int line) {
  // Common path of the stream opens: drop an old socket, reset the channel, resolve, create, bind
  // if asked, connect. Returns 1 with the socket in the channel, or 0 with err and detail set and
  // no socket left. TCP_OPEN_BLOCK waits in connect, TCP_OPEN_NICE waits with a time limit, and
  // TCP_OPEN_NOBLOCK returns with the connect perhaps still running.
  if (!ch) return 0;
  check_channel(ch);
  if (ch->sk >= 0) close_channel_socket(ch);
  ch->detail[0] = 0;
  ch->err = 0;
  // Unread bytes of the previous connection must not be read as the start of the new one.
  ch->inupto = ch->inlen = 0;
  ch->skipline = 0;
  ch->close_now = 0;
  char host[256];
  if (!split_name(name, port, host, (int)sizeof host, &port, ch)) {
    ch->err = EINVAL;
    return 0;
  }
  struct in_addr addr;
  if (!resolve(host, &addr, ch)) {
    ch->err = EHOSTUNREACH;
    return 0;
  }
  // Taken after the name lookup, so the seconds reported below cover the connect alone.
  int64_t start = now_ms();
  int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sk < 0) {
    ch->err = errno;
    ncpy(ch->detail, "socket invalid");
    return 0;
  }
  record_socket(sk, "open", file, line);
  ch->sk = sk;
  // connect returns at once only if the socket is non-blocking beforehand.
  if (mode != TCP_OPEN_BLOCK) tcp_setblockraw(sk, 0);
  if (reuse || ch->lclport) {
    int one = 1;
    if (setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      terr("set reuseaddress failed  %.200s \n", strerror(errno));
  }
  // Binds the near end when a local port or address was asked for. Failing here is not fatal: the
  // connect goes on and the system picks the port.
  if (ch->lclport || (local && *local)) {
    struct sockaddr_in la;
    memset(&la, 0, sizeof la);
    la.sin_family = AF_INET;
    la.sin_port = htons((unsigned short)ch->lclport);
    la.sin_addr.s_addr = htonl(INADDR_ANY);
    int ok = 1;
    if (local && *local && !resolve(local, &la.sin_addr, nullptr)) ok = 0;
    tdbg("Binding outgoing connection to port %s:%d\n", local ? local : "", ch->lclport);
    if (!ok || bind(sk, (struct sockaddr *)&la, sizeof la) != 0)
      terr("LCL Bind failed - %.200s - will bind to free port instead\n",
           ok ? strerror(errno) : "bad local address");
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr = addr;
  int r;
  do {
    r = connect(sk, (struct sockaddr *)&sa, sizeof sa);
  } while (r != 0 && errno == EINTR && mode == TCP_OPEN_BLOCK);
  int e = r == 0 ? 0 : errno;
  // EINPROGRESS means the connect goes on in the background; other errors are final.
  if (r != 0 && e != EINPROGRESS) {
    int secs = (int)((now_ms() - start) / 1000);
    terr("Connect failed %dsec (%s:%d) bind=(%s) %s\n", secs, host, port, local ? local : "",
         strerror(e));
    close_channel_socket(ch);
    ch->err = e;
    lprintf(ch->detail, "%d osec", secs);
    return 0;
  }
  if (mode == TCP_OPEN_NOBLOCK) {
    // The connect goes on in the background; reads and writes wait on
    // their own, so the socket can be blocking again.
    ch->connecting = r != 0;
    tcp_setblockraw(sk, 1);
    if (r == 0) fill_addresses(ch);
    return 1;
  }
  if (mode == TCP_OPEN_NICE && r != 0) {
    // The first positive value wins: the wait passed in, the channel's read timeout,
    // TCP_OPEN_WAIT. It is then raised to at least one second, so a read timeout of 200 ms still
    // gives the connect 1000 ms.
    int wait = wait_ms > 0 ? wait_ms : (ch->read_timeout > 0 ? ch->read_timeout : TCP_OPEN_WAIT);
    if (wait < 1000) wait = 1000;
    tdbg("tcp: wait open %d msec\n", wait);
    ch->connecting = 1;
    int w = tcp_wait_open(ch, wait);
    int secs = (int)((now_ms() - start) / 1000);
    if (w != 1) {
      // tcp_wait_open sets err when the socket reports an error. An err still at 0 means that no
      // answer came in time.
      if (ch->err == 0 || ch->err == EINPROGRESS) {
        ch->err = ETIMEDOUT;
        tdbg("tcp: wait open %d msec - failed took too long\n", wait);
      } else {
        tdbg("tcp: wait open %d msec - failed\n", wait);
      }
      close_channel_socket(ch);
      lprintf(ch->detail, "%d sec", secs);
      return 0;
    }
    tdbg("tcp: wait open %d msec - yay we can write\n", wait);
    // Non-blocking mode was needed only for the timed connect.
    tcp_setblockraw(sk, 1);
  } else if (mode == TCP_OPEN_NICE) {
    tcp_setblockraw(sk, 1);
  }
  ch->connecting = 0;
  fill_addresses(ch);
  return 1;
}

int tcp_open_x(tcp_channel *ch, const char *name, int port, const char *local, const char *file,
               int line) {
  return tcp_open_raw(ch, name, port, local, 0, TCP_OPEN_BLOCK, 0, file, line);
}
int tcp_open_reuse(tcp_channel *ch, const char *name, int port, const char *local, const char *file,
                   int line) {
  return tcp_open_raw(ch, name, port, local, 1, TCP_OPEN_BLOCK, 0, file, line);
}
// Returns before the connect has finished. tcp_wait_open tells whether it succeeded.
int tcp_open_noblock_x(tcp_channel *ch, const char *name, int port, const char *local,
                       const char *file, int line) {
  return tcp_open_raw(ch, name, port, local, 0, TCP_OPEN_NOBLOCK, 0, file, line);
}
int tcp_open_nice_x(tcp_channel *ch, const char *name, int port, const char *local,
                    const char *file, int line) {
  return tcp_open_raw(ch, name, port, local, 0, TCP_OPEN_NICE, 0, file, line);
}
int tcp_open_reuse_nice(tcp_channel *ch, const char *name, int port, const char *local,
                        const char *file, int line) {
  return tcp_open_raw(ch, name, port, local, 1, TCP_OPEN_NICE, 0, file, line);
}

// connect on a datagram socket exchanges nothing with the peer. It fixes the address, so that
// tcp_udp_write and tcp_udp_read can use plain send and recv.
int tcp_open_udp(tcp_channel *ch, const char *name, int port) {
  if (!ch) return 0;
  check_channel(ch);
  if (ch->sk >= 0) close_channel_socket(ch);
  char host[256];
  if (!split_name(name, port, host, (int)sizeof host, &port, ch)) return 0;
  struct in_addr addr;
  if (!resolve(host, &addr, ch)) return 0;
  int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sk < 0) {
    ch->err = errno;
    ncpy(ch->detail, "socket invalid");
    return 0;
  }
  record_socket(sk, "open", __FILE__, __LINE__);
  ch->sk = sk;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr = addr;
  if (connect(sk, (struct sockaddr *)&sa, sizeof sa) != 0) {
    ch->err = errno;
    close_channel_socket(ch);
    return 0;
  }
  fill_addresses(ch);
  return 1;
}

// Sends one datagram and does not wait for room by itself. MSG_NOSIGNAL turns a broken-pipe signal
// into an error return.
int tcp_udp_write(tcp_channel *ch, const void *data, int len) {
  if (!ch || ch->sk < 0 || !data || len < 0) return -1;
  ssize_t n = send(ch->sk, data, (size_t)len, MSG_NOSIGNAL);
  if (n < 0) {
    ch->err = errno;
    return -1;
  }
  ch->tot_written += n;
  return (int)n;
}

// Reads one datagram within ms: its length (0 for an empty one), -2 on time-out, -1 on error or
// when the exit flag is set. What does not fit into size is lost, as usual for datagrams.
int tcp_udp_read(tcp_channel *ch, void *buf, int size, int ms) {
  if (!ch || ch->sk < 0 || !buf || size <= 0) return -1;
  short rev = 0;
  int w = poll_one(ch->sk, POLLIN, ms, &rev);
  if (w == 0) return -2;
  if (w < 0) return -1;
  ssize_t n = recv(ch->sk, buf, (size_t)size, MSG_DONTWAIT);
  if (n < 0) {
    // poll can announce a datagram that the system then drops, so finding none counts as a
    // time-out.
    if (errno == EAGAIN) return -2;
    ch->err = errno;
    return -1;
  }
  ch->tot_read += n;
  return (int)n;
}

// ---- listening ---------------------------------------------------------------

int tcp_listen(tcp_channel **pch, int port, const char *local, int reuse) {
  // Creates the channel if the caller passed a null one, otherwise reuses it after closing its
  // socket. On failure the channel stays with the caller, with no socket in it.
  if (!pch) return 0;
  if (!*pch && !tcp_new(pch)) return 0;
  tcp_channel *ch = *pch;
  if (ch->sk >= 0) close_channel_socket(ch);
  int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sk < 0) {
    ch->err = errno;
    return 0;
  }
  record_socket(sk, "open", __FILE__, __LINE__);
  ch->sk = sk;
  if (reuse) {
    int one = 1;
    if (setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      terr("set reuseaddress failed  %.200s \n", strerror(errno));
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  // All interfaces, unless a local address is given and resolves below.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (local && *local && !resolve(local, &sa.sin_addr, ch)) {
    close_channel_socket(ch);
    return 0;
  }
  if (bind(sk, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(sk, 25) != 0) {
    // Saved before the close, which may change errno.
    ch->err = errno;
    close_channel_socket(ch);
    return 0;
  }
  tcp_getmyip_raw(sk, ch->local);
  return 1;
}

int tcp_accept(int listen_sk, tcp_channel **pch) {
  if (listen_sk < 0 || !pch) return 0;
  int sk;
  // A signal during the wait is no failure, so accept is simply called again.
  do {
    sk = accept4(listen_sk, nullptr, nullptr, SOCK_CLOEXEC);
  } while (sk < 0 && errno == EINTR);
  if (sk < 0) return 0;
  if (!*pch && !tcp_new(pch)) {
    // Closed directly: the socket has not been recorded or announced to the handle callback yet.
    close(sk);
    return 0;
  }
  tcp_channel *ch = *pch;
  if (ch->sk >= 0) close_channel_socket(ch);
  record_socket(sk, "accept", __FILE__, __LINE__);
  ch->sk = sk;
  ch->err = 0;
  ch->inupto = ch->inlen = 0;
  fill_addresses(ch);
  return 1;
}

// The buffer sizes are a wish: the accept succeeds even if the system refuses them.
int tcp_128kaccept(int listen_sk, tcp_channel **pch) {
  if (!tcp_accept(listen_sk, pch)) return 0;
  tcp_in_bf_128k((*pch)->sk);
  tcp_out_bf_128k((*pch)->sk);
  return 1;
}

int tcp_in_bf_set(int sk, int bytes) {
  return setsockopt(sk, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}
int tcp_out_bf_set(int sk, int bytes) {
  return setsockopt(sk, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}
int tcp_in_bf_128k(int sk) { return tcp_in_bf_set(sk, 131072); }
int tcp_out_bf_128k(int sk) { return tcp_out_bf_set(sk, 131072); }

// ---- writing -----------------------------------------------------------------

int tcp_write_timed(tcp_channel *ch, const void *data, int len, int ms) {
  // Sends until all is out, the peer stops taking data for longer than ms, or an error comes.
  // Returns the bytes sent, which can be fewer than len; when the socket loop stops early the
  // channel has been closed. With ms at 0 or below the channel's own timeout applies, else
  // TCP_WRITE_TIMEOUT.
  if (!ch || !data || len < 0) return 0;
  check_channel(ch);
  if (len == 0) return 0;
  if (ms <= 0) ms = ch->write_timeout > 0 ? ch->write_timeout : TCP_WRITE_TIMEOUT;
  const char *p = (const char *)data;
  // With an output function set, the data goes there and no socket is needed. A negative result is
  // reported as 0 bytes.
  if (ch->out_fn) {
    int n = ch->out_fn(ch->out_data, p, len);
    if (n > 0) ch->tot_written += n;
    return n < 0 ? 0 : n;
  }
  if (ch->sk < 0) {
    ncpy(ch->detail, "socket invalid");
    return 0;
  }
  int64_t start = now_ms();
  // Time of the last progress. The limit runs from here and not from the start, so a slow peer
  // that keeps taking bytes is not cut off.
  int64_t last = start;
  int sent = 0;
  while (sent < len) {
    // Both flags are tested on each turn, and a wait below lasts at most a second, so a blocked
    // write notices them soon.
    if (g_exit.load()) {
      terr("tcp: Closing channel on write due to shutdown\n");
      close_channel_socket(ch);
      break;
    }
    if (ch->close_now) {
      terr("tcp: Closing channel on write due to close_now setting\n");
      close_channel_socket(ch);
      break;
    }
    // Tried before any wait. MSG_DONTWAIT makes this call non-blocking even though the socket
    // itself is normally in blocking mode.
    ssize_t n = send(ch->sk, p + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      log_data(ch, 1, p + sent, (int)n);
      sent += (int)n;
      last = now_ms();
      continue;
    }
    int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      int64_t idle = now_ms() - last;
      if (idle > ms) {
        terr("Closing as timeout on write %d %d seconds\n", ch->sk, (int)(idle / 1000));
        ch->err = ETIMEDOUT;
        close_channel_socket(ch);
        break;
      }
      // With ms at 5000 and the last progress 3200 ms ago, 1800 ms are left and this turn polls
      // for 1000 of them.
      int64_t left = ms - idle;
      short rev = 0;
      int w = poll_one(ch->sk, POLLOUT, left > 1000 ? 1000 : (int)left, &rev);
      if (w == -3) continue;  // the exit flag: handled at the top
      if (w < 0) {
        ch->err = errno;
        terr("Closing as error on tcp_wait_write %d\n", ch->err);
        close_channel_socket(ch);
        break;
      }
      // Hung up or in error with no room to write: waiting longer would not help.
      if (w == 1 && (rev & (POLLERR | POLLHUP | POLLNVAL)) && !(rev & POLLOUT)) {
        ch->err = -1;
        ncpy(ch->detail, "writeopencheck");
        close_channel_socket(ch);
        break;
      }
      continue;
    }
    ch->err = e;
    terr("Closing as error on socket_write %d %s %p %d %d\n", ch->sk, strerror(e), (void *)p, sent,
         len);
    close_channel_socket(ch);
    break;
  }
  ch->tot_written += sent;
  int secs = (int)((now_ms() - start) / 1000);
  if (sent == 0)
    terr("Unable to send any data upto=0 len=%d, waited %d (%d) seconds\n", len, secs, ms / 1000);
  else if (sent < len && secs > 10)
    terr("tcp: Slow write %d (%d) seconds, %d/%d bytes sent\n", secs, ms / 1000, sent, len);
  return sent;
}

int tcp_write_tout(tcp_channel *ch, const void *data, int len, int ms) {
  return tcp_write_timed(ch, data, len, ms);
}

int tcp_buffer_add(tcp_channel *ch, const void *data, int len) {
  if (!ch || !data || len < 0) return 0;
  // Keeps outlen + len at or below INT_MAX / 2 - 500, so that need * 2 + 500 below cannot
  // overflow.
  if (len > INT_MAX / 2 - 500 - ch->outlen) return 0;
  int need = ch->outlen + len;
  if (need > ch->outmax) {
    // Room for twice the need, at least 32000 bytes, so that many small adds seldom reallocate.
    // With 20000 bytes held, adding 15000 needs 35000 and reserves 70500.
    int nmax = need * 2 + 500;
    if (nmax < 32000) nmax = 32000;
    char *nb = (char *)realloc(ch->outbf, (size_t)nmax);
    // The old buffer is still valid and still belongs to the channel.
    if (!nb) return 0;
    ch->outbf = nb;
    ch->outmax = nmax;
  }
  memcpy(ch->outbf + ch->outlen, data, (size_t)len);
  ch->outlen += len;
  return len;
}

// Writes the collected output in one call to tcp_write_timed, which bypasses the buffer even while
// buffering is on. 1 when all went out or nothing was waiting.
int tcp_buffer_flush(tcp_channel *ch) {
  if (!ch || ch->outlen == 0) return 1;
  int len = ch->outlen;
  // Cleared before the write: bytes that cannot be sent are dropped and not sent again by a later
  // flush.
  ch->outlen = 0;
  int n = tcp_write_timed(ch, ch->outbf, len, 0);
  return n == len;
}

// Turning buffering off sends what was collected, so that later direct writes cannot overtake it.
void tcp_buffer_set(tcp_channel *ch, int on) {
  if (!ch) return;
  if (!on && ch->outon) tcp_buffer_flush(ch);
  ch->outon = on;
}
// Still owned by the channel and not NUL-terminated; use it with tcp_buffer_len. The next
// tcp_buffer_add may move it.
const char *tcp_buffer_get(const tcp_channel *ch) { return ch ? ch->outbf : nullptr; }
int tcp_buffer_len(const tcp_channel *ch) { return ch ? ch->outlen : 0; }
void tcp_buffer_clear(tcp_channel *ch) {
  if (ch) ch->outlen = 0;
}
void tcp_out_fn(tcp_channel *ch, tcp_write_fn fn, void *data) {
  if (!ch) return;
  ch->out_fn = fn;
  ch->out_data = data;
}

// With buffering on, the result says only that the bytes were stored. Send errors then show up at
// the flush.
int tcp_write(tcp_channel *ch, const void *data, int len) {
  if (!ch) return 0;
  if (ch->outon) return tcp_buffer_add(ch, data, len);
  return tcp_write_timed(ch, data, len, 0);
}

// Text beyond TCP_PRINTF_MAX characters is cut. An empty text succeeds, since 0 bytes written
// equals its length.
static int vprintf_channel(tcp_channel *ch, int report, const char *fmt, va_list ap) {
  if (!ch || !fmt) return 0;
  char text[TCP_PRINTF_MAX + 1];
  int len = lvprintf(text, (int)sizeof text, fmt, ap);
  if (len < 0) return 0;
  if (report && g_debug.load()) tdbg("tcp_printf --> %.90s", text);
  int n = tcp_write(ch, text, len);
  if (n != len) {
    terr("tcp_printf: failed only %d sent %s\n", n, ch->detail);
    // Part of the text may be out already, and carrying on would leave the peer with a broken
    // stream, so the channel is closed.
    close_channel_socket(ch);
    return 0;
  }
  return 1;
}

int tcp_printf(tcp_channel *ch, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vprintf_channel(ch, 1, fmt, ap);
  va_end(ap);
  return r;
}

// The same without the debug copy, for text that should not appear in the debug output.
int tcp_printf_nolog(tcp_channel *ch, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vprintf_channel(ch, 0, fmt, ap);
  va_end(ap);
  return r;
}

// ---- reading -----------------------------------------------------------------

namespace {
// Hands out up to size buffered bytes; the count.
int take_buffered(tcp_channel *ch, void *buf, int size) {
  int have = ch->inlen - ch->inupto;
  if (have <= 0) return 0;
  int n = have < size ? have : size;
  memcpy(buf, ch->inbf + ch->inupto, (size_t)n);
  ch->inupto += n;
  // Back to the front once drained, so the next receive has the whole buffer without moving
  // anything.
  if (ch->inupto == ch->inlen) ch->inupto = ch->inlen = 0;
  return n;
}

// One receive of up to size bytes within ms. > 0 bytes, 0 orderly close,
// -1 error, -2 time-out. An orderly close or an error closes the channel.
int recv_timed(tcp_channel *ch, char *buf, int size, int ms) {
  if (ch->sk < 0) {
    // A peer that closed in order stays an orderly end for later reads.
    if (ch->err == -1) return 0;
    tdbg("tcp_read_timed invalid socket");
    return -1;
  }
  // Receiving comes before waiting, so data already there is returned even when ms is 0.
  int64_t end = now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    ssize_t n = recv(ch->sk, buf, (size_t)size, MSG_DONTWAIT);
    if (n > 0) {
      ch->tot_read += n;
      log_data(ch, 0, buf, (int)n);
      return (int)n;
    }
    if (n == 0) {
      tdbg("tcp_read_timed: socket closed normally by remote end\n");
      // Remembered so that later reads on the closed channel give 0 again, not an error.
      ch->err = -1;
      close_channel_socket(ch);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ch->err = errno;
      terr("tcp_read_timed: Not a blocking error so something really wrong %s\n", strerror(errno));
      close_channel_socket(ch);
      return -1;
    }
    int64_t left = end - now_ms();
    if (left < 0) return -2;
    short rev = 0;
    int w = poll_one(ch->sk, POLLIN, (int)left, &rev);
    if (w == 0) return -2;
    // The exit flag is treated as if the connection had failed, which makes a caller's read loop
    // stop.
    if (w == -3) {
      tdbg("Fake channel close for tcp_set_exit\n");
      ch->err = ECANCELED;
      close_channel_socket(ch);
      return -1;
    }
    if (w < 0) {
      ch->err = errno;
      close_channel_socket(ch);
      return -1;
    }
    // Readable, hung up or in error: the next recv tells which.
  }
}
}  // namespace

// Bytes left over by the line reader come first, so line reads and block reads can be mixed
// without losing data. May return fewer than size bytes; the return codes are those of recv_timed.
int tcp_read_timed(tcp_channel *ch, void *buf, int size, int ms) {
  if (!ch || !buf || size <= 0) return -1;
  check_channel(ch);
  int n = take_buffered(ch, buf, size);
  if (n > 0) return n;
  return recv_timed(ch, (char *)buf, size, ms);
}

// Like tcp_read_timed, but waits before it receives, and a channel without a socket gives -1 even
// after an orderly close.
int tcp_read_timed_raw(tcp_channel *ch, void *buf, int size, int ms) {
  if (!ch || !buf || size <= 0) return -1;
  check_channel(ch);
  int n = take_buffered(ch, buf, size);
  if (n > 0) return n;
  if (ch->sk < 0) return -1;
  short rev = 0;
  int w = poll_one(ch->sk, POLLIN, ms, &rev);
  if (w == 0) return -2;
  if (w < 0) return -1;
  // Readable: a few short tries, for peers that signal before the data.
  for (int i = 0; i < 5; i++) {
    // Up to five tries of 100 ms, so the call can last about half a second longer than ms.
    int r = recv_timed(ch, (char *)buf, size, 100);
    if (r != -2) return r;
  }
  return -2;
}

int tcp_read(tcp_channel *ch, void *buf, int size) {
  if (!ch) return -1;
  return tcp_read_timed(ch, buf, size, ch->read_timeout > 0 ? ch->read_timeout : TCP_READ_TIMEOUT);
}

// Only ever enlarges; 1 when the buffer is already big enough. Unread bytes move to the front of
// the new block, so indexes into the old one are no longer valid.
int tcp_grow_inbf(tcp_channel *ch, int size) {
  if (!ch || size <= ch->inmax) return ch != nullptr;
  char *nb = tcp_bf_get(size);
  // The old block has not been touched, so the channel stays usable.
  if (!nb) return 0;
  int have = ch->inlen - ch->inupto;
  if (have > 0) memcpy(nb, ch->inbf + ch->inupto, (size_t)have);
  tcp_bf_free(ch->inbf);
  ch->inbf = nb;
  ch->inmax = size;
  ch->inupto = 0;
  ch->inlen = have > 0 ? have : 0;
  return 1;
}

// Adds one receive to the input buffer, which may grow up to wanted bytes. Returns what recv_timed
// returns.
int tcp_readbf(tcp_channel *ch, int ms, int wanted) {
  if (!ch) return -1;
  check_channel(ch);
  // Moves the unread bytes to the front so that the free room is in one piece. Positions from an
  // earlier find_line end here.
  if (ch->inupto > 0) {
    int have = ch->inlen - ch->inupto;
    if (have > 0) memmove(ch->inbf, ch->inbf + ch->inupto, (size_t)have);
    ch->inlen = have > 0 ? have : 0;
    ch->inupto = 0;
  }
  if (ch->inlen >= ch->inmax) {
    if (ch->inmax < wanted) {
      // Doubles up to the limit: a buffer of 4000 bytes with 10000 wanted becomes 8000, then
      // 10000.
      long ns = (long)ch->inmax * 2;
      if (ns > wanted) ns = wanted;
      if (!tcp_grow_inbf(ch, (int)ns)) return -1;
    } else {
      // No line end fits: drop what there is and the rest of the line up
      // to its LF, so that the tail of an over-long line is never taken
      // for a line of its own.
      terr("No end of line in input buffer inupto=%d inlen=%d maxinbf=%d max=%d\n", ch->inupto,
           ch->inlen, ch->inmax, wanted);
      ch->inlen = ch->inupto = 0;
      ch->skipline = 1;
    }
  }
  // Some room is certain here: the step above has either enlarged or emptied a full buffer. A
  // receive of 0 bytes would look like a close by the peer.
  int r = recv_timed(ch, ch->inbf + ch->inlen, ch->inmax - ch->inlen, ms);
  if (r > 0) ch->inlen += r;
  return r;
}

namespace {
// Finds the next whole line in the buffer, dropping the rest of an
// over-long line first. Start and length (without LF) of the line, or 0.
int find_line(tcp_channel *ch, int *start, int *len) {
  for (;;) {
    char *b = ch->inbf + ch->inupto;
    int have = ch->inlen - ch->inupto;
    if (have <= 0) {
      ch->inupto = ch->inlen = 0;
      return 0;
    }
    char *lf = (char *)memchr(b, '\n', (size_t)have);
    if (!lf) {
      // Still inside the over-long line: all of this belongs to it, and the flag stays set for the
      // next piece.
      if (ch->skipline) ch->inupto = ch->inlen = 0;
      return 0;
    }
    if (ch->skipline) {
      ch->skipline = 0;
      // The tail ends at this LF; the search goes on with the bytes after it.
      ch->inupto += (int)(lf - b) + 1;
      continue;
    }
    *start = ch->inupto;
    *len = (int)(lf - b);
    // The line counts as read from here, but its bytes stay in place until the next tcp_readbf.
    // Callers must copy it out before that.
    ch->inupto += *len + 1;
    return 1;
  }
}

// Copies a found line out: CR before the LF dropped, NUL bytes made
// blanks, cut to size - 1 characters.
void copy_line(tcp_channel *ch, int start, int len, char *out, int size) {
  const char *b = ch->inbf + start;
  // "abc" with CR LF is found with length 4 and copied as 3 characters.
  if (len > 0 && b[len - 1] == '\r') len--;
  // What does not fit is lost, because find_line has already stepped past the whole line. Into 3
  // bytes, "abc" becomes "ab".
  int n = len < size - 1 ? len : size - 1;
  int nulls = 0;
  for (int i = 0; i < n; i++) {
    char c = b[i];
    if (c == 0) {
      c = ' ';
      nulls = 1;
    }
    out[i] = c;
  }
  out[n] = 0;
  if (nulls)
    tdbg(
        "Found nulls in input buffer and replaced them with spaces as input buffer was about to "
        "over flow, this should be valid as only used with readline which doesn't support "
        "nulls anyway\n");
}
}  // namespace

// Reads one line without its line end; 1 for a line, possibly empty, and 0 on time-out, close or
// error. After a 0, an unfinished line stays in the buffer, so a later call can complete it and
// tcp_read can fetch it.
int tcp_readline(tcp_channel *ch, char *out, int size) {
  if (!ch || !out || size < 1) return 0;
  check_channel(ch);
  out[0] = 0;
  int limit = ch->read_timeout > 0 ? ch->read_timeout : TCP_READ_TIMEOUT;
  // The limit covers the whole line, so a peer sending single bytes cannot stretch it.
  int64_t start = now_ms();
  for (;;) {
    int ls, ll;
    if (find_line(ch, &ls, &ll)) {
      copy_line(ch, ls, ll, out, size);
      return 1;
    }
    int64_t left = limit - (now_ms() - start);
    // The buffer may grow to the caller's size, so a line that fits in out also finds room here.
    int r = left > 0 ? tcp_readbf(ch, (int)left, size > ch->inmax ? size : ch->inmax) : -2;
    if (r <= 0) {
      lprintf(ch->detail, "after %d seconds", (int)((now_ms() - start) / 1000));
      return 0;
    }
  }
}

// For lines of unknown length: the input buffer may grow to TCP_BIGLINE_MAX, and the line comes
// back in its own allocation, to be released with tcp_readline_free. The limit is a fixed 180
// seconds, whatever the channel's read timeout.
int tcp_readline_big(tcp_channel *ch, char **line) {
  if (!ch || !line) return 0;
  *line = nullptr;
  int64_t start = now_ms();
  const int limit = 180000;
  for (;;) {
    int ls, ll;
    if (find_line(ch, &ls, &ll)) {
      // The found length leaves out the LF, so one more byte for the NUL is enough.
      char *p = (char *)malloc((size_t)ll + 1);
      if (!p) return 0;
      copy_line(ch, ls, ll, p, ll + 1);
      *line = p;
      return 1;
    }
    int64_t left = limit - (now_ms() - start);
    int r = left > 0 ? tcp_readbf(ch, (int)left, TCP_BIGLINE_MAX) : -2;
    if (r <= 0) {
      lprintf(ch->detail, "after %d seconds", (int)((now_ms() - start) / 1000));
      return 0;
    }
  }
}

void tcp_readline_free(char **line) {
  if (line) {
    free(*line);
    *line = nullptr;
  }
}

// Tells whether there is data to read, without taking any.
int tcp_peek_data_timed(tcp_channel *ch, int ms) {
  if (!ch) return 0;
  if (ch->inlen > ch->inupto) return 1;
  if (ch->sk < 0) return 0;
  short rev = 0;
  if (poll_one(ch->sk, POLLIN, ms, &rev) != 1) return 0;
  char c;
  // A closed connection also polls as readable; peeking at one byte tells it apart, since recv
  // then gives 0.
  ssize_t n = recv(ch->sk, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0;
}

int tcp_peek_line_timed(tcp_channel *ch, int ms) {
  if (!ch) return 0;
  int64_t start = now_ms();
  for (;;) {
    int have = ch->inlen - ch->inupto;
    if (have > 0 && !ch->skipline && memchr(ch->inbf + ch->inupto, '\n', (size_t)have)) return 1;
    int64_t left = ms - (now_ms() - start);
    if (left <= 0) return 0;
    if (tcp_readbf(ch, (int)left, ch->inmax) <= 0) return 0;
  }
}

// Reads lines up to one holding a single dot and returns them joined in *data, which the caller
// then owns. If the stream ends before the dot, the result is 0 and the partial text is dropped.
int tcp_read_dot(tcp_channel *ch, char **data, int *len) {
  if (!ch || !data) return 0;
  *data = nullptr;
  if (len) *len = 0;
  dbuf *d = dbuf_new();
  if (!d) return 0;
  const char *eol = g_dot_lf.load() ? "\n" : "\r\n";
  // Holds 1999 characters; tcp_readline cuts a longer line to that.
  char line[2000];
  for (;;) {
    if (!tcp_readline(ch, line, (int)sizeof line)) {
      dbuf_free(&d);
      return 0;
    }
    // Tested before the leading dot is removed: a line ".." is text and arrives as ".", and only a
    // lone dot ends the message.
    if (strcmp(line, ".") == 0) break;
    // A leading dot is doubled by the sender.
    const char *l = line[0] == '.' ? line + 1 : line;
    if (!dbuf_add(d, l) || !dbuf_add(d, eol)) {
      dbuf_free(&d);
      return 0;
    }
  }
  *data = d->text;
  if (len) *len = d->length;
  // Detached first, so that freeing the dbuf leaves the text to the caller.
  d->text = nullptr;
  dbuf_free(&d);
  return 1;
}

// ---- waiting and checking ----------------------------------------------------

int tcp_waitfor(tcp_channel *ch, int ms) {
  if (!ch) return 0;
  if (ch->inlen > ch->inupto) return 1;
  // A closed channel counts as ready: the caller goes on to read and learns there that it has
  // ended.
  if (ch->sk < 0) return 1;
  short rev = 0;
  int w = poll_one(ch->sk, POLLIN, ms, &rev);
  if (w == 1) return 1;
  if (w == -1) {
    ch->err = errno;
    terr("tcp_waitfor error so closing socket %d %s\n", ch->sk, strerror(errno));
    close_channel_socket(ch);
  }
  return 0;
}

int tcp_waitfor_list(tcp_channel **list, int n, int ms) {
  // Returns the index of a channel with something to read, or -1 on time-out, error or the exit
  // flag. Among several ready ones the lowest index wins, and buffered input is looked at before
  // any socket.
  if (!list || n <= 0 || n > 4096) return -1;
  for (int i = 0; i < n; i++)
    if (list[i] && list[i]->inlen > list[i]->inupto) return i;
  struct pollfd *p = (struct pollfd *)calloc((size_t)n, sizeof(struct pollfd));
  if (!p) return -1;
  for (int i = 0; i < n; i++) {
    // poll skips negative descriptors, so null and closed channels keep their place and p[i] still
    // matches list[i].
    p[i].fd = list[i] && list[i]->sk >= 0 ? list[i]->sk : -1;
    p[i].events = POLLIN;
  }
  int64_t end = now_ms() + (ms > 0 ? ms : 0);
  int found = -1;
  for (;;) {
    if (g_exit.load()) break;
    int64_t left = end - now_ms();
    if (left < 0) left = 0;
    int r = poll(p, (nfds_t)n, left > 1000 ? 1000 : (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r > 0) {
      for (int i = 0; i < n; i++)
        if (p[i].revents) {
          found = i;
          break;
        }
      break;
    }
    // That was the last slice, so the time is used up.
    if (left <= 1000) break;
  }
  free(p);
  return found;
}

// 1 writable, 0 time-out, -1 error. The channel is left open in every case.
int tcp_wait_write(tcp_channel *ch, int ms) {
  if (!ch || ch->sk < 0) return -1;
  short rev = 0;
  int w = poll_one(ch->sk, POLLOUT, ms, &rev);
  if (w == 0) return 0;
  if (w < 0) return -1;
  if ((rev & (POLLERR | POLLNVAL)) || ((rev & POLLHUP) && !(rev & POLLOUT))) return -1;
  return 1;
}

// Does not poll at all when ms is 0 or less, unlike tcp_wait_write.
int tcp_wait_write_nice(tcp_channel *ch, int ms) {
  int64_t start = now_ms();
  for (;;) {
    int64_t left = ms - (now_ms() - start);
    if (left <= 0) return 0;
    int r = tcp_wait_write(ch, left > 1000 ? 1000 : (int)left);
    if (r != 0) return r;
  }
}

// Finishes a connect started in the background: 1 when connected, else 0. After a time-out err is
// left as it was, which is how tcp_open_raw tells it from a refusal.
int tcp_wait_open(tcp_channel *ch, int ms) {
  if (!ch || ch->sk < 0) return 0;
  short rev = 0;
  int w = poll_one(ch->sk, POLLOUT, ms, &rev);
  if (w != 1) return 0;
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // Writable means only that the connect is over. SO_ERROR holds its outcome, 0 for success.
  if (getsockopt(ch->sk, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) {
    ch->err = soerr;
    return 0;
  }
  ch->connecting = 0;
  return 1;
}

// Looks without waiting or taking data. Silence means open; a readable socket on which a peek
// finds 0 bytes was closed by the peer.
int tcp_check_open_socket(int sk) {
  if (sk < 0) return 0;
  struct pollfd p;
  p.fd = sk;
  p.events = POLLIN;
  p.revents = 0;
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR;
  if (r == 0) return 1;
  if (p.revents & (POLLERR | POLLNVAL)) return 0;
  if (p.revents & (POLLIN | POLLHUP)) {
    char c;
    ssize_t n = recv(sk, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
  }
  return 1;
}

int tcp_check_open(tcp_channel *ch) {
  if (!ch || ch->sk < 0) return 0;
  // Unread input keeps the channel usable even if the peer has closed by now.
  if (ch->inlen > ch->inupto) return 1;
  if (!tcp_check_open_socket(ch->sk)) {
    tdbg("tcp_check_open got except event on socket (%s)\n", ch->peer);
    ch->err = -1;
    close_channel_socket(ch);
    return 0;
  }
  return 1;
}

// ---- closing -----------------------------------------------------------------

void tcp_socket_close(int sk) {
  if (sk < 0) return;
  if (g_log_closes.load()) tdbg("tcp_socket_close fd=%d\n", sk);
  // Table and callback come before close(): once closed, the number may already belong to another
  // thread's socket.
  forget_socket(sk);
  tcp_handle_fn cb = g_handle_cb.load();
  if (cb) cb(sk, "close", __FILE__, __LINE__);
  // close() releases the descriptor even when it reports an error, so it is
  // never repeated: a second close could hit a descriptor another thread
  // opened meanwhile.
  if (close(sk) != 0 && errno != EINTR)
    terr("tcp_socket_close failed fd=%d %s\n", sk, strerror(errno));
}

void tcp_socket_close_hard(int sk) {
  if (sk < 0) return;
  struct linger lg;
  // Linger switched on with zero seconds makes close drop unsent data and reset the connection.
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(sk, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  tcp_socket_close(sk);
}

// Sends what is still buffered, then closes, letting the system take up to 10 seconds to deliver
// the rest. A channel without a socket is left alone.
void tcp_close_nice(tcp_channel *ch) {
  if (!ch || ch->sk < 0) return;
  check_channel(ch);
  ch->closing = 1;
  if (ch->outon && ch->outlen > 0) tcp_buffer_flush(ch);
  // Asked again because a failed flush closes the channel itself.
  if (ch->sk >= 0) {
    tcp_setlinger(ch->sk, 10);
    close_channel_socket(ch);
  }
  ch->closing = 0;
}

// With linger off, close returns at once and the system goes on sending what it holds. Output
// still in the channel's own buffer is not flushed.
void tcp_close_mean(tcp_channel *ch) {
  if (!ch || ch->sk < 0) return;
  struct linger lg;
  lg.l_onoff = 0;
  lg.l_linger = 0;
  setsockopt(ch->sk, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close_channel_socket(ch);
}

// Works from the table and not from channels, so sockets given away with tcp_release are not
// touched.
void tcp_close_all(void) {
  for (int i = 0; i < TCP_TABLE_SIZE; i++)
    if (__atomic_load_n(&g_table[i], __ATOMIC_RELAXED)) tcp_socket_close(i);
}

// ---- addresses and names -----------------------------------------------------

char *inet_ntoa_safe(uint32_t addr_net_order, char *out, int size) {
  if (!out || size < 1) return out;
  struct in_addr a;
  a.s_addr = addr_net_order;
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf))
    lprintf(out, size, "0.0.0.0");
  else
    lprintf(out, size, "%s", buf);
  return out;
}

static char *sock_ip(int sk, int peer, char *out) {
  if (!out) return out;
  // out must hold TCP_TEXT bytes. A failed query gives the all-zero address, not an empty text.
  out[0] = 0;
  struct sockaddr_in sa;
  socklen_t sl = sizeof sa;
  memset(&sa, 0, sizeof sa);
  int r = peer ? getpeername(sk, (struct sockaddr *)&sa, &sl)
               : getsockname(sk, (struct sockaddr *)&sa, &sl);
  if (sk < 0 || r != 0 || sa.sin_family != AF_INET) return inet_ntoa_safe(0, out, TCP_TEXT);
  return inet_ntoa_safe(sa.sin_addr.s_addr, out, TCP_TEXT);
}

char *tcp_getip_raw(int sk, char *out) { return sock_ip(sk, 1, out); }
char *tcp_getmyip_raw(int sk, char *out) { return sock_ip(sk, 0, out); }
char *tcp_getip(const tcp_channel *ch, char *out) {
  if (out) ncpy(out, ch ? ch->peer : "", TCP_TEXT - 1);
  return out;
}
char *tcp_getmyip(const tcp_channel *ch, char *out) {
  if (out) ncpy(out, ch ? ch->local : "", TCP_TEXT - 1);
  return out;
}

int tcp_getports_raw(int sk, int *local_port, int *peer_port) {
  struct sockaddr_in sa;
  // The length is both input and output of these calls, hence the reset before the second one.
  socklen_t sl = sizeof sa;
  // Either pointer may be null to skip that port. A port that cannot be read becomes 0 and makes
  // the result 0, though the other one is still filled in.
  int ok = 1;
  if (local_port) {
    *local_port = 0;
    memset(&sa, 0, sizeof sa);
    if (sk >= 0 && getsockname(sk, (struct sockaddr *)&sa, &sl) == 0)
      *local_port = ntohs(sa.sin_port);
    else
      ok = 0;
  }
  if (peer_port) {
    *peer_port = 0;
    sl = sizeof sa;
    memset(&sa, 0, sizeof sa);
    if (sk >= 0 && getpeername(sk, (struct sockaddr *)&sa, &sl) == 0)
      *peer_port = ntohs(sa.sin_port);
    else
      ok = 0;
  }
  return ok;
}

int tcp_getports(const tcp_channel *ch, int *local_port, int *peer_port) {
  return tcp_getports_raw(ch ? ch->sk : -1, local_port, peer_port);
}

// The local port; 0 when there is no channel or no socket.
int tcp_getport(const tcp_channel *ch) {
  int p = 0;
  tcp_getports(ch, &p, nullptr);
  return p;
}

const char *tcp_hostname(void) {
  static char name[256];
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  // Asked once per process, even with several threads calling; the static text never changes
  // afterwards.
  pthread_once(&once, [] {
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) ncpy(name, "127.0.0.1");
    // gethostname need not terminate a name that was cut.
    name[sizeof name - 1] = 0;
  });
  return name;
}

int tcp_lookup(const char *name, char *out, int size) {
  if (!name || !out || size < 1) return 0;
  out[0] = 0;
  struct in_addr a;
  if (!resolve(name, &a, nullptr)) return 0;
  inet_ntoa_safe(a.s_addr, out, size);
  return 1;
}

// Fills up to n different IPv4 addresses and returns how many. A lookup that yields A, A, B gives
// 2.
int tcp_lookup_all(const char *name, char (*out)[TCP_TEXT], int n) {
  if (!name || !out || n <= 0) return 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return 0;
  int count = 0;
  for (struct addrinfo *p = res; p && count < n; p = p->ai_next) {
    char buf[TCP_TEXT];
    inet_ntoa_safe(((struct sockaddr_in *)p->ai_addr)->sin_addr.s_addr, buf, TCP_TEXT);
    int dup = 0;
    for (int i = 0; i < count; i++)
      if (strcmp(out[i], buf) == 0) dup = 1;
    if (!dup) ncpy(out[count++], buf, TCP_TEXT - 1);
  }
  freeaddrinfo(res);
  return count;
}

int tcp_getname(const char *addr, char *out, int size) {
  if (!addr || !out || size < 1) return 0;
  out[0] = 0;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return 0;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail, where the default would return the number as
  // text.
  if (getnameinfo((struct sockaddr *)&sa, sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
      0)
    return 0;
  lprintf(out, size < 201 ? size : 201, "%s", host);
  return 1;
}

// Looks only at the characters, not at the number or size of the parts; whether the text is a
// valid address is decided by getaddrinfo in resolve.
int tcp_isip(const char *text) {
  if (!text || !*text) return 0;
  for (const char *p = text; *p; p++)
    if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return 0;
  return 1;
}

// ---- options -----------------------------------------------------------------

int tcp_nodelay(int sk) {
  // Sends small writes at once and does not collect them into larger packets.
  int one = 1;
  return setsockopt(sk, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int tcp_setblockraw(int sk, int blocking) {
  // The flags are read first so that only O_NONBLOCK changes.
  int fl = fcntl(sk, F_GETFL, 0);
  if (fl < 0 || fcntl(sk, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) < 0) {
    terr("Cant set blocking to %d for socket %d %s\n", blocking, sk, strerror(errno));
    return 0;
  }
  return 1;
}

int tcp_setblock(tcp_channel *ch, int blocking) {
  return ch ? tcp_setblockraw(ch->sk, blocking) : 0;
}
int tcp_noblock(int sk) { return tcp_setblockraw(sk, 0); }

// Zero or negative seconds switch lingering off.
int tcp_setlinger(int sk, int seconds) {
  struct linger lg;
  lg.l_onoff = seconds > 0;
  lg.l_linger = seconds > 0 ? seconds : 0;
  if (setsockopt(sk, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    tdbg("Unable to set socket to linger, not serious\n");
    return 0;
  }
  return 1;
}

// Takes effect at the next open, which binds the near end to this port and also sets SO_REUSEADDR.
void tcp_setlclport(tcp_channel *ch, int port) {
  if (ch) ch->lclport = port;
}

int tcp_close_on_exec_raw(int sk) {
  int fl = fcntl(sk, F_GETFD, 0);
  return fl >= 0 && fcntl(sk, F_SETFD, fl | FD_CLOEXEC) == 0;
}
int tcp_close_on_exec(tcp_channel *ch) { return ch ? tcp_close_on_exec_raw(ch->sk) : 0; }

// ---- secure transport --------------------------------------------------------

namespace {
const char NO_SSL[] = "SSL not compiled in this verison.";
char *g_ssl_key = nullptr;
char *g_ssl_dir = nullptr;
char *g_ssl_domains = nullptr;
pthread_mutex_t g_ssl_mu = PTHREAD_MUTEX_INITIALIZER;
void ssl_store(char **slot, const char *v) {
  // Keeps two threads from replacing the same slot at once.
  pthread_mutex_lock(&g_ssl_mu);
  lib_strdup(slot, v);
  pthread_mutex_unlock(&g_ssl_mu);
}
}  // namespace

// There is no secure transport here, so this fails each time, with the reason in err and in an
// error report.
int tcp_ssl_init(char *err, int size) {
  if (err && size > 0) lprintf(err, size, "%s", NO_SSL);
  terr("%s\n", NO_SSL);
  return 0;
}
int tcp_ssl_init_domain(const char *domain, char *err, int size) {
  (void)domain;
  return tcp_ssl_init(err, size);
}
const char *tcp_myssl_get_protocol_name_used(const tcp_channel *ch) {
  (void)ch;
  return "No SSL, plain text mode";
}
int tcp_write_ssl(tcp_channel *ch, const void *data, int len) {
  (void)ch;
  (void)data;
  (void)len;
  return -1;
}
void tcp_ssl_setkey(const char *key) { ssl_store(&g_ssl_key, key); }
void tcp_ssl_setdir(const char *dir) { ssl_store(&g_ssl_dir, dir); }
void tcp_ssl_setdomains(const char *domains) { ssl_store(&g_ssl_domains, domains); }

// ---- buffer pool -------------------------------------------------------------

char *tcp_bf_get(int size) {
  // Gives a zeroed block of exactly this size, an idle one if there is one, else a new one. Null
  // for a size of 0 or less or when memory runs out. Return it with tcp_bf_free, not free(),
  // because the pool's list still refers to it.
  if (size <= 0) return nullptr;
  pthread_mutex_lock(&g_pool_mu);
  for (pool_node *n = g_pool; n; n = n->next) {
    if (n->free && n->size == size) {
      n->free = 0;
      // A reused block still holds old channel data; clearing it makes it equal to a fresh one.
      memset(n->block, 0, (size_t)size);
      pthread_mutex_unlock(&g_pool_mu);
      return n->block;
    }
  }
  pool_node *n = (pool_node *)malloc(sizeof(pool_node));
  char *b = n ? (char *)calloc(1, (size_t)size) : nullptr;
  if (!b) {
    free(n);
    pthread_mutex_unlock(&g_pool_mu);
    return nullptr;
  }
  n->block = b;
  n->size = size;
  n->free = 0;
  n->next = g_pool;
  g_pool = n;
  pthread_mutex_unlock(&g_pool_mu);
  return b;
}

void tcp_bf_free(char *block) {
  if (!block) return;
  pthread_mutex_lock(&g_pool_mu);
  // Points at the link that leads to the node, so the node can be unlinked without keeping the one
  // before it.
  pool_node **pp = &g_pool;
  pool_node *found = nullptr;
  int idle = 0;
  for (pool_node *n = g_pool; n; n = n->next)
    if (n->free) idle++;
  for (; *pp; pp = &(*pp)->next) {
    // A block that is already idle does not match, so returning one twice ends in the abort below,
    // as does a pointer the pool never gave out.
    if ((*pp)->block == block && !(*pp)->free) {
      found = *pp;
      break;
    }
  }
  if (!found) {
    // Unlocked before the report, so an error hook that uses the pool itself does not deadlock.
    pthread_mutex_unlock(&g_pool_mu);
    terr("tcp_bf_free failed\n");
    lib_abort_real("../../brel/tcplib.c", __LINE__);
  }
  // The count was taken without this block: with 16 already idle it goes back to the system, with
  // 15 it is kept as the sixteenth.
  if (idle >= POOL_KEEP) {
    *pp = found->next;
    free(found->block);
    free(found);
  } else {
    found->free = 1;
  }
  pthread_mutex_unlock(&g_pool_mu);
}

// Bytes held by the pool, in use and idle together.
int64_t tcp_blist_tot(void) {
  int64_t tot = 0;
  pthread_mutex_lock(&g_pool_mu);
  for (pool_node *n = g_pool; n; n = n->next) tot += n->size;
  pthread_mutex_unlock(&g_pool_mu);
  return tot;
}

// ---- other -------------------------------------------------------------------

char *tcp_clean(const char *in, int n, char *out, int size) {
  // Makes bytes printable for the log: control characters become two characters and the rest is
  // copied as it is, including bytes above 127. The result is always terminated and is cut to fit
  // size.
  if (!out || size < 1) return out;
  int o = 0;
  for (int i = 0; in && i < n && o < size - 1; i++) {
    unsigned char c = (unsigned char)in[i];
    const char *esc = nullptr;
    char tmp[3];
    if (c == '\r')
      esc = "\\r";
    else if (c == '\n')
      esc = "\\n";
    else if (c == '\t')
      esc = "\\t";
    else if (c == 0)
      esc = "\\0";
    else if (c < 32 || c == 127) {
      tmp[0] = '\\';
      // Caret-style letters after a backslash: byte 1 becomes A, byte 27 becomes [, and 127
      // becomes a question mark.
      tmp[1] = c == 127 ? '?' : (char)('@' + c);
      tmp[2] = 0;
      esc = tmp;
    }
    if (esc) {
      // Stops before an escape that would only half fit.
      if (o + 2 > size - 1) break;
      out[o++] = esc[0];
      out[o++] = esc[1];
    } else {
      out[o++] = (char)c;
    }
  }
  out[o] = 0;
  return out;
}

void tcp_log_data(const char *what, const void *data, int len) {
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  if (!what || !data || len < 0) return;
  // Keeps the lines of one record together and the renaming below apart from other threads'
  // writes.
  pthread_mutex_lock(&mu);
  struct stat st;
  // Past 5000000 bytes the log is moved aside, replacing the previous tcp2.log, so the two files
  // together stay bounded.
  if (stat("tcp.log", &st) == 0 && st.st_size > 5000000) rename("tcp.log", "tcp2.log");
  // O_NOFOLLOW refuses a symbolic link in place of the log. If the file cannot be opened the
  // record is dropped silently.
  int fd = open("tcp.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    char line[400];
    int n = lprintf(line, "tcp_%s: %d bytes\n", what, len);
    if (n > 0 && write(fd, line, (size_t)n) < 0) n = -1;
    const char *p = (const char *)data;
    // 250 bytes are written as pieces of 100, 100 and 50, each with its offset. A failed write
    // sets n to -1 and ends the loop.
    for (int off = 0; off < len && n >= 0; off += 100) {
      int piece = len - off < 100 ? len - off : 100;
      // 100 bytes become at most 200 characters when each one is escaped, so a piece is never cut.
      char clean[220];
      tcp_clean(p + off, piece, clean, (int)sizeof clean);
      n = lprintf(line, "tcp_%s: [%d] %s\n", what, off, clean);
      if (n > 0 && write(fd, line, (size_t)n) < 0) n = -1;
    }
    close(fd);
  }
  pthread_mutex_unlock(&mu);
}

void tcp_read_log(tcp_channel *ch, int flag) {
  if (ch) ch->log_read = flag;
}
void tcp_write_log(tcp_channel *ch, int flag) {
  if (ch) ch->log_write = flag;
}

// The system's limit on open descriptors, but at most 700, which is also the answer when the limit
// is unknown.
int tcp_handle_count(void) {
  long m = sysconf(_SC_OPEN_MAX);
  if (m <= 0 || m > 700) return 700;
  return (int)m;
}
int tcp_fd_setsize(void) { return 1024; }
// The low 32 bits of the millisecond clock. It wraps at 2^32, so take differences as uint32_t.
uint32_t tcp_clock(void) { return (uint32_t)now_ms(); }
char *tcplib_ncpy(char *dest, const char *src, int len) { return ncpy_nullok(dest, src, len); }
char *tcplib_strlwr(char *s) { return mystrlwr(s); }
void tcp_lib_usleep(int64_t usec) { lib_usleep(usec); }
void tcp_lib_msleep(int64_t msec) { lib_msleep(msec); }

// ---- shared with the download (tcplib_internal.h) ---------------------------

namespace tcp_internal {
// To the hook set with tcp_init, else the library's error hook.
void verror(const char *fmt, va_list ap) {
  // The same choice of hook as in terr, for callers that already hold a va_list.
  lib_msg_fn h = g_err_hook.load();
  if (!h) h = lib_get_emsg();
  vreport(h, fmt, ap);
}
}  // namespace tcp_internal
