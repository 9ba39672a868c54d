// HTTP GET with streamed response bodies: one client for both builds, over libcurl.
//
// All clients of the process share one connection pool. A client's time limit covers the whole
// exchange: looking up the host's name, connecting (to each of its addresses in turn, IPv6 and
// IPv4 raced), the TLS handshake, sending, the response headers, redirects (301, 302, 303, 307
// and 308 with a Location, at most 10; to http or https) and reading the body to its end. A
// response's header section may hold at most 100 KiB. gzip is offered and decoded on the fly; a
// body in any other content coding is handed over as sent. A body that ends before its framing
// or its gzip coding says it ends is a read error. Proxies come from the environment
// (http/proxy.h). https verifies the server's certificate against the platform's trust, with TLS
// 1.2 or later; a certificate that is not trusted, has expired or names another host fails the
// request with a cause that names the host.
//
// A request target is sent exactly as the URL has it (no dot segments removed); only a
// redirect's Location is resolved against its base (RFC 3986). The sockets are never inherited
// by child processes.
//
// A response is read and destroyed on the thread that got it; clients on different threads work
// independently.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace korvel::http {

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // The status line without the protocol: "404 Gone Fishing", reason phrase as the server sent it.
  virtual const std::string& statusText() const = 0;
  // Reads decoded body bytes; 0 means the body has ended. Fails when the connection breaks, the
  // body is cut short or the client's time limit runs out.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The caller wants no more of the body. What is left of it, when that is little and comes soon
  // (the end of a chunked body, a gzip trailer, whitespace after a value), is read and dropped,
  // so that the connection can carry the next request; otherwise it closes as the response goes.
  // Waits about two round trips at most, never fails, and is a no-op once the body has ended.
  virtual void dropRest() {}
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET without headers of its own. Before any response arrives, failures read
  // `Get "URL": cause`, or `parse "URL": cause` for an address that does not parse.
  Result<std::unique_ptr<HttpResponse>> get(const std::string& url);

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace korvel::http
