// HTTP GET over libcurl, pulled by the caller: each thread's multi handle drives one easy handle
// per response; while read() waits, the write callback copies body bytes straight into the
// caller's buffer, and whatever does not fit into a bounded buffer of our own; the transfer pauses
// when that is full, so a body never sits in memory whole. All clients share one connection cache
// (a CURLSH), so a later request may travel on an earlier request's connection.
//
// libcurl moves bytes and frames bodies; the rest is decided alike with the Windows client in
// http_common and base/url: the address is parsed there, redirects are followed here by hand,
// gzip is offered in a header of our own and decoded here (curl decodes no content coding, so a
// body with any other coding arrives as sent), and the header section is bounded.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/url.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/http_common.h"
#include "platform/syserror.h"

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferCap = 256 * 1024;
// What libcurl reads from the socket at once: large reads, fewer calls, for large bodies.
constexpr long kReceiveBuffer = 256 * 1024;
// Of a redirect's body this much is read and dropped, so that its connection can be kept; a
// longer body closes the connection instead.
constexpr std::size_t kRedirectDrain = 2048;

// The connection cache (and DNS cache) that every client of the process shares.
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

// The proxy settings, read from the environment once per request: libcurl reads only the
// lower-case http_proxy by itself, so both spellings are taken here and curl's own lookup is
// switched off with an empty proxy.
struct ProxySettings {
  std::string proxy = getEnv("HTTP_PROXY").value_or("");
  std::string noProxy = getEnv("NO_PROXY").value_or("");
};

std::string quoted(const std::string& url) { return "\"" + url + "\""; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string lowerTrimmed(std::string_view v) {
  std::string s(trimmed(v));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request and its response.
class CurlResponse final : public HttpResponse {
 public:
  // `left` bounds the exchange; `limit` is the client's whole limit, which its messages name.
  CurlResponse(const std::string& url, const ProxySettings& proxy, std::chrono::milliseconds left,
               std::chrono::milliseconds limit);
  ~CurlResponse() override;

  // Drives the transfer until the final response's headers are in (for a redirect: until its
  // body is dropped) or the transfer ends. Fails when the exchange ends before a response.
  Status start();

  int status() const override { return status_; }
  const std::string& statusText() const override { return statusText_; }
  Result<std::size_t> read(std::span<char> buf) override;

  // The Location of a redirect that is to be followed.
  const std::optional<std::string>& redirect() const { return redirect_; }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t header(std::string_view line);
  // One round of the transfer; notes its end.
  void step();
  // Waits until a socket of the transfer is ready, or a short while.
  void wait();
  // Until some body bytes are in `out` or buffered, or the transfer has ended; returns how many
  // went into `out`.
  std::size_t fill(std::span<char> out);
  bool buffered() const { return bufPos_ < buf_.size(); }
  Result<std::size_t> readRaw(std::span<char> out);
  Result<std::size_t> readDecoded(std::span<char> out);
  std::string cause(CURLcode rc) const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds limit_;

  int status_ = 0;
  std::string statusText_;
  std::optional<std::string> location_;
  bool gzip_ = false;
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
  std::optional<http::GzipDecoder> gz_;
};

CurlResponse::CurlResponse(const std::string& url, const ProxySettings& proxy,
                           std::chrono::milliseconds left, std::chrono::milliseconds limit)
    : limit_(limit) {
  multi_ = ThreadMulti::get();
  easy_ = curl_easy_init();
  if (!easy_) std::abort();
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_SHARE, SharedPool::get());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");  // as the Windows client
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, left.count())));
  // A name lookup runs on a resolver thread of libcurl's. When the limit ends the transfer while
  // the lookup still waits for the system's resolver, the thread is left to finish on its own
  // (it then frees its answer) instead of being waited for, which would hold the caller past the
  // limit for as long as the resolver takes.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "korvel-setup");
  // No "Accept: */*" either: the request carries only the host, the agent and the gzip offer.
  headers_ = curl_slist_append(nullptr, "Accept:");
  if (!headers_) std::abort();
  headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");
  if (!headers_) std::abort();
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.proxy.c_str());  // libcurl copies both
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi_, easy_);
}

