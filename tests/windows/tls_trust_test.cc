// The Windows certificate check against real https servers on 127.0.0.1 (tests/support/
// tls_servers.py), reached through libcurl with Schannel as the client reaches them, and through the
// client itself: the check runs where libcurl's CURLOPT_PREREQFUNCTION runs, after the handshake
// and before the request.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "http/client.h"
#include "http/tls_trust.h"
#include "tls_cases.h"
#include "trust_store.h"

namespace korvel::http {
namespace {

std::string caFile(const char* name) {
  const char* dir = std::getenv("KORVEL_TEST_TLS_DIR");
  return std::string(dir ? dir : "") + "\\" + name;
}

struct Transfer {
  CURL* curl;
  std::string host;
  std::string refusal;  // the check's error text, when it refused
  std::string body;
};

int checkBeforeRequest(void* clientp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(t->curl, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
      tls->backend != CURLSSLBACKEND_SCHANNEL) {
    t->refusal = "no Schannel session";
    return CURL_PREREQFUNC_ABORT;
  }
  auto checked = checkServerCertificate(tls->internals, t->host);
  if (!checked) {
    t->refusal = checked.error().text();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t keep(char* data, size_t, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->body.append(data, n);
  return n;
}

// GET https://HOST:PORT/ with libcurl set up as the client sets it up (setUpTls); the body, or
// "refused: " and the check's text, or "curl: " and libcurl's.
std::string get(const std::string& host, const std::string& port) {
  Transfer t{curl_easy_init(), host, "", ""};
  std::string url = "https://" + host + ":" + port + "/";
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  setUpTls(t.curl, t.host);
  curl_easy_setopt(t.curl, CURLOPT_PREREQFUNCTION, checkBeforeRequest);
  curl_easy_setopt(t.curl, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT, 60L);
  CURLcode code = curl_easy_perform(t.curl);
  curl_easy_cleanup(t.curl);
  if (!t.refusal.empty()) return "refused: " + t.refusal;
  if (code != CURLE_OK) return std::string("curl: ") + (*error ? error : curl_easy_strerror(code));
  return t.body;
}

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ports_.size() < 5) GTEST_SKIP() << "run through tests/support/tls_servers.py";
  }
  std::map<std::string, std::string> ports_ = test::tlsServerPorts();
};

TEST_F(TlsTrust, TrustsOnlyTheRootStoreAndTheRightNameAndDates) {
  wintest::TrustedRoot ca(caFile("ca.der"));
  ASSERT_EQ(ca.error(), "");
  const struct {
    const char* server;
    const char* host;
    std::string expected;
  } cases[] = {
      {"trusted", "localhost", "hello over tls\n"},
      {"untrusted", "localhost", R"(refused: certificate of "localhost": issued by an unknown authority)"},
      {"expired", "localhost", R"(refused: certificate of "localhost": expired or not yet valid)"},
      {"otherhost", "localhost", R"(refused: certificate of "localhost": names another host)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.host, ports_[c.server]), c.expected) << c.server;
  }
}

// Wine's Schannel speaks TLS 1.1 when the server offers no more; the check refuses the session
// before the request.
TEST_F(TlsTrust, RefusesTlsOlderThan12) {
  wintest::TrustedRoot ca(caFile("ca.der"));
  ASSERT_EQ(ca.error(), "");
  EXPECT_EQ(get("localhost", ports_["tls11"]),
            R"(refused: connection to "localhost": TLS older than 1.2)");
}

// The test CA itself is what made "trusted" pass: without it in the Root store the same server is
// refused, so the check does consult the store (and Wine's Schannel alone would have let it in).
TEST_F(TlsTrust, RefusesTheTestCaOnceItIsNoLongerTrusted) {
  { wintest::TrustedRoot ca(caFile("ca.der")); }
  EXPECT_EQ(get("localhost", ports_["trusted"]),
            R"(refused: certificate of "localhost": issued by an unknown authority)");
}

// The program's own client over the same servers: the body of a trusted one, and for the others
// the refusal that ends a run, with the URL and the cause.
TEST_F(TlsTrust, ClientGetsThroughOnlyToTheTrustedServer) {
  wintest::TrustedRoot ca(caFile("ca.der"));
  ASSERT_EQ(ca.error(), "");
  HttpClient client(std::chrono::seconds(30));
  const struct {
    const char* server;
    std::string cause;  // empty: the server's body comes back
  } cases[] = {
      {"trusted", ""},
      {"untrusted", R"(certificate of "localhost": issued by an unknown authority)"},
      {"expired", R"(certificate of "localhost": expired or not yet valid)"},
      {"otherhost", R"(certificate of "localhost": names another host)"},
  };
  for (const auto& c : cases) {
    const std::string url = "https://localhost:" + ports_[c.server] + "/";
    auto resp = client.get(url);
    if (!c.cause.empty()) {
      ASSERT_FALSE(resp) << c.server;
      EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.cause) << c.server;
      continue;
    }
    ASSERT_TRUE(resp) << c.server << ": " << resp.error().text();
    EXPECT_EQ((*resp)->status(), 200);
    std::string body;
    char buf[256];
    for (;;) {
      auto n = (*resp)->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body, "hello over tls\n");
  }
}

// The table both builds judge alike (tls_cases.h), with the test CA in the prefix's Root store.
TEST_F(TlsTrust, CasesJudgedAsTheLinuxBuildJudgesThem) {
  wintest::TrustedRoot ca(caFile("ca.der"));
  ASSERT_EQ(ca.error(), "");
  test::expectTlsCases(ports_, std::chrono::seconds(20), /*underWine=*/true);
}

TEST(TlsFailure, NamesTheCauseOfSchannelHandshakeErrors) {
  const struct {
    const char* curlText;
    std::optional<std::string> expected;
  } cases[] = {
      {"schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by an "
       "authority that is not trusted.",
       R"(certificate of "cdn.example": issued by an unknown authority)"},
      {"schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED (0x80090328)",
       R"(certificate of "cdn.example": expired or not yet valid)"},
      {"schannel: SEC_E_WRONG_PRINCIPAL (0x80090322) - The target principal name is incorrect.",
       R"(certificate of "cdn.example": names another host)"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_IS_REVOKED CRYPT_E_REVOKED",
       R"(certificate of "cdn.example": revoked)"},
      {"schannel: failed to receive handshake, SSL/TLS connection failed", std::nullopt},
      {"Recv failure: Connection was reset", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tlsFailure("cdn.example", CURLE_PEER_FAILED_VERIFICATION, 0, c.curlText);
    EXPECT_EQ(got ? std::optional(got->text()) : std::nullopt, c.expected) << c.curlText;
  }
  // Handshakes that never reached a certificate.
  const struct {
    CURLcode code;
    const char* curlText;
    std::optional<std::string> expected;
  } handshakes[] = {
      {CURLE_SSL_CONNECT_ERROR,
       "schannel: next InitializeSecurityContext failed: SEC_E_UNSUPPORTED_FUNCTION (0x80090302)",
       R"(connection to "cdn.example": TLS older than 1.2)"},
      {CURLE_SSL_CONNECT_ERROR,
       "schannel: next InitializeSecurityContext failed: SEC_E_ILLEGAL_MESSAGE (0x80090326)",
       R"(connection to "cdn.example": the server does not speak TLS)"},
      {CURLE_SSL_CONNECT_ERROR, "schannel: failed to receive handshake, SSL/TLS connection failed",
       R"(connection to "cdn.example": closed during the TLS handshake)"},
      {CURLE_SSL_CONNECT_ERROR,
       "schannel: next InitializeSecurityContext failed: SEC_E_INTERNAL_ERROR (0x80090304)",
       std::nullopt},
      {CURLE_OPERATION_TIMEDOUT, "schannel: failed to receive handshake", std::nullopt},
  };
  for (const auto& c : handshakes) {
    auto got = tlsFailure("cdn.example", c.code, 0, c.curlText);
    EXPECT_EQ(got ? std::optional(got->text()) : std::nullopt, c.expected) << c.curlText;
  }
}

}  // namespace
}  // namespace korvel::http
