// gzip bodies, decoded by our own code: the client offers gzip and nothing else, and decodes only
// a body that says it is gzip-coded, which is narrower than libcurl's own decoding (that takes
// every coding it was built with, whatever was offered).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace korvel::http {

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

}  // namespace korvel::http
