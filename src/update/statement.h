// Signed releases. A release may come with a statement, "manifest.sig" beside "manifest.json":
// a small JSON document that binds the manifest's exact size and SHA-256 to a sequence number
// that grows with every publish and to an expiry time, signed with ECDSA P-256 over SHA-256 of
// its canonical text, by one or more keys. A program with release keys built in accepts only
// releases whose statement one of them signed, has not expired, and is not older than the newest
// release this install directory has accepted before (release_state.h keeps that).
//
// One document serves setups of every age. The members "key" and "signature" hold the signature
// that setups from before key IDs and several signatures read: by one key (the publisher's first),
// over canonicalTextV1, naming the key by its short ID. Setups since also read "signatures", a list
// of {"key": key ID, "signature"} by every signing key over canonicalText, and accept the statement
// when any key they trust signed either part. Older setups ignore a member they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ecdsa.h"

namespace korvel::update {

// The document's format tag, which every setup checks, and the first line of canonicalTextV1.
inline constexpr std::string_view kStatementFormat = "korvel-release-statement-v1";
// The first line of canonicalText, which the list's signatures cover.
inline constexpr std::string_view kSignedTextTag = "korvel-release-statement-v2";
// A statement body is read through this cap; a longer one is refused.
inline constexpr std::size_t kStatementCap = 4096;
// A public key the program trusts, as its raw uncompressed point.
struct ReleaseKey {
  platform::P256Point point;
};

// The release keys built into this program: each program links one generated list
// (cmake/release_keys.cmake). Empty: the program accepts unsigned releases, as before.
std::span<const ReleaseKey> BuiltInReleaseKeys();

// A key's ID: the SHA-256 of its DER SubjectPublicKeyInfo in lower-case hexadecimal, what
// `openssl pkey -pubin -outform DER | sha256sum` prints for its PEM file. Every message and
// document names keys by it.
std::string keyId(const ReleaseKey& key);
// The short ID that "key" of the first signature carries, as setups from before key IDs expect it:
// the first 8 bytes of the SHA-256 of the raw point, in lower-case hexadecimal.
std::string shortKeyId(const ReleaseKey& key);

// A signature and the key that made it.
struct KeySignature {
  std::string key;  // key ID; the short ID in Statement::first
  platform::P256Signature signature{};
};

struct Statement {
  std::uint64_t manifestSize = 0;
  std::string manifestSha256;  // 64 lower-case hexadecimal digits
  std::uint64_t sequence = 0;  // 1 or more
  std::int64_t expires = 0;    // seconds since 1970-01-01T00:00:00Z
  KeySignature first;          // "key", "signature": over canonicalTextV1, short key ID
  // "signatures": over canonicalText, by key ID; empty in statements made before the list (the
  // member is then left out).
  std::vector<KeySignature> signatures;
};

// The text that the first signature covers, one "name: value" line each, in this order:
//   korvel-release-statement-v1
//   manifest-size: 1234
//   manifest-sha256: <64 hex>
//   sequence: 7
//   expires: 2027-01-16T04:46:44Z
//   key: <16 hex>
std::string canonicalTextV1(const Statement& s);
// The text that each entry of "signatures" covers: the same lines under kSignedTextTag, without
// the key line (an ECDSA signature verifies with its own key only).
//   korvel-release-statement-v2
//   manifest-size: 1234
//   manifest-sha256: <64 hex>
//   sequence: 7
//   expires: 2027-01-16T04:46:44Z
std::string canonicalText(const Statement& s);

// The document as the publisher writes it, with the signatures in hexadecimal.
std::string statementJson(const Statement& s);

// Decodes a statement strictly: an object with every field once, each of its exact form, and
// the format tag; "signatures", when given, a list of objects with "key" and "signature" each
// once. Other keys are ignored (no signature covers them).
Result<Statement> decodeStatement(std::string_view json);

// "2027-01-16T04:46:44Z" and back; parseUtc takes only that exact form.
std::string utcText(std::int64_t seconds);
std::optional<std::int64_t> parseUtc(std::string_view text);

// The key of keys whose signature on s verifies (either part; the first that does). Fails with
// "signature does not verify" when a key of keys signed but no signature of one verifies, and with
// "signature does not verify: signed by key X, not by one this setup trusts (Y, Z)" when none of
// keys signed at all; unknown keys' signatures are otherwise passed over.
Result<ReleaseKey> verifyStatement(const Statement& s, std::span<const ReleaseKey> keys);
// Whether s carries a signature, good or not, that names one of keys.
bool signedByAny(const Statement& s, std::span<const ReleaseKey> keys);

// The checks in order, each failing with its own text: verifyStatement's, "statement expired on
// DATE", "release older than the one installed (sequence N < M)". accepted is the highest
// sequence accepted before (0: none).
Status checkStatement(const Statement& s, std::span<const ReleaseKey> keys, std::int64_t now,
                      std::uint64_t accepted);

}  // namespace korvel::update
