#include "nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::test {

namespace {

namespace fs = std::filesystem;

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

std::string findNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string withWork(std::string text, const std::string& work) {
  for (std::size_t at; (at = text.find("@WORK@")) != std::string::npos;)
    text.replace(at, 6, work);
  return text;
}

std::string config(const std::string& work, const std::string& root, int port,
                   const NginxSite& site) {
  std::ostringstream c;
  c << "daemon off;\n"
    << "master_process off;\n"
    << "worker_processes 1;\n"
    << "pid " << work << "/nginx.pid;\n"
    << "error_log " << work << "/error.log warn;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  default_type application/octet-stream;\n"
    << "  types { application/json json; }\n"
    << "  client_body_temp_path " << work << "/body;\n"
    << "  proxy_temp_path " << work << "/proxy;\n"
    << "  fastcgi_temp_path " << work << "/fastcgi;\n"
    << "  uwsgi_temp_path " << work << "/uwsgi;\n"
    << "  scgi_temp_path " << work << "/scgi;\n"
    << "  sendfile on;\n"
    << "  keepalive_requests 100000;\n"
    << "  gzip on;\n"
    << "  gzip_types *;\n"
    << "  gzip_min_length 1;\n"
    << withWork(site.http, work) << "\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << (site.locations.empty() ? "    location /updates/ { alias " + root + "/; }\n"
                               : withWork(site.locations, work) + "\n")
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

Nginx::Nginx(const std::string& root, const NginxSite& site) {
  std::string bin = findNginx();
  if (bin.empty()) {
    error_ = "nginx is not installed";
    return;
  }
  char tmpl[] = "/tmp/korvel-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  work_ = tmpl;
  std::string absRoot = fs::absolute(root).lexically_normal().string();
  while (absRoot.size() > 1 && absRoot.back() == '/') absRoot.pop_back();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    std::string conf = work_ + "/nginx.conf";
    std::ofstream(conf) << config(work_, absRoot, port_, site);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string log = work_ + "/error.log";
      ::execl(bin.c_str(), bin.c_str(), "-p", work_.c_str(), "-e", log.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (canConnect(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {  // neither up nor gone after 5 s
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  error_ = "nginx did not start: " + slurp(work_ + "/error.log");
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!work_.empty()) {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
}

std::string Nginx::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace korvel::test
