// Release statements. Input: a statement document (what the client reads through kStatementCap).
// Properties:
// - decoding is deterministic: the same document gives the same statement or the same error;
// - a refused document fails with a "malformed statement: " text;
// - an accepted statement keeps the rules the decoder enforces: a manifest size within the
//   manifest cap, 64 and 16 lower-case hexadecimal digits, a sequence of 1 or more, an expiry
//   that utcText writes as the very text the document gave (the one form parseUtc takes), and
//   each entry of its signature list a 64-digit key ID with 128 digits of signature;
// - an accepted statement carries the values of the document's members (read here on their
//   own), the "signatures" list entry by entry, in order (none when the member is missing), and
//   the document the publisher would write for it (statementJson) decodes to the same statement,
//   whose document is again the same bytes;
// - parseUtc of the input as a whole accepts only text that utcText gives back unchanged, and
//   utcText of any time from year 0 to 9999 parses back to that time;
// - the heap bytes requested are within a fixed multiple of the document's size.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support.h"
#include "update/statement.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// Heap bytes per document byte, and fixed: the token reader's buffer and its container stack.
constexpr std::size_t kAllocPerByte = 64;
constexpr std::size_t kAllocFixed = 256 * 1024;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirst = -62167219200;
constexpr std::int64_t kLast = 253402300799;

bool lowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string describe(const Result<update::Statement>& r) {
  if (!r) return "error: " + r.error().text();
  return printable(update::statementJson(*r), 1000);
}

bool same(const update::KeySignature& a, const update::KeySignature& b) {
  return a.key == b.key && a.signature == b.signature;
}

bool same(const update::Statement& a, const update::Statement& b) {
  if (a.signatures.size() != b.signatures.size()) return false;
  for (std::size_t i = 0; i < a.signatures.size(); ++i)
    if (!same(a.signatures[i], b.signatures[i])) return false;
  return a.manifestSize == b.manifestSize && a.manifestSha256 == b.manifestSha256 &&
         a.sequence == b.sequence && a.expires == b.expires && same(a.first, b.first);
}

std::string hexText(const platform::P256Signature& sig) {
  char out[129] = {};
  for (std::size_t i = 0; i < 64; ++i)
    std::snprintf(out + 2 * i, 3, "%02x", static_cast<unsigned>(sig[i]));
  return out;
}

bool same(const Result<update::Statement>& a, const Result<update::Statement>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? same(*a, *b) : a.error().text() == b.error().text();
}

// The member `name` of an object, or null when there is none; the decoder accepted the document,
// so there is at most one.
const rapidjson::Value* memberOrNull(const rapidjson::Value& o, const char* name) {
  const rapidjson::Value* found = nullptr;
  for (const auto& m : o.GetObject())
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) found = &m.value;
  return found;
}

const rapidjson::Value& member(const rapidjson::Value& o, const char* name) {
  const rapidjson::Value* found = memberOrNull(o, name);
  check(found != nullptr, "an accepted statement has every member",
        [&] { return std::string(name); });
  return *found;
}

std::string_view text(const rapidjson::Value& v) {
  check(v.IsString(), "an accepted statement's text members are strings");
  return {v.GetString(), v.GetStringLength()};
}

