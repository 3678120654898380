// Helpers of the network and child-process tests: loopback servers started
// as child processes (the scripted peer, python3's http.server, nginx),
// temporary folders and file reads. They use plain fork/execvp so that the
// fixtures do not rest on the code under test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace nettest {

inline std::string source_dir() { return VELTO_SOURCE_DIR; }
inline std::string peer_script() { return source_dir() + "/tests/common/net/peer.py"; }

// The scripted peer's body: byte i = (7 * i + 3) % 256.
inline std::string peer_body(size_t n = 5000) {
  std::string b(n, '\0');
  // 7 and 256 have no common factor, so all 256 byte values occur before the pattern repeats; at i
  // = 37 the sum 262 wraps to 6.
  for (size_t i = 0; i < n; i++) b[i] = (char)((7 * i + 3) % 256);
  return b;
}
const long long PEER_MTIME = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT

inline bool have_program(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A missing file and an empty one both return an empty string; pass ok to tell them apart.
inline std::string read_file(const std::string &path, bool *ok = nullptr) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (ok) *ok = f != nullptr;
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Equality of a file with the peer's body, without printing megabytes.
inline ::testing::AssertionResult has_body(const std::string &path, const std::string &want) {
  std::string got = read_file(path);
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  // If one text is the beginning of the other, the position shown is the length of the shorter
  // one.
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, want "
                                       << want.size() << ", first difference at " << i;
}
inline void write_file(const std::string &path, const std::string &data, int mode = 0644) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  // The mode fopen gives a new file is reduced by the umask, and an existing file keeps its own;
  // chmod sets the wanted mode in both cases.
  chmod(path.c_str(), (mode_t)mode);
}

inline bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a link that points nowhere still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

inline long long mtime_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return (long long)st.st_mtime;
}

// A temporary folder removed with everything in it at the end.
struct TempDir {
  // Stays empty when mkdtemp fails, and the destructor then removes nothing.
  std::string path;
  TempDir() {
    char t[] = "/tmp/vlnet_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  // FTW_DEPTH visits the contents before their folder, since remove() fails on a folder that is
  // not empty. FTW_PHYS does not follow links, so files outside the folder are left alone.
  ~TempDir() {
    if (!path.empty())
      nftw(path.c_str(),
           [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A free loopback port (bound and released; a server binds it next).
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. On failure the
  // function returns 0, which Server::start refuses.
  a.sin_port = 0;
  socklen_t l = sizeof a;
  int port = 0;
  if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(s, (struct sockaddr *)&a, &l) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Probes by connecting and closing at once, so the server sees one connection without a request.
inline bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((unsigned short)port);
  bool ok = connect(s, (struct sockaddr *)&a, sizeof a) == 0;
  close(s);
  return ok;
}

inline void sleep_ms(int ms) {
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// A server child process, ended in the destructor.
struct Server {
  // Positive only while there is a child to end; stop() does nothing otherwise.
  pid_t pid = -1;
  int port = 0;
  Server() = default;
  // A copy would hold the same pid, and two destructors would signal and wait for one child.
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server() { stop(); }
  // Asks with SIGTERM and polls for about 3 seconds (300 times 10 ms), then uses SIGKILL. waitpid
  // also collects the child, so no zombie stays behind.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      for (int i = 0; i < 300; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
          pid = -1;
          return;
        }
        sleep_ms(10);
      }
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      pid = -1;
    }
  }
  // Starts argv; with read_port, the child's first output line is the port.
  bool start(const std::vector<std::string> &args, bool read_port, const char *dir = nullptr) {
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server; the copy that dup2 makes
    // on descriptor 1 stays open across exec.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      if (read_port) dup2(p[1], 1);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      if (!read_port) dup2(devnull, 1);
      if (dir && chdir(dir) != 0) _exit(126);
      std::vector<char *> v;
      for (auto &a : args) v.push_back((char *)a.c_str());
      v.push_back(nullptr);
      execvp(v[0], v.data());
      // _exit skips the exit handlers and the stdio buffers inherited from the test process, which
      // would otherwise run or be written twice.
      _exit(127);
    }
    // With the parent's write end closed, the read below ends if the child dies before it prints a
    // port.
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      return false;
    }
    if (read_port) {
      char line[32] = {0};
      int n = 0;
      // Reads byte by byte up to the newline. At most 31 bytes are stored, so the zeroed array
      // always ends the text for atoi.
      while (n < (int)sizeof line - 1) {
        ssize_t r = read(p[0], line + n, 1);
        if (r <= 0 || line[n] == '\n') break;
        n++;
      }
      port = atoi(line);
    }
    close(p[0]);
    // Reached with 0 when the child printed no number or the caller set no port. The child, if
    // still running, is left for stop().
    if (port <= 0) return false;
    // A started process may not be listening yet, so this retries for about 5 seconds before
    // giving up.
    for (int i = 0; i < 500; i++) {
      if (port_open(port)) return true;
      sleep_ms(10);
    }
    return false;
  }
};

inline bool start_peer(Server &s) {
  return s.start({"python3", peer_script(), "--lifetime", "120"}, true);
}

inline bool start_http_server(Server &s, const std::string &root) {
  // The port has to be chosen before start(), which waits on it when nothing is read from the
  // child.
  s.port = free_port();
  return s.start({"python3", "-m", "http.server", std::to_string(s.port), "--bind", "127.0.0.1",
                  "--directory", root},
                 false);
}

// nginx as a strict peer, one process in the foreground, all state in dir.
inline bool start_nginx(Server &s, const std::string &dir, const std::string &root) {
  s.port = free_port();
  std::string conf = dir + "/nginx.conf";
  // The temporary paths in the configuration below point to this folder, so nginx needs no write
  // access to its system folders.
  mkdir((dir + "/t").c_str(), 0755);
  std::string text =
      "daemon off; master_process off; pid " + dir + "/nginx.pid; error_log stderr;\n"
      "events {}\n"
      "http { access_log off;\n"
      " client_body_temp_path " + dir + "/t; proxy_temp_path " + dir + "/t;\n"
      " fastcgi_temp_path " + dir + "/t; uwsgi_temp_path " + dir + "/t;\n"
      " scgi_temp_path " + dir + "/t;\n"
      " server { listen 127.0.0.1:" + std::to_string(s.port) + "; root " + root + "; } }\n";
  write_file(conf, text);
  // /usr/sbin is often not in the PATH of an ordinary user, so the full path is tried first.
  const char *bin = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  // -e sends errors to stderr from the start; without it nginx would first open its built-in log
  // path, before reading the configuration.
  return s.start({bin, "-e", "stderr", "-p", dir, "-c", conf}, false);
}

inline std::string url_of(const Server &s, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

inline std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string o;
  // unsigned char matters: with a signed char a byte from 0x80 up would give a negative index into
  // d. The byte 0xa5 gives "a5".
  for (unsigned char c : bytes) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

}  // namespace nettest
