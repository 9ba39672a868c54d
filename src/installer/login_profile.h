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

// s as a JSON string literal, quotes included. Besides the required escapes, <, > and & become
// \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and each byte that is not valid UTF-8
// becomes \ufffd, so the text is safe to embed anywhere.
std::string jsonString(std::string_view s);

// The profile as a JSON object: keys in byte order, one member a line, ending with "}\n".
std::string loginProfileText(const LoginProfile& p);

// Writes the profile to <dir>\login.json, replacing what was there (a new file gets mode 0600, an
// existing one keeps its permissions). Fails with "write login.json: <system error>".
Status writeLoginProfile(std::string_view dir, const LoginProfile& p);

}  // namespace korvel::installer
