// JSON text for the files the programs write.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// s as a JSON string literal, quotes included. Besides the required escapes, <, > and & become
// \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and each byte that is not valid UTF-8
// becomes \ufffd, so the text is safe to embed anywhere.
std::string jsonString(std::string_view s);

}  // namespace korvel
