/*
 * Copies argv unchanged, program name first, with no conversion.
 */
#include "platform/args.h"

namespace korvel::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace korvel::platform
