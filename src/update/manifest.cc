// Manifest decoding: RapidJSON's SAX reader over the capped body, raw string bytes (invalid
// UTF-8 becomes U+FFFD afterwards), numbers handed over as text so that "size" can insist on an
// integer literal within the signed 64-bit range.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"
#include "update/internal.h"

namespace korvel::update {
namespace {

// RapidJSON input stream over a ByteSource, ending after kManifestCap bytes or at the source's
// end. A read error ends the input too and is kept for the caller.
class CappedStream {
 public:
  using Ch = char;

  explicit CappedStream(const ByteSource& src) : src_(src), buf_(64 * 1024) {}

  Ch Peek() {
    if (pos_ == len_) fill();
    return pos_ < len_ ? buf_[pos_] : '\0';
  }
  Ch Take() {
    Ch c = Peek();
    if (pos_ < len_) {
      ++pos_;
      ++offset_;
    }
    return c;
  }
  std::size_t Tell() const { return offset_; }

  // Output half of the stream concept; unused by the reader for a non-in-place parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  bool ended() const { return ended_; }
  const std::optional<Error>& readError() const { return readError_; }

 private:
  void fill() {
    if (ended_) return;
    std::size_t room = std::min(buf_.size(), kManifestCap - total_);
    if (room == 0) {
      ended_ = true;
      return;
    }
    Result<std::size_t> n = src_(std::span<char>(buf_.data(), room));
    if (!n) {
      readError_ = n.error();
      ended_ = true;
      return;
    }
    if (*n == 0) {
      ended_ = true;
      return;
    }
    pos_ = 0;
    len_ = *n;
    total_ += *n;
  }

  const ByteSource& src_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t offset_ = 0;  // bytes taken by the reader
  std::size_t total_ = 0;   // bytes read from the source
  bool ended_ = false;
  std::optional<Error> readError_;
};

// Which field the next value goes to.
enum class Slot { None, Version, Files, Path, Sha256, Size, Skip };

struct KeyName {
  const char* json;
  Slot slot;
};
constexpr KeyName kManifestKeys[] = {{"version", Slot::Version}, {"files", Slot::Files}};
constexpr KeyName kFileKeys[] = {
    {"path", Slot::Path}, {"sha256", Slot::Sha256}, {"size", Slot::Size}};

// An exact match first, then one without regard to letter case; Skip when none.
template <std::size_t N>
Slot matchKey(std::string_view key, const KeyName (&keys)[N]) {
  for (const KeyName& k : keys)
    if (key == k.json) return k.slot;
  for (const KeyName& k : keys)
    if (text::equalFold(key, k.json)) return k.slot;
  return Slot::Skip;
}

const char* slotName(Slot s) {
  switch (s) {
    case Slot::Version:
      return "\"version\"";
    case Slot::Files:
      return "\"files\"";
    case Slot::Path:
      return "\"path\"";
    case Slot::Sha256:
      return "\"sha256\"";
    case Slot::Size:
      return "\"size\"";
    default:
      return "value";
  }
}

// SAX handler: a small state machine over manifest object, "files" array and file objects;
// values of unknown keys are skipped whatever their shape.
class ManifestHandler {
 public:
  explicit ManifestHandler(Manifest& m) : m_(m) {}

  const std::optional<std::string>& error() const { return error_; }

