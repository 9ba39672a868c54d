#include "base/line_reader.h"

namespace korvel {

LineReader::LineReader(Source source) : source_(std::move(source)) {}

bool LineReader::atEnd() const { return ended_; }

Result<std::string> LineReader::readLine() {
  if (failure_) return fail(*failure_);
  for (;;) {
    const std::size_t lf = buf_.find('\n', pos_);
    if (lf != std::string::npos) {
      if (lf - pos_ + 1 > kMaxLine) break;
      std::string line = buf_.substr(pos_, lf - pos_);
      pos_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > kMaxLine) break;
    if (eof_) {
      if (pos_ == buf_.size()) {
        ended_ = true;
        failure_ = Error("EOF");
        return fail(*failure_);
      }
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    const std::size_t have = buf_.size();
    buf_.resize(have + 4096);
    Result<std::size_t> n = source_(std::span<char>(buf_.data() + have, 4096));
    buf_.resize(have + (n ? *n : 0));
    if (!n) {
      failure_ = n.error();
      return fail(*failure_);
    }
    if (*n == 0) eof_ = true;
  }
  failure_ = Error("line too long");
  return fail(*failure_);
}

}  // namespace korvel
