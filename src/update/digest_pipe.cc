#include "update/digest_pipe.h"

#include <string_view>
#include <system_error>

namespace korvel::update {

DigestPipe::DigestPipe() = default;

DigestPipe::~DigestPipe() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::span<char> DigestPipe::buffer() {
  std::unique_lock lock(mu_);
  // Chunks are hashed in the order handed over, so the next slot is free once fewer than kSlots
  // chunks are outstanding.
  changed_.wait(lock, [this] { return handed_ - hashed_ < kSlots; });
  const std::size_t slot = handed_ % kSlots;
  lock.unlock();
  if (!slots_[slot]) slots_[slot].reset(new char[kSlotSize]);
  return {slots_[slot].get(), kSlotSize};
}

void DigestPipe::update(std::size_t n) {
  if (n == 0) return;
  if (!thread_.joinable()) {
    if (inlineBytes_ >= kInline) {
      try {
        thread_ = std::thread(&DigestPipe::run, this);
      } catch (const std::system_error&) {
        // No thread to be had: hashing here costs time, never the result.
      }
    }
    if (!thread_.joinable()) {
      // Nothing is outstanding, and the slot stays free for the next chunk.
      inlineBytes_ += n;
      digest_.update(std::string_view(slots_[handed_ % kSlots].get(), n));
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    lengths_[handed_ % kSlots] = n;
    ++handed_;
  }
  changed_.notify_all();
}

std::string DigestPipe::hexDigest() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return hashed_ == handed_; });
  return digest_.hexDigest();
}

void DigestPipe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || hashed_ < handed_; });
    if (stop_) return;
    const std::size_t slot = hashed_ % kSlots;
    const std::size_t n = lengths_[slot];
    lock.unlock();
    digest_.update(std::string_view(slots_[slot].get(), n));
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace korvel::update
