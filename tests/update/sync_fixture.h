// The fixture of the directory sync's tests: a server that serves the blobs of the entries made
// with publish(), an install directory, and the progress lines of the last sync.
#pragma once

#include <string>
#include <vector>

#include "helpers.h"
#include "update/first_pass.h"
#include "update/updater.h"

namespace korvel::update::testing {

class SyncTest : public ServedDirTest {
 protected:
  // A manifest entry for content, its blob served.
  File publish(const std::string& path, const std::string& content) {
    std::string sha = sha256Hex(content);
    srv.serve(blobPath(sha), content);
    return File{path, sha, static_cast<std::int64_t>(content.size())};
  }

  // Through client when given, else the process's blob client.
  SyncResult sync(const Manifest& m, http::HttpClient* client = nullptr) {
    lines.clear();
    return Updater({.blobClient = client})
        .SyncDir(m, base(), dir.path(), [this](std::string_view l) { lines.emplace_back(l); });
  }

  std::vector<std::string> lines;
};

}  // namespace korvel::update::testing
