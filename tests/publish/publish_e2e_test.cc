// korvel-publish end to end: the built program publishes a release folder, a real nginx serves
// the result, and the update client brings an empty folder into line with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "nginx_fixture.h"
#include "platform/sha256.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/updater.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::put;
using korvel::testing::slurp;
using korvel::testing::treeFiles;

using Outcome = korvel::testing::ChildResult;

// Hex SHA-256 of a string, which is the name a blob or a manifest snapshot is stored under.
std::string sha256(const std::string& data) {
  korvel::platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// Each test gets its own temporary folder. SetUp creates release_ but not updates_, so a test can
// tell whether a publish wrote anything at all.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made. Stopping here keeps the fixture
    // from working on paths relative to the working directory.
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(release_);
  }

  // Runs build/korvel-publish with the arguments and no standard input.
  Outcome publish(std::vector<std::string> args) {
    // KORVEL_BUILD_DIR names the folder that holds the built program. Without it, the program is
    // looked for in the working directory.
    const char* build = std::getenv("KORVEL_BUILD_DIR");
    args.insert(args.begin(), std::string(build ? build : ".") + "/korvel-publish");
    korvel::testing::ChildRun run;
    run.argv = std::move(args);
    return korvel::testing::runChild(run);
  }
  // The usual run: the release folder is published into the updates folder under the given label.
  Outcome publish(const std::string& version) {
    return publish({"-version", version, release_.string(), updates_.string()});
  }

  fs::path platformDir() const { return updates_ / "windows-amd64"; }
  fs::path blobDir() const { return platformDir() / "blobs"; }


  // Inode and modification time of a blob. A blob replaced by a new file would normally show a new
  // inode, and one rewritten in place a new time, so both unchanged means the publish left it
  // alone.
  struct BlobId {
    ino_t inode;
    struct timespec mtime;
  };
  // Keyed by file name, which for a blob is its digest.
  std::map<std::string, BlobId> blobIds() const {
    std::map<std::string, BlobId> ids;
    for (const auto& e : fs::directory_iterator(blobDir())) {
      struct stat st {};
      stat(e.path().c_str(), &st);
      ids[e.path().filename()] = {st.st_ino, st.st_mtim};
    }
    return ids;
  }

  // Fetches the manifest from nginx and syncs `into`; returns the progress lines.
  std::vector<std::string> sync(const korvel::test::Nginx& nginx, const fs::path& into,
                                korvel::update::Manifest* fetched = nullptr) {
    // On a failed fetch the expectation reports the error and an empty list comes back, so a
    // caller comparing lines fails too instead of dereferencing nothing.
    std::string base = nginx.url() + "/updates";
    auto m = korvel::update::Fetch(base);
    EXPECT_TRUE(m.has_value()) << m.error().text();
    if (!m) return {};
    std::vector<std::string> lines;
    // SyncDir hands each progress line to the callback, and the lines are collected so tests can
    // compare them.
    auto res = korvel::update::SyncDir(*m, base, into.string(),
                                       [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(res.ok()) << res.error->text();
    // The manifest is copied out only when the caller asked for it.
    if (fetched) *fetched = *m;
    return lines;
  }

  // Declaration order matters here: dir_ is built from tmp_, and release_ and updates_ from dir_,
  // and members are initialised in that order.
  korvel::testing::TempDir tmp_{"korvel-publish-test"};
  fs::path dir_ = tmp_.path();
  fs::path release_ = dir_ / "release";
  fs::path updates_ = dir_ / "updates";
};

// A release with nested folders, two files of one content, an empty file, a name beyond ASCII, a
// version label that needs escapes, and a file larger than one read.
TEST_F(PublishTest, PublishedTreeServedByNginxSyncsIntoAnEmptyFolder) {
  // The buffer is 3 MiB plus 17 bytes, more than one read, filled with i * 7919 >> 3 so it is not
  // all zeros. For example, byte 1 is 7919 >> 3 = 989, kept as its low byte 221.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 >> 3);
  // Nine files with eight distinct contents, since world.map and copy.map share big. The names
  // a-b, a.b, a/b and Z test the order of entries in the manifest.
  const std::map<std::string, std::string> files = {
      {"client.exe", "#!/bin/sh\necho game\n"},
      {"data/maps/world.map", big},
      {"data/maps/copy.map", big},
      {"data/empty.dat", ""},
      {"docs/\xc3\xbc"
       "ber \xe2\x84\xa2.txt",
       "unicode name\n"},
      {"a-b", "dash"},
      {"a.b", "dot"},
      {"a/b", "slash"},
      {"Z", "upper"},
  };
  for (const auto& [path, content] : files) put(release_ / path, content);
  // An empty folder holds no file, so it is not among the 9 files counted below.
  fs::create_directories(release_ / "empty-folder");
  // The label holds quotes, a backslash, bytes beyond ASCII and < & >. It comes back equal through
  // Fetch only if the manifest writes it with correct escapes.
  const std::string version = "v7 \"beta\" \\ \xc3\xa9t\xc3\xa9 <&>";

  Outcome r = publish(version);
  ASSERT_EQ(r.status, 0) << r.err;
  // The child's standard error is a pipe, so it must stay empty on success.
  EXPECT_EQ(r.err, "");  // no progress when standard error is not a terminal
  EXPECT_NE(r.out.find("9 files"), std::string::npos) << r.out;
  // Eight blobs, one per distinct content, and all of them are new on a first publish.
  EXPECT_NE(r.out.find("8 blobs (8 new)"), std::string::npos) << r.out;

  // One blob per distinct content, named after it; no temporary files left behind.
  std::set<std::string> blobs;
  for (const auto& e : fs::directory_iterator(blobDir())) {
    std::string name = e.path().filename();
    blobs.insert(name);
    // Each blob's content hashes to its own file name.
    EXPECT_EQ(sha256(slurp(e.path())), name);
    // Every blob must be readable by other users, not only by the publishing user.
    EXPECT_EQ(e.status().permissions() & fs::perms::others_read, fs::perms::others_read);
  }
  std::set<std::string> contents;
  for (const auto& [path, content] : files) contents.insert(sha256(content));
  // Equal sets mean exactly one blob per distinct content and nothing else in blobs, temporary
  // files included.
  EXPECT_EQ(blobs, contents);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(platformDir())) top.insert(e.path().filename());
  // Exactly these four entries, so nothing else is left at the top of the platform folder.
  EXPECT_EQ(top, (std::set<std::string>{"blobs", "history.txt", "manifest.json", "manifests"}));
  // The manifest is kept under its digest too, for going back to it and for prune.
  const std::string manifest = slurp(platformDir() / "manifest.json");
  EXPECT_EQ(slurp(platformDir() / "manifests" / (sha256(manifest) + ".json")), manifest);

  // nginx serves the updates folder as published. The client then syncs from it over HTTP into an
  // install folder that has not been created.
  korvel::test::Nginx nginx(updates_.string());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  korvel::update::Manifest m;
  auto lines = sync(nginx, dir_ / "install", &m);
  EXPECT_EQ(treeFiles(dir_ / "install"), files);
  EXPECT_EQ(m.Version, version);
  std::vector<std::string> paths;
  // Each manifest size must match its release file. files.at throws for a path that is not in the
  // release.
  for (const auto& f : m.Files) {
    paths.push_back(f.Path);
    EXPECT_EQ(f.Size, std::int64_t(files.at(f.Path).size())) << f.Path;
  }
  // Whole paths are sorted by byte value. Z (0x5A) comes before every lower-case letter, and a-b,
  // a.b, a/b follow the order of -, . and / (0x2D, 0x2E, 0x2F). Sorting folder by folder would put
  // a/b before a-b instead.
  const std::vector<std::string> byteOrder = {"Z",
                                              "a-b",
                                              "a.b",
                                              "a/b",
                                              "client.exe",
                                              "data/empty.dat",
                                              "data/maps/copy.map",
                                              "data/maps/world.map",
                                              "docs/\xc3\xbc"
                                              "ber \xe2\x84\xa2.txt"};
  EXPECT_EQ(paths, byteOrder);
  ASSERT_FALSE(lines.empty());
  // The first progress line counts every file of the release, the empty one included.
  EXPECT_EQ(lines[0], "downloading 9 file(s)...");
}

