// Starting other programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::platform {

// Finds a program by name the way the Windows shell would, but never in the current directory:
// in each absolute entry of PATH, the name is tried as given when it already has an extension,
// then with each extension of PATHEXT (default ".com;.exe;.bat;.cmd" when unset or empty). On
// POSIX, PATH splits at ":" and the first regular file with an execute bit wins. Fails with
// `exec: "NAME": executable file not found in %PATH%`.
Result<std::string> findProgram(std::string_view name);

struct RunOutput {
  // The exit status as the system reports it: 0 to 255 on POSIX (128 + N after signal N), the
  // whole unsigned 32-bit code on Windows (0xC0000005 after an access violation).
  std::uint32_t exitCode = 0;
  std::string output;  // standard output and standard error together, in the order written
};

// Both ways of starting a program hand it its three standard descriptors (handles on Windows) and
// no other of this process's, inheritable or not: a started program that held a pipe or a
// connection of ours would keep it open for as long as it runs.

// Runs a program (looked up with findProgram) with the given arguments, standard input from the
// null device, and waits for it. Arguments reach the program unchanged (quoted by the
// CommandLineToArgvW convention on Windows). An error means the program could not be started.
// On Windows a program path too long to start is given in its short (8.3) form.
Result<RunOutput> runCaptured(std::string_view program, const std::vector<std::string>& args);

// Starts the program at `path` (not looked up) with no arguments, `workdir` as its working
// directory and the null device as standard input, output and error; never waits for it.
// On Windows a program path longer than MAX_PATH - 1 and a working directory longer than
// MAX_PATH - 2 characters are given in their short (8.3) form; a working directory whose short
// form is still too long fails the start with a message that says why and what to do (a game
// started elsewhere would not find its files).
Status startDetached(std::string_view path, std::string_view workdir);

// The form of an existing path that a program can be started from (`folder` false) or in (true):
// on Windows its short form when the path is too long for that (see startDetached) and the short
// form is not; otherwise, and on POSIX, the path unchanged.
std::string startablePath(std::string_view path, bool folder);

}  // namespace korvel::platform
