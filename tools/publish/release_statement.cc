#include "publish/release_statement.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "base/quote.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;

namespace {

// How to go on after a refusal. The sequence of a statement that does not verify is no guide:
// whoever planted it chose it.
constexpr char kWayOn[] =
    "; to go on, put back the statement published last, or give -sequence N with N higher than "
    "every sequence published before (a lower one makes the setups that accepted it refuse the "
    "release)";

// Whether dir holds at least one file: an earlier signed release left its manifest there.
bool holdsSnapshots(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".")) return true;
  }
  return false;
}

}  // namespace

Result<std::uint64_t> nextSequence(const fs::path& platformDir,
                                   std::span<const update::ReleaseKey> trusted, std::int64_t now,
                                   std::optional<std::uint64_t> chosen) {
  const fs::path path = platformDir / "manifest.sig";
  const std::string name = "the statement " + quote(pathBytes(path));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (chosen) return *chosen;
    if (holdsSnapshots(platformDir / kSnapshotDir)) {
      return fail("there is no statement " + quote(pathBytes(path)) + ", though signed releases " +
                  "were published here before (" + quote(pathBytes(platformDir / kSnapshotDir)) +
                  ")" + kWayOn);
    }
    return 1;
  }
  auto text = platform::readFile(pathBytes(path));
  if (!text) return fail(Error::prefixed(name, text.error()));
  auto previous = update::decodeStatement(*text);
  if (!previous) {
    if (chosen) return *chosen;
    return fail(Error::wrap(name + ": " + previous.error().text() + kWayOn,
                            previous.error()));
  }
  const std::uint64_t seen = previous->sequence;
  if (chosen) {
    if (*chosen <= seen) {
      return fail("-sequence " + std::to_string(*chosen) + " is not higher than sequence " +
                  std::to_string(seen) + " of " + name +
                  "; if that is not a statement you published, remove it first");
    }
    return *chosen;
  }
  if (Status ok = update::checkStatement(*previous, trusted, now, 0); !ok) {
    return fail(Error::wrap(name + " (sequence " + std::to_string(seen) + "): " +
                                ok.error().text() + kWayOn,
                            ok.error()));
  }
  if (seen == std::numeric_limits<std::uint64_t>::max()) {
    return fail(name + " has sequence " + std::to_string(seen) +
                ", the highest there is: no later release can be signed");
  }
  return seen + 1;
}

Result<std::string> releaseStatement(const SigningKey& key, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest,
                                     std::int64_t now) {
  platform::Sha256 h;
  h.update(manifest);
  update::Statement s;
  s.manifestSize = manifest.size();
  s.manifestSha256 = h.hexDigest();
  s.sequence = sequence;
  s.expires = now + expiresIn;
  auto signedSt = key.sign(s);
  if (!signedSt) return fail(signedSt.error());
  std::string text = update::statementJson(*signedSt);

  // Read back as the setup reads it, with the one key that signed it.
  auto back = update::decodeStatement(text);
  if (!back) return fail(Error::prefixed("the statement just signed", back.error()));
  const Status ok = update::checkStatement(*back, std::span(&key.publicKey(), 1), now, sequence);
  if (!ok) return fail(Error::prefixed("the statement just signed", ok.error()));
  if (back->manifestSize != s.manifestSize || back->manifestSha256 != s.manifestSha256)
    return fail("the statement just signed does not name the manifest");
  return text;
}

std::optional<std::uint64_t> parseSequence(std::string_view text) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n == 0)
    return std::nullopt;
  return n;
}

std::string snapshotName(std::string_view manifestSha256) {
  return std::string(manifestSha256) + ".json";
}

std::optional<std::int64_t> parseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 86400;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t n = 0;
  const char* end = text.data() + text.size() - 1;
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n <= 0 || n > std::int64_t{36500} * 86400 / unit)
    return std::nullopt;
  return n * unit;
}

}  // namespace korvel::publish