CurlResponse::~CurlResponse() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

std::size_t CurlResponse::onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  return static_cast<CurlResponse*>(p)->header(std::string_view(data, size * n));
}

std::size_t CurlResponse::header(std::string_view raw) {
  if (headersDone_) return raw.size();  // trailer fields of a chunked body: never looked at
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): keep only the latest.
    auto parsed = http::parseStatusLine(line);
    status_ = parsed ? parsed->code : 0;
    statusText_ = parsed ? parsed->text : std::string(line);
    location_.reset();
    gzip_ = false;
    headerBytes_ = 0;
  }
  headerBytes_ += raw.size();
  if (headerBytes_ > http::kMaxHeaderBytes) {
    headersTooLong_ = true;
    return 0;  // ends the transfer
  }
  std::size_t colon = line.find(':');
  std::string name = colon == std::string_view::npos ? "" : lowerTrimmed(line.substr(0, colon));
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (name == "location") {
    location_ = std::string(trimmed(value));
  } else if (name == "content-encoding") {
    gzip_ = lowerTrimmed(value) == "gzip";
  } else if (line.empty() && !http::isInterim(status_)) {
    if (http::isRedirect(status_) && location_) redirect_ = location_;
    headersDone_ = true;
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

std::string CurlResponse::cause(CURLcode rc) const {
  // A single header line past the bound is refused by curl itself, before our callback sees it;
  // it reports that as running out of memory.
  if (headersTooLong_ || (rc == CURLE_OUT_OF_MEMORY && !headersDone_))
    return http::headersTooLong();
  // The time limit in the words of the Windows client (curl's own text tells the milliseconds
  // and bytes of this run).
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return headersDone_ ? http::bodyTimeoutAfter(limit_) : http::timeoutAfter(limit_);
  // A refused or unreachable peer as the Windows client words it: the system's message.
  long osError = 0;
  if (rc == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
    return "connect: " + sysMessage(static_cast<unsigned long>(osError));
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(rc);
}

Status CurlResponse::start() {
  while (!done_ && (!headersDone_ || redirect_)) {
    step();
    if (!done_ && (!headersDone_ || redirect_)) wait();
  }
  if (done_ && result_ != CURLE_OK && (!headersDone_ || headersTooLong_))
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
  // A proxy setting as the Windows client reads it: an HTTP proxy only (libcurl would also speak
  // SOCKS to one), its address parsed by the one URL parser.
  const ProxySettings settings;
  if (const std::string& proxy = settings.proxy; !proxy.empty()) {
    auto p = url::parseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!p) return getError("invalid proxy address \"" + proxy + "\": " + p.error().text());
    if (p->scheme != "http") return getError("proxy scheme \"" + p->scheme + "\" is not supported");
  }
  for (int redirects = 0;; ++redirects) {
    if (parsed->scheme != "http")
      return getError("unsupported protocol scheme \"" + parsed->scheme + "\"");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return getError(http::timeoutAfter(limit_));
    auto resp = std::make_unique<CurlResponse>(parsed->text(), settings, left, limit_);
    // Running out of time before a response reads alike in every phase (name lookup, connect,
    // waiting for the head) and on both builds: cause() words it.
    if (Status s = resp->start(); !s) return getError(s.error().text());
    if (!resp->redirect()) return std::unique_ptr<HttpResponse>(std::move(resp));
    if (redirects == http::kMaxRedirects) return getError(std::string(http::kTooManyRedirects));
    std::string next = url::resolveReference(*parsed, *resp->redirect());
    parsed = url::parseUrl(next);
    if (!parsed)
      return getError("failed to parse Location header \"" + *resp->redirect() +
                      "\": " + parsed.error().text());
  }
}

}  // namespace korvel::platform
