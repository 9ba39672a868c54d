// A signed manifest binds each blob to its listed size; an unsigned one leaves Size out of play.
// And the Updater without keys asks for no statement and writes no state file.
#include <gtest/gtest.h>

#include "helpers.h"
#include "test_server.h"
#include "update/updater.h"

namespace korvel::update {
namespace {

using korvel::test::Reply;
using testing::leftovers;
using testing::readFile;
using testing::sha256Hex;

using SignedSyncTest = testing::ServedDirTest;

TEST_F(SignedSyncTest, BlobBeyondItsSizeFailsOnlyWhenSigned) {
  const std::string content = "twelve bytes";
  const std::string sha = sha256Hex(content);
  srv.serve(blobPath(sha), content);
  struct Case {
    bool signed_;
    std::int64_t size;
    std::string error;  // empty: the sync succeeds
  };
  const Case cases[] = {
      {false, 3, ""},  // Size plays no part without a signature
      {false, -1, ""},
      {true, 12, ""},
      {true, 11,
       "f.txt: " + base() + "/windows-amd64/blobs/" + sha +
           ": blob larger than its listed size (11 bytes)"},
      {true, 0,
       "f.txt: " + base() + "/windows-amd64/blobs/" + sha +
           ": blob larger than its listed size (0 bytes)"},
      // Shorter than its listed size: the cap has nothing to say, the digest decides.
      {true, 13, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signed_) + " " + std::to_string(c.size));
    std::filesystem::remove_all(dir / "f.txt");
    Manifest m{"v1", {{"f.txt", sha, c.size}}};
    m.Signed = c.signed_;
    SyncResult r = SyncDir(m, base(), dir.path(), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->text();
      EXPECT_EQ(readFile(dir / "f.txt"), content);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST_F(SignedSyncTest, EndlessBlobOfASignedReleaseEnds) {
  Reply endless;
  endless.endless = true;
  endless.chunkSize = 64 * 1024;  // past the listed size in few writes
  const std::string sha = sha256Hex("x");
  srv.route(blobPath(sha), endless);
  Manifest m{"v1", {{"big/f.bin", sha, 1 << 20}}};
  m.Signed = true;
  SyncResult r = SyncDir(m, base(), dir.path(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->text().find("blob larger than its listed size (1048576 bytes)"),
            std::string::npos);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(SignedSyncTest, WithoutKeysNoStatementAndNoStateFile) {
  srv.serve("/updates/windows-amd64/manifest.json", R"({"version": "v1"})");
  Result<Manifest> m = Updater({.now = [] { return std::int64_t{0}; }}).Fetch(base(), dir.path());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->Signed);
  EXPECT_EQ(srv.paths(), std::vector<std::string>{"/updates/windows-amd64/manifest.json"});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel::update
