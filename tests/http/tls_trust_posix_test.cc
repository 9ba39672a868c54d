// Certificate trust on the Linux build: libcurl with OpenSSL, given tlsCaFile(), against a TLS
// server on 127.0.0.1 in this process; each refusal words its cause through tlsFailure().
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "http/tls_trust.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tls_cases.h"

namespace korvel::http {
namespace {

// The Content-Length sent below is sizeof kBody - 1, which leaves out the terminating NUL: 15
// bytes.
constexpr char kBody[] = "hello over tls\n";

// An environment variable set (or, with nullopt, removed) until the end of the scope.
class ScopedEnv {
 public:
  // The previous value is kept so that the destructor can put it back, or remove the variable
  // again when it was unset before.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    testing::setEnv(name_, value);
  }
  ~ScopedEnv() { testing::setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Answers each connection's first request with kBody, over TLS with the given certificate.
class TlsServer {
 public:
  // On any failed step the constructor returns early, leaving port_ at 0 and starting no thread;
  // the tests check port() against 0. The address's port is left at zero, so the kernel picks a
  // free one, and getsockname reads it back.
  TlsServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The thread is joined before the socket is closed, so serve() never calls accept on a closed
    // descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept() below
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }

 private:
  // One connection at a time: the request is read only until the blank line that ends its headers,
  // or until a read fails, and is then answered the same way whatever it asked for. When the
  // client rejects the certificate, the handshake fails and the connection is simply freed.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        int n;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          request.append(buf, n);
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(sizeof kBody - 1) + "\r\nConnection: close\r\n\r\n" +
                             kBody;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The libcurl write callback; returning n tells libcurl that every byte was taken, and any other
// count would abort the transfer.
size_t keep(char* data, size_t, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, n);
  return n;
}

// GET https://localhost:PORT/ as the client sets libcurl up for https (setUpTls). The body, or "refused: " and the worded refusal, or "curl: " and libcurl's own text.
std::string get(int port) {
  CURL* curl = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(port) + "/";
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  // The same host name goes to setUpTls and to tlsFailure, so the refusal text quotes the name
  // that was checked.
  const std::string host = "localhost";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  setUpTls(curl, host);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  CURLcode code = curl_easy_perform(curl);
  long verify = 0;
  // The verification result is only fetched when verification failed; on every other error it
  // stays 0.
  if (code == CURLE_PEER_FAILED_VERIFICATION)
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK) return body;
  // tlsFailure gives nullopt for failures that are not about TLS, and then libcurl's own error
  // text is returned instead.
  if (auto refusal = tlsFailure(host, code, verify, error)) {
    return "refused: " + refusal->text();
  }
  return std::string("curl: ") + error;
}

class TlsTrust : public ::testing::Test {
 protected:
  // The PKI program writes the CA and the leaf certificates and keys for "localhost" into one
  // directory, once for the whole suite; a failed ASSERT here only leaves the static function.
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir("korvel-pki");
    auto made = testing::runChild(
        {.argv = {KORVEL_TEST_PKI, pki_->path(), "localhost"}, .input = "", .set = {}, .unset = {},
         .cwd = ""});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::string file(const std::string& name) { return pki_->path() + "/" + name; }
  // The caller owns the returned server; the tests hold it in a unique_ptr, so it shuts down
  // before the next row.
  static TlsServer* server(const std::string& leaf) {
    return new TlsServer(file(leaf + ".pem"), file(leaf + ".key"));
  }

  static testing::TempDir* pki_;
};
testing::TempDir* TlsTrust::pki_ = nullptr;

TEST_F(TlsTrust, TrustsOnlyTheCaFileAndTheRightNameAndDates) {
  // With the test CA as the only trust, only the "trusted" leaf delivers the body, and each of the
  // other leaves is refused with its own worded cause.
  ScopedEnv own("SSL_CERT_FILE", file("ca.pem"));
  const struct {
    const char* leaf;
    std::string expected;
  } cases[] = {
      {"trusted", kBody},
      {"untrusted", R"(refused: certificate of "localhost": issued by an unknown authority)"},
      {"expired", R"(refused: certificate of "localhost": expired or not yet valid)"},
      {"otherhost", R"(refused: certificate of "localhost": names another host)"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TlsServer> s(server(c.leaf));
    ASSERT_NE(s->port(), 0);
    EXPECT_EQ(get(s->port()), c.expected) << c.leaf;
  }
}

// Without SSL_CERT_FILE the system's bundle decides, and it does not hold the test CA.
TEST_F(TlsTrust, SystemBundleWithoutSslCertFile) {
  // An unset variable and an empty one are both treated as no setting, and tlsCaFile falls back to
  // the system bundle.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional(std::string())}) {
    ScopedEnv unset("SSL_CERT_FILE", value);
    EXPECT_EQ(tlsCaFile(), "/etc/ssl/certs/ca-certificates.crt");
    std::unique_ptr<TlsServer> s(server("trusted"));
    EXPECT_EQ(get(s->port()),
              R"(refused: certificate of "localhost": issued by an unknown authority)");
  }
}

// The table both builds judge alike (tls_cases.h), against the servers of tls_servers.py, with the
// test CA as the only trust.
TEST(TlsCases, JudgedAsTheWindowsBuildJudgesThem) {
  const auto ports = test::tlsServerPorts();
  // The server ports and KORVEL_TEST_TLS_DIR both come from that runner, which is why the test is
  // skipped when there are no ports.
  if (ports.empty()) GTEST_SKIP() << "run through tests/support/tls_servers.py";
  ScopedEnv own("SSL_CERT_FILE", std::string(std::getenv("KORVEL_TEST_TLS_DIR")) + "/ca.pem");
  test::expectTlsCases(ports, std::chrono::seconds(20));
}

TEST(TlsFailure, LeavesFailuresThatAreNotTls) {
  // Connection, timeout and receive errors carry no TLS cause, so they are left to libcurl's own
  // wording.
  EXPECT_EQ(tlsFailure("h", CURLE_RECV_ERROR, 0, "Connection reset by peer"), std::nullopt);
  EXPECT_EQ(tlsFailure("h", CURLE_OPERATION_TIMEDOUT, 0, ""), std::nullopt);
  EXPECT_EQ(tlsFailure("h", CURLE_COULDNT_CONNECT, 0, "Failed to connect"), std::nullopt);
}

}  // namespace
}  // namespace korvel::http
