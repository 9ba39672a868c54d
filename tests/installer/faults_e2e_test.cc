// korvel-setup against faults of the world around it: a second run on the same install directory,
// runs killed in the middle of a download. POSIX: background runs are forked here.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "setup_fixture.h"
#include "transcript.h"

extern char** environ;

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The answers of a whole run that does not start the client.
constexpr char kAnswers[] = "alice\nsecret\n\n\nn\n\n";

// korvel-setup started in the background: standard input from a file holding run.input, output
// to a file. Killed with SIGKILL on destruction if it still runs.
class Background {
 public:
  Background(const ChildRun& run, const std::string& scratch) : out_(scratch + ".out") {
    const std::string in = scratch + ".in";
    { std::ofstream(in, std::ios::binary) << run.input; }
    // Everything the child needs is made before the fork: the test server's threads run here.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool drop = run.set.count(name) > 0;
      for (const std::string& u : run.unset)
        drop = drop || strcasecmp(u.c_str(), name.c_str()) == 0;
      for (const auto& [n, v] : run.set) drop = drop || strcasecmp(n.c_str(), name.c_str()) == 0;
      if (!drop) env.push_back(entry);
    }
    for (const auto& [n, v] : run.set) env.push_back(n + "=" + v);
    std::vector<std::string> args = run.argv;
    std::vector<char*> argp, envp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(inFd, 0);
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
      if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(inFd);
    ::close(outFd);
  }
  ~Background() {
    if (pid_ > 0) kill9();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running() const { return pid_ > 0; }

  // The exit status, or 128 + the signal's number.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  int kill9() {
    ::kill(pid_, SIGKILL);
    return wait();
  }
  std::string output() const {
    std::ifstream in(out_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Polls until done() holds; false after about 30 seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Blocks the server's answers behind it until opened; opens itself on destruction, so that the
// server can always stop.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string sha256(const std::string& data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// The temporary files of downloads below root: ".update-" and a number.
std::set<std::string> tempFiles(const std::string& root) {
  static const std::regex name(R"(\.update-(0|[1-9][0-9]{0,9}))");
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), name)) out.insert(it->path());
  }
  return out;
}

// Whether a temporary file that is not in `known` holds at least `bytes`.
bool newTempFileHolds(const std::string& root, const std::set<std::string>& known,
                      std::uintmax_t bytes) {
  std::error_code ec;
  for (const std::string& p : tempFiles(root)) {
    if (!known.contains(p) && fs::file_size(p, ec) >= bytes && !ec) return true;
  }
  return false;
}

using SetupFaults = SetupTest;

// A second run on a directory in use fails at once, the first carries on to its end; a run whose
// holder was killed proceeds.
TEST_F(SetupFaults, ASecondRunOnTheSameDirectoryFailsAndTheFirstIsUnaffected) {
  FileList files = defaultFiles();
  files.push_back({"data/big.bin", std::string(200000, 'b')});
  publish(files);
  const std::string dir = home + "/game";
  const std::string big = blobTarget(sha256(files.back().second));
  std::atomic<int> asked{0};
  Gate gate;
  test::Reply bigReply;
  bigReply.body = files.back().second;
  server.route(big, [&gate, &asked, bigReply](const test::Request&) {
    if (asked++ == 0) gate.pass();  // only the first run waits
    return bigReply;
  });

  Background first(setupCommand({"-host", host, "-dir", dir}, kAnswers), home + "/first");
  ASSERT_TRUE(eventually([&] {
    for (const std::string& p : server.paths())
      if (p == big) return true;
    return false;
  })) << first.output();

  ChildResult second = setup({"-dir", dir}, "\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.out.ends_with("\nSetup failed: another setup is running in " + dir + "\n" +
                                   kPressEnter))
      << second.out;
  EXPECT_EQ(second.out.find("Downloading the game"), std::string::npos) << second.out;

  gate.open();
  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_EQ(read(dir + "/data/big.bin"), files.back().second);
  EXPECT_TRUE(exists(dir + "/login.json"));
}

// Runs killed at several points of a download leave every listed file old or new, never partial;
// the next whole run clears away what they left and brings the directory into line.
TEST_F(SetupFaults, RunsKilledMidDownloadLeaveNoPartialFileAndNoDebrisAfterTheNextRun) {
  const FileList files = {
      {"readme.txt", "new readme\n"},
      {"data/one.bin", std::string(600000, '1')},
      {"data/maps/two.bin", std::string(600000, '2')},
  };
  const std::string dir = home + "/game";
  write(dir + "/readme.txt", "old readme\n");
  write(dir + "/data/maps/two.bin", "old two\n");
  const std::map<std::string, std::string> before = {
      {"readme.txt", "old readme\n"}, {"data/one.bin", ""}, {"data/maps/two.bin", "old two\n"}};

  publish(files);
  for (const auto& [path, content] : files) {
    test::Reply slow;
    slow.body = content;
    slow.chunkSize = 4096;
    slow.pause = 5ms;
    server.route(blobTarget(sha256(content)), slow);
  }

  // Kill points: once a temporary file holds at least this much.
  const std::uintmax_t killAt[] = {1, 50000, 200000, 450000, 1};
  int round = 0;
  for (std::uintmax_t bytes : killAt) {
    SCOPED_TRACE("kill point " + std::to_string(round));
    const std::set<std::string> earlier = tempFiles(dir);
    Background run(setupCommand({"-host", host, "-dir", dir}, kAnswers),
                   home + "/run" + std::to_string(round++));
    ASSERT_TRUE(eventually([&] { return newTempFileHolds(dir, earlier, bytes); })) << run.output();
    EXPECT_EQ(run.kill9(), 128 + SIGKILL);
    // The killed run, holding the directory, cleared away what the runs before it left.
    for (const std::string& p : earlier) EXPECT_FALSE(tempFiles(dir).contains(p)) << p;
    for (const auto& [path, content] : files) {
      const std::string old = before.at(path);
      if (old.empty() && !exists(dir + "/" + path)) continue;
      const std::string now = read(dir + "/" + path);
      EXPECT_TRUE(now == old || now == content) << path << ": " << now.size() << " bytes";
    }
  }

  ASSERT_FALSE(tempFiles(dir).empty());
  // Names that only look alike, and one outside the directories of listed files, stay.
  write(dir + "/data/notes.txt", "mine");
  write(dir + "/data/.update-01", "not a name of ours");
  write(dir + "/data/.update-4294967296", "beyond the numbers of ours");
  write(dir + "/elsewhere/.update-5", "not in a directory of a listed file");
  for (const auto& [path, content] : files) server.serve(blobTarget(sha256(content)), content);
  ChildResult last = setup({"-dir", dir}, kAnswers);
  EXPECT_EQ(last.status, 0) << last.out;
  for (const auto& [path, content] : files) EXPECT_EQ(read(dir + "/" + path), content) << path;
  EXPECT_EQ(tempFiles(dir), (std::set<std::string>{dir + "/data/.update-4294967296",
                                                   dir + "/elsewhere/.update-5"}));
  EXPECT_EQ(read(dir + "/data/.update-01"), "not a name of ours");
  EXPECT_EQ(read(dir + "/data/.update-4294967296"), "beyond the numbers of ours");
  EXPECT_EQ(read(dir + "/data/notes.txt"), "mine");
}

