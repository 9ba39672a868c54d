// What the client decides about a response head by itself, as pure functions over bytes: the
// status line as it reaches callers, which replies are redirects, and the wording of the causes
// that the client puts into its errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::http {

// Redirects followed per request; the next one fails with "stopped after 10 redirects".
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

// Bound on the header section of one response (status line and header lines with their line
// ends): 100 KiB, libcurl's bound on one header (CURL_MAX_HTTP_HEADER). A response whose headers
// run longer fails with the cause below, whatever the timing.
inline constexpr std::size_t kMaxHeaderBytes = 100 * 1024;
std::string headersTooLong();  // "response headers exceed 102400 bytes"

// The cause when a client's time limit runs out before a response: "timeout after 10s", and
// while its body is read: "timeout after 10s while reading the body".
std::string timeoutAfter(std::chrono::milliseconds limit);
std::string bodyTimeoutAfter(std::chrono::milliseconds limit);

// The replies followed as redirects when they carry a Location header: 301, 302, 303, 307, 308.
// Every other status (300 and 305 too) is a final response.
bool isRedirect(int status);

// Interim replies (1xx other than 101) come before the final response and are skipped.
bool isInterim(int status);

struct StatusLine {
  int code = 0;      // the three-digit status code
  std::string text;  // the line after the protocol version and its spaces: "404 Gone Fishing",
                     // "404" when there is no reason phrase; bytes exactly as sent
};

// Parses a status line without its line end: "HTTP/" digit ["." digit], one or more spaces, three
// digits, then the end or a space and any reason phrase. Nothing for anything else.
std::optional<StatusLine> parseStatusLine(std::string_view line);

}  // namespace korvel::http
