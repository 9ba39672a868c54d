// korvel-publish -version LABEL [-sign KEY.pem [-expires DURATION] [-trust PUB.pem]...
//                [-sequence N]] RELEASE_DIR UPDATES_DIR
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/flags.h"
#include "publish/publish.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/verbs.h"

namespace korvel::publish {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvel-publish -version LABEL [-sign KEY.pem [-expires DURATION] [-trust PUB.pem]...\n"
    "                      [-sequence N]] RELEASE_DIR UPDATES_DIR\n"
    "\n"
    "Publishes the files of RELEASE_DIR, laid out as they are to lie in the install directory,\n"
    "for the update server: UPDATES_DIR/windows-amd64/manifest.json lists every file with its\n"
    "SHA-256 and size, UPDATES_DIR/windows-amd64/blobs/<sha256> holds each distinct content.\n"
    "Serve UPDATES_DIR as /updates/ on port 7979 of the game host.\n"
    "\n"
    "  -version LABEL   the release's version label, shown by the setup program\n"
    "  -sign KEY        also write manifest.sig, the release statement signed with this ECDSA\n"
    "                   P-256 private key, for setups built with release keys, and the\n"
    "                   manifest it names as manifests/<sha256>.json; KEY is a PEM file or\n"
    "                   the PKCS#11 URI of a key on a token (pkcs11:token=...;object=...);\n"
    "                   give it again to sign with more keys (during a key rotation, the old\n"
    "                   key first)\n"
    "  -pass-file FILE  the key's passphrase or the token's PIN is the first line of FILE\n"
    "                   (without it, it is asked for on the terminal); one file serves every\n"
    "                   key, or give one for each -sign, in the same order\n"
    "  -expires TIME    how long the statement stays valid: 30d (the default), 12h, 90m\n"
    "  -trust PUB.pem   a public key that the statement published before may be signed with\n"
    "                   (during a key rotation); may be given more than once\n"
    "  -sequence N      sign sequence N instead of one more than the statement published\n"
    "                   before; N must be higher than every sequence published before\n"
    "  -warn-size SIZE  warn about files larger than SIZE (100M by default; 0: never), which\n"
    "                   players on slow links may not fetch in time: 500K, 100M, 2G\n"
    "\n"
    "Other uses (korvel-publish VERB -h tells more):\n"
    "  korvel-publish history UPDATES_DIR\n"
    "  korvel-publish prune [-keep N] [-grace DURATION] [-dry-run] UPDATES_DIR\n"
    "  korvel-publish check [-trust PUB.pem]... [-expiry-warning DURATION] [-quick] TREE_OR_URL\n"
    "  korvel-publish promote [-sign KEY.pem] RELEASE UPDATES_DIR\n"
    "  korvel-publish resign -sign KEY.pem [-expires DURATION] UPDATES_DIR\n"
    "  korvel-publish keyid PUB.pem...\n";

// The only verb here that takes all five signing flags, together with -version and -warn-size.
constexpr std::array kFlags = {
    FlagSpec{"version"}, kSigningFlags[0], kSigningFlags[1], kSigningFlags[2], kSigningFlags[3],
    kSigningFlags[4],
    FlagSpec{"warn-size"},
};

// "100M" as bytes: a whole number with K, M or G for KiB, MiB, GiB, or none for bytes.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  // The suffix is one letter in either case. For example, "100M" gives unit 2^20 and n 100, so
  // 104857600. "0" gives 0, and "M" alone, "1.5G" or "-1" are refused.
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': unit = 1ull << 10; break;
      case 'M': case 'm': unit = 1ull << 20; break;
      case 'G': case 'g': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // This refuses any product that would not fit in 64 bits. For example, "17179869184G" is 2^34
  // times 2^30, which is 2^64, and is refused.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() ||
      n > UINT64_MAX / unit)
    return std::nullopt;
  return n * unit;
}

}  // namespace

