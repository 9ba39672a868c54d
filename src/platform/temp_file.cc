// The temporary names beside a target, the same on every OS, the sweep of their leftovers, and
// the temporary file that removes itself.
#include "platform/temp_file.h"

#include <string>
#include <vector>

#include "base/winpath.h"
#include "platform/random.h"

namespace korvel::platform {
namespace {

// Random names clash only with leftovers or with names the caller avoids; this many tries cannot
// all fail unless something else is wrong.
constexpr int kTempNameTries = 10000;

std::string tempPrefix(std::string_view name) {
  std::string out(".");  // appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + name
  out.append(name);
  out.append(".tmp-");
  return out;
}

// The last path element, after the last "/" or "\" (or a drive's ":").
std::string_view baseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string tempNameBeside(std::string_view name, std::uint32_t n) {
  return tempPrefix(name) + std::to_string(n);
}

bool isTempNameOf(std::string_view candidate, std::string_view name) {
  const std::string prefix = tempPrefix(name);
  if (!candidate.starts_with(prefix) || candidate.size() == prefix.size()) return false;
  return candidate.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

void removeStaleTemps(std::string_view path) {
  const std::string_view name = baseName(path);
  const std::string folder(path.substr(0, path.size() - name.size()));
  Result<std::vector<std::string>> names = listFiles(folder.empty() ? "." : folder);
  if (!names) return;  // nothing to sweep, or nothing this run can see: the next run tries again
  for (const std::string& n : *names) {
    // A file that a live writer holds stays (removeStale); one that cannot be removed stays too.
    if (isTempNameOf(n, name)) (void)removeStale(folder + n);
  }
}

Result<TempFile> TempFile::create(std::string_view dir, std::string_view prefix,
                                  const Avoid& avoid) {
  Error last("no temporary file name tried");
  std::string name(prefix);
  for (int i = 0; i < kTempNameTries; ++i) {
    name.resize(prefix.size());
    name.append(std::to_string(random32()));
    std::string path = winpath::join(dir, name);
    if (avoid && avoid(path)) continue;
    Result<File> f = createNew(path);
    if (f) return TempFile(std::move(*f), std::move(path));
    // Only a name that is taken is worth another try; any other failure is final.
    if (!openRead(path)) return fail(f.error());
    last = f.error();
  }
  return fail(last);
}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

std::string_view TempFile::name() const { return baseName(path_); }

void TempFile::discard() {
  file_ = File();  // closed first: an open file cannot be removed everywhere
  if (!path_.empty()) (void)removePath(path_);
  path_.clear();
}

Status TempFile::renameTo(std::string_view dst) {
  file_ = File();  // a rename of an open file fails on Windows
  Status s = renameReplace(path_, dst);
  if (s) path_.clear();
  return s;
}

}  // namespace korvel::platform
