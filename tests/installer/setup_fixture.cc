#include "setup_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sha256.h"
#include "version/version.h"

namespace korvel::testing {
namespace fs = std::filesystem;

// The record goes to client.tmp first and is then renamed, so clientRecord, which waits for
// client.txt, never reads a half-written record. Its lines are the physical working directory, the
// targets of descriptors 0, 1 and 2, and the argument count.
const char kClientScript[] =
    "#!/bin/sh\n"
    "r=\"$KORVEL_TEST_RECORD\"\n"
    "printf '%s\\n%s\\n%s\\n%s\\n%s\\n' \"$(pwd -P)\" \"$(readlink /proc/$$/fd/0)\" "
    "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" \"$#\" > \"$r/client.tmp\"\n"
    "mv \"$r/client.tmp\" \"$r/client.txt\"\n";

namespace {

// Stands in for PowerShell: records its arguments (ps.argc, ps.arg1...) and standard input,
// writes PS_OUT to standard output and PS_ERR to standard error, and ends with status PS_EXIT.
constexpr char kPowerShellScript[] =
    "#!/bin/sh\n"
    "r=\"$KORVEL_TEST_RECORD\"\n"
    "printf '%s' \"$#\" > \"$r/ps.argc\"\n"
    "i=0\n"
    "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$r/ps.arg$i\"; done\n"
    "cat > \"$r/ps.stdin\"\n"
    "printf '%s' \"$PS_OUT\"\n"
    "printf '%s' \"$PS_ERR\" >&2\n"
    "exit \"${PS_EXIT:-0}\"\n";

// The hex digest is both the blob's name on the server and the manifest's sha256 value, so the two
// always agree.
std::string sha256(const std::string& data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string jsonText(const std::string& s) {
  return "\"" + s + "\"";  // test paths and digests need no escapes
}

// A missing variable adds a non-fatal failure and falls back to the current directory, so the test
// goes on and fails later where the program is missing.
std::string buildDir(const char* variable) {
  const char* build = std::getenv(variable);
  if (build == nullptr) ADD_FAILURE() << variable << " names no build directory";
  return fs::absolute(build ? build : ".").string();  // Wine's programs get it as "Z:\\..."
}

// The Windows stand-in for PowerShell and the game client (tests/windows/standin.cc).
std::string windowsStandIn() { return buildDir("KORVEL_WIN_BUILD_DIR") + "/tests/standin.exe"; }

}  // namespace

// The home path is canonical so it compares equal to what the client records with "pwd -P", even
// when the temporary directory lies behind a symbolic link.
SetupTest::SetupTest() : home(fs::canonical(tmp.path()).string()) {
  record = home + "/record";
  fs::create_directories(record);
  fs::create_directories(home + "/bin");
  fs::create_directories(home + "/local");
  if (onWine()) {
    fs::copy_file(windowsStandIn(), home + "/bin/powershell.exe");
  } else {
    write(home + "/bin/powershell.exe", kPowerShellScript);
  }
  fs::permissions(home + "/bin/powershell.exe", fs::perms::owner_all);
  host = "127.0.0.1:" + std::to_string(server.port()) + "/g";
  env = {{"LOCALAPPDATA", home + "/local"},
         {"PATH", home + "/bin:/usr/bin:/bin"},
         {"KORVEL_TEST_RECORD", record}};
  // These are removed from each child's environment, so values from the shell running the tests
  // cannot change a run.
  unsetEnv = {"AppData", "PATHEXT", "HTTP_PROXY", "NO_PROXY", "PS_EXIT", "PS_OUT", "PS_ERR"};
}

FileList SetupTest::defaultFiles() const {
  return {{"client.exe", clientProgram()}, {"data/readme.txt", "Welcome to Korvel.\n"}};
}

std::string SetupTest::clientProgram() const {
  return onWine() ? read(windowsStandIn()) : std::string(kClientScript);
}

// Each file's content is served under its digest, so two files with equal content share one blob
// target.
std::string SetupTest::publish(FileList files, const std::string& version) {
  std::string manifest = "{\"version\": " + jsonText(version) + ", \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, content] = files[i];
    const std::string sum = sha256(content);
    // The size is the content's length in bytes.
    manifest += (i ? ", " : "") + std::string("{\"path\": ") + jsonText(path) +
                ", \"sha256\": " + jsonText(sum) + ", \"size\": " + std::to_string(content.size()) +
                "}";
    server.serve(blobTarget(sum), content);
  }
  // The returned text is the same text that is served.
  server.serve(manifestTarget(), manifest + "]}");
  return manifest + "]}";
}

ChildResult SetupTest::setup(std::vector<std::string> args, const std::string& input) {
  // "-host <host>" goes in front, so a test's own args come after it; setupRaw leaves it out.
  args.insert(args.begin(), {"-host", host});
  return setupRaw(std::move(args), input);
}

ChildResult SetupTest::setupRaw(std::vector<std::string> args, const std::string& input) {
  return runChild(setupCommand(std::move(args), input));
}

namespace {

// A shell with job control, in the few lines that matter here: it runs the program as the
// foreground job of the terminal, and when the job stops (Ctrl-Z) it says "[stopped]", takes the
// terminal back with echo on, as an interactive shell does for itself, and resumes the job in the
// foreground (as "fg" does). With "ignore-int" the program starts with SIGINT ignored.
constexpr char kJobShell[] = R"(
import os, signal, sys, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
args = sys.argv[1:]
ignore_int = args[0] == "ignore-int"
if ignore_int:
    args = args[1:]
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    if ignore_int:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.execv(args[0], args)
os.setpgid(pid, pid)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        mode = termios.tcgetattr(0)
        sys.stdout.write("[stopped echo=%d]\n" % (1 if mode[3] & termios.ECHO else 0))
        sys.stdout.flush()
        mode[3] |= termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, mode)
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
        continue
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
)";

}  // namespace

