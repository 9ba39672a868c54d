// A small pool of threads for the update client's own use. Nothing of it is visible outside the
// update client: its public functions start and end on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace korvel::update {

// Runs job(i, w) once for every i in [0, count), on up to `workers` threads of its own that each
// take the next index in ascending order, and returns when every job has ended. w, in
// [0, workers), names the thread that runs the job, for state of its own such as a buffer. The
// calling thread does no job; while it waits, it calls `tick` (when set) about every `interval`, so
// that it can report progress. Jobs must not throw. With fewer threads than asked for (the system
// refused one), the jobs still all run.
void runParallel(std::size_t count, unsigned workers,
                 const std::function<void(std::size_t, unsigned)>& job,
                 const std::function<void()>& tick = {},
                 std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace korvel::update
