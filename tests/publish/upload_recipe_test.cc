// The upload recipe of docs/update-server.md ("Copying the tree to another server"), run as it is
// written with local folders for its source and destination: korvel-publish writes a release,
// unsigned or signed, the recipe copies it, and the next release after it. rsync runs through a
// stand-in that keeps a copy of the destination after each of its calls, so that the order in
// which files arrived can be checked: no manifest or statement names a file that is not there yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "doc_blocks.h"
#include "temp_dir.h"
#include "tree_files.h"

namespace {
namespace fs = std::filesystem;
using korvel::testing::put;
using korvel::testing::slurp;
using Files = std::map<std::string, std::string>;

// The files below root that a server serves: none whose name begins with a dot.
Files served(const fs::path& root) {
  Files files;
  if (!fs::exists(root)) return files;
  for (const auto& [path, content] : korvel::testing::treeFiles(root)) {
    if (path.starts_with(".") || path.find("/.") != std::string::npos) continue;
    files[path] = content;
  }
  return files;
}

bool isContent(const std::string& path) {
  return path.starts_with("blobs/") || path.starts_with("manifests/");
}

class UploadRecipe : public ::testing::TestWithParam<bool> {  // signed?
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    recipe_ = korvel::testing::docBlock(KORVEL_SOURCE_TREE "/docs/update-server.md", "sh",
                                        "rsync -a --mkpath");
    ASSERT_FALSE(recipe_.empty()) << "no upload recipe in docs/update-server.md";
    // The recipe names its two folders on lines of their own; the rest is run as written.
    std::istringstream lines(recipe_);
    std::string script;
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("src=")) {
        line = "src=" + src().string(), ++named;
      } else if (line.starts_with("dst=")) {
        line = "dst=" + dst().string(), ++named;
      }
      script += line + "\n";
    }
    ASSERT_EQ(named, 2) << recipe_;
    recipe_ = script;
    put(dir_ / "recipe.sh", recipe_);
    // rsync as the recipe calls it, and then a copy of the destination as it stands.
    put(dir_ / "bin/rsync",
        "#!/bin/sh\n"
        "/usr/bin/rsync \"$@\" || exit $?\n"
        "n=$(ls \"$STEPS\" | wc -l)\n"
        "mkdir -p \"$STEPS/$n\"\n"
        "if [ -d \"$DST\" ]; then cp -a \"$DST/.\" \"$STEPS/$n/\"; fi\n");
    fs::permissions(dir_ / "bin/rsync", fs::perms::owner_all);
  }

  fs::path src() const { return dir_ / "publishing/updates/windows-amd64"; }
  fs::path dst() const { return dir_ / "server/srv/korvel/updates/windows-amd64"; }

  void publish(const Files& files, const std::string& version) {
    fs::remove_all(dir_ / "release");
    for (const auto& [path, content] : files) put(dir_ / "release" / path, content);
    korvel::testing::ChildRun run;
    run.argv = {std::string(std::getenv("KORVEL_BUILD_DIR")) + "/korvel-publish", "-version",
                version};
    if (GetParam()) {
      run.argv.insert(run.argv.end(),
                      {"-sign", std::string(KORVEL_TEST_KEYS) + "/test-release-key-1.pem"});
    }
    run.argv.insert(run.argv.end(),
                    {(dir_ / "release").string(), (dir_ / "publishing/updates").string()});
    auto r = korvel::testing::runChild(run);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs the recipe; returns the destination after each rsync call, in order.
  std::vector<Files> upload() {
    const fs::path steps = dir_ / "steps";
    fs::remove_all(steps);
    fs::create_directories(steps);
    korvel::testing::ChildRun run;
    run.argv = {"/bin/bash", (dir_ / "recipe.sh").string()};
    run.set = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
               {"STEPS", steps.string()},
               {"DST", dst().string()}};
    auto r = korvel::testing::runChild(run);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << recipe_;
    std::vector<Files> after;
    for (int i = 0; fs::exists(steps / std::to_string(i)); ++i)
      after.push_back(served(steps / std::to_string(i)));
    return after;
  }

  // The destination ends as the source, and at no step does it serve a statement or a manifest
  // of the source's before every blob and snapshot of the source is there, nor a manifest before
  // its statement.
  void expectWholeAtEachStep(const std::vector<Files>& after) {
    const Files want = served(src());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), want);
    const bool isSigned = want.contains("manifest.sig");
    EXPECT_EQ(isSigned, GetParam());
    for (std::size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE("after rsync call " + std::to_string(i + 1));
      const Files& at = after[i];
      auto has = [&](const std::string& p) { return at.contains(p) && at.at(p) == want.at(p); };
      const bool newManifest = has("manifest.json");
      const bool newStatement = isSigned && has("manifest.sig");
      if (newManifest && isSigned) {
        EXPECT_TRUE(newStatement);
      }
      if (newManifest || newStatement) {
        for (const auto& [path, content] : want) {
          if (isContent(path)) {
            EXPECT_TRUE(has(path)) << path;
          }
        }
      }
      // Whatever else a step holds is a file of this release or an earlier one, whole.
      for (const auto& [path, content] : at) {
        if (isContent(path)) {
          EXPECT_TRUE(want.contains(path) || everUploaded_.contains(path)) << path;
          if (want.contains(path)) {
            EXPECT_EQ(content, want.at(path)) << path;
          }
        }
      }
    }
    for (const auto& [path, content] : want) everUploaded_[path] = content;
  }

  korvel::testing::TempDir tmp_{"korvel-upload-recipe"};
  fs::path dir_ = tmp_.path();
  std::string recipe_;
  Files everUploaded_;
};

TEST_P(UploadRecipe, FirstUploadAndTheNextRelease) {
  publish({{"client.exe", "client 1"}, {"data/world.map", "the old world"}}, "v1");
  // A publish in progress leaves temporary files, which stay behind.
  put(src() / "blobs/.tmp-42", "half written");
  expectWholeAtEachStep(upload());
  EXPECT_FALSE(fs::exists(dst() / "blobs/.tmp-42"));

  publish({{"client.exe", "client 2"}, {"data/world.map", "the old world"},
           {"data/more.map", "more of it"}},
          "v2");
  const Files before = served(dst());
  std::vector<Files> after = upload();
  expectWholeAtEachStep(after);
  // The previous release stays whole until the manifest has switched: players who fetched it a
  // moment ago still get its blobs.
  for (const auto& [path, content] : before) {
    if (isContent(path)) {
      EXPECT_EQ(after.back().at(path), content) << path;
    }
  }

  // Again with nothing new: nothing changes, and it still succeeds.
  const Files now = served(dst());
  after = upload();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), now);
}

// A blob that a prune removed from the publishing tree goes from the server too, and only after
// the manifest of the upload is in place.
TEST_P(UploadRecipe, APruneReachesTheServer) {
  publish({{"client.exe", "client 1"}}, "v1");
  expectWholeAtEachStep(upload());
  publish({{"client.exe", "client 2"}}, "v2");
  expectWholeAtEachStep(upload());
  std::string oldBlob;
  for (const auto& [path, content] : served(src())) {
    if (path.starts_with("blobs/") && content == "client 1") oldBlob = path;
  }
  ASSERT_FALSE(oldBlob.empty());
  fs::remove(src() / oldBlob);  // what a prune does to a blob no kept release lists
  const std::vector<Files> after = upload();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), served(src()));
  EXPECT_FALSE(after.back().contains(oldBlob));
}

INSTANTIATE_TEST_SUITE_P(Trees, UploadRecipe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Signed" : "Unsigned"; });

}  // namespace
