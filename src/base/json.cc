/*
 * Writes a string as a JSON literal, decoding it as UTF-8 rune by rune and escaping quotes,
 * controls, characters that matter in HTML, the line and paragraph separators, and bytes that are
 * not valid UTF-8.
 */
#include "base/json.h"

#include "base/text.h"

namespace korvel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// The escape of an ASCII character, or nullptr when it stands as itself.
const char* shortEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    if (!r.valid) {
      // An invalid sequence is never copied: its place takes the escape of U+FFFD.
      appendUnicodeEscape(out, text::kReplacement);
    } else if (const char* esc = r.cp < 0x80 ? shortEscape(char(r.cp)) : nullptr) {
      out += esc;
    } else if (r.cp < 0x20 || r.cp == '<' || r.cp == '>' || r.cp == '&' || r.cp == 0x2028 ||
               r.cp == 0x2029) {
      appendUnicodeEscape(out, r.cp);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

}  // namespace korvel
