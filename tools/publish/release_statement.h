// The statement that korvel-publish -sign writes beside the manifest (see update/statement.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/sign.h"
#include "update/statement.h"

namespace korvel::publish {

// The sequence number for the next statement in platformDir, taken only from a statement that
// can be trusted: the statement "manifest.sig" there must decode and carry a signature by one of
// `trusted` that verifies; its sequence plus one is the next, unless that would overflow. An
// expired statement is as good a base as any: expiry protects players from a frozen server, not
// the publisher from itself. With no statement there, the next is 1 as long as no earlier signed
// release lies in "manifests"; a deleted statement must not restart the count.
//
// `chosen` (-sequence) overrides all that when the statement cannot be used, or to jump ahead: it
// must be higher than the sequence of the statement there, if that still decodes. A statement
// signed only by keys not in `trusted` is refused naming -trust; every other refusal says what was
// found and that -sequence is the way on. Nothing has been written by then.
Result<std::uint64_t> nextSequence(const std::filesystem::path& platformDir,
                                   std::span<const update::ReleaseKey> trusted,
                                   std::optional<std::uint64_t> chosen);

// facts (manifest size and digest, sequence, expiry) signed by every key of keys: the first
// signature (for setups from before several keys) by the first key, the list by all of them.
Result<update::Statement> signStatement(update::Statement facts, std::span<const SigningKey> keys);

// The statement document for manifest (the exact bytes that will be served), signed with keys,
// valid for expiresIn seconds from now. Checked as the setup will check it, with each key on its
// own and within the setup's size cap, before it is handed back.
Result<std::string> releaseStatement(std::span<const SigningKey> keys, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest,
                                     std::int64_t now);

// The same document for a statement whose facts are given (a renewal: same manifest, new
// sequence and expiry), checked alike.
Result<std::string> statementDocument(std::span<const SigningKey> keys,
                                      const update::Statement& facts, std::int64_t now);

// The keys of -sign, loaded, and every key a statement published before may be signed with: their
// public halves and the keys of -trust. The same key given twice to sign is refused. passFiles
// holds the PIN or passphrase files: none, one for every key, or one for each key in order.
struct LoadedKeys {
  std::vector<SigningKey> keys;
  std::vector<update::ReleaseKey> trusted;
};
Result<LoadedKeys> loadSigningKeys(std::span<const std::filesystem::path> signKeys,
                                   std::span<const std::filesystem::path> passFiles,
                                   std::span<const std::filesystem::path> trustKeys);

// "42" as a sequence for -sequence: a whole number from 1 to 18446744073709551615.
std::optional<std::uint64_t> parseSequence(std::string_view text);

// Where a signed release's manifest also lies, under its digest, beside the blobs: it never
// changes, so caches may keep it for good.
inline constexpr std::string_view kSnapshotDir = "manifests";
std::string snapshotName(std::string_view manifestSha256);

// "30d", "12h", "90m" as seconds; nullopt for anything else or for no time at all.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace korvel::publish
