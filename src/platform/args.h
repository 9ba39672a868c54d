// The program's command-line arguments as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace korvel::platform {

// The arguments, program name first. On Windows argv is in the ANSI code page, so they are read
// again from the wide command line; elsewhere argv is returned as it is.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace korvel::platform
