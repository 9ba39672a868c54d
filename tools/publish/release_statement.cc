/*
 * Builds and checks the signed statement that lies beside a manifest. nextSequence takes the next
 * sequence from the statement already in the tree, and releaseStatement or statementDocument signs
 * the facts through signStatement and then reads the result back as a setup would. loadSigningKeys
 * supplies both the signing keys and the trusted list that nextSequence verifies against: the
 * signing keys' public halves plus the -trust keys. It must therefore run before the sequence is
 * taken. parseSequence, parseDuration and snapshotName turn command-line text and digests into
 * values and file names.
 */
#include "publish/release_statement.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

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
  // An unreadable or missing folder ends the loop at once and counts as holding nothing, so a tree
  // without a manifests folder starts at sequence 1.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Dot-named entries, such as hidden files, are skipped and never count as a published
    // snapshot.
    if (!it->path().filename().string().starts_with(".")) return true;
  }
  return false;
}

// "is signed by key X" or "is signed by keys X, Y", by key ID (by the short ID for a statement
// from before the list of signatures, which names no other).
std::string signersText(const update::Statement& s) {
  // Each key ID is kept once, in the order first seen. An empty list means the statement comes
  // from before the list, so only the first signature's short ID is named.
  std::vector<std::string> ids;
  for (const update::KeySignature& sig : s.signatures) {
    if (std::ranges::find(ids, sig.key) == ids.end()) ids.push_back(sig.key);
  }
  if (ids.empty()) ids.push_back(s.first.key);
  std::string out = ids.size() > 1 ? "is signed by keys" : "is signed by key";
  // For example, IDs A and B give "is signed by keys A, B", and a single ID A gives "is signed by
  // key A".
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : " ") + ids[i];
  return out;
}

}  // namespace

Result<std::uint64_t> nextSequence(const fs::path& platformDir,
                                   std::span<const update::ReleaseKey> trusted,
                                   std::optional<std::uint64_t> chosen) {
  const fs::path path = platformDir / "manifest.sig";
  const std::string name = "the statement " + quote(pathBytes(path));
  std::error_code ec;
  // symlink_status does not follow a link, so a link named manifest.sig counts as present even
  // when it points nowhere; reading it below then fails with its name.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // A chosen sequence is taken before the snapshot check, so -sequence is the way on when
    // snapshots exist but the statement is gone.
    if (chosen) return *chosen;
    if (holdsSnapshots(platformDir / kSnapshotDir)) {
      return fail("there is no statement " + quote(pathBytes(path)) + ", though signed releases " +
                  "were published here before (" + quote(pathBytes(platformDir / kSnapshotDir)) +
                  ")" + kWayOn);
    }
    // A tree that has never been signed: the first signed release gets sequence 1. parseSequence
    // refuses 0, so -sequence cannot give 0 either.
    return 1;
  }
  auto text = platform::readFile(pathBytes(path));
  if (!text) return fail(Error::prefixed(name, text.error()));
  auto previous = update::decodeStatement(*text);
  if (!previous) {
    // An undecodable statement has no sequence to compare with, so a chosen one is accepted as it
    // stands.
    if (chosen) return *chosen;
    return fail(Error::wrap(name + ": " + previous.error().text() + kWayOn,
                            previous.error()));
  }
  const std::uint64_t seen = previous->sequence;
  // A chosen sequence is compared with the old one without checking the old signature. With
  // sequence 7 there, -sequence 7 is refused and -sequence 8 is accepted.
  if (chosen) {
    if (*chosen <= seen) {
      return fail("-sequence " + std::to_string(*chosen) + " is not higher than sequence " +
                  std::to_string(seen) + " of " + name +
                  "; if that is not a statement you published, remove it first");
    }
    return *chosen;
  }
  // Only without -sequence must the old statement verify. signedByAny separates an unknown signer,
  // which needs -trust, from a known signer whose signature fails, which needs -sequence.
  if (auto by = update::verifyStatement(*previous, trusted); !by) {
    // Signed by keys none of which is given: after a key rotation, the previous key is to be
    // trusted for this one publish. That is no case for -sequence, which skips the check.
    if (!update::signedByAny(*previous, trusted)) {
      return fail(Error::wrap(name + " (sequence " + std::to_string(seen) + ") " +
                                  signersText(*previous) +
                                  ", none of the keys given to sign or to trust; give the public "
                                  "key it was signed with as -trust PUB.pem",
                              by.error()));
    }
    return fail(Error::wrap(name + " (sequence " + std::to_string(seen) + "): " +
                                by.error().text() + kWayOn,
                            by.error()));
  }
  // At the maximum, seen + 1 would wrap round to 0 and restart the count.
  if (seen == std::numeric_limits<std::uint64_t>::max()) {
    return fail(name + " has sequence " + std::to_string(seen) +
                ", the highest there is: no later release can be signed");
  }
  // For example, a verified statement with sequence 41 makes the next one 42.
  return seen + 1;
}

