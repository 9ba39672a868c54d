// The install directory's records of the accepted signed release.
#include "update/release_state.h"

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/temp_file.h"
#include "update/manifest.h"

namespace korvel::update {
namespace {

// True only when s has exactly `digits` characters, each 0-9 or a-f; upper-case A-F is refused, so
// a digest written in capitals does not match.
bool isLowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Takes the whole trimmed file as one decimal number. For example, "7\n" trims to "7" and gives 7,
// while "7x" fails because from_chars stops before the x. A value beyond 2^64-1 fails as out of
// range.
Result<std::uint64_t> readAcceptedSequence(const std::string& dir) {
  const std::string path = winpath::join(dir, std::string(kSequenceFile));
  Result<std::optional<std::string>> text = platform::readFileIfExists(path);
  // Only a missing file means "nothing recorded": any other failure taken for it would open the
  // door to every older release.
  if (!text) return fail(Error::prefixed("release state", text.error()));
  // Only a missing file gives 0. Since checkStatement refuses only a sequence below this value, 0
  // lets any sequence through.
  if (!*text) return 0;
  std::string_view digits = text::trimSpace(**text);
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return fail(path + ": not a release sequence number");
  }
  return seq;
}

Status recordAcceptedSequence(const std::string& dir, std::uint64_t seq) {
  // Writes the number with a trailing newline, which readAcceptedSequence trims off again.
  return platform::writeFileAtomically(winpath::join(dir, std::string(kSequenceFile)),
                                       std::to_string(seq) + "\n");
}

Result<std::optional<InstalledRelease>> readInstalledRelease(const std::string& dir) {
  const std::string path = winpath::join(dir, std::string(kInstalledFile));
  Result<std::optional<std::string>> text = platform::readFileIfExists(path);
  if (!text) return fail(Error::prefixed("release state", text.error()));
  if (!*text) return std::optional<InstalledRelease>();
  // "SEQUENCE SHA256 SIZE", single spaces, one line.
  const std::string_view line = text::trimSpace(**text);
  InstalledRelease r;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  // Moves p to where parsing stopped, even on failure. q != p demands at least one digit.
  auto number = [&](std::uint64_t& n) {
    auto [q, ec] = std::from_chars(p, end, n);
    const bool ok = ec == std::errc() && q != p;
    p = q;
    return ok;
  };
  // Consumes one character even when it is not a space. That is harmless, because a false result
  // ends the parse.
  auto space = [&] { return p != end && *p++ == ' '; };
  // A sequence of 0 is refused, as decodeStatement refuses it. More than 64 characters must
  // remain, so the 64-character assign stays in bounds and something follows the hash.
  bool ok = number(r.sequence) && r.sequence > 0 && space() && end - p > 64;
  if (ok) {
    r.manifestSha256.assign(p, 64);
    p += 64;
    ok = isLowerHex(r.manifestSha256, 64) && space() && number(r.manifestSize) && p == end &&
         r.manifestSize <= kManifestCap;
  }
  if (!ok) return fail(path + ": not a record of an installed release");
  return std::optional(std::move(r));
}

Status recordInstalledRelease(const std::string& dir, const InstalledRelease& r) {
  return platform::writeFileAtomically(winpath::join(dir, std::string(kInstalledFile)),
                                       std::to_string(r.sequence) + " " + r.manifestSha256 + " " +
                                           std::to_string(r.manifestSize) + "\n");
}

namespace {

// name is prefix followed by one or more decimal digits.
bool isNumbered(std::string_view name, std::string_view prefix) {
  // With prefix ".korvel-release-sequence-", the name ".korvel-release-sequence-12" matches. A
  // name that ends at the dash, or "-1a", does not.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void removeStaleSequenceTemps(const std::string& dir) {
  Result<std::vector<std::string>> names = platform::listFiles(dir);
  // Best effort: a listing that fails removes nothing, and removeStale's result is ignored below.
  if (!names) return;
  // The atomic write's temporary names, and the one that earlier versions wrote through.
  const std::string earlier = std::string(kSequenceFile) + "-";
  for (const std::string& name : *names) {
    if (platform::isTempNameOf(name, kSequenceFile) ||
        platform::isTempNameOf(name, kInstalledFile) || isNumbered(name, earlier))
      (void)platform::removeStale(winpath::join(dir, name));
  }
}

bool isStateFile(std::string_view rel) {
  while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
  while (!rel.empty() && (rel.back() == '.' || rel.back() == ' ')) rel.remove_suffix(1);
  return text::equalFold(rel, kSequenceFile) || text::equalFold(rel, kInstalledFile);
}

}  // namespace korvel::update