// The statement carries the values that RapidJSON, reading the document on its own, finds in it.
void checkMembers(std::string_view doc, const update::Statement& s, const rapidjson::Document& d) {
  const auto shown = [&] { return printable(doc, 1000); };
  check(!d.HasParseError() && d.IsObject(), "an accepted statement is a JSON object", shown);
  const rapidjson::Value& size = member(d, "manifest_size");
  const rapidjson::Value& seq = member(d, "sequence");
  check(size.IsUint64() && size.GetUint64() == s.manifestSize && seq.IsUint64() &&
            seq.GetUint64() == s.sequence,
        "numbers as the document gives them", shown);
  check(text(member(d, "manifest_sha256")) == s.manifestSha256 &&
            text(member(d, "key")) == s.first.key,
        "digests as the document gives them", shown);
  check(text(member(d, "signature")) == hexText(s.first.signature),
        "signature as the document gives it", shown);
  const rapidjson::Value* list = memberOrNull(d, "signatures");
  check(list ? list->IsArray() && list->Size() == s.signatures.size() : s.signatures.empty(),
        "the signature list as long as the document's", shown);
  for (std::size_t i = 0; list && i < s.signatures.size(); ++i) {
    const rapidjson::Value& e = (*list)[static_cast<rapidjson::SizeType>(i)];
    check(e.IsObject() && text(member(e, "key")) == s.signatures[i].key &&
              text(member(e, "signature")) == hexText(s.signatures[i].signature),
          "each listed signature as the document gives it", shown);
  }
  check(text(member(d, "expires")) == update::utcText(s.expires),
        "expiry written back as the document gives it",
        [&] { return shown() + "\n-> " + update::utcText(s.expires); });
  check(text(member(d, "format")) == update::kStatementFormat, "format tag", shown);
}

void checkAccepted(std::string_view doc, const update::Statement& s) {
  // The text of a failure, made only when a check fails.
  const auto shown = [&] { return printable(doc, 1000); };
  check(s.manifestSize <= 8388608, "manifest size within the manifest cap", shown);
  check(lowerHex(s.manifestSha256, 64), "manifest SHA-256 is 64 lower-case hex digits", shown);
  check(lowerHex(s.first.key, 16), "short key id is 16 lower-case hex digits", shown);
  for (const update::KeySignature& k : s.signatures)
    check(lowerHex(k.key, 64), "a listed key id is 64 lower-case hex digits", shown);
  check(s.sequence >= 1, "sequence is 1 or more", shown);
  check(s.expires >= kFirst && s.expires <= kLast, "expiry within the years 0 to 9999", shown);

  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  // The decoder reads an escaped half of a surrogate pair without its other half as U+FFFD (in a
  // member it ignores, or a value it then refuses for its form), where RapidJSON refuses the whole
  // document: then there is no independent reading to compare with.
  if (d.GetParseError() != rapidjson::kParseErrorStringUnicodeSurrogateInvalid)
    checkMembers(doc, s, d);

  const std::string again = update::statementJson(s);
  const Result<update::Statement> back = update::decodeStatement(again);
  check(back && same(*back, s), "the publisher's document decodes to the same statement",
        [&] { return shown() + "\n-> " + printable(again) + "\n-> " + describe(back); });
  check(update::statementJson(*back) == again, "the publisher's document is a fixed point",
        [&] { return printable(again); });
}

void checkTime(std::string_view in) {
  if (const std::optional<std::int64_t> t = update::parseUtc(in))
    check(update::utcText(*t) == in, "parseUtc takes only the text utcText writes",
          [&] { return printable(in) + " -> " + std::to_string(*t); });
  if (in.size() < 8) return;
  std::uint64_t raw;
  std::memcpy(&raw, in.data(), 8);
  const std::int64_t t = kFirst + static_cast<std::int64_t>(raw % (kLast - kFirst + 1));
  const std::string written = update::utcText(t);
  const std::optional<std::int64_t> back = update::parseUtc(written);
  check(back && *back == t, "utcText parses back to its time",
        [&] { return std::to_string(t) + " -> " + written; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  Work work;
  Result<update::Statement> s = fail("not run");
  {
    WorkMeter meter;
    s = update::decodeStatement(doc);
    work = meter.work();
  }
  check(work.allocated <= kAllocPerByte * doc.size() + kAllocFixed, "linear work", [&] {
    return std::to_string(work.allocated) + " heap bytes for a document of " +
           std::to_string(doc.size()) + " bytes";
  });
  const Result<update::Statement> again = update::decodeStatement(doc);
  check(same(s, again), "decoding is deterministic",
        [&] { return describe(s) + "\nthen " + describe(again); });
  if (s) {
    checkAccepted(doc, *s);
  } else {
    check(s.error().text().starts_with("malformed statement: "),
          "a refused document is a malformed statement", [&] { return s.error().text(); });
  }
  checkTime(doc);
  return 0;
}
