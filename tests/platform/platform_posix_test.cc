// The POSIX stand-in platform layer: the rules the Windows program relies on, emulated here.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "small_disk.h"
#include "temp_dir.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// A temporary directory of the shared kind, made under umask 022 (the modes below assume it),
// with its paths also in the program's own (Windows) form.
class TempDir {
 public:
  // The comma expression runs umask(022) before testing::TempDir creates the directory. umask is
  // process-wide, so it stays set for the rest of the test run.
  TempDir() : dir_((::umask(022), "korvel-platform")) {}
  fs::path path() const { return dir_.path(); }
  // Appends rel under the directory with '/', then turns every '/' into a backslash. For example,
  // directory /tmp/k with rel "a\\b" gives \tmp\k\a\b.
  std::string win(std::string_view rel = "") const {
    std::string p = dir_.path();
    if (!rel.empty()) p += "/" + std::string(rel);
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }

 private:
  testing::TempDir dir_;
};

// The ofstream temporary flushes and closes at the end of its statement, before the file is made
// 0700, which makes it executable by its owner.
void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Keeps the permission and special bits and masks off the file type; a 0755 directory gives 0755.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets a variable for the object's lifetime, then restores the old value or removes the variable
// if there was none. name_ keeps the pointer it was given, so that string must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Lookup ignores case, but an exact-case name wins: once both spellings are set, each finds its
// own value. A prefix does not match, and an empty value is present as "".
TEST(Env, NamesMatchWithoutCaseExactFirst) {
  ScopedEnv a("KorvelTestAppData", "mixed");
  EXPECT_EQ(getEnv("KORVELTESTAPPDATA").value_or("-"), "mixed");
  EXPECT_EQ(getEnv("korveltestappdata").value_or("-"), "mixed");
  ScopedEnv b("KORVELTESTAPPDATA", "upper");
  EXPECT_EQ(getEnv("KORVELTESTAPPDATA").value_or("-"), "upper");
  EXPECT_EQ(getEnv("KorvelTestAppData").value_or("-"), "mixed");
  EXPECT_FALSE(getEnv("KorvelTestAppDat").has_value());
  ScopedEnv empty("KORVEL_TEST_EMPTY", "");
  EXPECT_EQ(getEnv("korvel_test_empty").value_or("-"), "");
}

TEST(Fs, MakeDirsWithBackslashPaths) {
  TempDir t;
  // Backslash paths create the whole chain; the middle directory is 0755, that is 0777 less the
  // umask 022.
  ASSERT_TRUE(makeDirs(t.win("a\\b\\c")));
  EXPECT_TRUE(fs::is_directory(t.path() / "a/b/c"));
  EXPECT_EQ(modeOf(t.path() / "a/b"), 0755u);
  EXPECT_TRUE(makeDirs(t.win("a\\b\\c")));  // existing is fine
  std::ofstream(t.path() / "file") << "x";
  // A regular file in the middle of the path makes the call fail, with "mkdir " in the message.
  Status s = makeDirs(t.win("file\\sub"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("mkdir "), std::string::npos) << s.error().text();
}

TEST(Fs, CreateNewIsExclusiveAndStartable) {
  TempDir t;
  const std::string name = t.win(".update-42");
  Result<File> f = createNew(name);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write("payload"));
  ASSERT_TRUE(f->close());
  // The mode 0700 makes the file runnable by its owner only; a second createNew on the same name
  // fails because creation is exclusive.
  EXPECT_EQ(modeOf(t.path() / ".update-42"), 0700u);
  EXPECT_FALSE(createNew(name));
  EXPECT_EQ(readFile(name).value(), "payload");
}

TEST(Fs, WriteFileCreatesPrivateAndKeepsExistingMode) {
  TempDir t;
  const std::string p = t.win("login.json");
  ASSERT_TRUE(writeFile(p, "a long first text"));
  // A new file is 0600 whatever the umask. A rewrite keeps the 0640 set by hand, and "short" after
  // a longer text shows the old tail is gone.
  EXPECT_EQ(modeOf(t.path() / "login.json"), 0600u);
  fs::permissions(t.path() / "login.json", fs::perms(0640));
  ASSERT_TRUE(writeFile(p, "short"));
  EXPECT_EQ(readFile(p).value(), "short");
  EXPECT_EQ(modeOf(t.path() / "login.json"), 0640u);
  Status s = writeFile(t.win("missing\\x"), "y");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("missing"), std::string::npos);
}

