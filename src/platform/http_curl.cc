// HTTP GET over libcurl, pulled by the caller: one multi handle drives one easy handle per
// response; the write callback fills a bounded buffer and pauses the transfer when it is full, so
// a body never sits in memory whole. All clients share one connection cache (a CURLSH), so a
// later request may travel on an earlier request's connection.
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/env.h"
#include "platform/http.h"

namespace korvel::platform {
namespace {

constexpr std::size_t kBufferCap = 256 * 1024;
constexpr long kMaxRedirects = 10;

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

std::string quoted(const std::string& url) { return "\"" + url + "\""; }

// Checks that curl's URL parser accepts the address; the cause when it does not.
std::optional<std::string> parseProblem(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) std::abort();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::string url, std::chrono::milliseconds limit);
  ~CurlResponse() override;

  // Drives the transfer until the final response's headers are in or the transfer ends.
  // Fails when the exchange ends before a response.
  Status start();

  int status() const override { return status_; }
  const std::string& statusText() const override { return statusText_; }
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  // One round of the transfer; notes its end.
  void step();
  // Waits until a socket of the transfer is ready, or a short while.
  void wait();
  std::string cause(CURLcode rc) const;

  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* noAccept_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::string statusText_;
  bool hasLocation_ = false;
  bool headersDone_ = false;

  std::string buf_;  // decoded body bytes not yet handed out
  std::size_t bufPos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

CurlResponse::CurlResponse(std::string url, std::chrono::milliseconds limit)
    : url_(std::move(url)) {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) std::abort();
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_SHARE, SharedPool::get());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "korvel-setup");
  // No "Accept: */*" either: the request carries only the host, the agent and the gzip offer.
  noAccept_ = curl_slist_append(nullptr, "Accept:");
  if (!noAccept_) std::abort();
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, noAccept_);
  // libcurl reads only the lower-case http_proxy by itself; take the proxy settings from the
  // environment here, both spellings, and switch curl's own lookup off with an empty proxy.
  std::string proxy = getEnv("HTTP_PROXY").value_or("");
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = getEnv("NO_PROXY").value_or("");
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi_, easy_);
}

CurlResponse::~CurlResponse() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(noAccept_);
}

std::size_t CurlResponse::onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): keep only the latest.
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    self->statusText_.assign(rest);
    self->status_ = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      self->status_ = self->status_ * 10 + (rest[i] - '0');
    self->hasLocation_ = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    self->hasLocation_ = true;
  } else if (line.empty()) {
    bool interim = self->status_ >= 100 && self->status_ < 200;
    bool followed =
        self->status_ >= 300 && self->status_ < 400 && self->hasLocation_ && self->status_ != 304;
    if (!interim && !followed) self->headersDone_ = true;
  }
  return size * n;
}

std::size_t CurlResponse::onWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  std::size_t len = size * n;
  self->headersDone_ = true;
  std::size_t pending = self->buf_.size() - self->bufPos_;
  if (pending > 0 && pending + len > kBufferCap) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the pause
  }
  if (self->bufPos_ > 0) {
    self->buf_.erase(0, self->bufPos_);
    self->bufPos_ = 0;
  }
  self->buf_.append(data, len);
  return len;
}

void CurlResponse::step() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

void CurlResponse::wait() { curl_multi_poll(multi_, nullptr, 0, 100, nullptr); }

std::string CurlResponse::cause(CURLcode rc) const {
  if (rc == CURLE_TOO_MANY_REDIRECTS) return "stopped after 10 redirects";
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(rc);
}

Status CurlResponse::start() {
  while (!headersDone_ && !done_) {
    step();
    if (!headersDone_ && !done_) wait();
  }
  if (done_ && result_ != CURLE_OK && !headersDone_)
    return fail("Get " + quoted(url_) + ": " + cause(result_));
  return {};
}

Result<std::size_t> CurlResponse::read(std::span<char> out) {
  while (bufPos_ == buf_.size() && !done_) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may refill the buffer right away
      continue;
    }
    step();
    if (!done_ && bufPos_ == buf_.size() && !paused_) wait();
  }
  if (bufPos_ < buf_.size()) {
    std::size_t n = std::min(out.size(), buf_.size() - bufPos_);
    std::memcpy(out.data(), buf_.data() + bufPos_, n);
    bufPos_ += n;
    return n;
  }
  if (result_ != CURLE_OK) return fail(cause(result_));
  return 0;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::get(const std::string& url) {
  if (auto problem = parseProblem(url)) return fail("parse " + quoted(url) + ": " + *problem);
  auto resp = std::make_unique<CurlResponse>(url, limit_);
  if (Status s = resp->start(); !s) return fail(s.error());
  return std::unique_ptr<HttpResponse>(std::move(resp));
}

}  // namespace korvel::platform
