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
#include "../keys/test_vectors.h"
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
      // A rotation: the old key (given first) and the new one both sign; no -trust needed.
      {"signed by the old key, published by old and new", statement(1, 5, 3600, m),
       {"-sign", keyFile(2)}, 6, ""},
      {"the same key twice", statement(1, 5, 3600, m), {"-sign", keyFile(1)}, std::nullopt,
       "is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.planted);
    const auto before = tree();
    ChildResult r = publish(c.args);
    if (c.signs) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sequenceOf(slurp(sig())), c.signs);
      // Every -sign key signed it, the first (key 1) also the signature that old setups read.
      auto st = korvel::update::decodeStatement(slurp(sig()));
      ASSERT_TRUE(st);
      std::vector<std::string> signers;
      for (const auto& k : st->signatures) signers.push_back(k.key);
      std::vector<std::string> want = {korvel::testing::testKeyId(1)};
      for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
        if (c.args[i] != "-sign") continue;
        const std::string& priv = c.args[i + 1];
        auto pub = korvel::publish::loadPublicKey(priv.substr(0, priv.size() - 4) + ".pub.pem");
        ASSERT_TRUE(pub);
        want.push_back(korvel::update::keyId(*pub));
      }
      EXPECT_EQ(signers, want);
      EXPECT_EQ(st->first.key, korvel::testing::vectors::kShortKeyId[0]);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(tree(), before);
    }
  }
}

}  // namespace

namespace {

korvel::testing::ChildResult tool(std::vector<std::string> args) {
  korvel::testing::ChildRun run;
  run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return korvel::testing::runChild(run);
}

// korvel-publish keyid prints what openssl makes of the same file: the SHA-256 of the key's DER
// SubjectPublicKeyInfo.
TEST(KeyId, IsWhatOpensslPrints) {
  std::vector<std::string> files;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string file = keyFile(n, true);
    files.push_back(file);
    korvel::testing::ChildRun run;
    run.argv = {"/bin/sh", "-c",
                "openssl pkey -pubin -in \"$1\" -outform DER | sha256sum | cut -d' ' -f1", "sh",
                file};
    ChildResult openssl = korvel::testing::runChild(run);
    ASSERT_EQ(openssl.status, 0) << openssl.err;
    ASSERT_EQ(openssl.out.size(), 65u) << openssl.out;
    ChildResult ours = tool({"keyid", file});
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, openssl.out);
  }
  // Several files: one "ID  FILE" line each; a file that is no public key fails, naming it.
  ChildResult all = tool({"keyid", files[0], files[1]});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, korvel::testing::testKeyId(1) + "  " + files[0] + "\n" +
                         korvel::testing::testKeyId(2) + "  " + files[1] + "\n");
  ChildResult bad = tool({"keyid", keyFile(1)});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not a PEM public key"), std::string::npos) << bad.err;
}

}  // namespace

// resign renews the statement of the current release, without its release folder: the same
// manifest, the next sequence, a new expiry; nothing but manifest.sig changes. An expired
// statement is renewed like any other; the key rules are those of a publish.
TEST_F(SignedPublishTest, ResignRenewsTheCurrentStatement) {
  const std::string m = manifest();
  struct Case {
    const char* what;
    std::optional<std::string> planted;  // the statement there; nullopt: the one published
    std::vector<std::string> args;
    void (*change)(const fs::path& platformDir);  // done to the tree first, when given
    std::string refusal;                          // empty: renewed
  };
  const Case cases[] = {
      {"fresh", std::nullopt, {"-sign", keyFile(1)}, nullptr, ""},
      {"expired long ago", statement(1, 5, -90 * 86400, m), {"-sign", keyFile(1)}, nullptr, ""},
      {"signed by the old key, renewed by old and new", statement(1, 5, 3600, m),
       {"-sign", keyFile(1), "-sign", keyFile(2)}, nullptr, ""},
      {"signed by a key not given", statement(2, 5, 3600, m), {"-sign", keyFile(1)}, nullptr,
       "give the public key it was signed with as -trust PUB.pem"},
      {"signed by a key given with -trust", statement(2, 5, 3600, m),
       {"-sign", keyFile(1), "-trust", keyFile(2, true)}, nullptr, ""},
      {"edited", [&] {
         std::string s = statement(1, 5, 3600, m);
         return s.replace(s.find("\"sequence\": 5"), 13, "\"sequence\": 9");
       }(),
       {"-sign", keyFile(1)}, nullptr, "signature does not verify"},
      {"manifest.json moved on", std::nullopt, {"-sign", keyFile(1)},
       [](const fs::path& p) { put(p / "manifest.json", "{\"version\": \"x\", \"files\": []}"); },
       "is not the release that the statement names"},
      {"snapshot gone", std::nullopt, {"-sign", keyFile(1)},
       [](const fs::path& p) { fs::remove_all(p / "manifests"); }, "is not in the tree"},
  };
  const auto published = tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(updates_);
    for (const auto& [path, content] : published) put(updates_ / path, content);
    if (c.planted) plant(c.planted);
    if (c.change) c.change(platformDir());
    const auto before = tree();
    const auto was = korvel::update::decodeStatement(slurp(sig()));
    std::vector<std::string> args = {"resign", "-expires", "2h"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(updates_.string());
    ChildResult r = tool(args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(tree(), before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(was);
    auto renewed = korvel::update::decodeStatement(slurp(sig()));
    ASSERT_TRUE(renewed) << renewed.error().text();
    EXPECT_EQ(renewed->sequence, was->sequence + 1);
    EXPECT_EQ(renewed->manifestSha256, was->manifestSha256);
    EXPECT_EQ(renewed->manifestSize, was->manifestSize);
    EXPECT_GE(renewed->expires, korvel::testing::nowSeconds() + 7200 - 60);
    EXPECT_LE(renewed->expires, korvel::testing::nowSeconds() + 7200);
    EXPECT_NE(r.out.find("Renewed the statement of \"v2\": sequence " +
                         std::to_string(was->sequence + 1)),
              std::string::npos)
        << r.out;
    // Every key given signed it, and a setup that trusts any one of them accepts it.
    for (std::size_t i = 1; i < c.args.size(); i += 2) {
      if (c.args[i - 1] != "-sign") continue;
      auto k = korvel::publish::loadPublicKey(c.args[i].substr(0, c.args[i].size() - 4) +
                                               ".pub.pem");
      ASSERT_TRUE(k);
      EXPECT_TRUE(korvel::update::checkStatement(*renewed, std::span(&*k, 1), korvel::testing::nowSeconds(), 0));
    }
    auto after = tree();
    after.erase("windows-amd64/manifest.sig");
    auto expected = before;
    expected.erase("windows-amd64/manifest.sig");
    EXPECT_EQ(after, expected);
    // The next publish carries on from the renewed statement.
    ASSERT_EQ(publish({}).status, 0);
    EXPECT_EQ(sequenceOf(slurp(sig())), renewed->sequence + 1);
  }
}
