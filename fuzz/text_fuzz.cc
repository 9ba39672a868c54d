// Text helpers: UTF-8 decoding, trimming, case folding, %q quoting and the JSON string encoder.
// Input: a text; for case folding, also the text split in two at its first NUL.
// Properties:
// - decode agrees with an independent UTF-8 validator: a valid sequence re-encodes to exactly its
//   bytes, an invalid byte decodes alone to U+FFFD; toValidUtf8 is those runes, valid UTF-8, and
//   changes nothing in valid text;
// - trimSpace gives a piece of the text that neither starts nor ends with White_Space, cutting
//   only White_Space;
// - equalFold is reflexive and symmetric, ignores ASCII letter case and sees an invalid byte as
//   U+FFFD;
// - quote gives a quoted text with no control bytes that unquotes back to the input;
// - neutral gives valid UTF-8 without a control character, bidirectional control or line
//   separator, changes nothing in text that has none of those, and of any text it changes only
//   those: what it leaves stands in the output in order; keeping the layout, it does the same
//   piece by piece between line feeds and tabs, and keeps those;
// - jsonString gives JSON that RapidJSON parses back to the input (to toValidUtf8 of it), with no
//   raw control characters, <, >, &, U+2028 or U+2029.
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

std::vector<text::Rune> runes(std::string_view s) {
  std::vector<text::Rune> out;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode(s, i);
    check(r.len >= 1 && r.len <= 4 && i + r.len <= s.size(), "decode consumes 1 to 4 bytes",
          [&] { return std::string(printable(s)); });
    const std::string_view bytes = s.substr(i, r.len);
    if (r.valid) {
      std::string again;
      text::appendUtf8(again, r.cp);
      check(again == bytes && validUtf8(bytes), "a valid rune re-encodes to its bytes",
            [&] { return std::string(printable(s) + " at " + std::to_string(i)); });
    } else {
      check(r.len == 1 && r.cp == text::kReplacement, "an invalid byte decodes alone to U+FFFD",
            [&] { return std::string(printable(s) + " at " + std::to_string(i)); });
      // The longest valid sequence starting here must not exist.
      for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n)
        check(!validUtf8(s.substr(i, n)), "decode refuses only invalid bytes",
              [&] { return std::string(printable(s) + " at " + std::to_string(i)); });
    }
    out.push_back(r);
    i += r.len;
  }
  return out;
}

void checkDecoding(std::string_view s, const std::vector<text::Rune>& rs) {
  std::string expected;
  for (const text::Rune& r : rs) text::appendUtf8(expected, r.cp);
  const std::string valid = text::toValidUtf8(s);
  check(valid == expected && validUtf8(valid), "toValidUtf8 is the decoded runes",
        [&] { return std::string(printable(s) + "\n-> " + printable(valid)); });
  if (validUtf8(s))
    check(valid == s, "toValidUtf8 keeps valid text", [&] { return std::string(printable(s)); });
}

void checkTrim(std::string_view s) {
  const std::string_view t = text::trimSpace(s);
  check(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
        "trimSpace gives a piece of the text", [&] { return std::string(printable(s)); });
  const std::size_t front = t.data() - s.data();
  const std::string_view head = s.substr(0, front);
  const std::string_view tail = s.substr(front + t.size());
  for (std::string_view cut : {head, tail}) {
    for (const text::Rune& r : runes(cut))
      check(r.valid && text::isWhiteSpace(r.cp), "trimSpace cuts only White_Space",
            [&] { return std::string(printable(s) + "\n-> " + printable(t)); });
  }
  if (!t.empty()) {
    const std::vector<text::Rune> inner = runes(t);
    check(!(inner.front().valid && text::isWhiteSpace(inner.front().cp)) &&
              !(inner.back().valid && text::isWhiteSpace(inner.back().cp)),
          "trimSpace leaves no White_Space at the ends",
          [&] { return std::string(printable(s) + "\n-> " + printable(t)); });
  }
}

void checkFold(std::string_view s) {
  check(text::equalFold(s, s), "equalFold is reflexive", [&] { return std::string(printable(s)); });
  std::string swapped(s);
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  check(text::equalFold(s, swapped), "equalFold ignores ASCII case",
        [&] { return std::string(printable(s)); });
  check(text::equalFold(s, text::toValidUtf8(s)), "equalFold sees an invalid byte as U+FFFD",
        [&] { return std::string(printable(s)); });
  const std::size_t nul = s.find('\0');
  if (nul != std::string_view::npos) {
    const std::string_view a = s.substr(0, nul), b = s.substr(nul + 1);
    check(text::equalFold(a, b) == text::equalFold(b, a), "equalFold is symmetric",
          [&] { return std::string(printable(a) + " / " + printable(b)); });
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses %q quoting; nullopt for text that is not a well-formed quoted string.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i++];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i++];
    std::size_t digits = 0;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (digits == 0) continue;
    if (i + digits > q.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hexDigit(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      text::appendUtf8(out, v);
    }
  }
  return out;
}

