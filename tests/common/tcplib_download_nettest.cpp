// HTTP/1.0 download against peers on loopback: the scripted peer (every
// way a server can go wrong), python3's http.server and nginx.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "net_fixture.h"
#include "tcplib.h"

using namespace nettest;

namespace {

// Stands for an earlier download. Tests write it to the destination first, so a failed transfer
// that touches the existing copy shows up as a difference.
const std::string OLD = "old copy\n";

// GoogleTest builds a new fixture for each test, so peer, directory and result fields start fresh.
// Time-outs, size cap and exit flag live in the library and outlast a test, which is why SetUp
// sets all three again. A test may therefore alter them without putting them back for the next
// Download test.
class Download : public ::testing::Test {
 protected:
  Server peer;
  TempDir dir;
  std::string dest;
  char err[TCP_ERRTEXT];
  // -1 is neither of the two answers the tests expect (0 and 1), so a call that leaves the flag
  // alone is noticed.
  int changed = -1;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works without its
    // directory or peer.
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(start_peer(peer)) << "python3 peer did not start";
    // Short time-outs: a broken transfer must fail in about a second.
    tcp_download_timeouts(2000, 1000, 2000, 20000);
    // SizeCap lowers this limit to 1000 and does not restore it.
    tcp_download_max_size(TCP_DL_MAX_SIZE);
    tcp_set_exit(0);
    dest = dir / "dl";
  }

  // Clears changed and err first, so what a test reads afterwards comes from this call and not
  // from the one before it in a table loop. No proxy and no progress callback are passed; tests
  // needing either call the library directly.
  int get(const std::string &path, time_t since = 0, const char *user = nullptr,
          const char *pw = nullptr) {
    changed = -1;
    memset(err, 0, sizeof err);
    return tcp_download_file_do(url_of(peer, path).c_str(), nullptr, dest.c_str(), since,
                                &changed, err, 1, nullptr, nullptr, user, pw);
  }
};

// Only whether body is null matters: the text "BODY" is a marker, and the comparison is made
// against peer_body().
struct ModeCase {
  const char *mode;
  int result;
  int changed;
  const char *body;  // "BODY" = the peer's body, nullptr = destination unchanged
  const char *err;   // start of the error text on failure
};

// The path picks the peer's behaviour. A result of 1 does not by itself mean a new file: /nm
// succeeds with changed 0 and the old copy in place. The failing rows report changed as 1, so the
// result has to be looked at before the flag.
TEST_F(Download, PeerModes) {
  // The message contains the destination path, so it is built at run time. The table keeps only
  // its c_str() pointer, so the string has to outlive cases.
  const std::string errlen = "Error downloading " + dest + " 99/100\n";
  const ModeCase cases[] = {
      {"/ok", 1, 1, "BODY", nullptr},
      {"/nocl", 1, 1, "BODY", nullptr},
      {"/lower", 1, 1, "BODY", nullptr},
      {"/longhdr", 1, 1, "BODY", nullptr},
      {"/keepopen", 1, 1, "BODY", nullptr},
      {"/nm", 1, 0, nullptr, nullptr},
      {"/404", 0, 1, nullptr, "404 File not found"},
      {"/short", 0, 1, nullptr, errlen.c_str()},
      {"/close", 0, 1, nullptr, "Connection closed"},
      {"/nostatus", 0, 1, nullptr, "Connection closed"},
      {"/reset", 0, 1, nullptr, "Connection closed"},
      {"/trickle", 0, 1, nullptr, "Connection closed"},
  };
  for (const ModeCase &c : cases) {
    SCOPED_TRACE(c.mode);
    write_file(dest, OLD);
    // A null time array stamps the file with the present moment, so the PEER_MTIME check below
    // passes only when the download itself set the time.
    utimensat(AT_FDCWD, dest.c_str(), nullptr, 0);
    EXPECT_EQ(c.result, get(c.mode)) << err;
    EXPECT_EQ(c.changed, changed);
    if (c.body) {
      EXPECT_TRUE(has_body(dest, peer_body()));
      EXPECT_EQ(PEER_MTIME, mtime_of(dest));
      EXPECT_FALSE(exists(dest + "_tmp"));
    } else {
      EXPECT_EQ(OLD, read_file(dest));
    }
    if (c.err) {
      EXPECT_EQ(0, strncmp(err, c.err, strlen(c.err))) << err;
    }
  }
}

