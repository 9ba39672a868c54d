// The HTTP client of the Windows build: HTTP/1.1 over Winsock, pulled by the caller.
//
// Every wait (connect, send, each read of the head and the body) waits no longer than what is
// left of the client's time limit, so the limit ends the exchange in whatever phase it is. What
// the bytes mean is decided in portable code shared with the libcurl client: the address
// (base/url), the status line, the head and its bound, the body's framing, chunked and gzip
// decoding, which replies are redirects (http_common). Kept-alive connections wait in one pool
// that every client of the process shares.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/http_common.h"
#include "platform/syserror.h"

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAgent[] = "korvel-setup";
// Of a redirect's body this much is read and dropped, so that its connection can be kept; a
// longer body closes the connection instead.
constexpr std::size_t kRedirectDrain = 2048;
constexpr std::size_t kIdlePerHost = 4;
constexpr std::size_t kRecvPiece = 64 * 1024;

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;  // a failure shows up in the first socket call
}

// Owns a socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      if (s_ != INVALID_SOCKET) closesocket(s_);
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Idle kept-alive connections, by the "host:port" they lead to.
class Pool {
 public:
  static Pool& get() {
    static Pool pool;
    return pool;
  }
  Socket take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return Socket();
    Socket s = std::move(it->second.back());
    it->second.pop_back();
    return s;
  }
  void put(const std::string& key, Socket s) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < kIdlePerHost) list.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Socket>> idle_;
};

// The exchange's time: its deadline and the limit, for the message.
struct Budget {
  Clock::time_point deadline;
  std::chrono::milliseconds limit;

  // Milliseconds left, nothing when the time is up.
  std::optional<long long> left() const {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) return std::nullopt;
    return ms;
  }
  Error timeout() const { return Error(http::timeoutAfter(limit)); }
};

std::string wsaError() { return sysMessage(static_cast<unsigned long>(WSAGetLastError())); }

// Waits until s can be read (or written) or the time is up.
Status waitFor(SOCKET s, bool write, const Budget& b) {
  for (;;) {
    auto left = b.left();
    if (!left) return fail(b.timeout());
    fd_set set, except;
    FD_ZERO(&set);
    FD_ZERO(&except);
    FD_SET(s, &set);
    FD_SET(s, &except);
    long long slice = std::min<long long>(*left, 1000);
    timeval tv{static_cast<long>(slice / 1000), static_cast<long>(slice % 1000) * 1000};
    int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &except, &tv);
    if (n == SOCKET_ERROR) return fail(wsaError());
    if (n > 0) return {};
  }
}

// One name lookup and its answer. The lookup runs on a thread of its own, which shares this
// state with the caller; whichever of the two lets go of it last frees it and the answer, so an
// answer that comes after the caller has given up is freed by the thread and touches nothing else.
struct Lookup {
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;
  int rc = 0;
  addrinfo* list = nullptr;

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (list) freeaddrinfo(list);
  }
};

std::string lookupError(const std::string& host, int rc) {
  return "lookup " + host + ": " + sysMessage(static_cast<unsigned long>(rc));
}

// The addresses of host, waiting no longer than the budget allows. An address written as such is
// taken at once; a name is looked up on a thread of its own, since getaddrinfo cannot be bounded
// in time. A thread left waiting for a slow resolver when the process ends is ended with it.
Result<std::shared_ptr<const addrinfo>> resolve(const std::string& host, std::uint16_t port,
                                                const Budget& b) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);
  hints.ai_flags = AI_NUMERICHOST;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->list);
  if (rc == 0) return std::shared_ptr<const addrinfo>(lookup, lookup->list);
  hints.ai_flags = 0;
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* list = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    auto left = b.left();
    if (!left) return fail(b.timeout());
    lookup->answered.wait_for(lock, std::chrono::milliseconds(std::min<long long>(*left, 1000)));
  }
  if (lookup->rc != 0) return fail(lookupError(host, lookup->rc));
  return std::shared_ptr<const addrinfo>(lookup, lookup->list);
}

Result<Socket> connectTo(const std::string& host, std::uint16_t port, const Budget& b) {
  startWinsock();
  auto addresses = resolve(host, port, b);
  if (!addresses) return fail(addresses.error());
  std::string lastError = "no address for " + host;
  for (const addrinfo* ai = addresses->get(); ai; ai = ai->ai_next) {
    Socket s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s) {
      lastError = wsaError();
      continue;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    BOOL one = TRUE;
    setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      lastError = "connect: " + wsaError();
      continue;
    }
    if (Status w = waitFor(s.get(), true, b); !w) return fail(w.error());
    int err = 0;
    int len = sizeof err;
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err == 0) return s;
    lastError = "connect: " + sysMessage(static_cast<unsigned long>(err));
  }
  return fail(lastError);
}

