// Command lines built for CreateProcessW, checked against the parser that Windows programs use
// (CommandLineToArgvW), and run for real through runCaptured.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/util_win32.h"
#include "test_util.h"

namespace korvel::platform {
namespace {

using win32::narrow;
using wintest::ScopedEnv;

// Splits a wide command line the way Windows programs split theirs and narrows each argument;
// argv[0] is included, and the array CommandLineToArgvW returns is one block released with
// LocalFree.
std::vector<std::string> parse(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Argument lists that stress quoting: empty arguments, tabs and newlines, embedded quotes,
// backslash runs before a quote or at the end, non-ASCII bytes, and a multi-line PowerShell script
// mixing all of these.
const std::vector<std::vector<std::string>> kArgLists = {
    {"plain"},
    {""},
    {"", "", "x"},
    {"two words", "tab\there"},
    {"line one\nline two\n"},
    {"say \"hi\"", "\"", "\"\""},
    {"C:\\dir\\", "C:\\dir with space\\", "\\\\server\\share\\"},
    {"a\\\"b", "a\\\\\"b", "\\", "\\\\", "a\\\\b c"},
    {"trailing\\\\", "ends in quote\\\""},
    {"J\xc3\xb6r\xc3\xb0 \xe2\x9c\x93", "\xf0\x9f\x8e\xae"},
    {"-NoProfile", "-NonInteractive", "-Command",
     "$ws = New-Object -ComObject WScript.Shell\n"
     "foreach ($p in @(\"$env:USERPROFILE\\Desktop\\Korvel.lnk\")) {\n"
     "  $s.TargetPath = 'D:\\Player''s Games\\client.exe'\n"
     "  $s.IconLocation = 'D:\\Player''s Games\\client.exe,0'  # client.exe's own \"K\" icon\n"
     "}"},
};

TEST(CommandLine, CommandLineToArgvWGivesEveryArgumentBack) {
  const std::wstring program = L"C:\\Program Files\\Korvel Tools\\prog.exe";
  for (const auto& args : kArgLists) {
    // The program path comes back first and, holding spaces, must itself be quoted by commandLine.
    std::vector<std::string> want = {narrow(program)};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(parse(win32::commandLine(program, args)), want)
        << "command line: " << narrow(win32::commandLine(program, args));
  }
}

TEST(CommandLine, ArgumentsReachARealProgramUnchanged) {
  ScopedEnv path("PATH", wintest::programDir());
  for (const auto& args : kArgLists) {
    auto run = runCaptured("standin", args);
    ASSERT_TRUE(run) << run.error().text();
    std::string want;
    for (const std::string& a : args) want += a + '\0';
    EXPECT_EQ(run->output, want);
    EXPECT_EQ(run->exitCode, 0u);
  }
}

TEST(CommandLine, OutputAndErrorsShareOnePipeInOrderAndTheStatusComesBack) {
  ScopedEnv path("PATH", wintest::programDir());
  auto run = runCaptured("standin", {"--mixed", "3"});
  ASSERT_TRUE(run) << run.error().text();
  // Standard output and error write into one pipe, so lines appear in the order they were written,
  // not grouped by stream.
  EXPECT_EQ(run->output, "out1\nerr1\nout2\n");
  EXPECT_EQ(run->exitCode, 3u);
  // A crash's status keeps all 32 bits.
  auto crashed = runCaptured("standin", {"--mixed", "3221225477"});
  ASSERT_TRUE(crashed) << crashed.error().text();
  EXPECT_EQ(crashed->exitCode, 0xC0000005u);
}

// PowerShell inherits its own standard handles and nothing else of ours.
TEST(CommandLine, TheProgramInheritsNoneOfOurOtherHandles) {
  ScopedEnv path("PATH", wintest::programDir());
  // bInheritHandle TRUE makes the event inheritable, so only the child's creation flags can keep
  // it out.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win32::ScopedHandle event(CreateEventW(&sa, TRUE, TRUE, nullptr));  // inheritable, signalled
  ASSERT_TRUE(event.valid());
  const auto value = reinterpret_cast<std::uintptr_t>(event.get());
  // The child gets the handle's numeric value and reports "free" when no such handle exists in it.
  auto run = runCaptured("standin", {"--handle", std::to_string(value)});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->output, "free\n");
}

TEST(CommandLine, AMissingProgramIsAnError) {
  ScopedEnv path("PATH", wintest::programDir());
  auto run = runCaptured("no-such-program", {"x"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "exec: \"no-such-program\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace korvel::platform
