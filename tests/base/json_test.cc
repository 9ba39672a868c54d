/*
 * Checks jsonString case by case: it quotes its input and escapes quotes, backslashes, control
 * bytes below 0x20, '<', '>', '&' and U+2028 and U+2029, keeps DEL, the apostrophe and other valid
 * UTF-8 as they are, and writes U+FFFD for malformed bytes.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(JsonString, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029\u2027\u202a", "\"\\u2028\\u2029\u2027\u202a\""},
      {"Zoë ☃ 😀", "\"Zoë ☃ 😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a cut-off sequence: each byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"'", R"("'")"},
  };
  // On a failure the raw input is printed beside the mismatch.
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel
