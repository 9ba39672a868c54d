// Release statements: their text forms and the signature check.
#include "update/statement.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/text.h"
#include "platform/sha256.h"
#include "update/manifest.h"

namespace korvel::update {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first: 0xA5 gives "a5".
std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool isLowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lower-case hexadecimal (checked by the caller) into bytes.
template <std::size_t N>
std::array<std::uint8_t, N> bytesOf(std::string_view hex) {
  // Reads 2N characters without a bounds check, so hex must be at least that long. For example,
  // "a5" gives 10 << 4 | 5 = 0xa5.
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

platform::Sha256Digest digestOf(std::string_view data) {
  platform::Sha256 h;
  h.update(data);
  return h.digest();
}

Error malformed(std::string_view what) {
  return Error("malformed statement: " + std::string(what));
}

// A member of an object: its value's kind, and its text when it is a string or a number. The
// signed fields are all scalars; a nested value is kept as its kind alone, but for the elements of
// the top-level "signatures" list.
struct Member {
  std::string name;
  json::Token kind;
  std::string text;
};

// An element of "signatures": its members when it is an object.
struct Entry {
  bool object = false;
  std::vector<Member> members;
};

// members keeps every top-level member in document order, duplicates included, so that field() can
// refuse a name given twice.
struct Document {
  bool object = false;
  std::vector<Member> members;
  std::vector<Entry> entries;  // of the first "signatures" member, when that is a list
};

constexpr char kSignaturesMember[] = "signatures";

// After the ObjectStart of an object: its members, scalars with their text, others skipped.
Status readMembers(json::Tokens& in, std::vector<Member>& out) {
  for (;;) {
    Result<json::Token> t = in.next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ObjectEnd) return {};
    Member m{std::string(in.text()), json::Token::Null, {}};
    if (t = in.next(); !t) return fail(t.error());
    m.kind = *t;
    if (m.kind == json::Token::String || m.kind == json::Token::Number) m.text = in.text();
    if (Status s = in.skipValue(m.kind); !s) return s;
    out.push_back(std::move(m));
  }
}

// After the ArrayStart of the "signatures" list: its elements.
Status readEntries(json::Tokens& in, std::vector<Entry>& out) {
  // A non-object element is still recorded, with object false, so signatureList can report its
  // position.
  for (;;) {
    Result<json::Token> t = in.next();
    if (!t) return fail(t.error());
    if (*t == json::Token::ArrayEnd) return {};
    Entry e;
    e.object = *t == json::Token::ObjectStart;
    if (e.object) {
      if (Status s = readMembers(in, e.members); !s) return s;
    } else if (Status s = in.skipValue(*t); !s) {
      return s;
    }
    out.push_back(std::move(e));
  }
}

// Reads json as one JSON value with nothing after it but whitespace. A NUL byte ends the text.
Result<Document> readDocument(std::string_view json) {
  // Text after the first NUL byte is not read: "{...}\0xyz" parses as "{...}".
  const std::string_view text = json.substr(0, json.find('\0'));
  const json::Source source = json::textSource(text);
  json::Tokens in(source, text.size());
  // Prefers the tokenizer's recorded fault, with its offset, over the error's own text.
  auto refused = [&in](const Error& e) {
    if (!in.fault()) return fail(malformed(e.text()));
    return fail(malformed(std::string(in.fault()->message) + " at offset " +
                          std::to_string(in.fault()->offset)));
  };
  Document doc;
  Result<json::Token> t = in.next();
  if (!t) return refused(t.error());
  doc.object = *t == json::Token::ObjectStart;
  bool listRead = false;
  for (bool more = doc.object; more;) {
    if (t = in.next(); !t) return refused(t.error());
    if (*t == json::Token::ObjectEnd) break;
    Member m{std::string(in.text()), json::Token::Null, {}};
    if (t = in.next(); !t) return refused(t.error());
    m.kind = *t;
    if (m.kind == json::Token::String || m.kind == json::Token::Number) m.text = in.text();
    // Only the first "signatures" that is a list fills entries. Every member is still pushed, so a
    // repeated name reaches field() and fails there. A "signatures" that is not a list is skipped
    // here and refused later by signatureList.
    if (m.name == kSignaturesMember && m.kind == json::Token::ArrayStart && !listRead) {
      // A second "signatures" is refused for being given twice; its elements are not kept.
      listRead = true;
      if (Status s = readEntries(in, doc.entries); !s) return refused(s.error());
    } else if (Status s = in.skipValue(m.kind); !s) {
      return refused(s.error());
    }
    doc.members.push_back(std::move(m));
  }
  // A top-level value that is not an object is skipped whole, so finish() can still check the
  // tail. decodeStatement then refuses it as "not an object".
  if (!doc.object) {
    if (Status s = in.skipValue(*t); !s) return refused(s.error());
  }
  if (Status s = in.finish(); !s) return refused(s.error());
  return doc;
}

// The one member called name, or an error when it is missing or given twice.
Result<const Member*> field(const std::vector<Member>& members, const char* name) {
  // Keeps scanning after a match, so a duplicate anywhere in the list is found.
  const Member* found = nullptr;
  for (const Member& m : members) {
    if (m.name != name) continue;
    if (found) return fail(std::string("\"") + name + "\" given twice");
    found = &m;
  }
  if (!found) return fail(std::string("no \"") + name + "\"");
  return found;
}

Result<std::string> textField(const std::vector<Member>& d, const char* name) {
  auto v = field(d, name);
  if (!v) return fail(v.error());
  if ((*v)->kind != json::Token::String)
    return fail(std::string("\"") + name + "\" is not a string");
  return (*v)->text;
}

// A number written as an integer from 0 to the largest 64-bit one ("-0" is 0).
Result<std::uint64_t> numberField(const std::vector<Member>& d, const char* name) {
  auto v = field(d, name);
  if (!v) return fail(v.error());
  std::string_view t = (*v)->text;
  if (t == "-0") t = "0";
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if ((*v)->kind != json::Token::Number || ec != std::errc() || end != t.data() + t.size())
    return fail(std::string("\"") + name + "\" is not a whole number");
  return n;
}

}  // namespace

