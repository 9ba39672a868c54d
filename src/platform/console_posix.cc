#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/signals_posix.h"
#include "platform/syserror.h"

namespace korvel::platform {
namespace {

void writeAll(int fd, std::string_view text) {
  // Output nobody reads (a closed pipe) is a failed write to ignore, not a reason to die.
  static const bool ignoringSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoringSigpipe;
  writeFully(fd, text);
}

// What the handlers need; plain data, all set before the handlers go in.
struct termios savedTermios;
struct termios quietTermios;
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
SignalHandoff handoff;
char redrawText[512];  // the prompt to write again after a stop
std::size_t redrawLength = 0;

void restoreAndReraise(int sig) {
  ::tcsetattr(0, TCSANOW, &savedTermios);
  handoff.passOn(sig);
}

// A stop puts the terminal back first: the shell gets it with echo on.
void onStop(int sig) {
  const int savedErrno = errno;
  restoreAndReraise(sig);
  errno = savedErrno;
}

// Back from a stop: the shell has set the terminal up for itself, so echo goes off again and the
// prompt, which the shell's lines have pushed away, is written again.
void onContinue(int) {
  const int savedErrno = errno;
  handoff.reinstall(SIGTSTP);
  ::tcsetattr(0, TCSANOW, &quietTermios);
  if (redrawLength > 0) (void)!::write(1, redrawText, redrawLength);
  errno = savedErrno;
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

bool stderrIsTerminal() { return ::isatty(2) == 1; }

EchoOff::EchoOff(std::string_view prompt) {
  if (!stdinIsTerminal() || ::tcgetattr(0, &savedTermios) != 0) return;
  redrawLength = std::min(prompt.size(), sizeof redrawText);
  // Not memcpy: an empty prompt's data() may be null.
  std::copy_n(prompt.data(), redrawLength, redrawText);
  quietTermios = savedTermios;
  quietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quietTermios.c_lflag |= ECHONL;  // the Enter that ends the line still moves to a new line
  // A signal that the process was started to ignore stays ignored, at this prompt as at all.
  for (int sig : kEnding) handoff.install(sig, restoreAndReraise);
  handoff.install(SIGTSTP, onStop);
  handoff.install(SIGCONT, onContinue);
  // TCSANOW, not TCSAFLUSH: answers typed or pasted ahead of this prompt are input to keep.
  active_ = ::tcsetattr(0, TCSANOW, &quietTermios) == 0;
  if (!active_) putBackHandlers();
}

void EchoOff::putBackHandlers() { handoff.restoreAll(); }

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(0, TCSANOW, &savedTermios);
  putBackHandlers();
}

}  // namespace korvel::platform
