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

// One exchange on a terminal: wait until the output so far ends with `waitFor`, then type `type`.
struct TerminalStep {
  std::string waitFor;
  std::string type;
};

// Runs the program with a new pseudo-terminal as its standard streams (run.input is unused) and
// plays the steps; `out` holds all the terminal showed, echo included. Gives up on a step after
// 30 seconds without new output, which ends the program. `echoAtEnd` tells whether the terminal
// echoed input once the program had ended.
ChildResult runChildOnTerminal(const ChildRun& run, const std::vector<TerminalStep>& steps,
                               bool& echoAtEnd);

}  // namespace korvel::testing
