#include "publish/release_statement.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "base/quote.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "publish/release_tree.h"
#include "publish/sign.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;

Result<std::uint64_t> nextSequence(const fs::path& platformDir) {
  const fs::path path = platformDir / "manifest.sig";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return 1;
  auto text = platform::readFile(pathBytes(path));
  if (!text) return fail(text.error());
  auto previous = update::decodeStatement(*text);
  if (!previous) {
    return fail(Error::prefixed("previous statement " + quote(pathBytes(path)), previous.error()));
  }
  return previous->sequence + 1;
}

Result<std::string> releaseStatement(const SigningKey& key, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest) {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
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
