/*
 * Implements the HTTP/1.x response rules shared by both clients as pure functions over bytes:
 * failure-cause texts, status classification, finding and parsing the head, body framing, and two
 * streaming body decoders. A caller finds the head's end with headLength, parses that prefix with
 * parseResponseHead, then picks a decoder from the Kind that bodyFraming returns. ChunkedDecoder
 * keeps a byte-level state machine across calls, so input may be split at any byte. GzipDecoder
 * wraps one zlib inflate stream and resets it between gzip members. Both decoders keep their first
 * failure and return it from every later decode().
 */
#include "platform/http_common.h"

#include <zlib.h>

#include <algorithm>

namespace korvel::platform::http {

std::string headersTooLong() {
  return "response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes";
}

std::string timeoutAfter(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  // Whole seconds print as seconds, anything else as milliseconds: 10000 gives "10s", 1500 gives
  // "1500ms", 0 gives "0s".
  return "timeout after " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
}

std::string bodyTimeoutAfter(std::chrono::milliseconds limit) {
  return timeoutAfter(limit) + " while reading the body";
}

std::string bodyCutShort(std::uint64_t remaining) {
  return "transfer closed with " + std::to_string(remaining) + " bytes remaining to read";
}

std::string chunkedBodyCutShort() { return "transfer closed with outstanding read data remaining"; }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 101 is excluded, so it is handled like a final reply rather than skipped.
bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

std::optional<StatusLine> parseStatusLine(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // At least "HTTP/" and a major-version digit must be present.
  if (line.size() < 6 || !line.starts_with("HTTP/") || !digit(line[5])) return std::nullopt;
  line.remove_prefix(6);
  // The minor version is optional and at most one digit. For "HTTP/1.1 200 OK", removing six bytes
  // leaves ".1 200 OK", and this step leaves " 200 OK".
  if (line.size() >= 2 && line[0] == '.' && digit(line[1])) line.remove_prefix(2);
  if (line.empty() || line[0] != ' ') return std::nullopt;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2])) return std::nullopt;
  // A fourth character must be a space, so "2000" or "200OK" is rejected.
  if (line.size() > 3 && line[3] != ' ') return std::nullopt;
  StatusLine s;
  s.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // The text keeps the reason phrase as sent, e.g. "200 OK".
  s.text = std::string(line);
  return s;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  return v;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Whether a comma-separated field value lists `token` (without regard to letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Each item is trimmed of spaces and tabs, so "keep-alive, Close" lists "close"; empty items
    // such as in "a,,b" never match a non-empty token.
    if (equalFold(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string quotedText(std::string_view s) {
  std::string q(1, '"');
  // Only the first 200 bytes are quoted, which bounds the length of error messages.
  return q.append(s.substr(0, 200)).append(1, '"');
}

}  // namespace

std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (equalFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::size_t> headLength(std::string_view buf) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = buf.substr(pos, nl - pos);
    // A line holding only CR counts as an empty CRLF line. For "HTTP/1.1 200 OK\r\n\r\n" the
    // second LF is at offset 18, so 19 is returned.
    if (line.empty() || line == "\r") return nl + 1;
    pos = nl + 1;
  }
}

Result<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHead h;
  bool first = true;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    // A final line with no LF is still parsed.
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      auto status = parseStatusLine(line);
      if (!status) return fail("malformed HTTP status line " + quotedText(line));
      h.status = std::move(*status);
      // "HTTP/1.0" gives 0. A status line without a minor digit, such as "HTTP/2 200", also gives
      // 0, overriding the default of 1.
      h.minorVersion = line.size() > 7 && line[6] == '.' ? line[7] - '0' : 0;
      first = false;
      continue;
    }
    // The first empty line ends the fields; any bytes after it are ignored.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A CR inside a line (not ending it) makes the line invalid (RFC 9112 section 2.2): it
    // would otherwise reach a field value, and from there a Location or a message.
    if (colon == std::string_view::npos || colon == 0 || isSpace(line[0]) ||
        isSpace(line[colon - 1]) || line.find('\r') != std::string_view::npos) {
      return fail("malformed header line " + quotedText(line));
    }
    // Names are kept exactly as sent; only values are trimmed.
    h.fields.emplace_back(std::string(line.substr(0, colon)),
                          std::string(trim(line.substr(colon + 1))));
  }
  // Reached only when the input was empty, so no status line was seen.
  if (first) return fail("malformed HTTP status line \"\"");
  return h;
}

