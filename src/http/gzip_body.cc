#include "http/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace korvel::http {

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
  if (out.empty() || (in.empty() && !s.inMember)) return Step{};
  if (s.ended) {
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
  Step step{inBefore - s.zs.avail_in, outBefore - s.zs.avail_out};
  s.zs.next_in = nullptr;
  s.zs.avail_in = 0;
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
  if (s_->inMember) return fail("gzip: unexpected EOF");
  return {};
}

}  // namespace korvel::http
