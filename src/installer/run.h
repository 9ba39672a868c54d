// One setup run, from the install directory to the launch of the game client.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/statement.h"

namespace korvel::installer {

// The install directory: dirFlag when it is not empty (unchanged, so a relative one stays
// relative), else LOCALAPPDATA, else AppData, joined with "Korvel". Fails with
// "no install location: %AppData% is not defined" when neither is set.
Result<std::string> installDir(std::string_view dirFlag);

// Everything after the banner: install directory, update, account dialogue, shortcuts, launch.
// No error when the setup finished, whether or not the client was started. With release keys,
// only a release whose statement verifies with one of them is installed.
Status run(std::string_view host, std::string_view dirFlag,
           std::span<const update::ReleaseKey> keys = {});

}  // namespace korvel::installer
