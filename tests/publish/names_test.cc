// Which names a release may hold, and how the manifest text is written: pure functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "publish/manifest_json.h"
#include "publish/release_tree.h"

namespace korvel::publish {
namespace {

// Each accepted name sits beside a refused one. Device words count only when they stand alone or
// come before a dot, so COM10, LPT0, con_, console.txt and nul-file pass. A leading dot, or inner
// spaces and dots, are fine where a trailing one is not. nameProblem returns nullopt for any name
// it accepts.
TEST(NameProblem, AcceptsNamesWindowsCanHold) {
  for (const char* name : {"client.exe", "a", ".hidden", "a b.txt",
                           "\xc3\xbc"
                           "ber.txt",
                           "\xe4\xb8\x96\xe7\x95\x8c", "console.txt", "COM10", "nul-file", "LPT0",
                           "con_", "a.b.c", "x\x7f", "\xf0\x9f\x8e\xae"}) {
    // Streaming the name makes a failure say which entry was refused.
    EXPECT_EQ(nameProblem(name), std::nullopt) << name;
  }
}

TEST(NameProblem, RefusesNamesTheClientCannotPlace) {
  struct Case {
    const char* name;
    const char* why;
  };
  // Each case pairs a name with a fragment of the reason, and only that fragment is matched. The
  // wording around it can change without breaking the test. Device names are refused with any
  // extension and in any letter case, and "." and ".." are refused as not being names.
  const Case cases[] = {
      {"a\\b", "backslash"},
      {"a:b", "does not allow"},  // on NTFS it would name a data stream of "a"
      {"a*", "does not allow"},
      {"a?", "does not allow"},
      {"a\"b", "does not allow"},
      {"a<b", "does not allow"},
      {"a>b", "does not allow"},
      {"a|b", "does not allow"},
      {"a\tb", "control character"},
      {"a\x01", "control character"},
      {"name.", "ends in a dot"},
      {"name ", "ends in a space"},
      {"..", "not a name"},
      {".", "not a name"},
      {"CON", "device"},
      {"con.txt", "device"},
      {"Nul .log", "device"},
      {"aux.tar.gz", "device"},
      {"COM1", "device"},
      {"lpt9.dat", "device"},
      {"COM\xc2\xb9", "device"},  // COM with a superscript one
      {"conin$", "device"},
      {"\xff", "UTF-8"},
      {"a\xc0\xaf", "UTF-8"},     // overlong "/"
      {"\xed\xa0\x80", "UTF-8"},  // a surrogate
      {"caf\xc3", "UTF-8"},       // cut short
  };
  for (const Case& c : cases) {
    auto why = nameProblem(c.name);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(why.has_value()) << c.name;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.name << ": " << *why;
  }
}

// caseClashes takes the paths and a parallel isDir flag for each one, and returns one line per
// clashing pair. Two folders are not counted, but a folder and a file are. Paths are compared
// whole, so Data/x and data/X clash while Data/x and data/y do not. In the last case, a with A and
// b with B give two lines.
TEST(CaseClashes, FindsFilesThatWindowsWouldMerge) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<bool> isDir;
    std::size_t clashes;
  };
  const Case cases[] = {
      {{"A.txt", "a.txt"}, {false, false}, 1},
      {{"Data", "data"}, {true, true}, 0},  // folders merge harmlessly
      {{"Data", "data"}, {true, false}, 1},
      {{"Data/x", "data/X"}, {false, false}, 1},
      {{"Data/x", "data/y"}, {false, false}, 0},
      {{"\xe2\x84\xaa.txt", "k.txt"}, {false, false}, 1},     // Kelvin sign folds to k
      {{"\xc5\xbf", "S"}, {false, false}, 1},                 // long s folds to s
      {{"\xc3\x84.txt", "\xc3\xa4.txt"}, {false, false}, 1},  // Ä and ä
      {{"\xc3\x9f", "ss"}, {false, false}, 0},                // no full folding
      {{"a", "b", "A", "B"}, {false, false, false, false}, 2},
  };
  for (const Case& c : cases) {
    // Only the first two paths are shown on failure, so the four-path case prints just a and b.
    EXPECT_EQ(caseClashes(c.paths, c.isDir).size(), c.clashes) << c.paths[0] << " " << c.paths[1];
  }
  // The reported line quotes both paths in the order they were given.
  auto lines = caseClashes({"x/README", "x/Readme"}, {false, false});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "\"x/README\" and \"x/Readme\": differ only in letter case, so Windows would take them "
            "for one name");
}

// manifestJson takes the version label and entries of path, digest and size. It writes two-space
// indents, one entry per line, a comma after every entry but the last, and a final newline.
TEST(ManifestJson, OneEntryPerLine) {
  // Any 64-character text fills the digest field, and it appears in the output exactly as given.
  std::string sha(64, 'a');
  EXPECT_EQ(manifestJson("v1", {{"a/b", sha, 3}, {"c", sha, 0}}),
            "{\n  \"version\": \"v1\",\n  \"files\": [\n"
            "    {\"path\": \"a/b\", \"sha256\": \"" +
                sha +
                "\", \"size\": 3},\n"
                "    {\"path\": \"c\", \"sha256\": \"" +
                sha +
                "\", \"size\": 0}\n"
                "  ]\n}\n");
  // With no files the list stays on one line as "files": [] instead of opening a block.
  EXPECT_EQ(manifestJson("v1", {}), "{\n  \"version\": \"v1\",\n  \"files\": []\n}\n");
}

}  // namespace
}  // namespace korvel::publish
