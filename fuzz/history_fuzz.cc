// The publisher's history file (korvel-publish check also reads it from a server). Input: the
// first 9 bytes choose the keep rule (keep count, grace) and the time "now"; the rest is the file.
// Properties:
// - parsing is deterministic: the same text gives the same records or the same error;
// - a refused text fails with a text that names its line;
// - every accepted record holds what the format allows: a manifest digest of 64 lower-case
//   hexadecimal digits, a sequence of 1 or more when there is one, a version label that is not
//   empty and has no control character;
// - the file korvel-publish writes for the records (formatHistory) parses back to the same
//   records, and writing those again gives the same bytes;
// - the kept releases are records of the history (or the current one), each once; they hold the
//   current release and the one recorded last, and all of them when keep covers every release.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "publish/history.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string describe(const Result<std::vector<publish::Record>>& r) {
  if (!r) return "error: " + r.error().text();
  return printable(publish::formatHistory(*r), 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  publish::KeepRule rule;
  rule.keep = data[0] % 8;
  rule.grace = std::int64_t(data[1]) * 3600;
  std::int64_t now = 0;
  for (int i = 2; i < 9; ++i) now = now << 8 | data[i];
  now %= std::int64_t{253402300799};  // up to the end of year 9999
  const std::string_view text(reinterpret_cast<const char*>(data) + 9, size - 9);

  auto first = publish::parseHistory(text);
  auto again = publish::parseHistory(text);
  check(describe(first) == describe(again), "deterministic", [&] { return describe(first); });
  if (!first) {
    check(first.error().text().starts_with("line "), "error names its line",
          [&] { return first.error().text(); });
    return 0;
  }
  for (const publish::Record& r : *first) {
    check(lowerHex64(r.manifest), "digest form", [&] { return printable(r.manifest, 100); });
    check(!r.sequence || *r.sequence >= 1, "sequence from 1");
    check(!r.version.empty() && std::ranges::none_of(r.version, [](unsigned char c) {
            return c < 0x20 || c == 0x7f;
          }),
          "version label form", [&] { return printable(r.version, 200); });
  }
  const std::string written = publish::formatHistory(*first);
  auto back = publish::parseHistory(written);
  check(back && *back == *first, "written history reads back",
        [&] { return printable(written, 1000) + " -> " + describe(back); });
  check(publish::formatHistory(*back) == written, "writing is stable");

  std::optional<std::string> current;
  if (!first->empty() && (data[0] & 0x80)) current = first->front().manifest;
  const publish::KeptReleases kept = publish::keptReleases(*first, current, rule, now);
  std::set<std::string> recorded;
  for (const publish::Record& r : *first) recorded.insert(r.manifest);
  std::set<std::string> seen;
  for (const std::string& m : kept.manifests) {
    check(seen.insert(m).second, "each kept release once", [&] { return m; });
    check(recorded.contains(m) || m == current, "kept releases are known ones",
          [&] { return m; });
  }
  if (current) check(seen.contains(*current), "current kept");
  if (!first->empty()) check(seen.contains(first->back().manifest), "last recorded kept");
  if (rule.keep >= recorded.size()) check(seen == recorded, "keep covers every release");
  return 0;
}
