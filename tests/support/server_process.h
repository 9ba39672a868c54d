// A server program for end-to-end tests (nginx, squid, varnish): run in the foreground as a child
// of the test process on a free 127.0.0.1 port, with its configuration, logs and state in a work
// directory of its own, and stopped (SIGTERM, then waited for) on destruction. POSIX only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace korvel::test {

class ServerProcess {
 public:
  // Writes the configuration for `port` into `work` and gives the command line (program first).
  using Command = std::function<std::vector<std::string>(int port, const std::string& work)>;

  // Starts the program that `command` names once it has a port; it counts as up once the port
  // accepts a connection (a few ports are tried in turn). Its standard output and error go to
  // "output.log" in the work directory; `log` is the file there that error() shows when it does
  // not come up.
  ServerProcess(const std::string& name, const Command& command, const std::string& log);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& work() const { return work_; }

 private:
  std::string work_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The first of `paths` that is an executable file, or "".
std::string findProgram(std::initializer_list<const char*> paths);

}  // namespace korvel::test
