// Reads lines from a byte source, one per call.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace korvel {

class LineReader {
 public:
  using Source = std::function<Result<std::size_t>(std::span<char>)>;

  static constexpr std::size_t kMaxLine = 65536;  // including the line end

  explicit LineReader(Source source) : LineReader(std::move(source), kMaxLine) {}
  // With another longest line than kMaxLine (at least 1), so that tests reach it with short input.
  LineReader(Source source, std::size_t maxLine);

  // The next line without its LF (and without a CR right before it). Text after the last LF is a
  // last line. Fails at end of input ("EOF"), on a read error and on a line longer than the
  // longest line (kMaxLine unless the constructor was given another);
  // after a failure every later call fails the same way.
  Result<std::string> readLine();

  // True once a read has failed because the input ended.
  bool atEnd() const;

  // How many bytes the search for line ends has looked at so far: each byte read once, however
  // small the pieces the source hands out, so reading stays linear in the input.
  std::size_t bytesScanned() const { return scanned_; }

 private:
  Source source_;
  std::size_t maxLine_;
  std::string buf_;  // bytes read but not yet returned start at pos_
  std::size_t pos_ = 0;
  std::size_t next_ = 0;     // buf_ holds no line end before this offset (pos_ <= next_)
  std::size_t scanned_ = 0;  // see bytesScanned()
  bool eof_ = false;         // the source has reported end of input
  bool ended_ = false;       // a read failed because the input ended
  std::optional<Error> failure_;
};

}  // namespace korvel
