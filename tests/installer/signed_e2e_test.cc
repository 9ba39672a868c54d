// korvel-setup-signed (the setup with test release keys 1 and 2 built in) run end to end against
// the test server: a signed release installs; each forged, stale, expired or missing statement is
// refused before anything is downloaded; a blob that goes on past its listed size is cut off;
// korvel-publish -sign round trip. And the setup without keys never asks for a statement.
#include <filesystem>
#include <string>
#include <vector>

#include "../keys/test_signing.h"
#include "platform/sha256.h"
#include "publish/sign.h"
#include "setup_fixture.h"
#include "transcript.h"
#include "update/statement.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kInput[] = "alice\nsecret\n\n\nn\n\n";  // no launch: the run ends at the Enter

std::string keyFile(int n) { return testKeyFile(n); }

struct Signing {
  int key = 1;
  std::uint64_t sequence = 1;
  std::int64_t expiresIn = 3600;
  int alsoKey = 0;  // a second signer, when not 0
};

class SignedSetup : public SetupTest {
 protected:
  SignedSetup() { program = "korvel-setup-signed"; }

  std::string statementTarget() const { return releaseTarget + "/manifest.sig"; }
  std::string statementUrl() const { return baseUrl() + "/windows-amd64/manifest.sig"; }
  static std::string snapshotName(const std::string& manifest) {
    platform::Sha256 h;
    h.update(manifest);
    return "/manifests/" + h.hexDigest() + ".json";
  }
  std::string snapshotTarget(const std::string& manifest) const {
    return releaseTarget + snapshotName(manifest);
  }
  std::string snapshotUrl(const std::string& manifest) const {
    return baseUrl() + "/windows-amd64" + snapshotName(manifest);
  }
  std::string stateFile() const { return derivedDir() + "/.korvel-release-sequence"; }
  std::string recordFile() const { return derivedDir() + "/.korvel-release-manifest"; }

  static std::string statementFor(const std::string& manifest, Signing s) {
    if (s.alsoKey) return signedStatement(manifest, {s.key, s.alsoKey}, s.sequence, s.expiresIn);
    return signedStatement(manifest, {s.key}, s.sequence, s.expiresIn);
  }

  // Publishes files with a statement and the manifest's snapshot; returns the statement.
  std::string publishSigned(const FileList& files, Signing s) {
    const std::string manifest = publish(files);
    server.serve(snapshotTarget(manifest), manifest);
    std::string statement = statementFor(manifest, s);
    server.serve(statementTarget(), statement);
    return statement;
  }

  // A first release, installed: files v1, sequence 5.
  void installFirst() {
    publishSigned(defaultFiles(), {.sequence = 5});
    ChildResult r = setup({"-dir="}, kInput);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(read(stateFile()), "5\n");
    server.clearLog();
  }

  static FileList secondFiles() {
    return {{"client.exe", kClientScript}, {"data/readme.txt", "Welcome to Korvel, again.\n"}};
  }

  // The run failed in the fetch with reason, asked for nothing but statement (and manifest), and
  // left the first release in place.
  void expectRefused(const ChildResult& r, const std::string& reason) {
    EXPECT_NE(r.out.find("\nSetup failed: fetch manifest: " + reason + "\n" + kPressEnter),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
    for (const std::string& p : server.paths())
      EXPECT_EQ(p.find("/blobs/"), std::string::npos) << p;
    EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
    EXPECT_EQ(read(stateFile()), "5\n");
  }
};

TEST_F(SignedSetup, SignedReleaseInstalls) {
  publishSigned(defaultFiles(), {.sequence = 3});
  // What a cache may still hold under the plain name must not matter: the setup follows the
  // statement to the manifest it signs.
  server.serve(manifestTarget(), "{\"version\": \"stale\", \"files\": []}");
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, headTranscript(derivedDirText(), defaultFiles()).size()),
            headTranscript(derivedDirText(), defaultFiles()));
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
  EXPECT_EQ(read(stateFile()), "3\n");
  const std::vector<std::string> paths = server.paths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], statementTarget());  // the statement before the manifest
  EXPECT_EQ(paths[1], snapshotTarget(publish(defaultFiles())));
}

TEST_F(SignedSetup, RotatedKeyAndNewerRelease) {
  installFirst();
  publishSigned(secondFiles(), {.key = 2, .sequence = 6});
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel, again.\n");
  EXPECT_EQ(read(stateFile()), "6\n");
}

