// The TCP channel against loopback peers written with plain sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "net_fixture.h"
#include "tcplib.h"

using namespace nettest;

namespace {

// A one-connection peer: accepts once and runs the handler on the socket.
struct Peer {
  int lsk = -1;
  int port = 0;
  std::thread th;
  explicit Peer(std::function<void(int)> handler) {
    lsk = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    bind(lsk, (struct sockaddr *)&a, sizeof a);
    listen(lsk, 4);
    // The port was left at zero for the bind, so the system picks a free one and it is read back
    // here. Listening starts before the thread does, so a test can connect as soon as the
    // constructor returns.
    getsockname(lsk, (struct sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
    // The handler runs on this thread, and the socket is closed when it returns, so a handler that
    // only sleeps decides how long the connection stays open.
    th = std::thread([this, handler] {
      int s = accept(lsk, nullptr, nullptr);
      if (s >= 0) {
        handler(s);
        close(s);
      }
    });
  }
  ~Peer() {
    // The thread stays in accept until somebody connects, so a test that creates a Peer must open
    // a connection or this join never ends. Tests declare the Channel after the Peer, so it is
    // destroyed first.
    if (th.joinable()) th.join();
    close(lsk);
  }
  std::string name() const { return "127.0.0.1:" + std::to_string(port); }
};

void send_all(int s, const std::string &d) {
  size_t off = 0;
  while (off < d.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that closes
    // early from ending the test program with SIGPIPE.
    ssize_t n = send(s, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += (size_t)n;
  }
}

void reset_close(int s) {
  // Lingering with a time of zero turns the next close into a reset. The close itself is left to
  // Peer, after the handler returns.
  struct linger lg = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Owning the channel in an object frees it also when a failed ASSERT leaves the test early.
struct Channel {
  tcp_channel *ch = nullptr;
  Channel() { tcp_new(&ch); }
  ~Channel() { tcp_free(&ch); }
};

// Collects lines until tcp_readline returns 0, which a time-out, the end of data and an unfinished
// last line all cause. size must not exceed the 4096 bytes of the local buffer.
std::vector<std::string> lines_of(tcp_channel *ch, int size = 200) {
  std::vector<std::string> out;
  char line[4096];
  while (tcp_readline(ch, line, size)) out.push_back(line);
  return out;
}

TEST(Channel, LineEndsAndBufferedBytes) {
  using namespace std::string_literals;
  // The s suffix builds a string of known length; a plain literal would stop at the embedded zero
  // byte. That byte reaches the reader as a blank, so the fifth line is "a b".
  Peer p([](int s) { send_all(s, "one\r\ntwo\nthree\r\n\r\na\0b\r\nlast"s); });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  tcp_set_read_timeout(c.ch, 3000);
  std::vector<std::string> want = {"one", "two", "three", "", "a b"};
  EXPECT_EQ(want, lines_of(c.ch));
  // The unfinished line stays buffered for the byte reader.
  char buf[16];
  EXPECT_EQ(4, tcp_read_timed(c.ch, buf, sizeof buf, 1000));
  EXPECT_EQ("last", std::string(buf, 4));
  EXPECT_EQ(0, tcp_read_timed(c.ch, buf, sizeof buf, 1000));
}

TEST(Channel, LongLines) {
  // A line longer than the caller's size is cut; one longer than the input
  // buffer is dropped whole, its tail never read as a line of its own.
  Peer p([](int s) {
    send_all(s, std::string(50, 'x') + "\r\nHTTP/1.0 200 OK\r\n" + std::string(3000, 'a') +
                    "Content-Length: 5\r\nnext\r\n" + std::string(1990, 'b') + "\r\nend\r\n");
  });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  tcp_set_read_timeout(c.ch, 3000);
  // A size of 20 leaves room for 19 characters and the terminator. The 1990 b's fit the input
  // buffer and are only cut, while the 3000 a's do not fit and vanish together with the
  // header-like text behind them.
  std::vector<std::string> want = {std::string(19, 'x'), "HTTP/1.0 200 OK", "next",
                                   std::string(19, 'b'), "end"};
  EXPECT_EQ(want, lines_of(c.ch, 20));
}

TEST(Channel, TimeOutThenOrderlyClose) {
  Peer p([](int) { sleep_ms(1200); });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  char buf[16];
  // -2 is a time-out and leaves the channel open; 0 is the peer's orderly close and marks it
  // closed. The peer holds on for 1200 ms, so the first read of 200 ms runs out well before that.
  EXPECT_EQ(-2, tcp_read_timed(c.ch, buf, sizeof buf, 200));
  EXPECT_TRUE(tcp_isopen(c.ch));
  EXPECT_EQ(0, tcp_read_timed(c.ch, buf, sizeof buf, 5000));
  EXPECT_FALSE(tcp_isopen(c.ch));
  char e[TCP_TEXT];
  EXPECT_STREQ("Connection was closed.", tcp_error(c.ch, e, sizeof e));
}

TEST(Channel, ResetIsAnErrorNotAnEnd) {
  Peer p([](int s) {
    send_all(s, "abc");
    sleep_ms(100);
    reset_close(s);
  });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  char buf[16];
  int r, total = 0;
  while ((r = tcp_read_timed(c.ch, buf, sizeof buf, 3000)) > 0) total += r;
  EXPECT_EQ(-1, r);
  // A reset may discard bytes that were not read yet, so fewer than the three sent can arrive.
  // What matters is that the loop ends with -1 and not with 0.
  EXPECT_LE(total, 3);
  char e[TCP_TEXT];
  EXPECT_STREQ("Connection reset by peer", tcp_error(c.ch, e, sizeof e));
}

TEST(Channel, WritesToAResetPeerFailWithoutSignal) {
  Peer p([](int s) { reset_close(s); });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  // Joining makes sure that the peer has closed its socket, and the pause gives the reset time to
  // arrive before the first write.
  p.th.join();
  sleep_ms(100);
  int first = tcp_printf(c.ch, "GET / HTTP/1.0\r\n");
  int second = tcp_printf(c.ch, "Host: x\r\n\r\n");
  EXPECT_EQ(0, second);
  // Whether the first write already notices the reset is left open; the second has to fail.
  EXPECT_LE(first, 1);
  EXPECT_FALSE(tcp_isopen(c.ch));
  struct sigaction sa;
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &sa));
  EXPECT_EQ(SIG_DFL, sa.sa_handler);
}

TEST(Channel, NamesAndPorts) {
  Peer p([](int s) { send_all(s, "hello\n"); });
  Channel c;
  // The port in the name wins over the argument.
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  char line[32];
  ASSERT_EQ(1, tcp_readline(c.ch, line, sizeof line));
  EXPECT_STREQ("hello", line);
  int lp = 0, pp = 0;
  EXPECT_EQ(1, tcp_getports(c.ch, &lp, &pp));
  EXPECT_EQ(p.port, pp);
  EXPECT_GT(lp, 0);
  char ip[TCP_TEXT];
  EXPECT_STREQ("127.0.0.1", tcp_getip(c.ch, ip));

  // Each bad name must be refused with its own detail text. A port has to be a number throughout
  // and within range, so "8x", 99999 and nothing behind the colon all fail. The ending .invalid is
  // reserved and does not resolve.
  struct {
    const char *name;
    const char *detail;
  } bad[] = {{"", "Host Blank"}, {":80", "Host Blank"}, {"127.0.0.1:99999", "bad port"},
             {"127.0.0.1:8x", "bad port"}, {"127.0.0.1:", "bad port"},
             {"no-such-host.invalid", "gethostbyname failed"}};
  for (auto &b : bad) {
    SCOPED_TRACE(b.name);
    Channel d;
    EXPECT_EQ(0, tcp_open(d.ch, b.name, 80));
    EXPECT_STREQ(b.detail, d.ch->detail);
  }
}

TEST(Channel, LocalhostResolves) {
  // The peer listens on the IPv4 loopback address only, so the open succeeds only if localhost is
  // resolved to that address.
  Peer p([](int s) { send_all(s, "x\n"); });
  Channel c;
  std::string name = "localhost:" + std::to_string(p.port);
  ASSERT_EQ(1, tcp_open(c.ch, name.c_str(), 80));
  char line[8];
  EXPECT_EQ(1, tcp_readline(c.ch, line, sizeof line));
  char addr[TCP_TEXT];
  EXPECT_EQ(1, tcp_lookup("localhost", addr, sizeof addr));
  EXPECT_STREQ("127.0.0.1", addr);
}

std::string g_reports;
int collect(const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_reports += buf;
  return 0;
}

TEST(Channel, ReportsOnlyThroughHooks) {
  // Nothing listens on this port, so the connect is refused at once and the report says 0sec.
  int port = free_port();
  std::string name = "127.0.0.1:" + std::to_string(port);
  {
    Channel c;  // no hook anywhere: nothing reported, nothing breaks
    EXPECT_EQ(0, tcp_open(c.ch, name.c_str(), 80));
    EXPECT_EQ(0, tcp_printf(c.ch, "x"));
  }
  tcp_init(collect);
  {
    Channel c;
    EXPECT_EQ(0, tcp_open(c.ch, name.c_str(), 80));
  }
  // The hook belongs to the whole library, so it is taken out again before other tests run.
  tcp_init(nullptr);
  std::string want = "Connect failed 0sec (127.0.0.1:" + std::to_string(port) +
                     ") bind=() Connection refused\n";
  // Searches instead of comparing the whole text, so further reports do not disturb the test.
  EXPECT_NE(std::string::npos, g_reports.find(want)) << g_reports;
}

// A select set holds descriptors below 1024 only; waiting on a higher one needs another call such
// as poll. The test moves a live connection to descriptor 2000 to cover both waiting directions.
TEST(Channel, DescriptorsAbove1024) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 2100) GTEST_SKIP() << "descriptor limit below 2100";
  rl.rlim_cur = 2100;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  Peer p([](int s) {
    sleep_ms(300);
    send_all(s, "high\n");
  });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  ASSERT_EQ(2000, dup2(c.ch->sk, 2000));
  close(c.ch->sk);
  // The channel now owns the copy, and the old descriptor is closed so that the connection has a
  // single holder.
  c.ch->sk = 2000;
  // The peer sends after 300 ms, so a wait of 50 ms must find nothing and the longer one must
  // succeed.
  EXPECT_EQ(0, tcp_waitfor(c.ch, 50));
  EXPECT_EQ(1, tcp_waitfor(c.ch, 3000));
  char line[16];
  ASSERT_EQ(1, tcp_readline(c.ch, line, sizeof line));
  EXPECT_STREQ("high", line);
  EXPECT_EQ(1, tcp_wait_write(c.ch, 1000));
}

TEST(Channel, WriteTimesOutWhenThePeerNeverReads) {
  Peer p([](int) { sleep_ms(3000); });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  // 64 MiB is far more than the socket buffers take while the peer does not read, so the write
  // stalls partway. The result is the part that went out, and the channel is closed because the
  // rest of the message is missing.
  std::string big(64 << 20, 'z');
  int sent = tcp_write_timed(c.ch, big.data(), (int)big.size(), 1000);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, (int)big.size());
  EXPECT_FALSE(tcp_isopen(c.ch));
}

