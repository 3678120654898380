// The common library's socket layer and its HTTP/1.0 file download.
//
// A tcp_channel wraps one IPv4 TCP socket with a growable input buffer, an
// optional output buffer and read and write time-outs in milliseconds. A
// channel is meant to be used by one thread at a time. Plain text only: the
// secure-transport entry points are stubs that fail.
//
// Writes never raise SIGPIPE (every send passes MSG_NOSIGNAL), so a peer
// that closes early makes a write fail; the process's signal settings are
// left alone. Reads tell an orderly close (0) from an error (-1) and a
// time-out (-2).
//
// Reports go to the hooks set with tcp_init (errors) and tcp_init_dmsg
// (debug); where those are not set, to the library's report hooks
// (lib_set_emsg, lib_set_dmsg). Progress lines of the download go to the
// library's information hook. A report with no hook is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib_report.h"
#include "lprintf.h"

#define TCP_INBF_START 2000       // input buffer at creation
#define TCP_PRINTF_MAX 3999       // longest tcp_printf text
#define TCP_READ_TIMEOUT 540000   // ms, line reads when the channel sets none
#define TCP_WRITE_TIMEOUT 600000  // ms, writes when the channel sets none
#define TCP_OPEN_WAIT 180000      // ms, non-blocking connect when none is set
#define TCP_TEXT 101              // address and detail texts (100 characters)
#define TCP_ERRTEXT 1000          // download error text buffer
#define TCP_TABLE_SIZE 1024       // sockets the library records for tcp_close_all

// Called instead of the socket for every write when set: returns the number
// of bytes it took (fewer, or -1, counts as a failed write).
typedef int (*tcp_write_fn)(void *data, const char *bytes, int len);
// Open/close history: socket, event ("open", "accept", "close"), caller.
typedef void (*tcp_handle_fn)(int sk, const char *event, const char *file, int line);
// Download progress: bytes so far, expected length (-1 when unknown).
// Return 0 to cancel.
typedef int (*tcp_progress_fn)(void *data, int64_t sofar, int64_t expected);

struct tcp_channel {
  int sk;                 // -1 when closed
  int err;                // last system error number; -1 = closed by the peer
  char peer[TCP_TEXT];    // peer address text
  char local[TCP_TEXT];   // our address text
  char detail[TCP_TEXT];  // what went wrong, in a few words
  // input buffer: bytes [inupto, inlen) are unread
  char *inbf;
  int inmax;
  int inupto;
  int inlen;
  int skipline;  // an over-long line is being dropped up to its LF
  int connecting;
  int close_now;
  int closing;
  int freed;
  int lclport;        // local port to bind outgoing connections to (0 = any)
  int write_timeout;  // ms, 0 = TCP_WRITE_TIMEOUT
  int read_timeout;   // ms, 0 = TCP_READ_TIMEOUT
  // optional output buffer
  int outon;
  char *outbf;
  int outlen;
  int outmax;
  tcp_write_fn out_fn;
  void *out_data;
  int64_t tot_read;
  int64_t tot_written;
  int log_read;   // copy read data to "tcp.log"
  int log_write;  // copy written data to "tcp.log"
};

// ---- set-up and reports ------------------------------------------------------
void tcp_init(lib_msg_fn error_hook);
void tcp_init_dmsg(lib_msg_fn debug_hook);
void tcp_setdebug(int flag);  // report every formatted write
void tcp_set_handle_cb(tcp_handle_fn cb);
void tcp_log_closes(int flag);
void tcp_dot_lf(int flag);    // tcp_read_dot hands lines out with LF alone
void tcp_set_exit(int flag);  // downloads, waits and reads stop
int tcp_get_exit(void);

// ---- channels ----------------------------------------------------------------
int tcp_new_do(tcp_channel **ch, const char *file, int line);
#define tcp_new(pp) tcp_new_do((pp), __FILE__, __LINE__)
void tcp_free(tcp_channel **ch);
// "Err Code Zero", "Connection was closed.", the system's text, or
// "Channel structure is NULL"; at most 100 characters.
char *tcp_error(const tcp_channel *ch, char *out, int size);
int tcp_isopen(const tcp_channel *ch);
void tcp_set_closed(tcp_channel *ch);
int tcp_lasterror(const tcp_channel *ch);
int tcp_wouldblock(int err);     // 11, 107, 115
int tcp_not_connected(int err);  // 107
// Hands the socket to the caller: the channel forgets it without closing.
int tcp_release(tcp_channel *ch);
void tcp_set_read_timeout(tcp_channel *ch, int ms);
void tcp_set_write_timeout(tcp_channel *ch, int ms);

// ---- connecting --------------------------------------------------------------
// name is a host or an address, optionally followed by ":port" (which
// replaces port). Result 1 connected (or in progress for noblock), 0 failed
// (tcp_error and ch->detail tell why).
enum { TCP_OPEN_BLOCK = 0, TCP_OPEN_NOBLOCK = 1, TCP_OPEN_NICE = 2 };
int tcp_open_raw(tcp_channel *ch, const char *name, int port, const char *local, int reuse,
                 int mode, int wait_ms, const char *file, int line);
