// Desktop and Start Menu shortcuts to the game client, made by a PowerShell script.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::installer {

// s made fit to stand between single quotes in a PowerShell script: every apostrophe and every
// typographic single quote (U+2018 to U+201B), each of which also ends such a string, is doubled.
std::string psQuote(std::string_view s);

// The script that creates both shortcuts to `target`, started in `workdir`.
std::string shortcutScript(std::string_view target, std::string_view workdir);

// Runs the shortcut script through PowerShell and waits for it. Fails with "<error>: <output>":
// the start error or "exit status N", then PowerShell's output trimmed of white space.
Status makeShortcuts(std::string_view target, std::string_view workdir);

}  // namespace korvel::installer
