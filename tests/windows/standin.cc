// Stand-in for the programs outside this system, in three roles:
//  * with arguments: writes each argument, as UTF-8 and followed by a NUL byte, to standard output;
//    "--mixed N" instead writes "out1\n" to stdout, "err1\n" to stderr, "out2\n" to stdout and
//    ends with status N; "--handle N" writes "held\n" when N is a handle to a signalled object
//    in this process (an event inherited from the caller), "free\n" otherwise; "--handles"
//    writes the handle report below to standard output;
//  * without arguments (a started game client): writes "started.txt" into its working directory,
//    holding that directory and whether each standard handle is the null device; with
//    KORVEL_STANDIN_HANDLES set, first writes the handle report into the file it names; with
//    KORVEL_STANDIN_HOLD set, then keeps running until the file it names exists (at most 2 min);
//  * as PowerShell: with KORVEL_STANDIN_LOG set, also writes the arguments there (NUL after
//    each); with KORVEL_STANDIN_EXIT set, writes "stand-in failed\n" to stderr and ends with it.
// With KORVEL_TEST_RECORD set it instead keeps the records the installer's end-to-end tests read
// from their POSIX stand-ins (tests/installer/setup_fixture.cc), in that directory:
//  * named powershell.exe: ps.argc, ps.arg1..., ps.stdin; writes PS_OUT to stdout and PS_ERR to
//    stderr and ends with status PS_EXIT;
//  * under any other name (the game client): client.txt, one a line: its working directory, each
//    standard handle ("/dev/null" for the null device, "other" else) and its argument count.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(DWORD which, const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

bool isNul(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         !GetConsoleMode(h, &which);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::wstring wenv(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

void writeTo(const std::wstring& path, const std::string& data) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  CloseHandle(f);
}

int recordPowerShell(const std::wstring& dir, int argc, wchar_t** argv) {
  writeTo(dir + L"\\ps.argc", std::to_string(argc - 1));
  for (int i = 1; i < argc; ++i) writeTo(dir + L"\\ps.arg" + std::to_wstring(i), utf8(argv[i]));
  std::string in;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    in.append(buf, n);
  }
  writeTo(dir + L"\\ps.stdin", in);
  put(STD_OUTPUT_HANDLE, utf8(wenv(L"PS_OUT").c_str()));
  put(STD_ERROR_HANDLE, utf8(wenv(L"PS_ERR").c_str()));
  return std::atoi(env("PS_EXIT").c_str());
}

int recordClient(const std::wstring& dir, int argc) {
  wchar_t cwd[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, cwd);
  std::string text = utf8(cwd) + "\n";
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    text += std::string(isNul(which) ? "/dev/null" : "other") + "\n";
  }
  text += std::to_string(argc - 1) + "\n";
  // Whole or not at all: the test polls for the file.
  writeTo(dir + L"\\client.tmp", text);
  MoveFileExW((dir + L"\\client.tmp").c_str(), (dir + L"\\client.txt").c_str(),
              MOVEFILE_REPLACE_EXISTING);
  return 0;
}

// Every handle this process holds, one a line: its value, its kind ("disk", "char", "pipe" (a
// socket too), "other" for objects that are no file, such as events) and, for a file on disk, its
// path. Handle values are multiples of 4; the system gives a new process few, so the low range
// holds them all.
std::string handleReport() {
  std::string report;
  for (std::uintptr_t v = 4; v < 0x10000; v += 4) {
    auto h = reinterpret_cast<HANDLE>(v);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags)) continue;
    std::string line = std::to_string(v) + " ";
    switch (GetFileType(h)) {
      case FILE_TYPE_DISK: {
        line += "disk";
        wchar_t path[MAX_PATH * 4];
        DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
        if (n > 0 && n < MAX_PATH * 4) line.append(" ").append(utf8(std::wstring(path, n).c_str()));
        break;
      }
      case FILE_TYPE_CHAR: line += "char"; break;
      case FILE_TYPE_PIPE: line += "pipe"; break;
      default: line += "other"; break;
    }
    report += line + "\n";
  }
  return report;
}

bool namedPowerShell() {
  wchar_t self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring name(self, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  return CompareStringOrdinal(name.c_str(), -1, L"powershell.exe", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (std::wstring dir = wenv(L"KORVEL_TEST_RECORD"); !dir.empty()) {
    return namedPowerShell() ? recordPowerShell(dir, argc, argv) : recordClient(dir, argc);
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--mixed") {
    put(STD_OUTPUT_HANDLE, "out1\n");
    put(STD_ERROR_HANDLE, "err1\n");
    put(STD_OUTPUT_HANDLE, "out2\n");
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--handle") {
    auto h =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    put(STD_OUTPUT_HANDLE, WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "held\n" : "free\n");
    return 0;
  }
  if (argc == 2 && std::wstring(argv[1]) == L"--handles") {
    put(STD_OUTPUT_HANDLE, handleReport());
    return 0;
  }
  if (argc == 1) {
    if (std::wstring to = wenv(L"KORVEL_STANDIN_HANDLES"); !to.empty()) {
      writeTo(to + L".tmp", handleReport());
      MoveFileExW((to + L".tmp").c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    wchar_t cwd[MAX_PATH * 2];
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    std::string text = utf8(cwd) + "\n";
    text += std::string("stdin ") + (isNul(STD_INPUT_HANDLE) ? "nul" : "other") + "\n";
    text += std::string("stdout ") + (isNul(STD_OUTPUT_HANDLE) ? "nul" : "other") + "\n";
    text += std::string("stderr ") + (isNul(STD_ERROR_HANDLE) ? "nul" : "other") + "\n";
    HANDLE f = CreateFileW(L"started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
    if (std::string hold = env("KORVEL_STANDIN_HOLD"); !hold.empty()) {
      for (int i = 0; i < 2400 && GetFileAttributesA(hold.c_str()) == INVALID_FILE_ATTRIBUTES;
           ++i) {
        Sleep(50);
      }
    }
    return 0;
  }
  std::string all;
  for (int i = 1; i < argc; ++i) all += utf8(argv[i]) + '\0';
  if (std::string log = env("KORVEL_STANDIN_LOG"); !log.empty()) {
    HANDLE f = CreateFileA(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(f, all.data(), static_cast<DWORD>(all.size()), &n, nullptr);
    CloseHandle(f);
    if (std::string code = env("KORVEL_STANDIN_EXIT"); !code.empty()) {
      put(STD_ERROR_HANDLE, "  stand-in failed\n");
      return std::atoi(code.c_str());
    }
    return 0;
  }
  put(STD_OUTPUT_HANDLE, all);
  return 0;
}
