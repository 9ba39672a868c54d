// The fenced code blocks of a Markdown page, for tests that run what the docs tell a reader to
// type or put in a file, as it is written there.
//
//   std::string conf = docBlock(KORVEL_SOURCE_TREE "/docs/update-server.md", "nginx", "return 302");
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace korvel::testing {

// The text of the first block fenced with "```" + lang whose text holds `holding` (the lines
// between the fences, each with its line feed); empty when the page has none.
inline std::string docBlock(const std::string& page, const std::string& lang,
                            const std::string& holding) {
  std::ifstream in(page);
  std::string line, block;
  bool inside = false, wanted = false;
  while (std::getline(in, line)) {
    if (!inside) {
      if (line.starts_with("```")) {
        inside = true;
        wanted = line.substr(3) == lang;
        block.clear();
      }
      continue;
    }
    if (line.starts_with("```")) {
      inside = false;
      if (wanted && block.find(holding) != std::string::npos) return block;
      continue;
    }
    block += line + "\n";
  }
  return "";
}

// Every occurrence of `from` in text replaced by `to`; how many there were goes to *count.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to,
                              int* count = nullptr) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n)
    text.replace(at, from.size(), to);
  if (count) *count = n;
  return text;
}

}  // namespace korvel::testing
