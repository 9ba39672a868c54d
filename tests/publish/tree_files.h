// Whole files in and out of the temporary trees of the publisher's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace korvel::testing {

// The content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes content as the whole file, with the folders it needs.
inline void put(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every file below root, by "/"-separated relative path, with its content.
inline std::map<std::string, std::string> treeFiles(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      files[std::filesystem::relative(e.path(), root).generic_string()] = slurp(e.path());
  }
  return files;
}

}  // namespace korvel::testing
