// The statement that korvel-publish -sign writes beside the manifest (see update/statement.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/statement.h"

namespace korvel::publish {

// The sequence number for the next statement in platformDir, taken only from a statement that
// can be trusted: the statement "manifest.sig" there must decode, verify with one of `trusted`
// and not have expired at `now`; its sequence plus one is the next, unless that would overflow.
// With no statement there, the next is 1 as long as no earlier signed release lies in
// "manifests"; a deleted statement must not restart the count.
//
// `chosen` (-sequence) overrides all that when the statement cannot be used, or to jump ahead: it
// must be higher than the sequence of the statement there, if that still decodes. Every refusal
// says what was found and that -sequence is the way on; nothing has been written by then.
Result<std::uint64_t> nextSequence(const std::filesystem::path& platformDir,
                                   std::span<const update::ReleaseKey> trusted, std::int64_t now,
                                   std::optional<std::uint64_t> chosen);

class SigningKey;

// The statement document for manifest (the exact bytes that will be served), signed with key,
// valid for expiresIn seconds from now. Checked as the setup will check it before it is handed
// back.
Result<std::string> releaseStatement(const SigningKey& key, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest,
                                     std::int64_t now);

// "42" as a sequence for -sequence: a whole number from 1 to 18446744073709551615.
std::optional<std::uint64_t> parseSequence(std::string_view text);

// Where a signed release's manifest also lies, under its digest, beside the blobs: it never
// changes, so caches may keep it for good.
inline constexpr std::string_view kSnapshotDir = "manifests";
std::string snapshotName(std::string_view manifestSha256);

// "30d", "12h", "90m" as seconds; nullopt for anything else or for no time at all.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace korvel::publish
