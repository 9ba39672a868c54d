// A response body read no further than a known size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "http/client.h"

namespace korvel::update {

// Passes the body through while it stays within limit bytes; a body that goes on beyond it fails
// the read that finds the first extra byte with "URL: blob larger than its listed size (N
// bytes)", so a server cannot fill the disk with an endless answer. Without a limit it passes
// everything through.
class LimitedBlobBody final : public http::HttpResponse {
 public:
  LimitedBlobBody(http::HttpResponse& body, std::optional<std::int64_t> limit, std::string url)
      : body_(body), limit_(limit), url_(std::move(url)) {}

  int status() const override { return body_.status(); }
  const std::string& statusText() const override { return body_.statusText(); }

  Result<std::size_t> read(std::span<char> buf) override {
    if (!limit_) return body_.read(buf);
    const std::int64_t room = std::max<std::int64_t>(*limit_ - done_, 0);
    if (room == 0) {
      char extra;
      Result<std::size_t> n = body_.read(std::span<char>(&extra, 1));
      if (!n || *n == 0) return n;
      return fail(url_ + ": blob larger than its listed size (" + std::to_string(*limit_) +
                  " bytes)");
    }
    Result<std::size_t> n = body_.read(buf.first(std::min<std::size_t>(buf.size(), room)));
    if (n) done_ += static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  http::HttpResponse& body_;
  std::optional<std::int64_t> limit_;
  std::string url_;
  std::int64_t done_ = 0;
};

}  // namespace korvel::update
