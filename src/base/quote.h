// Quoting for messages ("%q"): the text in double quotes with escapes.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// '"' and '\' get a backslash; \a \b \f \n \r \t \v for those controls, \xHH for other control
// characters below U+0080 and for every byte that is not valid UTF-8; \uHHHH (\UHHHHHHHH beyond
// U+FFFF) for other characters that are not printable; every other character stays as it is.
std::string quote(std::string_view s);

}  // namespace korvel
