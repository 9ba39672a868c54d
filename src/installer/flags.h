// The setup program's command line: -host and -dir.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::installer {

struct Options {
  std::string host;
  std::string dir;  // empty: derive the install directory from the environment
};

// What the command line asks for. When `options` is empty the program ends at once: `diagnostic`
// goes to standard error and `exitCode` is the process status (0 after a request for help, 2 for a
// wrong command line).
struct CommandLine {
  std::optional<Options> options;
  std::string diagnostic;
  int exitCode = 0;
};

// The usage text: "Usage of <program>:" and one entry per flag.
std::string usageText(std::string_view program, std::string_view defaultHost);

// Parses args (args[0] is the program name). A flag is "-name" or "--name", its value after "=" or
// in the next argument; parsing stops at "--" (dropped), at "-" and at the first non-flag argument,
// and what follows is ignored. A repeated flag keeps its last value.
CommandLine parseCommandLine(std::span<const std::string> args, std::string_view defaultHost);

}  // namespace korvel::installer
