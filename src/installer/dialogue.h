// The account dialogue: account name, password, character name and vocation, then login.json.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/line_reader.h"
#include "installer/login_profile.h"

namespace korvel::installer {

// Asks the four questions on `in` and returns the profile for the game host `host`. Fails only
// when the input ends (or cannot be read) before the account name or the password is given.
Result<LoginProfile> askProfile(LineReader& in, std::string_view host);

// askProfile, then writeLoginProfile into the install directory `dir`.
Status accountDialogue(LineReader& in, std::string_view host, std::string_view dir);

}  // namespace korvel::installer
