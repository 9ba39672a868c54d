// Release statements: decoding, the canonical text, the signature check with the fixture vectors
// (libcrypto on Linux, BCrypt on Windows), expiry, sequence and the sequence state file.
#include "update/release_state.h"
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

// Reads the whole file as raw bytes. Binary mode keeps line endings untranslated, so the record
// comparison below sees exactly the bytes that were written. A file that cannot be opened gives an
// empty range and so "".
std::string readFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds fixture key n, counting from 1, out of its hex text. The 64 bytes of the point are taken
// two hex digits at a time, so the fixture string needs at least 128 digits. For example, digits
// "0a" at offset 2*i set point[i] to 10.
ReleaseKey key(int n) {
  ReleaseKey k{};
  const std::string_view hex = v::kKeyPoint[n - 1];
  for (std::size_t i = 0; i < 64; ++i)
    k.point[i] = std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16);
  return k;
}

// The instant every check uses unless a case passes its own. It lies before the expiry of each
// fixture statement checked with it, which is why those cases come out "ok".
const std::int64_t kNow = *parseUtc("2026-12-17T00:00:00Z");

// A decode failure is reported as a test failure with its error text. A default Statement is still
// returned, so the calling test runs on instead of crashing.
Statement decoded(std::string_view json) {
  Result<Statement> s = decodeStatement(json);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Statement{};
}

// Flattens checkStatement's outcome to "ok" or the bare error text, so each case compares one
// string. accepted = 0 stands for no release recorded yet.
std::string checked(const Statement& s, std::vector<ReleaseKey> keys, std::int64_t now = kNow,
                    std::uint64_t accepted = 0) {
  Status st = checkStatement(s, keys, now, accepted);
  return st ? "ok" : st.error().text();
}

TEST(Statement, KeyIdsAndCanonicalText) {
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(keyId(key(n)), v::kKeyId[n - 1]) << n;  // what openssl's DER gives
    EXPECT_EQ(shortKeyId(key(n)), v::kShortKeyId[n - 1]) << n;
  }
  // This document carries a first signature plus a list of two. The v1 text ends with the first
  // signer's short key id. The v2 text has no key line, so it is the same text for every signer in
  // the list.
  const Statement s = decoded(v::kStatementKeys13);
  EXPECT_EQ(canonicalTextV1(s),
            "korvel-release-statement-v1\n"
            "manifest-size: 163\n"
            "manifest-sha256: 5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\n"
            "sequence: 3\n"
            "expires: 2036-12-14T04:58:37Z\n"
            "key: b606d5082e919bab\n");
  EXPECT_EQ(canonicalText(s),
            "korvel-release-statement-v2\n"
            "manifest-size: 163\n"
            "manifest-sha256: 5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\n"
            "sequence: 3\n"
            "expires: 2036-12-14T04:58:37Z\n");
  // List entries name their signer by the full key id, unlike the first part's 16-digit short id.
  ASSERT_EQ(s.signatures.size(), 2u);
  EXPECT_EQ(s.signatures[0].key, v::kKeyId[0]);
  EXPECT_EQ(s.signatures[1].key, v::kKeyId[2]);
  // The document the publisher writes reads back to the same statement, byte for byte, in both
  // forms: without the list (as made before it) and with it.
  EXPECT_EQ(statementJson(decoded(v::kStatementKey1)), v::kStatementKey1);
  EXPECT_EQ(statementJson(s), v::kStatementKeys13);
  EXPECT_TRUE(decoded(v::kStatementKey1).signatures.empty());
}