Result<update::Statement> signStatement(update::Statement s, std::span<const SigningKey> keys) {
  if (keys.empty()) return fail("no signing key");
  // The first signature covers the V1 canonical text and is made before the list is touched.
  // Setups that predate the list check only this one.
  s.first.key = update::shortKeyId(keys[0].publicKey());
  auto first = keys[0].sign(update::canonicalTextV1(s));
  if (!first) return fail(first.error());
  s.first.signature = *first;
  // Signatures carried in with the facts are dropped. The list text is computed once, after first
  // is set, and each key, keys[0] included, signs that same text.
  s.signatures.clear();
  const std::string text = update::canonicalText(s);
  for (const SigningKey& k : keys) {
    auto sig = k.sign(text);
    if (!sig) return fail(sig.error());
    s.signatures.push_back({update::keyId(k.publicKey()), *sig});
  }
  return s;
}

Result<std::string> statementDocument(std::span<const SigningKey> keys,
                                      const update::Statement& facts, std::int64_t now) {
  auto signedSt = signStatement(facts, keys);
  if (!signedSt) return fail(signedSt.error());
  std::string text = update::statementJson(*signedSt);
  // The size cap is checked before the read-back, since a setup reads no more than kStatementCap
  // bytes.
  if (text.size() > update::kStatementCap) {
    return fail("the statement signed by " + std::to_string(keys.size()) + " keys takes " +
                std::to_string(text.size()) + " bytes; setups read at most " +
                std::to_string(update::kStatementCap) + ": sign with fewer keys");
  }

  // Read back as the setup reads it, with each key that signed it on its own (a setup may trust
  // any one of them), and by the first signature alone, as setups from before the list read it.
  auto back = update::decodeStatement(text);
  if (!back) return fail(Error::prefixed("the statement just signed", back.error()));
  // Each key is checked alone, with now and facts.sequence, so every setup that trusts only one of
  // the keys accepts the statement.
  for (const SigningKey& k : keys) {
    const Status ok = update::checkStatement(*back, std::span(&k.publicKey(), 1), now,
                                             facts.sequence);
    if (!ok) return fail(Error::prefixed("the statement just signed", ok.error()));
  }
  // With the list emptied, only the first signature remains: the statement as setups from before
  // the list see it.
  update::Statement firstOnly = *back;
  firstOnly.signatures.clear();
  const Status ok = update::checkStatement(firstOnly, std::span(&keys[0].publicKey(), 1), now,
                                           facts.sequence);
  if (!ok) return fail(Error::prefixed("the statement just signed", ok.error()));
  // The decoded facts are compared with the intended ones, so a document naming another manifest
  // is never handed back.
  if (back->manifestSize != facts.manifestSize || back->manifestSha256 != facts.manifestSha256)
    return fail("the statement just signed does not name the manifest");
  return text;
}

Result<std::string> releaseStatement(std::span<const SigningKey> keys, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest,
                                     std::int64_t now) {
  // The digest and size are taken over the exact manifest bytes, so any later change to the served
  // manifest breaks the match.
  platform::Sha256 h;
  h.update(manifest);
  update::Statement s;
  s.manifestSize = manifest.size();
  s.manifestSha256 = h.hexDigest();
  s.sequence = sequence;
  // For example, now 1000 and expiresIn 2592000 (30 days) give expires 2593000.
  s.expires = now + expiresIn;
  return statementDocument(keys, s, now);
}

Result<LoadedKeys> loadSigningKeys(std::span<const fs::path> signKeys,
                                   std::span<const fs::path> passFiles,
                                   std::span<const fs::path> trustKeys) {
  LoadedKeys out;
  for (std::size_t i = 0; i < signKeys.size(); ++i) {
    const fs::path& file = signKeys[i];
    const fs::path none;
    // With three keys, an empty passFiles passes an empty path to each key, one file serves all
    // three, and three files go one per key in order.
    const fs::path& pass = passFiles.empty()       ? none
                           : passFiles.size() == 1 ? passFiles[0]
                                                   : passFiles[i];
    auto key = SigningKey::load(file, pass);
    if (!key) return fail(key.error());
    // Duplicates are found by full key ID, so the same key loaded from two files is refused too.
    const std::string id = update::keyId(key->publicKey());
    for (const SigningKey& k : out.keys) {
      if (update::keyId(k.publicKey()) == id)
        return fail("signing key " + quote(pathBytes(file)) + ": key " + id + " is given twice");
    }
    // The signing keys' public halves go into trusted first and the -trust keys after them.
    out.trusted.push_back(key->publicKey());
    out.keys.push_back(std::move(*key));
  }
  for (const fs::path& file : trustKeys) {
    auto pub = loadPublicKey(file);
    if (!pub) return fail(pub.error());
    out.trusted.push_back(*pub);
  }
  return out;
}

std::optional<std::uint64_t> parseSequence(std::string_view text) {
  std::uint64_t n = 0;
  // from_chars accepts only digits here. A value above the uint64 range sets ec, "12a" stops short
  // of the end, and "0" is refused by the n == 0 test.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n == 0)
    return std::nullopt;
  return n;
}

std::string snapshotName(std::string_view manifestSha256) {
  return std::string(manifestSha256) + ".json";
}

std::optional<std::int64_t> parseDuration(std::string_view text) {
  // Needs at least one digit and a unit letter, so "d" alone or "" is refused.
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
  // The cap is 36500 days in the given unit, for example 876000 for "h", so n * unit cannot
  // overflow. "30d" yields 30 * 86400 = 2592000.
  if (ec != std::errc() || p != end || n <= 0 || n > std::int64_t{36500} * 86400 / unit)
    return std::nullopt;
  return n * unit;
}

}  // namespace korvel::publish
