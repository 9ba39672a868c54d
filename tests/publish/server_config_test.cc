// The update server's nginx configuration (scripts/demo.d/nginx.conf.in, the one that
// docs/update-server.md shows) serving a published, signed tree: gzip for the manifest and its
// snapshot, a long cache lifetime for blobs and snapshots and a short one for the manifest and the
// statement, errors that no cache keeps, no temporary files, and the update client syncing
// through it, also behind a caching edge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "doc_blocks.h"
#include "middle_boxes.h"
#include "nginx_fixture.h"
#include "platform/sha256.h"
#include "publish/publish.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/updater.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::slurp;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// The response head (status line and headers) of a GET, as text.
std::string head(int port, const std::string& target, const std::string& extra = "") {
  int fd = connectTo(port);
  if (fd < 0) return "";
  // HTTP/1.1: nginx compresses nothing for HTTP/1.0 requests by default.
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, std::size_t(n));
  close(fd);
  return resp.substr(0, resp.find("\r\n\r\n"));
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(dir_ / "release/data");
    std::ofstream(dir_ / "release/client.exe") << "client";
    std::ofstream(dir_ / "release/data/words.txt") << std::string(4000, 'w');
    korvel::publish::PublishOptions o;
    o.version = "v1";
    o.releaseDir = dir_ / "release";
    o.updatesDir = dir_ / "www/updates";
    o.signKeys = {std::string(KORVEL_SOURCE_TREE) + "/tests/keys/test-release-key-1.pem"};
    auto sum = korvel::publish::publishRelease(o);
    ASSERT_TRUE(sum.has_value()) << sum.error().text();
    std::ofstream(dir_ / "www/updates/windows-amd64/blobs/.tmp-42") << "half written";
    std::ofstream(dir_ / "www/updates/windows-amd64/manifests/.manifest-7") << "half written";

    nginx_ = std::make_unique<korvel::test::Nginx>(korvel::test::NginxConfigFile{
        KORVEL_SOURCE_TREE "/scripts/demo.d/nginx.conf.in", (dir_ / "www").string()});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    port_ = nginx_->port();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/updates"; }

  korvel::testing::TempDir tmp_{"korvel-server-config"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<korvel::test::Nginx> nginx_;
  int port_ = 0;
};

TEST_F(ServerConfigTest, ManifestAndBlobsCarryTheirCacheRules) {
  auto m = korvel::update::Fetch(url());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->Files.size(), 2u);
  const std::string blob = "/updates/windows-amd64/blobs/" + m->Files[1].SHA256;
  const std::string manifest = "/updates/windows-amd64/manifest.json";

  std::string h = head(port_, manifest, "Accept-Encoding: gzip\r\n");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Encoding: gzip"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: public, max-age=60"), std::string::npos) << h;

  h = head(port_, blob, "Accept-Encoding: gzip\r\n");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
  EXPECT_EQ(h.find("Content-Encoding"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos) << h;

  h = head(port_, "/updates/windows-amd64/manifest.sig");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: application/json"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: public, max-age=60"), std::string::npos) << h;

  // The record of publishes that `check` reads beside the manifest, kept as briefly.
  h = head(port_, "/updates/windows-amd64/history.txt");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: text/plain"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: public, max-age=60"), std::string::npos) << h;

  std::string snapshot;
  for (const auto& e : fs::directory_iterator(dir_ / "www/updates/windows-amd64/manifests")) {
    if (!e.path().filename().string().starts_with(".")) snapshot = e.path().filename();
  }
  ASSERT_FALSE(snapshot.empty());
  h = head(port_, "/updates/windows-amd64/manifests/" + snapshot, "Accept-Encoding: gzip\r\n");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Encoding: gzip"), std::string::npos) << h;
  EXPECT_NE(h.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos) << h;
}

// A 404 is never cached, wherever it comes from: a missing blob, snapshot, manifest or statement,
// a temporary file, or anything else under /updates/.
TEST_F(ServerConfigTest, ErrorsAreNeverCached) {
  const std::string missing(64, 'a');
  const std::string targets[] = {
      "/updates/windows-amd64/blobs/" + missing,
      "/updates/windows-amd64/manifests/" + missing + ".json",
      "/updates/windows-amd64/blobs/.tmp-42",
      "/updates/windows-amd64/manifests/.manifest-7",
      "/updates/linux-arm64/manifest.json",
      "/updates/linux-arm64/manifest.sig",
      "/updates/windows-amd64/other",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string h = head(port_, target);
    EXPECT_NE(h.find("HTTP/1.1 404"), std::string::npos) << h;
    EXPECT_NE(h.find("Cache-Control: no-store"), std::string::npos) << h;
    EXPECT_EQ(h.find("max-age"), std::string::npos) << h;
  }
}

