// Stand-in for a started program (the game client, PowerShell) that reports every descriptor it
// was given: one line each, "FD TARGET" as /proc/self/fd names it, in the order the directory
// lists them. To standard output, or with KORVEL_FD_REPORT set, into the file it names (written
// whole under another name first, since a started client is polled for it).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  std::string report;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 2;
  const int own = ::dirfd(dir);  // the listing's own descriptor is none that was given
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    report += std::string(e->d_name) + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
  }
  ::closedir(dir);
  const char* to = std::getenv("KORVEL_FD_REPORT");
  if (!to || !*to) return std::fputs(report.c_str(), stdout) < 0 ? 1 : 0;
  const std::string tmp = std::string(to) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return 1;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), to) == 0 ? 0 : 1;
}
