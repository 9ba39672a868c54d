// korvel-publish signs with no terminal: with a key on a hardware token (a SoftHSM2 token made
// for the test in its own folder, so the system's token store is never touched) and its PIN in a
// file, and with an encrypted PEM key whose passphrase is in a file. What it signs must pass the
// check the setup makes; what it refuses must say why without showing the secret, and leave the
// update tree unwritten. The built program is run end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "platform/sha256.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/statement.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::ChildResult;
using korvel::testing::put;
using korvel::testing::slurp;

constexpr char kPin[] = "314159";
constexpr char kPassphrase[] = "korvel-test";  // of test-release-key-1.enc.pem
constexpr char kToken[] = "korvel test token";

std::string keyFile(const std::string& name) { return std::string(KORVEL_TEST_KEYS) + "/" + name; }

std::int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Debian's SoftHSM2 module (package libsofthsm2, pulled in by softhsm2).
std::string softhsmModule() {
  for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so",
                        "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// A program on PATH (SoftHSM2's and OpenSC's tools, setsid), by its full path.
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path p = fs::path(rest.substr(0, colon)) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  ADD_FAILURE() << name << " is not installed (scripts/install-deps)";
  return name;
}

class TokenSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    module_ = softhsmModule();
    ASSERT_FALSE(module_.empty()) << "SoftHSM2 is not installed (scripts/install-deps)";
    fs::create_directories(dir_ / "tokens");
    put(conf_, "directories.tokendir = " + (dir_ / "tokens").string() +
                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ASSERT_EQ(tool({"softhsm2-util", "--init-token", "--free", "--label", kToken, "--pin", kPin,
                    "--so-pin", "27182818"}),
              0);
    // Test key 1 brought onto the token, and a key made on the token that never leaves it.
    const fs::path pkcs8 = dir_ / "key-1.p8";
    ASSERT_EQ(tool({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                    keyFile("test-release-key-1.pem"), "-out", pkcs8.string()}),
              0);
    ASSERT_EQ(tool({"softhsm2-util", "--import", pkcs8.string(), "--token", kToken, "--label",
                    "release-1", "--id", "01", "--pin", kPin}),
              0);
    ASSERT_EQ(tool({"pkcs11-tool", "--module", module_, "--token-label", kToken, "--login",
                    "--pin", kPin, "--keypairgen", "--key-type", "EC:prime256v1", "--label",
                    "made-here", "--id", "02"}),
              0);
    // Its public half, as a publisher hands it to the build of the setup.
    const fs::path der = dir_ / "made-here.pub.der";
    ASSERT_EQ(tool({"pkcs11-tool", "--module", module_, "--token-label", kToken, "--read-object",
                    "--type", "pubkey", "--label", "made-here", "--output-file", der.string()}),
              0);
    ASSERT_EQ(tool({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der.string(), "-out",
                    (dir_ / "made-here.pub.pem").string()}),
              0);
    put(release_ / "client.exe", "client");
  }

  // A pass file, readable by its owner only.
  static void putSecret(const fs::path& p, const std::string& content) {
    put(p, content);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A helper program, in the test token's configuration; its status.
  int tool(std::vector<std::string> argv) {
    korvel::testing::ChildRun run;
    run.argv = std::move(argv);
    run.argv[0] = program(run.argv[0]);
    run.set = env();
    ChildResult r = korvel::testing::runChild(run);
    if (r.status != 0) ADD_FAILURE() << run.argv[0] << " " << run.argv[1] << ": " << r.out << r.err;
    return r.status;
  }

  // The test token's configuration; under LeakSanitizer, what the pkcs11 engine itself leaks is
  // not reported (see the suppressions file).
  std::map<std::string, std::string> env() const {
    // libcrypto has no frame pointers: the suppressions match only on a full unwind.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"SOFTHSM2_CONF", conf_.string()},
            {"LSAN_OPTIONS", "suppressions=" KORVEL_LSAN_PKCS11_SUPPRESSIONS},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"}};
  }

  std::string uri(const std::string& path) const {
    return "pkcs11:" + path + "?module-path=" + module_;
  }

  // korvel-publish -version v1 -sign KEY EXTRA... RELEASE UPDATES, in a session of its own: no
  // terminal to ask on, as under a timer.
  ChildResult publish(const std::string& key, std::vector<std::string> extra) {
    korvel::testing::ChildRun run;
    run.argv = {program("setsid"), "-w",
                std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish",
                "-version", "v1", "-sign", key};
    run.argv.insert(run.argv.end(), extra.begin(), extra.end());
    run.argv.push_back(release_.string());
    run.argv.push_back(updates_.string());
    run.set = env();
    return korvel::testing::runChild(run);
  }

  // The statement published, checked as the setup checks it against pub.
  void expectSignedBy(const std::string& pub) {
    const fs::path platform = updates_ / "windows-amd64";
    auto st = korvel::update::decodeStatement(slurp(platform / "manifest.sig"));
    ASSERT_TRUE(st) << st.error().text();
    auto key = korvel::publish::loadPublicKey(pub);
    ASSERT_TRUE(key) << key.error().text();
    auto ok = korvel::update::checkStatement(*st, std::span(&*key, 1), now(), 0);
    EXPECT_TRUE(ok) << ok.error().text();
    korvel::platform::Sha256 h;
    h.update(slurp(platform / "manifest.json"));
    EXPECT_EQ(st->manifestSha256, h.hexDigest());
  }

  korvel::testing::TempDir tmp_{"korvel-token-sign"};
  fs::path dir_ = tmp_.path();
  fs::path conf_ = dir_ / "softhsm2.conf";
  fs::path release_ = dir_ / "release";
  fs::path updates_ = dir_ / "updates";
  std::string module_;
};

