#include "base/line_reader.h"

#include <algorithm>

namespace korvel {
namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

LineReader::LineReader(Source source, std::size_t maxLine)
    : source_(std::move(source)), maxLine_(maxLine) {}

bool LineReader::atEnd() const { return ended_; }

Result<std::string> LineReader::readLine() {
  if (failure_) return fail(*failure_);
  for (;;) {
    // Only the bytes that arrived since the last search are searched: a long line that comes a
    // few bytes at a time must not be scanned again with every piece.
    const std::size_t lf = buf_.find('\n', next_);
    scanned_ += (lf == std::string::npos ? buf_.size() : lf + 1) - next_;
    if (lf != std::string::npos) {
      if (lf - pos_ + 1 > maxLine_) break;
      std::string line = buf_.substr(pos_, lf - pos_);
      pos_ = next_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    next_ = buf_.size();
    if (buf_.size() - pos_ > maxLine_) break;
    if (eof_) {
      if (pos_ == buf_.size()) {
        ended_ = true;
        failure_ = Error("EOF");
        return fail(*failure_);
      }
      std::string line = buf_.substr(pos_);
      pos_ = next_ = buf_.size();
      return line;
    }
    buf_.erase(0, pos_);
    next_ -= pos_;
    pos_ = 0;
    char chunk[kReadChunk];  // not cleared: the source writes what it returns
    Result<std::size_t> n = source_(std::span<char>(chunk));
    if (!n) {
      failure_ = n.error();
      return fail(*failure_);
    }
    if (*n == 0) eof_ = true;
    buf_.append(chunk, std::min(*n, kReadChunk));
  }
  failure_ = Error("line too long");
  return fail(*failure_);
}

}  // namespace korvel
