// The directory lock on POSIX: one holder at a time, released with its holder, nothing left in
// the directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/lock.h"
#include "temp_dir.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DirLock, OneHolderAtATimeAndNothingLeftInTheDirectory) {
  testing::TempDir t("korvel-lock");
  {
    auto first = lockDir(t.path(), 0ms);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->held());
    // Another open of the directory stands for another process: a flock belongs to the open file.
    auto second = lockDir(t.path() + "/.", 100ms);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->held());
  }
  auto again = lockDir(t.path(), 0ms);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->held());
  EXPECT_TRUE(fs::is_empty(t.path()));

  auto missing = lockDir(t.path() + "/missing", 0ms);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("lock " + t.path() + "/missing: "))
      << missing.error().text();
}

}  // namespace
}  // namespace korvel::platform
