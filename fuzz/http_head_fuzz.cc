// The status line of a response, which the HTTP client reads itself (libcurl
// frames the rest). Input: a byte (unused, kept so that older inputs still
// replay), then the bytes of a response; its first line is the status line.
// Property: parseStatusLine accepts exactly "HTTP/" digit ["." digit], spaces,
// three digits, then the end or a space and anything; the code is those digits
// and the text is the line from them on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/status.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;
namespace http = korvel::http;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the text of a valid status line starts, by the grammar; nothing for an
// invalid one.
std::optional<std::size_t> statusTextStart(std::string_view line) {
  if (!line.starts_with("HTTP/") || line.size() < 6 || !isDigit(line[5]))
    return std::nullopt;
  std::size_t i = 6;
  if (i + 1 < line.size() && line[i] == '.' && isDigit(line[i + 1]))
    i += 2;
  const std::size_t spaces = i;
  while (i < line.size() && line[i] == ' ')
    ++i;
  if (i == spaces)
    return std::nullopt;
  if (i + 3 > line.size() || !isDigit(line[i]) || !isDigit(line[i + 1]) ||
      !isDigit(line[i + 2]))
    return std::nullopt;
  if (i + 3 < line.size() && line[i + 3] != ' ')
    return std::nullopt;
  return i;
}

void checkStatusLine(std::string_view line) {
  const std::optional<http::StatusLine> got = http::parseStatusLine(line);
  const std::optional<std::size_t> start = statusTextStart(line);
  check(got.has_value() == start.has_value(),
        "status lines as the grammar has them",
        [&] { return std::string(printable(line)); });
  if (!got)
    return;
  const std::string_view text = line.substr(*start);
  check(got->text == text, "the status text is the rest of the line", [&] {
    return std::string(printable(line) + "\n-> " + printable(got->text));
  });
  check(got->code ==
            (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'),
        "the status code is the three digits",
        [&] { return std::string(printable(line)); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1,
                               size - 1);
  checkStatusLine(bytes.substr(0, bytes.find('\n')));
  return 0;
}
