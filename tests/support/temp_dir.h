// A fresh directory under the system's temporary directory (/tmp, or %TEMP% on Windows) for one
// test, removed with everything in it on destruction. Paths are UTF-8.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvel-test") {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path root = fs::temp_directory_path(ec);
    if (ec) return;
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = root / (std::string(prefix) + "-" + std::to_string(rng() % 1000000000));
      if (fs::create_directory(p, ec)) {
        auto u8 = p.u8string();
        path_.assign(u8.begin(), u8.end());
        return;
      }
    }
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    if (path_.empty()) return;
    const fs::path root(std::u8string(path_.begin(), path_.end()));
    std::error_code ec;
    if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1)) return;
    // Read-only files stop the removal on Windows: make everything writable and try again.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace korvel::testing