// "ignore-int" must come right after the script and before the program's argv, because the script
// reads it as its first argument.
ChildRun underJobShell(ChildRun run, bool ignoreInterrupt) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kJobShell};
  if (ignoreInterrupt) argv.emplace_back("ignore-int");
  argv.insert(argv.end(), run.argv.begin(), run.argv.end());
  run.argv = std::move(argv);
  return run;
}

ChildRun SetupTest::setupCommand(std::vector<std::string> args, const std::string& input) const {
  ChildRun run;
  // Under Wine this is the .exe of the Windows build; otherwise it is the native program.
  run.argv.push_back(onWine() ? buildDir("KORVEL_WIN_BUILD_DIR") + "/" + program + ".exe"
                              : buildDir("KORVEL_BUILD_DIR") + "/" + program);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.input = input;
  run.set = env;
  run.unset = unsetEnv;
  run.cwd = cwd;
  return run;
}

std::string SetupTest::pathText(const std::string& path) const {
  return onWine() ? winePath(path) : path;
}

std::string SetupTest::programText() const {
  return onWine() ? winePath(buildDir("KORVEL_WIN_BUILD_DIR") + "/korvel-setup.exe")
                  : buildDir("KORVEL_BUILD_DIR") + "/korvel-setup";
}

// Natively the on-disk path gets backslashes, e.g. /tmp/h/local/Korvel becomes
// \tmp\h\local\Korvel.
std::string SetupTest::derivedDirText() const {
  if (onWine()) return winePath(derivedDir());
  std::string dir = derivedDir();
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir;
}

std::vector<std::string> SetupTest::clientRecord() const {
  const std::string path = record + "/client.txt";
  // It polls for at most 3000 × 10 ms, that is 30 seconds.
  for (int i = 0; i < 3000 && !exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  // After a timeout the result is an empty list.
  std::istringstream in(exists(path) ? read(path) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Only the working directory is converted, so under Wine a "Z:\..." path compares with a path on
  // disk.
  if (!lines.empty()) lines[0] = unixPath(lines[0]);
  return lines;
}

bool SetupTest::exists(const std::string& path) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string SetupTest::read(const std::string& path) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SetupTest::write(const std::string& path, const std::string& content) const {
  // Parent directories are created first, so a write into a new subdirectory works.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Files are numbered 1..n in FileList order. An empty list drops the download lines, as for a run
// that finds everything in place. The version line assumes publish's default "v9-test".
std::string SetupTest::headTranscript(const std::string& dirText, const FileList& files) const {
  std::string out = "Korvel setup " + std::string(version::Version) + "\n\n" +
                    "Downloading the game from " + baseUrl() + " ...\n" +
                    "Latest version: v9-test\n";
  if (!files.empty()) out += "downloading " + std::to_string(files.size()) + " file(s)...\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "  " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + " " +
           files[i].first + "\n";
  }
  return out + "Installed to " + dirText + "\n\n" +
         "Pick your account (created on first login if new):\n";
}

}  // namespace korvel::testing
