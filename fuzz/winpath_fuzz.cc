// Windows path rules. Input: a path.
// Properties:
// - cleaning never gives a path without a volume name one ("a/../c:" must not become the drive);
// - every path that safeRel accepts joins, under each sample install root, to a path strictly
//   inside that root: below it (never the root itself) and with no "." or ".." element, also as
//   Windows reads it (up to the first NUL), and with no control character.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/winpath.h"
#include "support.h"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

constexpr std::string_view kRoots[] = {
    R"(C:\Korvel)",     R"(C:\Users\Ann\AppData\Local\Korvel\)", R"(\\server\share\Korvel)",
    R"(\\?\C:\Korvel)", "/home/ann/.local/share/Korvel",
};

std::string detailOf(std::string_view p, std::string_view root, std::string_view rel,
                     std::string_view joined) {
  return "path \"" + printable(p) + "\"\nsafeRel \"" + printable(rel) + "\"\nroot \"" +
         printable(root) + "\"\njoined \"" + printable(joined) + "\"";
}

void checkInside(std::string_view p, const std::string& rel, std::string_view root) {
  const std::string joined = winpath::join(root, rel);
  std::string base = winpath::clean(root);
  if (base.back() != '\\') base += '\\';
  // The text of a failure, made only when a check fails.
  const auto detail = [&] { return detailOf(p, root, rel, joined); };

  // What Windows sees: the text up to the first NUL.
  const std::string_view seen = std::string_view(joined).substr(0, joined.find('\0'));
  check(seen.size() > base.size() && seen.starts_with(base),
        "safe paths join to a path strictly inside the root", detail);
  std::string_view below = seen.substr(base.size());
  for (;;) {
    const std::size_t sep = below.find('\\');
    const std::string_view element = below.substr(0, sep);
    check(element != ".." && element != "." && !element.empty(),
          "safe paths join to a path without . or .. elements", detail);
    if (sep == std::string_view::npos) break;
    below.remove_prefix(sep + 1);
  }
  // No Windows name holds a control character; a NUL would make the name that reaches the system
  // another than the manifest's ("keep.txt\0.other" names keep.txt).
  for (char c : joined)
    check(static_cast<unsigned char>(c) >= 0x20, "safe paths have no control characters", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view p(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = winpath::clean(p);
  if (winpath::volumeName(p).empty())
    check(winpath::volumeName(cleaned).empty(), "clean never gains a volume name", [&] {
      return std::string("path \"" + printable(p) + "\"\nclean \"" + printable(cleaned) + "\"");
    });

  if (const std::optional<std::string> rel = winpath::safeRel(p)) {
    for (std::string_view root : kRoots) checkInside(p, *rel, root);
  }
  return 0;
}
