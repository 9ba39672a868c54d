// What both HTTP clients decide alike, as pure functions over bytes (no I/O, no OS calls): the
// status line, which replies are redirects, the limits of a response, and the gzip decoding of
// bodies. Each entry point takes arbitrary bytes and never fails by crashing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvel::platform::http {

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

// The cause when the connection ends before the body's framing says the body ends: "transfer
// closed with 5 bytes remaining to read" (a Content-Length body), "transfer closed with
// outstanding read data remaining" (a chunked one).
std::string bodyCutShort(std::uint64_t remaining);
std::string chunkedBodyCutShort();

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

// The head of a response: its status line and header fields, as the server sent them.
struct ResponseHead {
  StatusLine status;
  int minorVersion = 1;                                     // HTTP/1.x
  std::vector<std::pair<std::string, std::string>> fields;  // names and trimmed values, in order

  // The first field of that name (matched without regard to letter case), or nothing.
  std::optional<std::string_view> field(std::string_view name) const;
};

// The length of the head at the start of buf, up to and including the empty line that ends it
// (lines end in CRLF or a bare LF); nothing while buf holds no complete head yet.
std::optional<std::size_t> headLength(std::string_view buf);

// Parses a complete head as headLength() delimits it. Fails on a malformed status line
// ("malformed HTTP status line \"...\"") or header line ("malformed header line \"...\"").
Result<ResponseHead> parseResponseHead(std::string_view head);

// How the body of a response to a GET is delimited.
struct Framing {
  enum class Kind { None, Length, Chunked, UntilClose };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // for Kind::Length
  bool keepAlive = false;    // the connection may carry another exchange after the body
};

// From the status (1xx, 204 and 304 have no body) and the Transfer-Encoding, Content-Length and
// Connection fields. Fails on a Content-Length that is not a number (or two that differ) and on
// a transfer coding other than chunked.
Result<Framing> bodyFraming(const ResponseHead& head);

// Streaming decoder of the chunked transfer coding (RFC 9112 section 7.1): chunk sizes in hex
// with optional extensions, data, CRLF; a last chunk of size 0; trailer fields, which are
// dropped; the empty line. Lines may also end in a bare LF.
class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };
  // Decodes from `in` into `out`; consumes nothing more once done(). Progress is guaranteed while
  // both are non-empty and the body is not done. Fails on malformed framing.
  Result<Step> decode(std::string_view in, std::span<char> out);
  // The last chunk and the trailer have been read.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF, Trailer, Done };
  void sizeEnded();
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
  bool lineEmpty_ = true;  // in Trailer: no byte of this line yet
  std::optional<Error> failure_;
};

// Streaming decoder of a gzip body (RFC 1952). A body may hold several members, one after the
// other; its content is their concatenation. The body must end at the end of a member: an empty
// body is empty content, a body cut short inside a member fails in finish().
//
//   GzipDecoder gz;
//   while (input remains) {
//     auto step = gz.decode(input, out);   // takes step->consumed bytes of input,
//     ...                                   // wrote step->produced bytes into out
//   }
//   Status end = gz.finish();               // at the end of the body
class GzipDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from `in` into `out`. Progress is guaranteed while both are non-empty: either some
  // input is consumed or some output produced. Fails on data that is not gzip or is corrupt;
  // after a failure every later call fails the same way.
  Result<Step> decode(std::string_view in, std::span<char> out);

  // The body has ended. Fails ("gzip: unexpected EOF") when it ended inside a member, or inside
  // output that decode() has not handed out yet (call decode() until it produces nothing first).
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvel::platform::http