TEST(Channel, ExitFlagStopsAWait) {
  Peer p([](int) { sleep_ms(2500); });
  Channel c;
  ASSERT_EQ(1, tcp_open(c.ch, p.name().c_str(), 80));
  std::thread stopper([] {
    sleep_ms(200);
    tcp_set_exit(1);
  });
  char line[16];
  EXPECT_EQ(0, tcp_readline(c.ch, line, sizeof line));
  stopper.join();
  // The exit flag acts on the whole process, so it is cleared for later tests, and only after the
  // join, when the thread can no longer set it.
  tcp_set_exit(0);
}

TEST(Channel, ListenAcceptAndBuffering) {
  tcp_channel *l = nullptr;
  // Port 0 lets the system choose, and tcp_getport reads the choice back. The connection waits in
  // the listen queue, so opening and accepting can follow each other on one thread.
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int port = tcp_getport(l);
  ASSERT_GT(port, 0);
  Channel c;
  std::string name = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(1, tcp_open(c.ch, name.c_str(), 0));
  tcp_channel *a = nullptr;
  ASSERT_EQ(1, tcp_accept(l->sk, &a));
  char ip[TCP_TEXT];
  EXPECT_STREQ("127.0.0.1", tcp_getip(a, ip));

  // Buffered output goes out only on flush.
  tcp_buffer_set(c.ch, 1);
  EXPECT_EQ(1, tcp_printf(c.ch, "%s\r\n", "first"));
  EXPECT_EQ(1, tcp_printf(c.ch, "..dot\r\n.\r\n"));
  // 7 bytes of "first" with its line end, 7 of "..dot" and 3 of the closing dot make 17.
  EXPECT_EQ(17, tcp_buffer_len(c.ch));
  EXPECT_EQ(0, tcp_peek_data_timed(a, 100));
  EXPECT_EQ(1, tcp_buffer_flush(c.ch));
  EXPECT_EQ(0, tcp_buffer_len(c.ch));
  char *data = nullptr;
  int len = 0;
  // Reads up to the line holding a single dot, which is not part of the data. A line that starts
  // with two dots loses one, so "..dot" comes back as ".dot". The block belongs to the caller, who
  // releases it with free.
  ASSERT_EQ(1, tcp_read_dot(a, &data, &len));
  EXPECT_EQ(std::string("first\r\n.dot\r\n"), std::string(data, (size_t)len));
  free(data);
  tcp_free(&a);
  tcp_free(&l);
}

