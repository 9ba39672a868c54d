// Exclusive use of a directory by one process at a time, for the length of a run.
//
// The lock puts nothing in the directory and never outlives its holder: on POSIX it is a flock on
// an open descriptor of the directory itself, on Windows a named mutex whose name is derived from
// the directory's full, case-folded path. The system lets go of either when the process ends,
// however it ends, so no stale lock is ever left behind. Child processes do not inherit it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace korvel::platform {

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();  // lets go of the lock

  // False when another process held the lock for the whole wait.
  bool held() const { return handle_ != -1; }

 private:
  friend Result<DirLock> lockDir(std::string_view dir, std::chrono::milliseconds wait);
  explicit DirLock(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = -1;  // fd on POSIX, mutex HANDLE on Windows
};

// Takes the lock of the existing directory `dir`, waiting up to `wait` while another process holds
// it. Gives a DirLock that is not held() when the wait ran out, and an error when the lock cannot
// be taken at all (the directory cannot be opened, for one).
Result<DirLock> lockDir(std::string_view dir, std::chrono::milliseconds wait);

}  // namespace korvel::platform
