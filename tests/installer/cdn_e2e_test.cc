// korvel-setup through the CDN route of docs/update-server.md: the game host's port 7979 runs the
// documented redirector (taken from the doc as written), which sends every request to the same
// path at an https caching edge (nginx's proxy cache, a throwaway certificate that the test
// trusts the platform's way), which sits in front of the origin running the documented update
// server. Both programs, the setup without keys and the one with release keys, install and update
// through it; a publish while the edge still holds the previous release's files gives every run
// one whole release. The redirector's log counts the runs by setup version, as the doc shows.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "doc_blocks.h"
#include "http/client.h"
#include "nginx_fixture.h"
#include "setup_fixture.h"
#include "test_env.h"
#include "version/version.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kInput[] = "alice\nsecret\n\n\nn\n\n";  // no launch: the run ends at the Enter
const std::string kDoc = std::string(KORVEL_SOURCE_TREE) + "/docs/update-server.md";

// The CDN's stand-in: keeps every whole answer of the origin for a day whatever the origin says,
// until the test asks for a path with "?refresh=1", which fetches it again (a purge).
test::NginxSite edgeSite(int originPort, const std::string& pki) {
  test::NginxSite site;
  site.http = "  proxy_cache_path @WORK@/cache levels=1 keys_zone=edge:1m inactive=1d;";
  site.locations = "    location /g:7979/updates/ {\n"
                   "      proxy_pass http://127.0.0.1:" + std::to_string(originPort) + "/updates/;\n"
                   "      proxy_cache edge;\n"
                   "      proxy_cache_key $uri;\n"
                   "      proxy_ignore_headers Cache-Control Expires Vary;\n"
                   "      proxy_cache_valid 200 1d;\n"
                   "      proxy_cache_bypass $arg_refresh;\n"
                   "    }\n";
  site.tls = test::NginxTls{pki + "/trusted.pem", pki + "/trusted.key"};
  return site;
}

// The redirector of the doc, sending to the edge: the server block's body without its "listen"
// (the fixture listens on loopback), the prefix that the tests' host gives every path, and the
// edge's address for the CDN's. It logs to the server's own folder.
std::string redirectorLocations(const std::string& edgeUrl) {
  std::string block = docBlock(kDoc, "nginx", "return 302");
  if (block.empty()) ADD_FAILURE() << "no redirector in " << kDoc;
  const std::size_t open = block.find("server {"), close = block.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  block = block.substr(open + 8, close - open - 8);
  int n = 0;
  block = replaceAll(block, "listen 7979;", "", &n);
  EXPECT_EQ(n, 1) << block;
  block = replaceAll(block, "location /updates/ ", "location /g:7979/updates/ ", &n);
  EXPECT_EQ(n, 1) << block;
  block = replaceAll(block, "https://cdn.example.com/korvel", edgeUrl, &n);
  EXPECT_EQ(n, 1) << block;
  return "    access_log @WORK@/access.log;\n" + block;
}

class CdnRoute : public SetupTest {
 protected:
  void SetUp() override {
    pki_ = home + "/pki";
    const std::string make = std::string(KORVEL_SOURCE_TREE) + "/tests/support/test_pki.sh";
    ChildRun pki;
    pki.argv = {"/bin/bash", make, pki_, "localhost"};
    ASSERT_EQ(runChild(pki).status, 0) << "test_pki.sh failed";
    if (onWine()) {
      ChildResult r = trustCa("add");
      ASSERT_EQ(r.status, 0) << r.err;
      trusted_ = true;
    } else {
      env["SSL_CERT_FILE"] = pki_ + "/ca.pem";
    }
    setEnv("SSL_CERT_FILE", pki_ + "/ca.pem");  // for the test's own purges at the edge
  }

  void TearDown() override {
    if (trusted_) {
      EXPECT_EQ(trustCa("remove").status, 0);
    }
    setEnv("SSL_CERT_FILE", std::nullopt);
  }

  // The test CA in the Root store of the Wine prefix, or out of it again.
  ChildResult trustCa(const std::string& how) const {
    ChildRun run;
    run.argv = {std::string(std::getenv("KORVEL_WIN_BUILD_DIR")) + "/tests/trust_ca.exe", how,
                winePath(pki_ + "/ca.der")};
    return runChild(run);
  }

