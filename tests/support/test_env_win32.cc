/*
 * Sets or removes a variable in the process environment block through the wide Windows API,
 * converting UTF-8 to UTF-16 first.
 */
#include <windows.h>

#include "test_env.h"

namespace korvel::testing {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return L"";
  // The first call measures the UTF-16 length and the second fills the buffer.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

}  // namespace korvel::testing
