// The temporary files of downloads that a run which died left behind.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"

namespace korvel::update {

// Removes the temporary files (".update-N") that downloads of a run that died left in the
// directories of m's files under root. A file that m lists stays, whatever its name, and so does
// the live temporary file of a download in progress in another process (another setup on a nested
// or enclosing install folder). Removes nothing else and reports nothing; a file that cannot be
// removed stays.
void removeDebris(const Manifest& m, const std::string& root);

// The destinations under root of m's files whose names look like temporary files (isTempName):
// a sweep spares them and no download takes their names.
std::vector<std::string> listedTempPaths(const Manifest& m, const std::string& root);
bool isListed(std::span<const std::string> listedTemps, std::string_view path);

// Whether name is that of a download's temporary file: ".update-" and a number as the downloads
// write it (decimal, no leading zero, at most 4294967295).
bool isTempName(std::string_view name);

}  // namespace korvel::update
