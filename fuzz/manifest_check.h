// Comparison and checks of decoded manifests, shared by the manifest targets.
#pragma once

#include <string>

#include "support.h"
#include "update/manifest.h"

namespace korvel::fuzz {

// Renders a decode result for failure messages: the error text, or the version and file count,
// then one line per file with its path, digest and size, each shown through printable.
inline std::string describe(const Result<update::Manifest>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s =
      "version \"" + printable(r->Version) + "\", " + std::to_string(r->Files.size()) + " file(s)";
  for (const update::File& f : r->Files)
    s += "\n  \"" + printable(f.Path) + "\" \"" + printable(f.SHA256) + "\" " +
         std::to_string(f.Size);
  return s;
}

// Two results match when both fail with equal error text, or both succeed with equal versions and
// the same files in the same order, compared by path, digest and size.
inline bool same(const Result<update::Manifest>& a, const Result<update::Manifest>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text() == b.error().text();
  // Comparing sizes first keeps b->Files[i] in range in the loop below.
  if (a->Version != b->Version || a->Files.size() != b->Files.size()) return false;
  for (std::size_t i = 0; i < a->Files.size(); ++i) {
    const update::File &x = a->Files[i], &y = b->Files[i];
    if (x.Path != y.Path || x.SHA256 != y.SHA256 || x.Size != y.Size) return false;
  }
  return true;
}

inline void checkUtf8(const Result<update::Manifest>& r) {
  // A failed decode holds no decoded text to check.
  if (!r) return;
  check(validUtf8(r->Version), "decoded text is valid UTF-8",
        [&] { return std::string(describe(r)); });
  for (const update::File& f : r->Files) {
    check(validUtf8(f.Path), "decoded text is valid UTF-8",
          [&] { return std::string(describe(r)); });
    check(validUtf8(f.SHA256), "decoded text is valid UTF-8",
          [&] { return std::string(describe(r)); });
  }
}

}  // namespace korvel::fuzz
