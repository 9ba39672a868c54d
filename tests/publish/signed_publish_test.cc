// korvel-publish -sign builds only on a statement it can trust: whatever lies in the tree as
// manifest.sig (planted, malformed, expired, at the end of the count, gone, or signed with a key
// it is not told about) stops the publish before anything is written, and -sequence is the way
// on. The built program is run end to end against real folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../keys/test_signing.h"
#include "child_process.h"
#include "platform/sha256.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/statement.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::put;
using korvel::testing::slurp;
using korvel::testing::ChildResult;

constexpr std::uint64_t kMax = UINT64_MAX;

std::string keyFile(int n, bool pub = false) { return korvel::testing::testKeyFile(n, pub); }

// A statement for manifest, signed with test key `key`.
std::string statement(int key, std::uint64_t sequence, std::int64_t expiresIn,
                      const std::string& manifest) {
  return korvel::testing::signedStatement(manifest, {key}, sequence, expiresIn);
}

std::optional<std::uint64_t> sequenceOf(const std::string& statementText) {
  auto st = korvel::update::decodeStatement(statementText);
  if (!st) return std::nullopt;
  return st->sequence;
}

class SignedPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    put(release_ / "client.exe", "client");
    // An earlier signed release, sequence 5, as the tree holds it after a publish.
    ChildResult r = publish({"-sequence", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    put(release_ / "data/new.txt", "a file of the next release");
  }

  // korvel-publish -version v2 -sign key-1 -expires 2h EXTRA... RELEASE UPDATES
  ChildResult publish(std::vector<std::string> extra) {
    std::vector<std::string> argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) +
                                         "/korvel-publish",
                                     "-version", "v2", "-sign", keyFile(1), "-expires", "2h"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(release_.string());
    argv.push_back(updates_.string());
    korvel::testing::ChildRun run;
    run.argv = std::move(argv);
    return korvel::testing::runChild(run);
  }

  fs::path platformDir() const { return updates_ / "windows-amd64"; }
  // Puts statement in the tree as the previous one; nullopt deletes it.
  void plant(const std::optional<std::string>& statement) const {
    if (statement) {
      put(sig(), *statement);
    } else {
      fs::remove(sig());
    }
  }
  fs::path sig() const { return platformDir() / "manifest.sig"; }
  std::string manifest() const { return slurp(platformDir() / "manifest.json"); }

  // Every file of the tree with its content.
  std::map<std::string, std::string> tree() const { return korvel::testing::treeFiles(updates_); }

  korvel::testing::TempDir tmp_{"korvel-signed-publish"};
  fs::path dir_ = tmp_.path();
  fs::path release_ = dir_ / "release";
  fs::path updates_ = dir_ / "updates";
};

