// The verbs of korvel-publish. Each takes the words after the verb (after the program name for
// publish, which has no verb word) and gives the exit status: 0 done, 1 failed, 2 wrong
// invocation (usage printed).
#pragma once

#include <cstdint>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "publish/flags.h"

namespace korvel::publish {

struct PublishOptions;

// korvel-publish -version LABEL [-sign KEY] RELEASE_DIR UPDATES_DIR
int publishVerb(std::span<const std::string> args);
// korvel-publish history UPDATES_DIR
int historyVerb(std::span<const std::string> args);
// korvel-publish prune [-keep N] [-grace DURATION] [-dry-run] UPDATES_DIR
int pruneVerb(std::span<const std::string> args);
// korvel-publish check [-trust PUB.pem]... [-expiry-warning DURATION] [-quick] TREE_OR_URL
int checkVerb(std::span<const std::string> args);
// korvel-publish promote [-sign KEY] RELEASE UPDATES_DIR
int promoteVerb(std::span<const std::string> args);
// korvel-publish resign -sign KEY... [-expires DURATION] [-trust PUB.pem]... UPDATES_DIR
int resignVerb(std::span<const std::string> args);
// korvel-publish keyid PUB.pem...
int keyidVerb(std::span<const std::string> args);

// The flags that say how to sign (publish, promote, resign): -sign (repeatable: every key signs,
// the first also for setups from before several keys), -expires, -trust, -sequence, -pass-file
// (one for every key, or one for each -sign).
inline constexpr std::array kSigningFlags = {
    FlagSpec{"sign", FlagKind::List},
    FlagSpec{"expires"},
    FlagSpec{"sequence"},
    FlagSpec{"trust", FlagKind::List},
    FlagSpec{"pass-file", FlagKind::List},
};

// Takes the signing flags into o; gives an exit status when they are wrong (usage printed).
std::optional<int> takeSigningFlags(const ParsedFlags& args, PublishOptions& o,
                                    std::string_view usage);

// A command-line word naming a file or folder (UTF-8).
inline std::filesystem::path argPath(std::string_view arg) {
  return std::filesystem::path(std::u8string(arg.begin(), arg.end()));
}

// "3.6 MiB"
inline std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
  return buf;
}

}  // namespace korvel::publish
