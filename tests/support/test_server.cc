/*
 * Runs an HTTP/1.1 server inside the test process: an acceptor thread takes loopback connections
 * and starts one worker thread per connection. Each worker reads a request head, parses it, logs
 * it, looks up the handler routed for its exact target, writes the reply and loops while the
 * connection stays alive. Routes, the request log, the counters, the set of open sockets and the
 * worker threads are all shared under one mutex. Stopping sets a flag and interrupts every socket,
 * and pauseFor waits on a condition variable, so slow and endless replies end promptly.
 */
#include "test_server.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test_socket.h"

namespace korvel::test {

namespace {

using Handler = std::function<Reply(const Request&)>;

// Prints the errno message for `what`, then aborts the process.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

bool equalFold(const std::string& a, const std::string& b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Strips only spaces and tabs; an all-blank value gives "".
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
  // The method is the text before the first space and the target lies between the first and last
  // spaces, so "GET /a HTTP/1.1" gives "GET" and "/a". A line with a single space fails.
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
    // Header lines without a colon are skipped; duplicate names are all kept, in order.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// A windowBits value of 15+16 selects the gzip wrapper. The buffer gets deflateBound plus slack so
// that one Z_FINISH call should reach Z_STREAM_END; any other result aborts.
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
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

struct TestServer::Impl {
  net::Listener listener;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<Request> log;
  int accepted = 0;
  int rawFinished = 0;
  // The set lets stop() interrupt blocked reads and writes on live connections.
  std::set<net::Socket> open;  // connections being served
  std::vector<std::thread> workers;

  void start();
  void stop();
  void acceptLoop();
  void serveConnection(net::Socket s);
  bool sendAll(net::Socket s, const char* p, std::size_t n);
  bool sendReply(net::Socket s, const Reply& r);
  void sendRaw(net::Socket s, const Reply& r);
  // Waits for d or until the server stops; false when it stops.
  bool pauseFor(std::chrono::milliseconds d);
  Reply answer(const Request& req);
};

void TestServer::Impl::start() {
  listener = net::listenOnLoopback();
  acceptor = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined before the listener is closed. Workers are swapped out under the lock but
// joined outside it, because each worker takes mu before it exits.
void TestServer::Impl::stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (net::Socket s : open) net::interrupt(s);
  }
  stopCv.notify_all();
  net::interrupt(listener.socket);
  acceptor.join();
  net::closeSocket(listener.socket);
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(mu);
    ws.swap(workers);
  }
  for (auto& t : ws) t.join();
}

void TestServer::Impl::acceptLoop() {
  for (;;) {
    net::Socket s = net::acceptConnection(listener.socket);
    // Checking `stopping` and inserting under the same lock means no socket joins `open` after
    // stop() has interrupted the others.
    std::lock_guard lock(mu);
    if (stopping) {
      if (s != net::kNoSocket) net::closeSocket(s);
      return;
    }
    if (s == net::kNoSocket) continue;
    ++accepted;
    open.insert(s);
    workers.emplace_back([this, s] { serveConnection(s); });
  }
}

// The predicate is checked before waiting, so a zero duration returns at once, and returns false
// only if the server is stopping.
bool TestServer::Impl::pauseFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stopCv.wait_for(lock, d, [this] { return stopping; });
}

