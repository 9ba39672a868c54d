#include "platform/process.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/env.h"
#include "platform/syserror.h"
#include "platform/util_win32.h"

namespace korvel::platform {
namespace {

using win32::ScopedHandle;
using win32::widen;

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\share\...": the only PATH entries that do not depend on the current
// directory or drive.
bool isAbsolute(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && isSeparator(p[2])) return true;
  return p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1]);
}

// Splits a list at ";", honouring double quotes around an entry ("C:\a;b";D:\c).
std::vector<std::wstring> splitList(std::wstring_view list) {
  std::vector<std::wstring> out;
  std::wstring cur;
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<std::wstring> pathExtensions() {
  std::vector<std::wstring> exts;
  if (auto env = getEnv("PATHEXT")) {
    for (std::wstring& e : splitList(widen(*env))) {
      if (e.empty()) continue;
      if (e[0] != L'.') e.insert(e.begin(), L'.');
      exts.push_back(lower(std::move(e)));
    }
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool isRegularFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The null device, inheritable, for a child's standard handles.
Result<ScopedHandle> openNull(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ScopedHandle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(sysError("open", "NUL", GetLastError()));
  return h;
}

// The handles a child may inherit, and none besides: with bInheritHandles alone, a child would
// also inherit every other inheritable handle of this process, our own standard output among
// them, and keep a pipe that a caller reads from open for as long as it runs.
class InheritOnly {
 public:
  InheritOnly() = default;
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  // Sets up the list for `handles` (inheritable ones; a handle named twice counts once).
  Status init(std::vector<HANDLE> handles) {
    std::sort(handles.begin(), handles.end());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail(sysError("fork/exec", "", GetLastError()));
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(sysError("fork/exec", "", GetLastError()));
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // read by CreateProcessW: must outlive the list
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return p;
  out.resize(n);
  return out;
}

// The longest working directory that a process can be started in (MAX_PATH with room for the
// trailing backslash and the NUL that the system adds), and the longest program path. Longer ones
// fail, and a longer working directory makes Wine's CreateProcessW overrun a buffer of MAX_PATH
// characters and corrupt this process's heap.
constexpr std::size_t kMaxWorkDir = MAX_PATH - 2;
constexpr std::size_t kMaxProgram = MAX_PATH - 1;

// The short (8.3) form of an existing absolute path, with the extended-length prefix when
// `prefixed`; empty when the volume gives it none.
std::wstring shortForm(const std::wstring& full, bool prefixed = false) {
  const std::wstring lp = win32::longPath(win32::narrow(full));
  DWORD n = GetShortPathNameW(lp.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetShortPathNameW(lp.c_str(), out.data(), n);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (prefixed) return out;
  if (out.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + out.substr(8);
  if (out.starts_with(LR"(\\?\)")) return out.substr(4);
  return out;
}

// The program to hand to CreateProcessW, and its name for the command line. A short form goes to
// CreateProcessW with the extended-length prefix: without it, Wine fails to start a program by its
// short name once this process has started another one ("File not found.").
struct Program {
  std::wstring app, name;
};
Program startableProgram(const std::wstring& exe) {
  if (exe.size() <= kMaxProgram) return {exe, exe};
  std::wstring app = shortForm(exe, true), name = shortForm(exe);
  if (app.empty() || name.empty()) return {exe, exe};  // a missing program fails as such
  return {app, name};
}

// `full` when it has at most `limit` characters, else its short form when that has; empty
// otherwise.
std::wstring startable(const std::wstring& full, std::size_t limit) {
  if (full.size() <= limit) return full;
  std::wstring s = shortForm(full);
  return s.size() <= limit ? s : std::wstring();
}

}  // namespace

Result<std::string> findProgram(std::string_view name) {
  auto notFound = [&] {
    return fail("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
  };
  if (name.empty() || name.find('\0') != std::string_view::npos) return notFound();
  std::wstring wname = widen(name);
  // A name with a directory part is never searched along PATH, and only an absolute one is
  // accepted: anything else would be found relative to the current directory.
  bool hasDir = wname.find_first_of(L"\\/:") != std::wstring::npos;
  if (hasDir && !isAbsolute(wname)) return notFound();

  std::vector<std::wstring> exts = pathExtensions();
  std::vector<std::wstring> candidates;
  std::wstring lname = lower(wname);
  bool hasExt = std::any_of(exts.begin(), exts.end(), [&](const std::wstring& e) {
    return lname.size() > e.size() && lname.ends_with(e);
  });
  auto addCandidates = [&](const std::wstring& base) {
    if (hasExt) {
      candidates.push_back(base);
    } else {
      for (const std::wstring& e : exts) candidates.push_back(base + e);
    }
  };
  if (hasDir) {
    addCandidates(wname);
  } else {
    auto path = getEnv("PATH");
    for (std::wstring& dir : splitList(widen(path.value_or("")))) {
      if (!isAbsolute(dir)) continue;
      if (!isSeparator(dir.back())) dir += L'\\';
      addCandidates(dir + wname);
    }
  }
  for (const std::wstring& c : candidates) {
    if (isRegularFile(c)) return win32::narrow(c);
  }
  return notFound();
}

Result<RunOutput> runCaptured(std::string_view program, const std::vector<std::string>& args) {
  auto found = findProgram(program);
  if (!found) return fail(found.error());
  const Program exe = startableProgram(widen(*found));

  auto in = openNull(GENERIC_READ);
  if (!in) return fail(in.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, &sa, 0)) return fail(sysError("pipe", "", GetLastError()));
  ScopedHandle readEnd(rawRead), writeEnd(rawWrite);
  // Only the child's end is inherited; else the pipe would never report its end.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

  // The program inherits its own two handles and nothing else of ours.
  InheritOnly inherit;
  if (Status s = inherit.init({in->get(), writeEnd.get()}); !s) return fail(s.error());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inherit.get();
  PROCESS_INFORMATION pi{};
  std::wstring cmd = win32::commandLine(exe.name, args);
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(exe.app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(sysError("fork/exec", *found, GetLastError()));
  }
  ScopedHandle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();
  in->reset();

  RunOutput out;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    out.output.append(buf, got);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  out.exitCode = code;
  return out;
}

Status startDetached(std::string_view path, std::string_view workdir) {
  if (path.find('\0') != std::string_view::npos || workdir.find('\0') != std::string_view::npos) {
    return fail(sysError("fork/exec", path, ERROR_INVALID_NAME));
  }
  // Both made absolute against our own current directory, which is where the caller's relative
  // paths point; the child's working directory must not change what "client.exe" means.
  // Paths too long to start from are given in their short forms.
  const Program exe = startableProgram(fullPath(widen(path)));
  std::wstring dir = fullPath(widen(workdir));
  if (!dir.empty()) {
    std::wstring shortDir = startable(dir, kMaxWorkDir);
    if (shortDir.empty()) {
      return fail("fork/exec " + std::string(path) + ": its folder's path has " +
                  std::to_string(dir.size()) + " characters, more than the " +
                  std::to_string(kMaxWorkDir) +
                  " that Windows starts a program in, and the drive gives it no short name; "
                  "install the game in a folder with a shorter path");
    }
    dir = shortDir;
  }
  auto in = openNull(GENERIC_READ);
  if (!in) return fail(in.error());
  auto out = openNull(GENERIC_WRITE);
  if (!out) return fail(out.error());
  auto err = openNull(GENERIC_WRITE);
  if (!err) return fail(err.error());

  // The three null-device handles are all the client inherits: our standard output, a pipe
  // perhaps, must reach its end when we do, not when the game does.
  InheritOnly inherit;
  if (Status s = inherit.init({in->get(), out->get(), err->get()}); !s) return s;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->get();
  si.StartupInfo.hStdOutput = out->get();
  si.StartupInfo.hStdError = err->get();
  si.lpAttributeList = inherit.get();
  PROCESS_INFORMATION pi{};
  std::wstring cmd = win32::commandLine(exe.name, {});
  // Its own process group and no share in our console: Ctrl-C here and the end of this program
  // leave the client alone.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(exe.app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return fail(sysError("fork/exec", path, GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string startablePath(std::string_view path, bool folder) {
  if (path.find('\0') != std::string_view::npos) return std::string(path);
  const std::wstring full = fullPath(widen(path));
  const std::wstring s = startable(full, folder ? kMaxWorkDir : kMaxProgram);
  return s.empty() || s == full ? std::string(path) : win32::narrow(s);
}

}  // namespace korvel::platform
