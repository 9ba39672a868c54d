// The login profile login.json that the game client reads at start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::installer {

struct LoginProfile {
  std::string account;
  std::string character;
  std::string connect;  // "<game host>:7272"
  std::string password;
  std::string vocation;
};

// The profile as a JSON object: keys in byte order, one member a line, ending with "}\n".
std::string loginProfileText(const LoginProfile& p);

// Writes the profile to <dir>\login.json, replacing what was there as a whole (a new file gets
// mode 0600, an existing one keeps its permissions). On any failure the old profile, or none, stays
// and nothing else is left beside it; the error reads "write login.json: <system error>", the
// system error naming the file.
Status writeLoginProfile(std::string_view dir, const LoginProfile& p);

// Removes the temporary files that a writeLoginProfile killed half way left in dir: each holds a
// password. The caller must have dir to itself (the setup holds its lock).
void removeLoginProfileLeftovers(std::string_view dir);

}  // namespace korvel::installer
