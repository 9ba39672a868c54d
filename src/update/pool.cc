// The pool behind runParallel: threads made per call, an atomic index to hand out jobs, and a
// count of running threads that the caller's thread waits on.
#include "update/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::update {

void runParallel(std::size_t count, unsigned workers,
                 const std::function<void(std::size_t, unsigned)>& job,
                 const std::function<void()>& tick, std::chrono::milliseconds interval) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable allDone;
  std::size_t running = 0;

  auto work = [&](unsigned w) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(i, w);
    std::lock_guard lock(mu);
    if (--running == 0) allDone.notify_all();
  };

  const std::size_t want = std::clamp<std::size_t>(workers, 1, count);
  std::vector<std::thread> threads;
  threads.reserve(want);
  for (std::size_t t = 0; t < want; ++t) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    try {
      threads.emplace_back(work, static_cast<unsigned>(t));
    } catch (const std::system_error&) {
      std::lock_guard lock(mu);
      --running;
      break;
    }
  }
  if (threads.empty()) {
    // Not even one thread: the caller's thread does the jobs itself.
    ++running;
    work(0);
  }
  {
    std::unique_lock lock(mu);
    while (running > 0) {
      if (!tick) {
        allDone.wait(lock);
        continue;
      }
      if (allDone.wait_for(lock, interval, [&] { return running == 0; })) break;
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace korvel::update
