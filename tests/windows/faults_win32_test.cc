// The Windows file system as it is (under Wine in CI): paths longer than MAX_PATH, files that
// another program holds open for a moment or for good, read-only destinations, and the lock of
// an install directory.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/util_win32.h"
#include "test_util.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using win32::longPath;
using win32::ScopedHandle;
using wintest::TempDir;

DWORD attributes(const std::string& path) { return GetFileAttributesW(longPath(path).c_str()); }

// Holds a file open with no sharing at all, as a scanner or a running program would, until
// released or destroyed; release() may come from another thread after a while.
class Holder {
 public:
  explicit Holder(const std::string& path)
      : h_(CreateFileW(longPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() {
    if (thread_.joinable()) thread_.join();
  }
  bool holding() const { return h_.valid(); }
  // Lets go after `after` on a thread of its own.
  void releaseAfter(std::chrono::milliseconds after) {
    thread_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      h_.reset();
    });
  }

 private:
  ScopedHandle h_;
  std::thread thread_;
};

TEST(LongPaths, EveryFileOperationWorksBeyondMaxPath) {
  TempDir t;
  std::string dir = t.path();
  for (int i = 0; dir.size() < 320; ++i) dir += "\\" + std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_TRUE(makeDirs(dir)) << dir;
  const std::string file = dir + "\\file.txt";
  const std::string tmp = dir + "\\.update-7";
  ASSERT_TRUE(writeFile(file, "old"));
  auto f = createNew(tmp);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write("new"));
  ASSERT_TRUE(f->close());
  auto names = listFiles(dir);
  ASSERT_TRUE(names) << names.error().text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".update-7", "file.txt"}));
  SetFileAttributesW(longPath(file).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(renameReplace(tmp, file));
  EXPECT_EQ(readFile(file).value_or("-"), "new");
  auto lock = lockDir(dir, 0ms);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->held());

  // Errors name the path as it was given, without the prefix the system got.
  auto missing = openRead(dir + "\\missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir + "\\missing: "))
      << missing.error().text();

  // Cleared by hand: the usual removal of the temporary directory may not reach this deep.
  EXPECT_TRUE(removePath(file));
  for (std::string d = dir; d.size() > t.path().size(); d.resize(d.rfind('\\')))
    EXPECT_TRUE(removeDir(d)) << d;
}

