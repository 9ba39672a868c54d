#include "installer/shortcuts.h"

#include <gtest/gtest.h>

namespace korvel::installer {
namespace {

TEST(PsQuote, DoublesEverySingleQuoteKind) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:\\Games\\Korvel", "C:\\Games\\Korvel"},
      {"D:\\Player's Games", "D:\\Player''s Games"},
      {"''", "''''"},
      {"a\u2018b\u2019c\u201ad\u201be", "a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be"},
      {"\u201c\"\u201d`$x", "\u201c\"\u201d`$x"},  // double quotes end nothing inside '...'
      {"bad\xe2\x80", "bad\xe2\x80"},              // a cut-off quote sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::installer
