// Manifest decoding: RapidJSON's SAX reader over the capped body, raw string bytes (invalid
// UTF-8 becomes U+FFFD afterwards). A lexical pass in front of the reader hands numbers over as
// strings of the same characters, so that "size" can insist on an integer literal within the
// signed 64-bit range and a skipped number may have any size.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "update/internal.h"

namespace korvel::update {
namespace {

// The body's bytes one at a time, ending after `cap` bytes or at the source's end. A read error
// ends the input too and is kept for the caller.
class CappedStream {
 public:
  // The buffer is not cleared: only the bytes the source wrote are ever read from it.
  CappedStream(const ByteSource& src, std::size_t cap)
      : src_(src),
        cap_(cap),
        size_(std::min(kBufferSize, cap)),
        buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

  // The next byte, or -1 at the end of the input.
  int get() {
    if (pos_ == len_) fill();
    return pos_ < len_ ? static_cast<unsigned char>(buf_[pos_++]) : -1;
  }

  const std::optional<Error>& readError() const { return readError_; }

 private:
  void fill() {
    if (ended_) return;
    std::size_t room = std::min(size_, cap_ - total_);
    if (room == 0) {
      ended_ = true;
      return;
    }
    Result<std::size_t> n = src_(std::span<char>(buf_.get(), room));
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

  static constexpr std::size_t kBufferSize = 64 * 1024;

  const ByteSource& src_;
  const std::size_t cap_;
  const std::size_t size_;  // of the buffer: no more than the cap
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t total_ = 0;  // bytes read from the source
  bool ended_ = false;
  std::optional<Error> readError_;
};

bool isHex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNumberChar(int c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// RapidJSON input stream: the capped body after a lexical pass that lets through two kinds of
// valid JSON which the reader would refuse. An escape of one half of a UTF-16 surrogate pair
// without the other half becomes \uFFFD. A number goes over as a string of the same characters
// (the reader fails numbers beyond the range of a double, even unused ones), marked as a number
// for the handler, which checks its grammar.
class LexedStream {
 public:
  using Ch = char;

  explicit LexedStream(CappedStream& raw) : raw_(raw) {}

  Ch Peek() {
    if (outPos_ == out_.size()) produce();
    return outPos_ < out_.size() ? out_[outPos_] : '\0';
  }
  Ch Take() {
    Ch c = Peek();
    if (outPos_ < out_.size()) {
      ++outPos_;
      ++offset_;
      if (outInserted_) ++insertedTaken_;
    }
    return c;
  }
  std::size_t Tell() const { return offset_; }

  // Output half of the stream concept; unused by the reader for a non-in-place parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // The body has ended and the reader has taken everything.
  bool ended() const { return atEnd_ && outPos_ == out_.size(); }
  // Whether the string that the reader finished last was a number, and where that number began
  // in the body.
  bool lastStringIsNumber() const { return number_; }
  std::size_t numberOffset() const { return numberOffset_; }
  // The body offset of an offset of this stream at or after the last byte taken.
  std::size_t bodyOffset(std::size_t offset) const { return offset - insertedTaken_; }

 private:
  enum class State { Outside, String, Number };
  static constexpr std::size_t kPiece = 4096;

  int next() {
    int c;
    if (!pushback_.empty()) {
      c = static_cast<unsigned char>(pushback_.back());
      pushback_.pop_back();
    } else {
      c = raw_.get();
    }
    if (c >= 0) ++rawPos_;
    return c;
  }
  void unread(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) pushback_.push_back(*it);
    rawPos_ -= s.size();
  }
  // Up to four hexadecimal digits; what ends them early stays unread.
  std::string hex4() {
    std::string h;
    while (h.size() < 4) {
      int c = next();
      if (c < 0) break;
      if (!isHex(c)) {
        unread(std::string(1, static_cast<char>(c)));
        break;
      }
      h += static_cast<char>(c);
    }
    return h;
  }
  static unsigned hexValue(const std::string& h) { return std::stoul(h, nullptr, 16); }

  // Refills out_ with the next piece of the lexed input; leaves it empty at the end. A piece
  // ends where the state changes, so that number_ always describes the string the reader is in or
  // has just finished; a quote of the pass's own is a piece alone. Outside strings a piece also
  // ends after each byte that is not whitespace, so the input is read no further than the end
  // of the first value.
  void produce() {
    out_.clear();
    outPos_ = 0;
    outInserted_ = false;
    const State start = state_;
    while (state_ == start && out_.size() < kPiece) {
      int c = next();
      if (c < 0) {
        atEnd_ = true;
        if (state_ == State::Number && out_.empty()) {
          state_ = State::Outside;
          insert();  // the number's closing quote
        }
        return;
      }
      switch (state_) {
        case State::Outside:
          if (c == '"') {
            state_ = State::String;
            number_ = false;
            out_ += '"';
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            unread(std::string(1, static_cast<char>(c)));
            if (!out_.empty()) return;
            state_ = State::Number;
            number_ = true;
            numberOffset_ = rawPos_;
            insert();  // the number's opening quote
          } else {
            out_ += static_cast<char>(c);
            // A byte outside strings may close the document's value, after which the reader
            // asks for nothing more: never read past it (what follows may never come).
            if (!isJsonSpace(c)) return;
          }
          break;
        case State::Number:
          if (isNumberChar(c)) {
            out_ += static_cast<char>(c);
          } else {
            unread(std::string(1, static_cast<char>(c)));
            if (!out_.empty()) return;
            state_ = State::Outside;
            insert();  // the number's closing quote
          }
          break;
        case State::String:
          if (c == '"') {
            state_ = State::Outside;
            out_ += '"';
          } else if (c == '\\') {
            escape();
          } else {
            out_ += static_cast<char>(c);
          }
          break;
      }
    }
  }

  // After a backslash inside a string.
  void escape() {
    out_ += '\\';
    int e = next();
    if (e < 0) return;
    out_ += static_cast<char>(e);
    if (e != 'u') return;
    std::string h = hex4();
    if (h.size() < 4) {
      out_ += h;  // the reader reports the bad escape
      return;
    }
    unsigned cp = hexValue(h);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::string look;  // what follows: the low half, or text to lex again
      int a = next();
      if (a >= 0) look += static_cast<char>(a);
      if (a == '\\') {
        int b = next();
        if (b >= 0) look += static_cast<char>(b);
        if (b == 'u') {
          std::string h2 = hex4();
          look += h2;
          if (h2.size() == 4 && hexValue(h2) >= 0xDC00 && hexValue(h2) <= 0xDFFF) {
            out_ += h + look;
            return;
          }
        }
      }
      unread(look);
      out_ += "FFFD";
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out_ += "FFFD";
    } else {
      out_ += h;
    }
  }

