// A signed release behind a caching edge: nginx's proxy cache in front of the origin nginx, each
// object aging on its own. A new release is published while the edge still holds the previous
// statement, the previous manifest.json, or both; every run through the edge installs one whole
// release, the old or the new, and never refuses. Two edges that disagree never fail a run either.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "nginx_fixture.h"
#include "publish/publish.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "tree_files.h"
#include "update/updater.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::put;
using korvel::testing::slurp;

// The installed files, without the release state the setup keeps beside them.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files = korvel::testing::treeFiles(root);
  files.erase(".korvel-release-sequence");
  files.erase(".korvel-release-manifest");
  return files;
}

const std::map<std::string, std::string> kOld = {{"client.exe", "client 1"},
                                                 {"data/world.map", "the old world"}};
const std::map<std::string, std::string> kNew = {{"client.exe", "client 2"},
                                                 {"data/world.map", "the new world"},
                                                 {"data/more.map", "more of it"}};

std::string keyFile(bool pub) {
  return std::string(KORVEL_TEST_KEYS) + "/test-release-key-1" + (pub ? ".pub.pem" : ".pem");
}

// A proxy to the origin that keeps every answer for a day, whatever the origin says, except the
// paths that `fresh` matches, which always go through.
korvel::test::NginxSite edge(int originPort, const std::string& fresh) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(originPort);
  korvel::test::NginxSite site;
  site.http = "  proxy_cache_path @WORK@/cache levels=1 keys_zone=edge:1m inactive=1d;";
  site.locations = "    location /updates/ {\n"
                   "      proxy_pass " + origin + ";\n"
                   "      proxy_cache edge;\n"
                   "      proxy_ignore_headers Cache-Control Expires;\n"
                   "      proxy_cache_valid 200 404 1d;\n"
                   "    }\n";
  if (!fresh.empty())
    site.locations += "    location ~ " + fresh + " { proxy_pass " + origin + "; }\n";
  return site;
}

class CacheEdgeTest : public ::testing::Test {
 protected:
  void publish(const std::map<std::string, std::string>& files, const std::string& version) {
    fs::remove_all(release_);
    for (const auto& [path, content] : files) put(release_ / path, content);
    korvel::publish::PublishOptions o;
    o.version = version;
    o.releaseDir = release_;
    o.updatesDir = updates_;
    o.signKeys = {keyFile(false)};
    auto sum = korvel::publish::publishRelease(o);
    ASSERT_TRUE(sum) << sum.error().text();
  }

  // One signed run through base into dir: the fetch and the sync, as the setup does them.
  korvel::update::SyncResult run(const std::string& base, const fs::path& dir,
                                 std::string* version) {
    fs::create_directories(dir);
    auto key = korvel::publish::loadPublicKey(keyFile(true));
    EXPECT_TRUE(key) << key.error().text();
    auto m = korvel::update::Updater({.keys = std::span(&*key, 1)}).Fetch(base, dir.string());
    if (!m) return {0, m.error()};
    *version = m->Version;
    return korvel::update::SyncDir(*m, base, dir.string(), nullptr);
  }

  korvel::testing::TempDir tmp_{"korvel-cache-edge"};
  fs::path dir_ = tmp_.path();
  fs::path release_ = dir_ / "release";
  fs::path updates_ = dir_ / "updates";
};

TEST_F(CacheEdgeTest, EveryRunInstallsOneWholeRelease) {
  struct Case {
    const char* what;
    std::string fresh;  // what the edge does not cache
    bool getsNew;
  };
  const Case cases[] = {
      {"edge holds the old statement and the old manifest.json", "", false},
      {"edge holds the old manifest.json, the statement is fresh", "/manifest\\.sig$", true},
      {"edge holds the old statement, manifest.json is fresh", "/manifest\\.json$", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(updates_);
    publish(kOld, "v1");
    korvel::test::Nginx origin(updates_.string());
    ASSERT_TRUE(origin.ok()) << origin.error();
    korvel::test::Nginx cdn(updates_.string(), edge(origin.port(), c.fresh));
    ASSERT_TRUE(cdn.ok()) << cdn.error();
    const std::string base = cdn.url() + "/updates";

    // The edge sees the old release asked for, by a signed setup and by one without keys.
    const fs::path installed = dir_ / "installed";
    fs::remove_all(installed);
    std::string version;
    auto first = run(base, installed, &version);
    ASSERT_TRUE(first.ok()) << first.error->text();
    ASSERT_EQ(tree(installed), kOld);
    auto plain = korvel::update::Fetch(base);
    ASSERT_TRUE(plain) << plain.error().text();

    publish(kNew, "v2");
    const fs::path fresh = dir_ / "fresh";
    fs::remove_all(fresh);
    for (const fs::path& dir : {installed, fresh}) {
      SCOPED_TRACE(dir.filename().string());
      auto r = run(base, dir, &version);
      ASSERT_TRUE(r.ok()) << r.error->text();
      EXPECT_EQ(version, c.getsNew ? "v2" : "v1");
      EXPECT_EQ(tree(dir), c.getsNew ? kNew : kOld);
      EXPECT_EQ(slurp(dir / ".korvel-release-sequence"), c.getsNew ? "2\n" : "1\n");
    }
    // The origin itself has the new release all along.
    auto direct = run(origin.url() + "/updates", fresh, &version);
    ASSERT_TRUE(direct.ok()) << direct.error->text();
    EXPECT_EQ(tree(fresh), kNew);
  }
}

// Two edges in front of one origin that disagree after a publish: edge A has cached the old
// statement for a day, edge B came up after the publish. A player goes through B, then A, then B
// again (round-robin DNS, or a CDN's edges): every run succeeds, none goes back to the old
// release, and a file damaged meanwhile is repaired through the lagging edge too.
TEST_F(CacheEdgeTest, EdgesThatDisagreeNeverFailARun) {
  publish(kOld, "v1");
  korvel::test::Nginx origin(updates_.string());
  ASSERT_TRUE(origin.ok()) << origin.error();
  korvel::test::Nginx edgeA(updates_.string(), edge(origin.port(), ""));
  ASSERT_TRUE(edgeA.ok()) << edgeA.error();
  const fs::path warm = dir_ / "warm";
  std::string version;
  ASSERT_TRUE(run(edgeA.url() + "/updates", warm, &version).ok());  // A now holds v1
  publish(kNew, "v2");
  korvel::test::Nginx edgeB(updates_.string(), edge(origin.port(), ""));
  ASSERT_TRUE(edgeB.ok()) << edgeB.error();

  const fs::path player = dir_ / "player";
  struct Step {
    const korvel::test::Nginx* edge;
    bool damage;
  };
  const Step steps[] = {{&edgeB, false}, {&edgeA, false}, {&edgeA, true}, {&edgeB, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.edge == &edgeA ? "edge A" : "edge B");
    if (s.damage) put(player / "data/world.map", "damaged");
    std::string v;
    auto r = run(s.edge->url() + "/updates", player, &v);
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(v, "v2");
    EXPECT_EQ(tree(player), kNew);
    EXPECT_EQ(slurp(player / ".korvel-release-sequence"), "2\n");
  }
  // Edge A still offers the old release to a folder that never had the new one.
  ASSERT_TRUE(run(edgeA.url() + "/updates", warm, &version).ok());
  EXPECT_EQ(version, "v1");
}

}  // namespace
