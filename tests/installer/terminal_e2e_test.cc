// The password is not shown when it is typed at a terminal.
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

}  // namespace
}  // namespace korvel::testing
