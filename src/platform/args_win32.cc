/*
 * Rebuilds the arguments from the wide command line, each converted to UTF-8.
 */
#include "platform/args.h"

#include "platform/util_win32.h"  // <windows.h> first: <shellapi.h> builds on it

#include <shellapi.h>

namespace korvel::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Falls back to argv when the command line cannot be split.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win32::narrow(wide[i]));
  // The split array is freed only after every argument is copied.
  LocalFree(wide);
  return args;
}

}  // namespace korvel::platform
