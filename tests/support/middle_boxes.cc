#include "middle_boxes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "server_process.h"

namespace korvel::test {
namespace {

// An htpasswd line for the Basic credentials, made by openssl (Apache's MD5 form, which squid's
// basic_ncsa_auth reads).
std::string passwordLine() {
  std::string cmd = std::string("openssl passwd -apr1 '") + kSquidPassword + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string hash = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return std::string(kSquidUser) + ":" + hash + "\n";
}

}  // namespace

Squid::Squid() {
  const std::string bin = findProgram({"/usr/sbin/squid"});
  const std::string auth = findProgram({"/usr/lib/squid/basic_ncsa_auth"});
  if (bin.empty() || auth.empty()) {
    error_ = "squid is not installed";
    return;
  }
  process_ = std::make_unique<ServerProcess>(
      "squid",
      [&](int port, const std::string& work) {
        // Squid started by root works as its own user, which must write its pid and log here.
        std::filesystem::permissions(work, std::filesystem::perms::all);
        std::ofstream(work + "/passwd") << passwordLine();
        std::ofstream(work + "/squid.conf")
            << "http_port 127.0.0.1:" << port << "\n"
            << "pid_filename " << work << "/squid.pid\n"
            << "cache_log " << work << "/cache.log\n"
            << "access_log none\n"
            << "cache_store_log none\n"
            << "coredump_dir " << work << "\n"
            << "cache deny all\n"
            << "shutdown_lifetime 0 seconds\n"
            << "auth_param basic program " << auth << " " << work << "/passwd\n"
            << "auth_param basic children 1 startup=1 idle=1\n"
            << "auth_param basic realm korvel-test\n"
            << "acl players proxy_auth REQUIRED\n"
            << "http_access allow players\n"
            << "http_access deny all\n";
        return std::vector<std::string>{bin, "-N", "-f", work + "/squid.conf"};
      },
      "cache.log");
  if (!process_->ok()) error_ = process_->error();
}

Squid::~Squid() = default;

std::string Squid::proxyUrl() const {
  return "http://player:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(process_->port());
}

Varnish::Varnish(int originPort) {
  const std::string bin = findProgram({"/usr/sbin/varnishd"});
  if (bin.empty()) {
    error_ = "varnish is not installed";
    return;
  }
  process_ = std::make_unique<ServerProcess>(
      "varnish",
      [&](int port, const std::string& work) {
        std::ofstream(work + "/edge.vcl")
            << "vcl 4.1;\n"
            << "backend origin { .host = \"127.0.0.1\"; .port = \"" << originPort << "\"; }\n"
            // Every answer of the origin is kept for the test's length, whatever it says.
            << "sub vcl_backend_response { set beresp.ttl = 1h; }\n";
        return std::vector<std::string>{bin, "-F", "-j", "none", "-n", work + "/state",
                                        "-a", "127.0.0.1:" + std::to_string(port),
                                        "-f", work + "/edge.vcl", "-s", "malloc,64m",
                                        "-T", "none"};
      },
      "output.log");
  if (!process_->ok()) error_ = process_->error();
}

Varnish::~Varnish() = default;

int Varnish::port() const { return process_ ? process_->port() : 0; }

}  // namespace korvel::test