// A statement signed by the old and the new key of a rotation: setups that trust either accept it,
// whether they read the first signature (key 1 there) or the list; one that trusts neither
// refuses, naming the signers and the keys it trusts.
TEST_F(SignedSetup, TwoSignersAcceptedBySetupsTrustingEither) {
  const std::string manifest = publish(defaultFiles());
  server.serve(snapshotTarget(manifest), manifest);
  struct Case {
    int first, second;      // the signers, the first also making the first signature
    const char* program;    // the setup run, and the keys it trusts
    std::string refusal;    // empty: installs
  };
  const Case cases[] = {
      {1, 3, "korvel-setup-signed", ""},   // key 1, in both parts
      {1, 3, "korvel-setup-trusts-3", ""}, // key 3, in the list alone
      {3, 2, "korvel-setup-signed", ""},   // key 2, in the list; key 3 unknown to it
      {3, 2, "korvel-setup-trusts-3", ""}, // key 3, in both parts
      {1, 3, "korvel-setup-trusts-2",
       "signed by keys " + testKeyId(1) + ", " + testKeyId(3) + ", not by one this setup trusts (" +
           testKeyId(2) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second) + " " + c.program);
    fs::remove_all(derivedDir());
    server.serve(statementTarget(),
                 statementFor(manifest, {.key = c.first, .sequence = 3, .alsoKey = c.second}));
    program = c.program;
    ChildResult r = setup({"-dir="}, kInput);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
      EXPECT_EQ(read(stateFile()), "3\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("\nSetup failed: fetch manifest: " + statementUrl() +
                           ": signature does not verify: " + c.refusal + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(exists(derivedDir() + "/data/readme.txt"));
    }
  }
}

// Two caching edges that disagree after a publish: edge A still serves sequence 7, edge B has 8.
// A player's setup goes through each in turn, as round-robin DNS or a CDN may send it. Every run
// succeeds; once 8 is installed a run through A never goes back to 7, but brings the folder into
// line with 8 (fetched from A by its digest) and says so in one line.
TEST_F(SignedSetup, EdgesThatDisagreeNeverFailARun) {
  const FileList v7 = defaultFiles();
  FileList v8 = secondFiles();
  v8[0].second = clientProgram();
  test::TestServer edgeB;
  const std::string hostA = host;
  const std::string hostB = "127.0.0.1:" + std::to_string(edgeB.port()) + "/g";
  const std::string m8 = publish(v8, "v8");
  const std::string m7 = publish(v7, "v7");  // edge A's manifest.json, and both releases' blobs
  const std::string st7 = statementFor(m7, {.sequence = 7});
  const std::string st8 = statementFor(m8, {.sequence = 8});
  // Edge A: the old statement, and what it passes through to the origin: both snapshots, blobs.
  server.serve(statementTarget(), st7);
  server.serve(snapshotTarget(m7), m7);
  server.serve(snapshotTarget(m8), m8);
  // Edge B: the new release.
  edgeB.serve(statementTarget(), st8);
  edgeB.serve(snapshotTarget(m8), m8);
  edgeB.serve(manifestTarget(), m8);
  for (const auto& [path, content] : v8) {
    platform::Sha256 h;
    h.update(content);
    edgeB.serve(blobTarget(h.hexDigest()), content);
  }

  struct Run {
    const char* edge;
    bool damage;          // a file of the installed release changed before the run
    const char* version;  // the release installed after it
    const char* line;     // what the run says of the release
  };
  const std::string kept =
      "Keeping version v8: the server still offers an older release (sequence 7 < 8), as a cache "
      "may after a publish\n";
  const Run runs[] = {
      {"A", false, "v7", "Latest version: v7\n"},
      {"B", false, "v8", "Latest version: v8\n"},
      {"A", false, "v8", nullptr},
      {"A", true, "v8", nullptr},
      {"B", false, "v8", "Latest version: v8\n"},
      {"A", false, "v8", nullptr},
  };
  int n = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE("run " + std::to_string(++n) + " through edge " + run.edge);
    if (run.damage) write(derivedDir() + "/data/readme.txt", "changed by hand\n");
    host = std::string(run.edge) == "A" ? hostA : hostB;
    ChildResult r = setup({"-dir="}, kInput);
    host = hostA;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(run.line ? std::string(run.line) : kept), std::string::npos) << r.out;
    const FileList& want = std::string(run.version) == "v7" ? v7 : v8;
    for (const auto& [path, content] : want) EXPECT_EQ(read(derivedDir() + "/" + path), content);
    EXPECT_EQ(read(stateFile()), std::string(run.version) == "v7" ? "7\n" : "8\n");
    // The damaged file is downloaded again: the folder is in line with 8.
    if (run.damage) {
      EXPECT_NE(r.out.find("downloading 1 file(s)...\n"), std::string::npos) << r.out;
    }
  }
  // What the folder recorded of the installed release: its sequence, digest and size.
  platform::Sha256 h;
  h.update(m8);
  EXPECT_EQ(read(recordFile()), "8 " + h.hexDigest() + " " + std::to_string(m8.size()) + "\n");
}