// Every name in a folder, directories included.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(Fs, AtomicWriteReplacesWholeKeepsModeAndLeavesNothingBeside) {
  TempDir t;
  const std::string p = t.win("login.json");
  ASSERT_TRUE(writeFileAtomically(p, "a long first text\n"));
  EXPECT_EQ(modeOf(t.path() / "login.json"), 0600u);
  fs::permissions(t.path() / "login.json", fs::perms(0640));
  ASSERT_TRUE(writeFileAtomically(p, "short"));
  EXPECT_EQ(readFile(p).value(), "short");
  EXPECT_EQ(modeOf(t.path() / "login.json"), 0640u);
  // Only login.json is listed, so the atomic write left no temporary file beside it.
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"login.json"});
}

TEST(Fs, AtomicWriteFailureKeepsTheOldFileAndNamesIt) {
  TempDir t;
  // A directory where the file should go: everything works up to the rename.
  fs::create_directories(t.path() / "taken/inside");
  Status s = writeFileAtomically(t.win("taken"), "new");
  ASSERT_FALSE(s);
  // A rename onto a non-empty directory fails with EISDIR; the directory and its contents are left
  // alone, and no temporary file remains.
  EXPECT_EQ(s.error().text(), "replace " + t.win("taken") + ": " + std::strerror(EISDIR));
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"taken"});
  EXPECT_TRUE(fs::exists(t.path() / "taken/inside"));

  // A missing parent folder fails earlier, at the write, with ENOENT.
  Status missing = writeFileAtomically(t.win("nowhere\\login.json"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "write " + t.win("nowhere\\login.json") + ": " + std::strerror(ENOENT));
}

// A disk that fills up at the write: the old file whole, or none where there was none; nothing
// else left behind.
TEST(Fs, AtomicWriteOnAFullDisk) {
  TempDir t;
  const fs::path mnt = t.path() / "small";
  korvel::testing::SmallDisk disk(mnt, "64k");
  // The test needs a 64 KiB filesystem mounted at mnt; it is skipped when the mount cannot be
  // made.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string old = t.win("small\\old.json"), fresh = t.win("small\\new.json");
  ASSERT_TRUE(writeFileAtomically(old, "{\"old\": true}\n"));
  const std::string big(256 * 1024, 'z');
  // 256 KiB cannot fit, so both replacing old.json and creating new.json must fail at the write
  // with ENOSPC.
  for (const std::string& p : {old, fresh}) {
    Status s = writeFileAtomically(p, big);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().text(), "write " + p + ": " + std::strerror(ENOSPC));
  }
  EXPECT_EQ(readFile(old).value_or("-"), "{\"old\": true}\n");
  EXPECT_EQ(namesIn(mnt), std::set<std::string>{"old.json"});
}

// A file that createNew made is live while its writer holds it, in this process or another one,
// and stale once the writer is gone, however it ended.
TEST(Fs, RemoveStaleSparesFilesALiveWriterHolds) {
  TempDir t;
  const std::string mine = t.win(".update-1");
  {
    Result<File> f = createNew(mine);
    ASSERT_TRUE(f);
    // value_or(true) means an error also fails this check: the file is live while this process's
    // handle is open. The handle closes at the end of the block, and the file then counts as
    // stale.
    EXPECT_EQ(removeStale(mine).value_or(true), false);
    EXPECT_TRUE(fs::exists(t.path() / ".update-1"));
  }
  EXPECT_EQ(removeStale(mine).value_or(false), true);
  EXPECT_FALSE(fs::exists(t.path() / ".update-1"));

  const std::string theirs = t.win(".update-2");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child creates the file and reports on the pipe; the parent waits for 'y' so removeStale
  // runs only once the file exists and is held.
  const pid_t child = ::fork();
  if (child == 0) {
    Result<File> f = createNew(theirs);
    const char c = f ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(removeStale(theirs).value_or(true), false);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(removeStale(theirs).value_or(false), true);
  EXPECT_FALSE(fs::exists(t.path() / ".update-2"));

  Result<bool> gone = removeStale(theirs);
  ASSERT_FALSE(gone);
  // Once the file is gone, removeStale reports an error rather than false.
  EXPECT_EQ(gone.error().text(), "remove " + theirs + ": " + std::strerror(ENOENT));
}

TEST(Fs, TempFileGoesAwayUnlessRenamedIntoPlace) {
  TempDir t;
  std::set<std::string> avoided;
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(t.path())) out.insert(e.path().filename());
    return out;
  };
  {
    // The predicate returns true to skip a candidate path; it refuses the first three it is
    // offered, so the file gets a fourth, different name.
    Result<TempFile> a = TempFile::create(t.win(), ".stage-", [&](std::string_view path) {
      return avoided.size() < 3 && avoided.insert(std::string(path)).second;  // the first three
    });
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(avoided.size(), 3u);
    EXPECT_FALSE(avoided.contains(a->path()));
    EXPECT_TRUE(a->name().starts_with(".stage-"));
    EXPECT_EQ(t.win(a->name()), a->path());
    ASSERT_TRUE(a->file().write("kept"));
    // At the end of the block the second temp file is removed because it was never renamed, and
    // the moved one has already become "target".
    TempFile moved = std::move(*a);  // the moved-from one removes nothing when it goes
    a = TempFile::create(t.win(), ".stage-");
    ASSERT_TRUE(a);
    EXPECT_EQ(names().size(), 2u);
    ASSERT_TRUE(moved.renameTo(t.win("target")));
  }
  EXPECT_EQ(names(), std::set<std::string>{"target"});
  EXPECT_EQ(readFile(t.win("target")).value(), "kept");

  Result<TempFile> nowhere = TempFile::create(t.win("missing"), ".stage-");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().text().find(t.win("missing\\.stage-")), std::string::npos)
      << nowhere.error().text();  // a missing folder fails at once, naming the file
}

