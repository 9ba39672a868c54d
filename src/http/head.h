// The head of an HTTP/1.x response as the client reads it: the status line and the header fields,
// up to the empty line that ends them. A pure reader over bytes, and the one place that interprets
// them; the transfer hands it the lines that libcurl frames, a test or a fuzz target any bytes.
//
// What it decides:
// - Lines end at a line feed; the carriage return before it, and any more line ends, are dropped.
// - A line that begins with "HTTP/" starts a response: its status line is read by
//   parseStatusLine (status.h); one that does not parse leaves status 0 and the line as the text.
//   Everything read of an earlier response is dropped, so interim answers (1xx but 101) and their
//   fields count for nothing; their empty line does not end the head.
// - A line that begins with a space or a tab continues the field before it (obsolete line
//   folding): it is joined to the value with one space, as RFC 9112 section 5.2 has a client do.
//   A line without a colon is no field and is ignored.
// - Field names are case-blind; values are trimmed of spaces and tabs. Location (the last one
//   counts), Content-Encoding (gzip or not), Transfer-Encoding and Content-Length are read; two
//   Content-Length fields must say the same, and each must be digits only.
// - The head of one response, line ends included, holds at most `limit` bytes.
// Failures read "bad Content-Length \"VALUE\"" and "response headers exceed 102400 bytes" (the
// bound); after one, the reader takes nothing more and keeps that failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/status.h"

namespace korvel::http {

class HeadReader {
 public:
  explicit HeadReader(std::size_t limit = kMaxHeaderBytes) : limit_(limit) {}

  // One line of the head with its line end, as libcurl hands them over. Lines after the end of
  // the head (a chunked body's trailer fields) are taken and never looked at.
  Status line(std::string_view raw);

  // Bytes of the response from its start, in pieces of any size: lines are cut at line feeds and
  // read as line() reads them, so any cut reads as the whole. Returns how many of `bytes` belong
  // to the head: all of them until it ends, then up to its empty line; the rest is body.
  Result<std::size_t> feed(std::string_view bytes);

  // The final response's head has ended (its empty line is in).
  bool done() const { return done_; }

  // The latest response begun: status 0 until a status line that parses.
  int status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  const std::optional<std::string>& location() const { return location_; }
  // The Content-Length as sent, digits only; nothing when there was none.
  const std::optional<std::string>& contentLength() const { return contentLength_; }
  bool gzip() const { return gzip_; }
  bool chunked() const { return chunked_; }
  // Header fields of the latest response read so far, a folded one counting once.
  std::size_t fields() const { return fields_; }
  // The Location to follow: a redirect (isRedirect) whose head has ended with one.
  std::optional<std::string> redirect() const;

 private:
  void newResponse(std::string_view statusLine);
  // A whole field, unfolded; fails when it makes the response unreadable.
  Status field(const std::string& name, std::string_view value);
  Status failed(std::string why);
  std::string tooLong() const;  // headersTooLong() of status.h, for this reader's bound

  std::size_t limit_;
  int status_ = 0;
  std::string statusText_;
  std::optional<std::string> location_;
  std::optional<std::string> contentLength_;
  bool gzip_ = false;
  bool chunked_ = false;
  std::size_t fields_ = 0;
  std::string pendingName_, pendingValue_;  // the field being read, until it is known whole
  std::size_t bytes_ = 0;                   // of the latest response's head
  std::string partial_;                     // feed(): a line not yet ended
  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace korvel::http
