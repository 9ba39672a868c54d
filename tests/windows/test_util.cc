#include "test_util.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/util_win32.h"

namespace korvel::wintest {

using platform::win32::narrow;
using platform::win32::widen;

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  static int counter = 0;
  for (;;) {
    std::wstring p = std::wstring(base) + L"korvel-test-" + std::to_wstring(GetCurrentProcessId()) +
                     L"-" + std::to_wstring(++counter);
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = narrow(p);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(widen(path_), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(widen(path_), ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  wchar_t buf[32767];
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32767);
  if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = narrow(std::wstring(buf, n));
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  SetEnvironmentVariableW(widen(name_).c_str(), old_ ? widen(*old_).c_str() : nullptr);
}

std::string programDir() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  std::wstring p(buf, n);
  return narrow(p.substr(0, p.find_last_of(L"\\/")));
}

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvel::wintest
