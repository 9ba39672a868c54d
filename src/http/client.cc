// The client over libcurl, pulled by the caller: each thread's multi handle drives one easy handle
// per response; while read() waits, the write callback copies body bytes straight into the
// caller's buffer, and whatever does not fit into a bounded buffer of our own; the transfer pauses
// when that is full, so a body never sits in memory whole. All clients share one connection cache
// (a CURLSH), so a later request may travel on an earlier request's connection.
//
// libcurl connects, speaks TLS, frames bodies and pools connections. Our code decides where it
// decides differently, each said where it is done: the address is parsed by base/url and sent as
// written; redirects are followed here, by hand, so that our limit, our count and our wording
// hold; the proxy is decided in proxy.cc; gzip is offered in a header of our own and decoded here
// (libcurl decodes no content coding for us, so a body with any other coding arrives as sent);
// the header section is bounded, folded header lines are unfolded, and two Content-Length fields
// that differ are refused.
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/url.h"
#include "http/gzip_body.h"
#include "http/proxy.h"
#include "http/status.h"
#include "http/tls_trust.h"
#include "http/transport.h"
#include "platform/syserror.h"

namespace korvel::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferCap = 256 * 1024;
// What libcurl reads from the socket at once: large reads, fewer calls, for large bodies.
constexpr long kReceiveBuffer = 256 * 1024;
// A redirect's body of at most this many bytes (framed by its length or chunked) is read and
// dropped, so that its connection can be kept; any other closes the connection instead of being
// waited for.
constexpr std::size_t kRedirectDrain = 2048;

// The connection cache, DNS cache and TLS sessions that every client of the process shares.
class SharedPool {
 public:
  static CURLSH* get() {
    static SharedPool pool;
    return pool.share_;
  }

 private:
  SharedPool() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    share_ = curl_share_init();
    if (!share_) std::abort();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  }
  // Never cleaned up: responses may outlive static destruction order in tests, and the process
  // releases everything at exit anyway.

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->mu_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mu_[kLocks];
  CURLSH* share_ = nullptr;
};

// One multi handle per thread, kept for the thread's life: making one per request costs a wakeup
// socket pair and more. Responses open at once on one thread share it; each finds its own end
// through its easy handle's private pointer.
class ThreadMulti {
 public:
  ThreadMulti() : multi_(curl_multi_init()) {
    if (!multi_) std::abort();
  }
  ~ThreadMulti() { curl_multi_cleanup(multi_); }
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;

  static CURLM* get() {
    SharedPool::get();  // curl_global_init comes first
    thread_local ThreadMulti multi;
    return multi.multi_;
  }

 private:
  CURLM* multi_;
};