TEST_F(SignedSetup, ChangedManifestByte) {
  installFirst();
  const std::string manifest = publish(secondFiles());
  server.serve(statementTarget(), statementFor(manifest, {.sequence = 6}));
  std::string changed = manifest;
  changed[changed.find("v9-test") + 6] = 'T';
  server.serve(snapshotTarget(manifest), changed);
  expectRefused(setup({"-dir="}, kInput),
                snapshotUrl(manifest) + ": manifest does not match its signed digest");
  // A statement whose manifest is not there (a copy of the tree without "manifests").
  server.status(snapshotTarget(manifest), 404, "Not Found");
  expectRefused(setup({"-dir="}, kInput), snapshotUrl(manifest) + ": 404 Not Found");
  // A manifest that goes on past its signed size is read no further than that size.
  server.serve(snapshotTarget(manifest), manifest + std::string(100000, ' ') + "junk");
  EXPECT_EQ(setup({"-dir="}, kInput).status, 0);
}

TEST_F(SignedSetup, ForgedStaleExpiredOrMissingStatement) {
  installFirst();
  const std::string manifest = publish(secondFiles());
  std::string edited = statementFor(manifest, {.sequence = 6});
  edited.replace(edited.find("\"sequence\": 6"), 13, "\"sequence\": 9");
  const std::string trusted = testKeyId(1) + ", " + testKeyId(2);
  const std::string expired = statementFor(manifest, {.sequence = 6, .expiresIn = -60});
  auto expiresOf = [](const std::string& st) {
    return st.substr(st.find("\"expires\": \"") + 12, 20);
  };
  const std::string expiredOn = expiresOf(expired);
  const std::string olderExpired = statementFor(manifest, {.sequence = 4, .expiresIn = -60});
  struct Case {
    const char* what;
    std::string statement;  // empty: none served
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"edited", edited, statementUrl() + ": signature does not verify"},
      {"foreign key", statementFor(manifest, {.key = 3, .sequence = 6}),
       statementUrl() + ": signature does not verify: signed by key " + testKeyId(3) +
           ", not by one this setup trusts (" + trusted + ")"},
      {"expired", expired, statementUrl() + ": statement expired on " + expiredOn},
      // Older and expired: refused whatever the folder recorded.
      {"older, expired", olderExpired,
       statementUrl() + ": statement expired on " + expiresOf(olderExpired)},
      {"older, forged", [&] {
         std::string st = statementFor(manifest, {.sequence = 3});
         return st.replace(st.find("\"sequence\": 3"), 13, "\"sequence\": 4");
       }(),
       statementUrl() + ": signature does not verify"},
      // Older, genuine and unexpired, but the folder was last updated by a setup that kept no
      // record of the installed release: nothing to bring it into line with.
      {"older, no record of the installed release", statementFor(manifest, {.sequence = 4}),
       statementUrl() + ": release older than the one installed (sequence 4 < 5)"},
      {"missing", "", statementUrl() + ": 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "older, no record of the installed release") fs::remove(recordFile());
    if (c.statement.empty()) {
      server.status(statementTarget(), 404, "Not Found");
    } else {
      server.serve(statementTarget(), c.statement);
    }
    server.clearLog();
    expectRefused(setup({"-dir="}, kInput), c.reason);
    EXPECT_EQ(server.paths(), std::vector<std::string>{statementTarget()});
  }
}

