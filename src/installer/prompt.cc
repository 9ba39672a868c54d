#include "installer/prompt.h"

#include <optional>

#include "base/quote.h"
#include "base/text.h"
#include "platform/console.h"

namespace korvel::installer {
namespace {

std::string promptText(std::string_view prompt, std::string_view def) {
  std::string line(prompt);
  if (!def.empty()) {
    line += " [";
    line += neutral(def);
    line += "]";
  }
  line += ": ";
  return line;
}

// Writes the prompt and reads one answer, trimmed; the read's error when it fails. A secret is
// typed with echo off, switched off before the prompt appears so nothing typed after it shows
// (the platform layer still moves to a new line at Enter, and writes the prompt again when the
// program comes back from a stop).
Result<std::string> promptAndRead(LineReader& in, std::string_view prompt, std::string_view def,
                                  bool secret) {
  const std::string text = promptText(prompt, def);
  std::optional<platform::EchoOff> quiet;
  if (secret) quiet.emplace(text);
  platform::writeStdout(text);
  Result<std::string> line = in.readLine();
  if (!line) return fail(line.error());
  return std::string(text::trimSpace(*line));
}

}  // namespace

LineReader stdinReader() {
  return LineReader([](std::span<char> buf) { return platform::readStdin(buf); });
}

void pause(std::string_view msg) {
  platform::writeStdout(msg);
  LineReader in = stdinReader();
  (void)in.readLine();
}

std::string ask(LineReader& in, std::string_view prompt, std::string_view def) {
  Result<std::string> answer = promptAndRead(in, prompt, def, false);
  if (!answer || answer->empty()) return std::string(def);
  return *answer;
}

Result<std::string> askRequired(LineReader& in, std::string_view prompt, std::string_view what,
                                bool secret) {
  for (;;) {
    Result<std::string> answer = promptAndRead(in, prompt, {}, secret);
    if (!answer) {
      if (in.atEnd()) return fail("no " + std::string(what) + " given: input ended");
      return fail(Error::prefixed("read " + std::string(what), answer.error()));
    }
    if (!answer->empty()) return answer;
  }
}

}  // namespace korvel::installer
