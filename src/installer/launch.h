// The last stage of a setup run: shortcuts, the launch question and the client start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/line_reader.h"

namespace korvel::installer {

// <dir>\client.exe: the shortcuts' target and the program the launch starts.
std::string clientPath(std::string_view dir);

// Makes the shortcuts (a failure is printed, not returned), asks whether to start the game, and
// either starts the client from `dir` without waiting, or waits for Enter. Fails with
// "launch: <error>" when the client cannot be started.
Status shortcutsAndLaunch(LineReader& in, std::string_view dir);

}  // namespace korvel::installer