TEST_F(SignedSetup, EndlessBlobStopsAtItsSize) {
  installFirst();
  const FileList files = secondFiles();
  publishSigned(files, {.sequence = 6});
  platform::Sha256 h;
  h.update(files[1].second);
  const std::string sha = h.hexDigest();
  test::Reply endless;
  endless.endless = true;
  server.route(blobTarget(sha), endless);
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_NE(r.out.find("\nSetup failed: download: data/readme.txt: " + baseUrl() +
                       "/windows-amd64/blobs/" + sha + ": blob larger than its listed size (" +
                       std::to_string(files[1].second.size()) + " bytes)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
  for (const auto& e : fs::recursive_directory_iterator(derivedDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << e.path();
}

TEST_F(SignedSetup, StateFileIsNoReleaseFile) {
  publishSigned({{".korvel-release-sequence", "99\n"}}, {.sequence = 1});
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_NE(r.out.find("Setup failed: download: manifest: unsafe path "
                       "\".korvel-release-sequence\"\n"),
            std::string::npos)
      << r.out;
}

TEST_F(SignedSetup, UnsignedBuildAsksForNoStatement) {
  program = "korvel-setup";
  publishSigned(defaultFiles(), {.sequence = 3});
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& p : server.paths()) EXPECT_NE(p, statementTarget());
  EXPECT_FALSE(exists(stateFile()));
}

// korvel-publish -sign writes what korvel-setup-signed accepts; the next publish carries on the
// sequence, also with another key (told to trust the previous one); the statement is in place
// before the manifest.
TEST_F(SignedSetup, PublishSignRoundTrip) {
  const std::string release = home + "/release", updates = home + "/updates";
  const std::string platformDir = updates + "/windows-amd64";
  auto publishTool = [&](int key, const std::string& content,
                         std::vector<std::string> extra = {}) {
    write(release + "/data/readme.txt", content);
    write(release + "/client.exe", kClientScript);
    ChildRun run;
    run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish",
                "-version",
                "v9-test",
                "-sign",
                keyFile(key),
                "-expires",
                "2h"};
    run.argv.insert(run.argv.end(), extra.begin(), extra.end());
    run.argv.push_back(release);
    run.argv.push_back(updates);
    return runChild(run);
  };
  auto serveTree = [&] {
    for (const auto& e : fs::recursive_directory_iterator(platformDir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), platformDir).string();
      server.serve(releaseTarget + "/" + rel, read(e.path().string()));
    }
  };

  ChildResult p = publishTool(1, "Welcome to Korvel.\n");
  ASSERT_EQ(p.status, 0) << p.err;
  serveTree();
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(stateFile()), "1\n");

  p = publishTool(2, "Welcome to Korvel, again.\n",
                  {"-trust", std::string(KORVEL_TEST_KEYS) + "/test-release-key-1.pub.pem"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(read(platformDir + "/manifest.sig").find("\"sequence\": 2,"), std::string::npos);
  serveTree();
  r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel, again.\n");
  EXPECT_EQ(read(stateFile()), "2\n");

  // The manifest cannot be put in place: the new statement is there already, the old manifest
  // stays, and no temporary file is left.
  fs::remove(platformDir + "/manifest.json");
  fs::create_directories(platformDir + "/manifest.json/in-the-way");
  p = publishTool(2, "Third.\n");
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(read(platformDir + "/manifest.sig").find("\"sequence\": 3,"), std::string::npos);
  for (const auto& e : fs::directory_iterator(platformDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A statement that expired (no re-signing for too long): signed setups refuse the release until
// korvel-publish resign renews it, with no release folder; the next publish then carries on.
TEST_F(SignedSetup, ResignAfterExpiryAndPublishOn) {
  const std::string release = home + "/release", updates = home + "/updates";
  const std::string platformDir = updates + "/windows-amd64";
  const std::string tool = std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish";
  auto run = [&](std::vector<std::string> args) {
    ChildRun r;
    r.argv = {tool};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    return runChild(r);
  };
  auto serveTree = [&] {
    for (const auto& e : fs::recursive_directory_iterator(platformDir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), platformDir).string();
      server.serve(releaseTarget + "/" + rel, read(e.path().string()));
    }
  };
  write(release + "/data/readme.txt", "Welcome to Korvel.\n");
  write(release + "/client.exe", clientProgram());
  ChildResult p = run({"-version", "v9-test", "-sign", keyFile(1), release, updates});
  ASSERT_EQ(p.status, 0) << p.err;
  // What the tree holds after 30 days without a publish: the same statement, expired.
  const std::string expired = statementFor(read(platformDir + "/manifest.json"),
                                           {.sequence = 1, .expiresIn = -60});
  write(platformDir + "/manifest.sig", expired);
  serveTree();
  ChildResult r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(statementUrl() + ": statement expired on "), std::string::npos) << r.out;

  fs::remove_all(release);  // not needed to re-sign
  p = run({"resign", "-sign", keyFile(1), "-expires", "1h", updates});
  ASSERT_EQ(p.status, 0) << p.err;
  serveTree();
  r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
  EXPECT_EQ(read(stateFile()), "2\n");

  write(release + "/data/readme.txt", "Welcome to Korvel, again.\n");
  write(release + "/client.exe", clientProgram());
  p = run({"-version", "v10-test", "-sign", keyFile(1), release, updates});
  ASSERT_EQ(p.status, 0) << p.err;
  serveTree();
  r = setup({"-dir="}, kInput);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel, again.\n");
  EXPECT_EQ(read(stateFile()), "3\n");
}

}  // namespace
}  // namespace korvel::testing
