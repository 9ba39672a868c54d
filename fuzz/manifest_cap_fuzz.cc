// The manifest cap: a body longer than the cap decodes as its first `cap` bytes would, and the
// decoder never takes more than `cap` bytes from the source; a body of exactly `cap` bytes decodes
// as it does without a cap.
//
// The decoder takes its cap as a parameter (production passes kManifestCap, 8,388,608 bytes; the
// unit tests check that one), so each input picks a small cap and runs at fuzzing speed. The body
// is a prefix, a unit repeated up to a point `before` bytes short of the cap, then a tail that
// crosses it. Padding after a complete value would prove nothing (the decoder stops at the end
// of the first value and never reaches the cap), so the prefix and the unit come from the input
// too: the corpus holds ones that keep a value open up to the cap (a string, an array of
// entries, deep nesting).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "manifest_check.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// Reads `body` in one piece per call (as much as the decoder asks for), counting the bytes taken.
struct Taker {
  std::string_view body;
  std::size_t taken = 0;
  Result<std::size_t> operator()(std::span<char> buf) {
    const std::size_t n = std::min(buf.size(), body.size() - taken);
    std::copy_n(body.data() + taken, n, buf.data());
    taken += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(1, 2048);
  const std::size_t before = std::min(cap, in.ConsumeIntegralInRange<std::size_t>(0, 300));
  std::string prefix = in.ConsumeRandomLengthString(300);
  std::string unit = in.ConsumeRandomLengthString(64);
  if (unit.empty()) unit = " ";
  std::string tail = in.ConsumeRemainingBytesAsString();

  std::string body(prefix, 0, std::min(prefix.size(), cap - before));
  const std::size_t fillTo = cap - before;
  while (body.size() < fillTo) body.append(unit, 0, std::min(unit.size(), fillTo - body.size()));
  body += tail;
  // At least one byte past the cap.
  while (body.size() <= cap) body += unit;

  const std::string_view capped(body.data(), cap);
  const Result<update::Manifest> atCap = update::decodeManifest(capped);

  Taker exact{capped};
  const Result<update::Manifest> exactly = update::decodeManifest(std::ref(exact), cap);
  check(same(atCap, exactly), "a body of exactly the cap decodes as without a cap", [&] {
    return std::string("without a cap: " + describe(atCap).substr(0, 2000) +
                       "\nat the cap:    " + describe(exactly).substr(0, 2000));
  });

  Taker longer{body};
  const Result<update::Manifest> cut = update::decodeManifest(std::ref(longer), cap);
  check(longer.taken <= cap, "reads stop at the cap", [&] {
    return std::string(std::to_string(longer.taken) + " bytes taken, cap " + std::to_string(cap));
  });
  check(same(atCap, cut), "a longer body decodes as its first cap bytes", [&] {
    return std::string("cap " + std::to_string(cap) +
                       "\nfirst cap bytes: " + describe(atCap).substr(0, 2000) +
                       "\nlonger body:     " + describe(cut).substr(0, 2000));
  });
  checkUtf8(cut);
  return 0;
}
