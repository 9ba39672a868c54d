// A setup run against a real update server: a temporary home with stand-ins for PowerShell and
// the game client, a published release, and korvel-setup run to its end with scripted input.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace korvel::testing {

using FileList = std::vector<std::pair<std::string, std::string>>;  // path, content

// The stand-in game client: records its working directory, its standard streams and its argument
// count in <KORVEL_TEST_RECORD>/client.txt, one a line. Under Wine the stand-in is
// tests/standin.exe of the Windows build, which keeps the same record.
extern const char kClientScript[];

// The build under test: build/korvel-setup natively (KORVEL_BUILD_DIR), or with KORVEL_TARGET=wine
// korvel-setup.exe of the Windows build (KORVEL_WIN_BUILD_DIR), run under Wine. The tests run on
// Linux either way; paths the program writes come in its own form (pathText), paths it is given
// are converted by runChild (child_process.h).

class SetupTest : public ::testing::Test {
 protected:
  SetupTest();

  // Publishes a release on the test server (the stand-in client included unless told otherwise);
  // returns the manifest served.
  std::string publish(FileList files, const std::string& version = "v9-test");
  FileList defaultFiles() const;

  // Runs korvel-setup with "-host <host>" and args, input on standard input.
  ChildResult setup(std::vector<std::string> args, const std::string& input);
  ChildResult setupRaw(std::vector<std::string> args, const std::string& input);
  ChildRun setupCommand(std::vector<std::string> args, const std::string& input) const;

  // The install directory the setup derives from LOCALAPPDATA, in Windows form, and on disk.
  std::string derivedDirText() const;
  // An absolute path on disk as the program under test writes and reads it ("Z:\..." under Wine).
  std::string pathText(const std::string& path) const;
  // The program's own name as it is started (argv[0]).
  std::string programText() const;
  // The stand-in game client's content: a shell script, or the Windows stand-in under Wine.
  std::string clientProgram() const;
  std::string derivedDir() const { return home + "/local/Korvel"; }

  // Manifest and blob targets on the test server.
  std::string manifestTarget() const { return releaseTarget + "/manifest.json"; }
  std::string blobTarget(const std::string& sha) const { return releaseTarget + "/blobs/" + sha; }
  std::string baseUrl() const { return "http://" + host + ":7979/updates"; }

  // Waits until the stand-in client has recorded its start; its lines, or empty after a long wait.
  // Its working directory is given as a path on disk in either build.
  std::vector<std::string> clientRecord() const;
  bool exists(const std::string& path) const;
  std::string read(const std::string& path) const;
  void write(const std::string& path, const std::string& content) const;

  // The transcript up to the first prompt of the dialogue, for a run that downloads `files`.
  std::string headTranscript(const std::string& dirText, const FileList& files) const;

  korvel::testing::TempDir tmp{"korvel-setup"};
  std::string home;  // tmp, without symbolic links in its path
  std::string record;
  test::TestServer server;
  std::string host;  // 127.0.0.1:PORT/g: the update base lands at /g:7979/updates on the server
  std::string releaseTarget = "/g:7979/updates/windows-amd64";
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;
  std::string cwd;
  std::string program = "korvel-setup";  // in KORVEL_BUILD_DIR
};

// `run` as the foreground job of a small shell with job control on the terminal: when the job
// stops (Ctrl-Z) the shell writes "[stopped echo=E]" (E: whether the terminal echoed then), turns
// echo on for itself and resumes the job in the foreground. With `ignoreInterrupt` the program
// starts with SIGINT ignored.
ChildRun underJobShell(ChildRun run, bool ignoreInterrupt = false);

}  // namespace korvel::testing