// renameReplace overwrites an existing target; removePath removes an empty directory but not a
// full one, removes read-only files, and fails on a missing path.
TEST(Fs, RemoveAndRename) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.win("a"), "A"));
  ASSERT_TRUE(writeFile(t.win("b"), "B"));
  ASSERT_TRUE(renameReplace(t.win("a"), t.win("b")));
  EXPECT_EQ(readFile(t.win("b")).value(), "A");
  EXPECT_FALSE(fs::exists(t.path() / "a"));

  fs::create_directory(t.path() / "empty");
  fs::create_directories(t.path() / "full/x");
  EXPECT_TRUE(removePath(t.win("empty")));
  EXPECT_FALSE(removePath(t.win("full")));
  fs::permissions(t.path() / "b", fs::perms::owner_read);
  EXPECT_TRUE(removePath(t.win("b")));  // read-only files go too
  EXPECT_FALSE(removePath(t.win("gone")));
  EXPECT_FALSE(renameReplace(t.win("gone"), t.win("x")));

  // Opening a directory may succeed, but reading from it must fail.
  Result<File> dir = openRead(t.win("full"));
  if (dir) {
    char buf[8];
    EXPECT_FALSE(dir->read(buf));
  }
}

TEST(Process, LookupFollowsPathAndPathextNeverTheCurrentDirectory) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  fs::create_directories(t.path() / "cwd");
  writeScript(t.path() / "bin/tool.exe", "exit 0\n");
  writeScript(t.path() / "cwd/tool.exe", "exit 0\n");
  std::ofstream(t.path() / "bin/plain.exe") << "not executable";
  writeScript(t.path() / "bin/script.sh", "exit 0\n");

  const fs::path old = fs::current_path();
  fs::current_path(t.path() / "cwd");
  {
    // Empty and "." entries name the current directory, which holds its own tool.exe, yet the copy
    // in bin is found; with PATH ".:cwd" alone nothing is found. A file that is not executable is
    // not found either. Once PATHEXT lists only .SH, tool.exe no longer matches.
    ScopedEnv path("PATH", ":.:cwd:" + (t.path() / "bin").string());
    ScopedEnv ext("PATHEXT", "");
    EXPECT_EQ(findProgram("tool").value_or(""), (t.path() / "bin/tool.exe").string());
    EXPECT_EQ(findProgram("tool.exe").value_or(""), (t.path() / "bin/tool.exe").string());
    EXPECT_EQ(findProgram("plain").error().text(),
              "exec: \"plain\": executable file not found in %PATH%");
    EXPECT_FALSE(findProgram("script"));
    ScopedEnv sh("PATHEXT", ".SH;.sh");
    EXPECT_EQ(findProgram("script").value_or(""), (t.path() / "bin/script.sh").string());
    EXPECT_FALSE(findProgram("tool"));
  }
  {
    ScopedEnv path("PATH", ".:cwd");
    EXPECT_FALSE(findProgram("tool"));
  }
  fs::current_path(old);
}