// Install folders one inside the other: O, and O/assets/d0, a folder of O's listed files, where
// O's sweep looks.
class NestedInstalls : public SetupTest {
 protected:
  void SetUp() override {
    files = defaultFiles();
    files.push_back({"assets/d0/x.txt", "a file of the outer install\n"});
    publish(files);
    // The client's blob comes first in every run. The first `stalls` answers to it stop halfway,
    // the run's temporary file made in the run's own folder, until the gate opens.
    test::Reply client;
    client.body = files.front().second;
    client.midway = [this] {
      if (stalls-- > 0) gate.pass();
    };
    server.route(blobTarget(sha256(client.body)), [client](const test::Request&) { return client; });
  }
  std::unique_ptr<Background> start(const std::string& dir, const std::string& scratch) {
    return std::make_unique<Background>(setupCommand({"-host", host, "-dir", dir}, kAnswers),
                                        home + "/" + scratch);
  }
  void expectInstalled(const std::string& dir) {
    for (const auto& [path, content] : files) EXPECT_EQ(read(dir + "/" + path), content) << path;
  }

  FileList files;
  std::atomic<int> stalls{0};
  Gate gate;
  const std::string outer = home + "/O";
  const std::string inner = outer + "/assets/d0";
};

// A run's sweep spares the live download of a run in a nested folder: both runs succeed, and the
// next runs find nothing to clear away.
TEST_F(NestedInstalls, RunsSpareEachOthersLiveDownloads) {
  stalls = 1;
  auto innerRun = start(inner, "inner");
  ASSERT_TRUE(eventually([&] { return newTempFileHolds(inner, {}, 0); })) << innerRun->output();
  const std::set<std::string> live = tempFiles(inner);

  ChildResult outerRun = setup({"-dir", outer}, kAnswers);  // sweeps the inner folder meanwhile
  EXPECT_EQ(outerRun.status, 0) << outerRun.out;
  EXPECT_EQ(tempFiles(inner), live);
  gate.open();
  EXPECT_EQ(innerRun->wait(), 0) << innerRun->output();
  expectInstalled(outer);
  expectInstalled(inner);
  EXPECT_EQ(tempFiles(outer), std::set<std::string>{});

  for (const std::string& dir : {inner, outer}) {
    ChildResult again = setup({"-dir", dir}, kAnswers);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.find("downloading"), std::string::npos) << again.out;
  }
  EXPECT_EQ(tempFiles(outer), std::set<std::string>{});
}

// Both runs of a nested pair killed mid-download: what each left is stale, and the next runs clear
// it away, the outer run also the inner run's file in a folder of its own listed files.
TEST_F(NestedInstalls, KilledRunsLeaveNothingAfterTheNextRuns) {
  stalls = 2;
  auto innerRun = start(inner, "inner");
  ASSERT_TRUE(eventually([&] { return newTempFileHolds(inner, {}, 0); })) << innerRun->output();
  const std::set<std::string> innerLeft = tempFiles(inner);
  auto outerRun = start(outer, "outer");
  ASSERT_TRUE(eventually([&] { return newTempFileHolds(outer, innerLeft, 0); }))
      << outerRun->output();
  EXPECT_TRUE(std::ranges::includes(tempFiles(outer), innerLeft));  // spared while it was live
  EXPECT_EQ(innerRun->kill9(), 128 + SIGKILL);
  EXPECT_EQ(outerRun->kill9(), 128 + SIGKILL);
  ASSERT_EQ(tempFiles(outer).size(), 2u);
  gate.open();

  ChildResult outerAgain = setup({"-dir", outer}, kAnswers);
  EXPECT_EQ(outerAgain.status, 0) << outerAgain.out;
  EXPECT_EQ(tempFiles(outer), std::set<std::string>{});
  ChildResult innerAgain = setup({"-dir", inner}, kAnswers);
  EXPECT_EQ(innerAgain.status, 0) << innerAgain.out;
  expectInstalled(outer);
  expectInstalled(inner);
  EXPECT_EQ(tempFiles(outer), std::set<std::string>{});
}

}  // namespace
}  // namespace korvel::testing
