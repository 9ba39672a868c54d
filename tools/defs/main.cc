// korvel-defs: prints the shared game definitions as JSON, all tables or the one named.
#include <cstdio>
#include <optional>
#include <string>

#include "export.h"

namespace {

constexpr char kUsage[] =
    "usage: korvel-defs [vocations|items|noArticle|grounds|objects|groundByID|objectByID]\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> json;
  if (argc == 1) json = korvel::defs::ExportAll();
  if (argc == 2) json = korvel::defs::ExportTable(argv[1]);
  if (!json) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::fwrite(json->data(), 1, json->size(), stdout) != json->size() ||
      std::fflush(stdout) != 0) {
    std::perror("korvel-defs: write standard output");
    return 1;
  }
  return 0;
}
