#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/env.h"
#include "platform/posix_path.h"
#include "platform/syserror.h"

extern char** environ;

namespace korvel::platform {
namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The extensions of PATHEXT as Windows reads them: an entry without its leading dot gets one
// ("exe" is ".exe"); the default when none is set.
std::vector<std::string> pathExtensions() {
  std::vector<std::string> exts;
  for (std::string& e : split(getEnv("PATHEXT").value_or(""), ';')) {
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(0, 1, '.');
    exts.push_back(std::move(e));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// The executable file in dir that a Windows file system would find under `name`, where letter
// case does not count: the name spelled exactly so first, else the first in byte order.
std::optional<std::string> findInDir(const std::string& dir, const std::string& name) {
  std::string exact = dir + "/" + name;
  if (isExecutableFile(exact)) return exact;
  std::vector<std::string> others;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (text::equalFold(entry, name)) others.push_back(std::move(entry));
  }
  std::ranges::sort(others);
  for (const std::string& other : others) {
    std::string path = dir + "/" + other;
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

// Owns a pipe's two ends.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// In a child of fork, before exec: every descriptor above standard error is closed or will be at
// exec, except `keep`, which is closed at exec already. Other descriptors of this process are not
// all close-on-exec (libcurl's wake-up socket pair is not), and a started program would hold them
// open for as long as it runs. Only calls that are safe after fork.
void closeAllButStdio(int keep) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: closed now, around `keep`.
  for (int fd = 3; fd < keep; ++fd) ::close(fd);
  ::closefrom(keep + 1);
}

// In a child of fork: writes the failed stage and errno in one piece to the report pipe, then
// ends the child.
[[noreturn]] void reportAndExit(int fd, char stage, int err) {
  char msg[1 + sizeof(int)];
  msg[0] = stage;
  std::memcpy(msg + 1, &err, sizeof err);
  [[maybe_unused]] ssize_t w = ::write(fd, msg, sizeof msg);
  ::_exit(127);
}

}  // namespace

Result<std::string> findProgram(std::string_view name) {
  std::vector<std::string> candidates;
  const std::string base(name);
  if (base.find('.') != std::string::npos) candidates.push_back(base);
  for (const std::string& ext : pathExtensions()) candidates.push_back(base + ext);
  for (const std::string& dir : split(getEnv("PATH").value_or(""), ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // never the current directory
    for (const std::string& c : candidates) {
      if (auto found = findInDir(dir, c)) return *found;
    }
  }
  return fail("exec: \"" + base + "\": executable file not found in %PATH%");
}

Result<RunOutput> runCaptured(std::string_view program, const std::vector<std::string>& args) {
  Result<std::string> path = findProgram(program);
  if (!path) return fail(path.error());

  Pipe out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 2);
  // The program gets these three and no other descriptor of ours (see closeAllButStdio).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argvStore;
  argvStore.emplace_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Signals this process ignores (SIGPIPE, see console) are not the child's business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("fork/exec", *path, static_cast<unsigned long>(rc)));
  out.closeEnd(1);

  RunOutput result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("wait", *path, errno));
  }
  result.exitCode =
      static_cast<std::uint32_t>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return result;
}

Status startDetached(std::string_view path, std::string_view workdir) {
  // The program is found relative to our own working directory, not the one it is given.
  std::string program = nativePath(path);
  if (program.empty() || program[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return fail(sysError("getwd", "", errno));
    program = std::string(cwd) + "/" + program;
  }
  const std::string dir = nativePath(workdir);

  // The middle process reports a failed fork, the grandchild a failed chdir or exec, through
  // this pipe; a successful exec closes it. Every failure to start the program is reported.
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  const pid_t child = ::fork();
  if (child < 0) return fail(sysError("fork/exec", path, errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild > 0) ::_exit(0);  // the middle process ends at once: no zombie is left behind
    if (grandchild < 0) reportAndExit(report.fd[1], 'f', errno);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) reportAndExit(report.fd[1], 'c', errno);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    closeAllButStdio(report.fd[1]);
    char* const argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, environ);
    reportAndExit(report.fd[1], 'e', errno);
  }
  report.closeEnd(1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char msg[1 + sizeof(int)];
  std::size_t got = 0;
  while (got < sizeof msg) {
    const ssize_t n = ::read(report.fd[0], msg + got, sizeof msg - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == 0) {
    // No report: the program was started, unless the middle process died before its fork.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(sysError("fork/exec", path, ECHILD));
  }
  int err = EIO;  // a report cut short
  if (got == sizeof msg) std::memcpy(&err, msg + 1, sizeof err);
  if (msg[0] == 'c') return fail(sysError("chdir", workdir, static_cast<unsigned long>(err)));
  return fail(sysError("fork/exec", path, static_cast<unsigned long>(err)));
}

std::string startablePath(std::string_view path, bool) { return std::string(path); }

}  // namespace korvel::platform
