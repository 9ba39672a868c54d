/*
 * Builds JSON text incrementally: every value-writing call first runs beforeValue, which emits the
 * separator and indentation from a stack of open containers, while key sets a flag so that the
 * value after it stays on the key's line without a separator.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>

#include "base/json.h"

namespace korvel::defs {
namespace {

template <class T>
void appendChars(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // On a conversion error nothing is appended; 64 chars hold any 64-bit integer or the shortest
  // float or double form.
  out.append(buf, ec == std::errc() ? end : buf);
}

template <class F>
void appendFloat(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  appendChars(out, value);
}

}  // namespace

void JsonWriter::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // Example: in an outermost object holding a table, the second record gets ",", a line feed and
  // four spaces (depth 2); inside a record, ", " instead.
  if (!level.empty) out_ += level.multiline ? "," : ", ";
  if (level.multiline) newline(levels_.size());
  level.empty = false;
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  // The outermost container, and the tables that are members of an outermost object, put each
  // member on a line of their own: one line per table, then one line per record.
  const bool multiline = levels_.empty() || (levels_.size() == 1 && levels_[0].object);
  levels_.push_back({.object = bracket == '{', .empty = true, .multiline = multiline});
}

void JsonWriter::close(char bracket) {
  const Level level = levels_.back();
  levels_.pop_back();
  // An empty container gets no line break, so it closes as [] or {}.
  if (level.multiline && !level.empty) newline(levels_.size());
  out_ += bracket;
  if (levels_.empty()) out_ += '\n';
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  out_ += jsonString(name);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  out_ += jsonString(s);
}

void JsonWriter::number(std::uint64_t n) {
  beforeValue();
  appendChars(out_, n);
}

void JsonWriter::number(std::int64_t n) {
  beforeValue();
  appendChars(out_, n);
}

void JsonWriter::number(float f) {
  beforeValue();
  appendFloat(out_, f);
}

void JsonWriter::number(double d) {
  beforeValue();
  appendFloat(out_, d);
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

}  // namespace korvel::defs
