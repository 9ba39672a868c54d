// A small tmpfs mounted on a folder for the life of the object, so that a test can fill a disk.
// Mounting needs root (tests run as root in CI); without it a test skips with `why()`.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace korvel::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (a mount option value such as "256k") on `dir`, made if missing.
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + size;
    if (::mount("korvel-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
             "): tests run as root in CI to cover a full disk";
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace korvel::testing
