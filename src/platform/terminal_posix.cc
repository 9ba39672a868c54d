#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/env.h"
#include "platform/terminal.h"

namespace korvel::platform {
namespace {

constexpr char kEraseLine[] = "\r\x1b[2K";
// Signals that end the process, then the three that stop, continue and resize it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};
constexpr int kEnding = 4;
constexpr int kCount = static_cast<int>(std::size(kSignals));
constexpr int kStop = 4;

// Read by the signal handlers, so plain data, all set before the handlers go in.
struct sigaction previous[kCount];
bool handled[kCount];
bool clearTaskbar = false;
bool echoChanged = false;  // standard input is the terminal and its echo was turned off
struct termios savedTermios;
struct termios quietTermios;
std::atomic<bool> resizedFlag{false};
std::atomic<bool> continuedFlag{false};

void writeRaw(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The screen and the terminal as they were before the live line.
void putBack() {
  writeRaw(kEraseLine);
  if (clearTaskbar) writeRaw(kTaskbarClear);
  if (echoChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
}

void onStop(int);

void installStop() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
}

// Puts the disposition that was there before back and raises the signal again. The signal is
// blocked while the handler runs, so the earlier disposition (EchoOff's handler, the default that
// ends or stops the process) takes it as soon as the handler returns.
void passOn(int sig) {
  for (int i = 0; i < kCount; ++i) {
    if (kSignals[i] == sig && handled[i]) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
}

void onEnd(int sig) {
  const int savedErrno = errno;
  putBack();
  passOn(sig);
  for (int i = 0; i < kCount; ++i) {
    if (kSignals[i] == sig) handled[i] = false;
  }
  errno = savedErrno;
}

// A stop: the process stops with the screen and terminal put back; the handler comes back with
// SIGCONT.
void onStop(int sig) {
  const int savedErrno = errno;
  putBack();
  passOn(sig);
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  if (handled[kStop]) installStop();
  if (echoChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTermios);
  continuedFlag = true;
  errno = savedErrno;
}

void onResize(int) { resizedFlag = true; }

}  // namespace

LiveTerminal::LiveTerminal() {
  if (::isatty(STDOUT_FILENO) != 1 || terminalIsDumb()) return;
  live_ = true;
  vt_ = true;
  taskbar_ = terminalShowsTaskbar();
  clearTaskbar = taskbar_;
  resizedFlag = false;
  continuedFlag = false;
  echoChanged = false;
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &savedTermios) == 0) {
    quietTermios = savedTermios;
    // Not ECHONL either: an Enter typed during a download would move the line down.
    quietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW: what is typed ahead stays input for the questions.
    echoChanged = ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTermios) == 0;
  }
  for (int i = 0; i < kCount; ++i) {
    struct sigaction sa {};
    sa.sa_handler = i < kEnding ? onEnd : i == kStop ? onStop : kSignals[i] == SIGCONT ? onContinue
                                                                                      : onResize;
    sigemptyset(&sa.sa_mask);
    if (kSignals[i] == SIGWINCH) sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    // A signal that the process was started to ignore stays ignored.
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    handled[i] = ::sigaction(kSignals[i], &sa, &previous[i]) == 0;
  }
  handlers_ = true;
}

LiveTerminal::~LiveTerminal() {
  if (!handlers_) return;
  for (int i = 0; i < kCount; ++i) {
    if (handled[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    handled[i] = false;
  }
  if (echoChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  echoChanged = false;
}

LiveTerminal::Events LiveTerminal::takeEvents() {
  Events e;
  e.resized = resizedFlag.exchange(false);
  e.continued = continuedFlag.exchange(false);
  return e;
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
