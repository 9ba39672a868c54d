// korvel-setup run end to end: the whole transcript, each way a run fails, the exit statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/fs.h"
#include "setup_fixture.h"
#include "slow_resolver.h"
#include "small_disk.h"
#include "transcript.h"
#include "version/version.h"

namespace korvel::testing {
namespace {

using SetupRun = SetupTest;

TEST_F(SetupRun, FirstInstallationTranscript) {
  publish(defaultFiles());
  ChildResult r = setup({"-dir="}, "alice\nsecret\n\n\n\n");

  const std::string dir = derivedDirText();
  EXPECT_EQ(r.out, headTranscript(dir, defaultFiles()) + kAccount + kPassword +
                       characterPrompt("alice") + kVocation + kShortcutMade + kLaunch);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Each request names the setup and its version, which the server's log keeps.
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 3u);
  for (const auto& req : requests)
    EXPECT_EQ(req.header("User-Agent"), "korvel-setup/" + std::string(version::Version))
        << req.target;

  EXPECT_EQ(read(derivedDir() + "/data/readme.txt"), "Welcome to Korvel.\n");
  EXPECT_EQ(read(derivedDir() + "/login.json"),
            "{\n"
            "  \"account\": \"alice\",\n"
            "  \"character\": \"alice\",\n"
            "  \"connect\": \"" +
                host +
                ":7272\",\n"
                "  \"password\": \"secret\",\n"
                "  \"vocation\": \"knight\"\n"
                "}\n");
  if (!onWine()) {  // POSIX permission bits; Windows files have none
    struct stat st;
    ASSERT_EQ(stat((derivedDir() + "/login.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // PowerShell: exactly four arguments, the script whole, empty standard input.
  EXPECT_EQ(read(record + "/ps.argc"), "4");
  EXPECT_EQ(read(record + "/ps.arg1"), "-NoProfile");
  EXPECT_EQ(read(record + "/ps.arg2"), "-NonInteractive");
  EXPECT_EQ(read(record + "/ps.arg3"), "-Command");
  EXPECT_EQ(read(record + "/ps.arg4"), expectedScript(dir + "\\client.exe", dir));
  EXPECT_EQ(read(record + "/ps.stdin"), "");

  // The client: started in the install directory, no arguments, every stream on the null device.
  EXPECT_EQ(clientRecord(),
            (std::vector<std::string>{derivedDir(), "/dev/null", "/dev/null", "/dev/null", "0"}));
}

// The failure path: the banner, an empty line, "Setup failed: <reason>", the wait, status 1.
void expectFailure(const ChildResult& r, const std::string& before, const std::string& reason) {
  EXPECT_EQ(r.out, before + "\nSetup failed: " + reason + "\n" + kPressEnter);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

std::string banner() { return "Korvel setup " + std::string(version::Version) + "\n\n"; }

// A failure whose reason ends in the system's words for an error. Natively they are the platform
// layer's: the reason is `native()`, worked out here. The Windows build under Wine has Windows' own
// words, so there the reason is compared up to them (`context`) and must go on with some.
void expectSystemFailure(const ChildResult& r, const std::string& before,
                         const std::string& context, const std::function<std::string()>& native) {
  if (!onWine()) return expectFailure(r, before, native());
  const std::string head = before + "\nSetup failed: " + context;
  EXPECT_TRUE(r.out.starts_with(head) && r.out.ends_with(std::string("\n") + kPressEnter) &&
              r.out.size() > head.size() + sizeof kPressEnter)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// The text of the error a failed platform call gives.
std::string errorText(const Status& s) { return s ? "<no error>" : s.error().text(); }

TEST_F(SetupRun, NoInstallLocation) {
  env.erase("LOCALAPPDATA");
  unsetEnv.push_back("LOCALAPPDATA");
  ChildResult r = setup({}, "\n");
  expectFailure(r, banner(), "no install location: %AppData% is not defined");

  env["LOCALAPPDATA"] = "";
  env["AppData"] = "";
  expectFailure(setup({"-dir="}, ""), banner(), "no install location: %AppData% is not defined");
  EXPECT_TRUE(server.paths().empty());
}

TEST_F(SetupRun, AppDataWhenLocalAppDataIsEmptyAndAFailedFetch) {
  env["LOCALAPPDATA"] = "";
  env["APPDATA"] = home + "/roaming";
  server.status(manifestTarget(), 404, "Not Found");
  ChildResult r = setup({}, "");
  EXPECT_TRUE(exists(home + "/roaming/Korvel"));  // created before the fetch
  expectFailure(r, banner() + "Downloading the game from " + baseUrl() + " ...\n",
                "fetch manifest: " + baseUrl() + "/windows-amd64/manifest.json: 404 Not Found");
}

// What the server sends reaches the screen with its control characters shown, never acted on:
// a reason phrase that would clear the screen, colour it and retitle the window, a version label
// that would turn the reading order around.
TEST_F(SetupRun, ServerTextCannotDriveTheTerminal) {
  server.status(manifestTarget(), 404, "Not \x1b[2J\x1b[31mFound\x1b]0;owned\x07 \xC2\x9B" "1A");
  ChildResult r = setup({}, "");
  expectFailure(r, banner() + "Downloading the game from " + baseUrl() + " ...\n",
                "fetch manifest: " + baseUrl() +
                    "/windows-amd64/manifest.json: 404 Not \\x1b[2J\\x1b[31mFound\\x1b]0;owned\\a "
                    "\\u009b1A");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  server.serve(manifestTarget(),
               R"({"version": "v9\u001b[2J\u202etset", "files": [{"path": "data/x.bin", )"
               R"("sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", )"
               R"("size": 3}]})");
  server.status(blobTarget("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
                503, "Busy\r\n\x1b[H");
  r = setup({}, "");
  EXPECT_NE(r.out.find("Latest version: v9\\x1b[2J\\u202etset\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xE2\x80\xAE"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST_F(SetupRun, InstallDirectoryCannotBeCreated) {
  write(home + "/plain", "a file, not a directory");
  const std::string dir = home + "/plain/Korvel";
  ChildResult r = setup({"-dir", pathText(dir)}, "");
  expectSystemFailure(r, banner(), "mkdir " + pathText(home + "/plain") + ": ",
                      [&] { return errorText(platform::makeDirs(dir)); });
  EXPECT_TRUE(server.paths().empty());
}

TEST_F(SetupRun, FetchFailsWithNoServer) {
  host = "127.0.0.1:1/g";  // nothing listens on port 1
  ChildResult r = setup({}, "");
  const std::string prefix =
      "\nSetup failed: fetch manifest: Get \"" + baseUrl() + "/windows-amd64/manifest.json\": ";
  EXPECT_NE(r.out.find(prefix), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

// The update host's name takes the system's resolver longer than the manifest request's time
// limit: the run fails when the limit runs out, not when the resolver answers.
TEST_F(SetupRun, FetchRunsOutOfTimeWhileTheHostNameIsLookedUp) {
  SlowResolver resolver;
  resolver.preload();
  host = kSlowName;
  ChildResult r = setup({}, "");
  expectFailure(
      r, banner() + "Downloading the game from " + baseUrl() + " ...\n",
      "fetch manifest: Get \"" + baseUrl() + "/windows-amd64/manifest.json\": timeout after 10s");
  EXPECT_TRUE(resolver.started());
  EXPECT_FALSE(resolver.answered()) << "the run waited for the resolver";
}

TEST_F(SetupRun, DownloadFailsOnAHashMismatch) {
  publish(defaultFiles());
  const std::string want = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  server.serve(manifestTarget(), R"({"version": "v9-test", "files": [{"path": "data/x.bin", )"
                                 R"("sha256": ")" +
                                     want + R"(", "size": 3}]})");
  server.serve(blobTarget(want), "abc");
  ChildResult r = setup({}, "");
  expectFailure(r,
                banner() + "Downloading the game from " + baseUrl() + " ...\n" +
                    "Latest version: v9-test\ndownloading 1 file(s)...\n",
                "download: data/x.bin: hash mismatch: got "
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad want " +
                    want);
}

TEST_F(SetupRun, LoginProfileCannotBeWritten) {
  publish(defaultFiles());
  write(derivedDir() + "/login.json/keep", "a directory stands where the profile goes");
  ChildResult r = setup({}, "alice\nsecret\n\n\n\n");
  expectSystemFailure(r,
                      headTranscript(derivedDirText(), defaultFiles()) + kAccount + kPassword +
                          characterPrompt("alice") + kVocation,
                      "write login.json: replace " + derivedDirText() + "\\login.json: ", [&] {
                        return "write login.json: " +
                               errorText(platform::writeFileAtomically(
                                   derivedDirText() + "\\login.json", ""));
                      });
  EXPECT_FALSE(exists(record + "/ps.argc"));  // no shortcuts after a failed profile
  EXPECT_EQ(read(derivedDir() + "/login.json/keep"), "a directory stands where the profile goes");
  for (const auto& e : std::filesystem::directory_iterator(derivedDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".login.json")) << e.path();
}

// Fills the file system that holds `dir` to the last byte with a file of its own.
void fillDisk(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(65536, 'f');
  for (std::size_t n = chunk.size(); n > 0;) {
    if (::write(fd, chunk.data(), n) < 0) n /= 2;
  }
  ::close(fd);
}

// The disk is full when the profile is written: the old profile stays byte for byte, or, on a
// first install, none; no temporary file is left. The install folder sits on a small tmpfs, which
// the Windows build under Wine sees as a folder of its Z: drive.
TEST_F(SetupRun, LoginProfileOnAFullDisk) {
  const std::string mnt = home + "/small";
  SmallDisk disk(mnt, "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  publish(defaultFiles());
  const std::string dir = mnt + "/Korvel";
  ASSERT_EQ(setup({"-dir", pathText(dir)}, "alice\nsecret\n\n\nn\n\n").status, 0);
  const std::string old = read(dir + "/login.json");
  ASSERT_NE(old.find("alice"), std::string::npos);
  fillDisk(mnt);

  const std::string before = headTranscript(pathText(dir), {}) + kAccount + kPassword +
                             characterPrompt("bob") + kVocation;
  std::string profile = pathText(dir + "/login.json");  // joined by the program: backslashes
  std::replace(profile.begin(), profile.end(), '/', '\\');
  const std::string context = "write login.json: write " + profile + ": ";
  const auto native = [&] { return context + std::strerror(ENOSPC); };
  expectSystemFailure(setup({"-dir", pathText(dir)}, "bob\nsecret\n\n\n"), before, context,
                      native);
  EXPECT_EQ(read(dir + "/login.json"), old);

  std::filesystem::remove(dir + "/login.json");
  fillDisk(mnt);  // what the old profile held
  expectSystemFailure(setup({"-dir", pathText(dir)}, "bob\nsecret\n\n\n"), before, context,
                      native);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"client.exe", "data"}));
}

TEST_F(SetupRun, NoMoreInputBeforeAccountOrPassword) {
  publish(defaultFiles());
  const std::string head = headTranscript(derivedDirText(), defaultFiles());
  expectFailure(setup({}, " \n\n"), head + kAccount + kAccount + kAccount,
                "no account name given: input ended");
  expectFailure(setup({}, "alice\n\t\n"),
                headTranscript(derivedDirText(), {}) + kAccount + kPassword + kPassword,
                "no password given: input ended");
  expectFailure(setup({}, std::string(70000, 'x') + "\n"),
                headTranscript(derivedDirText(), {}) + kAccount,
                "read account name: line too long");
  EXPECT_FALSE(exists(derivedDir() + "/login.json"));
}

TEST_F(SetupRun, ClientCannotBeStarted) {
  FileList files = {{"data/readme.txt", "Welcome to Korvel.\n"}};
  publish(files);
  ChildResult r = setup({}, "alice\nsecret\n\n\n\n");
  const std::string client = derivedDirText() + "\\client.exe";
  EXPECT_EQ(r.out.substr(0, r.out.find("\nSetup failed: ")),
            headTranscript(derivedDirText(), files) + kAccount + kPassword +
                characterPrompt("alice") + kVocation + kShortcutMade + kLaunch);
  const std::string rest = r.out.substr(r.out.find("\nSetup failed: "));
  EXPECT_EQ(rest.rfind("\nSetup failed: launch: fork/exec " + client + ": ", 0), 0u) << rest;
  EXPECT_TRUE(rest.ends_with(std::string("\n") + kPressEnter));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(derivedDir() + "/login.json"));
  EXPECT_TRUE(exists(record + "/ps.argc"));
}

TEST_F(SetupRun, HelpAndCommandLineErrors) {
  const std::string usage =
      "Usage of " + programText() +
      ":\n"
      "  -dir string\n"
      "    \tinstall directory (default %LOCALAPPDATA%\\Korvel)\n"
      "  -host string\n"
      "    \tgame host (serves the game on :7272 and updates on :7979) (default \"" +
      std::string(KORVEL_TEST_GAME_HOST) + "\")\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"-h"}, usage, 0},
      {{"--help", "-bogus"}, usage, 0},
      {{"-bogus", "x"}, "flag provided but not defined: -bogus\n" + usage, 2},
      {{"-dir", "x", "-host"}, "flag needs an argument: -host\n" + usage, 2},
      {{"--=x"}, "bad flag syntax: --=x\n" + usage, 2},
  };
  for (const auto& c : cases) {
    ChildResult r = setupRaw(c.args, "");
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
  EXPECT_TRUE(server.paths().empty());
}

TEST_F(SetupRun, DefaultHostReachedThroughAProxy) {
  // The update server stands in as the proxy of the default host's update address.
  host = KORVEL_TEST_GAME_HOST;
  releaseTarget = "http://" + host + ":7979/updates/windows-amd64";
  env["HTTP_PROXY"] = server.url();
  publish(defaultFiles());
  ChildResult r = setupRaw({"-dir=", "rest", "-host", "ignored"}, "alice\nsecret\n\n\nn\n");
  EXPECT_EQ(r.out.substr(0, r.out.find(kAccount)),
            headTranscript(derivedDirText(), defaultFiles()));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(read(derivedDir() + "/login.json").find("\"connect\": \"" + host + ":7272\""),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
