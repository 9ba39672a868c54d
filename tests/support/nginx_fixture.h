// A real nginx for end-to-end tests: serves a directory under /updates/ on a free 127.0.0.1 port,
// with gzip on for every content type. It runs in the foreground as a child of the test process,
// with its configuration, logs, pid and temporary files in a directory of its own, and is
// stopped on destruction.
//
//   korvel::test::Nginx nginx("/tmp/release");    // /tmp/release/windows-amd64/manifest.json ...
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   Fetch(nginx.url() + "/updates");  // http://127.0.0.1:PORT/updates/windows-amd64/...
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace korvel::test {

class ServerProcess;

// An https server's certificate and key (PEM files).
struct NginxTls {
  std::string cert;
  std::string key;
};

// What the server does instead of serving root under /updates/ over plain http: more directives of
// the http block (a cache zone, say), the server's locations (a proxy, say), and https. "@WORK@"
// in the first two stands for the server's own directory, where a cache may keep its files.
struct NginxSite {
  std::string http;
  std::string locations;
  std::optional<NginxTls> tls;
};

// A whole configuration file of nginx's in place of the fixture's own: a template in which
// "@WORK@" stands for the server's own directory, "@PORT@" for its port and "@WWW@" for www. The
// update server that docs/update-server.md configures is scripts/demo.d/nginx.conf.in with the
// folder above the tree as www.
struct NginxConfigFile {
  std::string path;
  std::string www;
};

class Nginx {
 public:
  explicit Nginx(const std::string& root, const NginxSite& site = {});
  explicit Nginx(const NginxConfigFile& file);
  // Speaking https with that certificate; url() names it "localhost", the name it is for.
  Nginx(const std::string& root, const NginxTls& tls) : Nginx(root, NginxSite{"", "", tls}) {}
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }  // why it did not start, with its log
  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT", or "https://localhost:PORT"
  std::string work() const;  // its own directory, where its logs are

 private:
  std::unique_ptr<ServerProcess> process_;
  std::string error_;
  bool tls_ = false;
};

}  // namespace korvel::test
