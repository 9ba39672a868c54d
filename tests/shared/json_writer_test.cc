#include "json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvel::defs {
namespace {

TEST(QuoteJson, EscapesWhatJsonRequires) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Wall T-split", R"("Wall T-split")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\b\f", R"("a\nb\tc\r\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\u212Anight \u00e9", "\"\u212Anight \u00e9\""},  // valid UTF-8 passes through
      {"bad\xff\xc3", "\"bad\uFFFD\uFFFD\""},            // invalid bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(quoteJson(c.in), c.out);
}

TEST(JsonWriter, OneRecordPerLineAndShortestFloats) {
  JsonWriter w;
  w.beginObject();
  w.key("t");
  w.beginArray();
  w.beginObject();
  w.key("f"), w.number(1.4f);
  w.key("d"), w.number(1.4);
  w.key("n"), w.number(std::int64_t{-2});
  w.key("a"), w.beginArray(), w.number(0.0f), w.number(-3.5f), w.endArray();
  w.endObject();
  w.beginObject();
  w.key("b"), w.boolean(false);
  w.key("inf"), w.number(std::numeric_limits<double>::infinity());
  w.endObject();
  w.endArray();
  w.key("e");
  w.beginArray();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"t\": [\n"
            "    {\"f\": 1.4, \"d\": 1.4, \"n\": -2, \"a\": [0, -3.5]},\n"
            "    {\"b\": false, \"inf\": null}\n"
            "  ],\n"
            "  \"e\": []\n"
            "}\n");
}

}  // namespace
}  // namespace korvel::defs
