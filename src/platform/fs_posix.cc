#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs.h"
#include "platform/posix_path.h"
#include "platform/random.h"
#include "platform/syserror.h"
#include "platform/temp_file.h"

namespace korvel::platform {
namespace {

std::string display(std::string_view native) {
  std::string out(native);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

Status closeFd(int fd, std::string_view path) {
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Marks a file that was just created as live: an exclusive advisory lock on it, held for as long
// as fd stays open. A sweep (removeStale) may have taken the name away between the creation and the
// lock; then the file is gone from the folder and false tells the caller to make it again.
Result<bool> markLive(int fd, std::string_view path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(sysError("lock", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  return st.st_nlink > 0;
}

// Creates path new, exclusively, with the given mode, and marks it live. openErr, when given, tells
// why the creation itself failed (EEXIST: the name is taken), 0 when it did not.
Result<int> createLive(std::string_view path, mode_t mode, int* openErr = nullptr) {
  const std::string native = nativePath(path);
  if (openErr != nullptr) *openErr = 0;
  for (;;) {
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      const int err = errno;
      if (openErr != nullptr) *openErr = err;
      return fail(sysError("open", path, err));
    }
    Result<bool> live = markLive(fd, path);
    if (live && *live) return fd;
    ::close(fd);
    if (!live) {
      (void)::unlink(native.c_str());
      return fail(live.error());
    }
  }
}

Status makeDirsNative(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", display(p), ENOTDIR));
  }
  std::size_t end = p.find_last_not_of('/');
  if (end != std::string::npos) {
    const std::size_t slash = p.find_last_of('/', end);
    if (slash != std::string::npos) {
      const std::size_t parentEnd = p.find_last_not_of('/', slash);
      if (parentEnd != std::string::npos) {
        if (Status s = makeDirsNative(p.substr(0, parentEnd + 1)); !s) return s;
      }
    }
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", display(p), err));
  }
  return {};
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool File::isOpen() const { return handle_ >= 0; }

Result<std::size_t> File::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Status File::write(std::string_view data) {
  return writeAll(static_cast<int>(handle_), data, path_);
}

Status File::close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  return closeFd(fd, path_);
}

Result<File> openRead(std::string_view path) {
  const int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return File(fd, std::string(path));
}

Result<File> createNew(std::string_view path) {
  Result<int> fd = createLive(path, 0700);
  if (!fd) return fail(fd.error());
  return File(*fd, std::string(path));
}

Status makeDirs(std::string_view path) { return makeDirsNative(nativePath(path)); }

Status writeFile(std::string_view path, std::string_view data) {
  const int fd = ::open(nativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  if (Status s = writeAll(fd, data, path); !s) {
    ::close(fd);
    return s;
  }
  return closeFd(fd, path);
}

Status writeFileAtomically(std::string_view path, std::string_view data) {
  const std::string native = nativePath(path);
  const std::size_t slash = native.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const std::string name = native.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat old;
  const bool hadFile = ::stat(native.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  Result<int> fd = fail(Error("no temporary name tried"));
  std::string tmp;
  int openErr = EEXIST;
  for (int tries = 0; tries < 100 && openErr == EEXIST; ++tries) {
    tmp = folder + tempNameBeside(name, random32());
    fd = createLive(tmp, 0600, &openErr);
  }
  if (!fd) return fail(openErr != 0 ? sysError("write", path, openErr) : fd.error());
  // From here on every failure removes the temporary file; its own name stays out of the message.
  auto failWith = [&](std::string_view op, int err) -> Status {
    ::close(*fd);
    (void)::unlink(tmp.c_str());
    return fail(sysError(op, path, err));
  };
  if (hadFile && ::fchmod(*fd, old.st_mode & 07777) != 0) return failWith("write", errno);
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(*fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(*fd) != 0) return failWith("write", errno);
  // Renamed while still open and locked, so that no sweep can take it for a dead run's file.
  if (::rename(tmp.c_str(), native.c_str()) != 0) return failWith("replace", errno);
  if (::close(*fd) != 0) return fail(sysError("write", path, errno));
  // The rename is durable only once the folder's entry is on the disk.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(sysError("write", path, errno));
  const int synced = ::fsync(dirFd) == 0 ? 0 : errno;
  ::close(dirFd);
  if (synced != 0) return fail(sysError("write", path, synced));
  return {};
}

Result<std::string> readFile(std::string_view path) {
  Result<File> f = openRead(path);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    Result<std::size_t> n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::optional<std::string>> readFileIfExists(std::string_view path) {
  struct stat st;
  if (::lstat(nativePath(path).c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  Result<std::string> text = readFile(path);
  if (!text) return fail(text.error());
  return std::move(*text);
}

Status removePath(std::string_view path) {
  const std::string p = nativePath(path);
  if (::unlink(p.c_str()) == 0) return {};
  const int err = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // Report the rmdir error only when the path is a directory.
  const int dirErr = errno;
  return fail(sysError("remove", path, dirErr == ENOTDIR ? err : dirErr));
}

Result<bool> removeStale(std::string_view path) {
  const std::string native = nativePath(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("remove", path, errno));
  // The lock is held across the unlink: a writer that creates the file meanwhile finds its file
  // gone once it has the lock, and makes a new one.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(sysError("remove", path, err));
  }
  const int removed = ::unlink(native.c_str()) == 0 ? 0 : errno;
  ::close(fd);
  if (removed != 0) return fail(sysError("remove", path, removed));
  return true;
}

Status renameReplace(std::string_view from, std::string_view to) {
  if (::rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) {
    std::string op = "rename ";
    op += from;
    return fail(sysError(op, to, errno));
  }
  return {};
}

Status removeDir(std::string_view path) {
  if (::rmdir(nativePath(path).c_str()) != 0) return fail(sysError("remove", path, errno));
  return {};
}

Result<std::vector<std::string>> listFiles(std::string_view dir) {
  const std::string native = nativePath(dir);
  DIR* d = ::opendir(native.c_str());
  if (d == nullptr) return fail(sysError("list", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("list", dir, err));
  return names;
}

}  // namespace korvel::platform
