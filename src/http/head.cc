#include "http/head.h"

#include <algorithm>

namespace korvel::http {
namespace {

std::string quoted(std::string_view s) {
  std::string q;  // appended, not added up: GCC 12 warns falsely of overlap (-Wrestrict) then
  q.reserve(s.size() + 2);
  q.append(1, '"').append(s).append(1, '"');
  return q;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

std::string lowerTrimmed(std::string_view v) {
  std::string s(trimmed(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool allDigits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> HeadReader::redirect() const {
  if (done_ && isRedirect(status_) && location_) return location_;
  return std::nullopt;
}

std::string HeadReader::tooLong() const {
  return "response headers exceed " + std::to_string(limit_) + " bytes";
}

Status HeadReader::failed(std::string why) {
  error_ = std::move(why);
  return fail(*error_);
}

void HeadReader::newResponse(std::string_view line) {
  // A new response begins (after an interim 1xx): only the latest counts.
  auto parsed = parseStatusLine(line);
  status_ = parsed ? parsed->code : 0;
  statusText_ = parsed ? parsed->text : std::string(line);
  location_.reset();
  contentLength_.reset();
  gzip_ = chunked_ = false;
  fields_ = 0;
  pendingName_.clear();
  pendingValue_.clear();
  bytes_ = 0;
}

Status HeadReader::field(const std::string& name, std::string_view value) {
  ++fields_;
  if (name == "location") {
    location_ = std::string(value);
  } else if (name == "content-encoding") {
    gzip_ = lowerTrimmed(value) == "gzip";
  } else if (name == "transfer-encoding") {
    chunked_ = true;  // libcurl refuses every coding but chunked
  } else if (name == "content-length") {
    // A length that is no number, or two that differ, leave the body's end unknown (RFC 9112
    // section 6.3).
    if (!allDigits(value) || (contentLength_ && *contentLength_ != value))
      return failed("bad Content-Length " + quoted(value));
    contentLength_ = std::string(value);
  }
  return {};
}

Status HeadReader::line(std::string_view raw) {
  if (error_) return fail(*error_);
  if (done_) return {};  // trailer fields of a chunked body: never looked at
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool statusLine = line.starts_with("HTTP/");
  if (statusLine) newResponse(line);
  bytes_ += raw.size();
  if (bytes_ > limit_) return failed(tooLong());
  if (statusLine) return {};  // no field, whatever colon its reason phrase holds
  if (!line.empty() && blank(line.front())) {
    if (!pendingName_.empty()) pendingValue_.append(1, ' ').append(trimmed(line));
    return {};
  }
  if (!pendingName_.empty()) {
    Status s = field(pendingName_, pendingValue_);
    pendingName_.clear();
    if (!s) return s;
  }
  if (line.empty() && !isInterim(status_) && status_ != 0) {
    done_ = true;
    return {};
  }
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    pendingName_ = lowerTrimmed(line.substr(0, colon));
    pendingValue_ = std::string(trimmed(line.substr(colon + 1)));
  }
  return {};
}

Result<std::size_t> HeadReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (error_) return fail(*error_);
    if (done_) return taken;
    const std::string_view rest = bytes.substr(taken);
    const std::size_t lf = rest.find('\n');
    const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
    partial_.append(rest.substr(0, n));
    taken += n;
    if (lf == std::string_view::npos) {
      // No line is longer than the bound; nor is the line that has not ended yet.
      if (partial_.size() > limit_) return fail(failed(tooLong()).error());
      break;
    }
    Status s = line(partial_);
    partial_.clear();
    if (!s) return fail(s.error());
  }
  if (error_) return fail(*error_);
  return taken;
}

}  // namespace korvel::http
