// Starting the game client when the system refuses a process: fork is replaced in this test
// program, so that a test can make every fork inside a child process fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace {

std::atomic<bool> failForksInChildren{false};
std::atomic<pid_t> testProcess{0};

}  // namespace

// Forwards to the system's fork, except in a child of the test process while
// failForksInChildren is set: there it fails as a system out of processes would.
extern "C" pid_t fork() noexcept {
  using ForkFn = pid_t (*)();
  static const ForkFn real = reinterpret_cast<ForkFn>(::dlsym(RTLD_NEXT, "fork"));
  if (failForksInChildren.load() && ::getpid() != testProcess.load()) {
    errno = EAGAIN;
    return -1;
  }
  return real();
}

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessStart, FailedForkOfTheDetachedClientIsReported) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-start-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path client = dir / "client.exe";
  std::ofstream(client) << "#!/bin/sh\ntouch started\n";
  fs::permissions(client, fs::perms::owner_all);

  testProcess = ::getpid();
  failForksInChildren = true;
  Status started = startDetached(client.string(), dir.string());
  failForksInChildren = false;

  ASSERT_FALSE(started) << "a client that never started was reported as started";
  EXPECT_EQ(started.error().text(),
            "fork/exec " + client.string() + ": " + std::string(::strerror(EAGAIN)));

  // With forks allowed again the same client starts.
  ASSERT_TRUE(startDetached(client.string(), dir.string()));
  for (int i = 0; i < 500 && !fs::exists(dir / "started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(dir / "started"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::platform
