// The HTTP client on WinHTTP. WinHTTP's own redirect handling and decompression stay off: the
// redirect limit and its message are ours, and Wine's WinHTTP cannot decompress at all, so gzip
// is offered in the request and decoded here with zlib.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/syserror.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::widen;

// Counts the redirects that get follows: ten are followed, and an eleventh redirect reply ends the
// call with an error. The error text in get spells out the number itself, so the two must change
// together.
constexpr int kMaxRedirects = 10;
// The User-Agent that WinHttpOpen sets for every session, so it goes out on each request.
constexpr wchar_t kAgent[] = L"korvel-setup";

// Owns a WinHTTP handle (session, connection or request).
class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  // The source is left null, so only one Internet ever closes a given handle.
  Internet(Internet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // Closes the handle it already holds before taking the other's. The self-check keeps it from
  // closing a handle it is about to keep.
  Internet& operator=(Internet&& o) noexcept {
    if (this != &o) {
      if (h_) WinHttpCloseHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Internet() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  // Null means no handle; WinHttpCloseHandle is only ever called on a non-null value.
  HINTERNET h_ = nullptr;
};

// Sessions are shared by every client of the process: WinHTTP keeps its pool of open
// connections per session. There is one session for direct requests and one per proxy server,
// since a proxy set on a single request is not honoured everywhere (Wine ignores it).
HINTERNET sessionFor(const std::wstring& proxy) {
  // Guards the map across threads. Sessions are never erased, so a handle returned here stays
  // valid until the map is destroyed when the process ends.
  static std::mutex mutex;
  // Keyed by the proxy's "host:port", with the empty string for direct requests.
  static std::map<std::wstring, Internet> sessions;
  std::lock_guard lock(mutex);
  auto it = sessions.find(proxy);
  // Hands out the raw handle while the map keeps ownership; callers must not close it.
  if (it != sessions.end()) return it->second.get();
  Internet s(proxy.empty()
                 ? WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)
                 : WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                               WINHTTP_NO_PROXY_BYPASS, 0));
  // A failed WinHttpOpen is not cached, so the next call tries again; exchange reads GetLastError
  // right after this returns null.
  if (!s) return nullptr;
  return sessions.emplace(proxy, std::move(s)).first->second.get();
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only spaces and tabs are trimmed; other whitespace stays.
std::string trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms", 0 gives "0s".
std::string limitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct Url {
  bool https = false;
  std::string host;      // as in the URL, without brackets
  INTERNET_PORT port = 0;
  std::wstring target;   // path and query, what goes on the request line
  std::string origin;    // "scheme://host:port" as written, for resolving redirects
  std::string path;      // the path alone
};

// Parses an absolute http or https URL. Errors are the bare causes.
Result<Url> parseUrl(const std::string& url) {
  // Cut before the control-character check and before parsing, so a fragment never reaches the
  // target or origin.
  std::string text = url.substr(0, url.find('#'));  // a fragment never goes to the server
  for (unsigned char c : text) {
    // Tab, CR and LF fall in this range too, so none of them can get into a request line.
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  std::wstring w = widen(text);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // Lengths of -1 with null pointers ask WinHttpCrackUrl for pointers into w instead of copies, so
  // the components below read from w, which lives to the end of the function.
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc)) {
    std::size_t colon = text.find(':');
    std::string scheme = colon == std::string::npos ? "" : lowerAscii(text.substr(0, colon));
    if (!scheme.empty() && scheme != "http" && scheme != "https" &&
        text.compare(colon, 3, "://") == 0) {
      return fail("unsupported protocol scheme \"" + scheme + "\"");
    }
    return fail(sysMessage(GetLastError()));
  }
  Url u;
  // Cracking can succeed for schemes other than http and https, so they are refused here as well.
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported protocol scheme \"" + narrow({uc.lpszScheme, uc.dwSchemeLength}) +
                "\"");
  }
  u.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  u.host = narrow({uc.lpszHostName, uc.dwHostNameLength});
  // IPv6 literals lose their brackets: "[::1]" becomes "::1", the form WinHttpConnect and the
  // NO_PROXY match work with.
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') {
    u.host = u.host.substr(1, u.host.size() - 2);
  }
  if (u.host.empty()) return fail("no host in request URL");
  for (char c : u.host) {
    if (c == ' ' || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return fail(std::string("invalid character \"") + c + "\" in host name");
    }
  }
  // When the URL names no port, WinHttpCrackUrl supplies the scheme's default.
  u.port = uc.nPort;
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (path.empty()) path = L"/";
  u.path = narrow(path);
  // The extra info is the query; the fragment was already cut off above.
  u.target = path + std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  std::size_t schemeEnd = text.find("://");
  std::size_t authEnd = text.find_first_of("/?", schemeEnd + 3);
  u.origin = text.substr(0, authEnd);
  return u;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDots(const std::string& path) {
  // Walks the segments after the leading '/'. Empty segments are kept, and ".." at the root pops
  // nothing.
  std::vector<std::string> out;
  std::size_t i = 1;
  bool trailing = false;
  // Using <= also handles the segment after the last '/', even an empty one, so "/a/" keeps its
  // trailing slash.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    // A final "." or ".." leaves a trailing slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives
    // "/a/c".
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const std::string& s : out) r += "/" + s;
  // An empty result (only dot segments) still yields "/".
  if (trailing || r.empty()) r += "/";
  return r;
}

