#include <algorithm>
#include <utility>

#include "platform/fs.h"
#include "platform/random.h"
#include "platform/syserror.h"
#include "platform/temp_file.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

using win32::longPath;
using win32::ScopedHandle;

// Virus scanners and indexers open a file for a moment, just after it was written or when it is
// about to be replaced; meanwhile opening, renaming or deleting it fails with a sharing violation
// or access denied. Such calls are tried again for about this long before the failure counts.
constexpr ULONGLONG kBusyRetryMs = 2000;
constexpr DWORD kFirstPauseMs = 10;
constexpr DWORD kLongestPauseMs = 200;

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

bool busy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Calls attempt() (true on success, the reason in GetLastError otherwise) again with a growing
// pause while it fails because something holds `path`, for at most kBusyRetryMs. A directory at
// `path` is a lasting reason for access denied, not worth waiting for. GetLastError keeps the
// last failure's code.
template <class Attempt>
bool retryWhileBusy(Attempt attempt, const std::wstring& path) {
  const ULONGLONG start = GetTickCount64();
  DWORD pause = kFirstPauseMs;
  for (;;) {
    if (attempt()) return true;
    const DWORD code = GetLastError();
    if (!busy(code) || GetTickCount64() - start >= kBusyRetryMs || isDirectory(path)) {
      SetLastError(code);
      return false;
    }
    Sleep(pause);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

// CreateFileW, tried again while the file is held by another program.
HANDLE createFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retryWhileBusy(
      [&] {
        h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      path);
  return h;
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
  HANDLE h = createFile(longPath(path), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), std::string(path));
}

Result<File> createNew(std::string_view path) {
  if (!validPath(path)) return fail(sysError("open", path, ERROR_INVALID_NAME));
  // No FILE_SHARE_DELETE: while this handle is open, a delete by anyone else fails with a sharing
  // violation, which is how removeStale() tells a live file.
  HANDLE h = createFile(longPath(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), std::string(path));
}

Status makeDirs(std::string_view path) {
  if (!validPath(path)) return fail(sysError("mkdir", path, ERROR_INVALID_NAME));
  std::wstring wpath = longPath(path);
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
  ScopedHandle h(createFile(longPath(path), GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
  if (!h.valid()) return fail(lastError("open", path));
  if (!SetEndOfFile(h.get())) return fail(lastError("truncate", path));
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), data.data(), want, &put, nullptr))
      return fail(lastError("write", path));
    data.remove_prefix(put);
  }
  HANDLE raw = h.release();
  if (!CloseHandle(raw)) return fail(lastError("close", path));
  return {};
}

Status writeFileAtomically(std::string_view path, std::string_view data) {
  if (!validPath(path)) return fail(sysError("write", path, ERROR_INVALID_NAME));
  const std::size_t cut = path.find_last_of("\\/:");
  const std::string folder(path.substr(0, cut == std::string_view::npos ? 0 : cut + 1));
  const std::string name(path.substr(cut == std::string_view::npos ? 0 : cut + 1));
  std::wstring wtmp;
  ScopedHandle h;
  DWORD code = ERROR_FILE_EXISTS;
  for (int tries = 0; tries < 100 && code == ERROR_FILE_EXISTS; ++tries) {
    wtmp = longPath(folder + tempNameBeside(name, random32()));
    // Like createNew: no delete sharing while it is written, so that no sweep takes it away.
    h.reset(CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    code = h.valid() ? 0 : GetLastError();
  }
  if (!h.valid()) return fail(sysError("write", path, code));
  // From here on every failure removes the temporary file; its own name stays out of the message.
  auto failWith = [&](std::string_view op, DWORD err) -> Status {
    h.reset();
    DeleteFileW(wtmp.c_str());
    return fail(sysError(op, path, err));
  };
  for (std::string_view rest = data; !rest.empty();) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), rest.data(), want, &put, nullptr))
      return failWith("write", GetLastError());
    rest.remove_prefix(put);
  }
  if (!FlushFileBuffers(h.get())) return failWith("write", GetLastError());
  if (!CloseHandle(h.release())) return failWith("write", GetLastError());
  const std::wstring wto = longPath(path);
  auto move = [&] {
    return MoveFileExW(wtmp.c_str(), wto.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (!retryWhileBusy(move, wto)) return failWith("replace", GetLastError());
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

Result<std::optional<std::string>> readFileIfExists(std::string_view path) {
  if (validPath(path) && GetFileAttributesW(longPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
  }
  Result<std::string> text = readFile(path);
  if (!text) return fail(text.error());
  return std::move(*text);
}

Status removePath(std::string_view path) {
  if (!validPath(path)) return fail(sysError("remove", path, ERROR_INVALID_NAME));
  std::wstring wpath = longPath(path);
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
  if (!retryWhileBusy([&] { return DeleteFileW(wpath.c_str()) != 0; }, wpath)) {
    DWORD code = GetLastError();
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wpath.c_str(), attrs);
    return fail(sysError("remove", path, code));
  }
  return {};
}

Result<bool> removeStale(std::string_view path) {
  if (!validPath(path)) return fail(sysError("remove", path, ERROR_INVALID_NAME));
  const std::wstring wpath = longPath(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastError("remove", path));
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetFileAttributesW(wpath.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)))
    return fail(lastError("remove", path));
  if (DeleteFileW(wpath.c_str())) return true;
  const DWORD code = GetLastError();
  if (readOnly) SetFileAttributesW(wpath.c_str(), attrs);
  // A writer's handle denies delete sharing (createNew): a live file, not worth waiting for.
  if (code == ERROR_SHARING_VIOLATION) return false;
  return fail(sysError("remove", path, code));
}

Status renameReplace(std::string_view from, std::string_view to) {
  std::string both = std::string(from) + " " + std::string(to);
  if (!validPath(from) || !validPath(to)) return fail(sysError("rename", both, ERROR_INVALID_NAME));
  const std::wstring wfrom = longPath(from);
  const std::wstring wto = longPath(to);
  auto move = [&] {
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  };
  if (move()) return {};
  DWORD code = GetLastError();
  // A read-only file refuses to be replaced: lift the attribute for the rename, and put it back
  // when the rename fails all the same, so that the old file stays as it was.
  const DWORD attrs = GetFileAttributesW(wto.c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                        (attrs & FILE_ATTRIBUTE_READONLY) &&
                        SetFileAttributesW(wto.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (readOnly || busy(code)) {
    if (retryWhileBusy(move, wto)) return {};
    code = GetLastError();
  }
  if (readOnly) SetFileAttributesW(wto.c_str(), attrs);
  return fail(sysError("rename", both, code));
}

Status removeDir(std::string_view path) {
  if (!validPath(path)) return fail(sysError("remove", path, ERROR_INVALID_NAME));
  if (!RemoveDirectoryW(longPath(path).c_str())) return fail(lastError("remove", path));
  return {};
}

Result<std::vector<std::string>> listFiles(std::string_view dir) {
  if (!validPath(dir)) return fail(sysError("list", dir, ERROR_INVALID_NAME));
  std::wstring pattern = longPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return fail(lastError("list", dir));
  }
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(win32::narrow(entry.cFileName));
  } while (FindNextFileW(h, &entry));
  const DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return fail(sysError("list", dir, code));
  return names;
}

}  // namespace korvel::platform
