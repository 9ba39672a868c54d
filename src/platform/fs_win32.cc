#include "platform/fs.h"

#include <algorithm>
#include <utility>

#include "platform/syserror.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

using win32::ScopedHandle;
using win32::widen;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A path with a NUL in it would be cut short by the system; refuse it instead.
bool validPath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

Error lastError(std::string_view op, std::string_view path) {
  return sysError(op, path, GetLastError());
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) CloseHandle(asHandle(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (isOpen()) CloseHandle(asHandle(handle_));
}

bool File::isOpen() const { return handle_ != -1; }

Result<std::size_t> File::read(std::span<char> buf) {
  if (!isOpen()) return fail(sysError("read", path_, ERROR_INVALID_HANDLE));
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), buf.data(), want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return fail(lastError("read", path_));
  }
  return got;
}

Status File::write(std::string_view data) {
  if (!isOpen()) return fail(sysError("write", path_, ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(asHandle(handle_), data.data(), want, &put, nullptr)) {
      return fail(lastError("write", path_));
    }
    data.remove_prefix(put);
  }
  return {};
}

Status File::close() {
  if (!isOpen()) return fail(sysError("close", path_, ERROR_INVALID_HANDLE));
  HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return fail(lastError("close", path_));
  return {};
}

Result<File> openRead(std::string_view path) {
  if (!validPath(path)) return fail(sysError("open", path, ERROR_INVALID_NAME));
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), std::string(path));
}

Result<File> createNew(std::string_view path) {
  if (!validPath(path)) return fail(sysError("open", path, ERROR_INVALID_NAME));
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), std::string(path));
}

Status makeDirs(std::string_view path) {
  if (!validPath(path)) return fail(sysError("mkdir", path, ERROR_INVALID_NAME));
  std::wstring wpath = widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(sysError("mkdir", path, ERROR_DIRECTORY));
  }
  // The parent: everything before the last element, trailing separators ignored. A drive ("C:")
  // or an empty parent needs no creating.
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t cut = end;
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  if (cut > 0) {
    std::size_t parentEnd = cut;
    while (parentEnd > 0 && isSeparator(path[parentEnd - 1])) --parentEnd;
    std::string_view parent = path.substr(0, parentEnd);
    bool isRoot = parent.empty() || (parent.size() == 2 && parent[1] == ':');
    if (!isRoot) {
      if (auto st = makeDirs(parent); !st) return st;
    }
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (isDirectory(wpath)) return {};  // made meanwhile, or a path like "a\.." that exists
    return fail(sysError("mkdir", path, code));
  }
  return {};
}

Status writeFile(std::string_view path, std::string_view data) {
  if (!validPath(path)) return fail(sysError("open", path, ERROR_INVALID_NAME));
  // OPEN_ALWAYS and a truncation rather than CREATE_ALWAYS: the latter would replace the
  // attributes of an existing file.
  ScopedHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(lastError("open", path));
  if (!SetEndOfFile(h.get())) return fail(lastError("truncate", path));
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), data.data(), want, &put, nullptr)) return fail(lastError("write", path));
    data.remove_prefix(put);
  }
  HANDLE raw = h.release();
  if (!CloseHandle(raw)) return fail(lastError("close", path));
  return {};
}

Result<std::string> readFile(std::string_view path) {
  auto f = openRead(path);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status removePath(std::string_view path) {
  if (!validPath(path)) return fail(sysError("remove", path, ERROR_INVALID_NAME));
  std::wstring wpath = widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastError("remove", path));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(wpath.c_str())) return fail(lastError("remove", path));
    return {};
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    if (!SetFileAttributesW(wpath.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
      return fail(lastError("remove", path));
    }
  }
  if (!DeleteFileW(wpath.c_str())) {
    DWORD code = GetLastError();
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wpath.c_str(), attrs);
    return fail(sysError("remove", path, code));
  }
  return {};
}

Status renameReplace(std::string_view from, std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (!validPath(from) || !validPath(to)) return fail(sysError("rename", both, ERROR_INVALID_NAME));
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(lastError("rename", both));
  }
  return {};
}

}  // namespace korvel::platform
