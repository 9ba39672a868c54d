// Signed releases. A release may come with a statement, "manifest.sig" beside "manifest.json":
// a small JSON document that binds the manifest's exact size and SHA-256 to a sequence number
// that grows with every publish and to an expiry time, signed with ECDSA P-256 over SHA-256 of
// its canonical text. A program with release keys built in accepts only releases whose statement
// verifies with one of them, has not expired, and is not older than the newest release this
// install directory has accepted before (kept in the state file kSequenceFile).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ecdsa.h"

namespace korvel::update {

inline constexpr std::string_view kStatementFormat = "korvel-release-statement-v1";
// A statement body is read through this cap; a longer one is refused.
inline constexpr std::size_t kStatementCap = 4096;
// The state file in the install directory: the highest sequence accepted there, in decimal.
// No release may list this name.
inline constexpr std::string_view kSequenceFile = ".korvel-release-sequence";

// A public key the program trusts, as its raw uncompressed point.
struct ReleaseKey {
  platform::P256Point point;
};

// The release keys built into this program: each program links one generated list
// (cmake/release_keys.cmake). Empty: the program accepts unsigned releases, as before.
std::span<const ReleaseKey> BuiltInReleaseKeys();

// A key's id: the first 8 bytes of the SHA-256 of its point, in lower-case hexadecimal.
std::string keyId(const ReleaseKey& key);

struct Statement {
  std::uint64_t manifestSize = 0;
  std::string manifestSha256;  // 64 lower-case hexadecimal digits
  std::uint64_t sequence = 0;  // 1 or more
  std::int64_t expires = 0;    // seconds since 1970-01-01T00:00:00Z
  std::string keyId;           // 16 lower-case hexadecimal digits
  platform::P256Signature signature{};
};

// The text that the signature covers, one "name: value" line each, in this order:
//   korvel-release-statement-v1
//   manifest-size: 1234
//   manifest-sha256: <64 hex>
//   sequence: 7
//   expires: 2027-01-16T04:46:44Z
//   key: <16 hex>
std::string canonicalText(const Statement& s);

// The document as the publisher writes it, with the signature in hexadecimal.
std::string statementJson(const Statement& s);

// Decodes a statement strictly: an object with every field once, each of its exact form, and
// the format tag; other keys are ignored (the signature does not cover them).
Result<Statement> decodeStatement(std::string_view json);

// "2027-01-16T04:46:44Z" and back; parseUtc takes only that exact form.
std::string utcText(std::int64_t seconds);
std::optional<std::int64_t> parseUtc(std::string_view text);

// The checks in order, each failing with its own text: "signature does not verify" (also for a
// key id that none of keys has), "statement expired on DATE", "release older than the one
// installed (sequence N < M)". accepted is the highest sequence accepted before (0: none).
Status checkStatement(const Statement& s, std::span<const ReleaseKey> keys, std::int64_t now,
                      std::uint64_t accepted);

// The highest sequence recorded in dir, 0 when there is no state file. A state file that cannot
// be read, or whose content is not a number, fails, naming the file and the cause: it is never
// silently taken for 0.
Result<std::uint64_t> readAcceptedSequence(const std::string& dir);
// Records seq in dir's state file durably: through a temporary file that is flushed to the disk
// before it is renamed over the state file, so that a crash or a power cut at any moment leaves
// the old record or the new one.
Status recordAcceptedSequence(const std::string& dir, std::uint64_t seq);
// Removes the temporary state files that a run which died while recording left in dir (those of
// earlier versions too); one that a live writer still holds stays. The caller must have dir to
// itself (the setup holds its lock).
void removeStaleSequenceTemps(const std::string& dir);

// True when a cleaned relative path (backslashes, as safeRel gives it) names the state file in
// the root, in any letter case and with the trailing dots or spaces Windows ignores.
bool isSequenceFile(std::string_view rel);

}  // namespace korvel::update
