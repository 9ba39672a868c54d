// The directory sync's cases that watch or shape the file system through POSIX-only means: file
// modes, inotify, a small tmpfs. The Windows build has its own checks of these things.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "small_disk.h"
#include "sync_fixture.h"

namespace korvel::update {
namespace {

using testing::leftovers;
using testing::readFile;
using testing::SyncTest;
using testing::writeFile;

TEST_F(SyncTest, DownloadedFileIsStartable) {
  writeFile(dir / "old.txt", "old content");
  SyncResult r = sync(Manifest{"v1", {publish("old.txt", "new content"), publish("new", "n")}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  for (const char* name : {"old.txt", "new"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;  // a downloaded program must be startable
  }
}

// The new file takes the old one's place in one rename: at no moment is the destination missing
// (watched through inotify: the old file is never deleted), also when it is read-only.
TEST_F(SyncTest, TheOldFileStaysUntilTheNewOneReplacesIt) {
  writeFile(dir / "f.txt", "old");
  writeFile(dir / "ro.txt", "old read-only");
  ASSERT_EQ(::chmod((dir / "ro.txt").c_str(), 0444), 0);
  Manifest m{"v", {publish("f.txt", "new"), publish("ro.txt", "new read-only")}};

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_DELETE | IN_MOVED_TO), 0);
  SyncResult r = sync(m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  std::vector<std::string> events;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      std::string name = e->len ? e->name : "";
      if (!name.starts_with(".update-"))
        events.push_back(((e->mask & IN_DELETE) ? "delete " : "moved to ") + name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  EXPECT_EQ(events, (std::vector<std::string>{"moved to f.txt", "moved to ro.txt"}));
  EXPECT_EQ(readFile(dir / "f.txt"), "new");
  EXPECT_EQ(readFile(dir / "ro.txt"), "new read-only");
}

// A disk that fills up mid-download: the system's error, the old file intact, no temporary file.
TEST_F(SyncTest, FullDiskKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string mnt = dir / "small";
  korvel::testing::SmallDisk disk(mnt, "256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  writeFile(mnt + "/game/data.bin", "old content");
  const std::string big(2 * 1024 * 1024, 'z');
  File f = publish("data.bin", big);

  SyncResult r = SyncDir(Manifest{"v", {f}}, base(), mnt + "/game", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.changed, 0);
  std::string shown = mnt + "/game/.update-";  // in the program's form, with backslashes
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_TRUE(r.error->text().starts_with("data.bin: write " + shown) &&
              r.error->text().ends_with(": " + std::string(std::strerror(ENOSPC))))
      << r.error->text();
  EXPECT_EQ(readFile(mnt + "/game/data.bin"), "old content");
  EXPECT_TRUE(leftovers(mnt).empty());
}

}  // namespace
}  // namespace korvel::update
