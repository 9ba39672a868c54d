// The manifest cap: a body longer than kManifestCap bytes decodes as its first kManifestCap bytes
// would, and the decoder never takes more than kManifestCap bytes from the source.
//
// There is no smaller cap to test against, so every input builds a body of more than 8 MiB:
// a prefix, a unit repeated up to a point `before` bytes short of the cap, then a tail that
// crosses it. Padding after a complete value would prove nothing (the decoder stops at the end
// of the first value and never reaches the cap), so the prefix and the unit come from the input
// too: the corpus holds ones that keep a value open up to the cap (a string, an array of
// entries, deep nesting). Each run decodes 16 MiB, so this target runs at a few inputs a second;
// it looks for what happens at the cap, the manifest target for everything else.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "manifest_check.h"

using namespace korvel;
using namespace korvel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t before = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  std::string prefix = in.ConsumeRandomLengthString(300);
  std::string unit = in.ConsumeRandomLengthString(64);
  if (unit.empty()) unit = " ";
  std::string tail = in.ConsumeRemainingBytesAsString();

  static std::string body;  // kept between runs: its 8 MiB are allocated once
  body.assign(prefix, 0, std::min(prefix.size(), update::kManifestCap - before));
  const std::size_t fillTo = update::kManifestCap - before;
  while (body.size() < fillTo) body.append(unit, 0, std::min(unit.size(), fillTo - body.size()));
  body += tail;
  // At least one byte past the cap.
  while (body.size() <= update::kManifestCap) body += unit;

  const std::string_view capped(body.data(), update::kManifestCap);
  const Result<update::Manifest> atCap = update::decodeManifest(capped);

  std::size_t taken = 0;
  const Result<update::Manifest> longer =
      update::decodeManifest([&](std::span<char> buf) -> Result<std::size_t> {
        const std::size_t n = std::min(buf.size(), body.size() - taken);
        std::copy_n(body.data() + taken, n, buf.data());
        taken += n;
        return n;
      });
  check(taken <= update::kManifestCap, "reads stop at the cap",
        [&] { return std::string(std::to_string(taken) + " bytes taken"); });
  check(same(atCap, longer), "a longer body decodes as its first kManifestCap bytes", [&] {
    return std::string("first kManifestCap bytes: " + describe(atCap).substr(0, 2000) +
                       "\nlonger body:              " + describe(longer).substr(0, 2000));
  });
  checkUtf8(longer);
  return 0;
}
