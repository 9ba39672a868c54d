// Manifest decoding: a recursive-descent reader over the JSON tokens of the capped body. The
// tokens come checked against the grammar, so the reader only decides what each value means for
// the manifest; values of unknown keys are passed over, whatever their shape.
#include "update/manifest.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <ostream>
#include <vector>

#include "base/json_tokens.h"
#include "base/text.h"

namespace korvel::update {
namespace {

using json::Token;

// Which field a key names.
enum class Slot { Version, Files, Path, Sha256, Size, Skip };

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

std::unexpected<Error> cannotDecode(Token t, std::string_view into) {
  return fail("json: cannot decode " + std::string(json::kindName(t)) + " into " +
              std::string(into));
}

class Reader {
 public:
  Reader(const ByteSource& source, std::size_t cap) : in_(source, cap) {}

  Result<Manifest> manifest() {
    Manifest m;
    Result<Token> t = in_.next();
    if (!t) return fail(t.error());
    if (*t == Token::Null) return m;
    if (*t != Token::ObjectStart) return cannotDecode(*t, "manifest");
    Status s = members(kManifestKeys, [&](Slot slot, Token v) -> Status {
      if (slot == Slot::Version) return text(v, m.Version, "\"version\"");
      if (v == Token::Null) return {};  // "files": null leaves the entries as they were
      if (v != Token::ArrayStart) return cannotDecode(v, "\"files\"");
      files_.clear();  // a later "files" replaces an earlier one
      return entries();
    });
    if (!s) return fail(s.error());
    m.Files = files_.take();
    return m;
  }

 private:
  // The members of an object whose "{" has been read, up to its "}": the value of each key that
  // names a slot goes to `decode`, every other value is passed over.
  template <std::size_t N, class Decode>
  Status members(const KeyName (&keys)[N], Decode decode) {
    for (;;) {
      Result<Token> t = in_.next();
      if (!t) return fail(t.error());
      if (*t == Token::ObjectEnd) return {};
      const Slot slot = matchKey(in_.text(), keys);
      Result<Token> v = in_.next();
      if (!v) return fail(v.error());
      Status s = slot == Slot::Skip ? in_.skipValue(*v) : decode(slot, *v);
      if (!s) return s;
    }
  }

  // The entries of "files", after its "[".
  Status entries() {
    for (;;) {
      Result<Token> t = in_.next();
      if (!t) return fail(t.error());
      if (*t == Token::ArrayEnd) return {};
      if (*t == Token::Null) {
        files_.add();  // an entry with empty fields
        continue;
      }
      if (*t != Token::ObjectStart) return cannotDecode(*t, "\"files\" entry");
      File& f = files_.add();
      Status s = members(kFileKeys, [&](Slot slot, Token v) -> Status {
        if (slot == Slot::Path) return text(v, f.Path, "\"path\"");
        if (slot == Slot::Sha256) return text(v, f.SHA256, "\"sha256\"");
        return size(v, f.Size);
      });
      if (!s) return s;
    }
  }

  // null leaves a field untouched.
  template <class Text>
  Status text(Token v, Text& into, std::string_view name) {
    if (v == Token::Null) return {};
    if (v != Token::String) return cannotDecode(v, name);
    into.assign(in_.text());
    return {};
  }

  Status size(Token v, std::int64_t& into) {
    if (v == Token::Null) return {};
    if (v != Token::Number) return cannotDecode(v, "\"size\"");
    const std::string_view t = in_.text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), into);
    if (ec != std::errc() || end != t.data() + t.size())
      return fail("json: cannot decode number " + std::string(t) +
                  " into \"size\" (not an integer in the signed 64-bit range)");
    return {};
  }

  json::Tokens in_;
  FileStore files_;
};

}  // namespace

DigestText::DigestText(DigestText&& other) noexcept : store_(other.store_), size_(other.size_) {
  other.size_ = 0;
}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this != &other) assign(other.view());
  return *this;
}

DigestText& DigestText::operator=(DigestText&& other) noexcept {
  if (this != &other) {
    release();
    store_ = other.store_;
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

DigestText::~DigestText() { release(); }

void DigestText::release() {
  if (size_ > kInline) delete[] store_.onHeap;
  size_ = 0;
}

void DigestText::assign(std::string_view text) {
  if (text.size() <= kInline && size_ <= kInline) {
    if (!text.empty()) std::memmove(store_.inPlace, text.data(), text.size());  // may be our own
    size_ = text.size();
    return;
  }
  // Copied before the old text goes, which text may be part of.
  Store next{};
  if (text.size() > kInline) next.onHeap = new char[text.size()];
  if (!text.empty())
    std::memcpy(text.size() > kInline ? next.onHeap : next.inPlace, text.data(), text.size());
  release();
  store_ = next;
  size_ = text.size();
}

std::ostream& operator<<(std::ostream& out, const DigestText& d) { return out << d.view(); }

Result<Manifest> decodeManifest(const ByteSource& read) {
  return decodeManifest(read, kManifestCap);
}

Result<Manifest> decodeManifest(const ByteSource& read, std::size_t cap) {
  return Reader(read, cap).manifest();
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  return decodeManifest(json::textSource(bytes));
}

}  // namespace korvel::update
