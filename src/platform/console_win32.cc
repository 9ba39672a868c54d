#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "platform/syserror.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Console input arrives as UTF-16; what does not fit into the caller's buffer waits here, and a
// high surrogate waits for its partner.
struct ConsoleInput {
  std::string pending;
  std::size_t pos = 0;
  wchar_t highSurrogate = 0;
};
ConsoleInput& consoleInput() {
  static ConsoleInput in;
  return in;
}

// The console mode that EchoOff replaced, for the control handler to put back.
std::atomic<DWORD> savedMode{0};
std::atomic<bool> echoIsOff{false};

// A hidden answer, read key by key with the console's line editing off, so that it never enters
// the console's line history (where the up arrow at the next prompt would bring it back).
// Backspace takes back the last character; Enter, or a line end in pasted text, ends the answer;
// Ctrl-Z as the first key is the end of input. Keys that came after the Enter in the same read
// (answers typed or pasted ahead) wait in `pending` as lines of their own; they are not echoed.
Result<std::size_t> readHiddenLine(HANDLE h, ConsoleInput& in) {
  std::wstring secret;
  for (;;) {
    wchar_t wbuf[256];
    DWORD got = 0;
    if (!ReadConsoleW(h, wbuf, static_cast<DWORD>(std::size(wbuf)), &got, nullptr)) {
      return fail(sysError("read", "stdin", GetLastError()));
    }
    if (got == 0) return 0;
    for (DWORD i = 0; i < got; ++i) {
      const wchar_t c = wbuf[i];
      if (c == L'\r' || c == L'\n') {
        std::wstring rest;
        for (DWORD k = i + 1 + (c == L'\r' && i + 1 < got && wbuf[i + 1] == L'\n'); k < got; ++k) {
          if (wbuf[k] == L'\r' && k + 1 < got && wbuf[k + 1] == L'\n') continue;
          rest += wbuf[k] == L'\r' ? L'\n' : wbuf[k];
        }
        in.pending = win32::narrow(secret) + "\n" + win32::narrow(rest);
        in.pos = 0;
        return in.pending.size();
      }
      if (c == 0x1A && secret.empty()) return 0;
      if (c == L'\b') {
        if (!secret.empty() && secret.back() >= 0xDC00 && secret.back() < 0xE000) secret.pop_back();
        if (!secret.empty()) secret.pop_back();
        continue;
      }
      if (c >= 0x20 || c == L'\t') secret += c;
    }
  }
}

Result<std::size_t> readConsole(HANDLE h, std::span<char> buf) {
  ConsoleInput& in = consoleInput();
  if (in.pos == in.pending.size() && echoIsOff.load()) {
    Result<std::size_t> read = readHiddenLine(h, in);
    if (!read || *read == 0) return read;
  }
  while (in.pos == in.pending.size()) {
    wchar_t wbuf[1024];
    std::size_t start = 0;
    if (in.highSurrogate) wbuf[start++] = std::exchange(in.highSurrogate, 0);
    DWORD got = 0;
    if (!ReadConsoleW(h, wbuf + start, static_cast<DWORD>(std::size(wbuf) - start), &got, nullptr)) {
      return fail(sysError("read", "stdin", GetLastError()));
    }
    if (got == 0) return 0;
    std::size_t n = start + got;
    // Ctrl-Z at the start of a read is the console's end of input.
    if (wbuf[start] == 0x1A) return 0;
    if (wbuf[n - 1] >= 0xD800 && wbuf[n - 1] < 0xDC00) in.highSurrogate = wbuf[--n];
    in.pending = win32::narrow(std::wstring_view(wbuf, n));
    in.pos = 0;
  }
  std::size_t n = std::min(buf.size(), in.pending.size() - in.pos);
  std::memcpy(buf.data(), in.pending.data() + in.pos, n);
  in.pos += n;
  return n;
}

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (isConsole(h)) {
    std::wstring w = win32::widen(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!WriteConsoleW(h, rest.data(), want, &put, nullptr) || put == 0) return;
      rest.remove_prefix(put);
    }
    return;
  }
  while (!text.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!WriteFile(h, text.data(), want, &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}


void restoreEcho() {
  if (echoIsOff.exchange(false)) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedMode.load());
}

BOOL WINAPI onConsoleControl(DWORD) {
  restoreEcho();
  return FALSE;  // go on to the default handler, which ends the process
}

// The Enter typed while echo was off moved nowhere: the console gets its line end. It belongs to
// the console alone, never to standard output that goes to a file or a pipe.
void newLineOnConsole() {
  if (isConsole(GetStdHandle(STD_OUTPUT_HANDLE))) {
    writeStdout("\n");
    return;
  }
  win32::ScopedHandle console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  DWORD put = 0;
  if (console.valid()) WriteConsoleW(console.get(), L"\n", 1, &put, nullptr);
}

}  // namespace

Result<std::size_t> readStdin(std::span<char> buf) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  if (buf.empty()) return 0;
  if (isConsole(h)) return readConsole(h, buf);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!ReadFile(h, buf.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return fail(sysError("read", "stdin", code));
  }
  return got;
}

void writeStdout(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

bool stdinIsTerminal() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }
bool stderrIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

EchoOff::EchoOff(std::string_view) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
  if (echoIsOff.load()) return;  // an outer EchoOff already holds the original mode
  savedMode = mode;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  // Line input off too: the answer is read key by key and never enters the line history.
  if (!SetConsoleMode(h, mode & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT))) {
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    return;
  }
  echoIsOff = true;
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  restoreEcho();
  newLineOnConsole();
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

}  // namespace korvel::platform
