// The directory sync against a real server on loopback and real files in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helpers.h"
#include "test_server.h"
#include "update/internal.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::TestServer;
using testing::leftovers;
using testing::readFile;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clearProxyEnv(); }

  std::string base() const { return srv.url() + "/updates"; }
  static std::string blobPath(const std::string& sha) {
    return "/updates/windows-amd64/blobs/" + sha;
  }

  // A manifest entry for content, its blob served.
  File publish(const std::string& path, const std::string& content) {
    std::string sha = sha256Hex(content);
    srv.serve(blobPath(sha), content);
    return File{path, sha, static_cast<std::int64_t>(content.size())};
  }

  SyncResult sync(const Manifest& m, platform::HttpClient& client = blobClient()) {
    lines.clear();
    return syncTo(
        m, base(), dir.path(), [this](std::string_view l) { lines.emplace_back(l); }, client);
  }

  TestServer srv;
  TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(SyncTest, DownloadsWhatDiffersAndReportsProgress) {
  writeFile(dir / "same.txt", "unchanged");
  writeFile(dir / "old.txt", "old content");
  writeFile(dir / "extra.txt", "not listed");
  Manifest m{
      "v1",
      {publish("same.txt", "unchanged"), publish("a/b/c/new.bin", std::string(300000, 'n')),
       publish("old.txt", "new content"), publish("/rooted", "r"), publish("x/../moved", "m")}};
  srv.clearLog();

  SyncResult r = sync(m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.changed, 4);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"downloading 4 file(s)...", "  1/4 a/b/c/new.bin",
                                      "  2/4 old.txt", "  3/4 /rooted", "  4/4 x/../moved"}));
  EXPECT_EQ(readFile(dir / "a/b/c/new.bin"), std::string(300000, 'n'));
  EXPECT_EQ(readFile(dir / "old.txt"), "new content");
  EXPECT_EQ(readFile(dir / "rooted"), "r");
  EXPECT_EQ(readFile(dir / "moved"), "m");
  EXPECT_EQ(readFile(dir / "extra.txt"), "not listed");
  EXPECT_EQ(srv.paths().size(), 4u);  // nothing fetched for the file that matched
  EXPECT_TRUE(leftovers(dir.path()).empty());

  struct stat st;
  ASSERT_EQ(::stat((dir / "old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a downloaded program must be startable

  // Everything in line now: no request, no progress line, nothing changed.
  srv.clearLog();
  SyncResult again = sync(m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.changed, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(srv.paths().empty());
}

TEST_F(SyncTest, DigestsCompareWithoutCaseButTheUrlKeepsIt) {
  std::string content = "upper case digest";
  std::string upper = sha256Hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  srv.serve(blobPath(upper), content);
  Manifest m{"v", {{"f.txt", upper, 0}}};

  SyncResult r = sync(m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(srv.paths(), std::vector<std::string>{blobPath(upper)});

  srv.clearLog();
  EXPECT_EQ(sync(m).changed, 0);  // the local file matches the upper-case digest
  EXPECT_TRUE(srv.paths().empty());
}

TEST_F(SyncTest, UnsafePathStopsBeforeAnyDownload) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "manifest: unsafe path \"\""},
      {"a\\b", "manifest: unsafe path \"a\\\\b\""},
      {"../a", "manifest: unsafe path \"../a\""},
      {"..", "manifest: unsafe path \"..\""},
      {"x/../../y", "manifest: unsafe path \"x/../../y\""},
      {"C:a", "manifest: unsafe path \"C:a\""},
      {"C:/a", "manifest: unsafe path \"C:/a\""},
      {"//server/share/x", "manifest: unsafe path \"//server/share/x\""},
      {".", "manifest: unsafe path \".\""},
      {"a/..", "manifest: unsafe path \"a/..\""},
      {"/", "manifest: unsafe path \"/\""},
      {"/.", "manifest: unsafe path \"/.\""},
      {"/a/..", "manifest: unsafe path \"/a/..\""},
      {"a\001b", "manifest: unsafe path \"a\\x01b\""},
      {"dir/\x1f", "manifest: unsafe path \"dir/\\x1f\""},
      {"bad\n\xff", "manifest: unsafe path \"bad\\n\\xff\\\\\""},
  };
  for (auto [path, want] : cases) {
    std::string p = path;
    if (p == "bad\n\xff") p += "\\";  // a backslash at the end: refused
    Manifest m{"v", {publish("ok.txt", "ok"), {p, "00", 0}}};
    srv.clearLog();
    SyncResult r = sync(m);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error->text(), want);
    EXPECT_EQ(r.changed, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(srv.paths().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "ok.txt"));
  }
}

