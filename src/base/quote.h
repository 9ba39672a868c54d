// Quoting for messages ("%q"): the text in double quotes with escapes.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// '"' and '\' get a backslash; \a \b \f \n \r \t \v for those controls, \xHH for other control
// characters below U+0080 and for every byte that is not valid UTF-8; \uHHHH (\UHHHHHHHH beyond
// U+FFFF) for other characters that are not printable; every other character stays as it is.
std::string quote(std::string_view s);

// Text from outside the program (a server, the file system, the environment) made harmless for a
// terminal: the characters that a terminal acts on instead of showing them are written out in
// quote's escapes, so no text can move the cursor, clear the screen, set a window title or turn
// the reading order around. Those are the C0 controls, DEL, the C1 controls, the bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), the line and paragraph separators, and bytes that are not valid UTF-8. Everything
// else, '"' and '\' included, stays as it is: clean text comes back unchanged. With
// `keepLayout`, line feeds and tabs stay too, for text laid out in lines and columns on purpose
// (a program's output): a tab moves the cursor no further than spaces would.
std::string neutral(std::string_view s, bool keepLayout = false);

}  // namespace korvel