// Also used by promote. Returns the exit status of the first usage error, or nullopt once o is
// filled. Every option it reads other than -sign needs at least one -sign.
std::optional<int> takeSigningFlags(const ParsedFlags& args, PublishOptions& o,
                                    std::string_view usage) {
  const auto signList = args.list("sign");
  const bool sign = !signList.empty();
  const auto expires = args.value("expires");
  const auto sequence = args.value("sequence");
  const auto trust = args.list("trust");
  const auto passFiles = args.list("pass-file");
  // Keys keep the order they were given in, since the order matters during a key rotation.
  for (const std::string& k : signList) o.signKeys.push_back(argPath(k));
  if (!passFiles.empty()) {
    if (!sign) return usageError("-pass-file needs -sign", usage);
    // One pass file is shared by all keys, or there is exactly one per key. For example, 2 keys
    // with 3 files are refused.
    if (passFiles.size() != 1 && passFiles.size() != signList.size())
      return usageError("give one -pass-file for every key, or one for each -sign", usage);
    for (const std::string& f : passFiles) o.passFiles.push_back(argPath(f));
  }
  if (expires) {
    auto d = parseDuration(*expires);
    // A malformed value is reported before a missing -sign, because the message checks d first.
    if (!d || !sign) {
      return usageError(d ? "-expires needs -sign" : "bad -expires value, want 30d, 12h or 90m",
                        usage);
    }
    o.expiresIn = *d;
  }
  // When both are given without -sign, only -sequence is named in the message.
  if ((sequence || !trust.empty()) && !sign)
    return usageError(std::string(sequence ? "-sequence" : "-trust") + " needs -sign", usage);
  if (sequence) {
    o.sequence = parseSequence(*sequence);
    if (!o.sequence) {
      return usageError("bad -sequence value, want a whole number from 1 to 18446744073709551615",
                        usage);
    }
  }
  for (const std::string& t : trust) o.trustKeys.push_back(argPath(t));
  return std::nullopt;
}

int publishVerb(std::span<const std::string> argv) {
  int status = 0;
  auto args = parseFlags(argv, kFlags, kUsage, status);
  if (!args) return status;
  const auto version = args->value("version");
  const auto& folders = args->operands;
  // Both problems can be reported together in a single message.
  if (!version || folders.size() != 2) {
    return usageError(std::string(version ? "" : "missing -version LABEL\n") +
                          (folders.size() != 2 ? "expected two folders: RELEASE_DIR UPDATES_DIR\n"
                                               : ""),
                      kUsage);
  }

  PublishOptions o;
  o.version = *version;
  o.releaseDir = argPath(folders[0]);
  o.updatesDir = argPath(folders[1]);
  // Progress output only when stderr is a terminal, so redirected output does not get progress
  // text.
  o.progress = platform::stderrIsTerminal();
  // Signing flags are checked before -warn-size, so their usage errors are reported first.
  if (auto st = takeSigningFlags(*args, o, kUsage)) return *st;
  if (auto w = args->value("warn-size")) {
    auto size = parseSize(*w);
    if (!size) return usageError("bad -warn-size value, want 500K, 100M, 2G or 0", kUsage);
    o.warnSize = *size;
  }
  auto sum = publishRelease(o);
  if (!sum) {
    platform::writeStderr("korvel-publish: " + sum.error().text() + "\n");
    return 1;
  }
  platform::writeStdout("Published " + quote(o.version) + ": " + std::to_string(sum->files) +
                        " files, " + mib(sum->bytes) + ", " + std::to_string(sum->blobs) +
                        " blobs (" + std::to_string(sum->newBlobs) +
                        " new)\nManifest: " + pathBytes(sum->manifest) + "\n");
  // Large files are warnings printed after a successful publish, and the exit status stays 0.
  for (const LargeFile& f : sum->large) {
    platform::writeStderr("korvel-publish: warning: " + quote(f.path) + " takes " + mib(f.size) +
                          ", more than -warn-size " + mib(o.warnSize) +
                          ": players on slow links may not fetch it within the setup's time "
                          "limit (see docs/update-server.md, large files)\n");
  }
  return 0;
}

}  // namespace korvel::publish