TEST_F(SignedPublishTest, SnapshotOfEachSignedManifestIsKept) {
  const std::string first = manifest();
  ASSERT_EQ(publish({}).status, 0);
  const std::string second = manifest();
  ASSERT_NE(first, second);
  for (const std::string& m : {first, second}) {
    korvel::platform::Sha256 h;
    h.update(m);
    EXPECT_EQ(slurp(platformDir() / "manifests" / (h.hexDigest() + ".json")), m);
  }
  auto st = korvel::update::decodeStatement(slurp(sig()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sequence, 6u);
  for (const auto& e : fs::recursive_directory_iterator(platformDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// What lies in the tree as the previous statement, and what the publisher says of it. Each is
// refused without -sequence, and the tree stays exactly as it was. A statement signed by a key the
// publisher is not told about is a key rotation: the way on is -trust, never -sequence.
TEST_F(SignedPublishTest, StatementThatCannotBeTrustedStopsThePublish) {
  const std::string m = manifest();
  const std::string wayOn = "put back the statement published last, or give -sequence N";
  const std::string trustIt = "give the public key it was signed with as -trust PUB.pem";
  struct Case {
    const char* what;
    std::optional<std::string> planted;  // nullopt: manifest.sig deleted
    std::string said;
    std::string way;  // the way on it names; empty: none
  };
  const Case cases[] = {
      {"planted near the end of the count, unknown key", statement(3, kMax - 1, 3600, m),
       "(sequence 18446744073709551614) is signed by key " + korvel::testing::testKeyId(3) +
           ", none of the keys given to sign or to trust",
       trustIt},
      {"planted low, edited", [&] {
         std::string s = statement(1, 6, 3600, m);
         return s.replace(s.find("\"sequence\": 6"), 13, "\"sequence\": 1");
       }(),
       "(sequence 1): signature does not verify", wayOn},
      {"malformed", "{\"format\": \"korvel-release-statement-v1\"", "malformed statement: ",
       wayOn},
      {"rotated key not named with -trust", statement(2, 5, 3600, m),
       "(sequence 5) is signed by key " + korvel::testing::testKeyId(2) + ", none of", trustIt},
      {"at the end of the count", statement(1, kMax, 3600, m),
       "has sequence 18446744073709551615, the highest there is", ""},
      {"deleted", std::nullopt, "there is no statement ", wayOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.planted);
    const auto before = tree();
    ChildResult r = publish({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sig().string()), std::string::npos) << r.err;
    if (!c.way.empty()) {
      EXPECT_NE(r.err.find(c.way), std::string::npos) << r.err;
    }
    if (c.way != wayOn) {
      EXPECT_EQ(r.err.find("-sequence"), std::string::npos) << r.err;
    }
    EXPECT_EQ(tree(), before);
  }
}

// -sequence carries the count on past a statement that cannot be used, but never to a number
// that is not above the one the tree shows; -trust accepts the previous key during a rotation.
TEST_F(SignedPublishTest, SequenceAndTrustAreTheWaysOn) {
  const std::string m = manifest();
  struct Case {
    const char* what;
    std::optional<std::string> planted;
    std::vector<std::string> args;
    std::optional<std::uint64_t> signs;  // nullopt: refused, tree unchanged
    std::string said;
  };
  const Case cases[] = {
      {"malformed, then -sequence", "garbage", {"-sequence", "9"}, 9, ""},
      {"deleted, then -sequence", std::nullopt, {"-sequence", "12"}, 12, ""},
      {"planted high, -sequence below it", statement(3, 1000, 3600, m), {"-sequence", "999"},
       std::nullopt, "-sequence 999 is not higher than sequence 1000 of the statement "},
      {"planted at the end of the count", statement(3, kMax, 3600, m), {"-sequence", "7"},
       std::nullopt, "-sequence 7 is not higher than sequence 18446744073709551615"},
      {"trusted, -sequence equal", statement(1, 5, 3600, m), {"-sequence", "5"}, std::nullopt,
       "-sequence 5 is not higher than sequence 5"},
      {"trusted, -sequence jumps ahead", statement(1, 5, 3600, m), {"-sequence", "40"}, 40, ""},
      {"expired, -sequence one more", statement(1, 5, -60, m), {"-sequence", "6"}, 6, ""},
      // Expiry protects players from a frozen server, not the publisher from itself.
      {"expired long ago, built on", statement(1, 5, -400 * 86400, m), {}, 6, ""},
      {"expired, signed by the -trust key", statement(2, 5, -60, m), {"-trust", keyFile(2, true)},
       6, ""},
      // A statement signed by the old and the new key during a rotation: either given will do.
      {"two signers, one of them given", korvel::testing::signedStatement(m, {2, 1}, 5), {}, 6,
       ""},
      {"two signers, the other given",
       korvel::testing::signedStatement(m, {3, 2}, 5), {"-trust", keyFile(2, true)}, 6, ""},
      {"rotated key named with -trust", statement(2, 5, 3600, m),
       {"-trust", keyFile(3, true), "-trust", keyFile(2, true)}, 6, ""},
      {"-trust with a private key file", statement(2, 5, 3600, m), {"-trust", keyFile(2)},
       std::nullopt, "not a PEM public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.planted);
    const auto before = tree();
    ChildResult r = publish(c.args);
    if (c.signs) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sequenceOf(slurp(sig())), c.signs);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(tree(), before);
    }
  }
}

}  // namespace