  void insert() {
    out_ += '"';
    outInserted_ = true;
  }

  CappedStream& raw_;
  std::string pushback_;  // bytes to lex again, the next one last
  std::size_t rawPos_ = 0;
  State state_ = State::Outside;
  std::string out_;
  std::size_t outPos_ = 0;
  bool outInserted_ = false;  // out_ is one byte of the pass's own
  std::size_t offset_ = 0;    // bytes taken by the reader
  std::size_t insertedTaken_ = 0;
  bool atEnd_ = false;
  bool number_ = false;
  std::size_t numberOffset_ = 0;
};

// Checks a number's characters against the JSON grammar:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? The first fault as an offset into t and a message,
// or nothing.
std::optional<std::pair<std::size_t, const char*>> numberFault(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&] { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit()) return std::pair{i, "Invalid value."};
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit()) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit()) return std::pair{i, "Miss fraction part in number."};
    while (digit()) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit()) return std::pair{i, "Miss exponent in number."};
    while (digit()) ++i;
  }
  if (i < t.size()) return std::pair{i, "Invalid value."};
  return std::nullopt;
}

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

// The entries as they are decoded, in blocks of a fixed size that never move, then moved once
// into a vector of the exact size. A growing vector would hold its old and new storage at once
// when it grows: with a manifest at the cap, several MiB more at the peak than the entries need.
class FileStore {
 public:
  File& add() {
    if (blocks_.empty()) {
      blocks_.emplace_back();  // grows as usual: a small manifest takes little
    } else if (blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    ++count_;
    return blocks_.back().emplace_back();
  }
  File& back() { return blocks_.back().back(); }
  void clear() {
    blocks_.clear();
    count_ = 0;
  }
  // Every entry in order; each block is freed as soon as it has been moved.
  std::vector<File> take() {
    if (blocks_.size() == 1) {
      std::vector<File> out = std::move(blocks_.front());
      clear();
      return out;
    }
    std::vector<File> out;
    out.reserve(count_);
    for (std::vector<File>& b : blocks_) {
      std::move(b.begin(), b.end(), std::back_inserter(out));
      std::vector<File>().swap(b);
    }
    clear();
    return out;
  }

 private:
  // About 1 MiB of entries per block: large enough to go back to the system when freed.
  static constexpr std::size_t kBlock = (1 << 20) / sizeof(File);
  std::vector<std::vector<File>> blocks_;
  std::size_t count_ = 0;
};

// SAX handler: a small state machine over manifest object, "files" array and file objects;
// values of unknown keys are skipped whatever their shape.
class ManifestHandler {
 public:
  ManifestHandler(Manifest& m, const LexedStream& in) : m_(m), in_(in) {}

