// https through the client on the Linux build, against a real nginx speaking TLS on 127.0.0.1 as
// "localhost", with throwaway certificates (tests/support/test_pki.sh) whose CA the test trusts
// the platform's way, through SSL_CERT_FILE. (The Windows build's certificate check has its own
// tests under Wine: tests/windows/tls_trust_test.cc.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "http/client.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "test_env.h"
#include "test_server.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::test::Nginx;
using korvel::test::NginxTls;
using korvel::test::TestServer;

class HttpsTest : public ::testing::Test {
 protected:
  // One set of certificates for the whole suite: making RSA keys takes seconds.
  static void SetUpTestSuite() {
    pki_ = new korvel::testing::TempDir("korvel-pki");
    const std::string cmd = std::string("bash '") + KORVEL_TEST_PKI + "' '" + pki_->path() +
                            "' localhost >/dev/null 2>&1";
    pkiMade_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pkiMade_) << "test_pki.sh failed";
    clearProxyEnv();
    korvel::testing::setEnv("SSL_CERT_FILE", ca());
    std::filesystem::create_directories(root_.path() + "/x");
    std::ofstream(root_.path() + "/x/file") << "over tls\n";
  }
  void TearDown() override {
    clearProxyEnv();
    korvel::testing::setEnv("SSL_CERT_FILE", std::nullopt);
  }

  static std::string ca() { return *pki_ / "ca.pem"; }
  static NginxTls leaf(const std::string& name) {
    return NginxTls{*pki_ / (name + ".pem"), *pki_ / (name + ".key")};
  }

  static korvel::testing::TempDir* pki_;
  static bool pkiMade_;
  korvel::testing::TempDir root_{"korvel-https-root"};
  HttpClient client{10s};
};

korvel::testing::TempDir* HttpsTest::pki_ = nullptr;
bool HttpsTest::pkiMade_ = false;

TEST_F(HttpsTest, TrustedCertificateAndARedirectFromHttp) {
  Nginx nginx(root_.path(), leaf("trusted"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string url = nginx.url() + "/updates/x/file";
  auto r = client.get(url);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->statusText(), "200 OK");
  EXPECT_EQ(readAll(**r).value_or("?"), "over tls\n");

  // An update tree behind a CDN: the plain http address redirects to https.
  TestServer srv;
  srv.redirect("/updates/x/file", url, 301);
  auto redirected = client.get(srv.url() + "/updates/x/file");
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_EQ(readAll(**redirected).value_or("?"), "over tls\n");
}

// A certificate that cannot be relied on ends the request with a cause that names the host.
TEST_F(HttpsTest, RefusedCertificatesNameTheHostAndTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"untrusted", "issued by an unknown authority"},
      {"expired", "expired or not yet valid"},
      {"otherhost", "names another host"},
  };
  for (auto [name, fault] : cases) {
    SCOPED_TRACE(name);
    Nginx nginx(root_.path(), leaf(name));
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string url = nginx.url() + "/updates/x/file";
    auto r = client.get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Get \"" + url + "\": certificate of \"localhost\": " + std::string(fault));
  }
  // The trusted one too, once its CA is not the one trusted (Debian's bundle of real roots).
  korvel::testing::setEnv("SSL_CERT_FILE", std::nullopt);
  Nginx nginx(root_.path(), leaf("trusted"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string url = nginx.url() + "/updates/x/file";
  auto r = client.get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"" + url + "\": certificate of \"localhost\": issued by an unknown authority");
}

// https requests go through HTTPS_PROXY (a tunnel asked for with CONNECT, the credentials with
// it), never through HTTP_PROXY.
TEST_F(HttpsTest, HttpsProxyForHttpsRequests) {
  TestServer proxy;  // refuses the tunnel: what counts is that it was asked
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  korvel::testing::setEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(deadPort));
  korvel::testing::setEnv("HTTPS_PROXY", "http://user:secret@127.0.0.1:" +
                                             std::to_string(proxy.port()));
  auto r = client.get("https://updates.invalid:8443/updates/x");
  ASSERT_FALSE(r);
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u) << r.error().text();
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "updates.invalid:8443");
  EXPECT_EQ(reqs[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(reqs[0].header("Proxy-Connection"), std::nullopt);
}

}  // namespace
}  // namespace korvel::http
