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
  std::string text = "\r";
  text.append(static_cast<std::size_t>(consoleColumns() - 1), ' ');
  text += '\r';
  return text;
}

// Whether the console interprets escape sequences. Some hosts (Wine's among them) accept the
// virtual-terminal mode and still print the sequences as text, so try one: an escape that moves
// the cursor one column right, and see where the cursor went. What the probe left on the screen
// is blanked and the cursor put back.
bool escapesWork(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO before, after;
  if (!GetConsoleScreenBufferInfo(out, &before)) return false;
  constexpr wchar_t kProbe[] = L"\x1b[1C";
  constexpr DWORD kProbeLength = 4;
  DWORD put = 0;
  if (!WriteConsoleW(out, kProbe, kProbeLength, &put, nullptr)) return false;
  const bool moved = GetConsoleScreenBufferInfo(out, &after) &&
                     after.dwCursorPosition.Y == before.dwCursorPosition.Y &&
                     after.dwCursorPosition.X == before.dwCursorPosition.X + 1;
  if (!moved) {
    DWORD blanked = 0;
    FillConsoleOutputCharacterW(out, L' ', kProbeLength, before.dwCursorPosition, &blanked);
  }
  SetConsoleCursorPosition(out, before.dwCursorPosition);
  return moved;
}

// Wine's console: it hands escape sequences through to the terminal it runs in and counts their
// characters as columns of the line.
bool escapesCountAsColumns() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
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
  if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    savedMode_ = mode;
    restoreMode_ = true;
  }
  vt_ = escapesWork(out);
  if (!vt_ && restoreMode_) {  // of no use here: leave the console as it was
    SetConsoleMode(out, mode);
    restoreMode_ = false;
  }
  // An old console without escapes shows the sequence as text; only a VT console gets it.
  taskbar_ = vt_ && terminalShowsTaskbar();
  if (vt_ && escapesCountAsColumns()) reservedColumns_ = 3;  // the erase to the end, "\x1b[K"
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

// The width is read again at every drawing; a console stops no process.
LiveTerminal::Events LiveTerminal::takeEvents() { return {}; }

int LiveTerminal::columns() const { return consoleColumns(); }

std::string LiveTerminal::eraseLine() const { return eraseText(vt_); }

}  // namespace korvel::platform