// A player asks for a blob before it is on the server (the manifest that names it went up first,
// or a cache paired a new manifest with a tree not yet whole). Once it is published, the same
// edge hands it out: the 404 it passed on was not kept, though the edge keeps every answer it
// may for an hour.
TEST_F(ServerConfigTest, AnEdgeDoesNotKeepTheMissingBlob) {
  korvel::test::Varnish edge(port_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  const std::string content = "the new world\n";
  korvel::platform::Sha256 sha;
  sha.update(content);
  const std::string blob = "/updates/windows-amd64/blobs/" + sha.hexDigest();
  std::string h = head(edge.port(), blob);
  ASSERT_NE(h.find("HTTP/1.1 404"), std::string::npos) << h;

  std::ofstream(dir_ / "release/data/world.map") << content;
  korvel::publish::PublishOptions o;
  o.version = "v2";
  o.releaseDir = dir_ / "release";
  o.updatesDir = dir_ / "www/updates";
  o.signKeys = {std::string(KORVEL_SOURCE_TREE) + "/tests/keys/test-release-key-1.pem"};
  auto sum = korvel::publish::publishRelease(o);
  ASSERT_TRUE(sum.has_value()) << sum.error().text();
  h = head(edge.port(), blob);
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;

  const std::string base = "http://127.0.0.1:" + std::to_string(edge.port()) + "/updates";
  auto m = korvel::update::Fetch(base);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Version, "v2");
  auto res = korvel::update::SyncDir(*m, base, (dir_ / "install").string(), nullptr);
  ASSERT_TRUE(res.ok()) << res.error->text();
  EXPECT_EQ(slurp(dir_ / "install/data/world.map"), content);
}

// The nginx section of docs/update-server.md and the configuration that the demo runs and these
// tests check say the same, directive for directive (comments aside; the demo listens on loopback
// and serves its own folder).
TEST(ServerConfigDoc, ShowsTheConfigurationTheDemoRuns) {
  auto directives = [](const std::string& text) {
    std::vector<std::string> words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line.substr(0, line.find('#')));
      for (std::string w; in >> w;) words.push_back(w);
    }
    // "listen X;" and "root X;" are where the two differ.
    for (std::size_t i = 0; i + 1 < words.size();) {
      if (words[i] == "listen" || words[i] == "root") {
        words.erase(words.begin() + std::ptrdiff_t(i), words.begin() + std::ptrdiff_t(i) + 2);
      } else {
        ++i;
      }
    }
    return words;
  };
  const std::string tree = KORVEL_SOURCE_TREE;
  const std::string doc =
      korvel::testing::docBlock(tree + "/docs/update-server.md", "nginx", "root /srv/korvel;");
  ASSERT_FALSE(doc.empty());
  std::string demo = slurp(fs::path(tree) / "scripts/demo.d/nginx.conf.in");
  ASSERT_NE(demo.find("map $status"), std::string::npos);
  demo = demo.substr(demo.find("map $status"));
  demo = demo.substr(0, demo.rfind('}'));  // the end of the http block
  const auto docWords = directives(doc);
  EXPECT_EQ(directives(demo), docWords);
  EXPECT_NE(std::find(docWords.begin(), docWords.end(), "location"), docWords.end());
}

TEST_F(ServerConfigTest, UpdateClientSyncsThroughIt) {
  auto m = korvel::update::Fetch(url());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto res = korvel::update::SyncDir(*m, url(), (dir_ / "install").string(), nullptr);
  ASSERT_TRUE(res.ok()) << res.error->text();
  EXPECT_EQ(res.changed, 2);
  EXPECT_EQ(slurp(dir_ / "install/data/words.txt"), std::string(4000, 'w'));
  EXPECT_EQ(slurp(dir_ / "install/client.exe"), "client");

  // A setup with release keys follows the statement to the snapshot.
  auto key = korvel::publish::loadPublicKey(std::string(KORVEL_SOURCE_TREE) +
                                            "/tests/keys/test-release-key-1.pub.pem");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  fs::create_directories(dir_ / "signed");
  auto sm = korvel::update::Updater({.keys = std::span(&*key, 1)})
                .Fetch(url(), (dir_ / "signed").string());
  ASSERT_TRUE(sm.has_value()) << sm.error().text();
  res = korvel::update::SyncDir(*sm, url(), (dir_ / "signed").string(), nullptr);
  ASSERT_TRUE(res.ok()) << res.error->text();
  EXPECT_EQ(slurp(dir_ / "signed/client.exe"), "client");
}

}  // namespace