Result<Framing> bodyFraming(const ResponseHead& head) {
  Framing f;
  auto connection = head.field("Connection");
  // HTTP/1.1 and later keep the connection unless "close" is listed; HTTP/1.0 keeps it only when
  // "keep-alive" is listed.
  f.keepAlive = head.minorVersion >= 1 ? !(connection && hasToken(*connection, "close"))
                                       : connection && hasToken(*connection, "keep-alive");
  int code = head.status.code;
  // These statuses carry no body, so the Kind stays None while keepAlive still applies.
  if ((code >= 100 && code < 200) || code == 204 || code == 304) return f;
  if (auto te = head.field("Transfer-Encoding")) {
    // Only the whole value "chunked" is accepted; a list such as "gzip, chunked" falls through and
    // fails below.
    if (equalFold(trim(*te), "chunked")) {
      f.kind = Framing::Kind::Chunked;
      return f;
    }
    if (!equalFold(trim(*te), "identity")) {
      return fail("unsupported transfer encoding " + quotedText(*te));
    }
  }
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : head.fields) {
    if (!equalFold(k, "Content-Length")) continue;
    std::uint64_t n = 0;
    // At most 18 digits keeps n below 10^18, which fits in uint64_t. After a non-digit the loop
    // keeps running, but ok is already false.
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Repeated Content-Length fields are accepted only when every one has the same value.
    if (!ok || (length && *length != n)) return fail("bad Content-Length " + quotedText(v));
    length = n;
  }
  if (length) {
    f.kind = Framing::Kind::Length;
    f.length = *length;
    return f;
  }
  f.kind = Framing::Kind::UntilClose;
  // A body that ends at close leaves nothing on the connection to reuse.
  f.keepAlive = false;
  return f;
}

void ChunkedDecoder::sizeEnded() {
  digits_ = 0;
  // A size of 0 marks the last chunk. lineEmpty_ starts true, so an empty line right after it ends
  // the body.
  if (remaining_ == 0) {
    state_ = State::Trailer;
    lineEmpty_ = true;
  } else {
    state_ = State::Data;
  }
}

Result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::string_view in, std::span<char> out) {
  // The first failure is sticky, so framing never resumes after bad input.
  if (failure_) return fail(*failure_);
  auto bad = [&](const char* what) {
    failure_ = Error(std::string("chunked body: ") + what);
    return fail(*failure_);
  };
  Step st;
  std::size_t i = 0;
  // Stopping at Done leaves any bytes after the body unconsumed for the caller.
  while (i < in.size() && state_ != State::Done) {
    char c = in[i];
    switch (state_) {
      case State::Size: {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v >= 0) {
          // At most 15 hex digits, leading zeros included, keeps remaining_ below 16^15 with no
          // overflow.
          if (digits_ == 15) return bad("chunk size too large");
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          ++digits_;
        } else if (digits_ == 0) {
          return bad("malformed chunk size");
        } else if (c == ';' || isSpace(c)) {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          sizeEnded();
        } else {
          return bad("malformed chunk size");
        }
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\r') state_ = State::SizeLF;
        if (c == '\n') sizeEnded();
        ++i;
        break;
      case State::SizeLF:
        if (c != '\n') return bad("malformed chunk size line");
        sizeEnded();
        ++i;
        break;
      case State::Data: {
        std::size_t n = std::min<std::uint64_t>(remaining_, in.size() - i);
        n = std::min(n, out.size() - st.produced);
        // n is 0 only when the output is full: the loop guarantees one input byte, and the Data
        // state guarantees remaining_ is above 0.
        if (n == 0) {  // the output is full
          st.consumed = i;
          return st;
        }
        std::copy_n(in.data() + i, n, out.data() + st.produced);
        i += n;
        st.produced += n;
        remaining_ -= n;
        // The chunk's data must be followed by CRLF or a bare LF before the next size line.
        if (remaining_ == 0) state_ = State::DataCR;
        break;
      }
      case State::DataCR:
        if (c == '\r') {
          state_ = State::DataLF;
        } else if (c == '\n') {
          state_ = State::Size;
        } else {
          return bad("missing line end after chunk data");
        }
        ++i;
        break;
      case State::DataLF:
        if (c != '\n') return bad("missing line end after chunk data");
        state_ = State::Size;
        ++i;
        break;
      case State::Trailer:
        if (c == '\n') {
          // For "0\r\n\r\n", the first LF enters Trailer, the CR is ignored, and the second LF
          // ends the body after 5 bytes. A trailer line with content only resets lineEmpty_.
          if (lineEmpty_) state_ = State::Done;
          lineEmpty_ = true;
        } else if (c != '\r') {
          lineEmpty_ = false;
        }
        ++i;
        break;
      case State::Done:
        break;
    }
    st.consumed = i;
  }
  st.consumed = i;
  return st;
}