// Which trusted keys accept which statement: any key that signed, in either part; a key that did
// not sign is no reason to refuse, and a setup that trusts none of the signers refuses, naming
// them and the keys it trusts.
TEST(Statement, AcceptedWhenAnyTrustedKeySigned) {
  // Full key ids, used to build the expected refusal texts.
  const std::string id1(v::kKeyId[0]), id2(v::kKeyId[1]), id3(v::kKeyId[2]);
  struct Case {
    const char* what;
    std::string_view statement;
    std::vector<int> trusted;
    std::string result;
  };
  // A refusal names the signers first: the short id for a first-only document, full ids from the
  // list. It then names the trusted keys in the order the case gives them, or "()" when there are
  // none.
  const Case cases[] = {
      {"before the list, key 1", v::kStatementKey1, {1, 2}, "ok"},
      {"before the list, key 2: a rotated key", v::kStatementKey2, {1, 2}, "ok"},
      {"before the list, key 1 alone", v::kStatementKey1, {1}, "ok"},
      {"before the list, a stranger's key", v::kStatementKey2, {1, 3},
       "signature does not verify: signed by key ff7b9480e7105107, not by one this setup trusts (" +
           id1 + ", " + id3 + ")"},
      {"before the list, no key", v::kStatementKey1, {},
       "signature does not verify: signed by key b606d5082e919bab, not by one this setup trusts ()"},
      {"keys 1 and 3, trusting 1 and 2", v::kStatementKeys13, {1, 2}, "ok"},
      {"keys 1 and 3, trusting 3 (the list only)", v::kStatementKeys13, {3}, "ok"},
      {"keys 1 and 3, trusting 2 and 3", v::kStatementKeys13, {2, 3}, "ok"},
      {"keys 1 and 3, trusting neither", v::kStatementKeys13, {2},
       "signature does not verify: signed by keys " + id1 + ", " + id3 +
           ", not by one this setup trusts (" + id2 + ")"},
  };
  // The case's key numbers become the trusted set in their own order, which also fixes the order
  // of ids in the expected message.
  for (const Case& c : cases) {
    std::vector<ReleaseKey> keys;
    for (int n : c.trusted) keys.push_back(key(n));
    EXPECT_EQ(checked(decoded(c.statement), keys), c.result) << c.what;
  }
  // A setup from before the list reads only the first signature: key 1's, over its own text.
  Statement firstOnly = decoded(v::kStatementKeys13);
  // With the list cleared, only the first signature remains, and it verifies over the v1 canonical
  // text.
  firstOnly.signatures.clear();
  EXPECT_EQ(checked(firstOnly, {key(1)}), "ok");
}

// Every change runs on both a first-only document and one with a list. Since keys 1 and 2 are both
// trusted, the failure must be the bare "does not verify" and never the "not by one this setup
// trusts" text.
TEST(Statement, EveryChangeBreaksTheSignature) {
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
      {"r", [](Statement& s) {
         // The same damage goes to the first signature and to every list entry, so no untouched
         // signature is left that could still verify.
         s.first.signature[0] ^= 1;
         for (KeySignature& k : s.signatures) k.signature[0] ^= 1;
       }},
      {"s", [](Statement& s) {
         s.first.signature[63] ^= 0x80;
         for (KeySignature& k : s.signatures) k.signature[63] ^= 0x80;
       }},
      {"r = s = 0", [](Statement& s) {
         // An all-zero signature is expected to fail in the same way as any other bad one.
         s.first.signature.fill(0);
         for (KeySignature& k : s.signatures) k.signature.fill(0);
       }},
      {"signatures of key 2's statement",
       [](Statement& s) {
         // These are genuine signatures, but over key 2's statement, whose sequence differs from
         // both documents here, so they must not verify for this text.
         s.first.signature = decoded(v::kStatementKey2).first.signature;
         for (KeySignature& k : s.signatures) k.signature = decoded(v::kStatementKey2).first.signature;
       }},
      // Each signature verifies only over its own text: the first one's in the list, and back.
      {"first and list swapped", [](Statement& s) {
         std::swap(s.first.signature, s.signatures[0].signature);
       }},
  };
  for (std::string_view doc : {v::kStatementKey1, v::kStatementKeys13}) {
    for (const Case& c : cases) {
      Statement s = decoded(doc);
      // A first-only document gets an empty entry claimed for key 2, so the list changes have
      // something to alter. That empty signature is expected not to verify.
      if (s.signatures.empty()) s.signatures.push_back({std::string(v::kKeyId[1]), {}});
      c.change(s);
      EXPECT_EQ(checked(s, {key(1), key(2)}), "signature does not verify") << c.what << doc;
    }
  }
  // A signature by key 1 claimed for key 1 but checked against the point of key 3, in either part.
  ReleaseKey stranger = key(3);
  Statement s = decoded(v::kStatementKeys13);
  // The first part now claims key 3's short id, so key 3's point is the one tried against key 1's
  // signature.
  s.first.key = shortKeyId(stranger);
  // The list keeps key 1's signature but labels it with key 3's full id; it must not verify
  // against key 3's point.
  s.signatures = {{keyId(stranger), s.signatures[0].signature}};
  EXPECT_EQ(checked(s, {stranger}), "signature does not verify");
  // A bad signature by a trusted key does not spoil a good one by another.
  s = decoded(v::kStatementKeys13);
  // Both of key 1's signatures are spoiled while key 3's list entry stays intact. Trusting key 3
  // therefore still accepts, and trusting key 1 alone refuses.
  s.first.signature[0] ^= 1;
  s.signatures[0].signature[0] ^= 1;
  EXPECT_EQ(checked(s, {key(1), key(3)}), "ok");
  EXPECT_EQ(checked(s, {key(1)}), "signature does not verify");
}

