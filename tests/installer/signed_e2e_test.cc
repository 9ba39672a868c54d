// korvel-setup-signed (the setup with test release keys 1 and 2 built in) run end to end against
// the test server: a signed release installs; each forged, stale, expired or missing statement is
// refused before anything is downloaded; a blob that goes on past its listed size is cut off;
// korvel-publish -sign round trip. And the setup without keys never asks for a statement.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "publish/sign.h"
#include "setup_fixture.h"
#include "transcript.h"
#include "update/statement.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kInput[] = "alice\nsecret\n\n\nn\n\n";  // no launch: the run ends at the Enter

std::int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string keyFile(int n) {
  return std::string(KORVEL_TEST_KEYS) + "/test-release-key-" + std::to_string(n) + ".pem";
}

struct Signing {
  int key = 1;
  std::uint64_t sequence = 1;
  std::int64_t expiresIn = 3600;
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

  static std::string statementFor(const std::string& manifest, Signing s) {
    platform::Sha256 h;
    h.update(manifest);
    update::Statement st;
    st.manifestSize = manifest.size();
    st.manifestSha256 = h.hexDigest();
    st.sequence = s.sequence;
    st.expires = now() + s.expiresIn;
    auto key = publish::SigningKey::load(keyFile(s.key));
    EXPECT_TRUE(key) << (key ? "" : key.error().text());
    auto signedSt = key ? key->sign(st) : std::unexpected(Error("no key"));
    EXPECT_TRUE(signedSt) << (signedSt ? "" : signedSt.error().text());
    return signedSt ? update::statementJson(*signedSt) : "";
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
  const std::string foreignId = update::keyId(publish::SigningKey::load(keyFile(3))->publicKey());
  const std::string expired = statementFor(manifest, {.sequence = 6, .expiresIn = -60});
  const std::string expiredOn = expired.substr(expired.find("\"expires\": \"") + 12, 20);
  struct Case {
    const char* what;
    std::string statement;  // empty: none served
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"edited", edited, statementUrl() + ": signature does not verify"},
      {"foreign key", statementFor(manifest, {.key = 3, .sequence = 6}),
       statementUrl() + ": signature does not verify: key " + foreignId +
           " is not one this setup trusts"},
      {"expired", expired, statementUrl() + ": statement expired on " + expiredOn},
      {"older", statementFor(manifest, {.sequence = 4}),
       statementUrl() + ": release older than the one installed (sequence 4 < 5)"},
      {"missing", "", statementUrl() + ": 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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

}  // namespace
}  // namespace korvel::testing
