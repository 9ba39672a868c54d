// The verbs that look after a release tree over the years, run as the built korvel-publish:
// history, prune, check (on this machine and over https), promote, and one publisher at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nginx_fixture.h"
#include "platform/lock.h"
#include "platform/sha256.h"
#include "publish/history.h"
#include "publish/sign.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tree_files.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::put;
using korvel::testing::slurp;
using Outcome = korvel::testing::ChildResult;

std::string sha256(const std::string& data) {
  korvel::platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string key(int n, bool pub = false) {
  return std::string(KORVEL_TEST_KEYS) + "/test-release-key-" + std::to_string(n) +
         (pub ? ".pub.pem" : ".pem");
}

// Every file name in dir, none when there is no such folder.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void setAge(const fs::path& p, std::int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

class TreeVerbsTest : public ::testing::Test {
 protected:
  Outcome tool(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    const char* build = std::getenv("KORVEL_BUILD_DIR");
    args.insert(args.begin(), std::string(build ? build : ".") + "/korvel-publish");
    korvel::testing::ChildRun run;
    run.argv = std::move(args);
    run.set = std::move(env);
    return korvel::testing::runChild(run);
  }

  // Publishes files as release `version`; extra flags (-sign ...) go first.
  void publish(const std::map<std::string, std::string>& files, const std::string& version,
               std::vector<std::string> flags = {}) {
    fs::remove_all(release_);
    fs::create_directories(release_);
    for (const auto& [path, content] : files) put(release_ / path, content);
    flags.insert(flags.end(), {"-version", version, release_.string(), updates_.string()});
    Outcome r = tool(flags);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path platformDir() const { return updates_ / "windows-amd64"; }
  std::string manifest() const { return slurp(platformDir() / "manifest.json"); }
  std::vector<korvel::publish::Record> history() const {
    auto h = korvel::publish::parseHistory(slurp(platformDir() / "history.txt"));
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : std::vector<korvel::publish::Record>{};
  }

  // Rewrites the history as if release i had been published ages[i] seconds ago, and dates its
  // new blobs and snapshot likewise.
  void age(const std::vector<std::int64_t>& ages) {
    auto records = history();
    ASSERT_EQ(records.size(), ages.size());
    std::set<std::string> dated;
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].time = now() - ages[i];
      const fs::path snapshot = platformDir() / "manifests" / (records[i].manifest + ".json");
      if (dated.insert(records[i].manifest).second) setAge(snapshot, ages[i]);
      auto m = korvel::update::decodeManifest(slurp(snapshot));
      ASSERT_TRUE(m);
      for (const auto& f : m->Files) {
        if (dated.insert(f.SHA256.str()).second)
          setAge(platformDir() / "blobs" / f.SHA256.view(), ages[i]);
      }
    }
    put(platformDir() / "history.txt", korvel::publish::formatHistory(records));
  }

  // One run of a setup without keys against base into dir; the error text when it fails.
  std::string install(const std::string& base, const fs::path& dir) {
    fs::create_directories(dir);
    auto m = korvel::update::Fetch(base);
    if (!m) return m.error().text();
    auto r = korvel::update::SyncDir(*m, base, dir.string(), nullptr);
    return r.ok() ? "" : r.error->text();
  }

  korvel::testing::TempDir tmp_{"korvel-tree-verbs"};
  fs::path dir_ = tmp_.path();
  fs::path release_ = dir_ / "release";
  fs::path updates_ = dir_ / "updates";
};

