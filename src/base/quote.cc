/*
 * Turns text into escaped forms for messages and terminals. quote wraps the text in double quotes
 * and escapes quotes, backslashes and every character that is not printable. neutral escapes only
 * what a terminal would act on. Both walk the text with text::decode, copy kept characters as
 * their original bytes, and share appendEscaped and appendHex for the escapes.
 */
#include "base/quote.h"

#include <cstdio>

#include "base/text.h"

namespace korvel {
namespace {

void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  char buf[16];
  // Pads with zeros to `digits` lowercase hex digits, so ESC (0x1B) with "\x" and 2 becomes \x1b;
  // 16 bytes hold the longest result, \U plus eight digits and the terminator.
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, v);
  out += buf;
}

void appendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (cp < 0x20 || cp == 0x7F) {
    appendHex(out, "\\x", cp, 2);
  } else if (cp < 0x10000) {
    appendHex(out, "\\u", cp, 4);
  } else {
    appendHex(out, "\\U", cp, 8);
  }
}

// What a terminal would act on rather than show (see neutral).
bool drivesTerminal(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    if (!r.valid) {
      // An invalid byte decodes with len 1, so only that one byte is escaped and decoding resumes
      // at the next.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (text::isPrint(r.cp)) {
      out.append(s.substr(i, r.len));
    } else {
      appendEscaped(out, r.cp);
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string neutral(std::string_view s, bool keepLayout) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    if (!r.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (drivesTerminal(r.cp) && !(keepLayout && (r.cp == '\n' || r.cp == '\t'))) {
      appendEscaped(out, r.cp);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

}  // namespace korvel
