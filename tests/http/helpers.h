// Small helpers of the HTTP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "test_env.h"
#include "test_server.h"

namespace korvel::http {

// No proxy setting of the environment reaches the client.
inline void clearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy"})
    korvel::testing::setEnv(n, std::nullopt);
}

// A test with a server of its own on loopback, a client with the 10 s limit, and no proxy setting.
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override { clearProxyEnv(); }
  void TearDown() override { clearProxyEnv(); }

  korvel::test::TestServer srv;
  HttpClient client{std::chrono::seconds(10)};
};

// The whole body, read in pieces of `piece` bytes.
inline Result<std::string> readAll(HttpResponse& r, std::size_t piece = 1000) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    Result<std::size_t> n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A route that answers "late" after `delay`, slept on the server's thread, not the test's: no
// timing is asserted.
inline auto answerAfter(std::chrono::milliseconds delay) {
  return [delay](const korvel::test::Request&) {
    std::this_thread::sleep_for(delay);
    korvel::test::Reply r;
    r.body = "late";
    return r;
  };
}

}  // namespace korvel::http