// A header list, freed with its owner.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList(std::initializer_list<const char*> lines) {
    for (const char* l : lines) {
      list = curl_slist_append(list, l);
      if (!list) std::abort();
    }
  }
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string lowerTrimmed(std::string_view v) {
  std::string s(trimmed(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* a) {
  std::intptr_t s = http::openSocket(a->family, a->socktype, a->protocol);
  return s < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

// One request and its response.
class CurlResponse final : public HttpResponse {
 public:
  // `left` bounds the exchange; `limit` is the client's whole limit, which its messages name.
  CurlResponse(const url::Url& target, const std::optional<Proxy>& proxy, bool fresh,
               std::chrono::milliseconds left, std::chrono::milliseconds limit);
  ~CurlResponse() override;

  // Drives the transfer until the final response's headers are in (for a redirect: until its
  // short body is dropped) or the transfer ends. Fails when the exchange ends before a response.
  Status start();

  int status() const override { return status_; }
  const std::string& statusText() const override { return statusText_; }
  Result<std::size_t> read(std::span<char> buf) override;

  // The Location of a redirect that is to be followed.
  const std::optional<std::string>& redirect() const { return redirect_; }
  // What came on a pooled connection tells that the server had given it up before our request:
  // "408 Request Timeout", which a server sends as it closes an idle connection, or bytes that
  // are no response at all, or the end. The request never reached the server, so it is sent
  // again, once, on a new connection.
  bool staleConnection() const;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t header(std::string_view line);
  // A whole header field, unfolded; false when it makes the response unreadable.
  bool field(const std::string& name, std::string_view value);
  void newResponse(std::string_view statusLine);
  // One round of the transfer; notes its end.
  void step();
  // Waits until a socket of the transfer is ready, or a short while.
  void wait();
  // Drives the transfer until `enough` holds or it ends.
  template <typename Pred>
  void driveUntil(Pred enough);
  // Until some body bytes are in `out` or buffered, or the transfer has ended; returns how many
  // went into `out`.
  std::size_t fill(std::span<char> out);
  bool buffered() const { return bufPos_ < buf_.size(); }
  Result<std::size_t> readRaw(std::span<char> out);
  Result<std::size_t> readDecoded(std::span<char> out);
  std::string cause(CURLcode rc) const;
  // The platform's own check of an https server's certificate, after the handshake and before the
  // request (Schannel's handshake alone cannot be relied on to refuse, under Wine it does not).
  static int onPrerequest(void* self, char*, char*, int, int);
  bool checkTrust();

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // No "Accept: */*" and no "Proxy-Connection": the request carries only the host, the agent and
  // the gzip offer (and, to a proxy, its authorization).
  HeaderList headers_{"Accept:", "Accept-Encoding: gzip", "Proxy-Connection:"};
  HeaderList proxyHeaders_{"Proxy-Connection:"};
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string host_;
  bool https_ = false;
  std::chrono::milliseconds limit_;

  int status_ = 0;
  std::string statusText_;
  std::optional<std::string> location_;
  bool gzip_ = false;
  bool chunked_ = false;
  std::optional<std::string> contentLength_;
  std::optional<std::string> headError_;  // why the head cannot be read
  std::optional<std::string> trustError_;  // why the server's certificate is refused
  std::string pendingName_, pendingValue_;  // the field being read, until it is known whole
  std::size_t headerBytes_ = 0;
  bool headersTooLong_ = false;
  bool headersDone_ = false;
  std::optional<std::string> redirect_;
  std::size_t drained_ = 0;

  // While read() drives the transfer: the caller's buffer, which body bytes fill first.
  std::span<char> direct_;
  std::size_t directFilled_ = 0;
  std::string buf_;  // body bytes as received (still encoded) not yet handed out
  std::size_t bufPos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<GzipDecoder> gz_;
};

CurlResponse::CurlResponse(const url::Url& target, const std::optional<Proxy>& proxy, bool fresh,
                           std::chrono::milliseconds left, std::chrono::milliseconds limit)
    : host_(target.host), https_(target.scheme == "https"), limit_(limit) {
  multi_ = ThreadMulti::get();
  easy_ = curl_easy_init();
  if (!easy_) std::abort();
  const std::string url = target.text();
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  // The target goes out as the program built it: libcurl would remove dot segments.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_SHARE, SharedPool::get());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  if (fresh) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  const long ms = static_cast<long>(std::max<long long>(1, left.count()));
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ms);
  // Connecting may take the whole limit, shared among the host's addresses: one that never
  // answers gives way to the next (libcurl's own default would give each a share of 300 s). The
  // other family is tried 200 ms after the first (Happy Eyeballs), libcurl's default.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // A name lookup runs on a resolver thread of libcurl's. When the limit ends the transfer while
  // the lookup still waits for the system's resolver, the thread is left to finish on its own
  // (it then frees its answer) instead of being waited for, which would hold the caller past the
  // limit for as long as the resolver takes.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "korvel-setup");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.list);
  curl_easy_setopt(easy_, CURLOPT_PROXYHEADER, proxyHeaders_.list);
  // A proxy's answer to CONNECT is no response of ours.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS versions, trust and the certificate policy of tls_trust.h (host_ outlives the handle).
  setUpTls(easy_, host_);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlResponse::onPrerequest);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  // The decision of proxy.cc, and nothing libcurl would find in the environment by itself.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->address.c_str() : "");
  if (proxy && proxy->user) {
    curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi_, easy_);
}

CurlResponse::~CurlResponse() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
}

bool CurlResponse::staleConnection() const {
  long connects = 1;
  if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0)
    return false;
  if (headersDone_) return status_ == 408;
  return done_ && (result_ == CURLE_GOT_NOTHING || result_ == CURLE_RECV_ERROR ||
                   result_ == CURLE_SEND_ERROR || result_ == CURLE_WEIRD_SERVER_REPLY ||
                   result_ == CURLE_UNSUPPORTED_PROTOCOL);
}