TEST_F(SyncTest, PathWithANulReplacesNothing) {
  // Cut at the NUL on its way to the system, the name would be keep.txt.
  writeFile(dir / "keep.txt", "keep me");
  const std::string path("keep.txt\0.other", 15);
  Manifest m{"v", {publish("ok.txt", "ok"), publish(path, "replacement")}};
  srv.clearLog();
  SyncResult r = sync(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "manifest: unsafe path \"keep.txt\\x00.other\"");
  EXPECT_EQ(r.changed, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(srv.paths().empty());
  EXPECT_EQ(readFile(dir / "keep.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "ok.txt"));
}

TEST_F(SyncTest, SamePathTwiceIsDownloadedTwiceLaterWins) {
  Manifest m{"v", {publish("twice.txt", "first"), publish("twice.txt", "second")}};
  SyncResult r = sync(m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(readFile(dir / "twice.txt"), "second");
}

TEST_F(SyncTest, FailureOnTheThirdOfFiveKeepsTheFirstTwo) {
  for (const char* p : {"f1", "f2", "f3", "f4", "f5"}) writeFile(dir / p, std::string("old ") + p);
  Manifest m{"v",
             {publish("f1", "new 1"),
              publish("f2", "new 2"),
              {"f3", sha256Hex("new 3"), 5},
              publish("f4", "new 4"),
              publish("f5", "new 5")}};
  srv.status(blobPath(sha256Hex("new 3")), 404, "Gone Fishing");

  SyncResult r = sync(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.changed, 2);
  std::string blobUrl = srv.url() + blobPath(sha256Hex("new 3"));
  EXPECT_EQ(r.error->text(), "f3: " + blobUrl + ": 404 Gone Fishing");
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->cause()->text(), blobUrl + ": 404 Gone Fishing");
  EXPECT_EQ(lines, (std::vector<std::string>{"downloading 5 file(s)...", "  1/5 f1", "  2/5 f2"}));
  EXPECT_EQ(readFile(dir / "f1"), "new 1");
  EXPECT_EQ(readFile(dir / "f2"), "new 2");
  EXPECT_EQ(readFile(dir / "f3"), "old f3");
  EXPECT_EQ(readFile(dir / "f4"), "old f4");
  EXPECT_EQ(readFile(dir / "f5"), "old f5");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Each failing download leaves the old file as it was and no temporary file behind.
TEST_F(SyncTest, FailedDownloadsLeaveTheOldFileAndNoTemporaryFile) {
  const std::string good = "the real content";
  const std::string sha = sha256Hex(good);
  const std::string url = srv.url() + blobPath(sha);

  Reply wrong;
  wrong.body = "something else";
  Reply cut;
  cut.body = good;
  cut.cutAfter = 5;
  Reply endless;
  endless.endless = true;
  endless.pause = 10ms;
  endless.chunkSize = 64 * 1024;
  Reply gzipWrong;
  gzipWrong.body = "compressed but wrong";
  gzipWrong.gzip = true;

  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"wrong digest", wrong,
       "f/file.bin: hash mismatch: got " + sha256Hex("something else") + " want " + sha},
      {"gzip, wrong digest of the decoded bytes", gzipWrong,
       "f/file.bin: hash mismatch: got " + sha256Hex("compressed but wrong") + " want " + sha},
      {"cut short", cut, "f/file.bin: transfer closed with*"},
      {"endless, time limit", endless, "f/file.bin: Operation timed out after*"},
  };
  platform::HttpClient shortClient(1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f/file.bin", "old");
    srv.route(blobPath(sha), c.reply);
    platform::HttpClient& client = c.reply.endless ? shortClient : blobClient();
    SyncResult r = sync(Manifest{"v", {{"f/file.bin", sha, 0}}}, client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.changed, 0);
    if (c.error.ends_with("*"))
      EXPECT_TRUE(r.error->text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << r.error->text();
    else
      EXPECT_EQ(r.error->text(), c.error);
    EXPECT_EQ(readFile(dir / "f/file.bin"), "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST_F(SyncTest, DirectoryInAFilesPlace) {
  std::filesystem::create_directories(dir / "empty");
  writeFile(dir / "full/inside.txt", "keep me");
  File empty = publish("empty", "was a directory");
  Manifest m1{"v", {empty}};
  SyncResult r1 = sync(m1);
  ASSERT_TRUE(r1.ok()) << r1.error->text();
  EXPECT_EQ(readFile(dir / "empty"), "was a directory");

  Manifest m2{"v", {publish("full", "cannot replace")}};
  SyncResult r2 = sync(m2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.changed, 0);
  EXPECT_TRUE(r2.error->text().starts_with("full: ")) << r2.error->text();
  EXPECT_EQ(readFile(dir / "full/inside.txt"), "keep me");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(SyncTest, EmptyDigest) {
  // Missing locally: both digests empty, so nothing to do.
  Manifest m{"v", {{"none.txt", "", 0}}};
  SyncResult skipped = sync(m);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.changed, 0);
  EXPECT_TRUE(srv.paths().empty());

  // Present locally: downloaded from ".../blobs/", which cannot succeed.
  writeFile(dir / "none.txt", "local");
  SyncResult failed = sync(m);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->text(), "none.txt: " + srv.url() + blobPath("") + ": 404 Not Found");
  EXPECT_EQ(readFile(dir / "none.txt"), "local");
}

TEST_F(SyncTest, RequestFailureAndNullLog) {
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.port();
  }
  std::string deadBase = "http://127.0.0.1:" + std::to_string(deadPort) + "/updates";
  Manifest m{"v", {{"a.txt", sha256Hex("a"), 1}}};
  SyncResult r = SyncDir(m, deadBase, dir.path(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->text().starts_with("a.txt: Get \"" + deadBase + "/windows-amd64/blobs/" +
                                          sha256Hex("a") + "\": "))
      << r.error->text();
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
}

TEST(HashFile, DigestOrError) {
  TempDir dir;
  writeFile(dir / "f", "abc");
  Result<std::string> h = hashFile(dir / "f");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hashFile(dir / "missing"));
  EXPECT_FALSE(hashFile(dir.path()));  // a directory
}

}  // namespace
}  // namespace korvel::update
