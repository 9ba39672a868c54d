// Manifest decoding. Input: one byte that picks the piece sizes, then the body.
// Properties:
// - the body read in pieces of varying size decodes exactly as the whole body does (the same
//   manifest, or the same error text, offsets included);
// - every decoded string is valid UTF-8;
// - the work is linear in the body: the decoder stops asking once the source has ended, and the
//   heap bytes it requests stay within a fixed multiple of the body's size.
#include <cstdint>
#include <string_view>

#include "manifest_check.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// Heap bytes per body byte a linear decoder may request: the largest case is an entry per three
// bytes ("{},"), a 72-byte File in a vector that doubles.
constexpr std::size_t kAllocPerByte = 64;
// Fixed costs: the 64 KiB read buffer, the reader's stack, the lexer's piece.
constexpr std::size_t kAllocFixed = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Result<update::Manifest> whole = update::decodeManifest(body);
  checkUtf8(whole);

  PieceSource pieces(body, data[0]);
  Work work;
  Result<update::Manifest> pieced = fail("not run");
  {
    WorkMeter meter;
    pieced = update::decodeManifest(
        [&pieces](std::span<char> buf) -> Result<std::size_t> { return pieces(buf); });
    work = meter.work();
  }
  check(same(whole, pieced), "pieces decode as the whole body", [&] {
    return std::string("whole:  " + describe(whole) + "\npieces: " + describe(pieced));
  });
  check(pieces.calls() <= pieces.handedOut() + 1, "no reads after the end", [&] {
    return std::string(std::to_string(pieces.calls()) + " reads for " +
                       std::to_string(pieces.handedOut()) + " bytes");
  });
  check(work.allocated <= kAllocPerByte * body.size() + kAllocFixed, "linear work", [&] {
    return std::string(std::to_string(work.allocated) + " heap bytes for a body of " +
                       std::to_string(body.size()) + " bytes");
  });
  return 0;
}
