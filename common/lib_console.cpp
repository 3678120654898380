// Raw terminal input that never leaves the terminal without echo, and
// detaching from the terminal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "lib.h"

namespace {

// The state the signal handlers need: only plain data, set before the
// handlers are installed.
struct termios g_saved;
struct termios g_raw;
volatile sig_atomic_t g_rearm = 0;  // a handler restored the terminal and returned

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
const int kCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_old[kCount];
bool g_installed[kCount];

int slot_of(int sig) {
  for (int i = 0; i < kCount; i++)
    if (kSignals[i] == sig) return i;
  return -1;
}

void on_signal(int sig) {
  int saved_errno = errno;
  if (sig == SIGCONT) {
    // Back from a stop: the raw settings again, and the stop handler.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
    int t = slot_of(SIGTSTP);
    if (g_installed[t]) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTSTP, &sa, nullptr);
    }
    errno = saved_errno;
    return;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  int i = slot_of(sig);
  if (sig == SIGTSTP && g_old[i].sa_handler == SIG_DFL) {
    signal(SIGTSTP, SIG_DFL);  // the SIGCONT handler installs ours again
  } else {
    sigaction(sig, &g_old[i], nullptr);
    g_rearm = 1;
  }
  // Pending until this handler returns, then handled as the program asked.
  raise(sig);
  errno = saved_errno;
}

void install(void) {
  for (int i = 0; i < kCount; i++) {
    g_installed[i] = false;
    if (sigaction(kSignals[i], nullptr, &g_old[i]) != 0) continue;
    if (g_old[i].sa_handler == SIG_IGN && !(g_old[i].sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read interrupted by a signal whose handler returned
    // comes back, so the raw settings can be applied again.
    if (sigaction(kSignals[i], &sa, nullptr) == 0) g_installed[i] = true;
  }
}

void uninstall(void) {
  for (int i = 0; i < kCount; i++)
    if (g_installed[i]) sigaction(kSignals[i], &g_old[i], nullptr);
}

// Raw mode for the duration of one read: false when standard input is not
// a terminal.
bool raw_begin(int echo) {
  struct termios t;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return false;
  g_saved = t;
  g_raw = t;
  g_raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  if (echo) g_raw.c_lflag |= ECHO;
  g_raw.c_cc[VMIN] = 1;
  g_raw.c_cc[VTIME] = 1;
  g_rearm = 0;
  install();
  if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw) != 0) {
    uninstall();
    return false;
  }
  return true;
}

void raw_end(void) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  uninstall();
}

// One byte in raw mode: 0..255, or -1 at end of input or on error.
int raw_key(void) {
  for (;;) {
    unsigned char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r == 1) return c;
    if (r == 0) return -1;
    if (errno != EINTR) return -1;
    if (g_rearm) {
      // The program's own handler ran and returned: wait on in raw mode.
      g_rearm = 0;
      uninstall();
      install();
      tcsetattr(STDIN_FILENO, TCSANOW, &g_raw);
    }
  }
}

void echo_out(const char *s, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

}  // namespace

int do_getch(int echo) {
  if (!raw_begin(echo)) return -1;
  int c = raw_key();
  raw_end();
  return c;
}

// The whole line is read in one raw session, so keys typed ahead between two
// reads are never echoed by the terminal itself.
int read_line(char *buffer, int size, int hide) {
  if (!buffer || size < 1) return -1;
  buffer[0] = 0;
  if (!raw_begin(0)) return -1;
  int n = 0;
  for (;;) {
    int c = raw_key();
    if (c < 0) break;
    if (c == 3) {
      raw_end();
      buffer[n] = 0;
      raise(SIGINT);
      return -1;
    }
    if (c == '\r' || c == '\n') {
      echo_out("\n", 1);
      raw_end();
      buffer[n] = 0;
      return n;
    }
    if (c == 8 || c == 127) {
      if (n > 0) {
        n--;
        echo_out("\b \b", 3);
      }
      continue;
    }
    if (c == 224) {
      if (raw_key() < 0) break;
      continue;
    }
    if (c >= 32 && c < 127 && n < size - 1) {
      buffer[n++] = (char)c;
      char e = hide ? '*' : (char)c;
      echo_out(&e, 1);
    }
  }
  raw_end();
  buffer[n] = 0;
  return -1;
}

int lib_detach(void) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  if (setsid() < 0) return -1;
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return -1;
  for (int i = 0; i < 3; i++)
    if (fd != i) dup2(fd, i);
  if (fd > 2) close(fd);
  return 0;
}