// Loops over partial sends; returns false on an error or a zero-byte send.
bool TestServer::Impl::sendAll(net::Socket s, const char* p, std::size_t n) {
  while (n > 0) {
    long w = net::sendSome(s, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The request is logged before routing, so 404s appear too. The handler is copied under the lock
// but run outside it, so a slow handler does not block other connections or route().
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
void TestServer::Impl::sendRaw(net::Socket conn, const Reply& r) {
  for (const auto& [pause, bytes] : r.raw) {
    if (!pauseFor(pause)) return;
    if (!sendAll(conn, bytes.data(), bytes.size())) return;
  }
  if (!pauseFor(r.holdOpen)) return;
  std::lock_guard lock(mu);
  ++rawFinished;
}

// Sends one response. Returns whether the connection may carry another one.
bool TestServer::Impl::sendReply(net::Socket conn, const Reply& r) {
  if (!r.raw.empty()) {
    sendRaw(conn, r);
    return false;
  }
  // These statuses never carry a body; a client would read one as the next response.
  const bool bodiless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  std::string body = bodiless ? "" : r.gzip ? gzipBytes(r.body) : r.body;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  if (!bodiless) {
    // With cutAfter, Content-Length still announces the full encoded body.
    head += r.endless || r.chunked ? "Transfer-Encoding: chunked\r\n"
                                   : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (r.gzip) head += "Content-Encoding: gzip\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (r.cutAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (!sendAll(conn, head.data(), head.size())) return false;

  // A chunkSize of 0 falls back to 1024.
  std::size_t piece = r.chunkSize > 0 ? r.chunkSize : 1024;
  // The frame is built once, and the loop ends only through a stop or a send failure, so the
  // connection is never reused.
  if (r.endless && !bodiless) {
    std::string chunk(piece, r.fill);
    char size[32];
    // The size line is hex: a piece of 1024 gives "400\r\n".
    int sn = std::snprintf(size, sizeof size, "%zx\r\n", piece);
    std::string frame = std::string(size, static_cast<std::size_t>(sn)) + chunk + "\r\n";
    for (;;) {
      if (!pauseFor(r.pause)) return false;
      if (!sendAll(conn, frame.data(), frame.size())) return false;
    }
  }
  if (r.chunked && !bodiless) {
    // With a 2500-byte body and pieces of 1024, this sends 1024, 1024 and 452 bytes, then at=2500
    // and len=0 give "0\r\n\r\n". That reply leaves the connection reusable.
    for (std::size_t off = 0;; off += piece) {
      const std::size_t at = std::min(off, body.size());
      const std::size_t len = std::min(piece, body.size() - at);
      char size[32];
      int sn = std::snprintf(size, sizeof size, "%zx\r\n", len);
      // The last chunk, "0\r\n", is followed by the empty line that ends the (empty) trailer.
      std::string frame =
          std::string(size, static_cast<std::size_t>(sn)) + body.substr(at, len) + "\r\n";
      if (!pauseFor(r.pause)) return false;
      if (!sendAll(conn, frame.data(), frame.size())) return false;
      if (len == 0) return true;
    }
  }
  // With a 100-byte body and cutAfter 30, only 30 bytes go out and false closes the connection.
  std::size_t n = r.cutAfter ? std::min(*r.cutAfter, body.size()) : body.size();
  if (r.midway) {
    // For n=5 the first write sends 2 bytes and the second sends 3.
    if (!sendAll(conn, body.data(), n / 2)) return false;
    r.midway();
    if (!sendAll(conn, body.data() + n / 2, n - n / 2)) return false;
  } else if (r.pause.count() == 0) {
    if (!sendAll(conn, body.data(), n)) return false;
  } else {
    for (std::size_t off = 0; off < n; off += piece) {
      if (!pauseFor(r.pause)) return false;
      if (!sendAll(conn, body.data() + off, std::min(piece, n - off))) return false;
    }
  }
  return !r.cutAfter;
}

// Bytes after the blank line stay in buf and start the next head, so pipelined requests are served
// in order.
void TestServer::Impl::serveConnection(net::Socket conn) {
  std::string buf;
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[8192];
      long n = net::receiveSome(conn, tmp, sizeof tmp);
      // The worker gives up on close, error, interruption, or a head buffer past 1 MiB with no
      // blank line.
      if (n <= 0 || buf.size() > (1u << 20)) goto done;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    {
      Request req;
      bool ok = parseHead(buf.substr(0, end), req);
      buf.erase(0, end + 4);
      if (!ok) goto done;
      Reply reply = answer(req);
      if (!sendReply(conn, reply)) goto done;
      auto connection = req.header("Connection");
      if (connection && equalFold(*connection, "close")) goto done;
    }
  }
// The socket leaves `open` under the lock before it is closed, so stop() never interrupts a handle
// that is already closed.
done:
  std::lock_guard lock(mu);
  open.erase(conn);
  net::closeSocket(conn);
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }
TestServer::~TestServer() { impl_->stop(); }

int TestServer::port() const { return impl_->listener.port; }
std::string TestServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->listener.port);
}

void TestServer::route(const std::string& target, Reply reply) {
  // The stored Reply is copied out on every request.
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

// For example, 307 gives "Temporary Redirect"; any code not listed, 302 included, gets "Found".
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

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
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

// Only the request log is cleared; the connection and raw-reply counters keep counting.
void TestServer::clearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace korvel::test