// Five releases, each with a file of its own beside one they share, published 72 h, 48 h, 24 h,
// 2 h and 20 min ago, and a stray blob that nothing lists, 10 min old. Prune keeps exactly the
// releases its rule names, with their snapshots and blobs; a kept tree still checks whole.
TEST_F(TreeVerbsTest, PruneKeepsExactlyTheKeptSet) {
  const std::vector<std::int64_t> ages = {72 * 3600, 48 * 3600, 24 * 3600, 2 * 3600, 20 * 60};
  struct Case {
    std::vector<std::string> flags;
    std::set<int> kept;  // releases, 1 to 5
    bool strayStays;
  };
  const Case cases[] = {
      {{"-keep", "1", "-grace", "0"}, {5}, false},
      {{"-keep", "3", "-grace", "0"}, {3, 4, 5}, false},
      // v4 was current until 20 minutes ago: within the hour.
      {{"-keep", "1", "-grace", "1h"}, {4, 5}, true},
      {{"-keep", "3", "-grace", "1h"}, {3, 4, 5}, true},
      // The defaults: 3 releases, 7 days.
      {{}, {1, 2, 3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    std::string flags;
    for (const auto& f : c.flags) flags += f + " ";
    SCOPED_TRACE(flags);
    fs::remove_all(updates_);
    std::vector<std::set<std::string>> blobsOf;
    std::vector<std::string> digests;
    for (int v = 1; v <= 5; ++v) {
      const std::map<std::string, std::string> files = {
          {"shared.dat", "the same in every release"},
          {"client.exe", "client " + std::to_string(v)}};
      publish(files, "v" + std::to_string(v));
      digests.push_back(sha256(manifest()));
      blobsOf.push_back({sha256(files.at("shared.dat")), sha256(files.at("client.exe"))});
    }
    age(ages);
    const std::string stray(64, 'e');
    put(platformDir() / "blobs" / stray, "stray");
    setAge(platformDir() / "blobs" / stray, 10 * 60);
    const auto before = korvel::testing::treeFiles(updates_);

    std::set<std::string> wantSnapshots, wantBlobs;
    for (int v : c.kept) {
      wantSnapshots.insert(digests[v - 1] + ".json");
      wantBlobs.insert(blobsOf[v - 1].begin(), blobsOf[v - 1].end());
    }
    if (c.strayStays) wantBlobs.insert(stray);

    std::vector<std::string> dry = c.flags;
    dry.insert(dry.begin(), {"prune", "-dry-run"});
    dry.push_back(updates_.string());
    Outcome d = tool(dry);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(korvel::testing::treeFiles(updates_), before);

    std::vector<std::string> args = c.flags;
    args.insert(args.begin(), "prune");
    args.push_back(updates_.string());
    Outcome r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(platformDir() / "manifests"), wantSnapshots);
    EXPECT_EQ(names(platformDir() / "blobs"), wantBlobs);
    // What the dry run said would go is what went.
    std::string said = d.out;
    for (std::size_t at; (at = said.find("would remove ")) != std::string::npos;)
      said.replace(at, 13, "removed ");
    EXPECT_EQ(said.substr(0, said.find("Would remove")), r.out.substr(0, r.out.find("Removed")));
    EXPECT_EQ(manifest(), slurp(platformDir() / "manifests" / (digests[4] + ".json")));

    Outcome check = tool({"check", updates_.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A tree from before histories: prune knows nothing of the releases before the current one, so
// it removes nothing until the history has recorded enough of them.
TEST_F(TreeVerbsTest, PruneOfATreeWithoutHistoryKeepsWhatItCannotJudge) {
  publish({{"client.exe", "client 1"}}, "v1");
  publish({{"client.exe", "client 2"}}, "v2");
  fs::remove(platformDir() / "history.txt");
  fs::remove_all(platformDir() / "manifests");
  for (const auto& e : fs::directory_iterator(platformDir() / "blobs")) setAge(e.path(), 30 * 86400);
  setAge(platformDir() / "manifest.json", 30 * 86400);
  const auto before = korvel::testing::treeFiles(updates_);
  Outcome r = tool({"prune", updates_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Nothing removed"), std::string::npos) << r.out;
  EXPECT_EQ(korvel::testing::treeFiles(updates_), before);

  Outcome h = tool({"history", updates_.string()});
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.out.find("* "), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("found"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("\"v2\""), std::string::npos) << h.out;

  // The next publish records the release it found, with its snapshot.
  publish({{"client.exe", "client 3"}}, "v3");
  auto records = history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, korvel::publish::Event::Found);
  EXPECT_EQ(records[0].version, "v2");
  EXPECT_TRUE(fs::exists(platformDir() / "manifests" / (records[0].manifest + ".json")));
}

// A cache in front holds the previous manifest while prune runs: with the grace the players it
// serves still install; without one (-grace 0) they would fail, which is why it exists.
TEST_F(TreeVerbsTest, PlayersBehindACacheStillInstallAfterPrune) {
  struct Case {
    std::vector<std::string> flags;
    bool installs;
  };
  const Case cases[] = {
      {{}, true},
      {{"-keep", "1", "-grace", "1h"}, true},
      {{"-keep", "1", "-grace", "0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "defaults" : c.flags[3]);
    fs::remove_all(updates_);
    publish({{"client.exe", "client 1"}, {"data/world.map", "world 1"}}, "v1");
    korvel::test::Nginx origin(updates_.string());
    ASSERT_TRUE(origin.ok()) << origin.error();
    korvel::test::NginxSite site;
    site.http = "  proxy_cache_path @WORK@/cache levels=1 keys_zone=edge:1m inactive=1d;";
    site.locations = "    location = /updates/windows-amd64/manifest.json {\n"
                     "      proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) + ";\n"
                     "      proxy_cache edge;\n"
                     "      proxy_ignore_headers Cache-Control Expires;\n"
                     "      proxy_cache_valid 200 1d;\n"
                     "    }\n"
                     "    location /updates/ {\n"
                     "      proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) + ";\n"
                     "    }\n";
    korvel::test::Nginx edge(updates_.string(), site);
    ASSERT_TRUE(edge.ok()) << edge.error();
    const std::string base = edge.url() + "/updates";
    ASSERT_TRUE(korvel::update::Fetch(base));  // the edge now holds v1's manifest

    publish({{"client.exe", "client 2"}, {"data/world.map", "world 2"}}, "v2");
    std::vector<std::string> args = c.flags;
    args.insert(args.begin(), "prune");
    args.push_back(updates_.string());
    Outcome r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path player = dir_ / "player";
    fs::remove_all(player);
    const std::string failure = install(base, player);
    if (c.installs) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(slurp(player / "client.exe"), "client 1");
    } else {
      EXPECT_NE(failure.find("404"), std::string::npos) << failure;
    }
    // Straight from the origin, every run gets v2.
    fs::remove_all(player);
    EXPECT_EQ(install(origin.url() + "/updates", player), "");
    EXPECT_EQ(slurp(player / "client.exe"), "client 2");
  }
}

// Promote makes an earlier release current again from its snapshot, unsigned and signed; a
// signed one takes the next sequence, so a setup that accepted the later release accepts it.
TEST_F(TreeVerbsTest, PromoteGoesBackToAnEarlierRelease) {
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    fs::remove_all(updates_);
    std::vector<std::string> flags;
    if (sign) flags = {"-sign", key(1)};
    publish({{"client.exe", "client 1"}}, "v1", flags);
    const std::string v1 = manifest();
    publish({{"client.exe", "client 2"}}, "v2", flags);
    const fs::path player = dir_ / "player";
    fs::remove_all(player);
    fs::create_directories(player);
    auto pub = korvel::publish::loadPublicKey(key(1, true));
    ASSERT_TRUE(pub);
    korvel::test::Nginx nginx(updates_.string());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string base = nginx.url() + "/updates";
    auto run = [&]() -> std::string {
      if (!sign) return install(base, player);
      auto m =
          korvel::update::Updater({.keys = std::span(&*pub, 1)}).Fetch(base, player.string());
      if (!m) return m.error().text();
      auto r = korvel::update::SyncDir(*m, base, player.string(), nullptr);
      return r.ok() ? "" : r.error->text();
    };
    ASSERT_EQ(run(), "");
    ASSERT_EQ(slurp(player / "client.exe"), "client 2");

    std::vector<std::string> args = {"promote"};
    args.insert(args.end(), flags.begin(), flags.end());
    // By a digest prefix for the signed tree, by label for the other.
    args.push_back(sign ? sha256(v1).substr(0, 8) : "v1");
    args.push_back(updates_.string());
    Outcome r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Promoted \"v1\""), std::string::npos) << r.out;
    EXPECT_EQ(manifest(), v1);
    auto records = history();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].event, korvel::publish::Event::Promote);
    EXPECT_EQ(records[2].manifest, sha256(v1));
    EXPECT_EQ(records[2].sequence, sign ? std::optional<std::uint64_t>(3) : std::nullopt);
    // The promote is the current release now.
    Outcome h = tool({"history", updates_.string()});
    const std::size_t promoteLine = h.out.rfind('\n', h.out.find("promote")) + 1;
    EXPECT_EQ(h.out.find("* "), promoteLine) << h.out;

    ASSERT_EQ(run(), "");
    EXPECT_EQ(slurp(player / "client.exe"), "client 1");
    if (sign) {
      EXPECT_EQ(slurp(player / ".korvel-release-sequence"), "3\n");
    }
    Outcome check = tool({"check", "-trust", key(1, true), updates_.string()});
    EXPECT_EQ(check.status, sign ? 0 : 1) << check.out;
  }
}

TEST_F(TreeVerbsTest, PromoteRefusesWhatItCannotServe) {
  publish({{"client.exe", "client 1"}}, "v1");
  publish({{"client.exe", "client 2"}}, "v2");
  publish({{"client.exe", "client 3"}}, "v3");
  ASSERT_EQ(tool({"prune", "-keep", "2", "-grace", "0", updates_.string()}).status, 0);
  const std::string current = manifest();
  struct Case {
    std::string release;
    const char* message;
  };
  const Case cases[] = {
      {"v1", "was pruned"},
      {"v9", "no release \"v9\" in the history"},
      {"abc", "no release \"abc\""},  // too short for a digest prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    Outcome r = tool({"promote", c.release, updates_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(manifest(), current);
    EXPECT_EQ(history().size(), 3u);
  }
  // A blob of the release gone, its snapshot left: refused too.
  auto v2 = korvel::update::decodeManifest(
      slurp(platformDir() / "manifests" / (history()[1].manifest + ".json")));
  ASSERT_TRUE(v2);
  fs::remove(platformDir() / "blobs" / v2->Files[0].SHA256.view());
  Outcome r = tool({"promote", "v2", updates_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no longer in the tree"), std::string::npos) << r.err;
  EXPECT_EQ(manifest(), current);
}

// The faults check finds, in the tree on disk and over https as a CDN serves it.
class CheckTest : public TreeVerbsTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = new korvel::testing::TempDir("korvel-pki");
    const std::string cmd = std::string("bash '") + KORVEL_TEST_PKI + "' '" + pki_->path() +
                            "' localhost >/dev/null 2>&1";
    pkiMade_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static korvel::testing::TempDir* pki_;
  static bool pkiMade_;
};
korvel::testing::TempDir* CheckTest::pki_ = nullptr;
bool CheckTest::pkiMade_ = false;

TEST_F(CheckTest, FindsEveryFaultLocallyAndOverHttps) {
  ASSERT_TRUE(pkiMade_) << "test_pki.sh failed";
  const fs::path pki = pki_->path();
  korvel::test::Nginx server(updates_.string(),
                             korvel::test::NginxTls{pki / "trusted.pem", pki / "trusted.key"});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", pki / "ca.pem"}};
  const std::map<std::string, std::string> v1 = {{"client.exe", "client 1"},
                                                 {"data/world.map", "the first world"}};
  const std::map<std::string, std::string> v2 = {{"client.exe", "client 2"},
                                                 {"data/world.map", "the first world"}};
  const std::string worldBlob = "blobs/" + sha256(v1.at("data/world.map"));
  const std::string v1Client = "blobs/" + sha256(v1.at("client.exe"));

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string fault;     // a line of the output names it; empty: no fault
    bool quickSees = true;  // -quick finds it too
    int lines = 1;          // faults found
  };
  const fs::path p = platformDir();
  const Case cases[] = {
      {"whole", [] {}, ""},
      {"missing blob", [&] { fs::remove(p / worldBlob); }, worldBlob + ": missing"},
      {"changed blob", [&] { put(p / worldBlob, "the other world"); },
       worldBlob + ": content does not match its digest", false},
      {"truncated blob", [&] { put(p / worldBlob, "the first"); },
       worldBlob + ": 9 bytes where 15 are listed"},
      {"blob of an earlier release", [&] { fs::remove(p / v1Client); },
       v1Client + ": missing (\"v1\" \"client.exe\")"},
      {"wrong snapshot",
       [&] {
         const fs::path s = p / "manifests" / (history()[0].manifest + ".json");
         put(s, slurp(s) + " ");
       },
       ".json: does not match its name"},
      // An hour after the publish: before that, over http, a cache may be why (see below).
      {"manifest.json not the recorded release",
       [&] {
         put(p / "manifest.json", slurp(p / "manifests" / (history()[0].manifest + ".json")));
         age({3 * 3600, 2 * 3600});
       },
       "manifest.json: not the release recorded last", true, 2},  // and the statement names v2
      {"statement near expiry",
       [&] {
         Outcome r = tool({"promote", "-sign", key(1), "-expires", "2d", "v2", updates_.string()});
         ASSERT_EQ(r.status, 0) << r.err;
       },
       "manifest.sig (sequence 3): expires on"},
      {"statement by a key not trusted",
       [&] {
         Outcome r = tool({"promote", "-sign", key(2), "-trust", key(1, true), "v2",
                           updates_.string()});
         ASSERT_EQ(r.status, 0) << r.err;
       },
       "manifest.sig (sequence 3): signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(updates_);
    publish(v1, "v1", {"-sign", key(1)});
    publish(v2, "v2", {"-sign", key(1)});
    c.damage();
    for (const std::string& target :
         {updates_.string(), server.url() + "/updates", server.url() + "/updates/"}) {
      for (bool quick : {false, true}) {
        SCOPED_TRACE(target + (quick ? " -quick" : ""));
        std::vector<std::string> args = {"check", "-trust", key(1, true)};
        if (quick) args.push_back("-quick");
        args.push_back(target);
        Outcome r = tool(args, env);
        const bool faulty = !c.fault.empty() && (c.quickSees || !quick);
        EXPECT_EQ(r.status, faulty ? 1 : 0) << r.out << r.err;
        if (faulty) {
          EXPECT_NE(r.out.find(c.fault), std::string::npos) << r.out;
          EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.lines) << r.out;
        } else {
          EXPECT_NE(r.out.find("OK: 2 releases, 3 blobs"), std::string::npos) << r.out;
        }
      }
    }
  }

  // A statement left from v1 beside v2's manifest.json.
  fs::remove_all(updates_);
  publish(v1, "v1", {"-sign", key(1)});
  const std::string sig1 = slurp(platformDir() / "manifest.sig");
  publish(v2, "v2", {"-sign", key(1)});
  put(platformDir() / "manifest.sig", sig1);
  Outcome r = tool({"check", updates_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("manifest.sig: names manifest " + history()[0].manifest.substr(0, 12)),
            std::string::npos)
      << r.out;
  // Just after a publish a cache may still serve the previous manifest.json: over http that is
  // a note, not a fault; on disk it is a fault.
  fs::remove_all(updates_);
  publish(v1, "v1");
  const std::string m1 = manifest();
  publish(v2, "v2");
  put(platformDir() / "manifest.json", m1);
  Outcome web = tool({"check", server.url() + "/updates"}, env);
  EXPECT_EQ(web.status, 0) << web.out << web.err;
  EXPECT_NE(web.err.find("note: "), std::string::npos) << web.err;
  EXPECT_NE(web.err.find("caches may still hold the previous files"), std::string::npos) << web.err;
  EXPECT_EQ(tool({"check", updates_.string()}).status, 1);

  // Nothing answering at all is a fault too, not a pass.
  Outcome gone = tool({"check", "https://localhost:1/updates"}, env);
  EXPECT_EQ(gone.status, 1);
}

// Two publishers at once: the second waits for the first, so each signed release has a sequence
// of its own and the statement names the manifest beside it. One that holds the tree for longer
// than the wait makes a publish, a prune and a promote fail, naming the tree, with nothing
// written.
TEST_F(TreeVerbsTest, OnePublisherAtATime) {
  publish({{"client.exe", "client 0"}}, "v0", {"-sign", key(1)});
  const fs::path releaseA = dir_ / "a", releaseB = dir_ / "b";
  put(releaseA / "client.exe", "client A");
  put(releaseB / "client.exe", "client B");
  Outcome a, b;
  std::thread ta([&] {
    a = tool({"-sign", key(1), "-version", "A", releaseA.string(), updates_.string()});
  });
  std::thread tb([&] {
    b = tool({"-sign", key(1), "-version", "B", releaseB.string(), updates_.string()});
  });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  auto records = history();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].sequence, std::optional<std::uint64_t>(2));
  EXPECT_EQ(records[2].sequence, std::optional<std::uint64_t>(3));
  Outcome check = tool({"check", "-trust", key(1, true), updates_.string()});
  EXPECT_EQ(check.status, 0) << check.out;

  auto lock = korvel::platform::lockDir(platformDir().string(), std::chrono::milliseconds(0));
  ASSERT_TRUE(lock && lock->held());
  const auto before = korvel::testing::treeFiles(updates_);
  const std::vector<std::vector<std::string>> commands = {
      {"-version", "C", releaseA.string(), updates_.string()},
      {"prune", "-keep", "1", "-grace", "0", updates_.string()},
      {"promote", "A", updates_.string()},
  };
  std::vector<Outcome> outcomes(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = tool(commands[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_NE(outcomes[i].err.find("another korvel-publish is working on \"" +
                                   platformDir().string() + "\""),
              std::string::npos)
        << outcomes[i].err;
  }
  EXPECT_EQ(korvel::testing::treeFiles(updates_), before);
}

// Wrong invocations of the verbs say what is wrong (exit status 2) or what is missing (1), and
// write nothing.
TEST_F(TreeVerbsTest, VerbsRefuseBadInvocations) {
  publish({{"client.exe", "client 1"}}, "v1");
  const auto before = korvel::testing::treeFiles(updates_);
  const std::string upd = updates_.string(), none = (dir_ / "none").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"prune", "-keep", "x", upd}, 2, "bad -keep value"},
      {{"prune", "-grace", "1w", upd}, 2, "bad -grace value"},
      {{"prune", "-dry-run=maybe", upd}, 2, "invalid boolean value \"maybe\" for -dry-run"},
      {{"prune", "-keep"}, 2, "flag needs an argument: -keep"},
      {{"prune"}, 2, "expected one folder: UPDATES_DIR"},
      {{"prune", "-h"}, 0, "Usage: korvel-publish prune [-keep N]"},
      {{"history", "-x", upd}, 2, "flag provided but not defined: -x"},
      {{"history", upd, upd}, 2, "expected one folder"},
      {{"check", "-expiry-warning", "soon", upd}, 2, "bad -expiry-warning value"},
      {{"check", "-trust", (dir_ / "missing.pem").string(), upd}, 1, "missing.pem"},
      {{"promote", "v1"}, 2, "expected RELEASE UPDATES_DIR"},
      {{"promote", "-expires", "1d", "v1", upd}, 2, "-expires needs -sign"},
      {{"promote", "--sequence=4", "v1", upd}, 2, "-sequence needs -sign"},
      {{"prune", none}, 1, "no release has been published in"},
      {{"promote", "v1", none}, 1, "no release has been published in"},
      {{"history", none}, 1, "no release has been published in"},
      {{"check", none}, 1, "manifest.json: missing"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Outcome r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err << r.out;
    EXPECT_EQ(korvel::testing::treeFiles(updates_), before);
    EXPECT_FALSE(fs::exists(none));
  }
  // "--" ends the flags; -dry-run=false is a prune that removes.
  publish({{"client.exe", "client 2"}}, "v2");
  Outcome r = tool({"prune", "-dry-run=false", "-keep=1", "--grace", "0", "--", upd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 2 files"), std::string::npos) << r.out;
}

// Folders are made so that a web server running as another user can enter them, whatever the
// umask; files above -warn-size are named.
TEST_F(TreeVerbsTest, FoldersOpenToTheServerAndLargeFilesNamed) {
  put(release_ / "big.pak", std::string(3000, 'x'));
  put(release_ / "small.txt", "x");
  const char* build = std::getenv("KORVEL_BUILD_DIR");
  const std::string cmd = "umask 077 && '" + std::string(build ? build : ".") +
                          "/korvel-publish' -warn-size 2K -version v1 '" + release_.string() +
                          "' '" + updates_.string() + "' >/dev/null 2>'" + (dir_ / "err").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const fs::path& d : {updates_, platformDir(), platformDir() / "blobs",
                            platformDir() / "manifests"}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms(0755));
  }
  EXPECT_EQ(fs::status(platformDir() / "history.txt").permissions() & fs::perms::all,
            fs::perms(0644));
  const std::string err = slurp(dir_ / "err");
  EXPECT_NE(err.find("warning: \"big.pak\" takes"), std::string::npos) << err;
  EXPECT_EQ(err.find("small.txt"), std::string::npos) << err;
}

}  // namespace
