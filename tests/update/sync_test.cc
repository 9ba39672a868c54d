// The directory sync against a real server on loopback and real files in temporary directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>

#include "platform/fs.h"
#include "sync_fixture.h"
#include "update/debris.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using korvel::test::Reply;
using korvel::test::TestServer;
using testing::leftovers;
using testing::readFile;
using testing::sha256Hex;
using testing::SyncTest;
using testing::TempDir;
using testing::writeFile;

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

  // Everything in line now: no request, no progress line, nothing changed.
  srv.clearLog();
  SyncResult again = sync(m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.changed, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(srv.paths().empty());
}

// The observer of a live display hears of the hashing, of each download's start and of its bytes,
// on the caller's thread and in order with the progress lines, which stay exactly as they are.
TEST_F(SyncTest, ProgressObserverHearsHashingDownloadsAndBytes) {
  const std::string big(700000, 'b');  // more than one copy buffer
  writeFile(dir / "same.txt", "unchanged");
  writeFile(dir / "old.txt", "older content");  // 13 bytes on disk, 11 listed
  Manifest m{"v1",
             {publish("same.txt", "unchanged"), publish("old.txt", "new content"),
              publish("big.bin", big), publish("none", "")}};
  m.Files[3].Size = std::numeric_limits<std::int64_t>::max();  // no overflow in the sums

  // Writes down what it hears; pieces are added up per download.
  struct Recorder : SyncObserver {
    std::vector<std::string> events;
    std::int64_t hashed = 0, listed = 0, bytes = 0;

    void checking(std::int64_t h, std::int64_t l) override {
      EXPECT_GT(h, hashed);
      hashed = h;
      listed = l;
    }
    void planned(std::int64_t todo) override { events.push_back("planned " + std::to_string(todo)); }
    void started(int i, int n, const File& f) override { add("start", i, n, f); }
    void received(std::size_t n) override {
      EXPECT_GT(n, 0u);
      bytes += static_cast<std::int64_t>(n);
    }
    void finished(int i, int n, const File& f) override {
      events.push_back("received " + std::to_string(bytes));
      bytes = 0;
      add("finished", i, n, f);
    }
    void add(const std::string& what, int i, int n, const File& f) {
      events.push_back(what + " " + std::to_string(i) + "/" + std::to_string(n) + " " + f.Path);
    }
  } heard;
  auto log = [&](std::string_view l) { heard.events.emplace_back(l); };
  SyncResult r = Updater({.observer = &heard}).SyncDir(m, base(), dir.path(), log);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(heard.hashed, 9 + 13);
  EXPECT_EQ(heard.listed, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{
                "downloading 3 file(s)...", "planned 9223372036854775807", "start 1/3 old.txt",
                "received 11", "finished 1/3 old.txt", "  1/3 old.txt", "start 2/3 big.bin",
                "received 700000", "finished 2/3 big.bin", "  2/3 big.bin", "start 3/3 none",
                "received 0", "finished 3/3 none", "  3/3 none"}));

  // Nothing to download: the hashing is heard of, nothing else.
  heard.events.clear();
  heard.hashed = 0;
  ASSERT_TRUE(Updater({.observer = &heard}).SyncDir(m, base(), dir.path(), log).ok());
  EXPECT_EQ(heard.hashed, 9 + 11 + 700000);
  EXPECT_TRUE(heard.events.empty());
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
      {"cut short", cut, "f/file.bin: transfer closed with 11 bytes remaining to read"},
      {"endless, time limit", endless, "f/file.bin: timeout after 1s while reading the body"},
  };
  http::HttpClient shortClient(1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f/file.bin", "old");
    srv.route(blobPath(sha), c.reply);
    http::HttpClient* client = c.reply.endless ? &shortClient : nullptr;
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

// A read-only file in the way is replaced all the same (on Windows it carries the read-only
// attribute, which stops a plain rename onto it).
TEST_F(SyncTest, ReadOnlyFileIsReplaced) {
  namespace fs = std::filesystem;
  writeFile(dir / "ro.txt", "old read-only");
  fs::permissions(testing::fsPath(dir / "ro.txt"),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  SyncResult r = sync(Manifest{"v", {publish("ro.txt", "new")}});
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(readFile(dir / "ro.txt"), "new");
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

// A run that died leaves its temporary file behind; the next sync clears such files away from the
// directories where it creates its own, and deletes nothing else.
TEST_F(SyncTest, TemporaryFilesOfDeadRunsGoAndNothingElse) {
  writeFile(dir / "top.txt", "top");
  Manifest m{"v", {publish("top.txt", "top"), publish("a/b/deep.txt", "deep")}};
  writeFile(dir / "a/b/deep.txt", "deep");
  const char* gone[] = {".update-0", ".update-7", ".update-1234567890", ".update-4294967295"};
  const char* kept[] = {".update-",   ".update-01",    ".update-12345678901", ".update-4294967296",
                        ".update-1a", ".update--1",    ".update-+1",          "update-1",
                        ".Update-1",  ".update-1.tmp", "x.update-1",          ".update-٣"};
  for (const std::string sub : {"", "a/b/"}) {
    for (const char* n : gone) writeFile(dir / (sub + n), "left by a dead run");
    for (const char* n : kept) writeFile(dir / (sub + n), "someone else's");
  }
  writeFile(dir / "a/.update-5", "a directory of no listed file");
  std::filesystem::create_directories(dir / "a/b/.update-9");  // a directory, not ours

  SyncResult r = sync(m);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.changed, 0);
  EXPECT_TRUE(srv.paths().empty());
  for (const std::string sub : {"", "a/b/"}) {
    for (const char* n : gone) EXPECT_FALSE(std::filesystem::exists(dir / (sub + n))) << sub << n;
    for (const char* n : kept) EXPECT_EQ(readFile(dir / (sub + n)), "someone else's") << sub << n;
  }
  EXPECT_EQ(readFile(dir / "a/.update-5"), "a directory of no listed file");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/.update-9"));

  // A manifest that is refused removes nothing.
  writeFile(dir / ".update-3", "left by a dead run");
  EXPECT_FALSE(sync(Manifest{"v", {publish("top.txt", "top"), {"../x", "00", 0}}}).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / ".update-3"));
}

// A release may list files named like temporary files: they are installed and stay installed;
// the sweep takes only what a dead run left, never a live download's file.
TEST_F(SyncTest, ListedAndLiveFilesSurviveTheSweep) {
  Manifest m{"v",
             {publish(".update-5", "listed at the top"), publish("data/.update-5", "listed below"),
              publish("data/x.txt", "x")}};
  writeFile(dir / "data/.update-7", "left by a dead run");
  SyncResult first = sync(m);
  ASSERT_TRUE(first.ok()) << first.error->text();
  EXPECT_EQ(first.changed, 3);

  Result<platform::File> live = platform::createNew(dir / "data/.update-9");
  ASSERT_TRUE(live) << live.error().text();
  writeFile(dir / ".update-8", "left by a dead run");
  for (int run = 0; run < 2; ++run) {
    SyncResult again = sync(m);
    ASSERT_TRUE(again.ok()) << again.error->text();
    EXPECT_EQ(again.changed, 0);
    EXPECT_EQ(readFile(dir / ".update-5"), "listed at the top");
    EXPECT_EQ(readFile(dir / "data/.update-5"), "listed below");
    EXPECT_TRUE(std::filesystem::exists(dir / "data/.update-9")) << "live, run " << run;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".update-8"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/.update-7"));
  *live = platform::File();  // its writer is gone: the next sweep takes it
  ASSERT_TRUE(sync(m).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/.update-9"));
}

TEST(TempNames, ExactlyTheNamesDownloadsWrite) {
  struct Case {
    std::string name;
    bool temp;
  };
  const Case cases[] = {
      // As a download names its file: ".update-" and a 32-bit random number in decimal.
      {".update-" + std::to_string(0u), true},
      {".update-" + std::to_string(7u), true},
      {".update-" + std::to_string(1234567890u), true},
      {".update-" + std::to_string(UINT32_MAX), true},
      // Beyond 32 bits, or more than ten digits even where the value would wrap into range.
      {".update-4294967296", false},
      {".update-9999999999", false},
      {".update-12345678901", false},
      {".update-00000000001", false},
      // Not as std::to_string writes a number.
      {".update-", false},
      {".update-01", false},
      {".update-00", false},
      {".update--1", false},
      {".update-+1", false},
      {".update-1a", false},
      {".update-1 ", false},
      {".update-Ù£", false},  // an Arabic-Indic digit
      // Another prefix, or something after the number.
      {"", false},
      {"update-1", false},
      {".Update-1", false},
      {"x.update-1", false},
      {".update-1.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTempName(c.name), c.temp) << c.name;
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