// The hash covers the prefix and then key.point's bytes. The prefix already ends with the 0x04
// byte, so point supplies X and Y only.
std::string keyId(const ReleaseKey& key) {
  // The DER SubjectPublicKeyInfo of a P-256 key is a fixed prefix (SEQUENCE, the algorithm
  // id-ecPublicKey with the prime256v1 curve, a BIT STRING of 66 bytes) and the uncompressed
  // point: 0x04, X, Y.
  static constexpr std::uint8_t kSpkiPrefix[] = {
      0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
      0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  platform::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix));
  h.update(std::string_view(reinterpret_cast<const char*>(key.point.data()), key.point.size()));
  return h.hexDigest();
}

std::string shortKeyId(const ReleaseKey& key) {
  platform::Sha256Digest d =
      digestOf(std::string_view(reinterpret_cast<const char*>(key.point.data()), 64));
  // Eight bytes give 16 hex digits, the length decodeStatement requires of "key".
  return hexOf(std::span(d).first(8));
}

namespace {

// Signatures cover these exact bytes, so any change to the order, spelling or spacing of these
// lines makes every existing signature fail to verify.
std::string factLines(const Statement& s) {
  return "manifest-size: " + std::to_string(s.manifestSize) + "\n" +
         "manifest-sha256: " + s.manifestSha256 + "\n" + "sequence: " + std::to_string(s.sequence) +
         "\n" + "expires: " + utcText(s.expires) + "\n";
}

}  // namespace

std::string canonicalTextV1(const Statement& s) {
  // The key line binds the first signature to the short ID it names in "key".
  return std::string(kStatementFormat) + "\n" + factLines(s) + "key: " + s.first.key + "\n";
}

std::string canonicalText(const Statement& s) {
  return std::string(kSignedTextTag) + "\n" + factLines(s);
}

