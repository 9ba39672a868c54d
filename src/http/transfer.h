// One request and its response over libcurl: the handle's setup, the pulled body with its
// pause and buffer, and the wording of what went wrong. The client (client.cc) makes one per
// request it sends and follows redirects itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/url.h"
#include "http/client.h"
#include "http/proxy.h"

namespace korvel::http {

class Transfer : public HttpResponse {
 public:
  // A GET of `target` through `proxy` (none when unset), on a new connection when `fresh`. `left`
  // bounds the exchange; `limit` is the client's whole limit, which its messages name.
  static std::unique_ptr<Transfer> open(const url::Url& target, const std::optional<Proxy>& proxy,
                                        bool fresh, std::chrono::milliseconds left,
                                        std::chrono::milliseconds limit);

  // Drives the transfer until the final response's head is in (for a redirect: until its short
  // body is dropped) or the transfer ends. Fails when the exchange ends before a response.
  virtual Status start() = 0;

  // The Location of a redirect that is to be followed.
  virtual const std::optional<std::string>& redirect() const = 0;

  // What came on a pooled connection tells that the server had given it up before our request:
  // "408 Request Timeout", which a server sends as it closes an idle connection, or bytes that
  // are no response at all, or the end. The request never reached the server, so it is sent
  // again, once, on a new connection.
  virtual bool staleConnection() const = 0;
};

}  // namespace korvel::http
