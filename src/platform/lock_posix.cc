/*
 * Implements the directory lock on POSIX as an exclusive flock on a read-only descriptor of the
 * directory, kept in DirLock's handle until closed. lockDir polls a non-blocking flock until its
 * deadline; a move hands the descriptor over and leaves the source not held.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/lock.h"
#include "platform/posix_path.h"
#include "platform/syserror.h"

namespace korvel::platform {

DirLock::DirLock(DirLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    // The lock this object already holds is released before it takes over the other's.
    if (held()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  if (held()) ::close(static_cast<int>(handle_));  // closing the descriptor releases the flock
}

Result<DirLock> lockDir(std::string_view dir, std::chrono::milliseconds wait) {
  // O_CLOEXEC: a started game client must not carry the lock on after the setup has ended.
  const int fd = ::open(nativePath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("lock", dir, errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DirLock(fd);
    const int err = errno;
    // An interrupted call is retried at once, without checking the deadline.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail(sysError("lock", dir, err));
    }
    // A zero wait still makes one attempt before giving up.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return DirLock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvel::platform
