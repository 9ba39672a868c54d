// Small fixtures shared by the update client's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "temp_dir.h"
#include "test_env.h"
#include "test_server.h"

namespace korvel::update::testing {

namespace fs = std::filesystem;

inline std::string sha256Hex(const std::string& data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

using korvel::testing::TempDir;

// Paths in the tests are UTF-8 texts, as in the program; these convert them for the standard
// library, whose narrow paths are in the system's code page on Windows.
inline fs::path fsPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fsPath(path).parent_path());
  std::ofstream(fsPath(path), std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every ".update-*" name below root.
inline std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fsPath(root)))
    if (utf8(e.path().filename()).starts_with(".update-")) out.push_back(utf8(e.path()));
  return out;
}

// The tests talk to servers on 127.0.0.1 only; a proxy from the developer's environment must not
// get in the way.
inline void clearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
    korvel::testing::setEnv(n, std::nullopt);
}

// A test with an update server of its own on 127.0.0.1 and an install directory of its own.
class ServedDirTest : public ::testing::Test {
 protected:
  void SetUp() override { clearProxyEnv(); }

  std::string base() const { return srv.url() + "/updates"; }
  static std::string blobPath(const std::string& sha) {
    return "/updates/windows-amd64/blobs/" + sha;
  }

  korvel::test::TestServer srv;
  TempDir dir;
};

}  // namespace korvel::update::testing