// The absolute URL that a Location header names, relative to the URL it came from.
std::string resolve(const std::string& base, const Url& u, const std::string& loc) {
  std::size_t colon = loc.find(':');
  std::size_t firstSpecial = loc.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && colon < firstSpecial &&
      std::isalpha(static_cast<unsigned char>(loc[0]))) {
    return loc;  // has a scheme
  }
  // A network-path reference keeps the current scheme, so "//cdn/x" from an https page stays
  // https.
  if (loc.starts_with("//")) return (u.https ? "https:" : "http:") + loc;
  if (loc.starts_with("/")) {
    std::size_t q = loc.find_first_of("?#");
    return u.origin + removeDots(loc.substr(0, q)) + (q == std::string::npos ? "" : loc.substr(q));
  }
  // An empty or fragment-only Location means the current URL, minus its fragment.
  if (loc.empty() || loc[0] == '#') return base.substr(0, base.find('#'));
  // A query alone keeps the current path and replaces the query.
  if (loc[0] == '?') return u.origin + u.path + loc;
  // Relative references join the directory of the current path: path "/a/b" with "c/../d?x" gives
  // "/a/c/../d", then "/a/d?x".
  std::string dir = u.path.substr(0, u.path.rfind('/') + 1);
  std::size_t q = loc.find_first_of("?#");
  std::string rel = loc.substr(0, q);
  return u.origin + removeDots(dir + rel) + (q == std::string::npos ? "" : loc.substr(q));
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
    // The three-digit cap makes "0001.2.3.4" fail at its fourth digit, which is not a dot.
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