TEST(Channel, Udp) {
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof a;
  ASSERT_EQ(0, bind(r, (struct sockaddr *)&a, sizeof a));
  getsockname(r, (struct sockaddr *)&a, &sl);
  Channel c;
  std::string name = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(1, tcp_open_udp(c.ch, name.c_str(), 0));
  EXPECT_EQ(4, tcp_udp_write(c.ch, "ping", 4));
  char buf[16];
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  ASSERT_EQ(4, recvfrom(r, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl));
  // The reply goes to the address taken from the received datagram, since the channel's own port
  // is not known here.
  ASSERT_EQ(4, sendto(r, "pong", 4, 0, (struct sockaddr *)&from, fl));
  EXPECT_EQ(4, tcp_udp_read(c.ch, buf, sizeof buf, 2000));
  EXPECT_EQ("pong", std::string(buf, 4));
  EXPECT_EQ(-2, tcp_udp_read(c.ch, buf, sizeof buf, 100));
  close(r);
}

TEST(ChannelTexts, ErrorsAndAddresses) {
  char e[TCP_TEXT];
  EXPECT_STREQ("Channel structure is NULL", tcp_error(nullptr, e, sizeof e));
  tcp_channel ch;
  memset(&ch, 0, sizeof ch);
  struct {
    int err;
    const char *text;
  } cases[] = {{0, "Err Code Zero"}, {-1, "Connection was closed."},
               {ECONNREFUSED, "Connection refused"}, {123456, "Unknown error 123456"}};
  for (auto &c : cases) {
    ch.err = c.err;
    EXPECT_STREQ(c.text, tcp_error(&ch, e, sizeof e));
  }
  EXPECT_TRUE(tcp_wouldblock(11) && tcp_wouldblock(107) && tcp_wouldblock(115));
  EXPECT_FALSE(tcp_wouldblock(104));
  // A bare number such as "1" passes as an address too, while a port suffix or an IPv6 form does
  // not.
  for (const char *ip : {"127.0.0.1", "10.1.2.3", "1"}) EXPECT_TRUE(tcp_isip(ip)) << ip;
  for (const char *no : {"", "localhost", "127.0.0.1:80", "::1"}) EXPECT_FALSE(tcp_isip(no)) << no;
  char out[64];
  // The length 8 is given because the text holds a zero byte, which has to be shown as \0 instead
  // of ending the output.
  EXPECT_STREQ("a\\r\\nb\\tc\\0\\A", tcp_clean("a\r\nb\tc\0\x01", 8, out, sizeof out));
  EXPECT_STREQ("No SSL, plain text mode", tcp_myssl_get_protocol_name_used(nullptr));
  EXPECT_EQ(0, tcp_ssl_init(out, sizeof out));
  EXPECT_STREQ("SSL not compiled in this verison.", out);
}