  const std::optional<std::string>& error() const { return error_; }
  // The decoded entries, moved out.
  std::vector<File> takeFiles() { return files_.take(); }

  bool Null() {
    if (skipping()) return scalarSkipped();
    switch (where_) {
      case Where::Top:
        return true;  // empty manifest
      case Where::Files:
        files_.add();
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

  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number"); }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (in_.lastStringIsNumber()) return number(std::string_view(s, len));
    if (skipping()) return scalarSkipped();
    std::string* target = nullptr;
    if (where_ == Where::Object && slot_ == Slot::Version) target = &m_.Version;
    if (where_ == Where::FileObject && slot_ == Slot::Path) target = &files_.back().Path;
    if (where_ == Where::FileObject && slot_ == Slot::Sha256) target = &files_.back().SHA256;
    if (!target) return scalar("string");
    *target = text::toValidUtf8(std::string_view(s, len));
    slot_ = Slot::None;
    return true;
  }

  // A number, as its characters.
  bool number(std::string_view t) {
    if (auto fault = numberFault(t))
      return fail("invalid JSON at offset " + std::to_string(in_.numberOffset() + fault->first) +
                  ": " + fault->second);
    if (skipping()) return scalarSkipped();
    if (where_ != Where::FileObject || slot_ != Slot::Size) return scalar("number");
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size())
      return fail("json: cannot decode number " + std::string(t) +
                  " into \"size\" (not an integer in the signed 64-bit range)");
    files_.back().Size = v;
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
      files_.add();
      where_ = Where::FileObject;
      return true;
    }
    return mismatch("object");
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (in_.lastStringIsNumber())
      return fail("invalid JSON at offset " + std::to_string(in_.numberOffset()) +
                  ": Missing a name for object member.");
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
      files_.clear();  // a later "files" replaces an earlier one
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
  FileStore files_;
  const LexedStream& in_;
  Where where_ = Where::Top;
  Slot slot_ = Slot::None;
  int skipDepth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<Manifest> decodeManifest(const ByteSource& read) {
  return decodeManifest(read, kManifestCap);
}

Result<Manifest> decodeManifest(const ByteSource& read, std::size_t cap) {
  Manifest m;
  CappedStream raw(read, cap);
  LexedStream in(raw);
  ManifestHandler handler(m, in);
  rapidjson::Reader reader;
  // Iterative: nesting depth costs heap, bounded by the cap, instead of call stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, handler);
  if (r) {
    m.Files = handler.takeFiles();
    return m;
  }
  if (handler.error()) return fail(*handler.error());
  if (raw.readError()) return fail(*raw.readError());
  if (in.ended() && r.Offset() >= in.Tell()) return fail("unexpected end of JSON input");
  return fail("invalid JSON at offset " + std::to_string(in.bodyOffset(r.Offset())) + ": " +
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
