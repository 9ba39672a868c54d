// The fixed texts of a setup run's dialogue, as the player sees them.
#pragma once

#include <string>

namespace korvel::testing {

inline constexpr char kAccount[] = "  Account name: ";
inline constexpr char kPassword[] = "  Password: ";
inline constexpr char kVocation[] = "  Vocation (sorcerer|druid|paladin|knight) [knight]: ";
inline constexpr char kUnknown[] = "  Unknown vocation.\n";
inline constexpr char kShortcutMade[] = "Shortcut created: Desktop and Start Menu > Korvel\n";
inline constexpr char kLaunch[] = "\nLaunch Korvel now? (y/n) [y]: ";
inline constexpr char kDone[] = "Done! Press Enter to exit...";
inline constexpr char kPressEnter[] = "Press Enter to exit...";

inline std::string characterPrompt(const std::string& account) {
  return "  Character name [" + account + "]: ";
}

// The shortcut script for a client path and working directory, both already quoted.
inline std::string expectedScript(const std::string& target, const std::string& workdir) {
  std::string script = "$ws = New-Object -ComObject WScript.Shell\n";
  script += R"(foreach ($p in @("$env:USERPROFILE\Desktop\Korvel.lnk", )";
  script += R"("$env:APPDATA\Microsoft\Windows\Start Menu\Programs\Korvel.lnk")) {)";
  script += "\n  $s = $ws.CreateShortcut($p)\n";
  script += "  $s.TargetPath = '" + target + "'\n";
  script += "  $s.WorkingDirectory = '" + workdir + "'\n";
  script +=
      "  $s.IconLocation = '" + target + R"(,0'  # client.exe's own "K" icon (tools/winicon))";
  script += "\n  $s.Description = 'Korvel'\n  $s.Save()\n}";
  return script;
}

}  // namespace korvel::testing
