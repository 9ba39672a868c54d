#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"

namespace korvel::platform {
namespace {

void writeAll(int fd, std::string_view text) {
  // Output nobody reads (a closed pipe) is a failed write to ignore, not a reason to die.
  static const bool ignoringSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoringSigpipe;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal settings to restore; read by the signal handler, so plain data.
struct termios savedTermios;
struct sigaction previous[4];
constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndReraise(int sig) {
  ::tcsetattr(0, TCSANOW, &savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Result<std::size_t> readStdin(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", "stdin", errno));
  }
}

void writeStdout(std::string_view text) { writeAll(1, text); }

void writeStderr(std::string_view text) { writeAll(2, text); }

bool stdinIsTerminal() { return ::isatty(0) == 1; }

EchoOff::EchoOff() {
  if (!stdinIsTerminal() || ::tcgetattr(0, &savedTermios) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
  struct termios quiet = savedTermios;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter that ends the line still moves to a new line
  // TCSANOW, not TCSAFLUSH: answers typed or pasted ahead of this prompt are input to keep.
  active_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
  if (!active_) {
    for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  }
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(0, TCSANOW, &savedTermios);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace korvel::platform
