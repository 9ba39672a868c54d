// The temporary files of downloads that a run which died left behind.
#pragma once

#include <string>
#include <string_view>

#include "update/update.h"

namespace korvel::update {

// Removes the temporary files (".update-N") that downloads of a run that died left in the
// directories of m's files under root. The caller must have root to itself (the setup holds its
// lock): a temporary file of a download in progress would go as well. Removes nothing else and
// reports nothing; a file that cannot be removed stays.
void removeDebris(const Manifest& m, const std::string& root);

// Whether name is that of a download's temporary file: ".update-" and a number as the downloads
// write it (decimal, no leading zero, at most 4294967295).
bool isTempName(std::string_view name);

}  // namespace korvel::update
