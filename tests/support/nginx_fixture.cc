#include "nginx_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "server_process.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

std::string withWork(std::string text, const std::string& work) {
  for (std::size_t at; (at = text.find("@WORK@")) != std::string::npos;)
    text.replace(at, 6, work);
  return text;
}

std::string config(const std::string& work, const std::string& root, int port,
                   const NginxSite& site) {
  const std::optional<NginxTls>& tls = site.tls;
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
    << "    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n"
    << (site.locations.empty() ? "    location /updates/ { alias " + root + "/; }\n"
                               : withWork(site.locations, work) + "\n");
  if (tls)
    c << "    ssl_certificate " << tls->cert << ";\n"
      << "    ssl_certificate_key " << tls->key << ";\n";
  c
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

Nginx::Nginx(const std::string& root, const NginxSite& site) : tls_(site.tls.has_value()) {
  const std::string bin = findProgram({"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"});
  if (bin.empty()) {
    error_ = "nginx is not installed";
    return;
  }
  std::string absRoot = fs::absolute(root).lexically_normal().string();
  while (absRoot.size() > 1 && absRoot.back() == '/') absRoot.pop_back();
  process_ = std::make_unique<ServerProcess>(
      "nginx",
      [&](int port, const std::string& work) {
        const std::string conf = work + "/nginx.conf";
        std::ofstream(conf) << config(work, absRoot, port, site);
        return std::vector<std::string>{bin, "-p", work, "-e", work + "/error.log", "-c", conf};
      },
      "error.log");
  if (!process_->ok()) error_ = process_->error();
}

Nginx::Nginx(const NginxConfigFile& file) {
  const std::string bin = findProgram({"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"});
  if (bin.empty()) {
    error_ = "nginx is not installed";
    return;
  }
  std::ifstream in(file.path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    error_ = "cannot read " + file.path;
    return;
  }
  const std::string www = fs::absolute(file.www).lexically_normal().string();
  process_ = std::make_unique<ServerProcess>(
      "nginx",
      [&](int port, const std::string& work) {
        std::string conf = withWork(text.str(), work);
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@PORT@", std::to_string(port)},
                                       {"@WWW@", www}}) {
          for (std::size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
        }
        fs::create_directories(work + "/tmp");
        std::ofstream(work + "/nginx.conf") << conf;
        return std::vector<std::string>{bin, "-p", work, "-e", work + "/error.log", "-c",
                                        work + "/nginx.conf"};
      },
      "error.log");
  if (!process_->ok()) error_ = process_->error();
}

Nginx::~Nginx() = default;

std::string Nginx::work() const { return process_ ? process_->work() : ""; }

int Nginx::port() const { return process_ ? process_->port() : 0; }

std::string Nginx::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

}  // namespace korvel::test
