// An HTTP/1.1 server on 127.0.0.1 for tests, run on threads of its own inside the test process,
// in both builds (its socket calls are in test_socket.h).
//
// It answers each request path with a scripted Reply: any status code with any reason phrase,
// redirects, gzip-encoded bodies, bodies cut short, slow or endless bodies. It keeps connections
// alive, and logs every request (path and headers) and every accepted connection. Raw replies
// script the bytes themselves: odd status lines, trickled or huge headers, broken framing, a
// connection that stalls after the body.
//
//   korvel::test::TestServer srv;
//   srv.serve("/updates/windows-amd64/manifest.json", R"({"version":"v1"})");
//   srv.status("/missing", 404, "Gone Fishing");
//   srv.redirect("/old", "/new");
//   fetch(srv.url() + "/updates");           // "http://127.0.0.1:PORT/updates"
//   EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/updates/windows-amd64/manifest.json"}));
//
// Paths not routed get "404 Not Found". Replies with status 1xx, 204 or 304 go out without a body.
// The destructor stops the server, cutting any connection that is still open (also endless bodies).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fill it field by field (designated initializers warn under -Wextra for the fields left out).
struct Reply {
  int status = 200;
  std::string reason = "OK";  // sent as is after the code; empty gives "HTTP/1.1 200 " + nothing
  Headers headers;            // sent as given, after the framing headers the server adds
  std::string body;

  // The body goes out gzip-compressed with "Content-Encoding: gzip", whatever the request offered.
  bool gzip = false;

  // "Content-Length" announces the whole (encoded) body, but only this many bytes of it are sent;
  // then the connection is closed.
  std::optional<std::size_t> cutAfter;

  // Slow body: sent in pieces of `chunkSize` bytes with `pause` before each piece.
  std::chrono::milliseconds pause{0};
  std::size_t chunkSize = 1024;

  // Called once the first half of the body has gone out, before the rest: a test holds a
  // download there, its temporary file half written, until it lets the call return.
  std::function<void()> midway;

  // Chunked body: "Transfer-Encoding: chunked", the body (gzip-encoded when `gzip`) in chunks of
  // `chunkSize` bytes, each after `pause`, and the last chunk after one more `pause`: the end of
  // the body comes in a write of its own, after the content, as it may from a server far away.
  bool chunked = false;

  // Endless body: "Transfer-Encoding: chunked", pieces of `chunkSize` bytes of `fill` (each after
  // `pause`) until the client goes away or the server stops. `body` is ignored.
  bool endless = false;
  char fill = 'x';

  // Raw reply: when not empty, only these bytes go out, exactly as given (status line, headers
  // and body included), each piece after its pause. Then the server holds the connection open
  // for `holdOpen` (or until it stops) and closes it; TestServer::rawFinished() counts the raw
  // replies that got that far. Every field above is ignored.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> raw;
  std::chrono::milliseconds holdOpen{0};
};

struct Request {
  std::string method;
  std::string target;  // as sent on the request line, e.g. "/updates/x?y"
  Headers headers;     // in the order received, names as sent

  // The first header of that name (matched without regard to letter case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

// One gzip member holding `data`.
std::string gzipBytes(const std::string& data);

class TestServer {
 public:
  // Listens on 127.0.0.1 at a free port. Aborts the test process if it cannot.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT", no trailing "/"

  // Routes match the request target exactly. A later route for the same target replaces the
  // earlier one. Safe to call while the server runs.
  void route(const std::string& target, Reply reply);
  void route(const std::string& target, std::function<Reply(const Request&)> handler);

  // Shorthands: "200 OK" with body; any status line; a redirect with "Location: location".
  void serve(const std::string& target, std::string body);
  void status(const std::string& target, int code, std::string reason, std::string body = "");
  void redirect(const std::string& target, std::string location, int code = 302);

  std::vector<Request> requests() const;   // every request received, in order
  std::vector<std::string> paths() const;  // their targets
  int connections() const;                 // TCP connections accepted so far
  int rawFinished() const;                 // raw replies sent whole and held to their end
  void clearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::test
