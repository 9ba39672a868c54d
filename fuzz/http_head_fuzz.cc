// The head of a response, read by the HTTP client's head reader (libcurl frames the lines).
// Input: a mode byte, then either (mode odd) the bytes of a response, or (mode even) choices that
// build one: interim answers, a final status, fields (Location, Content-Length, Content-Encoding,
// Transfer-Encoding and others, names in any case, values folded or not, CRLF or LF), a bound on
// the head, and body bytes after it.
// Properties:
// - any bytes read alike whole, in pieces of random size, and as the lines that libcurl hands
//   over: the same outcome (failure text, or every fact read) and the same head size;
// - for a built response, the reader's facts are the ones it was built from: the final status
//   code and text, how many fields it has, the last Location, the Content-Length (or the failure
//   that names the first length that is no number or disagrees), gzip and chunked, and the head's
//   size; or the bound's failure where the head outgrows it first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/head.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;
namespace http = korvel::http;

namespace {

// Everything a reader tells, or its failure, and how many bytes it took as the head.
struct Outcome {
  std::string error;
  bool done = false;
  int status = 0;
  std::string text;
  std::optional<std::string> location, length;
  bool gzip = false, chunked = false;
  std::size_t fields = 0, taken = 0;

  bool operator==(const Outcome&) const = default;
  std::string show() const {
    if (!error.empty()) return "error: " + printable(error);
    return "done " + std::to_string(done) + " status " + std::to_string(status) + " text " +
           printable(text) + " location " + (location ? printable(*location) : "-") +
           " length " + (length ? printable(*length) : "-") + " gzip " + std::to_string(gzip) +
           " chunked " + std::to_string(chunked) + " fields " + std::to_string(fields) +
           " taken " + std::to_string(taken);
  }
};

Outcome failure(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

Outcome facts(const http::HeadReader& r, std::size_t taken) {
  return {"",           r.done(),   r.status(),  r.statusText(), r.location(),
          r.contentLength(), r.gzip(), r.chunked(), r.fields(),   taken};
}

Outcome whole(std::string_view bytes, std::size_t limit) {
  http::HeadReader r(limit);
  auto taken = r.feed(bytes);
  if (!taken) return failure(taken.error().text());
  return facts(r, *taken);
}

Outcome inPieces(std::string_view bytes, std::size_t limit, std::uint64_t seed) {
  http::HeadReader r(limit);
  Rng rng(seed);
  std::size_t taken = 0;
  while (!bytes.empty()) {
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(bytes.size(), 1 + rng.below(64)));
    auto got = r.feed(bytes.substr(0, n));
    if (!got) return failure(got.error().text());
    taken += *got;
    bytes.remove_prefix(n);
  }
  return facts(r, taken);
}

// As libcurl hands the head over: line by line with their line feeds, a last piece without one.
// The body is no line of the head: lines go in until the head is done.
Outcome asLines(std::string_view bytes, std::size_t limit) {
  http::HeadReader r(limit);
  std::size_t taken = 0;
  while (!bytes.empty() && !r.done()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (lf == std::string_view::npos) {
      // An unended line: a reader of bytes keeps it, within the bound.
      if (n > limit) return failure("response headers exceed " + std::to_string(limit) + " bytes");
      taken += n;
      break;
    }
    if (Status s = r.line(bytes.substr(0, n)); !s) return failure(s.error().text());
    taken += n;
    bytes.remove_prefix(n);
  }
  return facts(r, taken);
}

// The choices of a built response, taken from the input; zeros once it runs out.
class Choices {
 public:
  explicit Choices(std::string_view in) : in_(in) {}
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  std::size_t below(std::size_t n) { return byte() % n; }
  // A value: 1 to 8 characters of a small alphabet with no blanks at either end.
  std::string word() {
    static constexpr char kChars[] = "0123456789abcXYZ/-.;=,:+ ";
    std::string w;
    const std::size_t n = 1 + below(8);
    for (std::size_t i = 0; i < n; ++i) w += kChars[below(sizeof kChars - 1)];
    while (!w.empty() && w.back() == ' ') w.pop_back();
    while (!w.empty() && w.front() == ' ') w.erase(0, 1);
    return w.empty() ? "v" : w;
  }
  std::string rest() const { return std::string(in_); }