// An answer of "not modified" counts as success but leaves a file under the temporary name, unlike
// a completed transfer, after which PeerModes expects none.
TEST_F(Download, NotModifiedLeavesEmptyTemporaryFile) {
  write_file(dest, OLD);
  EXPECT_EQ(1, get("/nm", 1704164645));
  EXPECT_EQ(0, changed);
  EXPECT_EQ(OLD, read_file(dest));
  // An empty string alone would not prove that the file exists, so the flag is checked as well.
  bool ok = false;
  EXPECT_EQ("", read_file(dest + "_tmp", &ok));
  EXPECT_TRUE(ok);
}

// The response is a std::string because one row holds a NUL byte, at which a C string would end.
// For body, "" and nullptr differ: the first expects an empty file, the second the old copy.
struct RawCase {
  const char *name;
  std::string response;
  int result;
  const char *body;  // expected file, nullptr = unchanged
  const char *err;
};

TEST_F(Download, RawResponses) {
  using namespace std::string_literals;
  // Without a Content-Length the end of the connection ends the body, so "xyz" is complete. With
  // one, only that many bytes are kept: length 3 and "abcdef" store "abc". Incomplete headers and
  // malformed status lines give "Connection closed", while an unusable length has a message of its
  // own. The s suffix on the NUL row makes a std::string of the full literal; without it the
  // response would stop at the NUL.
  const RawCase cases[] = {
      {"http/1.1 peer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1, "abc", nullptr},
      {"status without reason", "HTTP/1.0 200\r\n\r\nxyz", 1, "xyz", nullptr},
      {"empty body, complete headers", "HTTP/1.0 200 OK\r\n\r\n", 1, "", nullptr},
      {"zero length", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 1, "", nullptr},
      {"LF line ends", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", 1, "hi", nullptr},
      {"name case and blanks", "HTTP/1.0 200 OK\r\nCONTENT-LENGTH:\t3 \r\n\r\nabcdef", 1, "abc",
       nullptr},
      {"blank before the colon", "HTTP/1.0 200 OK\r\nContent-Length : 2\r\n\r\nabc", 1, "ab",
       nullptr},
      {"later HTTP line is a header", "HTTP/1.0 200 OK\r\nHTTP/1.0 404 No\r\n\r\nabc", 1, "abc",
       nullptr},
      {"unreadable date", "HTTP/1.0 200 OK\r\nLast-Modified: yesterday\r\n\r\nabc", 1, "abc",
       nullptr},
      {"no closing empty line", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", 0, nullptr,
       "Connection closed"},
      {"304 without closing line", "HTTP/1.0 304 NM\r\n", 0, nullptr, "Connection closed"},
      {"nothing at all", "", 0, nullptr, "Connection closed"},
      {"short status line", "HTTP/1.0 20\r\n\r\nabc", 0, nullptr, "Connection closed"},
      {"bare HTTP", "HTTP\r\n\r\nabc", 0, nullptr, "Connection closed"},
      {"letters in the code", "HTTP/1.0 2x0 OK\r\n\r\nabc", 0, nullptr, "Connection closed"},
      {"server error", "HTTP/1.0 500 Internal Error\r\n\r\n", 0, nullptr, "500 Internal Error"},
      {"garbage length", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nabc", 0, nullptr,
       "tcp: bad Content-Length"},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\nabc", 0, nullptr,
       "tcp: bad Content-Length"},
      {"length with trailing garbage", "HTTP/1.0 200 OK\r\nContent-Length: 3x\r\n\r\nabc", 0,
       nullptr, "tcp: bad Content-Length"},
      {"NUL inside the length", "HTTP/1.0 200 OK\r\nContent-Length: 3\0 9\r\n\r\nabc"s, 0, nullptr,
       "tcp: bad Content-Length"},
      {"two different lengths",
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", 0, nullptr,
       "tcp: bad Content-Length"},
      {"length beyond 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       0, nullptr, "tcp: bad Content-Length"},
      {"body longer than the length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 1, "ab",
       nullptr},
  };
  for (const RawCase &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest, OLD);
    // The response travels as hex digits in the path, because blanks, CR and LF are refused in a
    // url, as RefusedUrls checks.
    EXPECT_EQ(c.result, get("/raw/" + hex(c.response))) << err;
    if (c.body) EXPECT_EQ(std::string(c.body), read_file(dest));
    else EXPECT_EQ(OLD, read_file(dest));
    if (c.err) {
      EXPECT_EQ(0, strncmp(err, c.err, strlen(c.err))) << err;
    }
  }
}

// What the other side must see, byte for byte; the dates by coreutils.
std::string shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // A command that cannot be started yields an empty string, which then fails the caller's
  // comparison.
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The loop after this cuts the newline that date and base64 print at the end, so the text can go
  // into the middle of a header line.
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// LC_ALL=C fixes English day and month names and -u selects UTC, as HTTP dates require. For
// example, 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string gnu_date(long long t) {
  return shell("LC_ALL=C date -u -d @" + std::to_string(t) + " '+%a, %d %b %Y %H:%M:%S GMT'");
}

