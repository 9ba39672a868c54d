/*
 * Checks a release folder before anything is published. scanRelease walks it with listTree, never
 * following links, and sorts the entries by their slash-separated relative path. It checks each
 * entry through entryProblem and all paths together through caseClashes. Problems are gathered
 * rather than stopping at the first, and at most kMaxReported are shown. Only when there are none
 * are the regular files returned, with their sizes, in path order; folders are checked but not
 * returned.
 */
#include "publish/release_tree.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "base/winpath.h"
#include "update/release_state.h"
#include "update/statement.h"

namespace korvel::publish {
namespace fs = std::filesystem;

namespace {

// Names that Windows keeps for devices, with or without an extension (ASCII letter case ignored).
constexpr std::array<std::string_view, 30> kDeviceNames = {
    "CON",       "PRN",       "AUX",       "NUL",       "CONIN$",    "CONOUT$",  "COM1", "COM2",
    "COM3",      "COM4",      "COM5",      "COM6",      "COM7",      "COM8",     "COM9", "LPT1",
    "LPT2",      "LPT3",      "LPT4",      "LPT5",      "LPT6",      "LPT7",     "LPT8", "LPT9",
    "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

// Control characters are refused separately, by byte value, in nameProblem.
constexpr std::string_view kForbiddenChars = "<>:\"|?*";

bool equalAsciiFold(std::string_view a, std::string_view b) {
  // Only ASCII A to Z is lowered, so every other byte must match exactly.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// For example, "aux.tar.gz" has base "aux" and "Com1 .x" has base "Com1", and both are refused.
bool isDeviceName(std::string_view name) {
  // Windows looks at the part before the first dot, without trailing spaces: "nul.txt" and
  // "NUL .log" name the null device too.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto same = [&](std::string_view d) { return equalAsciiFold(base, d); };
  return std::ranges::any_of(kDeviceNames, same);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// Equal for every two texts that Unicode simple case folding makes equal: ASCII letters are
// lowered, the Kelvin sign and the long s join "k" and "s" (the only non-ASCII characters that
// fold onto ASCII), every other non-ASCII character becomes one marker byte. Texts with the same
// key are only candidates; text::equalFold decides.
std::string foldKey(std::string_view s) {
  // For example, "Readme.TXT" and "README.txt" share the key "readme.txt". "É" and "é" both become
  // the marker, so they are candidates that equalFold then confirms.
  std::string key;
  key.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decode(s, i);
    i += r.len;
    if (r.cp < 0x80) {
      key.push_back(r.cp >= 'A' && r.cp <= 'Z' ? char(r.cp + 32) : char(r.cp));
    } else if (r.cp == 0x212A) {
      key.push_back('k');
    } else if (r.cp == 0x017F) {
      key.push_back('s');
    } else {
      key.push_back('\xff');
    }
  }
  return key;
}

// Other covers anything that is neither a link, a folder nor a regular file.
enum class Kind { File, Folder, Link, Other };

struct Entry {
  // Relative to the release root, with "/" between components; source is the full filesystem path.
  std::string path;
  fs::path source;
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
};

Error ioError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error(std::string(what) + " " + quote(pathBytes(p)) + ": " + ec.message());
}

// Every entry under root, in no particular order; symbolic links are listed, never followed.
Result<std::vector<Entry>> listTree(const fs::path& root) {
  std::vector<Entry> entries;
  // An explicit stack of folders still to read, each with the relative prefix its entries get.
  std::vector<std::pair<fs::path, std::string>> pending = {{root, ""}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // increment(ec) stops the loop on a read error, which is then reported after the loop for the
    // folder being read.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      Entry e;
      e.source = it->path();
      std::string name = pathBytes(e.source.filename());
      e.path = prefix.empty() ? name : prefix + "/" + name;
      // symlink_status does not follow links, so a link to a folder is listed as Link and never
      // descended into.
      fs::file_status st = it->symlink_status(ec);
      if (ec) return fail(ioError("inspect", e.source, ec));
      if (fs::is_symlink(st)) {
        e.kind = Kind::Link;
      } else if (fs::is_directory(st)) {
        e.kind = Kind::Folder;
        pending.emplace_back(e.source, e.path);
      } else if (fs::is_regular_file(st)) {
        e.kind = Kind::File;
        // Only regular files get a size; folders and links keep 0.
        e.size = it->file_size(ec);
        if (ec) return fail(ioError("inspect", e.source, ec));
      }
      entries.push_back(std::move(e));
    }
    if (ec) return fail(ioError("read folder", dir, ec));
  }
  return entries;
}

std::optional<std::string> entryProblem(const Entry& e) {
  // Links and other kinds are refused before any name check, with a reason of their own.
  if (e.kind == Kind::Link) {
    return "is a symbolic link; the update client only receives files and their folders (put the "
           "file or folder itself there)";
  }
  if (e.kind == Kind::Other) return "is neither a regular file nor a folder";
  std::string_view name = e.path;
  // Only the last component is checked, because each folder above it is an entry of its own and
  // its name is checked there.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto why = nameProblem(name)) return why;
  std::string native = e.path;
  std::ranges::replace(native, '/', '\\');
  // With backslashes, the path must come back from winpath::safeRel unchanged; any rewrite counts
  // as refused.
  if (winpath::safeRel(e.path) != native) return "is a path that the update client refuses";
  if (update::isStateFile(native))
    return "is the name of one of the setup's own release state files, which no release may list";
  return std::nullopt;
}

constexpr std::size_t kMaxReported = 20;

}  // namespace

std::string pathBytes(const fs::path& p) {
  // u8string yields UTF-8 whatever the system code page, and the bytes are copied as they are.
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::optional<std::string> nameProblem(std::string_view name) {
  // Empty names are refused here, which keeps name.back() below valid.
  if (name.empty() || name == "." || name == "..") return "is not a name a file can have";
  if (!validUtf8(name)) {
    return "is not valid UTF-8; the update client would turn it into another name";
  }
  if (name.find('\\') != std::string_view::npos) {
    return "contains a backslash, which the update client refuses in a path";
  }
  for (char c : name) {
    // The cast keeps bytes of 0x80 and above, which are parts of UTF-8 characters, out of the
    // control-character test.
    if (static_cast<unsigned char>(c) < 0x20) {
      return "contains a control character, which Windows does not allow in a name";
    }
    if (kForbiddenChars.find(c) != std::string_view::npos) {
      return "contains " + quote(std::string(1, c)) + ", which Windows does not allow in a name";
    }
  }
  // For example, "notes." or "data " would lose the dot or the space on Windows and then name
  // another file.
  if (name.back() == '.' || name.back() == ' ') {
    return std::string("ends in ") + (name.back() == '.' ? "a dot" : "a space") +
           ", which Windows drops from a name";
  }
  if (isDeviceName(name)) return "is the name of a device on Windows, not of a file";
  return std::nullopt;
}

std::vector<std::string> caseClashes(const std::vector<std::string>& paths,
                                     const std::vector<bool>& isDir) {
  std::unordered_map<std::string, std::vector<std::size_t>> byKey;
  // Only paths with the same key are compared pairwise, so the cost depends on the group sizes
  // rather than on every pair.
  for (std::size_t i = 0; i < paths.size(); ++i) byKey[foldKey(paths[i])].push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const auto& [key, group] : byKey) {
    for (std::size_t a = 0; a < group.size(); ++a) {
      for (std::size_t b = a + 1; b < group.size(); ++b) {
        std::size_t i = std::min(group[a], group[b]), j = std::max(group[a], group[b]);
        // Two folders alone are not reported. Files beneath them that fold together are, because
        // whole paths are compared: "Data/x" and "data/x".
        if (isDir[i] && isDir[j]) continue;
        if (paths[i] != paths[j] && text::equalFold(paths[i], paths[j])) pairs.emplace_back(i, j);
      }
    }
  }
  // i < j and the paths arrive sorted, so sorting the index pairs lists clashes in path order.
  std::ranges::sort(pairs);
  std::vector<std::string> lines;
  for (auto [i, j] : pairs) {
    lines.push_back(quote(paths[i]) + " and " + quote(paths[j]) +
                    ": differ only in letter case, so Windows would take them for one name");
  }
  return lines;
}

Result<std::vector<ReleaseFile>> scanRelease(const fs::path& root) {
  std::error_code ec;
  // status follows a link, so the release root itself may be a link to a folder.
  fs::file_status st = fs::status(root, ec);
  if (ec) return fail(ioError("release folder", root, ec));
  if (!fs::is_directory(st))
    return fail("release folder " + quote(pathBytes(root)) + ": not a folder");

  auto entries = listTree(root);
  if (!entries) return fail(entries.error());
  // Sorting makes the problem list and the returned files come out in path order.
  std::ranges::sort(*entries, {}, &Entry::path);

  std::vector<std::string> problems, paths;
  std::vector<bool> isDir;
  for (const Entry& e : *entries) {
    if (auto why = entryProblem(e)) problems.push_back(quote(e.path) + ": " + *why);
    paths.push_back(e.path);
    isDir.push_back(e.kind == Kind::Folder);
  }
  // Case clashes come after the per-entry problems in the report.
  std::ranges::move(caseClashes(paths, isDir), std::back_inserter(problems));
  if (!problems.empty()) {
    std::string text = "cannot publish " + quote(pathBytes(root)) + ":";
    for (std::size_t i = 0; i < problems.size() && i < kMaxReported; ++i) {
      text += "\n  " + problems[i];
    }
    // For example, 25 problems show 20 lines followed by "... and 5 more".
    if (problems.size() > kMaxReported) {
      text += "\n  ... and " + std::to_string(problems.size() - kMaxReported) + " more";
    }
    return fail(std::move(text));
  }

  std::vector<ReleaseFile> files;
  for (Entry& e : *entries) {
    // Entries are not used after this, so their path and source are moved rather than copied.
    if (e.kind == Kind::File) files.push_back({std::move(e.path), std::move(e.source), e.size});
  }
  return files;
}

}  // namespace korvel::publish