Status sendAll(SOCKET s, std::string_view data, const Budget& b) {
  while (!data.empty()) {
    int n = send(s, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail("write: " + wsaError());
    if (Status w = waitFor(s, true, b); !w) return w;
  }
  return {};
}

// Reads what has arrived, waiting for some; 0 when the peer has closed the connection.
Result<std::size_t> recvSome(SOCKET s, std::span<char> buf, const Budget& b) {
  for (;;) {
    int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20));
    int n = recv(s, buf.data(), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail("read: " + wsaError());
    if (Status w = waitFor(s, false, b); !w) return fail(w.error());
  }
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// NO_PROXY: entries separated by commas; "*" matches everything; a host name matches itself
// and its subdomains (a leading dot is optional); an IPv4 address may carry a /prefix length; an
// entry with ":port" matches that port only.
std::optional<std::uint32_t> parseIPv4(const std::string& s) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t j = i;
    std::uint32_t n = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 3) {
      n = n * 10 + static_cast<std::uint32_t>(s[j] - '0');
      ++j;
    }
    if (j == i || n > 255) return std::nullopt;
    v = (v << 8) | n;
    ++parts;
    if (parts < 4) {
      if (j >= s.size() || s[j] != '.') return std::nullopt;
      ++j;
    } else if (j != s.size()) {
      return std::nullopt;
    }
    i = j;
  }
  return v;
}

