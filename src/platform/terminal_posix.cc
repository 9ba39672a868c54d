#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/env.h"
#include "platform/terminal.h"

namespace korvel::platform {
namespace {

constexpr char kEraseLine[] = "\r\x1b[2K";
constexpr int kSignals[2] = {SIGINT, SIGTERM};

// Read by the signal handler, so plain data, all set before the handler goes in.
struct sigaction previous[2];
bool handled[2];
bool clearTaskbar = false;

void writeRaw(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Erases the live line, puts the disposition that was there before back and raises the signal
// again. The signal is blocked while this runs, so the earlier disposition (EchoOff's handler, or
// the default that ends the process) takes it as soon as this returns.
void onSignal(int sig) {
  const int savedErrno = errno;
  writeRaw(kEraseLine);
  if (clearTaskbar) writeRaw(kTaskbarClear);
  for (int i = 0; i < 2; ++i) {
    if (kSignals[i] == sig && handled[i])
      ::sigaction(sig, &previous[i], nullptr), handled[i] = false;
  }
  ::raise(sig);
  errno = savedErrno;
}

}  // namespace

LiveTerminal::LiveTerminal() {
  if (::isatty(STDOUT_FILENO) != 1 || terminalIsDumb()) return;
  live_ = true;
  vt_ = true;
  taskbar_ = terminalShowsTaskbar();
  clearTaskbar = taskbar_;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 2; ++i) {
    struct sigaction old {};
    // A signal that the process was started to ignore stays ignored.
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    handled[i] = ::sigaction(kSignals[i], &sa, &previous[i]) == 0;
  }
  handlers_ = true;
}

LiveTerminal::~LiveTerminal() {
  if (!handlers_) return;
  for (int i = 0; i < 2; ++i) {
    if (handled[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    handled[i] = false;
  }
}

int LiveTerminal::columns() const {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  // A terminal that does not know its size (a serial line, a fresh pseudo-terminal): the shell's
  // COLUMNS, if it says.
  if (std::optional<std::string> cols = getEnv("COLUMNS")) {
    int n = 0;
    auto [end, ec] = std::from_chars(cols->data(), cols->data() + cols->size(), n);
    if (ec == std::errc() && end == cols->data() + cols->size() && n > 0 && n < 10000) return n;
  }
  return 80;
}

std::string LiveTerminal::eraseLine() const { return kEraseLine; }

}  // namespace korvel::platform
