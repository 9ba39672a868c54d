// Shared pieces of the fuzz targets: property checks that stop the run with a message, a byte
// source that hands its input out in pieces of varying size, and work counters for the linear-time
// properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::fuzz {

// Reports a broken property and aborts, so that libFuzzer stores the input as a reproducer.
[[noreturn]] void broken(const char* property, const std::string& detail);

inline void check(bool ok, const char* property) {
  if (!ok) broken(property, {});
}

// `detail` makes the text that describes the failure; it runs only when the property breaks, so
// that checks cost nothing (and allocate nothing) while they hold.
template <class Detail>
void check(bool ok, const char* property, Detail&& detail) {
  if (!ok) broken(property, detail());
}

// A small deterministic generator (xorshift64*), so that a stored input replays the same pieces.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t s_;
};

// Hands out `bytes` in pieces whose sizes come from `seed`: the low three bits pick the largest
// piece (1, 2, 3, 7, 16, 100, 4096 bytes or whatever the reader asks for), the rest seed the sizes.
// Counts the calls and the bytes handed out.
class PieceSource {
 public:
  PieceSource(std::string_view bytes, std::uint8_t seed);

  Result<std::size_t> operator()(std::span<char> buf);

  std::size_t calls() const { return calls_; }
  std::size_t handedOut() const { return handedOut_; }

 private:
  std::string_view rest_;
  std::size_t maxPiece_;
  Rng rng_;
  std::size_t calls_ = 0, handedOut_ = 0;
};

// Work done by the code under test while a WorkMeter is alive: bytes requested from the heap
// (malloc, new, realloc) and bytes scanned by memchr (std::string::find of a character). Both are
// deterministic for a given input, unlike time.
struct Work {
  std::size_t allocated = 0;
  std::size_t scanned = 0;
};

class WorkMeter {
 public:
  WorkMeter();
  ~WorkMeter();
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;

  Work work() const;
};

// Whether s is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF): an
// implementation of its own, independent of base/text.
bool validUtf8(std::string_view s);

// s with control bytes and non-ASCII bytes written as \xHH, for messages.
std::string printable(std::string_view s, std::size_t limit = 200);

}  // namespace korvel::fuzz
