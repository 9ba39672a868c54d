// The update server's nginx configuration (scripts/demo.d/nginx.conf.in, the one that
// docs/update-server.md describes) serving a published, signed tree: gzip for the manifest and its
// snapshot, a long cache lifetime for blobs and snapshots and a short one for the manifest and the
// statement, no temporary files, and the update client syncing through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "publish/publish.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/update.h"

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

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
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
    fs::create_directories(dir_ / "nginx/tmp");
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

    std::string conf = slurp(fs::path(KORVEL_SOURCE_TREE) / "scripts/demo.d/nginx.conf.in");
    ASSERT_FALSE(conf.empty());
    port_ = freePort();
    conf = std::regex_replace(conf, std::regex("@WORK@"), (dir_ / "nginx").string());
    conf = std::regex_replace(conf, std::regex("@WWW@"), (dir_ / "www").string());
    conf = std::regex_replace(conf, std::regex("@PORT@"), std::to_string(port_));
    std::ofstream(dir_ / "nginx/nginx.conf") << conf;

    std::string work = dir_ / "nginx", log = dir_ / "nginx/error.log",
                cf = dir_ / "nginx/nginx.conf";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-e", log.c_str(), "-c", cf.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (int fd = connectTo(port_); fd >= 0) {
        close(fd);
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "nginx did not start: " << slurp(log);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/updates"; }

  korvel::testing::TempDir tmp_{"korvel-server-config"};
  fs::path dir_ = tmp_.path();
  int port_ = 0;
  pid_t pid_ = -1;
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

  EXPECT_NE(head(port_, "/updates/windows-amd64/blobs/.tmp-42").find("404"), std::string::npos);

  h = head(port_, "/updates/windows-amd64/manifest.sig");
  EXPECT_NE(h.find("HTTP/1.1 200"), std::string::npos) << h;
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
  EXPECT_NE(head(port_, "/updates/windows-amd64/manifests/.manifest-7").find("404"),
            std::string::npos);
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
  auto sm = korvel::update::FetchRelease(url(), (dir_ / "signed").string(), std::span(&*key, 1));
  ASSERT_TRUE(sm.has_value()) << sm.error().text();
  res = korvel::update::SyncDir(*sm, url(), (dir_ / "signed").string(), nullptr);
  ASSERT_TRUE(res.ok()) << res.error->text();
  EXPECT_EQ(slurp(dir_ / "signed/client.exe"), "client");
}

}  // namespace
