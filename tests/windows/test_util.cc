/*
 * Windows helpers for tests: an environment variable changed until scope end and then restored,
 * the running executable's folder, and a whole file read as bytes through a wide path.
 */
#include "test_util.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/util_win32.h"

namespace korvel::wintest {

using platform::win32::narrow;
using platform::win32::widen;

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  wchar_t buf[32767];
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32767);
  // An empty variable also yields 0, so the last error, cleared beforehand, tells it apart from an
  // absent one; only absence leaves old_ empty, so the destructor removes the variable rather than
  // restoring it.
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
