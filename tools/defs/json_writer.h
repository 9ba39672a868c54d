// A small JSON writer for the definitions export: values are appended to a text in order, the
// caller opens and closes containers and names object members.
//
// Layout: the members of the outermost container, and of the containers that are members of an
// outermost object, start on lines of their own, so each table (an array) puts one record on a
// line; everything deeper stays on its record's line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::defs {

class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // The name of the next member of the innermost object.
  void key(std::string_view name);

  // Texts are written as korvel::jsonString writes them (a byte that is no valid UTF-8 as \ufffd).
  void string(std::string_view s);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  // The shortest decimal that reads back to the same float, at the type's own width; a value
  // that is not finite (JSON has no form for it) is written as null.
  void number(float f);
  void number(double d);
  void boolean(bool b);

  // The text written so far, ending with a line feed once the outermost value is closed.
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool object = false;
    bool empty = true;
    bool multiline = false;
  };

  void open(char bracket);
  void close(char bracket);
  void beforeValue();
  void newline(std::size_t depth);

  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace korvel::defs
