#include "base/text.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace korvel {
namespace {

TEST(Text, DecodeRejectsMalformedUtf8) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\xAF", text::kReplacement, 1, false},          // overlong
      {"\xE0\x80\xAF", text::kReplacement, 1, false},      // overlong
      {"\xED\xA0\x80", text::kReplacement, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", text::kReplacement, 1, false},  // above U+10FFFF
      {"\xE2\x82", text::kReplacement, 1, false},          // cut short
      {"\x80", text::kReplacement, 1, false},
      {"\xFF", text::kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    text::Rune r = text::decode(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
  EXPECT_EQ(text::toValidUtf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trimSpace("  knight\t"), "knight");
  EXPECT_EQ(text::trimSpace("\xC2\xA0\xC2\x85" "a b\xE3\x80\x80\v\f\r\n"), "a b");  // NBSP, NEL, U+3000
  EXPECT_EQ(text::trimSpace("\xE2\x80\xA8x\xE2\x80\xA9"), "x");  // line and paragraph separators
  EXPECT_EQ(text::trimSpace(" \t "), "");
  EXPECT_EQ(text::trimSpace(""), "");
  // Zero width space is not White_Space; an invalid byte is never trimmed.
  EXPECT_EQ(text::trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(text::trimSpace(" \xFF "), "\xFF");
}

TEST(Text, EqualFoldUsesSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"knight", "KNIGHT", true},
      {"\xE2\x84\xAAnight", "knight", true},  // Kelvin sign
      {"\xC5\xBF" "orcerer", "Sorcerer", true},  // long s
      {"\xCF\x83", "\xCF\x82", true},           // sigma and final sigma
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},
      {"stra\xC3\x9F" "e", "STRASSE", false},  // full folding only
      {"knight", "knights", false},
      {"kn", "knight", false},
      {"", "", true},
      {"\xFF", "\xEF\xBF\xBD", true},  // an invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(text::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, ColumnWidthFollowsEastAsianWidthAndMarks) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"data/maps/world.map", 19},
      {"\xC3\xA9", 1},                  // precomposed e acute
      {"e\xCC\x81", 1},                 // e and a combining acute accent
      {"\xE4\xB8\x96\xE7\x95\x8C", 4},  // two CJK ideographs
      {"\xEF\xBC\xA1", 2},              // fullwidth A
      {"\xEF\xBD\xB1", 1},              // halfwidth katakana A
      {"\xEA\xB0\x80", 2},              // Hangul syllable GA
      {"\xE1\x84\x80\xE1\x85\xA1", 2},  // conjoining jamo: the vowel joins the consonant
      {"\xF0\x9F\x98\x80", 2},          // emoji with emoji presentation
      {"\xE2\x80\x8B", 0},              // zero width space (a format character)
      {"\xC2\xAD", 1},                  // the soft hyphen is shown
      {"\xE3\x82\x99", 0},              // combining mark inside a wide block
      {"\xF0\xA0\x80\x80", 2},          // CJK extension B, plane 2
      {"\xF0\xAF\xBF\xBD", 2},          // unassigned in plane 2: wide by default
      {"\xFF", 1},                      // an invalid byte stands for U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(text::textWidth(c.text), c.width) << c.text;
}

TEST(Text, CuttingCountsColumnsNotBytes) {
  const std::string cjk = "\xE4\xB8\x96\xE7\x95\x8C\xE5\x9C\xB0\xE5\x9B\xBE";  // 4 wide characters
  const std::string accented =
      "e\xCC\x81"
      "e\xCC\x81"
      "e\xCC\x81";  // 3 columns
  struct Case {
    std::string in;
    std::size_t columns;
    std::string right, left;
  };
  const Case cases[] = {
      {"world.map", 20, "world.map", "world.map"},
      {"data/maps/world.map", 10, "data/maps/", "...rld.map"},
      {cjk, 8, cjk, cjk},
      {cjk, 7, cjk.substr(0, 9), "..." + cjk.substr(6)},  // a wide character never half shown
      {cjk, 6, cjk.substr(0, 9), "..." + cjk.substr(9)},
      {accented, 2, accented.substr(0, 6), ".."},
      {accented, 3, accented, accented},
      {"ab" + accented, 4, "ab" + accented.substr(0, 6), "...e\xCC\x81"},
      {"abcdef", 0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::cutRight(c.in, c.columns), c.right) << c.in << " in " << c.columns;
    EXPECT_EQ(text::cutLeft(c.in, c.columns), c.left) << c.in << " in " << c.columns;
    EXPECT_LE(text::textWidth(text::cutLeft(c.in, c.columns)), c.columns);
  }
}

TEST(Neutral, ShowsWhatWouldDriveATerminal) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Clean text, quotes and backslashes included, comes back as it is.
      {"v27-1a2b3c4", "v27-1a2b3c4"},
      {"C:\\Games\\Korvel \"new\"", "C:\\Games\\Korvel \"new\""},
      {"data/\xC3\xA9t\xC3\xA9 \xE4\xB8\x96.txt e\xCC\x81", "data/\xC3\xA9t\xC3\xA9 \xE4\xB8\x96.txt e\xCC\x81"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},  // ZWJ stays
      // Clearing the screen, colours, a window title, a cursor move.
      {"Not \x1b[2J\x1b[31mFound", "Not \\x1b[2J\\x1b[31mFound"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\a"},
      {"a\rb\nc\td\x7f", "a\\rb\\nc\\td\\x7f"},
      // C1 controls as characters and as lone bytes (CSI in an 8-bit terminal).
      {"\xC2\x9B" "2J", "\\u009b2J"},
      {"\x9B" "2J\xFF", "\\x9b2J\\xff"},
      // Reading order turned around.
      {"abc\xE2\x80\xAEgpj.exe", "abc\\u202egpj.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u2066x\\u2069\\u200f\\u061c"},
      {"line\xE2\x80\xA8sep", "line\\u2028sep"},
  };
  for (const Case& c : cases) EXPECT_EQ(neutral(c.in), c.want) << quote(c.in);
  // Text laid out on purpose keeps its line feeds and tabs, and only those.
  EXPECT_EQ(neutral("out\nerr\r\x1b[2J\n", true), "out\nerr\\r\\x1b[2J\n");
  EXPECT_EQ(neutral("Name\tValue\n\x1b[1mx\x1b[0m\t\v\f\b1\n", true),
            "Name\tValue\n\\x1b[1mx\\x1b[0m\t\\v\\f\\b1\n");
}

TEST(Quote, EscapesLikeMessagesNeed) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xFF" "a\xE2\x82", R"("\xffa\xe2\x82")"},
      {"h\xC3\xA9llo \xE6\x97\xA5\xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\xC2\xA0\xC2\x85\xE2\x80\xA8", R"("\u00a0\u0085\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

}  // namespace
}  // namespace korvel
