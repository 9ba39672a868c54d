// Makes a test's throwaway CA trusted (or no longer) in the Wine prefix it runs in, for tests that
// start the built program against an https server:
//   wine trust_ca.exe add|remove CA.der
#include <cstdio>
#include <cstring>

#include "trust_store.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: trust_ca add|remove CA.der\n");
    return 2;
  }
  std::string error = std::strcmp(argv[1], "add") == 0 ? korvel::wintest::trustRoot(argv[2])
                                                        : korvel::wintest::untrustRoot(argv[2]);
  if (!error.empty()) {
    std::fprintf(stderr, "trust_ca: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