void checkQuote(std::string_view s) {
  const std::string q = quote(s);
  for (char c : q)
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "quote writes no control bytes",
          [&] { return std::string(printable(s) + "\n-> " + printable(q)); });
  check(validUtf8(q), "quote writes valid UTF-8",
        [&] { return std::string(printable(s) + "\n-> " + printable(q)); });
  const std::optional<std::string> back = unquote(q);
  check(back && *back == s, "quote unquotes back to the text",
        [&] { return std::string(printable(s) + "\n-> " + printable(q)); });
}

// A character that a terminal would act on rather than show.
bool drivesTerminal(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void checkNeutral(std::string_view s, const std::vector<text::Rune>& rs) {
  const std::string n = neutral(s);
  check(validUtf8(n), "neutral writes valid UTF-8",
        [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
  bool clean = true;
  for (const text::Rune& r : rs) clean = clean && r.valid && !drivesTerminal(r.cp);
  for (const text::Rune& r : runes(n))
    check(!drivesTerminal(r.cp), "neutral leaves nothing that drives a terminal",
          [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
  if (clean)
    check(n == s, "neutral keeps clean text", [&] { return std::string(printable(s)); });
  // What is kept is kept in order, each escape standing where its character stood.
  std::size_t at = 0;
  std::size_t i = 0;
  for (const text::Rune& r : rs) {
    const std::string_view bytes = s.substr(i, r.len);
    i += r.len;
    if (r.valid && !drivesTerminal(r.cp)) {
      check(n.compare(at, bytes.size(), bytes) == 0, "neutral keeps the other characters in order",
            [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
      at += bytes.size();
    } else {
      // One escape: "\\" and a letter, then 2, 4 or 8 hexadecimal digits after x, u or U.
      const bool escape = at + 1 < n.size() && n[at] == '\\';
      const char e = escape ? n[at + 1] : '\0';
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      check(escape && std::string_view("abfnrtvxuU").find(e) != std::string_view::npos &&
                at + 2 + digits <= n.size(),
            "neutral writes an escape in a character's place",
            [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
      for (std::size_t k = 0; k < digits; ++k)
        check(hexDigit(n[at + 2 + k]) >= 0, "an escape's digits are hexadecimal",
              [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
      at += 2 + digits;
    }
  }
  check(at == n.size(), "neutral adds nothing else",
        [&] { return std::string(printable(s) + "\n-> " + printable(n)); });
  // Keeping the layout is the same, piece by piece between line feeds and tabs, which stay.
  std::string pieces;
  for (std::size_t from = 0;;) {
    const std::size_t end = s.find_first_of("\n\t", from);
    pieces += neutral(s.substr(from, end == std::string_view::npos ? end : end - from));
    if (end == std::string_view::npos) break;
    pieces += s[end];
    from = end + 1;
  }
  check(neutral(s, true) == pieces,
        "neutral keeping the layout escapes each piece between line feeds and tabs alone",
        [&] { return std::string(printable(s)); });
}

void checkJson(std::string_view s) {
  const std::string j = jsonString(s);
  const std::string_view forbidden[] = {"<", ">", "&", "\u2028", "\u2029"};
  for (std::string_view f : forbidden)
    check(j.find(f) == std::string::npos, "jsonString escapes < > & U+2028 U+2029",
          [&] { return std::string(printable(s) + "\n-> " + printable(j)); });
  for (char c : j)
    check(static_cast<unsigned char>(c) >= 0x20, "jsonString writes no raw control characters",
          [&] { return std::string(printable(s) + "\n-> " + printable(j)); });
  // RapidJSON's pool in a buffer of its own: its default first chunk (64 KiB, fresh from the
  // heap for every input) would cost more than all the checks.
  static char pool[64 * 1024];
  rapidjson::MemoryPoolAllocator<> alloc(pool, sizeof pool);
  rapidjson::Document d(&alloc);
  d.Parse<rapidjson::kParseValidateEncodingFlag>(j.data(), j.size());
  check(!d.HasParseError() && d.IsString(), "jsonString output parses as a JSON string",
        [&] { return std::string(printable(s) + "\n-> " + printable(j)); });
  const std::string_view parsed(d.GetString(), d.GetStringLength());
  check(parsed == text::toValidUtf8(s), "jsonString parses back to the (valid UTF-8) text", [&] {
    return std::string(printable(s) + "\n-> " + printable(j) + "\n-> " + printable(parsed));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  checkDecoding(s, runes(s));
  checkTrim(s);
  checkFold(s);
  checkQuote(s);
  checkNeutral(s, runes(s));
  checkJson(s);
  return 0;
}
