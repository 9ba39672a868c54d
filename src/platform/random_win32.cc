#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <chrono>

namespace korvel::platform {

std::uint32_t random32() {
  std::uint32_t v = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
    return v;
  }
  // Names only need to differ; without the system generator, mix time, process and a counter.
  static std::atomic<std::uint32_t> counter{0};
  auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t x = t ^ (std::uint64_t(GetCurrentProcessId()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

}  // namespace korvel::platform