 private:
  std::string_view in_;
};

std::string anyCase(std::string name, Choices& c) {
  for (char& ch : name)
    if (c.below(2) && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return name;
}

bool digitsOnly(const std::string& v) {
  if (v.empty()) return false;
  for (char ch : v)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Builds a response from the choices and the outcome it must read as.
struct Built {
  std::string bytes;
  std::size_t limit = 0;
  Outcome want;
};

Built build(Choices& c) {
  Built b;
  b.limit = c.below(2) ? http::kMaxHeaderBytes : 40 + c.below(200) * 4;
  const std::string tooLong = "response headers exceed " + std::to_string(b.limit) + " bytes";
  std::string error;  // the first failure, as the lines go in
  std::size_t headBytes = 0;
  std::optional<std::string> badLength;  // of the field still open, known when the next line comes
  auto put = [&](const std::string& line, bool fold) {
    b.bytes += line;
    if (!error.empty()) return;
    headBytes += line.size();
    if (headBytes > b.limit) {
      error = tooLong;
    } else if (!fold && badLength) {
      error = "bad Content-Length \"" + *badLength + "\"";
    }
    if (!fold) badLength.reset();
  };
  const char* kInterim[] = {"100", "102", "103"};
  const std::size_t interims = c.below(3);
  for (std::size_t i = 0; i <= interims; ++i) {
    const bool final = i == interims;
    const std::string eol = c.below(2) ? "\r\n" : "\n";
    const int code = final ? 200 + static_cast<int>(c.below(400)) : 0;
    const std::string status = final ? std::to_string(code) : kInterim[c.below(3)];
    const std::string text = status + (c.below(2) ? " " + c.word() : "");
    headBytes = 0;  // each response has the bound to itself
    badLength.reset();
    put("HTTP/1." + std::to_string(c.below(2)) + " " + text + eol, false);
    Outcome o;
    o.status = final ? code : 0;
    o.text = text;
    std::optional<std::string> firstLength;
    const std::size_t fields = c.below(8);
    for (std::size_t f = 0; f < fields; ++f) {
      static const char* kNames[] = {"location", "content-length", "content-encoding",
                                     "transfer-encoding", "x-other"};
      const std::string name = kNames[c.below(5)];
      std::vector<std::string> parts{c.word()};
      if (name == "content-length") {
        // Mostly numbers, sometimes the same as before, sometimes no number.
        const std::size_t kind = c.below(4);
        parts[0] = kind == 0 ? parts[0] : kind == 1 && firstLength ? *firstLength
                                                                   : std::to_string(c.byte());
      } else if (name == "content-encoding") {
        const char* kCodings[] = {"gzip", "GZip", "identity", "gzip, br"};
        parts[0] = kCodings[c.below(4)];
      }
      for (std::size_t k = c.below(3); k > 0; --k) parts.push_back(c.word());  // folded on
      std::string value = parts[0];
      for (std::size_t k = 1; k < parts.size(); ++k) value += " " + parts[k];
      put(anyCase(name, c) + ":" + (c.below(2) ? " " : "") + parts[0] + eol, false);
      for (std::size_t k = 1; k < parts.size(); ++k)
        put((c.below(2) ? " " : "\t") + parts[k] + eol, true);
      ++o.fields;
      if (name == "location") o.location = value;
      if (name == "content-encoding") o.gzip = value == "gzip" || value == "GZip";
      if (name == "transfer-encoding") o.chunked = true;
      if (name == "content-length") {
        if (!digitsOnly(value) || (firstLength && *firstLength != value)) {
          badLength = value;
        } else {
          firstLength = value;
          o.length = value;
        }
      }
    }
    put(eol, false);
    if (final) {
      o.done = true;
      o.taken = b.bytes.size();
      b.want = o;
    }
  }
  if (!error.empty()) b.want = failure(error);
  b.bytes += c.rest();  // the body, which is no business of the head
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t mode = data[0];
  const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string bytes(in);
  std::size_t limit = http::kMaxHeaderBytes;
  std::optional<Outcome> want;
  if (mode % 2 == 0) {
    Choices c(in);
    Built b = build(c);
    bytes = std::move(b.bytes);
    limit = b.limit;
    want = b.want;
  } else if (mode & 2) {
    limit = 16 + mode;  // a small bound, so that the bound is reached
  }
  const Outcome got = whole(bytes, limit);
  if (want)
    check(got == *want, "a built head reads as it was built", [&] {
      return printable(bytes) + "\nwant " + want->show() + "\ngot  " + got.show();
    });
  const Outcome pieces = inPieces(bytes, limit, mode);
  check(pieces == got, "a head in pieces reads as the whole", [&] {
    return printable(bytes) + "\nwhole  " + got.show() + "\npieces " + pieces.show();
  });
  const Outcome lines = asLines(bytes, limit);
  check(lines == got, "a head line by line reads as the whole", [&] {
    return printable(bytes) + "\nwhole " + got.show() + "\nlines " + lines.show();
  });
  return 0;
}
