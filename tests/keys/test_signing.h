// Statements signed with the test keys of this folder, made as korvel-publish makes them, for the
// tests that serve or plant a statement of their own. Needs korvel-publish's signing code (the
// Linux build) and KORVEL_TEST_KEYS, the path of this folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "publish/release_statement.h"
#include "publish/sign.h"
#include "update/statement.h"

namespace korvel::testing {

// The private key file of test key n (1 to 3), or its public half.
inline std::string testKeyFile(int n, bool pub = false) {
  return std::string(KORVEL_TEST_KEYS) + "/test-release-key-" + std::to_string(n) +
         (pub ? ".pub.pem" : ".pem");
}

inline std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The statement document for manifest, signed by test keys `keys` (the first also makes the first
// signature), valid for expiresIn seconds from now (negative: expired that long ago).
inline std::string signedStatement(const std::string& manifest, std::initializer_list<int> keys,
                                   std::uint64_t sequence, std::int64_t expiresIn = 3600) {
  platform::Sha256 h;
  h.update(manifest);
  update::Statement s;
  s.manifestSize = manifest.size();
  s.manifestSha256 = h.hexDigest();
  s.sequence = sequence;
  s.expires = nowSeconds() + expiresIn;
  std::vector<publish::SigningKey> loaded;
  for (int n : keys) {
    auto k = publish::SigningKey::load(testKeyFile(n));
    EXPECT_TRUE(k) << (k ? "" : k.error().text());
    if (!k) return "";
    loaded.push_back(std::move(*k));
  }
  auto signedSt = publish::signStatement(s, loaded);
  EXPECT_TRUE(signedSt) << (signedSt ? "" : signedSt.error().text());
  return signedSt ? update::statementJson(*signedSt) : "";
}

// The key ID of test key n.
inline std::string testKeyId(int n) {
  auto k = publish::loadPublicKey(testKeyFile(n, true));
  EXPECT_TRUE(k) << (k ? "" : k.error().text());
  return k ? update::keyId(*k) : "";
}

}  // namespace korvel::testing
