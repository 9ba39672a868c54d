// The manifest document that the update server sends, and its decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_tokens.h"

namespace korvel::update {

// The text of a file's SHA-256 digest as the manifest gives it. Up to 64 bytes, which every
// well-formed digest is, it is kept inside the entry: a manifest holds tens of thousands of
// entries, and a heap block for each text would cost more memory than the text itself. A longer
// text (which no blob can match) is kept on the heap.
class DigestText {
 public:
  static constexpr std::size_t kInline = 64;

  DigestText() = default;
  DigestText(std::string_view text) { assign(text); }
  DigestText(const char* text) : DigestText(std::string_view(text)) {}
  DigestText(const std::string& text) : DigestText(std::string_view(text)) {}
  DigestText(const DigestText& other) : DigestText(other.view()) {}
  DigestText(DigestText&& other) noexcept;
  DigestText& operator=(const DigestText& other);
  DigestText& operator=(DigestText&& other) noexcept;
  ~DigestText();

  void assign(std::string_view text);
  std::string_view view() const {
    return {size_ > kInline ? store_.onHeap : store_.inPlace, size_};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const DigestText& a, const DigestText& b) { return a.view() == b.view(); }
  // Any other text, compared as it stands (a template, so that no conversion competes).
  template <class Text>
    requires(std::is_convertible_v<const Text&, std::string_view> &&
             !std::is_same_v<Text, DigestText>)
  friend bool operator==(const DigestText& a, const Text& b) {
    return a.view() == std::string_view(b);
  }
  friend std::string operator+(std::string a, const DigestText& b) { return a.append(b.view()); }
  friend std::ostream& operator<<(std::ostream& out, const DigestText& d);

 private:
  void release();

  union Store {
    char inPlace[kInline];
    char* onHeap;
  } store_{};
  std::size_t size_ = 0;
};

// One file of a release. JSON keys "path", "sha256", "size".
struct File {
  std::string Path;   // relative to the install directory, "/" separated
  DigestText SHA256;  // hexadecimal, compared without regard to case, used verbatim in the URL
  std::int64_t Size = 0;
};

// One release. JSON keys "version", "files".
struct Manifest {
  std::string Version;
  std::vector<File> Files;
  // Not part of the document: set when the manifest came with a verified statement. The sync
  // then reads each blob no further than its entry's Size.
  bool Signed = false;
  // Not part of the document: set when the server offered a genuine signed release older than the
  // one installed (a cache that has not caught up after a publish). The manifest is then the
  // installed release's, and these are the sequence offered and the one installed.
  std::uint64_t OlderOffered = 0;
  std::uint64_t InstalledSequence = 0;
};

// A manifest body is read through this cap; the decoder sees the end of input after it. A signed
// statement may not promise a larger manifest.
inline constexpr std::size_t kManifestCap = 8388608;

// Reads up to buf.size() bytes; 0 at the end of the input.
using ByteSource = json::Source;

// Decodes the first JSON value of the input (at most kManifestCap bytes of it) into a manifest.
// Top-level null gives an empty manifest. A read error of `read` is returned unchanged.
Result<Manifest> decodeManifest(const ByteSource& read);
Result<Manifest> decodeManifest(std::string_view bytes);
// The same through another cap than kManifestCap, so that tests can reach the cap with small
// bodies.
Result<Manifest> decodeManifest(const ByteSource& read, std::size_t cap);

}  // namespace korvel::update
