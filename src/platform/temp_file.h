// Temporary files: the names they get beside their target, the sweep of the ones a dead writer
// left behind, and a file under a fresh name that goes away unless it is renamed into place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace korvel::platform {

// The temporary name beside a file named name: "." + name + ".tmp-" + n in decimal (no leading
// zero, at most 4294967295), ".login.json.tmp-123456".
std::string tempNameBeside(std::string_view name, std::uint32_t n);
// Whether candidate is a temporary name beside name as tempNameBeside writes it (any run of
// decimal digits after ".tmp-", so that the leftovers of every earlier version count too).
bool isTempNameOf(std::string_view candidate, std::string_view name);
// Removes the temporary files beside the file at path (isTempNameOf its name) that a writer which
// died left behind; one that a live writer still holds stays (removeStale), and so does one that
// cannot be removed. Reports nothing. The caller must have the folder to itself.
void removeStaleTemps(std::string_view path);

// A new file under a fresh name in a folder: closed and removed, by the name it was created with,
// when the TempFile goes, unless it has been renamed into place. Live while open (createNew).
class TempFile {
 public:
  // Passes over a candidate path for which it returns true.
  using Avoid = std::function<bool(std::string_view path)>;

  // Creates dir + "\\" + prefix + a random number in decimal, exclusively. A name that is taken,
  // or one that avoid turns down, is passed over for another; any other failure is final.
  static Result<TempFile> create(std::string_view dir, std::string_view prefix,
                                 const Avoid& avoid = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() { return file_; }
  const std::string& path() const { return path_; }
  // The file's own name: path() after its folder.
  std::string_view name() const;
  // Renames the file (closed or not) over dst; once that succeeded, nothing is left to remove.
  Status renameTo(std::string_view dst);

 private:
  TempFile(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  void discard();

  File file_;
  std::string path_;  // empty once renamed away or moved from
};

}  // namespace korvel::platform