TEST(Statement, ExpiryAndSequence) {
  const Statement s = decoded(v::kStatementKey2);
  // One second before expires is still accepted, while the exact instant of expires is refused.
  EXPECT_EQ(checked(s, {key(2)}, s.expires - 1), "ok");
  EXPECT_EQ(checked(s, {key(2)}, s.expires), "statement expired on 2036-12-14T04:58:36Z");
  // An accepted sequence equal to the statement's is allowed, so reinstalling works. Only a higher
  // recorded sequence refuses, as the next line shows with 2 < 3.
  EXPECT_EQ(checked(s, {key(2)}, kNow, 2), "ok");  // the same release again
  EXPECT_EQ(checked(s, {key(2)}, kNow, 3), "release older than the one installed (sequence 2 < 3)");
  // The signature is checked first: a forged statement says nothing of its expiry.
  Statement forged = s;
  forged.first.signature[5] ^= 4;
  // The time is past expiry and the recorded sequence is 9. Either would refuse on its own, yet
  // the signature error is the one reported.
  EXPECT_EQ(checked(forged, {key(2)}, s.expires + 1, 9), "signature does not verify");
}

TEST(Statement, DecodeRefusesEveryOtherForm) {
  const std::string good(v::kStatementKey1);
  // Replaces the first occurrence of from. If from is absent, find gives npos and
  // std::string::replace throws, so every pattern must occur in the fixture.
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
  // Each case alters one thing in the key-1 document. An upper-case digest, a 15-digit key, a
  // 130-digit signature and a 30 February date are all refused. The hex fields accept only
  // lower-case digits.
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
  const std::string list(v::kStatementKeys13);
  // The same replacement as with(), but on the document that carries the list.
  auto inList = [&](const std::string& from, const std::string& to) {
    std::string s = list;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string id1(v::kKeyId[0]);
  // Entries count from 1. The first two cases keep the JSON valid by moving the real list under
  // the ignored key "x". List entries need the 64-digit full key id, where the first part takes 16
  // digits.
  const std::vector<Case> listCases = {
      {inList("\"signatures\": [", "\"signatures\": {}, \"x\": ["),
       "malformed statement: \"signatures\" is not a list"},
      {inList("\"signatures\": [", "\"signatures\": \"\", \"x\": ["),
       "malformed statement: \"signatures\" is not a list"},
      {inList("\"signatures\": [", "\"signatures\": [], \"signatures\": ["),
       "malformed statement: \"signatures\" given twice"},
      {inList("\"signatures\": [", "\"signatures\": [7, "),
       "malformed statement: \"signatures\" entry 1 is not an object"},
      {inList("{\"key\": \"" + id1 + "\", ", "{"),
       "malformed statement: \"signatures\" entry 1: no \"key\""},
      {inList("{\"key\": \"" + id1 + "\", ", "{\"key\": \"" + id1 + "\", \"key\": \"" + id1 + "\", "),
       "malformed statement: \"signatures\" entry 1: \"key\" given twice"},
      {inList("{\"key\": \"" + id1 + "\", ", "{\"key\": \"" + id1.substr(0, 16) + "\", "),
       "malformed statement: \"signatures\" entry 1: \"key\" is not 64 hex digits"},
      {inList("\"signature\": \"d3", "\"signature\": 3, \"x\": \"d3"),
       "malformed statement: \"signatures\" entry 2: \"signature\" is not a string"},
      {inList("\"signature\": \"d3", "\"signature\": \"D3"),
       "malformed statement: \"signatures\" entry 2: \"signature\" is not 128 hex digits"},
  };
  // Every case in both tables must fail to decode with exactly its expected text.
  for (const std::vector<Case>* table : {&cases, &listCases}) {
    for (const Case& c : *table) {
      Result<Statement> s = decodeStatement(c.json);
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
  // Keys beyond those that are read are ignored, in the entries too; an empty list is no list.
  EXPECT_TRUE(decodeStatement(inList("{\"key\": \"" + id1 + "\", ",
                                     "{\"note\": [{}], \"key\": \"" + id1 + "\", ")));
  EXPECT_TRUE(decodeStatement(with("\"signature\": \"cb", "\"signatures\": [], \"signature\": \"cb")));
  // Keys beyond the signed fields are ignored, however deep they nest.
  EXPECT_TRUE(decodeStatement(with("\"sequence\": 1,", "\"sequence\": 1, \"note\": [1, {}],")));
  // Two hundred thousand nested brackets inside a field that is never read. The test expects the
  // decode to succeed at this depth, both at the top level and inside a list entry.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(
      decodeStatement(with("\"sequence\": 1,", "\"sequence\": 1, \"note\": " + deep + ",")));
  EXPECT_TRUE(decodeStatement(inList("{\"key\": \"" + id1 + "\", ",
                                     "{\"note\": " + deep + ", \"key\": \"" + id1 + "\", ")));
}

TEST(Statement, UtcTimes) {
  EXPECT_EQ(utcText(0), "1970-01-01T00:00:00Z");
  // 951782400 seconds is the leap day of 2000, which checks the date arithmetic across a leap
  // February.
  EXPECT_EQ(utcText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(parseUtc("2000-02-29T00:00:00Z"), 951782400);
  // The result is 2^31, one past the largest signed 32-bit count, so the type must be 64 bits
  // wide.
  EXPECT_EQ(parseUtc("2038-01-19T03:14:08Z"), std::int64_t{2147483648});
  // Refused inputs: 29 February in a non-leap year, month 13, hour 24, minute 60, a missing Z, a
  // numeric offset, and a signed year.
  for (const char* bad : {"2001-02-29T00:00:00Z", "2000-13-01T00:00:00Z", "2000-01-01T24:00:00Z",
                          "2000-01-01T00:60:00Z", "2000-01-01T00:00:00", "2000-01-01T00:00:00+00",
                          "+000-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseUtc(bad), std::nullopt) << bad;
  }
}

TEST(Statement, SequenceStateFile) {
  namespace fs = std::filesystem;
  // The random suffix gives each run its own directory, so concurrent runs do not share state
  // files.
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-statement-" + std::to_string(platform::random32()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // A missing state file reads as 0, meaning nothing accepted yet.
  EXPECT_EQ(readAcceptedSequence(d), std::uint64_t{0});
  ASSERT_TRUE(recordAcceptedSequence(d, 41));
  ASSERT_TRUE(recordAcceptedSequence(d, 42));  // replaces the file
  EXPECT_EQ(readAcceptedSequence(d), std::uint64_t{42});
  // Writes non-numeric text straight into the state file's name, bypassing recordAcceptedSequence.
  std::ofstream(dir / ".korvel-release-sequence", std::ios::trunc) << "forty-two\n";
  Result<std::uint64_t> bad = readAcceptedSequence(d);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not a release sequence number"), std::string::npos);
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
  // The single entry is the state file itself.
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  fs::remove_all(dir);
}

// The record of the installed release: written and read back; absent is nullopt (an install by an
// earlier setup); anything not of its exact form stops the run, naming the file.
TEST(Statement, InstalledReleaseRecord) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-statement-" + std::to_string(platform::random32()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // An absent record is a success holding nullopt, not an error.
  auto none = readInstalledRelease(d);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);
  const std::string sha(64, 'a');
  const InstalledRelease r{8, sha, 163};
  ASSERT_TRUE(recordInstalledRelease(d, r));
  // The on-disk form is the sequence, the digest and the size, separated by single spaces and
  // ending in a newline.
  EXPECT_EQ(readFileText(dir / ".korvel-release-manifest"), "8 " + sha + " 163\n");
  auto back = readInstalledRelease(d);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().text());
  EXPECT_EQ(**back, r);
  // The refused forms are: empty, missing fields, sequence 0, an extra field, a doubled space, an
  // upper-case digest, a 63-digit digest, a non-numeric sequence, an oversize size and a negative
  // size.
  for (const std::string& bad : std::vector<std::string>{"", "8", "8 " + sha, "0 " + sha + " 163", "8 " + sha + " 163 9", "8  " + sha + " 163",
        "8 " + std::string(64, 'A') + " 163", "8 " + sha.substr(1) + " 163", "x " + sha + " 1",
        "8 " + sha + " 8388609", "8 " + sha + " -1"}) {
    // trunc overwrites the previous case, and every bad form gets a trailing newline like a real
    // record.
    std::ofstream(dir / ".korvel-release-manifest", std::ios::trunc) << bad << "\n";
    auto r2 = readInstalledRelease(d);
    ASSERT_FALSE(r2) << bad;
    EXPECT_NE(r2.error().text().find(".korvel-release-manifest: not a record of an installed release"),
              std::string::npos)
        << r2.error().text();
  }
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
    // If this process can open the file anyway, as the comment above notes for root, the case
    // proves nothing. It is skipped after its permissions are restored.
    if (fs::is_regular_file(state) && std::ifstream(state).is_open()) {
      fs::permissions(state, fs::perms::owner_all);
      continue;  // the system lets this reader through
    }
    Result<std::uint64_t> r = readAcceptedSequence(dir.string());
    // *r is streamed only when the read unexpectedly succeeds.
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().text().starts_with("release state: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(".korvel-release-sequence"), std::string::npos)
        << r.error().text();
    // Restoring owner permissions lets the next remove_all delete the file.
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
  // Stale temporaries of both state files are removed, including the largest 32-bit suffix and the
  // "-17" form.
  const std::vector<std::string> stale = {"..korvel-release-sequence.tmp-1",
                                          "..korvel-release-manifest.tmp-77",
                                          "..korvel-release-sequence.tmp-4294967295",
                                          ".korvel-release-sequence-17"};
  // Neighbours differing only by an empty suffix, a non-digit suffix, a missing dot, a single
  // leading dot or another base name must survive.
  const std::vector<std::string> kept = {
      ".korvel-release-sequence",      "..korvel-release-sequence.tmp-", ".korvel-release-sequence-",
      ".korvel-release-sequence-x1",   "korvel-release-sequence-1",      ".login.json.tmp-5",
      ".korvel-release-sequence.tmp-2", ".update-7"};
  for (const auto& names : {stale, kept}) {
    for (const std::string& n : names) std::ofstream(dir / n) << "7\n";
  }
  // Only the exact stale forms above may go; the assertions below check both directions.
  removeStaleSequenceTemps(dir.string());
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  fs::remove_all(dir);
}

TEST(Statement, StateFileNamesAreReserved) {
  // Matching ignores case, a leading backslash and trailing dots and spaces, which Windows drops
  // when it resolves a name.
  for (const char* rel : {
           ".korvel-release-sequence",
           ".KORVEL-Release-Sequence",
           "\\.korvel-release-sequence",
           ".korvel-release-sequence. .",
           ".korvel-release-manifest",
           ".Korvel-Release-Manifest .",
       }) {
    EXPECT_TRUE(isStateFile(rel)) << rel;
  }
  // A name inside a subdirectory, with an extension, or without the leading dot is not a state
  // file.
  for (const char* rel : {"a\\.korvel-release-sequence", ".korvel-release-sequence.txt",
                          "korvel-release-sequence", "a\\.korvel-release-manifest"}) {
    EXPECT_FALSE(isStateFile(rel)) << rel;
  }
}

}  // namespace
}  // namespace korvel::update
