/*
 * Builds the text of the login profile and writes it into a directory as login.json with an atomic
 * replace, and removes the temporary files such a write can leave behind. loginProfileText puts
 * the members in a fixed order, so the same profile always gives the same bytes.
 */
#include "installer/login_profile.h"

#include "base/json.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/temp_file.h"

namespace korvel::installer {
namespace {

// Each member gets its own line, indented by two spaces; only the last one leaves out the comma,
// because JSON allows no trailing comma.
void appendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  ";
  out += jsonString(key);
  out += ": ";
  out += jsonString(value);
  out += last ? "\n" : ",\n";
}

}  // namespace

std::string loginProfileText(const LoginProfile& p) {
  std::string out = "{\n";
  // The calls run in the byte order of the keys, which the header promises; a new member has to be
  // slotted in by its key.
  appendMember(out, "account", p.account, false);
  appendMember(out, "character", p.character, false);
  appendMember(out, "connect", p.connect, false);
  appendMember(out, "password", p.password, false);
  appendMember(out, "vocation", p.vocation, true);
  out += "}\n";
  return out;
}

Status writeLoginProfile(std::string_view dir, const LoginProfile& p) {
  // Atomically: a full disk or a crash must leave the player's old profile, never a torn one.
  Status written =
      platform::writeFileAtomically(winpath::join(dir, "login.json"), loginProfileText(p));
  if (!written) return fail(Error::prefixed("write login.json", written.error()));
  return {};
}

void removeLoginProfileLeftovers(std::string_view dir) {
  platform::removeStaleTemps(winpath::join(dir, "login.json"));
}

}  // namespace korvel::installer