// The peer's /echo sends the request back as the body, so the downloaded file is the request
// itself. Comparing it whole also pins the order of the headers, and that If-Modified-Since is
// sent even for time 0.
TEST_F(Download, RequestIsExact) {
  const std::string host = "127.0.0.1:" + std::to_string(peer.port);
  struct {
    long long since;
    const char *user, *pw;
  } cases[] = {{0, nullptr, nullptr}, {784111777, nullptr, nullptr}, {1704164645, "user", "secret"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.since);
    ASSERT_EQ(1, get("/echo", (time_t)c.since, c.user, c.pw)) << err;
    std::string want = "GET /echo HTTP/1.0\r\nHost: " + host + "\r\n";
    // printf '%s' adds no newline; one more byte in the input would change the base64 text.
    if (c.user)
      want += "Authorization: Basic " +
              shell(std::string("printf '%s' ") + c.user + ":" + c.pw + " | base64") + "\r\n";
    want += "If-Modified-Since: " + gnu_date(c.since) + "\r\n\r\n";
    EXPECT_EQ(want, read_file(dest));
  }
  // Checks the reference tool against a literal, so the expected header does not rest on the
  // base64 command alone.
  EXPECT_EQ("dXNlcjpzZWNyZXQ=", shell("printf user:secret | base64"));
}

