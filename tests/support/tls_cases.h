// The certificate cases that both builds must judge alike, run against the loopback servers of
// tls_servers.py through the program's own HTTP client: tls_trust_posix_test.cc on Linux and
// tests/windows/tls_trust_test.cc under Wine include this and call expectTlsCases() with the
// test CA trusted their own way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "http/client.h"
#include "test_env.h"

namespace korvel::test {

// A GET of https://HOST:PORT/ from the server named `server`: the refusal that ends it (the text
// after `Get "URL": `), or "" for the server's body.
struct TlsCase {
  const char* server;
  const char* host;
  const char* refusal;
  // Under Wine, where it cannot be the same (set only with the reason in a comment).
  const char* underWine = nullptr;
};

inline constexpr TlsCase kTlsCases[] = {
    {"trusted", "localhost", ""},
    {"untrusted", "localhost", R"(certificate of "localhost": issued by an unknown authority)"},
    {"expired", "localhost", R"(certificate of "localhost": expired or not yet valid)"},
    {"otherhost", "localhost", R"(certificate of "localhost": names another host)"},
    // Addresses are named by iPAddress entries only, and names by dNSName entries only.
    {"ip", "127.0.0.1", ""},
    {"ip", "localhost", R"(certificate of "localhost": names another host)"},
    {"trusted", "127.0.0.1", R"(certificate of "127.0.0.1": names another host)"},
    // The CN never names the host, least of all one its CA's name constraints exclude.
    {"cn-only", "localhost", R"(certificate of "localhost": names another host)"},
    {"constrained", "localhost",
     R"(certificate of "localhost": outside its issuer's name constraints)"},
    {"constrained-ok", "probe.korvel.test", ""},
    {"wildcard", "probe.korvel.test", ""},
    {"wildcard", "a.probe.korvel.test", R"(certificate of "a.probe.korvel.test": names another host)"},
    {"wildcard-tld", "probe.test", R"(certificate of "probe.test": names another host)"},
    {"sha1", "localhost", R"(certificate of "localhost": signed with a weak hash)"},
    {"rsa1024", "localhost", R"(certificate of "localhost": key too weak)"},
    {"ec256", "localhost", ""},
    // Its CRL distribution point never answers and is never asked: the request gets through
    // within its limit (tls_servers.py fails the run if anything connected to it).
    {"crl", "localhost", ""},
    {"tls10", "localhost", R"(connection to "localhost": TLS older than 1.2)"},
    {"closes", "localhost", R"(connection to "localhost": closed during the TLS handshake)"},
    // Wine's Schannel takes "HTTP/" for the header of a 20 kB record and waits for the rest of
    // it, and then sees the server close; Windows' own refuses the bytes at once.
    {"plain", "localhost", R"(connection to "localhost": the server does not speak TLS)",
     R"(connection to "localhost": closed during the TLS handshake)"},
};

// The servers' ports by name, from KORVEL_TEST_TLS_PORTS ("trusted=PORT,..."); empty when the
// test does not run under tls_servers.py.
inline std::map<std::string, std::string> tlsServerPorts() {
  std::map<std::string, std::string> out;
  const char* list = std::getenv("KORVEL_TEST_TLS_PORTS");
  std::stringstream in(list ? list : "");
  for (std::string item; std::getline(in, item, ',');) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// Runs every case through a client of `limit`. Names other than localhost and 127.0.0.1 resolve
// nowhere: their cases go through the tunnelling proxy of tls_servers.py, which connects to
// 127.0.0.1 whatever the name.
inline void expectTlsCases(const std::map<std::string, std::string>& ports,
                           std::chrono::milliseconds limit, bool underWine = false) {
  http::HttpClient client(limit);
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(std::string(c.server) + " as " + c.host);
    const std::string host = c.host;
    const bool loopback = host == "localhost" || host == "127.0.0.1";
    korvel::testing::setEnv("HTTPS_PROXY", loopback ? std::nullopt
                                                    : std::optional("http://127.0.0.1:" +
                                                                    ports.at("proxy")));
    const std::string url = "https://" + host + ":" + ports.at(c.server) + "/";
    auto resp = client.get(url);
    if (*c.refusal) {
      EXPECT_EQ(resp ? std::string("got through") : resp.error().text(),
                "Get \"" + url + "\": " + (underWine && c.underWine ? c.underWine : c.refusal));
      continue;
    }
    if (!resp) {
      ADD_FAILURE() << resp.error().text();
      continue;
    }
    EXPECT_EQ((*resp)->status(), 200);
    std::string body;
    char buf[256];
    for (;;) {
      auto n = (*resp)->read(buf);
      if (!n) body += "<" + n.error().text() + ">";
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body, "hello over tls\n");
  }
  korvel::testing::setEnv("HTTPS_PROXY", std::nullopt);
}

}  // namespace korvel::test
