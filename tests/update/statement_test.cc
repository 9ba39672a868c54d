// Release statements: decoding, the canonical text, the signature check with the fixture vectors
// (libcrypto on Linux, BCrypt on Windows), expiry, sequence and the sequence state file.
#include "update/statement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../keys/test_vectors.h"
#include "platform/random.h"

namespace korvel::update {
namespace {

namespace v = korvel::testing::vectors;

ReleaseKey key(int n) {
  ReleaseKey k{};
  const std::string_view hex = v::kKeyPoint[n - 1];
  for (std::size_t i = 0; i < 64; ++i)
    k.point[i] = std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16);
  return k;
}

const std::int64_t kNow = *parseUtc("2026-12-17T00:00:00Z");

Statement decoded(std::string_view json) {
  Result<Statement> s = decodeStatement(json);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Statement{};
}

std::string checked(const Statement& s, std::vector<ReleaseKey> keys, std::int64_t now = kNow,
                    std::uint64_t accepted = 0) {
  Status st = checkStatement(s, keys, now, accepted);
  return st ? "ok" : st.error().text();
}

TEST(Statement, KeyIdsAndCanonicalText) {
  EXPECT_EQ(keyId(key(1)), v::kKeyId[0]);
  EXPECT_EQ(keyId(key(2)), v::kKeyId[1]);
  EXPECT_EQ(canonicalText(decoded(v::kStatementKey1)),
            "korvel-release-statement-v1\n"
            "manifest-size: 163\n"
            "manifest-sha256: 5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\n"
            "sequence: 1\n"
            "expires: 2036-12-14T04:58:35Z\n"
            "key: b606d5082e919bab\n");
  // The document the publisher writes reads back to the same statement, byte for byte.
  EXPECT_EQ(statementJson(decoded(v::kStatementKey1)), v::kStatementKey1);
}

TEST(Statement, VerifiesWithEitherBuiltInKey) {
  const Statement s1 = decoded(v::kStatementKey1), s2 = decoded(v::kStatementKey2);
  EXPECT_EQ(checked(s1, {key(1), key(2)}), "ok");
  EXPECT_EQ(checked(s2, {key(1), key(2)}), "ok");  // a rotated key
  EXPECT_EQ(checked(s1, {key(1)}), "ok");
  EXPECT_EQ(checked(s2, {key(1), key(3)}),
            "signature does not verify: key ff7b9480e7105107 is not one this setup trusts");
  EXPECT_EQ(checked(s1, {}),
            "signature does not verify: key b606d5082e919bab is not one this setup trusts");
}

TEST(Statement, EveryChangeBreaksTheSignature) {
  const Statement good = decoded(v::kStatementKey1);
  struct Case {
    const char* what;
    void (*change)(Statement&);
  };
  const Case cases[] = {
      {"size", [](Statement& s) { s.manifestSize += 1; }},
      {"digest",
       [](Statement& s) { s.manifestSha256[0] = s.manifestSha256[0] == '5' ? '6' : '5'; }},
      {"sequence", [](Statement& s) { s.sequence = 7; }},
      {"expiry", [](Statement& s) { s.expires += 86400; }},
      {"r", [](Statement& s) { s.signature[0] ^= 1; }},
      {"s", [](Statement& s) { s.signature[63] ^= 0x80; }},
      {"r = s = 0", [](Statement& s) { s.signature.fill(0); }},
      {"signature of key 2",
       [](Statement& s) { s.signature = decoded(v::kStatementKey2).signature; }},
      {"key id of key 2", [](Statement& s) { s.keyId = v::kKeyId[1]; }},
  };
  for (const Case& c : cases) {
    Statement s = good;
    c.change(s);
    EXPECT_EQ(checked(s, {key(1), key(2)}), "signature does not verify") << c.what;
  }
  // A signature by key 1 claimed for key 1 but checked against the point of key 3.
  ReleaseKey stranger = key(3);
  Statement s = good;
  s.keyId = keyId(stranger);
  EXPECT_EQ(checked(s, {stranger}), "signature does not verify");
}

TEST(Statement, ExpiryAndSequence) {
  const Statement s = decoded(v::kStatementKey2);
  EXPECT_EQ(checked(s, {key(2)}, s.expires - 1), "ok");
  EXPECT_EQ(checked(s, {key(2)}, s.expires), "statement expired on 2036-12-14T04:58:36Z");
  EXPECT_EQ(checked(s, {key(2)}, kNow, 2), "ok");  // the same release again
  EXPECT_EQ(checked(s, {key(2)}, kNow, 3), "release older than the one installed (sequence 2 < 3)");
  // The signature is checked first: a forged statement says nothing of its expiry.
  Statement forged = s;
  forged.signature[5] ^= 4;
  EXPECT_EQ(checked(forged, {key(2)}, s.expires + 1, 9), "signature does not verify");
}

TEST(Statement, DecodeRefusesEveryOtherForm) {
  const std::string good(v::kStatementKey1);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string sha = "5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d";
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "malformed statement: The document is empty. at offset 0"},
      {"[]", "malformed statement: not an object"},
      {good + "x",
       "malformed statement: The document root must not be followed by other values. at offset "
       "389"},
      {with("korvel-release-statement-v1", "korvel-release-statement-v2"),
       "malformed statement: unknown format \"korvel-release-statement-v2\""},
      {with("\"sequence\": 1,", ""), "malformed statement: no \"sequence\""},
      {with("\"sequence\": 1,", "\"sequence\": 1, \"sequence\": 9,"),
       "malformed statement: \"sequence\" given twice"},
      {with("\"sequence\": 1", "\"sequence\": 0"), "malformed statement: \"sequence\" is 0"},
      {with("\"sequence\": 1", "\"sequence\": -1"),
       "malformed statement: \"sequence\" is not a whole number"},
      {with("\"sequence\": 1", "\"sequence\": \"1\""),
       "malformed statement: \"sequence\" is not a whole number"},
      {with("\"manifest_size\": 163", "\"manifest_size\": 8388609"),
       "malformed statement: \"manifest_size\" beyond the manifest limit"},
      {with(sha, "5D6C" + sha.substr(4)),
       "malformed statement: \"manifest_sha256\" is not 64 hex digits"},
      {with("2036-12-14T04:58:35Z", "2036-12-14 04:58:35Z"),
       "malformed statement: \"expires\" is not a time like 2027-01-16T04:46:44Z"},
      {with("2036-12-14T04:58:35Z", "2036-02-30T04:58:35Z"),
       "malformed statement: \"expires\" is not a time like 2027-01-16T04:46:44Z"},
      {with("\"b606d5082e919bab\"", "\"b606d5082e919ba\""),
       "malformed statement: \"key\" is not 16 hex digits"},
      {with("\"signature\": \"cb", "\"signature\": \"cbcb"),
       "malformed statement: \"signature\" is not 128 hex digits"},
  };
  for (const Case& c : cases) {
    Result<Statement> s = decodeStatement(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.error);
  }
  // Keys beyond the signed fields are ignored, however deep they nest.
  EXPECT_TRUE(decodeStatement(with("\"sequence\": 1,", "\"sequence\": 1, \"note\": [1, {}],")));
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(
      decodeStatement(with("\"sequence\": 1,", "\"sequence\": 1, \"note\": " + deep + ",")));
}

