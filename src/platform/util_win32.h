// Internal to the Windows platform layer: UTF-8 <-> UTF-16 at the API boundary, an owning HANDLE,
// and the command-line quoting that CommandLineToArgvW reverses.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform::win32 {

// Invalid UTF-8 bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The path as the file APIs should get it: made full (against the current directory, as the
// system itself would) and given the extended-length prefix, \\?\ for a drive path and
// \\?\UNC\ for a share, so that paths longer than MAX_PATH work. A path that already names a
// device or carries a prefix, and one the system cannot make full, is only widened.
std::wstring longPath(std::string_view utf8);

// Owns a kernel HANDLE; closes it on destruction. Both null and INVALID_HANDLE_VALUE mean none.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArg(std::wstring_view arg);

// The command line for CreateProcessW: the program path in double quotes (argv[0] takes no
// backslash escapes), then each argument quoted, separated by single spaces.
std::wstring commandLine(std::wstring_view program, const std::vector<std::string>& args);

}  // namespace korvel::platform::win32