struct GzipDecoder::State {
  z_stream zs{};
  bool ready = false;     // inflateInit2 succeeded
  bool inMember = false;  // a member has begun and not yet ended
  bool ended = false;     // the last member ended; more input starts a new one
  std::optional<Error> failure;

  ~State() {
    if (ready) inflateEnd(&zs);
  }
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip framing only, no zlib or raw deflate.
  s_->ready = inflateInit2(&s_->zs, 16 + MAX_WBITS) == Z_OK;
  if (!s_->ready) s_->failure = Error("gzip: cannot start the decoder");
}

GzipDecoder::~GzipDecoder() = default;

Result<GzipDecoder::Step> GzipDecoder::decode(std::string_view in, std::span<char> out) {
  State& s = *s_;
  if (s.failure) return fail(*s.failure);
  // When out is empty, or no input is given outside a member, inflate is not called. With empty
  // input inside a member, inflate still runs to hand out output it holds.
  if (out.empty() || (in.empty() && !s.inMember)) return Step{};
  if (s.ended) {
    // The previous member ended, so the stream is reset before this input is read as a new member.
    inflateReset(&s.zs);  // another member follows
    s.ended = false;
  }
  if (!in.empty()) s.inMember = true;
  constexpr std::size_t kMaxPiece = std::size_t(1) << 30;  // z_stream counts in uInt
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.zs.avail_in = static_cast<uInt>(std::min(in.size(), kMaxPiece));
  s.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  s.zs.avail_out = static_cast<uInt>(std::min(out.size(), kMaxPiece));
  const uInt inBefore = s.zs.avail_in, outBefore = s.zs.avail_out;
  int rc = inflate(&s.zs, Z_NO_FLUSH);
  // Consumed and produced are how far avail_in and avail_out dropped during this inflate call.
  Step step{inBefore - s.zs.avail_in, outBefore - s.zs.avail_out};
  // The stream keeps no pointer into the caller's input after return.
  s.zs.next_in = nullptr;
  s.zs.avail_in = 0;
  // Input after the end of a member is left unconsumed in this call; the next call resets the
  // stream and reads it as a new member.
  if (rc == Z_STREAM_END) {
    s.inMember = false;
    s.ended = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    s.failure = Error(std::string("gzip: ") + (s.zs.msg ? s.zs.msg : "invalid compressed data"));
    return fail(*s.failure);
  }
  return step;
}

Status GzipDecoder::finish() {
  if (s_->failure) return fail(*s_->failure);
  // A body that stopped inside a member, or before its pending output was handed out, is cut
  // short.
  if (s_->inMember) return fail("gzip: unexpected EOF");
  return {};
}

}  // namespace korvel::platform::http