bool bypassProxy(const url::Url& u, const std::string& noProxy) {
  std::string host = lowerAscii(u.host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string e = lowerAscii(trimAscii(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    std::size_t colon = e.rfind(':');
    if (colon != std::string::npos && e.find(':') == colon) {  // host:port, not an IPv6 address
      if (e.substr(colon + 1) != std::to_string(u.port)) continue;
      e.resize(colon);
    }
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (std::size_t slash = e.find('/'); slash != std::string::npos) {
      auto net = parseIPv4(e.substr(0, slash));
      auto ip = parseIPv4(host);
      int bits = std::atoi(e.c_str() + slash + 1);
      if (!net || !ip || bits < 0 || bits > 32) continue;
      std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
      if ((*net & mask) == (*ip & mask)) return true;
      continue;
    }
    if (e.front() == '.') e.erase(0, 1);
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::string userinfo;  // "user:password" for Basic authentication, or empty
};

// The proxy for a URL from HTTP_PROXY, unless NO_PROXY exempts it.
Result<std::optional<Proxy>> proxyFor(const url::Url& u) {
  auto value = getEnv("HTTP_PROXY");
  if (!value || value->empty()) return std::optional<Proxy>();
  if (bypassProxy(u, getEnv("NO_PROXY").value_or(""))) return std::optional<Proxy>();
  std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
  auto parsed = url::parseUrl(text);
  if (!parsed) return fail("invalid proxy address \"" + *value + "\": " + parsed.error().text());
  if (parsed->scheme != "http") {
    return fail("proxy scheme \"" + parsed->scheme + "\" is not supported");
  }
  Proxy p;
  p.host = parsed->host;
  p.port = parsed->port;
  std::string_view auth = std::string_view(text).substr(text.find("://") + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(auth.substr(0, at));
  }
  return std::optional<Proxy>(std::move(p));
}

// One request up to the end of its final response's head, on a pooled or a new connection.
struct Hop {
  Socket sock;
  std::string key;      // the pool's name for the connection
  std::string pending;  // bytes after the head: the start of the body
  http::ResponseHead head;
  http::Framing framing;
};

// Reads heads until a final one; interim (1xx) replies are skipped. `reused` marks a pooled
// connection, which the server may have closed meanwhile: then nothing at all arrives and the
// caller tries once more on a new one (stale is set).
Status readHead(Hop& hop, const Budget& b, bool reused, bool& stale) {
  std::string buf;
  std::array<char, 16 * 1024> piece;
  bool any = false;
  for (;;) {
    if (auto len = http::headLength(buf)) {
      if (*len > http::kMaxHeaderBytes) return fail(http::headersTooLong());
      auto head = http::parseResponseHead(std::string_view(buf).substr(0, *len));
      if (!head) return fail(head.error());
      buf.erase(0, *len);
      if (http::isInterim(head->status.code)) continue;
      auto framing = http::bodyFraming(*head);
      if (!framing) return fail(framing.error());
      hop.head = std::move(*head);
      hop.framing = *framing;
      hop.pending = std::move(buf);
      return {};
    }
    if (buf.size() > http::kMaxHeaderBytes) return fail(http::headersTooLong());
    auto n = recvSome(hop.sock.get(), piece, b);
    if (!n) {
      stale = reused && !any && n.error().text() != b.timeout().text();
      return fail(n.error());
    }
    if (*n == 0) {
      stale = reused && !any;
      return fail("connection closed before the response");
    }
    any = true;
    buf.append(piece.data(), *n);
  }
}

Result<Hop> exchange(const url::Url& u, const Budget& b) {
  auto proxy = proxyFor(u);
  if (!proxy) return fail(proxy.error());
  std::string host = *proxy ? (*proxy)->host : u.host;
  std::uint16_t port = *proxy ? (*proxy)->port : u.port;
  std::string request = "GET " + (*proxy ? u.text() : u.target()) +
                        " HTTP/1.1\r\nHost: " + u.authority() + "\r\nUser-Agent: " + kAgent +
                        "\r\nAccept-Encoding: gzip\r\n";
  if (*proxy && !(*proxy)->userinfo.empty()) {
    request += "Proxy-Authorization: Basic " + base64((*proxy)->userinfo) + "\r\n";
  }
  request += "\r\n";
  Hop hop;
  hop.key = host + ":" + std::to_string(port);
  for (int attempt = 0;; ++attempt) {
    hop.sock = attempt == 0 ? Pool::get().take(hop.key) : Socket();
    const bool reused = static_cast<bool>(hop.sock);
    if (!reused) {
      auto s = connectTo(host, port, b);
      if (!s) return fail(s.error());
      hop.sock = std::move(*s);
    }
    bool stale = false;
    Status sent = sendAll(hop.sock.get(), request, b);
    if (!sent) {
      if (reused && sent.error().text() != b.timeout().text()) continue;
      return fail(sent.error());
    }
    Status head = readHead(hop, b, reused, stale);
    if (head) return hop;
    if (!stale) return fail(head.error());
  }
}

class Win32Response final : public HttpResponse {
 public:
  Win32Response(Hop hop, const Budget& b)
      : hop_(std::move(hop)), budget_(b), left_(hop_.framing.length) {
    if (auto coding = hop_.head.field("Content-Encoding")) {
      if (lowerAscii(trimAscii(*coding)) == "gzip") gz_.emplace();
    }
  }

  ~Win32Response() override {
    // A body read to its end leaves the connection ready for the next exchange.
    if (ended_ && !failed_ && hop_.framing.keepAlive && hop_.pending.size() == pendingPos_) {
      Pool::get().put(hop_.key, std::move(hop_.sock));
    }
  }

  int status() const override { return hop_.head.status.code; }
  const std::string& statusText() const override { return hop_.head.status.text; }

  Result<std::size_t> read(std::span<char> buf) override {
    if (failure_) return fail(*failure_);
    if (buf.empty()) return 0;
    auto n = gz_ ? readDecoded(buf) : readBody(buf);
    if (!n) {
      failure_ = n.error();
      failed_ = true;
      hop_.sock = Socket();
    }
    return n;
  }

 private:
  Error bodyTimeout() const { return Error(http::bodyTimeoutAfter(budget_.limit)); }

  // More raw bytes into pending; false at the end of the connection.
  Result<bool> fill() {
    if (pendingPos_ == hop_.pending.size()) {
      hop_.pending.clear();
      pendingPos_ = 0;
    }
    std::size_t old = hop_.pending.size();
    hop_.pending.resize(old + kRecvPiece);
    auto n = recvSome(hop_.sock.get(), std::span(hop_.pending).subspan(old), budget_);
    hop_.pending.resize(old + (n ? *n : 0));
    if (!n) {
      if (n.error().text() == budget_.timeout().text()) return fail(bodyTimeout());
      return fail(n.error());
    }
    return *n > 0;
  }

  std::string_view pending() const { return std::string_view(hop_.pending).substr(pendingPos_); }

  // Body bytes as the framing delimits them (still in their content coding).
  Result<std::size_t> readBody(std::span<char> out) {
    using Kind = http::Framing::Kind;
    for (;;) {
      if (ended_) return 0;
      switch (hop_.framing.kind) {
        case Kind::None:
          ended_ = true;
          return 0;
        case Kind::Length:
        case Kind::UntilClose: {
          bool length = hop_.framing.kind == Kind::Length;
          if (length && left_ == 0) {
            ended_ = true;
            return 0;
          }
          if (pending().empty()) {
            auto more = fill();
            if (!more) return fail(more.error());
            if (!*more) {
              if (length) return fail(http::bodyCutShort(left_));
              ended_ = true;
              return 0;
            }
          }
          std::size_t n = std::min(pending().size(), out.size());
          if (length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
          std::copy_n(pending().data(), n, out.data());
          pendingPos_ += n;
          if (length) left_ -= n;
          return n;
        }
        case Kind::Chunked: {
          if (chunked_.done()) {
            ended_ = true;
            return 0;
          }
          auto step = chunked_.decode(pending(), out);
          if (!step) return fail(step.error());
          pendingPos_ += step->consumed;
          if (step->produced > 0) return step->produced;
          if (chunked_.done() || step->consumed > 0) continue;
          auto more = fill();
          if (!more) return fail(more.error());
          if (!*more) return fail(http::chunkedBodyCutShort());
          continue;
        }
      }
    }
  }

  Result<std::size_t> readDecoded(std::span<char> out) {
    for (;;) {
      std::string_view in(coded_.data() + codedPos_, codedLen_ - codedPos_);
      auto step = gz_->decode(in, out);
      if (!step) return fail(step.error());
      codedPos_ += step->consumed;
      if (step->produced > 0) return step->produced;
      if (step->consumed > 0) continue;
      if (codedPos_ < codedLen_) continue;
      auto n = readBody(coded_);
      if (!n) return fail(n.error());
      if (*n == 0) {
        if (Status end = gz_->finish(); !end) return fail(end.error());
        return 0;
      }
      codedPos_ = 0;
      codedLen_ = *n;
    }
  }

  Hop hop_;
  Budget budget_;
  std::size_t pendingPos_ = 0;
  std::uint64_t left_ = 0;
  http::ChunkedDecoder chunked_;
  bool ended_ = false;  // the framing says the body is complete
  bool failed_ = false;
  std::optional<Error> failure_;

  std::optional<http::GzipDecoder> gz_;
  std::array<char, 64 * 1024> coded_{};
  std::size_t codedPos_ = 0, codedLen_ = 0;
};

// Reads and drops a redirect's short body so that its connection can serve the next hop.
void drain(Hop hop, const Budget& b) {
  if (hop.framing.kind == http::Framing::Kind::Length && hop.framing.length > kRedirectDrain) {
    return;
  }
  if (hop.framing.kind == http::Framing::Kind::UntilClose) return;
  Win32Response body(std::move(hop), b);
  std::array<char, 1024> scratch;
  std::size_t total = 0;
  while (total <= kRedirectDrain) {
    auto n = body.read(scratch);
    if (!n || *n == 0) return;
    total += *n;
  }
}

std::string quoted(const std::string& url) { return "\"" + url + "\""; }

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::get(const std::string& url) {
  const Budget budget{Clock::now() + limit_, limit_};
  auto getError = [&](const std::string& cause) {
    return fail("Get " + quoted(url) + ": " + cause);
  };
  auto parsed = url::parseUrl(url);
  if (!parsed) return fail("parse " + quoted(url) + ": " + parsed.error().text());
  for (int redirects = 0;; ++redirects) {
    if (parsed->scheme != "http") {
      return getError("unsupported protocol scheme \"" + parsed->scheme + "\"");
    }
    auto hop = exchange(*parsed, budget);
    if (!hop) return getError(hop.error().text());
    auto location = hop->head.field("Location");
    if (!http::isRedirect(hop->head.status.code) || !location) {
      return std::unique_ptr<HttpResponse>(new Win32Response(std::move(*hop), budget));
    }
    if (redirects == http::kMaxRedirects) return getError(std::string(http::kTooManyRedirects));
    std::string loc(*location);
    drain(std::move(*hop), budget);
    parsed = url::parseUrl(url::resolveReference(*parsed, loc));
    if (!parsed) {
      return getError("failed to parse Location header \"" + loc + "\": " + parsed.error().text());
    }
  }
}

}  // namespace korvel::platform
