#include "platform/syserror.h"

#include <string>

#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

// WinHTTP keeps its message table in winhttp.dll; some systems (Wine among them) have none, so
// the errors that reach users have texts of their own here.
struct CodeText {
  unsigned long code;
  const char* text;
};
constexpr CodeText kWinHttpTexts[] = {
    {12002, "the operation timed out"},
    {12005, "the URL is invalid"},
    {12006, "the URL uses a scheme that is not supported"},
    {12007, "the server name could not be resolved"},
    {12017, "the operation was canceled"},
    {12029, "a connection with the server could not be established"},
    {12030, "the connection with the server was terminated abnormally"},
    {12152, "the server returned an invalid or unrecognized response"},
    {12156, "the redirect failed"},
    {12175, "a security error occurred"},
};

std::string formatMessage(HMODULE module, unsigned long code, DWORD lang) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(flags, module, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return win32::narrow(text);
}

}  // namespace

std::string sysMessage(unsigned long code) {
  const bool winhttp = code >= 12000 && code < 12200;
  HMODULE module = winhttp ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  if (!winhttp || module) {
    for (DWORD lang : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
      std::string text = formatMessage(module, code, lang);
      if (!text.empty()) return text;
    }
  }
  for (const CodeText& t : kWinHttpTexts) {
    if (t.code == code) return t.text;
  }
  return "system error " + std::to_string(code);
}

}  // namespace korvel::platform
