/*
 * Builds the manifest text by concatenation, with each string passed through jsonString and each
 * size written in decimal.
 */
#include "publish/manifest_json.h"

#include "base/json.h"

namespace korvel::publish {

std::string manifestJson(std::string_view version, const std::vector<ManifestEntry>& files) {
  std::string out = "{\n  \"version\": " + jsonString(version) + ",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestEntry& f = files[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"path\": " + jsonString(f.path) + ", \"sha256\": " + jsonString(f.sha256) +
           ", \"size\": " + std::to_string(f.size) + "}";
  }
  // An empty list closes on the same line as its opening bracket.
  out += files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace korvel::publish
