// korvel-publish -version LABEL [-sign KEY.pem [-expires DURATION] [-trust PUB.pem]...
//                [-sequence N]] RELEASE_DIR UPDATES_DIR
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "platform/console.h"
#include "publish/publish.h"
#include "publish/release_statement.h"
#include "publish/release_tree.h"
#include "publish/terminal.h"

namespace {

using korvel::platform::writeStderr;
using korvel::platform::writeStdout;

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
    "  -sign KEY.pem    also write manifest.sig, the release statement signed with this ECDSA\n"
    "                   P-256 private key, for setups built with release keys, and the\n"
    "                   manifest it names as manifests/<sha256>.json\n"
    "  -expires TIME    how long the statement stays valid: 30d (the default), 12h, 90m\n"
    "  -trust PUB.pem   a public key that the statement published before may be signed with\n"
    "                   (during a key rotation); may be given more than once\n"
    "  -sequence N      sign sequence N instead of one more than the statement published\n"
    "                   before; N must be higher than every sequence published before\n";

struct Args {
  std::optional<std::string> version;
  std::vector<std::string> sign;
  std::optional<std::string> expires;
  std::optional<std::string> sequence;
  std::vector<std::string> trust;
  std::vector<std::string> folders;
};

// Flags as -name VALUE, -name=VALUE, with one or two hyphens, anywhere before "--".
// Returns nullopt after printing the reason (exit status 2), or when help was asked for (0).
std::optional<Args> parseArgs(int argc, char** argv, int& status) {
  Args a;
  bool flags = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!flags || arg == "-" || !arg.starts_with("-")) {
      a.folders.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flags = false;
      continue;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string> value;
    if (name.size() < arg.size()) value = std::string(arg.substr(name.size() + 1));
    if (name == "h" || name == "help") {
      writeStderr(kUsage);
      status = 0;
      return std::nullopt;
    }
    std::optional<std::string> trust, sign;
    std::optional<std::string>* slot = name == "version"    ? &a.version
                                       : name == "sign"     ? &sign
                                       : name == "expires"  ? &a.expires
                                       : name == "sequence" ? &a.sequence
                                       : name == "trust"    ? &trust
                                                            : nullptr;
    if (!slot) {
      writeStderr("flag provided but not defined: -" + std::string(name) + "\n" +
                  std::string(kUsage));
      status = 2;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == argc) {
        writeStderr("flag needs an argument: -" + std::string(name) + "\n" + std::string(kUsage));
        status = 2;
        return std::nullopt;
      }
      value = argv[++i];
    }
    *slot = std::move(value);
    if (trust) a.trust.push_back(*trust);
    if (sign) a.sign.push_back(*sign);
  }
  if (!a.version || a.folders.size() != 2) {
    writeStderr(std::string(a.version ? "" : "missing -version LABEL\n") +
                (a.folders.size() != 2 ? "expected two folders: RELEASE_DIR UPDATES_DIR\n" : "") +
                std::string(kUsage));
    status = 2;
    return std::nullopt;
  }
  return a;
}

std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1 << 20));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  auto args = parseArgs(argc, argv, status);
  if (!args) return status;

  korvel::publish::PublishOptions o;
  o.version = *args->version;
  o.releaseDir = std::u8string(args->folders[0].begin(), args->folders[0].end());
  o.updatesDir = std::u8string(args->folders[1].begin(), args->folders[1].end());
  o.progress = korvel::publish::stderrIsTerminal();
  for (const std::string& k : args->sign) o.signKeys.emplace_back(std::u8string(k.begin(), k.end()));
  const bool sign = !args->sign.empty();
  if (args->expires) {
    auto d = korvel::publish::parseDuration(*args->expires);
    if (!d || !sign) {
      writeStderr(
          std::string(d ? "-expires needs -sign\n" : "bad -expires value, want 30d, 12h or 90m\n") +
          std::string(kUsage));
      return 2;
    }
    o.expiresIn = *d;
  }
  if ((args->sequence || !args->trust.empty()) && !sign) {
    writeStderr(std::string(args->sequence ? "-sequence" : "-trust") + " needs -sign\n" +
                std::string(kUsage));
    return 2;
  }
  if (args->sequence) {
    o.sequence = korvel::publish::parseSequence(*args->sequence);
    if (!o.sequence) {
      writeStderr("bad -sequence value, want a whole number from 1 to 18446744073709551615\n" +
                  std::string(kUsage));
      return 2;
    }
  }
  for (const std::string& t : args->trust) o.trustKeys.emplace_back(std::u8string(t.begin(), t.end()));
  auto sum = korvel::publish::publishRelease(o);
  if (!sum) {
    writeStderr("korvel-publish: " + sum.error().text() + "\n");
    return 1;
  }
  writeStdout("Published " + korvel::quote(o.version) + ": " + std::to_string(sum->files) +
              " files, " + mib(sum->bytes) + ", " + std::to_string(sum->blobs) + " blobs (" +
              std::to_string(sum->newBlobs) +
              " new)\nManifest: " + korvel::publish::pathBytes(sum->manifest) + "\n");
  return 0;
}
