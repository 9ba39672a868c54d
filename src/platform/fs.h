// File system. Every path is in the program's own (Windows) form, as the path rules of
// base/winpath.h produce it; the POSIX implementation turns each backslash into "/" at the
// boundary. Error texts read "<operation> <path>: <system message>".
//
// On Windows the system gets every path in extended-length form, so that no MAX_PATH limit
// applies; error texts still show the path as given. Opening, renaming and removing a file that
// another program (a virus scanner, an indexer) holds for a moment are tried again for about two
// seconds before the failure counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::platform {

// An open file. Closed on destruction (errors then ignored); close() reports them.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  // Reads up to buf.size() bytes; 0 means end of file.
  Result<std::size_t> read(std::span<char> buf);
  // Writes all of data.
  Status write(std::string_view data);
  Status close();
  const std::string& path() const { return path_; }

 private:
  friend Result<File> openRead(std::string_view path);
  friend Result<File> createNew(std::string_view path);
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows
  std::string path_;
};

// Opens an existing file for reading. A directory fails to open (or to read, on POSIX at read()).
Result<File> openRead(std::string_view path);

// Creates a new file for reading and writing; fails when the name exists. On POSIX the file gets
// mode 0700: on Windows every normal file can be started, so a downloaded program must be
// startable here too. The file is live while the File is open, so that removeStale() in any
// process leaves it alone: an advisory lock (flock) on POSIX, a handle that denies delete sharing
// on Windows. Both vanish with the process, however it ends.
Result<File> createNew(std::string_view path);

// Creates a directory with all missing parents (0755 on POSIX); an existing directory is fine.
Status makeDirs(std::string_view path);

// Writes data as the whole content of a file: a new file is created with mode 0600, an existing
// one is truncated and rewritten, keeping its permissions.
Status writeFile(std::string_view path, std::string_view data);

// Replaces the whole content of a file at once: after a failure or a crash the file holds either
// its old content or, on a first write, nothing stands at path. The data goes to a new temporary
// file beside it, named tempNameBeside(the file's name, a random number) of temp_file.h; that file
// is flushed to the disk, then renamed over path, and the rename itself is made durable (the
// folder flushed on POSIX, MOVEFILE_WRITE_THROUGH on Windows). The temporary file is live while it
// is written, as a createNew() file is, so that removeStale() leaves it alone.
// A new file gets mode 0600 on POSIX, an existing one keeps its mode. On any failure the
// temporary file is removed and path is left as it was; the error reads "write <path>: <system
// message>" (or "replace <path>: ..." for the rename) and names path, not the temporary file.
Status writeFileAtomically(std::string_view path, std::string_view data);

// Reads a whole file.
Result<std::string> readFile(std::string_view path);

// Reads a whole file, or gives nullopt when nothing at all stands at path. Every other failure
// (no permission, a directory, a file another program holds without sharing) is an error.
Result<std::optional<std::string>> readFileIfExists(std::string_view path);

// Removes a file (also a read-only one) or an empty directory.
Status removePath(std::string_view path);

// Removes a file that no live writer holds (see createNew): true when it was removed, false when a
// writer still holds it, which is left alone. Never waits: on Windows a file that something else
// holds counts as live at once, without the retries of removePath.
Result<bool> removeStale(std::string_view path);

// Renames from onto to, replacing a file that stands at to, also a read-only one. On failure the
// file at to is left as it was.
Status renameReplace(std::string_view from, std::string_view to);

// Removes an empty directory; fails, touching nothing, on anything else.
Status removeDir(std::string_view path);

// The names of the entries of a directory that are not directories themselves, in no set order.
Result<std::vector<std::string>> listFiles(std::string_view dir);

}  // namespace korvel::platform
