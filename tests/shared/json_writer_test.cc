/*
 * Drives JsonWriter by hand, using the comma operator to pair each key with its value, and
 * compares the exact text: each member of the top object starts a line, each record inside an
 * array stays on one line, floats print as their shortest decimal at their own width, whole
 * numbers have no fraction, infinity becomes null and an empty array prints as [].
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvel::defs {
namespace {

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