TEST(Process, PathextMatchesAsWindowsDoes) {
  // Extensions match without regard to letter case, and an entry without its dot is completed.
  TempDir t;
  fs::create_directories(t.path() / "bin");
  writeScript(t.path() / "bin/powershell.exe", "exit 0\n");
  writeScript(t.path() / "bin/Upper.EXE", "exit 0\n");
  const std::string ps = (t.path() / "bin/powershell.exe").string();
  ScopedEnv path("PATH", (t.path() / "bin").string());
  // Each pair is a PATHEXT value and a name that must resolve to powershell.exe: entries without a
  // dot, mixed case, only empty entries, and a name whose extension differs in case from the
  // file's.
  const std::pair<const char*, const char*> cases[] = {
      {".COM;.EXE", "powershell"}, {"exe", "powershell"},           {"com;EXE", "powershell"},
      {";;", "powershell"},        {".BAT;.Exe", "powershell.EXE"},
  };
  for (auto [pathext, name] : cases) {
    ScopedEnv ext("PATHEXT", pathext);
    EXPECT_EQ(findProgram(name).value_or("(not found)"), ps) << pathext << " " << name;
  }
  ScopedEnv ext("PATHEXT", ".com;.exe");
  // The file name's case does not matter either: "upper" finds Upper.EXE.
  EXPECT_EQ(findProgram("upper").value_or(""), (t.path() / "bin/Upper.EXE").string());
  ScopedEnv bat("PATHEXT", ".BAT");
  EXPECT_FALSE(findProgram("powershell"));
}

TEST(Process, RunCapturedMergesOutputInOrder) {
  TempDir t;
  writeScript(t.path() / "talk.exe",
              "echo \"out $1\"; echo \"err $2\" >&2; echo more; read x && echo \"got $x\"; "
              "printf '%s' \"$3\" > \"$4\"; exit 3\n");
  ScopedEnv path("PATH", t.path().string());
  const std::string multi = "line one\nline \"two\" $HOME";
  // The script writes to stdout and stderr, and both come back in one stream in the order written.
  // stdin is empty, so the read fails and "got" never prints. The third argument, with its
  // newline, quotes and $HOME, reaches the file unchanged.
  Result<RunOutput> r = runCaptured("talk", {"a b", "c", multi, (t.path() / "arg").string()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 3u);
  EXPECT_EQ(r->output, "out a b\nerr c\nmore\n");  // stdin is empty
  std::ifstream in(t.path() / "arg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), multi);

  Result<RunOutput> missing = runCaptured("nothere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"nothere\": executable file not found in %PATH%");
}

TEST(Process, StartDetachedRunsInItsDirectoryWithNullStdio) {
  TempDir t;
  fs::create_directories(t.path() / "game");
  // The script writes to a .tmp file and renames it, so the loop below never reads a half-written
  // marker; the loop waits at most 500 × 10 ms = 5 s.
  writeScript(t.path() / "game/client.exe",
              "{ pwd; readlink /proc/self/fd/0; readlink /proc/self/fd/2; } > started.txt.tmp; "
              "mv started.txt.tmp started.txt\n");
  const fs::path old = fs::current_path();
  fs::current_path(t.path());
  // The program path is resolved against the current directory, but the child runs in game with
  // stdin and stderr on /dev/null.
  ASSERT_TRUE(startDetached("game\\client.exe", "game"));  // relative to our own directory
  Status missing = startDetached("game\\nope.exe", "game");
  fs::current_path(old);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nope.exe"), std::string::npos) << missing.error().text();

  const fs::path marker = t.path() / "game/started.txt";
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(marker);
  std::string cwd, in0, err2;
  std::getline(in, cwd), std::getline(in, in0), std::getline(in, err2);
  EXPECT_EQ(fs::path(cwd), fs::canonical(t.path() / "game"));
  EXPECT_EQ(in0, "/dev/null");
  EXPECT_EQ(err2, "/dev/null");
}

TEST(Console, OutputNobodyReadsIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  // Writing to a pipe whose read end is closed raises SIGPIPE, which ends the process by default;
  // the test passes only if the process survives. stdout is restored afterwards.
  writeStdout("into a pipe without a reader\n");  // must not end the process
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  SUCCEED();
}

TEST(Console, EchoOffIsHarmlessWithoutATerminal) {
  // This check means something only when stdin is not a terminal, so it is skipped otherwise.
  if (stdinIsTerminal()) GTEST_SKIP() << "needs stdin that is not a terminal";
  EchoOff quiet;  // must not touch anything
  SUCCEED();
}

}  // namespace
}  // namespace korvel::platform