TEST(LongPaths, PrefixedForDrivesAndSharesOnly) {
  EXPECT_EQ(longPath("C:\\a\\b"), L"\\\\?\\C:\\a\\b");
  EXPECT_EQ(longPath("C:/a/./b/../c"), L"\\\\?\\C:\\a\\c");
  EXPECT_EQ(longPath("\\\\server\\share\\x"), L"\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(longPath("\\\\?\\C:\\as\\is"), L"\\\\?\\C:\\as\\is");
  EXPECT_EQ(longPath("\\\\.\\pipe\\p"), L"\\\\.\\pipe\\p");
}

// A file held open for a moment is opened, replaced or removed once it is let go; one held for
// good makes the operation fail, touching nothing.
TEST(BusyFiles, HeldForAMomentIsWaitedForHeldForGoodFails) {
  TempDir t;
  ASSERT_TRUE(writeFile(t / "f", "old"));
  ASSERT_TRUE(writeFile(t / "new", "new"));
  {
    Holder held(t / "f");
    ASSERT_TRUE(held.holding());
    held.releaseAfter(300ms);
    auto opened = openRead(t / "f");
    EXPECT_TRUE(opened) << opened.error().text();
  }
  {
    Holder held(t / "f");
    held.releaseAfter(300ms);
    auto renamed = renameReplace(t / "new", t / "f");
    EXPECT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(readFile(t / "f").value_or("-"), "new");
  }
  {
    Holder held(t / "f");
    held.releaseAfter(300ms);
    auto removed = removePath(t / "f");
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(attributes(t / "f"), INVALID_FILE_ATTRIBUTES);
  }

  // Held for good (a running game client): the rename fails, the old file stays as it was, also
  // its read-only attribute.
  ASSERT_TRUE(writeFile(t / "f", "old"));
  ASSERT_TRUE(writeFile(t / "new", "new"));
  SetFileAttributesW(longPath(t / "f").c_str(), FILE_ATTRIBUTE_READONLY);
  {
    Holder held(t / "f");
    ASSERT_TRUE(held.holding());
    auto renamed = renameReplace(t / "new", t / "f");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(
        renamed.error().text().starts_with("rename " + (t / "new") + " " + (t / "f") + ": "))
        << renamed.error().text();
  }
  EXPECT_EQ(readFile(t / "f").value_or("-"), "old");
  EXPECT_TRUE(attributes(t / "f") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(readFile(t / "new").value_or("-"), "new");
  SetFileAttributesW(longPath(t / "f").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Only a missing file reads as "none": one that another program holds without sharing (a scanner,
// a second setup) is an error once the wait for it has run out, never taken for missing.
TEST(BusyFiles, ReadIfExistsTellsMissingFromHeld) {
  TempDir t;
  auto none = readFileIfExists(t / "f");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(writeFile(t / "f", "5\n"));
  {
    Holder held(t / "f");
    ASSERT_TRUE(held.holding());
    auto busy = readFileIfExists(t / "f");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().text().starts_with("open " + (t / "f") + ": ")) << busy.error().text();
  }
  auto read = readFileIfExists(t / "f");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or("-"), "5\n");
}

TEST(Fs, RemoveDirTakesOnlyAnEmptyDirectoryAndListFilesSkipsDirectories) {
  TempDir t;
  ASSERT_TRUE(makeDirs(t / "empty"));
  ASSERT_TRUE(makeDirs(t / "full\\sub"));
  ASSERT_TRUE(writeFile(t / "file", "x"));
  EXPECT_FALSE(removeDir(t / "file"));
  EXPECT_FALSE(removeDir(t / "full"));
  EXPECT_EQ(readFile(t / "file").value_or("-"), "x");
  auto names = listFiles(t.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, std::vector<std::string>{"file"});
  EXPECT_TRUE(removeDir(t / "empty"));
  EXPECT_EQ(attributes(t / "empty"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(listFiles(t / "missing"));
}

TEST(DirLock, OneHolderPerDirectoryWhateverTheCaseOfItsName) {
  TempDir t;
  ASSERT_TRUE(makeDirs(t / "Game"));
  ASSERT_TRUE(makeDirs(t / "Other"));
  {
    auto mine = lockDir(t / "Game", 0ms);
    ASSERT_TRUE(mine) << mine.error().text();
    ASSERT_TRUE(mine->held());
    Result<bool> other = fail("not run");
    std::thread([&] {
      auto l = lockDir(t / "GAME\\", 200ms);
      other = l ? Result<bool>(l->held()) : fail(l.error());
    }).join();
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_FALSE(*other);
    std::thread([&] {
      auto l = lockDir(t / "Other", 0ms);
      other = l ? Result<bool>(l->held()) : fail(l.error());
    }).join();
    EXPECT_TRUE(other && *other);
  }
  // Let go: the next one takes it.
  std::thread([&] {
    auto l = lockDir(t / "game", 0ms);
    EXPECT_TRUE(l && l->held());
  }).join();

  // A holder that ends without letting go (a process that dies) leaves no stale lock.
  std::thread([&] {
    auto l = lockDir(t / "Game", 0ms);
    ASSERT_TRUE(l && l->held());
    new DirLock(std::move(*l));  // never released: the thread ends holding it
  }).join();
  auto after = lockDir(t / "Game", 1000ms);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->held());

  auto missing = lockDir(t / "missing", 0ms);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("lock " + (t / "missing") + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace korvel::platform
