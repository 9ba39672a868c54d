// The client: a GET and its redirects. Each request is one transfer (transfer.cc), which
// speaks to libcurl and reads the response's head with the head reader (head.h); redirects are
// followed here, by hand, so that our limit, our count and our wording hold, and the proxy of each
// hop is decided in proxy.cc. A request that met a pooled connection the server had already given
// up is sent once more on a new one.
#include "http/client.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/url.h"
#include "http/proxy.h"
#include "http/status.h"
#include "http/transfer.h"

namespace korvel::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::get(const std::string& url) {
  const Clock::time_point deadline = Clock::now() + limit_;
  auto getError = [&](const std::string& cause) {
    return fail("Get " + quoted(url) + ": " + cause);
  };
  auto parsed = url::parseUrl(url);
  if (!parsed) return fail("parse " + quoted(url) + ": " + parsed.error().text());
  const ProxySettings settings = ProxySettings::fromEnvironment();
  for (int redirects = 0;; ++redirects) {
    if (parsed->scheme != "http" && parsed->scheme != "https")
      return getError("unsupported protocol scheme " + quoted(parsed->scheme));
    auto proxy = proxyFor(*parsed, settings);
    if (!proxy) return getError(proxy.error().text());
    std::unique_ptr<Transfer> resp;
    for (bool fresh : {false, true}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return getError(timeoutAfter(limit_));
      resp = Transfer::open(*parsed, *proxy, fresh, left, limit_);
      Status s = resp->start();
      if (!fresh && resp->staleConnection()) continue;
      // Running out of time before a response reads alike in every phase (name lookup, connect,
      // waiting for the head): the transfer words it.
      if (!s) return getError(s.error().text());
      break;
    }
    if (!resp->redirect()) return std::unique_ptr<HttpResponse>(std::move(resp));
    if (redirects == kMaxRedirects) return getError(std::string(kTooManyRedirects));
    std::string next = url::resolveReference(*parsed, *resp->redirect());
    parsed = url::parseUrl(next);
    if (!parsed)
      return getError("failed to parse Location header " + quoted(*resp->redirect()) + ": " +
                      parsed.error().text());
  }
}

}  // namespace korvel::http