  bool Null() {
    if (skipping()) return scalarSkipped();
    switch (where_) {
      case Where::Top:
        return true;  // empty manifest
      case Where::Files:
        m_.Files.emplace_back();
        return true;  // entry with empty fields
      default:
        slot_ = Slot::None;
        return true;  // field left untouched
    }
  }
  bool Bool(bool) { return scalar("boolean"); }
  bool Int(int) { return scalar("number"); }
  bool Uint(unsigned) { return scalar("number"); }
  bool Int64(std::int64_t) { return scalar("number"); }
  bool Uint64(std::uint64_t) { return scalar("number"); }
  bool Double(double) { return scalar("number"); }

  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    if (skipping()) return scalarSkipped();
    if (where_ != Where::FileObject || slot_ != Slot::Size) return scalar("number");
    std::string_view t(s, len);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size())
      return fail("json: cannot decode number " + std::string(t) +
                  " into \"size\" (not an integer in the signed 64-bit range)");
    m_.Files.back().Size = v;
    slot_ = Slot::None;
    return true;
  }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (skipping()) return scalarSkipped();
    std::string* target = nullptr;
    if (where_ == Where::Object && slot_ == Slot::Version) target = &m_.Version;
    if (where_ == Where::FileObject && slot_ == Slot::Path) target = &m_.Files.back().Path;
    if (where_ == Where::FileObject && slot_ == Slot::Sha256) target = &m_.Files.back().SHA256;
    if (!target) return scalar("string");
    *target = text::toValidUtf8(std::string_view(s, len));
    slot_ = Slot::None;
    return true;
  }

  bool StartObject() {
    if (skipping()) return nest();
    if (where_ == Where::Top) {
      where_ = Where::Object;
      return true;
    }
    if (where_ == Where::Files) {
      m_.Files.emplace_back();
      where_ = Where::FileObject;
      return true;
    }
    return mismatch("object");
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (skipDepth_ > 0) return true;
    std::string key = text::toValidUtf8(std::string_view(s, len));
    slot_ = where_ == Where::Object ? matchKey(key, kManifestKeys) : matchKey(key, kFileKeys);
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (skipDepth_ > 0) return unnest();
    where_ = where_ == Where::FileObject ? Where::Files : Where::Top;
    return true;
  }

  bool StartArray() {
    if (skipping()) return nest();
    if (where_ == Where::Object && slot_ == Slot::Files) {
      m_.Files.clear();  // a later "files" replaces an earlier one
      where_ = Where::Files;
      slot_ = Slot::None;
      return true;
    }
    return mismatch("array");
  }

  bool EndArray(rapidjson::SizeType) {
    if (skipDepth_ > 0) return unnest();
    where_ = Where::Object;
    return true;
  }

 private:
  enum class Where { Top, Object, Files, FileObject };

  // Inside a skipped value, or at the start of one.
  bool skipping() const { return skipDepth_ > 0 || slot_ == Slot::Skip; }
  bool scalarSkipped() {
    if (skipDepth_ == 0) slot_ = Slot::None;
    return true;
  }
  bool nest() {
    ++skipDepth_;
    slot_ = Slot::None;
    return true;
  }
  bool unnest() {
    --skipDepth_;
    return true;
  }
  bool scalar(const char* kind) {
    if (skipping()) return scalarSkipped();
    return mismatch(kind);
  }
  bool mismatch(const char* kind) {
    std::string into = where_ == Where::Top     ? "manifest"
                       : where_ == Where::Files ? "\"files\" entry"
                                                : slotName(slot_);
    return fail(std::string("json: cannot decode ") + kind + " into " + into);
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Manifest& m_;
  Where where_ = Where::Top;
  Slot slot_ = Slot::None;
  int skipDepth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<Manifest> decodeManifest(const ByteSource& read) {
  Manifest m;
  ManifestHandler handler(m);
  CappedStream in(read);
  rapidjson::Reader reader;
  // Iterative: nesting depth costs heap, bounded by the cap, instead of call stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, handler);
  if (r) return m;
  if (handler.error()) return fail(*handler.error());
  if (in.readError()) return fail(*in.readError());
  if (in.ended() && r.Offset() >= in.Tell()) return fail("unexpected end of JSON input");
  return fail("invalid JSON at offset " + std::to_string(r.Offset()) + ": " +
              rapidjson::GetParseError_En(r.Code()));
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  ByteSource source = [&bytes](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    return n;
  };
  return decodeManifest(source);
}

}  // namespace korvel::update
