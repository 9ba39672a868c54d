// The gzip decoder of response bodies (the HTTP client decodes gzip itself).
// Input: a mode byte, then the data. Mode bit 0 clear: the data is a body to
// decode. Set: the data is content, compressed here with zlib into one member
// (two for bit 1) at level mode / 4 % 10, and the body is that. Properties:
// - a body decodes to the same content, or the same error, whether it is fed
// whole or in pieces
//   into output buffers of any size (sizes from the mode byte), and every call
//   makes progress;
// - compressed content decodes back to exactly that content, and every cut of
// such a body inside
//   a member fails, at the latest in finish().
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/gzip_body.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;
namespace http = korvel::http;

namespace {

struct Decoded {
  std::string content;
  std::string error; // empty when decode and finish succeeded
};

Decoded decodeAll(std::string_view body, Rng *rng) {
  http::GzipDecoder gz;
  Decoded r;
  static char out[70000];
  for (;;) {
    std::size_t inLen = body.size(), outLen = sizeof out;
    if (rng) {
      inLen = std::min(inLen, 1 + rng->below(64));
      outLen = 1 + rng->below(rng->below(2) ? 16 : sizeof out);
    }
    const Result<http::GzipDecoder::Step> s =
        gz.decode(body.substr(0, inLen), {out, outLen});
    if (!s) {
      r.error = s.error().text();
      return r;
    }
    check(s->consumed <= inLen && s->produced <= outLen,
          "the gzip decoder stays in bounds");
    check(s->consumed > 0 || s->produced > 0 || inLen == 0,
          "the gzip decoder makes progress", [&] {
            return std::string("in " + std::to_string(inLen) + " out " +
                               std::to_string(outLen));
          });
    r.content.append(out, s->produced);
    body.remove_prefix(s->consumed);
    if (body.empty() && s->produced == 0)
      break;
    check(r.content.size() < (std::size_t(1) << 28),
          "the content stays bounded");
  }
  if (Status end = gz.finish(); !end)
    r.error = end.error().text();
  return r;
}

std::string gzip(std::string_view content, int level) {
  z_stream zs{};
  // A 4 KiB window holds any content an input can give, so every distance that
  // a full window would use still occurs; with a small hash table, setting up
  // the compressor costs little of each run.
  check(deflateInit2(&zs, level, Z_DEFLATED, 16 + 12, 4, Z_DEFAULT_STRATEGY) ==
            Z_OK,
        "zlib compresses");
  std::string out(deflateBound(&zs, content.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "zlib compresses");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char *>(data) + 1,
                              size - 1);
  Rng rng(mode);

  if (!(mode & 1)) {
    const Decoded whole = decodeAll(rest, nullptr);
    const Decoded pieces = decodeAll(rest, &rng);
    // After an error only the error counts: what a failing call had decoded is
    // not handed out.
    check(whole.error == pieces.error &&
              (!whole.error.empty() || whole.content == pieces.content),
          "a body decodes alike in pieces", [&] {
            return std::string(
                printable(rest) + "\nwhole:  " + printable(whole.content) +
                " " + whole.error + "\npieces: " + printable(pieces.content) +
                " " + pieces.error);
          });
    return 0;
  }

  const int level = mode / 4 % 10;
  std::string body = gzip(rest, level);
  const std::size_t firstMember = body.size();
  std::string content(rest);
  if (mode & 2) {
    body += gzip(rest.substr(rest.size() / 2), level);
    content += rest.substr(rest.size() / 2);
  }
  const Decoded back = decodeAll(body, &rng);
  check(back.error.empty() && back.content == content,
        "gzip content decodes back", [&] {
          return std::string(printable(content) + "\n-> " +
                             printable(back.content) + " " + back.error);
        });
  // Cut inside the first member (a cut right between two members is a whole
  // body).
  const std::size_t cut = 1 + rng.below(firstMember - 1);
  const Decoded shortened =
      decodeAll(std::string_view(body).substr(0, cut), &rng);
  check(!shortened.error.empty(), "a body cut inside a member fails", [&] {
    return std::string(printable(content) + "\ncut at " + std::to_string(cut) +
                       " of " + std::to_string(body.size()));
  });
  return 0;
}
