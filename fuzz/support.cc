/*
 * Implements the shared fuzz support. Sanitizer malloc hooks and a replacement memchr add to one
 * shared counter, but only while a WorkMeter is alive. broken prints a message and aborts.
 * PieceSource hands its input out in bounded random pieces. validUtf8 and printable are standalone
 * helpers for the checks and their messages.
 */
#include "support.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvel::fuzz {
namespace {

// Read by onMalloc and memchr; set and cleared only by WorkMeter.
bool metering = false;
Work counted;

void onMalloc(const volatile void*, std::size_t size) {
  // Frees are never subtracted, so allocated is the total requested rather than the peak.
  if (metering) counted.allocated += size;
}
void onFree(const volatile void*) {}

// Installed before main; the sanitizer runtime keeps a few slots for such hooks.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

}  // namespace

void broken(const char* property, const std::string& detail) {
  std::fprintf(stderr, "\n==== property broken: %s\n%s\n", property, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

PieceSource::PieceSource(std::string_view bytes, std::uint8_t seed)
    : rest_(bytes), rng_(seed >> 3) {
  static constexpr std::size_t kMax[] = {1, 2, 3, 7, 16, 100, 4096, SIZE_MAX};
  maxPiece_ = kMax[seed & 7];
}

Result<std::size_t> PieceSource::operator()(std::span<char> buf) {
  ++calls_;
  std::size_t n = std::min(buf.size(), rest_.size());
  // Pieces run from 1 to maxPiece_ bytes; with maxPiece_ 7, below(7) yields 0 to 6, so n is 1 to
  // 7, and zero only when buf or rest_ is empty.
  if (maxPiece_ != SIZE_MAX) n = std::min(n, 1 + rng_.below(maxPiece_));
  std::copy_n(rest_.data(), n, buf.data());
  rest_.remove_prefix(n);
  handedOut_ += n;
  return n;
}

WorkMeter::WorkMeter() {
  check(hooksInstalled != 0, "work meter",
        [] { return std::string("the sanitizer runtime refused the malloc hooks"); });
  // Reset before enabling, so each meter counts from zero.
  counted = {};
  metering = true;
}
WorkMeter::~WorkMeter() { metering = false; }
Work WorkMeter::work() const { return counted; }

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    // Bounds are checked before reading, so a sequence cut off at the end fails.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (!cont(k)) return false;
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives cp 0, under min 0x80), values above U+10FFFF and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The backslash is escaped as well, so a literal backslash cannot be mistaken for an escape.
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace korvel::fuzz

// std::string::find of one character ends up here; counting its bytes lets the targets check that
// a reader does not scan the same bytes again and again. This definition takes the place of the
// sanitizer's (weak) one and is itself instrumented, so its reads are still checked.
extern "C" void* memchr(const void* s, int c, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n && p[i] != static_cast<unsigned char>(c)) ++i;
  // Counts the bytes examined: i + 1 including the match, or n when nothing matches.
  if (korvel::fuzz::metering) korvel::fuzz::counted.scanned += i < n ? i + 1 : n;
  return i < n ? const_cast<unsigned char*>(p + i) : nullptr;
}
