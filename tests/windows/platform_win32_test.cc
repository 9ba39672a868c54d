// The Windows platform layer against the real system (under Wine in CI): environment, files,
// program lookup, detached starts, system error texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/util_win32.h"
#include "test_util.h"

namespace korvel::platform {
namespace {

using win32::widen;
using wintest::ScopedEnv;
using wintest::slurp;
using wintest::TempDir;

// Returns INVALID_FILE_ATTRIBUTES for a path that does not exist, which is how the tests below
// check that something is gone.
DWORD attributes(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

// A name set in mixed case must be found in any other case, and a variable set to "" must read as
// a present empty value, not as unset.
TEST(Env, NamesMatchWithoutCaseAndEmptyIsNotUnset) {
  ScopedEnv mixed("KorvelTestAppData", "C:\\Users\\J\xc3\xb6rg");
  EXPECT_EQ(getEnv("KORVELTESTAPPDATA").value_or("-"), "C:\\Users\\J\xc3\xb6rg");
  EXPECT_EQ(getEnv("korveltestappdata").value_or("-"), "C:\\Users\\J\xc3\xb6rg");
  ScopedEnv empty("KORVEL_TEST_EMPTY", "");
  EXPECT_EQ(getEnv("KORVEL_TEST_EMPTY"), std::optional<std::string>(""));
  ScopedEnv unset("KORVEL_TEST_UNSET", std::nullopt);
  EXPECT_EQ(getEnv("KORVEL_TEST_UNSET"), std::nullopt);
  // 5000 characters: the long value must come back whole from getEnv, not cut short.
  std::string longValue(5000, 'v');
  ScopedEnv big("KORVEL_TEST_LONG", longValue);
  EXPECT_EQ(getEnv("KORVEL_TEST_LONG").value_or(""), longValue);
}

TEST(Fs, MakeDirsCreatesParentsAcceptsExistingAndRefusesAFile) {
  TempDir t;
  // Mixed '/' and '\\' separators must both work; the check below spells the same path with
  // backslashes only.
  ASSERT_TRUE(makeDirs(t / "a/b\\c"));
  EXPECT_TRUE(attributes(t / "a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY);
  // An existing directory, even with a trailing separator, counts as success.
  EXPECT_TRUE(makeDirs(t / "a\\b\\c\\"));
  ASSERT_TRUE(writeFile(t / "a\\file", "x"));
  // A regular file in the middle of the path makes the call fail, and the error names that file's
  // path, not the requested leaf.
  auto st = makeDirs(t / "a\\file\\sub");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mkdir " + (t / "a\\file"))) << st.error().text();
}

TEST(Fs, CreateNewIsExclusiveAndFilesReadBackWhatWasWritten) {
  TempDir t;
  const std::string p = t / ".update-42";
  auto f = createNew(p);
  ASSERT_TRUE(f) << f.error().text();
  // The read-back below expects "blob bytes\r\n": the text before the literal's embedded NUL, with
  // its CR LF stored as written.
  ASSERT_TRUE(f->write("blob bytes\r\n\0end"));
  // A second exclusive create of the same path must fail while the first handle is still open.
  auto again = createNew(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("open " + p + ": ")) << again.error().text();
  ASSERT_TRUE(f->close());
  EXPECT_EQ(readFile(p).value_or("-"), "blob bytes\r\n");
  EXPECT_FALSE(attributes(p) & FILE_ATTRIBUTE_READONLY);
}

TEST(Fs, OpenReadFailsOnMissingFilesAndDirectories) {
  TempDir t;
  auto missing = openRead(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + (t / "nope") + ": "));
  // Opening a directory may succeed or fail; if it succeeds, reading from it must fail.
  auto dir = openRead(t.path());
  if (dir) {
    char buf[16];
    EXPECT_FALSE(dir->read(buf)) << "a directory must not read as a file";
  }
}

TEST(Fs, WriteFileReplacesTheWholeContentAndKeepsAttributes) {
  TempDir t;
  const std::string p = t / "login.json";
  ASSERT_TRUE(writeFile(p, "a much longer first text\n"));
  // The hidden attribute set here must survive the next write, and the shorter text must leave
  // none of the longer one behind.
  SetFileAttributesW(widen(p).c_str(), FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(writeFile(p, "short\n"));
  EXPECT_EQ(slurp(p).value_or("-"), "short\n");
  EXPECT_TRUE(attributes(p) & FILE_ATTRIBUTE_HIDDEN);
}

TEST(Fs, AtomicWriteReplacesTheWholeContentOrNothing) {
  TempDir t;
  const std::string p = t / "login.json";
  ASSERT_TRUE(writeFileAtomically(p, "a much longer first text\n"));
  ASSERT_TRUE(writeFileAtomically(p, "short\n"));
  EXPECT_EQ(slurp(p).value_or("-"), "short\n");
  // Only the target is listed, so no temporary file from either atomic write is left over.
  EXPECT_EQ(listFiles(t.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"login.json"});

  // A directory with files where the file should go: everything works up to the rename.
  ASSERT_TRUE(makeDirs(t / "taken"));
  ASSERT_TRUE(writeFile(t / "taken\\inside", "x"));
  // The target is a non-empty directory, so only the final replace can fail; the temporary file
  // must be gone afterwards and the directory's content untouched.
  Status s = writeFileAtomically(t / "taken", "new");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("replace " + (t / "taken") + ": ")) << s.error().text();
  EXPECT_EQ(listFiles(t.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"login.json"});
  EXPECT_EQ(slurp(t / "taken\\inside").value_or("-"), "x");

  // With a missing parent directory the failure comes at the write step, before any replace, so
  // the error starts with "write".
  Status missing = writeFileAtomically(t / "nowhere\\login.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("write " + (t / "nowhere\\login.json") + ": "))
      << missing.error().text();
}

// A file that createNew made is live while its handle is open: removeStale leaves it at once.
TEST(Fs, RemoveStaleSparesFilesALiveWriterHolds) {
  TempDir t;
  const std::string p = t / ".update-1";
  {
    auto f = createNew(p);
    ASSERT_TRUE(f);
    // value_or(true) makes an error fail the check as well: only a plain false, with the file
    // still there, passes while the writer's handle is open.
    EXPECT_EQ(removeStale(p).value_or(true), false);
    EXPECT_NE(attributes(p), INVALID_FILE_ATTRIBUTES);
  }
  // After the scope closed the handle, p is stale too; the second file is also read-only and must
  // still be removed.
  ASSERT_TRUE(writeFile(t / ".update-2", "x"));
  SetFileAttributesW(widen(t / ".update-2").c_str(), FILE_ATTRIBUTE_READONLY);
  for (const std::string& stale : {p, t / ".update-2"}) {
    EXPECT_EQ(removeStale(stale).value_or(false), true) << stale;
    EXPECT_EQ(attributes(stale), INVALID_FILE_ATTRIBUTES) << stale;
  }
  // Removing a file that no longer exists is an error, not a false result.
  auto gone = removeStale(p);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("remove " + p + ": ")) << gone.error().text();
}

TEST(Fs, NonAsciiNamesAreStoredAsUtf16) {
  TempDir t;
  const std::string name = "J\xc3\xb6r\xc3\xb0 \xe2\x9c\x93.txt";
  ASSERT_TRUE(writeFile(t / name, "x"));
  WIN32_FIND_DATAW fd;
  // The wildcard search returns the name as the file system stored it, so it can be compared as
  // UTF-16 below.
  HANDLE h = FindFirstFileW(widen(t / "J*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(std::wstring(fd.cFileName), L"J\u00f6r\u00f0 \u2713.txt");
  EXPECT_EQ(readFile(t / name).value_or("-"), "x");
}

TEST(Fs, PathsWithANulAreRefused) {
  TempDir t;
  std::string p = t / "a";
  // The path holds an embedded NUL; checking that "a" was not created shows the name was refused,
  // not cut at the NUL.
  p += std::string("\0b", 2);
  EXPECT_FALSE(writeFile(p, "x"));
  EXPECT_FALSE(openRead(p));
  EXPECT_EQ(attributes(t / "a"), INVALID_FILE_ATTRIBUTES);
}

TEST(Fs, RemoveTakesReadOnlyFilesAndEmptyDirectoriesOnly) {
  TempDir t;
  ASSERT_TRUE(writeFile(t / "ro", "x"));
  SetFileAttributesW(widen(t / "ro").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(removePath(t / "ro"));
  EXPECT_EQ(attributes(t / "ro"), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(makeDirs(t / "empty"));
  EXPECT_TRUE(removePath(t / "empty"));
  EXPECT_EQ(attributes(t / "empty"), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(makeDirs(t / "full"));
  ASSERT_TRUE(writeFile(t / "full\\f", "x"));
  // A non-empty directory and a missing path both fail with the "remove" prefix.
  auto full = removePath(t / "full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().text().starts_with("remove " + (t / "full") + ": "));

  auto missing = removePath(t / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("remove " + (t / "nothing") + ": "));
}

TEST(Fs, RenameReplacesAnExistingFile) {
  TempDir t;
  ASSERT_TRUE(writeFile(t / "new", "new content"));
  ASSERT_TRUE(writeFile(t / "old", "old"));
  ASSERT_TRUE(renameReplace(t / "new", t / "old"));
  EXPECT_EQ(slurp(t / "old").value_or("-"), "new content");
  EXPECT_EQ(attributes(t / "new"), INVALID_FILE_ATTRIBUTES);
  // The source is gone after the first rename; the error names both paths, separated by a space.
  auto gone = renameReplace(t / "new", t / "old");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("rename " + (t / "new") + " " + (t / "old") + ": "))
      << gone.error().text();
}

TEST(SysError, MessagesCarryContextAndNoLineEnd) {
  Error e = sysError("open", "C:\\x", ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(e.text().starts_with("open C:\\x: ")) << e.text();
  EXPECT_GT(e.text().size(), std::string("open C:\\x: ").size());
  // The system message must be present after the colon but carry no trailing line end.
  EXPECT_EQ(e.text().find_first_of("\r\n"), std::string::npos);
  // With an empty path only the operation stands before the colon.
  EXPECT_TRUE(sysError("pipe", "", 5).text().starts_with("pipe: "));
}

// Program lookup: PATH's absolute entries in order, PATHEXT's extensions in order, never the
// current directory (neither implicitly nor through a relative PATH entry).
TEST(Process, LookupFollowsPathAndPathextNeverTheCurrentDirectory) {
  TempDir t;
  ASSERT_TRUE(makeDirs(t / "cwd"));
  ASSERT_TRUE(makeDirs(t / "bin;x"));
  ASSERT_TRUE(makeDirs(t / "other"));
  // The current directory holds tool.exe so that any lookup through it would be noticed; "bin;x"
  // needs quoting in PATH, and dironly.exe is a directory.
  ASSERT_TRUE(writeFile(t / "cwd\\tool.exe", "x"));
  ASSERT_TRUE(writeFile(t / "bin;x\\tool.cmd", "x"));
  ASSERT_TRUE(writeFile(t / "bin;x\\tool.exe", "x"));
  ASSERT_TRUE(writeFile(t / "other\\tool.exe", "x"));
  ASSERT_TRUE(makeDirs(t / "other\\dironly.exe"));

  wchar_t oldCwd[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, oldCwd);
  SetCurrentDirectoryW(widen(t / "cwd").c_str());
  {
    // "." and "cwd" are relative entries and must be skipped, so tool resolves to the absolute
    // "other" entry.
    ScopedEnv path("PATH", ".;cwd;" + (t / "other"));
    ScopedEnv ext("PATHEXT", ".COM;.EXE");
    EXPECT_EQ(findProgram("tool").value_or("-"), t / "other\\tool.exe");
    EXPECT_EQ(findProgram("tool.exe").value_or("-"), t / "other\\tool.exe");
    EXPECT_FALSE(findProgram("dironly"));
    // A name with a separator is not resolved against the current directory either, although
    // tool.exe is there.
    EXPECT_FALSE(findProgram(".\\tool"));
  }
  {
    // The quoted entry keeps its ';' as part of the directory, and PATHEXT order makes tool.cmd
    // win over tool.exe in the same directory.
    ScopedEnv path("PATH", "\"" + (t / "bin;x") + "\";" + (t / "other"));
    ScopedEnv ext("PATHEXT", ".CMD;.EXE");
    EXPECT_EQ(findProgram("tool").value_or("-"), t / "bin;x\\tool.cmd");
  }
  {
    ScopedEnv path("PATH", "cwd");
    auto none = findProgram("tool");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "exec: \"tool\": executable file not found in %PATH%");
  }
  SetCurrentDirectoryW(oldCwd);
}

// PATHEXT as Windows reads it: extensions match without regard to letter case, and an entry
// without its leading dot stands for the extension with one.
TEST(Process, PathextEntriesWithoutDotOrInAnyCase) {
  TempDir t;
  ASSERT_TRUE(makeDirs(t / "bin"));
  ASSERT_TRUE(writeFile(t / "bin\\powershell.exe", "x"));
  ScopedEnv path("PATH", t / "bin");
  // Every spelling, even ";;" with only empty entries, must find powershell.exe, and an explicit
  // ".EXE" in another case must match too.
  for (const char* pathext : {".COM;.EXE", "exe", "com;EXE", ";;", ".BAT;.Exe"}) {
    ScopedEnv ext("PATHEXT", pathext);
    EXPECT_TRUE(findProgram("powershell")) << pathext;
    EXPECT_TRUE(findProgram("powershell.EXE")) << pathext;
  }
  ScopedEnv bat("PATHEXT", ".BAT");
  EXPECT_FALSE(findProgram("powershell"));
}

// A started client inherits the three null-device handles and nothing else of ours: a pipe that
// we write to (our standard output, read by a script) reaches its end without waiting for it.
TEST(Process, DetachedClientHoldsNoneOfOurHandles) {
  TempDir t;
  ASSERT_TRUE(CopyFileW(widen(wintest::programDir() + "\\standin.exe").c_str(),
                        widen(t / "client.exe").c_str(), FALSE));
  // The pipe is created inheritable, so a start that passes on all inheritable handles would hand
  // it to the client.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&rawRead, &rawWrite, &sa, 0));
  win32::ScopedHandle readEnd(rawRead), writeEnd(rawWrite);
  ScopedEnv hold("KORVEL_STANDIN_HOLD", t / "release");

  auto st = startDetached(t / "client.exe", t.path());
  ASSERT_TRUE(st) << st.error().text();
  // Closing our only write end leaves a copy held by the client as the one thing that keeps the
  // pipe open.
  writeEnd.reset();
  std::optional<std::string> report;
  // 600 tries of 50 ms give up after about 30 s; "stderr" is the last line of started.txt, so its
  // presence means the file was read whole.
  for (int i = 0; i < 600 && !report; ++i) {  // wait for the client, not for a time
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report = slurp(t / "started.txt");
    if (report && report->find("stderr") == std::string::npos) report.reset();
  }
  // The client has started and now waits for the release file: our write end is closed, so the
  // pipe has ended unless the client holds a copy of it.
  DWORD avail = 0;
  // PeekNamedPipe fails with ERROR_BROKEN_PIPE only once every write end is closed.
  const bool ended = !PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr) &&
                     GetLastError() == ERROR_BROKEN_PIPE;
  // The release file is written before the assertions, so a failing assertion does not leave the
  // client waiting out its two-minute hold.
  ASSERT_TRUE(writeFile(t / "release", ""));
  ASSERT_TRUE(report) << "the client never started";
  EXPECT_EQ(*report, t.path() + "\nstdin nul\nstdout nul\nstderr nul\n");
  EXPECT_TRUE(ended) << "the client holds our pipe";
  // The client's program file can be removed once the client has seen the release file and ended.
  for (int i = 0; i < 600 && !DeleteFileW(widen(t / "client.exe").c_str()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(Process, StartDetachedRunsInItsDirectoryWithNullStdio) {
  TempDir t;
  // A space and an apostrophe in the directory name test quoting of the program path and working
  // directory.
  ASSERT_TRUE(makeDirs(t / "Player's Games"));
  ASSERT_TRUE(CopyFileW(widen(wintest::programDir() + "\\standin.exe").c_str(),
                        widen(t / "Player's Games\\client.exe").c_str(), FALSE));
  wchar_t oldCwd[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, oldCwd);
  SetCurrentDirectoryW(widen(t.path()).c_str());
  // Relative paths mean the same for the client as for us.
  auto st = startDetached("Player's Games\\client.exe", "Player's Games");
  // The error names the program path exactly as given, after "fork/exec".
  auto missing = startDetached("Player's Games\\nothing.exe", "Player's Games");
  // The old directory is restored before any assertion can end the test.
  SetCurrentDirectoryW(oldCwd);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("fork/exec Player's Games\\nothing.exe: "))
      << missing.error().text();

  std::optional<std::string> report;
  for (int i = 0; i < 600 && !report; ++i) {  // wait for the client, not for a time
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    report = slurp(t / "Player's Games\\started.txt");
    if (report && report->find("stderr") == std::string::npos) report.reset();
  }
  ASSERT_TRUE(report) << "the client never started";
  // The client reports the absolute form of the relative working directory.
  EXPECT_EQ(*report, (t / "Player's Games") + "\nstdin nul\nstdout nul\nstderr nul\n");
}

TEST(Console, EchoOffIsHarmlessWithoutAConsole) {
  if (stdinIsTerminal()) GTEST_SKIP() << "needs standard input that is not a console";
  // Without a console EchoOff must construct and destroy without failing, and an empty write must
  // go through.
  EchoOff off;
  writeStdout("");
}

}  // namespace
}  // namespace korvel::platform
