// The console: standard input, output and error.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace korvel::platform {

// Reads bytes from standard input (UTF-8); 0 means end of input.
Result<std::size_t> readStdin(std::span<char> buf);

// Write failures are ignored: nothing useful can be done about them.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

bool stdinIsTerminal();
// Standard error is a terminal (on Windows, a console): where a tool may redraw a progress line in
// place, which a log or a pipe should not get.
bool stderrIsTerminal();

// While alive, characters typed at the terminal are not echoed. Does nothing when standard input
// is not a terminal. Echo comes back on destruction and when the process is interrupted (Ctrl-C)
// or stopped (Ctrl-Z); after a stop it goes off again and `prompt` is written again. Signals the
// process was started to ignore stay ignored.
class EchoOff {
 public:
  explicit EchoOff(std::string_view prompt = {});
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void putBackHandlers();
  bool active_ = false;
};

}  // namespace korvel::platform
