// The response head and body framing both HTTP clients share. Input: a byte
// that picks piece sizes, then the bytes of a response. Properties:
// - parseStatusLine accepts exactly "HTTP/" digit ["." digit], spaces, three
// digits, then the
//   end or a space and anything; the code is those digits and the text starts
//   with them;
// - headLength finds the first empty line: the head it gives ends in a line
// feed, and no shorter
//   prefix holds a whole head; parseResponseHead of it takes the status line as
//   parseStatusLine does and gives field names without colons, line ends or
//   spaces around them, and trimmed values without line ends;
// - the chunked decoder gives the same body, the same error and the same end,
// whether it is fed
//   the bytes whole or in pieces into output buffers of any size (after an
//   error, the same error), and it always makes progress.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_common.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;
namespace http = korvel::platform::http;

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

void checkHead(std::string_view buf) {
  const std::optional<std::size_t> n = http::headLength(buf);
  if (!n)
    return;
  check(*n >= 1 && *n <= buf.size() && buf[*n - 1] == '\n',
        "a head ends in a line feed",
        [&] { return std::string(printable(buf)); });
  const std::string_view head = buf.substr(0, *n);
  check(!http::headLength(head.substr(0, *n - 1)),
        "the head ends at the first empty line",
        [&] { return std::string(printable(buf)); });
  const Result<http::ResponseHead> h = http::parseResponseHead(head);
  std::string_view first = head.substr(0, head.find('\n'));
  if (first.ends_with('\r'))
    first.remove_suffix(1);
  const std::optional<http::StatusLine> status = http::parseStatusLine(first);
  if (!status) {
    check(!h, "a head with a malformed status line fails",
          [&] { return std::string(printable(head)); });
    return;
  }
  if (!h)
    return;
  check(h->status.code == status->code && h->status.text == status->text,
        "the head's status line is parsed as parseStatusLine does",
        [&] { return std::string(printable(head)); });
  for (const auto &[name, value] : h->fields) {
    check(!name.empty() && name.find_first_of(":\r\n") == std::string::npos &&
              !name.starts_with(' ') && !name.starts_with('\t') &&
              !name.ends_with(' ') && !name.ends_with('\t'),
          "field names have no colon, line end or space around them", [&] {
            return std::string(printable(head) + "\nname " + printable(name));
          });
    check(value.find_first_of("\r\n") == std::string::npos &&
              !value.starts_with(' ') && !value.starts_with('\t') &&
              !value.ends_with(' ') && !value.ends_with('\t'),
          "field values are trimmed, without line ends", [&] {
            return std::string(printable(head) + "\nvalue " + printable(value));
          });
  }
  const Result<http::Framing> f = http::bodyFraming(*h);
  if (f && f->kind == http::Framing::Kind::Length)
    check(h->field("Content-Length").has_value(),
          "a length comes from Content-Length",
          [&] { return std::string(printable(head)); });
}

struct Decoded {
  std::string body;
  std::string error;
  bool done = false;
  std::size_t consumed = 0;
};

Decoded chunked(std::string_view in, Rng *rng) {
  http::ChunkedDecoder d;
  Decoded r;
  char out[300];
  for (std::size_t steps = 0;; ++steps) {
    std::size_t inLen = in.size(), outLen = sizeof out;
    if (rng) {
      inLen = std::min(inLen, 1 + rng->below(8));
      outLen = 1 + rng->below(sizeof out);
    }
    const Result<http::ChunkedDecoder::Step> s =
        d.decode(in.substr(0, inLen), {out, outLen});
    if (!s) {
      r.error = s.error().text();
      break;
    }
    check(s->consumed <= inLen && s->produced <= outLen,
          "the chunked decoder stays in bounds");
    check(s->consumed > 0 || s->produced > 0 || d.done() || inLen == 0,
          "the chunked decoder makes progress");
    r.body.append(out, s->produced);
    r.consumed += s->consumed;
    in.remove_prefix(s->consumed);
    if (d.done() || (in.empty() && s->produced == 0))
      break;
    check(steps < 100000, "the chunked decoder ends");
  }
  r.done = d.done();
  return r;
}

void checkChunked(std::string_view in, std::uint8_t seed) {
  const Decoded whole = chunked(in, nullptr);
  Rng rng(seed);
  const Decoded pieces = chunked(in, &rng);
  // After an error only the error counts: what a failing call had decoded is
  // not handed out.
  const bool alike = whole.error.empty()
                         ? pieces.error.empty() && whole.body == pieces.body &&
                               whole.done == pieces.done &&
                               whole.consumed == pieces.consumed
                         : whole.error == pieces.error;
  check(alike, "a chunked body decodes alike in pieces", [&] {
    return std::string(printable(in) + "\nwhole:  " + printable(whole.body) +
                       " " + whole.error + (whole.done ? " done" : "") +
                       "\npieces: " + printable(pieces.body) + " " +
                       pieces.error + (pieces.done ? " done" : ""));
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1,
                               size - 1);
  checkStatusLine(bytes.substr(0, bytes.find('\n')));
  checkHead(bytes);
  checkChunked(bytes, data[0]);
  return 0;
}
