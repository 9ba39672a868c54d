// Real middle boxes between a client and an origin server on 127.0.0.1, for end-to-end tests,
// run as ServerProcess does (POSIX only):
//   Squid    a forward proxy that asks for Basic authentication (user "player", password in
//            kSquidPassword), caching nothing; clients name it in HTTP_PROXY.
//   Varnish  a caching edge in front of the origin: requests to it go to the origin, and what the
//            origin answered is served again from its cache.
#pragma once

#include <memory>
#include <string>

namespace korvel::test {

class ServerProcess;

inline constexpr char kSquidUser[] = "player";
inline constexpr char kSquidPassword[] = "p@ss:w0rd";

class Squid {
 public:
  Squid();
  ~Squid();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "http://player:p%40ss%3Aw0rd@127.0.0.1:PORT": the credentials percent-encoded, as a player
  // writes them into HTTP_PROXY.
  std::string proxyUrl() const;

 private:
  std::unique_ptr<ServerProcess> process_;
  std::string error_;
};

class Varnish {
 public:
  explicit Varnish(int originPort);
  ~Varnish();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const;

 private:
  std::unique_ptr<ServerProcess> process_;
  std::string error_;
};

}  // namespace korvel::test