// The ways a key is named and its secret given that sign with no terminal.
TEST_F(TokenSignTest, SignsUnattendedWhatTheSetupAccepts) {
  struct Case {
    const char* what;
    std::string key;
    std::string secret;  // the pass file's content
    std::string pub;
  };
  const Case cases[] = {
      {"token, by label", uri("token=korvel%20test%20token;object=release-1"),
       std::string(kPin) + "\n", keyFile("test-release-key-1.pub.pem")},
      {"token, by id, key made on it", uri("token=korvel%20test%20token;id=%02;type=private"),
       kPin, (dir_ / "made-here.pub.pem").string()},
      {"encrypted PEM", keyFile("test-release-key-1.enc.pem"), std::string(kPassphrase) + "\n",
       keyFile("test-release-key-1.pub.pem")},
      {"encrypted PEM, CRLF line end, a second line",
       keyFile("test-release-key-1.enc.pem"), std::string(kPassphrase) + "\r\nnot this\n",
       keyFile("test-release-key-1.pub.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(updates_);
    putSecret(dir_ / "pass", c.secret);
    ChildResult r = publish(c.key, {"-pass-file", (dir_ / "pass").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectSignedBy(c.pub);
  }
}

// Two keys at once (a key rotation), each with a secret of its own: one pass file for each -sign,
// in the same order. Setups that trust either key accept the statement. A count of pass files
// that fits neither "one for all" nor "one each" is a wrong command line.
TEST_F(TokenSignTest, EachKeyTakesThePassFileInItsPlace) {
  putSecret(dir_ / "pin", kPin);
  putSecret(dir_ / "passphrase", std::string(kPassphrase) + "\n");
  const std::string token = uri("token=korvel%20test%20token;id=%02;type=private");
  ChildResult r = publish(token, {"-sign", keyFile("test-release-key-1.enc.pem"), "-pass-file",
                                  (dir_ / "pin").string(), "-pass-file",
                                  (dir_ / "passphrase").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectSignedBy((dir_ / "made-here.pub.pem").string());
  expectSignedBy(keyFile("test-release-key-1.pub.pem"));

  fs::remove_all(updates_);
  r = publish(token, {"-sign", keyFile("test-release-key-1.enc.pem"), "-sign",
                      keyFile("test-release-key-2.pem"), "-pass-file", (dir_ / "pin").string(),
                      "-pass-file", (dir_ / "passphrase").string()});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("give one -pass-file for every key, or one for each -sign"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(updates_ / "windows-amd64"));
}

// On a terminal and with no pass file, the token's PIN is asked for without echo, as a PEM key's
// passphrase is.
TEST_F(TokenSignTest, PinIsAskedOnTheTerminal) {
  korvel::testing::ChildRun run;
  run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish", "-version", "v1",
              "-sign", uri("token=korvel%20test%20token;object=release-1"), release_.string(),
              updates_.string()};
  run.set = env();
  bool echoAtEnd = false;
  ChildResult r = korvel::testing::runChildOnTerminal(
      run, {{"Enter PKCS#11 token PIN for korvel test token:", std::string(kPin) + "\n", true}},
      echoAtEnd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kPin), std::string::npos) << r.out;
  EXPECT_TRUE(echoAtEnd);
  expectSignedBy(keyFile("test-release-key-1.pub.pem"));
}

// Whatever goes wrong is named, the PIN or passphrase never shows, and nothing is written.
TEST_F(TokenSignTest, RefusalsSayWhyAndShowNoSecret) {
  const std::string pinFile = (dir_ / "pin").string();
  putSecret(pinFile, std::string(kPin) + "\n");
  putSecret(dir_ / "wrong", "271828\n");
  putSecret(dir_ / "empty", "\n");
  putSecret(dir_ / "shared", std::string(kPin) + "\n");
  fs::permissions(dir_ / "shared", fs::perms::group_read, fs::perm_options::add);
  const std::string good = uri("token=korvel%20test%20token;object=release-1");
  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> extra;
    std::string said;
  };
  const Case cases[] = {
      {"wrong PIN", good, {"-pass-file", (dir_ / "wrong").string()},
       "wrong PIN (from the passphrase file)"},
      {"no such object", uri("token=korvel%20test%20token;object=release-9"),
       {"-pass-file", pinFile}, "no such private key on the token"},
      {"no such token", uri("token=elsewhere;object=release-1"), {"-pass-file", pinFile},
       "no such private key on the token"},
      {"pass file missing", good, {"-pass-file", (dir_ / "none").string()},
       "passphrase file \"" + (dir_ / "none").string() + "\" cannot be read"},
      {"pass file empty", good, {"-pass-file", (dir_ / "empty").string()}, "is empty"},
      {"pass file others can read", good, {"-pass-file", (dir_ / "shared").string()},
       "can be read or written by other users (mode 0640): chmod 600 it"},
      {"no PIN and no terminal", good, {}, "give -pass-file FILE, or run on a terminal"},
      {"PIN in the URI", "pkcs11:token=korvel%20test%20token;object=release-1;pin-value=" +
                             std::string(kPin),
       {}, "the URI must not carry the PIN (pin-value): give it with -pass-file FILE"},
      {"module that is not there",
       "pkcs11:object=release-1?module-path=" + (dir_ / "no.so").string(),
       {"-pass-file", pinFile}, "the token's PKCS#11 module cannot be loaded"},
      {"unknown query attribute", good + "&module-name=softhsm2", {"-pass-file", pinFile},
       "unsupported query attribute \"module-name\""},
      {"encrypted PEM, wrong passphrase", keyFile("test-release-key-1.enc.pem"),
       {"-pass-file", (dir_ / "wrong").string()}, "wrong passphrase (from \""},
      {"encrypted PEM, no terminal", keyFile("test-release-key-1.enc.pem"), {},
       "no passphrase given (give -pass-file FILE, or run on a terminal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = publish(c.key, c.extra);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(kPin), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(kPassphrase), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("271828"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(updates_ / "windows-amd64"));
  }
  korvel::testing::ChildRun run;
  run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish", "-version", "v1",
              "-pass-file", pinFile, release_.string(), updates_.string()};
  ChildResult r = korvel::testing::runChild(run);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("-pass-file needs -sign"), std::string::npos) << r.err;
}

}  // namespace