std::string statementJson(const Statement& s) {
  std::string out =
      "{\n"
      "  \"format\": " +
      jsonString(kStatementFormat) + ",\n" +
      "  \"manifest_size\": " + std::to_string(s.manifestSize) + ",\n" +
      "  \"manifest_sha256\": " + jsonString(s.manifestSha256) + ",\n" +
      "  \"sequence\": " + std::to_string(s.sequence) + ",\n" +
      "  \"expires\": " + jsonString(utcText(s.expires)) + ",\n" +
      "  \"key\": " + jsonString(s.first.key) + ",\n" +
      "  \"signature\": " + jsonString(hexOf(s.first.signature));
  // "signatures" is left out when empty, so decodeStatement reads the document back with an empty
  // list.
  if (!s.signatures.empty()) {
    out += ",\n  \"signatures\": [";
    for (std::size_t i = 0; i < s.signatures.size(); ++i) {
      out += (i ? ",\n" : "\n");
      out += "    {\"key\": " + jsonString(s.signatures[i].key) +
             ", \"signature\": " + jsonString(hexOf(s.signatures[i].signature)) + "}";
    }
    out += "\n  ]";
  }
  return out + "\n}\n";
}

namespace {

// "signatures", when given: a list of objects, each with a key ID and a signature.
Result<std::vector<KeySignature>> signatureList(const Document& d) {
  // When the member is absent, an empty list results. When it is present, field() refuses it if
  // given twice. entries come only from the first list-valued "signatures", and they are numbered
  // from 1 in messages.
  std::vector<KeySignature> out;
  bool given = false;
  for (const Member& m : d.members) given = given || m.name == kSignaturesMember;
  if (!given) return out;
  auto list = field(d.members, kSignaturesMember);
  if (!list) return fail(list.error());
  if ((*list)->kind != json::Token::ArrayStart) return fail("\"signatures\" is not a list");
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const Entry& e = d.entries[i];
    const std::string at = "\"signatures\" entry " + std::to_string(i + 1);
    if (!e.object) return fail(at + " is not an object");
    auto key = textField(e.members, "key");
    if (!key) return fail(at + ": " + key.error().text());
    auto sig = textField(e.members, "signature");
    if (!sig) return fail(at + ": " + sig.error().text());
    // The list names keys by their full 64-digit ID, unlike the 16-digit short ID of "key".
    if (!isLowerHex(*key, 64)) return fail(at + ": \"key\" is not 64 hex digits");
    if (!isLowerHex(*sig, 128)) return fail(at + ": \"signature\" is not 128 hex digits");
    out.push_back({*key, bytesOf<64>(*sig)});
  }
  return out;
}

}  // namespace

Result<Statement> decodeStatement(std::string_view json) {
  Result<Document> doc = readDocument(json);
  if (!doc) return fail(doc.error());
  if (!doc->object) return fail(malformed("not an object"));
  const std::vector<Member>& o = doc->members;

  auto format = textField(o, "format");
  if (!format) return fail(malformed(format.error().text()));
  if (*format != kStatementFormat) return fail(malformed("unknown format " + jsonString(*format)));

  Statement s;
  auto size = numberField(o, "manifest_size");
  auto sha = textField(o, "manifest_sha256");
  auto seq = numberField(o, "sequence");
  auto expires = textField(o, "expires");
  auto key = textField(o, "key");
  auto sig = textField(o, "signature");
  // Every field is read before any is reported, and the first error in this order wins. With both
  // "sequence" and "key" missing, the message is "malformed statement: no \"sequence\"".
  for (const Error* e : {size ? nullptr : &size.error(), sha ? nullptr : &sha.error(),
                         seq ? nullptr : &seq.error(), expires ? nullptr : &expires.error(),
                         key ? nullptr : &key.error(), sig ? nullptr : &sig.error()}) {
    if (e) return fail(malformed(e->text()));
  }
  if (*size > kManifestCap) return fail(malformed("\"manifest_size\" beyond the manifest limit"));
  if (!isLowerHex(*sha, 64)) return fail(malformed("\"manifest_sha256\" is not 64 hex digits"));
  if (*seq == 0) return fail(malformed("\"sequence\" is 0"));
  std::optional<std::int64_t> when = parseUtc(*expires);
  if (!when) return fail(malformed("\"expires\" is not a time like 2027-01-16T04:46:44Z"));
  if (!isLowerHex(*key, 16)) return fail(malformed("\"key\" is not 16 hex digits"));
  if (!isLowerHex(*sig, 128)) return fail(malformed("\"signature\" is not 128 hex digits"));
  auto list = signatureList(*doc);
  if (!list) return fail(malformed(list.error().text()));
  s.manifestSize = *size;
  s.manifestSha256 = *sha;
  s.sequence = *seq;
  s.expires = *when;
  s.first = {*key, bytesOf<64>(*sig)};
  s.signatures = std::move(*list);
  return s;
}

