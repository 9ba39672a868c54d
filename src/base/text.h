// UTF-8 and the few Unicode properties the program needs (tables generated from the Unicode
// Character Database by tools/unicode/gen_unicode.py).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;      // kReplacement for an invalid byte
  std::size_t len;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()). Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid; each invalid byte decodes on its own.
Rune decode(std::string_view s, std::size_t i);

void appendUtf8(std::string& out, char32_t cp);

bool isWhiteSpace(char32_t cp);  // the White_Space property
bool isPrint(char32_t cp);       // letters, marks, numbers, punctuation, symbols and U+0020

// The columns a terminal gives the character: 0 for nonspacing and enclosing marks and format
// characters, 2 for East Asian wide and fullwidth characters, 1 for every other one (control
// characters included: text meant for a terminal has them replaced first).
int columnWidth(char32_t cp);

// The columns of a text, the sum over its characters; an invalid byte counts as U+FFFD, one column.
std::size_t textWidth(std::string_view s);

// The longest start of s that takes at most `columns` columns.
std::string cutRight(std::string_view s, std::size_t columns);
// s itself if it fits into `columns` columns, else "..." and the longest end of s that fits after
// it; a combining mark is never kept without the character it belongs to.
std::string cutLeft(std::string_view s, std::size_t columns);

// The text without leading and trailing White_Space characters.
std::string_view trimSpace(std::string_view s);

// Equality under Unicode simple case folding (the Kelvin sign equals "k", the long s equals "s").
// Invalid bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

// The text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace korvel::text