int tcp_open_x(tcp_channel *ch, const char *name, int port, const char *local, const char *file,
               int line);
int tcp_open_reuse(tcp_channel *ch, const char *name, int port, const char *local, const char *file,
                   int line);
int tcp_open_noblock_x(tcp_channel *ch, const char *name, int port, const char *local,
                       const char *file, int line);
int tcp_open_nice_x(tcp_channel *ch, const char *name, int port, const char *local,
                    const char *file, int line);
int tcp_open_reuse_nice(tcp_channel *ch, const char *name, int port, const char *local,
                        const char *file, int line);
#define tcp_open(ch, name, port) tcp_open_x((ch), (name), (port), nullptr, __FILE__, __LINE__)
#define tcp_open_nice(ch, name, port) \
  tcp_open_nice_x((ch), (name), (port), nullptr, __FILE__, __LINE__)
#define tcp_open_noblock(ch, name, port) \
  tcp_open_noblock_x((ch), (name), (port), nullptr, __FILE__, __LINE__)
int tcp_open_udp(tcp_channel *ch, const char *name, int port);
int tcp_udp_write(tcp_channel *ch, const void *data, int len);
// One datagram within ms: its length, -2 time-out, -1 error.
int tcp_udp_read(tcp_channel *ch, void *buf, int size, int ms);

// ---- listening ---------------------------------------------------------------
// Port 0 takes a free port (tcp_getport tells which).
int tcp_listen(tcp_channel **ch, int port, const char *local, int reuse);
int tcp_accept(int listen_sk, tcp_channel **ch);
int tcp_128kaccept(int listen_sk, tcp_channel **ch);
int tcp_in_bf_128k(int sk);
int tcp_out_bf_128k(int sk);
int tcp_in_bf_set(int sk, int bytes);
int tcp_out_bf_set(int sk, int bytes);

