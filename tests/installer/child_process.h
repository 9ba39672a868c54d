// Runs a program to its end with scripted standard input, collecting its output (POSIX).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvel::testing {

struct ChildRun {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string input;              // standard input, then end of input
  // Changes to the test's own environment; names match without regard to letter case.
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::string cwd;  // empty: the test's own
};

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

ChildResult runChild(const ChildRun& run);

}  // namespace korvel::testing
