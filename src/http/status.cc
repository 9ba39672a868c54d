/*
 * Formats the error causes the client reports, and classifies and parses status lines; each
 * function stands alone and none keeps state.
 */
#include "http/status.h"

namespace korvel::http {

std::string headersTooLong() {
  return "response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes";
}

std::string timeoutAfter(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  // Whole seconds print as seconds, anything else in milliseconds: 10000 gives "timeout after 10s"
  // and 1500 gives "timeout after 1500ms".
  return "timeout after " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
}

std::string bodyTimeoutAfter(std::chrono::milliseconds limit) {
  return timeoutAfter(limit) + " while reading the body";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

std::optional<StatusLine> parseStatusLine(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 6 || !line.starts_with("HTTP/") || !digit(line[5])) return std::nullopt;
  line.remove_prefix(6);
  // The minor version is optional, so both "HTTP/1.1 200" and "HTTP/2 200" reach the space check.
  if (line.size() >= 2 && line[0] == '.' && digit(line[1])) line.remove_prefix(2);
  if (line.empty() || line[0] != ' ') return std::nullopt;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2])) return std::nullopt;
  // A fourth character must be a space, which refuses "2000" or "200x" as a code.
  if (line.size() > 3 && line[3] != ' ') return std::nullopt;
  StatusLine s;
  // For "404 Gone" this gives 4*100 + 0*10 + 4 = 404, and the text keeps "404 Gone" byte for byte.
  s.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  s.text = std::string(line);
  return s;
}

}  // namespace korvel::http