// Publishing the same folder again writes no blob; a new release adds blobs, keeps the old ones
// (clients of the previous manifest may still fetch them), and the client fetches only what
// changed.
TEST_F(PublishTest, RepublishRewritesNoBlobAndUpdatesFetchOnlyChanges) {
  // Three files with three distinct contents, so three blobs.
  put(release_ / "client.exe", "client v1");
  put(release_ / "data/a.txt", "a");
  put(release_ / "data/b.txt", "b");
  ASSERT_EQ(publish("v1").status, 0);
  // Identities are recorded before the second publish, to show that it touches no blob.
  auto before = blobIds();
  std::string manifest = slurp(platformDir() / "manifest.json");

  Outcome again = publish("v1");
  ASSERT_EQ(again.status, 0) << again.err;
  // Publishing the same release again finds all three blobs and writes none.
  EXPECT_NE(again.out.find("3 blobs (0 new)"), std::string::npos) << again.out;
  auto after = blobIds();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, id] : before) {
    EXPECT_EQ(after[name].inode, id.inode) << name;
    EXPECT_EQ(after[name].mtime.tv_sec, id.mtime.tv_sec) << name;
    EXPECT_EQ(after[name].mtime.tv_nsec, id.mtime.tv_nsec) << name;
  }
  // The same label and content give a manifest identical byte for byte.
  EXPECT_EQ(slurp(platformDir() / "manifest.json"), manifest);

  korvel::test::Nginx nginx(updates_.string());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  // Brings install up to v1, so the next sync has only the changes to fetch.
  sync(nginx, dir_ / "install");

  // client.exe changes and data/c.txt appears, so v2 names four contents, two of them new. The
  // blobs folder keeps the old client blob too, giving 3 + 2 = 5 blobs.
  put(release_ / "client.exe", "client v2");
  put(release_ / "data/c.txt", "c");
  Outcome v2 = publish("v2");
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_NE(v2.out.find("4 blobs (2 new)"), std::string::npos) << v2.out;
  EXPECT_EQ(blobIds().size(), 5u);
  auto lines = sync(nginx, dir_ / "install");
  // Only the two changed files are downloaded, in manifest order, and they are numbered against
  // the count of downloads.
  EXPECT_EQ(lines, (std::vector<std::string>{"downloading 2 file(s)...", "  1/2 client.exe",
                                             "  2/2 data/c.txt"}));
  EXPECT_EQ(treeFiles(dir_ / "install"), treeFiles(release_));
  // A sync with nothing to change reports no line at all.
  EXPECT_EQ(sync(nginx, dir_ / "install"), std::vector<std::string>{});
}

