// What the install directory records of the signed releases it accepted: the highest sequence,
// and which manifest that release is. Two small state files in the root of the install
// directory, each written whole through a temporary file; no release may list them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::update {

// The state file in the install directory: the highest sequence accepted there, in decimal.
// No release may list this name.
inline constexpr std::string_view kSequenceFile = ".korvel-release-sequence";
// Beside it, what that release is: "SEQUENCE SHA256 SIZE" of its manifest, so that a later run
// offered an older release can bring the folder into line with the installed one instead. A
// separate file, so that setups from before it still read kSequenceFile. No release may list it.
inline constexpr std::string_view kInstalledFile = ".korvel-release-manifest";

// The highest sequence recorded in dir, 0 when there is no state file. A state file that cannot
// be read, or whose content is not a number, fails, naming the file and the cause: it is never
// silently taken for 0.
Result<std::uint64_t> readAcceptedSequence(const std::string& dir);
// Records seq in dir's state file durably: through a temporary file that is flushed to the disk
// before it is renamed over the state file, so that a crash or a power cut at any moment leaves
// the old record or the new one.
Status recordAcceptedSequence(const std::string& dir, std::uint64_t seq);

// The installed release's manifest, as its accepted statement named it.
struct InstalledRelease {
  std::uint64_t sequence = 0;
  std::string manifestSha256;
  std::uint64_t manifestSize = 0;
  bool operator==(const InstalledRelease&) const = default;
};
// The record of kInstalledFile in dir; nullopt when there is none (an install by an earlier
// setup). Strict like readAcceptedSequence: a record that cannot be read or is not of its form
// fails, naming the file.
Result<std::optional<InstalledRelease>> readInstalledRelease(const std::string& dir);
// Records r in dir durably, as recordAcceptedSequence does.
Status recordInstalledRelease(const std::string& dir, const InstalledRelease& r);

// Removes the temporary state files that a run which died while recording left in dir (those of
// earlier versions too); one that a live writer still holds stays. The caller must have dir to
// itself (the setup holds its lock).
void removeStaleSequenceTemps(const std::string& dir);

// True when a cleaned relative path (backslashes, as safeRel gives it) names one of the state
// files in the root, in any letter case and with the trailing dots or spaces Windows ignores.
bool isStateFile(std::string_view rel);

}  // namespace korvel::update
