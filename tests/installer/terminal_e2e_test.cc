// The password is not shown when it is typed at a terminal, not after a stop either, and the
// signals the program was started with keep their dispositions at every prompt.
#include <string>

#include "setup_fixture.h"
#include "transcript.h"

namespace korvel::testing {
namespace {

using SetupTerminal = SetupTest;

TEST_F(SetupTerminal, PasswordIsTypedWithoutEcho) {
  if (onWine()) GTEST_SKIP() << kWineTerminalSkip;
  publish(defaultFiles());
  const std::vector<TerminalStep> steps = {
      {kAccount, "alice\n"},
      {kPassword, "hunter2\n"},
      {characterPrompt("alice"), "Hero\n"},
      {kVocation, "\n"},
      {kLaunch + std::string(""), "n\n"},
      {kDone, "\n"},
  };
  bool echoAtEnd = false;
  ChildResult r = runChildOnTerminal(setupCommand({"-host", host}, ""), steps, echoAtEnd);
  EXPECT_EQ(r.status, 0) << r.out;
  // The terminal turns "\n" into "\r\n"; the Enter after the password still ends its line.
  EXPECT_NE(
      r.out.find("  Account name: alice\r\n  Password: \r\n  Character name [alice]: Hero\r\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_TRUE(echoAtEnd);
  EXPECT_NE(read(derivedDir() + "/login.json").find("\"password\": \"hunter2\""),
            std::string::npos);
}

TEST_F(SetupTerminal, AnswersTypedAheadAreKept) {
  // All answers pasted at once at the first prompt: switching echo off for the password must not
  // throw away the lines still waiting to be read.
  if (onWine()) GTEST_SKIP() << kWineTerminalSkip;
  publish(defaultFiles());
  const std::vector<TerminalStep> steps = {
      {kAccount, "alice\nhunter2\nHero\ndruid\nn\n"},
      {kDone, "\n"},
  };
  bool echoAtEnd = false;
  ChildResult r = runChildOnTerminal(setupCommand({"-host", host}, ""), steps, echoAtEnd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kDone), std::string::npos) << r.out;
  EXPECT_TRUE(echoAtEnd);
  const std::string profile = read(derivedDir() + "/login.json");
  EXPECT_NE(profile.find("\"password\": \"hunter2\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("\"character\": \"Hero\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("\"vocation\": \"druid\""), std::string::npos) << profile;
}

TEST_F(SetupTerminal, PasswordStaysHiddenAfterAStop) {
  // Ctrl-Z at the password (the terminal drops what was typed on that line), the shell with its
  // echo on, then "fg": the program turns echo off again and writes its prompt again, and the
  // password is typed unseen.
  if (onWine()) GTEST_SKIP() << kWineTerminalSkip;
  publish(defaultFiles());
  const std::vector<TerminalStep> steps = {
      {kAccount, "alice\n"},
      {kPassword, "\x1a"},
      {"[stopped echo=1]\r\n" + std::string(kPassword), "hunter2\n"},
      {characterPrompt("alice"), "Hero\n"},
      {kVocation, "\n"},
      {kLaunch + std::string(""), "n\n"},
      {kDone, "\n"},
  };
  bool echoAtEnd = false;
  ChildResult r =
      runChildOnTerminal(underJobShell(setupCommand({"-host", host}, "")), steps, echoAtEnd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;
  EXPECT_TRUE(echoAtEnd);
  EXPECT_NE(read(derivedDir() + "/login.json").find("\"password\": \"hunter2\""),
            std::string::npos);
}

TEST_F(SetupTerminal, IgnoredInterruptStaysIgnoredAtEveryPrompt) {
  // Started with SIGINT ignored, Ctrl-C does nothing at any prompt, the password's included.
  if (onWine()) GTEST_SKIP() << kWineTerminalSkip;
  publish(defaultFiles());
  const std::vector<TerminalStep> steps = {
      {kAccount, "\x03"},
      {"^C", "alice\n"},
      {kPassword, "\x03"},
      {kPassword, "hunter2\n"},
      {characterPrompt("alice"), "\x03Hero\n"},
      {kVocation, "\n"},
      {kLaunch + std::string(""), "n\n"},
      {kDone, "\n"},
  };
  bool echoAtEnd = false;
  ChildResult r = runChildOnTerminal(underJobShell(setupCommand({"-host", host}, ""), true),
                                     steps, echoAtEnd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(echoAtEnd);
  EXPECT_NE(read(derivedDir() + "/login.json").find("\"password\": \"hunter2\""),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
