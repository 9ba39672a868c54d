/*
 * Builds a PowerShell script that makes the game client's desktop and Start Menu shortcuts, then
 * runs it. psQuote makes each path fit between single quotes, shortcutScript puts the quoted
 * target and working directory into one loop over both shortcut files, and makeShortcuts passes
 * that script to powershell as a single -Command argument. A start failure or a nonzero exit
 * status becomes the error.
 */
#include "installer/shortcuts.h"

#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace korvel::installer {
namespace {

bool isSingleQuote(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

}  // namespace

std::string psQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Goes one code point at a time, so a typographic quote, several bytes in UTF-8, is doubled
    // whole. Bytes that do not decode are copied once, unchanged. For example, "O'Neil" becomes
    // "O''Neil".
    const text::Rune r = text::decode(s, i);
    std::string_view piece = s.substr(i, r.len);
    out += piece;
    if (r.valid && isSingleQuote(r.cp)) out += piece;
    i += r.len;
  }
  return out;
}

std::string shortcutScript(std::string_view target, std::string_view workdir) {
  const std::string quotedTarget = psQuote(target);
  std::string script =
      "$ws = New-Object -ComObject WScript.Shell\n"
      "foreach ($p in @(\"$env:USERPROFILE\\Desktop\\Korvel.lnk\", "
      "\"$env:APPDATA\\Microsoft\\Windows\\Start Menu\\Programs\\Korvel.lnk\")) {\n"
      "  $s = $ws.CreateShortcut($p)\n";
  script += "  $s.TargetPath = '" + quotedTarget + "'\n";
  script += "  $s.WorkingDirectory = '" + psQuote(workdir) + "'\n";
  // The ",0" suffix picks the first icon stored in the target file itself.
  script += "  $s.IconLocation = '" + quotedTarget +
            ",0'  # client.exe's own \"K\" icon (tools/winicon)\n";
  script +=
      "  $s.Description = 'Korvel'\n"
      "  $s.Save()\n"
      "}";
  return script;
}

Status makeShortcuts(std::string_view target, std::string_view workdir) {
  const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                         shortcutScript(target, workdir)};
  Result<platform::RunOutput> ran = platform::runCaptured("powershell", args);
  if (!ran) return fail(ran.error().text() + ": ");
  if (ran->exitCode != 0) {
    return fail("exit status " + std::to_string(ran->exitCode) + ": " +
                std::string(text::trimSpace(ran->output)));
  }
  return {};
}

}  // namespace korvel::installer