std::size_t CurlResponse::onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  return static_cast<CurlResponse*>(p)->header(std::string_view(data, size * n));
}

void CurlResponse::newResponse(std::string_view line) {
  // A new response begins (after an interim 1xx, or a proxy's answer to CONNECT): keep only the
  // latest.
  auto parsed = parseStatusLine(line);
  status_ = parsed ? parsed->code : 0;
  statusText_ = parsed ? parsed->text : std::string(line);
  location_.reset();
  gzip_ = chunked_ = false;
  contentLength_.reset();
  pendingName_.clear();
  pendingValue_.clear();
  headerBytes_ = 0;
}

bool CurlResponse::field(const std::string& name, std::string_view value) {
  if (name == "location") {
    location_ = std::string(value);
  } else if (name == "content-encoding") {
    gzip_ = lowerTrimmed(value) == "gzip";
  } else if (name == "transfer-encoding") {
    chunked_ = true;  // libcurl refuses every coding but chunked
  } else if (name == "content-length") {
    // Two lengths that differ leave the body's end unknown (RFC 9112 section 6.3).
    if (contentLength_ && *contentLength_ != value) {
      headError_ = "bad Content-Length " + quoted(std::string(value));
      return false;
    }
    contentLength_ = std::string(value);
  }
  return true;
}

std::size_t CurlResponse::header(std::string_view raw) {
  if (headersDone_) return raw.size();  // trailer fields of a chunked body: never looked at
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) newResponse(line);
  headerBytes_ += raw.size();
  if (headerBytes_ > kMaxHeaderBytes) {
    headersTooLong_ = true;
    return 0;  // ends the transfer
  }
  // A line that begins with a blank continues the field before it (obsolete line folding): a
  // client replaces the fold with a space (RFC 9112 section 5.2).
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!pendingName_.empty()) pendingValue_.append(1, ' ').append(trimmed(line));
    return raw.size();
  }
  if (!pendingName_.empty()) {
    const bool ok = field(pendingName_, pendingValue_);
    pendingName_.clear();
    if (!ok) return 0;
  }
  if (line.empty() && !isInterim(status_) && status_ != 0) {
    if (isRedirect(status_) && location_) redirect_ = location_;
    headersDone_ = true;
    return raw.size();
  }
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    pendingName_ = lowerTrimmed(line.substr(0, colon));
    pendingValue_ = std::string(trimmed(line.substr(colon + 1)));
  }
  return raw.size();
}

std::size_t CurlResponse::onWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  std::size_t len = size * n;
  self->headersDone_ = true;
  if (self->redirect_) {
    self->drained_ += len;
    return self->drained_ <= kRedirectDrain ? len : 0;  // a long one ends the transfer
  }
  std::size_t pending = self->buf_.size() - self->bufPos_;
  if (pending == 0 && self->directFilled_ < self->direct_.size()) {
    // Nothing is waiting before these bytes: they go straight to the caller, the rest below.
    const std::size_t n = std::min(len, self->direct_.size() - self->directFilled_);
    std::memcpy(self->direct_.data() + self->directFilled_, data, n);
    self->directFilled_ += n;
    if (n == len) return len;
    data += n;
    len -= n;
  } else if (pending > 0 && pending + len > kBufferCap) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the pause
  }
  if (self->bufPos_ > 0) {
    self->buf_.erase(0, self->bufPos_);
    self->bufPos_ = 0;
  }
  self->buf_.append(data, len);
  return size * n;
}

void CurlResponse::step() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The transfer that ended may be another response's on this thread.
    void* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    if (!owner) continue;
    auto* resp = static_cast<CurlResponse*>(owner);
    resp->done_ = true;
    resp->result_ = msg->data.result;
  }
}

void CurlResponse::wait() { curl_multi_poll(multi_, nullptr, 0, 100, nullptr); }

template <typename Pred>
void CurlResponse::driveUntil(Pred enough) {
  while (!done_ && !enough()) {
    step();
    if (!done_ && !enough()) wait();
  }
}

int CurlResponse::onPrerequest(void* self, char*, char*, int, int) {
  return static_cast<CurlResponse*>(self)->checkTrust() ? CURL_PREREQFUNC_OK
                                                        : CURL_PREREQFUNC_ABORT;
}

