// The sequence state file under a process killed while it records: this test program starts a
// second copy of itself that records growing sequences without end, kills it at whatever point
// it has reached, and reads the state as the next run would. Every round leaves a state that
// reads as a number no lower than one seen before, and the next run's sweep takes the temporary
// file the killed writer may have left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "update/release_state.h"
#include "update/statement.h"

extern char** environ;

namespace korvel::update {
namespace {

namespace fs = std::filesystem;

constexpr char kWriterDir[] = "KORVEL_STATE_WRITER_DIR";

// The writer's role; a normal run of the suite skips it.
TEST(StateWriter, RecordsUntilKilled) {
  const char* dir = std::getenv(kWriterDir);
  if (dir == nullptr) GTEST_SKIP() << "the writer of StateFile.KillDuringTheWriteLeavesAState";
  for (std::uint64_t seq = readAcceptedSequence(dir).value_or(0) + 1;; ++seq) {
    if (!recordAcceptedSequence(dir, seq)) std::_Exit(3);
  }
}

pid_t startWriter(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterDir) + "=" + dir);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=StateWriter.RecordsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

TEST(StateFile, KillDuringTheWriteLeavesAState) {
  korvel::testing::TempDir dir("korvel-state-kill");
  std::uint64_t seen = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const pid_t writer = startWriter(dir.path());
    ASSERT_GT(writer, 0);
    // Let it get well into its loop, so that the kill finds it somewhere inside a write.
    std::uint64_t now = 0;
    for (int i = 0; i < 1000000 && now < seen + 20; ++i) {
      Result<std::uint64_t> r = readAcceptedSequence(dir.path());
      if (r) now = *r;
    }
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    removeStaleSequenceTemps(dir.path());
    Result<std::uint64_t> after = readAcceptedSequence(dir.path());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_GE(*after, now);
    seen = *after;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{std::string(kSequenceFile)});
  }
}

}  // namespace
}  // namespace korvel::update
