// A SHA-256 digest fed through a small ring of buffers, so that a blob's bytes are hashed on a
// second thread while the next ones are received and written. Internal to the update client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/sha256.h"

namespace korvel::update {

// Used by one thread (the producer): take buffer(), fill a prefix of it, hand it over with
// update(n), and so on; hexDigest() at the end. Memory stays at most kSlots buffers whatever the
// amount of data. The first kInline bytes are hashed on the producer's thread at once: a small
// blob costs no thread; beyond that a thread of the pipe's own does the hashing, in order.
class DigestPipe {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = 256 * 1024;
  static constexpr std::uint64_t kInline = 512 * 1024;

  DigestPipe();
  ~DigestPipe();  // stops the thread, dropping what it has not hashed yet
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  // A buffer to fill next, of kSlotSize bytes; waits while every buffer is still being hashed.
  // Only reading it is allowed after it has been handed over, until the next call.
  std::span<char> buffer();
  // Hands the first n bytes of the buffer that buffer() gave last to the digest, after every
  // earlier chunk.
  void update(std::size_t n);
  // Waits until every chunk is hashed; the digest as 64 lower-case hexadecimal digits. Call once.
  std::string hexDigest();

 private:
  void run();  // the hashing thread

  std::unique_ptr<char[]> slots_[kSlots];
  std::size_t lengths_[kSlots] = {};
  platform::Sha256 digest_;
  std::uint64_t inlineBytes_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t handed_ = 0;  // chunks handed to the thread; slot = count % kSlots
  std::uint64_t hashed_ = 0;  // chunks the thread has finished
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace korvel::update
