/*
 * Starts a server program as a child process on a loopback port, with a fresh work directory under
 * /tmp, and treats it as up once that port accepts a TCP connection. The constructor tries up to
 * five ports in turn, giving up on each when the child exits or stays unreachable for about 10
 * seconds. If all fail, error_ holds the caller's log file. The destructor sends SIGTERM to a
 * running child, waits for it, then removes the work directory.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Binds to port 0 so the kernel picks a free loopback port, reads it back and closes the socket;
// returns 0 on failure. The port is only free at that moment, so another process may take it
// before the server binds.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string findProgram(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return "";
}

ServerProcess::ServerProcess(const std::string& name, const Command& command,
                             const std::string& log) {
  std::string tmpl = "/tmp/korvel-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  work_ = tmpl;
  // Each attempt asks for a fresh port, so a child that exits because its port was taken is
  // retried on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    const std::vector<std::string> args = command(port_, work_);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string output = work_ + "/output.log";
    pid_ = ::fork();
    // In the child, stdout and stderr are appended to output.log before execv; exit code 127 marks
    // a failed exec.
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // 1000 polls of 10 ms bound the wait at about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      if (canConnect(port_)) return;
      int status = 0;
      // Reaps a child that has already exited and clears pid_, so neither the next attempt nor the
      // destructor signals it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {  // neither up nor gone after 10 s
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  error_ = name + " did not start: " + slurp(work_ + "/" + log);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!work_.empty()) {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
}

}  // namespace korvel::test
