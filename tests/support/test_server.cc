#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvel::test {

namespace {

using Handler = std::function<Reply(const Request&)>;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Parses the head of a request (without the blank line). False for a malformed request line.
bool parseHead(const std::string& head, Request& req) {
  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string h =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    std::size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string gzipBytes(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    die("deflateInit2");
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

struct TestServer::Impl {
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<Request> log;
  int accepted = 0;
  int rawFinished = 0;
  std::set<int> openFds;
  std::vector<std::thread> workers;

  void start();
  void stop();
  void acceptLoop();
  void serveConnection(int fd);
  bool sendAll(int fd, const char* p, std::size_t n);
  bool sendReply(int fd, const Reply& r);
  void sendRaw(int fd, const Reply& r);
  // Waits for d or until the server stops; false when it stops.
  bool pauseFor(std::chrono::milliseconds d);
  Reply answer(const Request& req);
};

void TestServer::Impl::start() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listenFd, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port = ntohs(addr.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

void TestServer::Impl::stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv.notify_all();
  ::shutdown(listenFd, SHUT_RDWR);
  acceptor.join();
  ::close(listenFd);
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(mu);
    ws.swap(workers);
  }
  for (auto& t : ws) t.join();
}

void TestServer::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++accepted;
    int one = 1;  // head and body go out in separate writes: do not hold the second back
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    openFds.insert(fd);
    workers.emplace_back([this, fd] { serveConnection(fd); });
  }
}

bool TestServer::Impl::pauseFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stopCv.wait_for(lock, d, [this] { return stopping; });
}

bool TestServer::Impl::sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

Reply TestServer::Impl::answer(const Request& req) {
  Handler h;
  {
    std::lock_guard lock(mu);
    log.push_back(req);
    auto it = routes.find(req.target);
    if (it != routes.end()) h = it->second;
  }
  if (!h) {
    Reply notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    notFound.body = "404 page not found\n";
    return notFound;
  }
  return h(req);
}

// Sends a raw reply, holds the connection and leaves it for the caller to close.
void TestServer::Impl::sendRaw(int fd, const Reply& r) {
  for (const auto& [pause, bytes] : r.raw) {
    if (!pauseFor(pause)) return;
    if (!sendAll(fd, bytes.data(), bytes.size())) return;
  }
  if (!pauseFor(r.holdOpen)) return;
  std::lock_guard lock(mu);
  ++rawFinished;
}

// Sends one response. Returns whether the connection may carry another one.
bool TestServer::Impl::sendReply(int fd, const Reply& r) {
  if (!r.raw.empty()) {
    sendRaw(fd, r);
    return false;
  }
  // These statuses never carry a body; a client would read one as the next response.
  const bool bodiless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  std::string body = bodiless ? "" : r.gzip ? gzipBytes(r.body) : r.body;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  if (!bodiless) {
    head += r.endless ? "Transfer-Encoding: chunked\r\n"
                      : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (r.gzip) head += "Content-Encoding: gzip\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (r.cutAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (!sendAll(fd, head.data(), head.size())) return false;

  std::size_t piece = r.chunkSize > 0 ? r.chunkSize : 1024;
  if (r.endless && !bodiless) {
    std::string chunk(piece, r.fill);
    char size[32];
    int sn = std::snprintf(size, sizeof size, "%zx\r\n", piece);
    std::string frame = std::string(size, static_cast<std::size_t>(sn)) + chunk + "\r\n";
    for (;;) {
      if (!pauseFor(r.pause)) return false;
      if (!sendAll(fd, frame.data(), frame.size())) return false;
    }
  }
  std::size_t n = r.cutAfter ? std::min(*r.cutAfter, body.size()) : body.size();
  if (r.pause.count() == 0) {
    if (!sendAll(fd, body.data(), n)) return false;
  } else {
    for (std::size_t off = 0; off < n; off += piece) {
      if (!pauseFor(r.pause)) return false;
      if (!sendAll(fd, body.data() + off, std::min(piece, n - off))) return false;
    }
  }
  return !r.cutAfter;
}

void TestServer::Impl::serveConnection(int fd) {
  std::string buf;
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[8192];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0 || buf.size() > (1u << 20)) goto done;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    {
      Request req;
      bool ok = parseHead(buf.substr(0, end), req);
      buf.erase(0, end + 4);
      if (!ok) goto done;
      Reply reply = answer(req);
      if (!sendReply(fd, reply)) goto done;
      auto conn = req.header("Connection");
      if (conn && strcasecmp(conn->c_str(), "close") == 0) goto done;
    }
  }
done:
  std::lock_guard lock(mu);
  openFds.erase(fd);
  ::close(fd);
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }
TestServer::~TestServer() { impl_->stop(); }

int TestServer::port() const { return impl_->port; }
std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestServer::route(const std::string& target, Reply reply) {
  route(target, [reply = std::move(reply)](const Request&) { return reply; });
}

void TestServer::route(const std::string& target, std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[target] = std::move(handler);
}

void TestServer::serve(const std::string& target, std::string body) {
  Reply r;
  r.body = std::move(body);
  route(target, std::move(r));
}

void TestServer::status(const std::string& target, int code, std::string reason, std::string body) {
  Reply r;
  r.status = code;
  r.reason = std::move(reason);
  r.body = std::move(body);
  route(target, std::move(r));
}

void TestServer::redirect(const std::string& target, std::string location, int code) {
  const char* reason = code == 301   ? "Moved Permanently"
                       : code == 303 ? "See Other"
                       : code == 307 ? "Temporary Redirect"
                       : code == 308 ? "Permanent Redirect"
                                     : "Found";
  Reply r;
  r.status = code;
  r.reason = reason;
  r.headers = {{"Location", std::move(location)}};
  route(target, std::move(r));
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> TestServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int TestServer::rawFinished() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rawFinished;
}

void TestServer::clearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace korvel::test