TEST(ChannelTexts, Base64) {
  struct {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"user:secret", "dXNlcjpzZWNyZXQ="}};
  char out[TCP_B64_OUT];
  for (auto &c : cases) {
    // The length passed in counts the terminating zero, which is not encoded: for "foo" it is 4,
    // and the result is still "Zm9v".
    EXPECT_EQ(1, tcp_mime_encode_base64(c.in.c_str(), (int)c.in.size() + 1, out));
    EXPECT_EQ(c.out, out);
  }
  // At most 271 characters: 201 input bytes make 268.
  std::string big(300, 'x');
  tcp_mime_encode_base64(big.c_str(), (int)big.size() + 1, out);
  // 201 bytes are 67 groups of three and give 67 times 4 characters; one more group would reach
  // 272 and pass the limit.
  EXPECT_EQ(268u, strlen(out));
}

TEST(ChannelPool, BlocksAreReused) {
  int64_t before = tcp_blist_tot();
  char *a = tcp_bf_get(4000);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(before + 4000, tcp_blist_tot());
  memset(a, 'q', 4000);
  tcp_bf_free(a);
  char *b = tcp_bf_get(4000);
  // A freed block stays in the pool and is handed out again for the same size. It comes back
  // cleared, so the q's are gone, and the total does not grow a second time.
  EXPECT_EQ(a, b);
  EXPECT_EQ(0, b[0]);
  EXPECT_EQ(before + 4000, tcp_blist_tot());
  tcp_bf_free(b);
}

TEST(ChannelPoolDeathTest, UnknownBlockAborts) {
  char stack_block[16];
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program.
  EXPECT_DEATH(tcp_bf_free(stack_block), "");
}

}  // namespace