// ---- writing -----------------------------------------------------------------
// 1 when the whole text went out; 0 (channel closed) otherwise.
int tcp_printf(tcp_channel *ch, const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
int tcp_printf_nolog(tcp_channel *ch, const char *fmt, ...) LIB_PRINTF_LIKE(2, 3);
// Bytes sent; gives up (and closes) when no byte went out for ms.
int tcp_write_timed(tcp_channel *ch, const void *data, int len, int ms);
// Into the output buffer when it is on, else tcp_write_timed.
int tcp_write(tcp_channel *ch, const void *data, int len);
int tcp_write_tout(tcp_channel *ch, const void *data, int len, int ms);
int tcp_buffer_add(tcp_channel *ch, const void *data, int len);
int tcp_buffer_flush(tcp_channel *ch);
void tcp_buffer_set(tcp_channel *ch, int on);
const char *tcp_buffer_get(const tcp_channel *ch);
int tcp_buffer_len(const tcp_channel *ch);
void tcp_buffer_clear(tcp_channel *ch);
void tcp_out_fn(tcp_channel *ch, tcp_write_fn fn, void *data);

// ---- reading -----------------------------------------------------------------
// Buffered bytes first, then the socket: length > 0, 0 orderly close by the
// peer, -1 error (or no open socket), -2 nothing within ms.
int tcp_read_timed(tcp_channel *ch, void *buf, int size, int ms);
int tcp_read_timed_raw(tcp_channel *ch, void *buf, int size, int ms);
int tcp_read(tcp_channel *ch, void *buf, int size);
// The next line without its LF (and a CR before it), cut to size - 1
// characters; NUL bytes in it become blanks. A line that does not fit in
// the input buffer is dropped whole. 1 line, 0 failed or timed out.
int tcp_readline(tcp_channel *ch, char *out, int size);
// Reads more into the input buffer: bytes read, 0 closed, -1 error, -2
// time-out. wanted is how large the buffer may grow.
int tcp_readbf(tcp_channel *ch, int ms, int wanted);
// A line of any length (at most TCP_BIGLINE_MAX) in new memory; 1 or 0.
#define TCP_BIGLINE_MAX (1 << 20)
int tcp_readline_big(tcp_channel *ch, char **line);
void tcp_readline_free(char **line);
// 1 when unread data is there within ms (nothing is consumed).
int tcp_peek_data_timed(tcp_channel *ch, int ms);
// 1 when a whole line is buffered within ms.
int tcp_peek_line_timed(tcp_channel *ch, int ms);
// Lines up to one holding "." alone, in new memory (*len bytes); 1 or 0.
int tcp_read_dot(tcp_channel *ch, char **data, int *len);

// ---- waiting and checking ----------------------------------------------------
int tcp_waitfor(tcp_channel *ch, int ms);  // 1 readable or closed, 0 not
// Index of the first readable channel within ms, -1 none.
int tcp_waitfor_list(tcp_channel **list, int n, int ms);
int tcp_wait_write(tcp_channel *ch, int ms);  // 1 writable, 0 time-out, -1 error
int tcp_wait_write_nice(tcp_channel *ch, int ms);
int tcp_wait_open(tcp_channel *ch, int ms);  // 1 connected, 0 not
int tcp_check_open(tcp_channel *ch);         // 1 still open
int tcp_check_open_socket(int sk);

// ---- closing -----------------------------------------------------------------
void tcp_close_nice(tcp_channel *ch);
void tcp_close_mean(tcp_channel *ch);
void tcp_socket_close(int sk);
void tcp_socket_close_hard(int sk);  // reset, no lingering
void tcp_close_all(void);

// ---- addresses and names (out buffers of at least TCP_TEXT bytes) -----------
char *tcp_getip(const tcp_channel *ch, char *out);
char *tcp_getip_raw(int sk, char *out);
char *tcp_getmyip(const tcp_channel *ch, char *out);
char *tcp_getmyip_raw(int sk, char *out);
int tcp_getports(const tcp_channel *ch, int *local_port, int *peer_port);
int tcp_getports_raw(int sk, int *local_port, int *peer_port);
int tcp_getport(const tcp_channel *ch);  // local port, 0 when none
const char *tcp_hostname(void);
int tcp_lookup(const char *name, char *out, int size);
// Every IPv4 address of name, one per entry of out (n entries of TCP_TEXT
// bytes); the count.
int tcp_lookup_all(const char *name, char (*out)[TCP_TEXT], int n);
int tcp_getname(const char *addr, char *out, int size);
char *inet_ntoa_safe(uint32_t addr_net_order, char *out, int size);
int tcp_isip(const char *text);

// ---- options -----------------------------------------------------------------
int tcp_nodelay(int sk);
int tcp_setblock(tcp_channel *ch, int blocking);
int tcp_setblockraw(int sk, int blocking);
int tcp_setlinger(int sk, int seconds);
void tcp_setlclport(tcp_channel *ch, int port);
int tcp_noblock(int sk);
int tcp_close_on_exec(tcp_channel *ch);
int tcp_close_on_exec_raw(int sk);

// ---- secure transport (not available) -----------------------------------------
int tcp_ssl_init(char *err, int size);
int tcp_ssl_init_domain(const char *domain, char *err, int size);
const char *tcp_myssl_get_protocol_name_used(const tcp_channel *ch);
int tcp_write_ssl(tcp_channel *ch, const void *data, int len);
void tcp_ssl_setkey(const char *key);
void tcp_ssl_setdir(const char *dir);
void tcp_ssl_setdomains(const char *domains);

// ---- buffer pool -------------------------------------------------------------
char *tcp_bf_get(int size);
void tcp_bf_free(char *block);
int tcp_grow_inbf(tcp_channel *ch, int size);
int64_t tcp_blist_tot(void);

// ---- other -------------------------------------------------------------------
// Control characters shown as a backslash and a letter.
char *tcp_clean(const char *in, int n, char *out, int size);
void tcp_log_data(const char *what, const void *data, int len);
void tcp_read_log(tcp_channel *ch, int flag);
void tcp_write_log(tcp_channel *ch, int flag);
int tcp_handle_count(void);
int tcp_fd_setsize(void);
uint32_t tcp_clock(void);  // monotonic milliseconds
char *tcplib_ncpy(char *dest, const char *src, int len);
char *tcplib_strlwr(char *s);
void tcp_lib_usleep(int64_t usec);
void tcp_lib_msleep(int64_t msec);

// ---- HTTP/1.0 download --------------------------------------------------------
// Fetches url ("http://host[:port]/path", the scheme and slashes optional)
// into dest when it changed since `since` (If-Modified-Since). The body goes
// into dest + "_tmp", created afresh; only a complete body (equal to the
// Content-Length, or ended by an orderly close when there is none) replaces
// dest, in one rename, with the server's Last-Modified time. 1 success or
// not modified (*changed 0), 0 failure with err (TCP_ERRTEXT bytes) filled.
int tcp_download_file(const char *url, const char *proxy, const char *dest, time_t since,
                      int *changed, char *err, int binary);
int tcp_download_file_do(const char *url, const char *proxy, const char *dest, time_t since,
                         int *changed, char *err, int binary, tcp_progress_fn progress,
                         void *cbdata, const char *user, const char *password);
// Time-outs of the download in ms (0 keeps the current value): one header
// line, one body piece, one request write, the whole download.
void tcp_download_timeouts(int line_ms, int piece_ms, int write_ms, int total_ms);
// Largest body accepted (bytes, > 0).
void tcp_download_max_size(int64_t bytes);
#define TCP_DL_LINE_MS 540000
#define TCP_DL_PIECE_MS 180000
#define TCP_DL_WRITE_MS 600000
#define TCP_DL_TOTAL_MS 3600000
#define TCP_DL_MAX_SIZE ((int64_t)1 << 30)

// Base64 of the first n - 1 bytes of data (callers pass strlen + 1) into out
// (at least TCP_B64_OUT bytes); at most 271 characters. 1.
#define TCP_B64_OUT 272
int tcp_mime_encode_base64(const char *data, int n, char *out);