bool bypassProxy(const Url& u, const std::string& noProxy) {
  std::string host = lowerAscii(u.host);
  std::size_t start = 0;
  // Using <= also visits the entry after a trailing comma; an empty NO_PROXY yields one empty
  // entry and no bypass.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string e = lowerAscii(trimAscii(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    // A single colon marks a port, compared as text with the URL's port, so "h:8080" applies only
    // to port 8080.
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
    // The "." before the suffix keeps "example.com" from matching "badexample.com" while still
    // matching "a.example.com".
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

struct Proxy {
  std::wstring server;  // "host:port"
  std::wstring user, password;
};

// The proxy for a URL from HTTP_PROXY (HTTPS_PROXY for https), unless NO_PROXY exempts it.
Result<std::optional<Proxy>> proxyFor(const Url& u) {
  // An https URL takes HTTPS_PROXY and an http URL takes HTTP_PROXY; an unset or empty variable
  // means a direct request.
  auto value = getEnv(u.https ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!value || value->empty()) return std::optional<Proxy>();
  if (bypassProxy(u, getEnv("NO_PROXY").value_or(""))) return std::optional<Proxy>();
  std::string p = *value;
  // Only http proxies are accepted; a value without "://" is read as a bare host and port.
  if (std::size_t s = p.find("://"); s != std::string::npos) {
    std::string scheme = lowerAscii(p.substr(0, s));
    if (scheme != "http") return fail("proxy scheme \"" + scheme + "\" is not supported");
    p.erase(0, s + 3);
  }
  p = p.substr(0, p.find('/'));
  Proxy proxy;
  if (std::size_t at = p.rfind('@'); at != std::string::npos) {
    std::string userinfo = p.substr(0, at);
    std::size_t colon = userinfo.find(':');
    proxy.user = widen(userinfo.substr(0, colon));
    if (colon != std::string::npos) proxy.password = widen(userinfo.substr(colon + 1));
    p.erase(0, at + 1);
  }
  if (p.empty()) return fail("invalid proxy address \"" + *value + "\"");
  proxy.server = widen(p);
  return std::optional<Proxy>(std::move(proxy));
}

// The first call only asks for the size in bytes; any error but ERROR_INSUFFICIENT_BUFFER, a
// missing header included, gives nothing.
std::optional<std::wstring> queryHeader(HINTERNET req, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  // One extra wide character of room for the terminator that the second call writes.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // The second call reports the length without the terminator, which is trimmed off here.
  value.resize(size / sizeof(wchar_t));
  return value;
}

// What is left of the exchange's time, for WinHTTP's timeouts (where 0 would mean "forever").
std::optional<int> remainingMs(Clock::time_point deadline) {
  // Clamped to INT_MAX because WinHTTP takes the timeouts as int. An expired deadline gives
  // nothing, so 0 never reaches WinHTTP.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Sets the resolve, connect, send and receive timeouts, and the wait for the response, all to what
// is left. Callers repeat this before each blocking call, so every wait shrinks as time runs out.
bool applyDeadline(HINTERNET req, Clock::time_point deadline) {
  auto ms = remainingMs(deadline);
  if (!ms) return false;
  WinHttpSetTimeouts(req, *ms, *ms, *ms, *ms);
  DWORD v = static_cast<DWORD>(*ms);
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  return true;
}

class WinHttpResponse final : public HttpResponse {
 public:
  WinHttpResponse(Internet connection, Internet request, Clock::time_point deadline,
                  std::chrono::milliseconds limit, int status, std::string statusText)
      : connection_(std::move(connection)),
        request_(std::move(request)),
        deadline_(deadline),
        limit_(limit),
        status_(status),
        statusText_(std::move(statusText)) {
    // Decoding is on only when Content-Encoding is exactly "gzip" after trimming and lowercasing;
    // any other coding passes through raw.
    if (auto enc = queryHeader(request_.get(), WINHTTP_QUERY_CONTENT_ENCODING)) {
      gzip_ = lowerAscii(trimAscii(narrow(*enc))) == "gzip";
    }
    // The length counts only without a Transfer-Encoding header and only when it is all digits;
    // otherwise no short-body check is made.
    auto chunked = queryHeader(request_.get(), WINHTTP_QUERY_TRANSFER_ENCODING);
    auto length = queryHeader(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    if (!chunked && length) {
      std::string digits = trimAscii(narrow(*length));
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        contentLength_ = std::stoull(digits);
      }
    }
  }

  ~WinHttpResponse() override {
    if (zinit_) inflateEnd(&zs_);
    // Closes the request while connection_, its parent handle, is still open.
    request_ = Internet();  // the request before its connection
  }

  int status() const override { return status_; }
  const std::string& statusText() const override { return statusText_; }

  // A failure sticks: every later call returns the same error without touching WinHTTP. An empty
  // buffer returns 0 without reading.
  Result<std::size_t> read(std::span<char> buf) override {
    if (failure_) return fail(*failure_);
    if (buf.empty()) return 0;
    auto n = gzip_ ? readDecoded(buf) : readRaw(buf);
    if (!n) failure_ = n.error();
    return n;
  }

 private:
  // With a 30000 ms limit this reads "timeout after 30s while reading the body".
  Error timeout() const {
    return Error("timeout after " + limitText(limit_) + " while reading the body");
  }

  Result<std::size_t> readRaw(std::span<char> buf) {
    // Once the end has been seen, every call returns 0 at once.
    if (rawEnd_) return 0;
    if (!applyDeadline(request_.get(), deadline_)) return fail(timeout());
    auto failed = [&](DWORD code) -> std::unexpected<Error> {
      // Any failure after the deadline has passed counts as a timeout, whatever code WinHTTP gave.
      if (code == ERROR_WINHTTP_TIMEOUT || !remainingMs(deadline_)) return fail(timeout());
      return fail("read body: " + sysMessage(code));
    };
    // Wait for some data, then take no more than what is there: a read that waits to fill the
    // whole buffer would let a trickling body run past the limit.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failed(GetLastError());
    // Data may turn up just as time runs out; this stops the read from going past the deadline.
    if (!remainingMs(deadline_)) return fail(timeout());
    DWORD got = 0;
    // No bytes available means the body has ended, so got stays 0 and the end path below runs.
    if (available > 0) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>({buf.size(), available, 1u << 20}));
      if (!WinHttpReadData(request_.get(), buf.data(), want, &got)) return failed(GetLastError());
    }
    if (got == 0) {
      rawEnd_ = true;
      // With Content-Length 100 and only 60 bytes before the end, the read fails instead of
      // returning 0.
      if (contentLength_ && received_ < *contentLength_) return fail("unexpected EOF");
      return 0;
    }
    received_ += got;
    return got;
  }

  Result<std::size_t> readDecoded(std::span<char> buf) {
    if (!zinit_) {
      // 16 + MAX_WBITS makes zlib expect the gzip header and trailer instead of a zlib wrapper.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start decoder");
      zinit_ = true;
    }
    for (;;) {
      // in_ is refilled only after zlib has used all of it, since next_in points into that buffer.
      if (zs_.avail_in == 0 && !rawEnd_) {
        auto n = readRaw(in_);
        if (!n) return fail(n.error());
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      // After one gzip member ends, leftover input starts another member (concatenated gzip); with
      // no input left it returns 0 at the raw end, or reads more first.
      if (memberEnded_) {
        if (zs_.avail_in == 0) {
          if (rawEnd_) return 0;
          continue;
        }
        inflateReset(&zs_);  // another gzip member follows
        memberEnded_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      // avail_out is a uInt, so one call offers zlib at most 1 GiB of the buffer.
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
      uInt before = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = before - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid compressed data"));
      }
      if (produced > 0) return produced;
      // The raw body ended in the middle of a member, which is a truncated stream.
      if (!memberEnded_ && rawEnd_ && zs_.avail_in == 0) return fail("gzip: unexpected EOF");
    }
  }

  Internet connection_;
  Internet request_;
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  int status_;
  std::string statusText_;
  // Empty when the reply is chunked, has no valid length, or the header is missing.
  std::optional<std::uint64_t> contentLength_;
  // Counts raw bytes as received, before any gzip decoding.
  std::uint64_t received_ = 0;
  bool rawEnd_ = false;
  std::optional<Error> failure_;

  bool gzip_ = false;
  bool zinit_ = false;
  bool memberEnded_ = false;
  z_stream zs_{};
  std::array<char, 65536> in_{};
};

// One request/response exchange, up to the response headers.
struct Hop {
  Internet connection;
  Internet request;
  int status = 0;
  std::string statusText;
  // Set only for the five redirect codes, and only when a Location header is present.
  std::optional<std::string> location;
};

Result<Hop> exchange(const Url& u, Clock::time_point deadline, std::chrono::milliseconds limit) {
  auto timeoutError = [&] { return Error("timeout after " + limitText(limit)); };
  auto proxy = proxyFor(u);
  if (!proxy) return fail(proxy.error());
  // The empty string picks the direct session; each proxy server has its own.
  HINTERNET s = sessionFor(*proxy ? (*proxy)->server : std::wstring());
  if (!s) return fail(sysMessage(GetLastError()));
  Hop hop;
  hop.connection = Internet(WinHttpConnect(s, widen(u.host).c_str(), u.port, 0));
  if (!hop.connection) return fail(sysMessage(GetLastError()));
  hop.request = Internet(WinHttpOpenRequest(hop.connection.get(), L"GET", u.target.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            u.https ? WINHTTP_FLAG_SECURE : 0));
  if (!hop.request) return fail(sysMessage(GetLastError()));
  HINTERNET req = hop.request.get();

  // Redirects are turned off both by policy and as a feature, so every 3xx comes back here;
  // cookies are off too.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Credentials are set only when a user name was given; the password may be empty.
  if (*proxy && !(*proxy)->user.empty()) {
    const Proxy& p = **proxy;
    WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(p.user.c_str()),
                     static_cast<DWORD>(p.user.size()));
    WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(p.password.c_str()),
                     static_cast<DWORD>(p.password.size()));
  }

  // An expired deadline turns any error into "timeout after <limit>", e.g. "timeout after 30s".
  auto failed = [&](DWORD code) -> std::unexpected<Error> {
    if (code == ERROR_WINHTTP_TIMEOUT || !remainingMs(deadline)) return fail(timeoutError());
    return fail(sysMessage(code));
  };
  // The deadline is applied again before the receive, because sending used up part of the time.
  if (!applyDeadline(req, deadline)) return fail(timeoutError());
  // A header length of -1 lets WinHTTP measure the null-terminated string itself.
  if (!WinHttpSendRequest(req, L"Accept-Encoding: gzip", DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return failed(GetLastError());
  }
  if (!applyDeadline(req, deadline)) return fail(timeoutError());
  if (!WinHttpReceiveResponse(req, nullptr)) return failed(GetLastError());

  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(GetLastError());
  }
  hop.status = static_cast<int>(code);
  // Built as "<code> <reason>", e.g. "200 OK"; a missing reason leaves "200 ".
  hop.statusText = std::to_string(code) + " " +
                   narrow(queryHeader(req, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
  // Other 3xx codes such as 300 or 304 are final replies, and any Location they carry is ignored.
  if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
    if (auto loc = queryHeader(req, WINHTTP_QUERY_LOCATION)) hop.location = narrow(*loc);
  }
  return hop;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpResponse>> HttpClient::get(const std::string& url) {
  // One deadline covers the whole redirect chain and the reading of the final body.
  const Clock::time_point deadline = Clock::now() + limit_;
  auto getError = [&](const Error& cause) {
    return fail(Error::wrap("Get \"" + url + "\": " + cause.text(), cause));
  };
  auto parsed = parseUrl(url);
  if (!parsed) {
    const Error& cause = parsed.error();
    if (cause.text().starts_with("unsupported protocol scheme")) return getError(cause);
    return fail(Error::wrap("parse \"" + url + "\": " + cause.text(), cause));
  }
  // Tracks the latest hop's URL, so each relative Location resolves against where it came from.
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto hop = exchange(*parsed, deadline, limit_);
    if (!hop) return getError(hop.error());
    // The handles move into the response, so its body can be read later within the same deadline.
    if (!hop->location) {
      return std::unique_ptr<HttpResponse>(
          new WinHttpResponse(std::move(hop->connection), std::move(hop->request), deadline, limit_,
                              hop->status, std::move(hop->statusText)));
    }
    if (redirects == kMaxRedirects) return getError(Error("stopped after 10 redirects"));
    // A redirect's own handles close when hop goes out of scope at the end of this pass; its body
    // is never read.
    current = resolve(current, *parsed, *hop->location);
    parsed = parseUrl(current);
    // A Location that cannot be resolved to an http or https URL ends the chain with a Get error
    // that names the resolved address.
    if (!parsed) return getError(Error("bad redirect to \"" + current + "\": " + parsed.error().text()));
  }
}

}  // namespace korvel::platform
