#include <windows.h>

#include <atomic>
#include <string>

#include "platform/console.h"
#include "platform/terminal.h"

namespace korvel::platform {
namespace {

constexpr char kEraseLine[] = "\r\x1b[2K";

// The console's width, or 80 when standard output is no console.
int consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

std::string eraseText(bool vt) {
  if (vt) return kEraseLine;
  // An old console: blank the line with spaces, short of the last column, which would wrap.
  return "\r" + std::string(static_cast<std::size_t>(consoleColumns() - 1), ' ') + "\r";
}

// What the control handler needs; it runs on a thread of its own, which the system starts.
std::atomic<bool> active{false};
std::atomic<bool> handlerVt{false};
std::atomic<bool> handlerTaskbar{false};
std::atomic<bool> handlerRestoreMode{false};
std::atomic<DWORD> handlerSavedMode{0};

// Ctrl-C, Ctrl-Break, closing the console: erase the live line, clear the taskbar, put the
// console mode back, and let the next handler (EchoOff's, then the default one) go on.
BOOL WINAPI onConsoleControl(DWORD) {
  if (active.exchange(false)) {
    std::string cleanup = eraseText(handlerVt.load());
    if (handlerTaskbar.load()) cleanup += kTaskbarClear;
    writeStdout(cleanup);
    if (handlerRestoreMode.load()) {
      SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), handlerSavedMode.load());
    }
  }
  return FALSE;
}

}  // namespace

LiveTerminal::LiveTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return;
  if (terminalIsDumb()) return;
  live_ = true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    vt_ = true;
  } else if (SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    vt_ = true;
    savedMode_ = mode;
    restoreMode_ = true;
  }
  // An old console without escapes shows the sequence as text; only a VT console gets it.
  taskbar_ = vt_ && terminalShowsTaskbar();
  handlerVt = vt_;
  handlerTaskbar = taskbar_;
  handlerRestoreMode = restoreMode_;
  handlerSavedMode = static_cast<DWORD>(savedMode_);
  active = true;
  handlers_ = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

LiveTerminal::~LiveTerminal() {
  if (!live_) return;
  active = false;
  if (handlers_) SetConsoleCtrlHandler(onConsoleControl, FALSE);
  if (restoreMode_) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<DWORD>(savedMode_));
}

int LiveTerminal::columns() const { return consoleColumns(); }

std::string LiveTerminal::eraseLine() const { return eraseText(vt_); }

}  // namespace korvel::platform
