// Windows path rules, as pure functions over text. Both "\" and "/" separate; results use "\".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::winpath {

// "C:" for a drive; "\\host\share" (or the device prefix) for a path that starts with two
// separators; "\??" for the NT object prefix; empty otherwise.
std::string_view volumeName(std::string_view p);

bool isAbs(std::string_view p);

// Resolves "." and "..", merges separators, drops a trailing one; "." for an empty result.
std::string clean(std::string_view p);

// root + "\" + rel, cleaned (no separator added after a root that ends in one or in ":").
std::string join(std::string_view root, std::string_view rel);

// Everything up to the last separator, cleaned.
std::string dir(std::string_view p);

// The cleaned relative path of a manifest path, or nullopt when the path is empty, contains a
// backslash or a control character (U+0000 to U+001F), names the directory it is placed under
// itself ("." or "/" once cleaned), or would leave that directory.
std::optional<std::string> safeRel(std::string_view p);

}  // namespace korvel::winpath