// The scheme may be missing or in any case, the slashes after it may be missing, and an empty path
// is requested as "/". The Host header carries the port in each of these forms.
TEST_F(Download, UrlForms) {
  const std::string hp = "127.0.0.1:" + std::to_string(peer.port);
  const std::string ims = "If-Modified-Since: " + gnu_date(0) + "\r\n\r\n";
  struct {
    std::string url;
    std::string request_line;
  } cases[] = {
      {hp + "/echo", "GET /echo HTTP/1.0"},
      {"//" + hp + "/echo", "GET /echo HTTP/1.0"},
      {"HTTP://" + hp + "/echo", "GET /echo HTTP/1.0"},
      {"Http:" + hp + "/echo?a=1", "GET /echo?a=1 HTTP/1.0"},
      {"http://" + hp, "GET / HTTP/1.0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.url);
    changed = -1;
    ASSERT_EQ(1, tcp_download_file(c.url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1))
        << err;
    EXPECT_EQ(c.request_line + "\r\nHost: " + hp + "\r\n" + ims, read_file(dest));
  }
}

// Three kinds of refusal have their own text: a scheme other than http, a character or length not
// allowed in a url, and an empty host. A CR LF let through would end the request line and turn the
// rest of the url into a header.
TEST_F(Download, RefusedUrls) {
  const std::string hp = "127.0.0.1:" + std::to_string(peer.port);
  struct {
    std::string url;
    const char *err;
  } cases[] = {
      {"https://" + hp + "/ok", "tcp: unsupported url"},
      {"ftp://" + hp + "/ok", "tcp: unsupported url"},
      {"file:/etc/passwd", "tcp: unsupported url"},
      {"http://" + hp + "/o k", "tcp: bad url"},
      {"http://" + hp + "/ok\r\nX-Injected: 1", "tcp: bad url"},
      {"http://" + hp + "/ok\x01", "tcp: bad url"},
      {"http://" + hp + "/ok\x7f", "tcp: bad url"},
      {"http://" + hp + "/" + std::string(5000, 'a'), "tcp: bad url"},
      {"http:///ok", "tcp: open () failed (Host Blank)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.url);
    write_file(dest, OLD);
    EXPECT_EQ(0, tcp_download_file(c.url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1));
    EXPECT_EQ(0, strncmp(err, c.err, strlen(c.err))) << err;
    EXPECT_EQ(OLD, read_file(dest));
  }
}

// The peer plays the proxy here. The request line must carry the absolute url while Host names the
// origin server, and the connection goes to the proxy's address, so files.example need not
// resolve.
TEST_F(Download, ProxyGetsTheWholeUrl) {
  const std::string proxy = "127.0.0.1:" + std::to_string(peer.port);
  ASSERT_EQ(1, tcp_download_file("http://files.example/echo", proxy.c_str(), dest.c_str(), 0,
                                 &changed, err, 1))
      << err;
  EXPECT_EQ("GET http://files.example/echo HTTP/1.0\r\nHost: files.example\r\nIf-Modified-Since: " +
                gnu_date(0) + "\r\n\r\n",
            read_file(dest));
}

TEST_F(Download, ConnectFailure) {
  // With nobody listening on the port, loopback refuses the connection at once, so this test does
  // not wait for a time-out.
  int port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
  write_file(dest, OLD);
  EXPECT_EQ(0, tcp_download_file(url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1));
  std::string want = "tcp: open (127.0.0.1:" + std::to_string(port) +
                     ") failed (Connection refused)\n";
  EXPECT_EQ(want, err);
  EXPECT_EQ(OLD, read_file(dest));
}

TEST_F(Download, PlantedLinksAreNotFollowed) {
  // A link planted as the temporary file, and the destination itself a link.
  const std::string victim = dir / "victim", target = dir / "target";
  ASSERT_EQ(0, symlink(victim.c_str(), (dest + "_tmp").c_str()));
  write_file(target, "keep");
  ASSERT_EQ(0, symlink(target.c_str(), dest.c_str()));
  ASSERT_EQ(1, get("/ok")) << err;
  // Writing through the planted link would have created this file, so its absence shows that the
  // link was not used.
  EXPECT_FALSE(exists(victim));
  EXPECT_EQ("keep", read_file(target));
  struct stat st;
  // lstat looks at the name itself. stat would follow a remaining link and report a regular file
  // in either case.
  ASSERT_EQ(0, lstat(dest.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(has_body(dest, peer_body()));
}

TEST_F(Download, LeftoverTemporaryFileIsReplaced) {
  write_file(dest + "_tmp", "planted data that must not stay", 0666);
  // With a zero umask the mode is the one the library asks for; under the common 022 even a
  // request for 0666 would end as 0644. The umask belongs to the whole process, so it is restored
  // before an assertion can leave the test.
  mode_t old = umask(0);
  int r = get("/ok");
  umask(old);
  ASSERT_EQ(1, r) << err;
  EXPECT_TRUE(has_body(dest, peer_body()));
  struct stat st;
  ASSERT_EQ(0, stat(dest.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(Download, FailedWriteFails) {
  // A file size limit makes the writes fail as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  write_file(dest, OLD);
  // SIGXFSZ would by default kill the process; with it ignored, a write past the limit fails with
  // EFBIG, the "File too large" expected below.
  struct rlimit old, lim;
  getrlimit(RLIMIT_FSIZE, &old);
  lim = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  lim.rlim_cur = 1000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  int r = get("/nocl");
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(0, r);
  std::string want = "tcp: write (" + dest + "_tmp) failed (File too large)\n";
  EXPECT_EQ(want, err);
  EXPECT_EQ(OLD, read_file(dest));
}

TEST_F(Download, SizeCap) {
  tcp_download_max_size(1000);
  for (const char *mode : {"/ok", "/nocl"}) {
    SCOPED_TRACE(mode);
    write_file(dest, OLD);
    EXPECT_EQ(0, get(mode));
    // Only the first 18 characters, up to and including the bracket, are compared; the rest of the
    // message is left open.
    EXPECT_EQ(0, strncmp(err, "tcp: download of (", 18)) << err;
    EXPECT_EQ(OLD, read_file(dest));
  }
}

// Only the fourth value differs from SetUp, 1500 in place of 20000. At one byte per 100 ms, about
// 15 bytes arrive before the transfer is ended.
TEST_F(Download, OverallDeadline) {
  // One byte every 100 ms never trips the piece time-out; the deadline ends it.
  tcp_download_timeouts(2000, 1000, 2000, 1500);
  write_file(dest, OLD);
  EXPECT_EQ(0, get("/drip"));
  EXPECT_STREQ("Connection closed", err);
  EXPECT_EQ(OLD, read_file(dest));
}

// Passed to progress_cb through its void pointer: the counters record what the library reported,
// while answer and stop_at steer the callback. The default stop_at of -1 turns the shutdown off.
struct Progress {
  int calls = 0;
  int64_t last = 0, expected = 0;
  int answer = 1;
  int stop_at = -1;
};

int progress_cb(void *d, int64_t sofar, int64_t expected) {
  Progress *p = (Progress *)d;
  p->calls++;
  p->last = sofar;
  p->expected = expected;
  // The callback still returns answer, which stays 1 in the shutdown case, so it is the exit flag
  // and not a cancel that ends that transfer.
  if (p->stop_at >= 0 && p->calls >= p->stop_at) tcp_set_exit(1);
  return p->answer;
}

// Three downloads of the same 5000 byte body: one runs through, one is cancelled by a callback
// answering 0, and one meets the exit flag raised on the first call. The error text tells the last
// two apart.
TEST_F(Download, ProgressCancelAndShutdown) {
  const std::string url = url_of(peer, "/ok");
  Progress p;
  ASSERT_EQ(1, tcp_download_file_do(url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1,
                                    progress_cb, &p, nullptr, nullptr));
  EXPECT_GE(p.calls, 1);
  EXPECT_EQ(5000, p.last);
  EXPECT_EQ(5000, p.expected);

  // The first run put the peer's body here, so the old text is written again before the runs that
  // must not replace it.
  write_file(dest, OLD);
  Progress cancel;
  cancel.answer = 0;
  EXPECT_EQ(0, tcp_download_file_do(url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1,
                                    progress_cb, &cancel, nullptr, nullptr));
  EXPECT_STREQ("Canceled", err);
  EXPECT_EQ(OLD, read_file(dest));

  Progress stop;
  stop.stop_at = 1;
  EXPECT_EQ(0, tcp_download_file_do(url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1,
                                    progress_cb, &stop, nullptr, nullptr));
  EXPECT_STREQ("Server shutting down", err);
  EXPECT_EQ(OLD, read_file(dest));
  // The DownloadServers tests have no SetUp to clear the flag, so it must not stay raised.
  tcp_set_exit(0);
}

// ---- real servers -----------------------------------------------------------

// A 3 MB database with a fixed modification time, served from root.
std::string make_served_tree(const TempDir &d) {
  std::string root = d / "www";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/files").c_str(), 0755);
  mkdir((root + "/files/latest").c_str(), 0755);
  std::string f = root + "/files/latest/400.vps";
  std::string data(3 * 1024 * 1024, '\0');
  // The multiplication spreads the position over the byte values, so a lost, repeated or misplaced
  // piece is likely to show in the comparison. Byte 0 is 0 and byte 1 is 2654435761 >> 13 =
  // 324027, of which the low eight bits, 187, are kept.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)((i * 2654435761u) >> 13);
  write_file(f, data);
  // Whole seconds, because HTTP dates carry no fraction and the copy's time is compared exactly.
  struct timespec ts[2] = {{1704164645, 0}, {1704164645, 0}};
  utimensat(AT_FDCWD, f.c_str(), ts, 0);
  return root;
}

// Runs the same four requests against a real server: a full download, one with the copy's own
// time, one with a time a second older, and one for a file that does not exist. An ASSERT here
// ends only this function, not the calling test.
void check_twice(const Server &srv, const std::string &root, const std::string &dest) {
  const std::string url = url_of(srv, "/files/latest/400.vps");
  char err[TCP_ERRTEXT];
  int changed = -1;
  mode_t old = umask(0);
  ASSERT_EQ(1, tcp_download_file(url.c_str(), nullptr, dest.c_str(), 0, &changed, err, 1)) << err;
  umask(old);
  EXPECT_EQ(1, changed);
  EXPECT_TRUE(has_body(dest, read_file(root + "/files/latest/400.vps")));
  EXPECT_EQ(1704164645, mtime_of(dest));
  struct stat st;
  ASSERT_EQ(0, stat(dest.c_str(), &st));
  // 0133 covers execute for everyone and write for group and others. 0644 passes, while 0666 would
  // leave 0022.
  EXPECT_EQ(0u, st.st_mode & 0133);

  // Second run with the copy's own time: not modified, copy untouched.
  ASSERT_EQ(1, tcp_download_file(url.c_str(), nullptr, dest.c_str(), (time_t)mtime_of(dest),
                                 &changed, err, 1))
      << err;
  EXPECT_EQ(0, changed);
  EXPECT_TRUE(has_body(dest, read_file(root + "/files/latest/400.vps")));

  // An earlier time gets the file again.
  ASSERT_EQ(1, tcp_download_file(url.c_str(), nullptr, dest.c_str(), 1704164644, &changed, err, 1))
      << err;
  EXPECT_EQ(1, changed);

  write_file(dest, OLD);
  EXPECT_EQ(0, tcp_download_file(url_of(srv, "/files/latest/none").c_str(), nullptr, dest.c_str(),
                                 0, &changed, err, 1));
  EXPECT_EQ(0, strncmp(err, "404", 3)) << err;
  EXPECT_EQ(OLD, read_file(dest));
}

TEST(DownloadServers, PythonHttpServer) {
  // These tests do not use the fixture, so without this call they would run with the short
  // time-outs an earlier Download test left behind.
  tcp_download_timeouts(10000, 10000, 10000, 60000);
  TempDir d;
  std::string root = make_served_tree(d);
  // Locals are destroyed in reverse order, so srv goes before d, the directory it serves from.
  Server srv;
  ASSERT_TRUE(start_http_server(srv, root)) << "python3 -m http.server did not start";
  check_twice(srv, root, d / "dl");
}

TEST(DownloadServers, Nginx) {
  // /usr/sbin is tried by full path because it is often not in an ordinary user's PATH.
  if (access("/usr/sbin/nginx", X_OK) != 0 && !have_program("nginx"))
    GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
  tcp_download_timeouts(10000, 10000, 10000, 60000);
  TempDir d;
  std::string root = make_served_tree(d);
  Server srv;
  ASSERT_TRUE(start_nginx(srv, d.path, root)) << "nginx did not start";
  check_twice(srv, root, d / "dl");
}

}  // namespace
