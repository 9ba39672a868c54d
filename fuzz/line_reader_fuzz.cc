// The line reader against a model of its contract. Input: a mode byte, then the bytes to read.
// Mode: bits 0-5 pick the piece sizes of the source (see PieceSource); bit 6 makes the source end
// with a read error instead of the end of input; bit 7 gives the reader a longest line of 1 to
// 4,096 bytes, picked by the next two input bytes (little end first), instead of kMaxLine, so that
// short inputs reach the limit (the unit tests check kMaxLine itself).
// Properties:
// - the lines, and the failure after them ("EOF", "line too long" or the read error), are those
//   of the model; every read after a failure fails the same way; atEnd() only after "EOF";
// - the work is linear: the bytes scanned for line ends and the heap bytes requested stay within
//   a fixed multiple of the input, however the source cuts it up.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

struct Expected {
  std::vector<std::string> lines;
  std::string failure;
};

// The contract: a line ends at LF, which is not part of it, nor is a CR right before it; text
// after the last LF is a last line. A line may be at most maxLine bytes with its line end.
Expected model(std::string_view in, bool readError, std::size_t maxLine) {
  Expected e;
  for (;;) {
    const std::size_t lf = in.find('\n');
    if (lf == std::string_view::npos) break;
    if (lf + 1 > maxLine) {
      e.failure = "line too long";
      return e;
    }
    std::string_view line = in.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    e.lines.emplace_back(line);
    in.remove_prefix(lf + 1);
  }
  if (in.size() > maxLine) {
    e.failure = "line too long";
  } else if (readError) {
    e.failure = "read error";
  } else {
    if (!in.empty()) e.lines.emplace_back(in);
    e.failure = "EOF";
  }
  return e;
}

std::string shown(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  \"" + printable(l) + "\"";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t maxLine = LineReader::kMaxLine;
  if ((mode & 0x80) && input.size() >= 2) {
    maxLine = 1 + (static_cast<std::uint8_t>(input[0]) |
                   (static_cast<std::uint8_t>(input[1]) & 0x0F) << 8);
    input.remove_prefix(2);
  }
  const bool readError = mode & 0x40;
  const Expected want = model(input, readError, maxLine);

  PieceSource pieces(input, static_cast<std::uint8_t>(mode & 0x3F));
  std::vector<std::string> got;
  std::string failure;
  Work work;
  {
    WorkMeter meter;
    LineReader reader(
        [&](std::span<char> buf) -> Result<std::size_t> {
          Result<std::size_t> n = pieces(buf);
          if (readError && n && *n == 0) return fail("read error");
          return n;
        },
        maxLine);
    for (;;) {
      Result<std::string> line = reader.readLine();
      if (!line) {
        failure = line.error().text();
        check(reader.atEnd() == (failure == "EOF"), "atEnd() is true only after EOF",
              [&] { return std::string(failure); });
        Result<std::string> again = reader.readLine();
        check(!again && again.error().text() == failure, "a failure repeats",
              [&] { return std::string(failure); });
        break;
      }
      check(!reader.atEnd(), "atEnd() is false before a failure");
      got.push_back(std::move(*line));
      check(got.size() <= want.lines.size(), "lines as the model reads them",
            [&] { return std::string("model:" + shown(want.lines) + "\nreader:" + shown(got)); });
    }
    work = meter.work();
  }
  check(got == want.lines && failure == want.failure, "lines as the model reads them", [&] {
    return std::string("longest line " + std::to_string(maxLine) + "\nmodel:" + shown(want.lines) +
                       "\n  then " + want.failure + "\nreader:" + shown(got) + "\n  then " +
                       failure);
  });
  // A linear reader looks at each byte for a line end about once; one that rescans the part of a
  // line it already holds each time a piece arrives does quadratic work on small pieces.
  check(work.scanned <= 2 * input.size() + 64, "linear work: bytes scanned for line ends", [&] {
    return std::string(std::to_string(work.scanned) + " bytes scanned for " +
                       std::to_string(input.size()) + " bytes in " +
                       std::to_string(pieces.calls()) + " pieces");
  });
  check(work.allocated <= 8 * input.size() + 256 * 1024, "linear work: heap bytes", [&] {
    return std::string(std::to_string(work.allocated) + " heap bytes for " +
                       std::to_string(input.size()) + " bytes");
  });
  return 0;
}
