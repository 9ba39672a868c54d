#include <utility>

#include "platform/lock.h"
#include "platform/sha256.h"
#include "platform/syserror.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

using win32::ScopedHandle;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The directory's final path, links and short names resolved, so that every way of naming it
// meets the same mutex; the full path when the system cannot tell.
std::wstring identityPath(std::string_view dir) {
  const std::wstring path = win32::longPath(dir);
  ScopedHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.valid()) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
    if (n != 0) {
      std::wstring final(n, L'\0');
      n = GetFinalPathNameByHandleW(h.get(), final.data(), n, FILE_NAME_NORMALIZED);
      if (n != 0 && n < final.size()) return final.substr(0, n);
    }
  }
  return path;
}

// Names compare without regard to case on Windows: fold before hashing.
std::wstring caseFolded(std::wstring text) {
  if (text.empty()) return text;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                        static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return text;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                    static_cast<int>(text.size()), out.data(), n, nullptr, nullptr, 0);
  if (n <= 0) return text;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "Local\korvel-setup-" and the SHA-256 of the folded path: one name per directory, within the
// user's session, short enough for any path.
std::wstring mutexName(std::string_view dir) {
  std::wstring path = caseFolded(identityPath(dir));
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  Sha256 digest;
  digest.update(win32::narrow(path));
  return L"Local\\korvel-setup-" + win32::widen(digest.hexDigest());
}

}  // namespace

DirLock::DirLock(DirLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    DirLock old(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  if (!held()) return;
  ReleaseMutex(asHandle(handle_));
  CloseHandle(asHandle(handle_));
}

Result<DirLock> lockDir(std::string_view dir, std::chrono::milliseconds wait) {
  const DWORD attrs = GetFileAttributesW(win32::longPath(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(sysError("lock", dir, GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(sysError("lock", dir, ERROR_DIRECTORY));
  // Not inheritable (no security attributes): a started game client does not hold it.
  HANDLE h = CreateMutexW(nullptr, FALSE, mutexName(dir).c_str());
  if (h == nullptr) return fail(sysError("lock", dir, GetLastError()));
  switch (WaitForSingleObject(h, static_cast<DWORD>(wait.count()))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder died: the system handed the mutex on
      return DirLock(reinterpret_cast<std::intptr_t>(h));
    case WAIT_TIMEOUT:
      CloseHandle(h);
      return DirLock();
    default: {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return fail(sysError("lock", dir, err));
    }
  }
}

}  // namespace korvel::platform