// Each refused release leaves the updates folder unwritten and says why on standard error.
TEST_F(PublishTest, RefusedReleasesWriteNothing) {
  // Each case names the damage, a function that adds it to a release holding client.exe, and a
  // fragment of the expected message.
  struct Case {
    const char* name;
    void (*make)(const fs::path& release);
    const char* message;
  };
  const Case cases[] = {
      {"symlink to a file",
       [](const fs::path& r) { fs::create_symlink("client.exe", r / "link.exe"); },
       "\"link.exe\": is a symbolic link"},
      {"symlink to a folder",
       [](const fs::path& r) {
         // The target folder exists, so the link is refused for being a link, not for pointing
         // nowhere.
         fs::create_directories(r / "data");
         fs::create_directory_symlink("data", r / "more");
       },
       "\"more\": is a symbolic link"},
      {"dangling symlink", [](const fs::path& r) { fs::create_symlink("nowhere", r / "x"); },
       "\"x\": is a symbolic link"},
      {"fifo", [](const fs::path& r) { mkfifo((r / "pipe").c_str(), 0600); },
       "\"pipe\": is neither a regular file nor a folder"},
      {"backslash", [](const fs::path& r) { put(r / "a\\b.txt", "x"); },
       "\"a\\\\b.txt\": contains a backslash"},
      {"invalid UTF-8", [](const fs::path& r) { put(r / "data" / "caf\xe9.txt", "x"); },
       "\"data/caf\\xe9.txt\": is not valid UTF-8"},
      {"colon", [](const fs::path& r) { put(r / "a:b", "x"); }, "\"a:b\": contains \":\""},
      {"device folder", [](const fs::path& r) { put(r / "aux" / "x.txt", "x"); },
       "\"aux\": is the name of a device"},
      {"trailing space", [](const fs::path& r) { put(r / "x ", "x"); }, "ends in a space"},
      {"letter case", [](const fs::path& r) { put(r / "CLIENT.EXE", "x"); },
       "\"CLIENT.EXE\" and \"client.exe\": differ only in letter case"},
      {"sequence state file", [](const fs::path& r) { put(r / ".Korvel-Release-Sequence", "9"); },
       "\".Korvel-Release-Sequence\": is the name of one of the setup's own release state files"},
      {"installed release state file",
       [](const fs::path& r) { put(r / ".korvel-release-manifest", "9"); },
       "\".korvel-release-manifest\": is the name of one of the setup's own release state files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a release holding only client.exe, so damage from the previous case
    // does not carry over.
    fs::remove_all(release_);
    put(release_ / "client.exe", "client");
    c.make(release_);
    Outcome r = publish("v1");
    // Status 1 marks a refused release, as against status 2 for some bad command lines in the next
    // test.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The refusal comes before the updates folder is even created.
    EXPECT_FALSE(fs::exists(updates_));
  }
}

// Status 2 marks errors in the command line itself: an unknown flag, a missing value, a flag that
// needs -sign, or a malformed number. Status 1 marks values that parse but cannot be used, such as
// a file that holds no key or folders nested in each other.
TEST_F(PublishTest, BadInvocationsWriteNothing) {
  put(release_ / "client.exe", "client");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::string rel = release_.string(), upd = updates_.string();
  // -sequence must be a plain positive decimal that fits in 64 bits. 0, 18446744073709551616
  // (2^64, one past the largest) and +4 are all refused.
  const Case cases[] = {
      {{"-version=", rel, upd}, 1, "the version label is empty"},
      {{"-version", "v\xff", rel, upd}, 1, "not valid UTF-8"},
      {{"-version", "v1\n", rel, upd}, 1, "contains a control character"},
      {{"-version", "v1", rel, rel + "/updates"}, 1, "neither inside the other"},
      {{"-version", "v1", upd + "/release", upd}, 1, "neither inside the other"},
      {{"-version", "v1", rel + "/missing", upd}, 1, "release folder"},
      {{"-version", "v1", rel + "/client.exe", upd}, 1, "not a folder"},
      {{rel, upd}, 2, "missing -version"},
      {{"-version", "v1", rel}, 2, "expected two folders"},
      {{"-version"}, 2, "flag needs an argument: -version"},
      {{"-force", rel, upd}, 2, "flag provided but not defined: -force"},
      {{"-version", "v1", "-expires", "1d", rel, upd}, 2, "-expires needs -sign"},
      {{"-version", "v1", "-sign", rel + "/client.exe", "-expires", "1w", rel, upd},
       2,
       "bad -expires value"},
      {{"-version", "v1", "-sign", rel + "/client.exe", rel, upd}, 1, "not a PEM private key"},
      {{"-version", "v1", "-sign", rel + "/missing.pem", rel, upd}, 1, "signing key"},
      {{"-version", "v1", "-sequence", "3", rel, upd}, 2, "-sequence needs -sign"},
      {{"-version", "v1", "-trust", rel + "/client.exe", rel, upd}, 2, "-trust needs -sign"},
      {{"-version", "v1", "-sign", rel + "/client.exe", "-sequence", "0", rel, upd},
       2,
       "bad -sequence value"},
      {{"-version", "v1", "-sign", rel + "/client.exe", "-sequence", "18446744073709551616", rel,
        upd},
       2,
       "bad -sequence value"},
      {{"-version", "v1", "-sign", rel + "/client.exe", "-sequence", "+4", rel, upd},
       2,
       "bad -sequence value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = publish(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(updates_));
    // Both places are checked because one case puts the updates folder inside the release folder.
    EXPECT_FALSE(fs::exists(release_ / "updates"));
  }
  // -h prints the usage to standard error and exits with 0.
  Outcome help = publish(std::vector<std::string>{"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage: korvel-publish -version LABEL [-sign KEY.pem [-expires "
                          "DURATION] [-trust PUB.pem]...\n                      [-sequence N]] "
                          "RELEASE_DIR UPDATES_DIR"),
            std::string::npos);
}

// An encrypted signing key asks for its passphrase on the terminal; a wrong one and an
// interrupted prompt are told as what they are, not as a file that holds no key.
TEST_F(PublishTest, EncryptedKeyNamesWhyItCouldNotBeRead) {
  put(release_ / "client.exe", "MZ");
  // KORVEL_TEST_KEYS is the folder of test keys, and this key is stored encrypted.
  const std::string key = std::string(KORVEL_TEST_KEYS) + "/test-release-key-1.enc.pem";
  const char* build = std::getenv("KORVEL_BUILD_DIR");
  korvel::testing::ChildRun run;
  run.argv = {std::string(build ? build : ".") + "/korvel-publish", "-version", "v1", "-sign", key,
              release_.string(), updates_.string()};
  struct Case {
    std::string typed;
    int status;
    std::string said;
  };
  // A wrong passphrase, an interrupted entry and the right passphrase; only the last one
  // publishes.
  const Case cases[] = {
      {"guess\n", 1, "test-release-key-1.enc.pem\": wrong passphrase"},
      {"\x03", 1, "test-release-key-1.enc.pem\": passphrase entry interrupted"},
      {"korvel-test\n", 0, "Published \"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // runChildOnTerminal sets this flag to whether echo was on when the child finished. Echo must
    // be back on whichever way the prompt ended.
    bool echoAtEnd = false;
    // OpenSSL prints its prompt before it is ready to read: type once echo is off.
    Outcome r = korvel::testing::runChildOnTerminal(run, {{"Enter PEM pass phrase:", c.typed, true}},
                                                    echoAtEnd);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    // None of the outcomes may be reported as a file that holds no key.
    EXPECT_EQ(r.out.find("not a PEM private key"), std::string::npos) << r.out;
    EXPECT_TRUE(echoAtEnd);
    // The updates folder exists only after the successful run.
    EXPECT_EQ(fs::exists(updates_), c.status == 0);
  }
}

// The update client reads at most 8 MiB of a manifest: a release whose manifest would be longer
// is refused before anything is written. Long names make that take a few thousand files.
TEST_F(PublishTest, ManifestBeyondTheClientLimitIsRefused) {
  // Fourteen nested folders with 250-character names give a path prefix of 14 × 251 = 3514 bytes.
  fs::path deep = release_;
  for (int i = 0; i < 14; ++i) deep /= std::string(250, char('a' + i));
  fs::create_directories(deep);
  // Each of the 2500 files has about 3758 bytes of path. With the 64-digit digest that is near 3.9
  // KB per manifest line, about 9.6 MB in all, which is above 8388608.
  for (int i = 0; i < 2500; ++i) {
    // The temporary stream creates each file empty, so every entry shares one content.
    std::ofstream(deep / (std::to_string(i) + std::string(240, 'f')));
  }
  Outcome r = publish("v1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the update client reads at most 8388608"), std::string::npos) << r.err;
  // Nothing is written, because the size check comes before the updates folder is made.
  EXPECT_FALSE(fs::exists(updates_));
}

}  // namespace
