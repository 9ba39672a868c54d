// korvel-sync-bench BASE DIR: one Fetch and one SyncDir, as the setup program runs them; prints
// the files changed, the wall time, the threads that hash local files there and the peak
// resident memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "update/first_pass.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE DIR\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto m = korvel::update::Fetch(argv[1]);
  if (!m) {
    std::fprintf(stderr, "fetch: %s\n", m.error().text().c_str());
    return 1;
  }
  auto r = korvel::update::SyncDir(*m, argv[1], argv[2], nullptr);
  if (!r.ok()) {
    std::fprintf(stderr, "sync: %s\n", r.error->text().c_str());
    return 1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("changed=%d seconds=%.3f hash_threads=%u maxrss_kib=%ld\n", r.changed, took.count(),
              korvel::update::hashWorkers(argv[2]), ru.ru_maxrss);
  return 0;
}
