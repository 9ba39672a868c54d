// Small fixtures shared by the update client's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "temp_dir.h"
#include "test_server.h"

namespace korvel::update::testing {

namespace fs = std::filesystem;

inline std::string sha256Hex(const std::string& data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

using korvel::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every ".update-*" name below root.
inline std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".update-")) out.push_back(e.path().string());
  return out;
}

// The tests talk to servers on 127.0.0.1 only; a proxy from the developer's environment must not
// get in the way.
inline void clearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(n);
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