std::string utcText(std::int64_t seconds) {
  using namespace std::chrono;
  // floor<days> rounds toward earlier days, so -1 gives 1969-12-31T23:59:59Z.
  const sys_seconds t{seconds * 1s};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::optional<std::int64_t> parseUtc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, every digit where the form has one.
  constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '0' in kForm stands for any digit; every other character must match exactly. This makes
    // num's from_chars unable to fail.
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    std::from_chars(text.data() + at, text.data() + at + len, v);
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(unsigned(num(5, 2))), day(unsigned(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // ymd.ok() refuses dates such as February 30. A second of 60 is refused as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // For example, "1970-01-02T00:00:01Z" gives 86400 + 1 = 86401.
  return (sys_days(ymd).time_since_epoch() / 1s) + h * 3600 + m * 60 + s;
}

// For each key in order, the first signature is tried before the list. The key that verifies first
// is returned. Each digest is made at most once, however many keys name it.
Result<ReleaseKey> verifyStatement(const Statement& s, std::span<const ReleaseKey> keys) {
  bool trustedSigned = false;
  std::optional<platform::Sha256Digest> v1, current;  // made when first needed
  for (const ReleaseKey& k : keys) {
    // trustedSigned records that a trusted key was named, even if its signature then fails. This
    // separates a bad signature from one made by unknown keys.
    if (s.first.key == shortKeyId(k)) {
      trustedSigned = true;
      if (!v1) v1 = digestOf(canonicalTextV1(s));
      if (platform::verifyP256(k.point, *v1, s.first.signature)) return k;
    }
    const std::string id = keyId(k);
    for (const KeySignature& sig : s.signatures) {
      if (sig.key != id) continue;
      trustedSigned = true;
      if (!current) current = digestOf(canonicalText(s));
      if (platform::verifyP256(k.point, *current, sig.signature)) return k;
    }
  }
  if (trustedSigned) return fail("signature does not verify");
  // Who signed, by key ID; a statement from before the list names its one key by the short ID.
  std::vector<std::string> signers;
  for (const KeySignature& sig : s.signatures) {
    if (std::ranges::find(signers, sig.key) == signers.end()) signers.push_back(sig.key);
  }
  if (signers.empty()) signers.push_back(s.first.key);
  std::string text = "signature does not verify: signed by key";
  if (signers.size() > 1) text += "s";
  for (std::size_t i = 0; i < signers.size(); ++i) text += (i ? ", " : " ") + signers[i];
  text += ", not by one this setup trusts (";
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keyId(keys[i]);
  return fail(text + ")");
}

bool signedByAny(const Statement& s, std::span<const ReleaseKey> keys) {
  // The same naming test as verifyStatement, without verifying anything.
  for (const ReleaseKey& k : keys) {
    if (s.first.key == shortKeyId(k)) return true;
    const std::string id = keyId(k);
    for (const KeySignature& sig : s.signatures)
      if (sig.key == id) return true;
  }
  return false;
}

Status checkStatement(const Statement& s, std::span<const ReleaseKey> keys, std::int64_t now,
                      std::uint64_t accepted) {
  // The signature is checked first, so expiry and sequence are reported only for a verified
  // statement.
  if (Result<ReleaseKey> k = verifyStatement(s, keys); !k) return fail(k.error());
  // An expiry equal to now counts as expired.
  if (s.expires <= now) return fail("statement expired on " + utcText(s.expires));
  // A sequence equal to accepted passes, so the release already recorded can be fetched again.
  if (s.sequence < accepted) {
    return fail("release older than the one installed (sequence " + std::to_string(s.sequence) +
                " < " + std::to_string(accepted) + ")");
  }
  return {};
}

}  // namespace korvel::update