TEST(Statement, UtcTimes) {
  EXPECT_EQ(utcText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utcText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(parseUtc("2000-02-29T00:00:00Z"), 951782400);
  EXPECT_EQ(parseUtc("2038-01-19T03:14:08Z"), std::int64_t{2147483648});
  for (const char* bad : {"2001-02-29T00:00:00Z", "2000-13-01T00:00:00Z", "2000-01-01T24:00:00Z",
                          "2000-01-01T00:60:00Z", "2000-01-01T00:00:00", "2000-01-01T00:00:00+00",
                          "+000-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseUtc(bad), std::nullopt) << bad;
  }
}

TEST(Statement, SequenceStateFile) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-statement-" + std::to_string(platform::random32()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  EXPECT_EQ(readAcceptedSequence(d), std::uint64_t{0});
  ASSERT_TRUE(recordAcceptedSequence(d, 41));
  ASSERT_TRUE(recordAcceptedSequence(d, 42));  // replaces the file
  EXPECT_EQ(readAcceptedSequence(d), std::uint64_t{42});
  std::ofstream(dir / ".korvel-release-sequence", std::ios::trunc) << "forty-two\n";
  Result<std::uint64_t> bad = readAcceptedSequence(d);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not a release sequence number"), std::string::npos);
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  fs::remove_all(dir);
}

// Only a missing state file means "nothing recorded": whatever else keeps it from being read
// stops the run, naming the file, and is never taken for 0.
TEST(Statement, UnreadableStateFileIsAnError) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-statement-" + std::to_string(platform::random32()));
  const fs::path state = dir / ".korvel-release-sequence";
  struct Case {
    const char* what;
    void (*make)(const fs::path& state);
  };
  const Case cases[] = {
      // A folder in its place: no reader gets a number out of it, root included.
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
      // No read permission; root reads it all the same, and the case then proves nothing.
      {"no permission",
       [](const fs::path& p) {
         std::ofstream(p) << "5\n";
         fs::permissions(p, fs::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(state);
    if (fs::is_regular_file(state) && std::ifstream(state).is_open()) {
      fs::permissions(state, fs::perms::owner_all);
      continue;  // the system lets this reader through
    }
    Result<std::uint64_t> r = readAcceptedSequence(dir.string());
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().text().starts_with("release state: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(".korvel-release-sequence"), std::string::npos)
        << r.error().text();
    fs::permissions(state, fs::perms::owner_all);
  }
  fs::remove_all(dir);
}

// The temporary files of a run that died while recording go; nothing else does.
TEST(Statement, StaleTemporaryStateFilesAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-statement-" + std::to_string(platform::random32()));
  fs::create_directories(dir);
  const std::vector<std::string> stale = {"..korvel-release-sequence.tmp-1",
                                          "..korvel-release-sequence.tmp-4294967295",
                                          ".korvel-release-sequence-17"};
  const std::vector<std::string> kept = {
      ".korvel-release-sequence",      "..korvel-release-sequence.tmp-", ".korvel-release-sequence-",
      ".korvel-release-sequence-x1",   "korvel-release-sequence-1",      ".login.json.tmp-5",
      ".korvel-release-sequence.tmp-2", ".update-7"};
  for (const auto& names : {stale, kept}) {
    for (const std::string& n : names) std::ofstream(dir / n) << "7\n";
  }
  removeStaleSequenceTemps(dir.string());
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  fs::remove_all(dir);
}

TEST(Statement, StateFileNameIsReserved) {
  for (const char* rel : {
           ".korvel-release-sequence",
           ".KORVEL-Release-Sequence",
           "\\.korvel-release-sequence",
           ".korvel-release-sequence. .",
       }) {
    EXPECT_TRUE(isSequenceFile(rel)) << rel;
  }
  for (const char* rel :
       {"a\\.korvel-release-sequence", ".korvel-release-sequence.txt", "korvel-release-sequence"}) {
    EXPECT_FALSE(isSequenceFile(rel)) << rel;
  }
}

}  // namespace
}  // namespace korvel::update
