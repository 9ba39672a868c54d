// The files of a release folder, checked against what the update client can place on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::publish {

struct ReleaseFile {
  std::string path;              // relative, "/" between names: the manifest path
  std::filesystem::path source;  // where the content is read from
  std::uint64_t size = 0;        // as the folder listing reports it
};

// Why a file or folder of this name could not be placed by the update client on Windows, or
// nullopt when it can. `name` is one path element as raw bytes.
std::optional<std::string> nameProblem(std::string_view name);

// For every pair of entries that Windows, which ignores letter case in names, would take for the
// same name although their bytes differ, one line naming both. Two folders that differ only in
// letter case are no problem (Windows merges them); a file meeting another file or a folder is.
// `isDir` runs parallel to `paths`.
std::vector<std::string> caseClashes(const std::vector<std::string>& paths,
                                     const std::vector<bool>& isDir);

// Walks `root` (which may itself be reached through a symbolic link) and returns its regular
// files in byte order of their manifest paths. Fails, listing every problem, when the tree holds
// a symbolic link, anything that is neither a regular file nor a folder, a name that nameProblem
// refuses, or names that differ only in letter case.
Result<std::vector<ReleaseFile>> scanRelease(const std::filesystem::path& root);

// A path as UTF-8 bytes (the native bytes on POSIX).
std::string pathBytes(const std::filesystem::path& p);

}  // namespace korvel::publish
