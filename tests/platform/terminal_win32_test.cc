// The terminal service on Windows (under Wine in CI): redirected output is never live; on a
// console, virtual-terminal processing is on while the object lives and the old mode comes back,
// and the erase text blanks the line.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/terminal.h"

namespace korvel::platform {
namespace {

// Standard output goes to `h` until the end of the scope.
class ScopedStdout {
 public:
  explicit ScopedStdout(HANDLE h) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, h);
  }
  ~ScopedStdout() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  ScopedStdout(const ScopedStdout&) = delete;
  ScopedStdout& operator=(const ScopedStdout&) = delete;

 private:
  HANDLE saved_;
};

// TERM set to a value, or unset, until the end of the scope.
class ScopedTerm {
 public:
  explicit ScopedTerm(const wchar_t* value) {
    wchar_t buf[256];
    const DWORD n = GetEnvironmentVariableW(L"TERM", buf, 256);
    had_ = n > 0 && n < 256;
    if (had_) old_ = buf;
    SetEnvironmentVariableW(L"TERM", value);
  }
  ~ScopedTerm() { SetEnvironmentVariableW(L"TERM", had_ ? old_.c_str() : nullptr); }
  ScopedTerm(const ScopedTerm&) = delete;
  ScopedTerm& operator=(const ScopedTerm&) = delete;

 private:
  bool had_ = false;
  std::wstring old_;
};

TEST(Terminal, RedirectedOutputIsNeverLive) {
  ScopedTerm term(L"xterm");
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  {
    ScopedStdout out(writeEnd);
    LiveTerminal t;
    EXPECT_FALSE(t.live());
    EXPECT_FALSE(t.vt());
    EXPECT_FALSE(t.taskbar());
    EXPECT_EQ(t.columns(), 80);
  }
  CloseHandle(readEnd);
  CloseHandle(writeEnd);

  wchar_t dir[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameW(dir, L"kvt", 0, path), 0u);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    ScopedStdout out(file);
    EXPECT_FALSE(LiveTerminal().live());
  }
  CloseHandle(file);
}

// A console screen buffer of this process, made the standard output; skipped where the process
// can have no console at all.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_ =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    // No console: make one. (A process started with its output redirected may hold a console
    // that has no screen to give; it lets go of that first.)
    if (buffer_ == INVALID_HANDLE_VALUE && (AllocConsole() || (FreeConsole() && AllocConsole()))) {
      buffer_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
    }
    DWORD mode = 0;
    if (buffer_ == INVALID_HANDLE_VALUE || !GetConsoleMode(buffer_, &mode)) {
      // Wine run with its output redirected gives a console without a screen.
      GTEST_SKIP() << "no console with a screen for this process";
    }
    out_.emplace(buffer_);
  }
  void TearDown() override {
    out_.reset();
    if (buffer_ != INVALID_HANDLE_VALUE) CloseHandle(buffer_);
  }

  // The text of the cursor's row, and the cursor's column.
  std::wstring cursorRow(SHORT& column) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(buffer_, &info)) return L"<no buffer info>";
    column = info.dwCursorPosition.X;
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L'\0');
    DWORD got = 0;
    COORD start = {0, info.dwCursorPosition.Y};
    ReadConsoleOutputCharacterW(buffer_, row.data(), info.dwSize.X, start, &got);
    row.resize(got);
    return row;
  }

  HANDLE buffer_ = INVALID_HANDLE_VALUE;
  std::optional<ScopedStdout> out_;
};

TEST_F(ConsoleTest, LiveWithTerminalProcessingWhileAliveThenTheOldMode) {
  ScopedTerm term(nullptr);
  const DWORD plain = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  ASSERT_TRUE(SetConsoleMode(buffer_, plain));
  {
    LiveTerminal t;
    EXPECT_TRUE(t.live());
    // Where the console takes the mode and honours it, it stays on while the object lives; a
    // console that does not (Wine's prints escapes as text) is left in its old mode.
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(buffer_, &mode));
    EXPECT_EQ(t.vt(), (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
    SHORT column = -1;
    EXPECT_EQ(cursorRow(column).find_first_not_of(L' '), std::wstring::npos) << "probe left behind";
    EXPECT_EQ(column, 0);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(buffer_, &info));
    EXPECT_EQ(t.columns(), info.srWindow.Right - info.srWindow.Left + 1);

    // The erase text blanks a drawn line and puts the cursor at its start, with escapes or
    // without them.
    writeStdout("\r\n  3/6 data/maps/world.map  1.2/4.0 MiB");
    writeStdout(t.eraseLine());
    const std::wstring row = cursorRow(column);
    EXPECT_EQ(row.find_first_not_of(L' '), std::wstring::npos) << "left on the line";
    EXPECT_EQ(column, 0);
  }
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(buffer_, &after));
  EXPECT_EQ(after, plain);
}

TEST_F(ConsoleTest, DumbTerminalIsNotLive) {
  ScopedTerm term(L"dumb");
  EXPECT_FALSE(LiveTerminal().live());
}

}  // namespace
}  // namespace korvel::platform
