// Starts a program under Wine with exactly the environment a test asks for. Wine gives programs
// started from Linux its own LOCALAPPDATA, APPDATA, USERPROFILE and PATH, whatever the Unix
// environment says; this launcher runs inside Wine and so can set them.
//
//   wine launcher.exe REQUEST_FILE
//
// REQUEST_FILE (UTF-8) holds NUL-terminated fields: the command line (quoted by the Windows rules;
// its first word names the program), the working directory (empty: the launcher's own), then any
// number of changes to the launcher's environment, "+NAME=VALUE" to set and "-NAME" to remove
// (names match without regard to letter case, as Windows does). The program gets the launcher's
// standard handles and no other handle; the launcher waits for it and ends with its exit code.
// Failures of the launcher itself end it with status 125, after a line on standard error.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::string line = "launcher: " + what + " (error " + std::to_string(GetLastError()) + ")\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), DWORD(line.size()), &n, nullptr);
  ExitProcess(125);
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::vector<std::string> readFields(const wchar_t* path) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) die("cannot open the request file");
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(f);
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (std::size_t at; (at = data.find('\0', from)) != std::string::npos; from = at + 1) {
    fields.push_back(data.substr(from, at - from));
  }
  if (fields.size() < 2) die("request file without command line and directory");
  return fields;
}

bool sameName(const std::wstring& entry, const std::wstring& name) {
  // Entries like "=C:=C:\\" keep their leading '='; the name ends at the next one.
  std::size_t eq = entry.find(L'=', 1);
  if (eq == std::wstring::npos || eq != name.size()) return false;
  return CompareStringOrdinal(entry.data(), int(eq), name.data(), int(name.size()), TRUE) ==
         CSTR_EQUAL;
}

// The launcher's own environment with the changes applied, as a CreateProcess block.
std::wstring environmentBlock(const std::vector<std::string>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* e = own; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
  FreeEnvironmentStringsW(own);
  for (const std::string& change : changes) {
    std::wstring text = wide(change.substr(1));
    std::wstring name = text.substr(0, text.find(L'=', change[0] == '+' ? 1 : 0));
    std::erase_if(entries, [&](const std::wstring& e) { return sameName(e, name); });
    if (change[0] == '+') entries.push_back(text);
  }
  std::wstring block;
  for (const std::wstring& e : entries) block += e + L'\0';
  return block + L'\0';
}

// The handle, inheritable, or null when there is none.
HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) die("usage: launcher.exe REQUEST_FILE");
  std::vector<std::string> fields = readFields(argv[1]);
  std::wstring command = wide(fields[0]);
  std::wstring cwd = wide(fields[1]);
  std::wstring env = environmentBlock({fields.begin() + 2, fields.end()});

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    die("cannot start the program");
  }
  CloseHandle(pi.hThread);
  // Our copies of the standard handles stay open until we end, like a shell's.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ExitProcess(code);  // the whole 32-bit code, also for a program ended by an exception
}