  // korvel-publish -sign: the tree serves the setup with keys (manifest.sig, manifests/) and the
  // one without (manifest.json) alike.
  void publishTree(const FileList& files, const std::string& version) {
    fs::remove_all(home + "/release");
    for (const auto& [path, content] : files) write(home + "/release/" + path, content);
    const std::string key = KORVEL_TEST_KEYS "/test-release-key-1.pem";
    ChildRun run;
    run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish", "-version",
                version, "-sign", key, home + "/release", home + "/www/updates"};
    ChildResult r = runChild(run);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What a CDN's purge does: the edge fetches the path from the origin again.
  void purge(const std::string& edgeUrl, const std::string& path) {
    http::HttpClient client(std::chrono::seconds(10));
    auto r = client.get(edgeUrl + "/g:7979/updates/windows-amd64/" + path + "?refresh=1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->status(), 200);
    char buf[4096];
    for (;;) {
      auto n = (*r)->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
    }
  }

  // One run of `which` into dir: it ended well, got `version`, and the folder holds exactly its
  // files (beside what the setup keeps of its own).
  void runInto(const std::string& which, const std::string& dir, const std::string& version,
               const FileList& files) {
    SCOPED_TRACE(which + " into " + dir + ", " + version);
    program = which;
    ChildResult r = setup({"-dir", pathText(dir)}, kInput);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nLatest version: " + version + "\n"), std::string::npos) << r.out;
    std::map<std::string, std::string> want(files.begin(), files.end()), got;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      if (e.is_regular_file() && rel != "login.json" && !rel.starts_with(".korvel-release-"))
        got[rel] = read(e.path().string());
    }
    EXPECT_EQ(got, want);
    ++runs_;
  }

  std::string pki_;
  bool trusted_ = false;
  int runs_ = 0;
};

TEST_F(CdnRoute, InstallsAndUpdatesThroughTheRedirectAndAnHttpsEdge) {
  const FileList v1 = {{"client.exe", clientProgram()}, {"data/readme.txt", "Welcome to Korvel.\n"}};
  const FileList v2 = {{"client.exe", clientProgram()},
                       {"data/readme.txt", "Welcome to Korvel, again.\n"},
                       {"data/more.txt", "More of it.\n"}};
  publishTree(v1, "v1");
  test::Nginx origin(test::NginxConfigFile{KORVEL_SOURCE_TREE "/scripts/demo.d/nginx.conf.in",
                                           home + "/www"});
  ASSERT_TRUE(origin.ok()) << origin.error();
  test::Nginx edge(home + "/unused", edgeSite(origin.port(), pki_));
  ASSERT_TRUE(edge.ok()) << edge.error();
  test::Nginx redirector(home + "/unused", test::NginxSite{"", redirectorLocations(edge.url()), {}});
  ASSERT_TRUE(redirector.ok()) << redirector.error();
  host = "127.0.0.1:" + std::to_string(redirector.port()) + "/g";

  const std::string plain = home + "/plain", keyed = home + "/keyed";
  runInto("korvel-setup", plain, "v1", v1);
  runInto("korvel-setup-signed", keyed, "v1", v1);

  // A new release while the edge holds the old one's files. Once the edge lets the new statement
  // through, the setup with keys follows it to the new release; the one without keys still gets
  // the old manifest.json there, and the old release whole.
  publishTree(v2, "v2");
  purge(edge.url(), "manifest.sig");
  runInto("korvel-setup-signed", keyed, "v2", v2);
  runInto("korvel-setup", plain, "v1", v1);
  purge(edge.url(), "manifest.json");
  runInto("korvel-setup", plain, "v2", v2);

  // The game host answered every request with the redirect: the bytes all came from the edge.
  const std::string log = read(redirector.work() + "/access.log");
  EXPECT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find("\" 302 "), std::string::npos) << line;

  // The doc's count of runs by setup version, over the redirector's log.
  std::string count = docBlock(kDoc, "sh", "awk -F");
  int n = 0;
  count = replaceAll(count, "/var/log/nginx/access.log", redirector.work() + "/access.log", &n);
  ASSERT_EQ(n, 1) << count;
  ChildRun awk;
  awk.argv = {"/bin/bash", "-c", count};
  ChildResult counted = runChild(awk);
  EXPECT_EQ(counted.status, 0) << counted.err;
  char line[128];
  std::snprintf(line, sizeof line, "%7d %s\n", runs_, ("korvel-setup/" + std::string(version::Version)).c_str());
  EXPECT_EQ(counted.out, line);
}

}  // namespace
}  // namespace korvel::testing
