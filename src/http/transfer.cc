// The transfer over libcurl, pulled by the caller: each thread's multi handle drives one easy handle
// per response; while read() waits, the write callback copies body bytes straight into the
// caller's buffer, and whatever does not fit into a bounded buffer of our own; the transfer pauses
// when that is full, so a body never sits in memory whole. All clients share one connection cache
// (a CURLSH), so a later request may travel on an earlier request's connection.
//
// libcurl connects, speaks TLS, frames bodies and pools connections. Our code decides where it
// decides differently: the address is parsed by base/url and sent as written; redirects are not
// followed by libcurl (client.cc does); gzip is offered in a header of our own and decoded here
// (libcurl decodes no content coding for us, so a body with any other coding arrives as sent);
// the head that libcurl frames, line by line, is read by the head reader (head.h): its bound,
// folded lines and Content-Length are decided there.
#include "http/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "http/gzip_body.h"
#include "http/head.h"
#include "http/status.h"
#include "http/tls_trust.h"
#include "http/transport.h"
#include "platform/syserror.h"
#include "version/version.h"

namespace korvel::http {
namespace {

constexpr std::size_t kBufferCap = 256 * 1024;
// What libcurl reads from the socket at once: large reads, fewer calls, for large bodies.
constexpr long kReceiveBuffer = 256 * 1024;
// A redirect's body of at most this many bytes (framed by its length or chunked) is read and
// dropped, so that its connection can be kept; any other closes the connection instead of being
// waited for.
constexpr std::size_t kRedirectDrain = 2048;
// What dropRest() reads at most, and how long it waits: the end of a body leaves the server right
// behind its content and comes at most a round trip after it (when the sender's window ran out
// just before). The time to the response's first byte is at least a round trip.
constexpr std::size_t kRestDrain = 64 * 1024;
constexpr std::chrono::milliseconds kRestWaitMin{200};
constexpr std::chrono::milliseconds kRestWaitMax{2000};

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

curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* a) {
  std::intptr_t s = http::openSocket(a->family, a->socktype, a->protocol);
  return s < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

// One request and its response.
class CurlResponse final : public Transfer {
 public:
  CurlResponse(const url::Url& target, const std::optional<Proxy>& proxy, bool fresh,
               std::chrono::milliseconds left, std::chrono::milliseconds limit);
  ~CurlResponse() override;

  Status start() override;
  int status() const override { return head_.status(); }
  const std::string& statusText() const override { return head_.statusText(); }
  Result<std::size_t> read(std::span<char> buf) override;
  const std::optional<std::string>& redirect() const override { return redirect_; }
  bool staleConnection() const override;
  void dropRest() override;

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  // One header line from libcurl, for the head reader.
  std::size_t header(std::string_view line);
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

  HeadReader head_;
  std::optional<std::string> headError_;   // why the head cannot be read
  std::optional<std::string> trustError_;  // why the server's certificate is refused
  // The head has ended, by the reader's account or because body bytes came.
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
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, version::UserAgent);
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
  if (headersDone_) return head_.status() == 408;
  return done_ && (result_ == CURLE_GOT_NOTHING || result_ == CURLE_RECV_ERROR ||
                   result_ == CURLE_SEND_ERROR || result_ == CURLE_WEIRD_SERVER_REPLY ||
                   result_ == CURLE_UNSUPPORTED_PROTOCOL);
}

void CurlResponse::dropRest() {
  if (done_ || !headersDone_ || redirect_) return;
  curl_off_t sent = 0, first = 0;  // microseconds from the start of the transfer
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent);
  curl_easy_getinfo(easy_, CURLINFO_STARTTRANSFER_TIME_T, &first);
  const auto wait = std::clamp<std::chrono::milliseconds>(
      std::chrono::milliseconds(2 * std::max<curl_off_t>(0, first - sent) / 1000), kRestWaitMin,
      kRestWaitMax);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t dropped = 0;
  for (;;) {
    dropped += buf_.size() - bufPos_;
    buf_.clear();
    bufPos_ = 0;
    if (done_ || dropped > kRestDrain) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver bytes right away
      continue;
    }
    step();
    if (done_ || buffered()) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(1, left.count())),
                    nullptr);
  }
}

std::size_t CurlResponse::onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  return static_cast<CurlResponse*>(p)->header(std::string_view(data, size * n));
}

std::size_t CurlResponse::header(std::string_view raw) {
  if (headersDone_) return raw.size();  // trailer fields of a chunked body: never looked at
  if (Status read = head_.line(raw); !read) {
    headError_ = read.error().text();
    return 0;  // ends the transfer
  }
  if (head_.done()) {
    redirect_ = head_.redirect();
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
  if (rc == CURLE_OUT_OF_MEMORY && !headersDone_) return headersTooLong();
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
    const std::optional<std::string>& length = head_.contentLength();
    const bool framed = head_.chunked() || (length && length->size() <= 4 &&
                                            std::atoi(length->c_str()) <= int(kRedirectDrain));
    if (framed) driveUntil([this] { return drained_ > kRedirectDrain; });
    return {};
  }
  if (done_ && result_ != CURLE_OK && (!headersDone_ || headError_))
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
  return head_.gzip() ? readDecoded(out) : readRaw(out);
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

std::unique_ptr<Transfer> Transfer::open(const url::Url& target, const std::optional<Proxy>& proxy,
                                         bool fresh, std::chrono::milliseconds left,
                                         std::chrono::milliseconds limit) {
  return std::make_unique<CurlResponse>(target, proxy, fresh, left, limit);
}

}  // namespace korvel::http
