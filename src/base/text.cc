/*
 * Decodes and encodes UTF-8 one character at a time and answers the Unicode questions the program
 * asks: white space, printability, terminal column width and case folding. The property lookups
 * binary-search the generated tables through inRanges and simpleFold. Every text walk calls decode
 * at a byte offset and advances by the returned len, so an invalid byte costs one step and counts
 * as U+FFFD.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace korvel::text {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
struct CaseFold {
  char32_t from, to;
};

#include "base/unicode_tables.inc"

template <std::size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t cp) {
  // The table must be sorted by lo: upper_bound finds the first range starting after cp, and cp is
  // in the table only if the range before that one reaches cp.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

char32_t simpleFold(char32_t cp) {
  auto it = std::lower_bound(std::begin(kSimpleFold), std::end(kSimpleFold), cp,
                             [](const CaseFold& f, char32_t c) { return f.from < c; });
  // A character without an entry folds to itself.
  return it != std::end(kSimpleFold) && it->from == cp ? it->to : cp;
}

}  // namespace

Rune decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Rune kBad{kReplacement, 1, false};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only
  // values past U+10FFFF, so they fail below along with every other stray byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() - i < len) return kBad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong longer forms: E0 80 80 assembles to 0, which is below 0x800. Every
  // failure returns len 1, so the caller resumes at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  // Values that no UTF-8 sequence may carry become U+FFFD; a valid value such as U+20AC takes the
  // three-byte branch as E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isWhiteSpace(char32_t cp) { return inRanges(kWhiteSpace, cp); }

bool isPrint(char32_t cp) { return inRanges(kPrintable, cp); }

int columnWidth(char32_t cp) {
  if (cp < 0x300) return 1;  // the common case: neither table holds anything below U+0300
  if (inRanges(kZeroWidth, cp)) return 0;
  return inRanges(kWide, cp) ? 2 : 1;
}

std::size_t textWidth(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    width += static_cast<std::size_t>(columnWidth(r.cp));
    i += r.len;
  }
  return width;
}

std::string cutRight(std::string_view s, std::size_t columns) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < s.size()) {
    const Rune r = decode(s, end);
    const auto w = static_cast<std::size_t>(columnWidth(r.cp));
    // Stops at the first character that does not fit: for "日本" and 3 columns, 日 uses 2, 本 would
    // reach 4, so "日" is returned. A zero-width mark right after the last kept character still
    // fits and is kept.
    if (used + w > columns) break;
    used += w;
    end += r.len;
  }
  return std::string(s.substr(0, end));
}

std::string cutLeft(std::string_view s, std::size_t columns) {
  if (textWidth(s) <= columns) return std::string(s);
  // Too narrow even for the dots themselves: 2 columns give "..".
  if (columns < 3) return cutRight("...", columns);
  struct Piece {
    std::size_t pos, width;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode(s, i);
    pieces.push_back({i, static_cast<std::size_t>(columnWidth(r.cp))});
    i += r.len;
  }
  // Take characters from the end while they fit; a mark that would lead the kept end goes too,
  // as it belongs to the character cut off before it.
  std::size_t used = 0;
  std::size_t first = pieces.size();
  while (first > 0 && used + pieces[first - 1].width <= columns - 3) used += pieces[--first].width;
  while (first < pieces.size() && pieces[first].width == 0) ++first;
  // When not even one character fits after the dots, the result is "..." alone; "abcdef" in 5
  // columns keeps 2 columns and gives "...ef".
  const std::size_t from = first < pieces.size() ? pieces[first].pos : s.size();
  return "..." + std::string(s.substr(from));
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decode(s, start);
    if (!r.valid || !isWhiteSpace(r.cp)) break;
    start += r.len;
  }
  std::size_t end = start;  // end of the last character that is not white space
  for (std::size_t i = start; i < s.size();) {
    Rune r = decode(s, i);
    i += r.len;
    // end moves only past characters that are not white space, so trailing white space is left
    // out; text that is all white space yields an empty view.
    if (!r.valid || !isWhiteSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decode(a, i), rb = decode(b, j);
    if (simpleFold(ra.cp) != simpleFold(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  // The positions advance separately because folded pairs can differ in byte length (the Kelvin
  // sign takes three bytes, "k" one); text left over on either side makes the two unequal.
  return i == a.size() && j == b.size();
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      // Each invalid byte becomes the three bytes of U+FFFD.
      appendUtf8(out, kReplacement);
    }
    i += r.len;
  }
  return out;
}

}  // namespace korvel::text
