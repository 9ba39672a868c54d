// korvel-decode-bench FILE [ROUNDS]: decodes the manifest in FILE from memory, handed over in
// pieces of 16 KiB as a response body comes, ROUNDS times (default 20); prints the entries, the
// best time of a decode, and that time per MiB of manifest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "update/manifest.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 20;
  double best = 1e9;
  std::size_t entries = 0;
  for (int r = 0; r < rounds; ++r) {
    std::size_t at = 0;
    korvel::update::ByteSource source = [&](std::span<char> buf) -> korvel::Result<std::size_t> {
      const std::size_t n = std::min({buf.size(), body.size() - at, std::size_t{16384}});
      std::copy_n(body.data() + at, n, buf.data());
      at += n;
      return n;
    };
    const auto start = std::chrono::steady_clock::now();
    auto m = korvel::update::decodeManifest(source);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!m) {
      std::fprintf(stderr, "decode: %s\n", m.error().text().c_str());
      return 1;
    }
    entries = m->Files.size();
    best = std::min(best, took.count());
  }
  std::printf("entries=%zu bytes=%zu best_ms=%.2f ms_per_mib=%.2f\n", entries, body.size(),
              best * 1e3, best * 1e3 / (static_cast<double>(body.size()) / (1 << 20)));
  return 0;
}