bool CurlResponse::checkTrust() {
  if (!https_) return true;
  // Without a session the check fails, closed: an https request never goes out unchecked.
  curl_tlssessioninfo* tls = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &tls);
  Status trusted = checkServerCertificate(tls ? tls->internals : nullptr, host_);
  if (!trusted) trustError_ = trusted.error().text();
  return static_cast<bool>(trusted);
}

std::string CurlResponse::cause(CURLcode rc) const {
  if (headError_) return *headError_;
  // A single header line past the bound is refused by curl itself, before our callback sees it;
  // it reports that as running out of memory.
  if (headersTooLong_ || (rc == CURLE_OUT_OF_MEMORY && !headersDone_)) return headersTooLong();
  // The time limit in our own words (curl's tell the milliseconds and bytes of this run).
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return headersDone_ ? bodyTimeoutAfter(limit_) : timeoutAfter(limit_);
  if (trustError_) return *trustError_;
  // libcurl leaves a verify result of its own when the handshake never reached verification.
  long verify = 0;
  if (rc == CURLE_PEER_FAILED_VERIFICATION)
    curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (auto refused = tlsFailure(host_, rc, verify, errbuf_)) return refused->text();
  // A refused or unreachable peer: the system's message.
  long osError = 0;
  if (rc == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
    return "connect: " + platform::sysMessage(static_cast<unsigned long>(osError));
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(rc);
}

Status CurlResponse::start() {
  driveUntil([this] { return headersDone_; });
  if (redirect_) {
    // Only a short framed body is worth reading to keep the connection; any other (one that runs
    // until the server closes, or a long one) is dropped with its connection, not waited for.
    const bool framed = chunked_ || (contentLength_ && contentLength_->size() <= 4 &&
                                     std::atoi(contentLength_->c_str()) <= int(kRedirectDrain));
    if (framed) driveUntil([this] { return drained_ > kRedirectDrain; });
    return {};
  }
  if (done_ && result_ != CURLE_OK && (!headersDone_ || headersTooLong_ || headError_))
    return fail(cause(result_));
  return {};
}

std::size_t CurlResponse::fill(std::span<char> out) {
  if (buffered()) return 0;
  direct_ = out;
  directFilled_ = 0;
  while (directFilled_ == 0 && !buffered() && !done_) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver bytes right away
      continue;
    }
    step();
    if (!done_ && directFilled_ == 0 && !buffered() && !paused_) wait();
  }
  direct_ = {};  // no callback may write there once read() has returned
  return std::exchange(directFilled_, 0);
}

Result<std::size_t> CurlResponse::read(std::span<char> out) {
  if (out.empty()) return 0;
  return gzip_ ? readDecoded(out) : readRaw(out);
}

Result<std::size_t> CurlResponse::readRaw(std::span<char> out) {
  if (std::size_t direct = fill(out); direct > 0) return direct;
  if (buffered()) {
    std::size_t n = std::min(out.size(), buf_.size() - bufPos_);
    std::memcpy(out.data(), buf_.data() + bufPos_, n);
    bufPos_ += n;
    return n;
  }
  if (result_ != CURLE_OK) return fail(cause(result_));
  return 0;
}

Result<std::size_t> CurlResponse::readDecoded(std::span<char> out) {
  if (!gz_) gz_.emplace();
  for (;;) {
    std::string_view in(buf_.data() + bufPos_, buf_.size() - bufPos_);
    auto step = gz_->decode(in, out);
    if (!step) return fail(step.error());
    bufPos_ += step->consumed;
    if (step->produced > 0) return step->produced;
    if (step->consumed > 0) continue;
    // Nothing more comes out of what is buffered: more input, or the end.
    if (bufPos_ == buf_.size()) {
      if (done_) {
        if (result_ != CURLE_OK) return fail(cause(result_));
        if (Status end = gz_->finish(); !end) return fail(end.error());
        return 0;
      }
      fill({});
    }
  }
}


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
    std::unique_ptr<CurlResponse> resp;
    for (bool fresh : {false, true}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return getError(timeoutAfter(limit_));
      resp = std::make_unique<CurlResponse>(*parsed, *proxy, fresh, left, limit_);
      Status s = resp->start();
      if (!fresh && resp->staleConnection()) continue;
      // Running out of time before a response reads alike in every phase (name lookup, connect,
      // waiting for the head): cause() words it.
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
