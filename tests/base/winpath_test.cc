/*
 * Tests the Windows path helpers: safeRel turns a manifest's slash-separated path into a backslash
 * path that stays under its root, or refuses it; clean collapses separators, "." and ".." while
 * keeping volume and device prefixes; volumeName and isAbs split those prefixes off; join and dir
 * build on clean.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace korvel::winpath {
namespace {

// For safeRel, a want of nullptr means the path must be refused.
struct Case {
  const char* in;
  const char* want;
};

// safeRel accepts only "/" as separator, refuses any ".." that climbs out, drive letters, UNC and
// paths naming the root itself; a leading "/" survives as "\a", which join then puts under its
// root.
TEST(WinPath, SafeRel) {
  // nullptr: refused.
  const Case cases[] = {
      {"", nullptr},
      {"a/b", "a\\b"},
      {"a\\b", nullptr},
      {"/a", "\\a"},
      {"../a", nullptr},
      {"..", nullptr},
      {"x/../../y", nullptr},
      {".", nullptr},
      {"C:a", nullptr},
      {"C:/a", nullptr},
      {"//server/share/x", nullptr},
      {"a/../b", "b"},
      {"a//./b/", "a\\b"},
      // Cleaning must not turn a relative path into a drive or device path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"/a/../?\?/c:/x", "\\.\\?\?\\c:\\x"},
      {"..x/y", "..x\\y"},
      // Paths that name the directory itself: no file can take its place.
      {"a/..", nullptr},
      {"./", nullptr},
      {"/", nullptr},
      {"/.", nullptr},
      {"/a/..", nullptr},
      {"//", nullptr},
      {"a/./..//", nullptr},
      {"/a/../b", "\\b"},
      {"./.x", ".x"},
  };
  // A path that should be refused prints what came back instead.
  for (const Case& c : cases) {
    std::optional<std::string> got = safeRel(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(refused)"), c.want) << c.in;
    }
  }
}

TEST(WinPath, SafeRelRefusesControlCharacters) {
  // A NUL would cut the name short on its way to the system ("keep.txt\0.other" would name
  // keep.txt); no Windows file name holds any character below U+0020.
  for (int c = 0; c < 0x20; ++c) {
    // A control character in the middle of a name and a name of one control character, for each of
    // the 32 values.
    const std::string p = "keep.txt" + std::string(1, static_cast<char>(c)) + ".other";
    EXPECT_FALSE(safeRel(p).has_value()) << "character " << c;
    EXPECT_FALSE(safeRel("dir/" + std::string(1, static_cast<char>(c))).has_value()) << c;
  }
  // DEL, spaces and non-ASCII bytes are all kept.
  EXPECT_EQ(safeRel("keep.txt .other\x7f").value_or("(refused)"), "keep.txt .other\x7f");
  EXPECT_EQ(safeRel("caf\xc3\xa9/x").value_or("(refused)"), "caf\xc3\xa9\\x");
}

// clean gives "." for an empty path, drops ".." at a root but keeps it at the front of a relative
// path, never climbs above a drive, share or device prefix, and keeps "c:" drive-relative.
TEST(WinPath, Clean) {
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def/", "abc\\def"},
      {"a//b", "a\\b"},
      {"./a", "a"},
      {"a/b/../../..", ".."},
      {"../../a", "..\\..\\a"},
      {"/", "\\"},
      {"/../a", "\\a"},
      {"\\a\\..\\..\\b", "\\b"},
      {"c:\\", "c:\\"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:..\\abc", "c:..\\abc"},
      {"C:/a/b/", "C:\\a\\b"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"\\\\?\\C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\.\\C:\\\\\\a", "\\\\.\\C:\\a"},
      {"\\??\\C:\\x\\..\\y", "\\??\\C:\\y"},
      // A colon in the first element: relative stays relative.
      {"a:b", "a:b"},
      {"foo:bar/", "foo:bar"},
      {"./foo:bar", ".\\foo:bar"},
      {"a\\..\\c:", ".\\c:"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"/a//cx/../../:", "\\.\\:"},
      {"\\a\\..\\:x\\y", "\\.\\:x\\y"},
      // Cut short to a bare device prefix: still no volume.
      {"\\??x\\..\\??", "\\.\\??"},
      {"\\??\x85.\\..\\.\\??\\.\\.", "\\.\\??"},
      {"\\??x\\.\\..\\??\\", "\\.\\??"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

// A volume is a drive letter, a UNC host and share, or a device prefix with what it names; a path
// is absolute only with a volume followed by a separator, so "C:a" and "\a" are not.
TEST(WinPath, VolumeAndAbs) {
  struct VolCase {
    const char* in;
    const char* vol;
    bool abs;
  };
  const VolCase cases[] = {
      {"C:\\a", "C:", true},     {"C:a", "C:", false},
      {"C:", "C:", false},       {"\\a", "", false},
      {"a\\b", "", false},       {"\\\\host\\share\\a", "\\\\host\\share", true},
      {"//host/share", "//host/share", true},
      {"\\\\?\\C:\\a", "\\\\?\\C:", true},
      {"\\??\\C:\\x", "\\??\\C:", true},
      {"\\\\.\\UNC\\h\\s\\x", "\\\\.\\UNC\\h\\s", true},
  };
  for (const VolCase& c : cases) {
    EXPECT_EQ(volumeName(c.in), c.vol) << c.in;
    EXPECT_EQ(isAbs(c.in), c.abs) << c.in;
  }
}

TEST(WinPath, JoinAndDir) {
  struct JoinCase {
    const char* root;
    const char* rel;
    const char* want;
  };
  const JoinCase joins[] = {
      {"\\tmp\\x", "Korvel", "\\tmp\\x\\Korvel"},
      {"/tmp/x/", "Korvel", "\\tmp\\x\\Korvel"},
      {"C:", "f", "C:f"},
      {"C:", "\\f", "C:\\f"},
      {"C:\\", "\\f", "C:\\f"},
      {"root", "\\a", "root\\a"},
      {"root\\", "\\\\a", "root\\a"},
      {"root", "a\\..\\b", "root\\b"},
      {"root", ".", "root"},
      {"games", "login.json", "games\\login.json"},
      {"\\", "??", "\\.\\??"},
      {"", "a/b", "a\\b"},
  };
  // join cleans the result, so trailing, doubled and leading separators and "." collapse; a
  // relative part with a leading "\" stays under the root, and an empty root gives the cleaned
  // relative part.
  for (const JoinCase& c : joins) EXPECT_EQ(join(c.root, c.rel), c.want) << c.root << " + " << c.rel;

  // dir drops the last element and cleans what is left: "x" gives ".", and a root keeps its
  // separator, as in "c:\" and "\\host\share\".
  const Case dirs[] = {
      {"a\\b\\c", "a\\b"},
      {"x", "."},
      {"c:\\a", "c:\\"},
      {"c:a", "c:."},
      {"\\a", "\\"},
      {"\\\\host\\share\\x", "\\\\host\\share\\"},
      {"a/b/", "a\\b"},
  };
  for (const Case& c : dirs) EXPECT_EQ(dir(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvel::winpath
