#include "publish/manifest_json.h"

#include "base/text.h"

namespace korvel::publish {

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      i += r.len;
      continue;
    }
    switch (r.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r.cp < 0x20) {
          out += "\\u00";
          out += kHex[r.cp >> 4];
          out += kHex[r.cp & 0xF];
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string manifestJson(std::string_view version, const std::vector<ManifestEntry>& files) {
  std::string out = "{\n  \"version\": " + jsonString(version) + ",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestEntry& f = files[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"path\": " + jsonString(f.path) + ", \"sha256\": " + jsonString(f.sha256) +
           ", \"size\": " + std::to_string(f.size) + "}";
  }
  out += files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace korvel::publish
