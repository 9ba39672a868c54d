// A real nginx for end-to-end tests: serves a directory under /updates/ on a free 127.0.0.1 port,
// with gzip on for every content type. It runs in the foreground as a child of the test process,
// with its configuration, logs, pid and temporary files in a directory of its own, and is
// stopped on destruction.
//
//   korvel::test::Nginx nginx("/tmp/release");    // /tmp/release/windows-amd64/manifest.json ...
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   Fetch(nginx.url() + "/updates");  // http://127.0.0.1:PORT/updates/windows-amd64/...
#pragma once

#include <sys/types.h>

#include <string>

namespace korvel::test {

// What the server does instead of serving root under /updates/: more directives of the http block
// (a cache zone, say) and the server's locations (a proxy, say). "@WORK@" in either stands for
// the server's own directory, where a cache may keep its files.
struct NginxSite {
  std::string http;
  std::string locations;
};

class Nginx {
 public:
  explicit Nginx(const std::string& root, const NginxSite& site = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }  // why it did not start, with its log
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  std::string work_;  // config, logs, pid and temp paths
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvel::test
