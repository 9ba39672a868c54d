// The statement that korvel-publish -sign writes beside the manifest (see update/statement.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::publish {

// The sequence number for the next statement in platformDir: one more than that of the
// statement "manifest.sig" there, or 1 when there is none. A statement there that does not
// decode fails: starting again at 1 would make every installed setup refuse the new release.
Result<std::uint64_t> nextSequence(const std::filesystem::path& platformDir);

class SigningKey;

// The statement document for manifest (the exact bytes that will be served), signed with key,
// valid for expiresIn seconds from now. Checked as the setup will check it before it is handed
// back.
Result<std::string> releaseStatement(const SigningKey& key, std::int64_t expiresIn,
                                     std::uint64_t sequence, std::string_view manifest);

// "30d", "12h", "90m" as seconds; nullopt for anything else or for no time at all.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace korvel::publish
