// Console questions and waits: the line reader over standard input, ask and pause.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/line_reader.h"

namespace korvel::installer {

// A new line reader over standard input. What it takes into its buffer no other reader sees.
LineReader stdinReader();

// Writes msg without a line end, then reads one line from a reader of its own and drops it.
// Returns at once when standard input has ended; never fails.
void pause(std::string_view msg);

// Writes "<prompt> [<def>]: " (or "<prompt>: " when def is empty) and reads one line. Returns the
// line trimmed of white space, or def when it is blank or the read fails.
std::string ask(LineReader& in, std::string_view prompt, std::string_view def);

// Asks until the answer is not blank. Fails when the input can give no more answers (it ended or
// could not be read); `what` names the answer in that error. With `secret`, what is typed at a
// terminal is not echoed.
Result<std::string> askRequired(LineReader& in, std::string_view prompt, std::string_view what,
                                bool secret = false);

}  // namespace korvel::installer
