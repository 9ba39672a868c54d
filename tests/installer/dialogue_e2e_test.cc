// The account dialogue and the login profile, through the built korvel-setup.
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <string>

#include "setup_fixture.h"
#include "transcript.h"

namespace korvel::testing {
namespace {

using SetupDialogue = SetupTest;

constexpr char kHeading[] = "Pick your account (created on first login if new):\n";

struct Profile {
  std::string account, character, password, vocation;
};

// The login profile read back with a JSON reader.
Profile readProfile(const std::string& text, const std::string& connect) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  EXPECT_FALSE(doc.HasParseError()) << text;
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 5) return {};
  auto get = [&](const char* key) -> std::string {
    if (!doc.HasMember(key) || !doc[key].IsString()) return "<missing>";
    return std::string(doc[key].GetString(), doc[key].GetStringLength());
  };
  EXPECT_EQ(get("connect"), connect);
  return {get("account"), get("character"), get("password"), get("vocation")};
}

// What the player sees from the heading to the shortcut line.
std::string dialogueOf(const std::string& out) {
  const std::size_t from = out.find(kHeading);
  const std::size_t to = out.find(kShortcutMade);
  if (from == std::string::npos || to == std::string::npos) return "<no dialogue in> " + out;
  return out.substr(from + sizeof kHeading - 1, to - from - (sizeof kHeading - 1));
}

TEST_F(SetupDialogue, AnswersPromptsAndDefaults) {
  publish(defaultFiles());
  const std::string A = kAccount, P = kPassword, V = kVocation, U = kUnknown;
  const struct {
    std::string input;
    std::string screen;
    Profile profile;
  } cases[] = {
      // Blank answers repeat the account and password prompts without a word; answers are trimmed.
      {"\n   \n  bob  \n\n\t\npw\n\n\nn\n",
       A + A + A + P + P + P + characterPrompt("bob") + V,
       {"bob", "bob", "pw", "knight"}},
      {"a\r\np\r\nHero\r\nPaladin\r\nn\n",
       A + P + characterPrompt("a") + V,
       {"a", "Hero", "p", "Paladin"}},
      {"a\np\n\nKNIGHT\nn\n", A + P + characterPrompt("a") + V, {"a", "a", "p", "KNIGHT"}},
      {"a\np\n\n nOnE \nn\n", A + P + characterPrompt("a") + V, {"a", "a", "p", "nOnE"}},
      {"a\np\n\nmage\nsorcerer druid\n\tDruid\nn\n",
       A + P + characterPrompt("a") + V + U + V + U + V,
       {"a", "a", "p", "Druid"}},
      {"a\np\n\nknights\n  \nn\n",
       A + P + characterPrompt("a") + V + U + V,
       {"a", "a", "p", "knight"}},
      // End of input at the character name or the vocation gives the defaults.
      {"a\np\n", A + P + characterPrompt("a") + V, {"a", "a", "p", "knight"}},
      {"a\np\nHero", A + P + characterPrompt("a") + V, {"a", "Hero", "p", "knight"}},
      // An over-long line settles its prompt with the default; the reader gives no more answers.
      {"a\np\n" + std::string(70000, 'x') + "\nHero\nDruid\n",
       A + P + characterPrompt("a") + V,
       {"a", "a", "p", "knight"}},
      // Escapes: the profile reads back unchanged with any JSON reader.
      {"a\"b\np\"\\<>&\tq\nZo\xe2\x80\xa8\xc3\xab\xff\n",
       A + P + characterPrompt("a\"b") + V,
       {"a\"b", "Zo\u2028\u00eb\ufffd", "p\"\\<>&\tq", "knight"}},
  };
  for (const auto& c : cases) {
    std::remove((record + "/client.txt").c_str());
    ChildResult r = setup({}, c.input);
    EXPECT_EQ(dialogueOf(r.out), c.screen) << c.input;
    EXPECT_EQ(r.status, 0) << c.input << r.out;
    Profile p = readProfile(read(derivedDir() + "/login.json"), host + ":7272");
    EXPECT_EQ(p.account, c.profile.account) << c.input;
    EXPECT_EQ(p.character, c.profile.character) << c.input;
    EXPECT_EQ(p.password, c.profile.password) << c.input;
    EXPECT_EQ(p.vocation, c.profile.vocation) << c.input;
  }
}

TEST_F(SetupDialogue, ProfileEscapesAreExact) {
  publish(defaultFiles());
  ChildResult r = setup({}, "<a>\np\"\\\t\x01\nZo\xe2\x80\xa8\xc3\xab\xff&\nn\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(derivedDir() + "/login.json"),
            "{\n"
            "  \"account\": \"\\u003ca\\u003e\",\n"
            "  \"character\": \"Zo\\u2028\xc3\xab\\ufffd\\u0026\",\n"
            "  \"connect\": \"" +
                host +
                ":7272\",\n"
                "  \"password\": \"p\\\"\\\\\\t\\u0001\",\n"
                "  \"vocation\": \"knight\"\n"
                "}\n");
}

TEST_F(SetupDialogue, ExistingProfileIsReplacedWholeKeepingItsPermissions) {
  publish(defaultFiles());
  const std::string path = derivedDir() + "/login.json";
  write(path, std::string(4096, 'x'));
  const bool modes = !onWine();  // POSIX permission bits; Windows files have none
  if (modes) {
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  }
  // A repeated -host: the last one counts.
  ChildResult r = setupRaw({"-host", "elsewhere", "-host", host}, "a\np\n\n\nn\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read(path), "{\n  \"account\": \"a\",\n  \"character\": \"a\",\n  \"connect\": \"" +
                            host +
                            ":7272\",\n  \"password\": \"p\",\n  \"vocation\": \"knight\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (modes) {
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// A run killed while it wrote login.json leaves a temporary file with the password beside it (made
// here as the kill would leave it): the next run removes it, and only what has that form.
TEST_F(SetupDialogue, NextRunRemovesTheTemporaryFilesOfAKilledProfileWrite) {
  publish(defaultFiles());
  const std::string dir = derivedDir();
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".login.json.tmp-123", true}, {".login.json.tmp-4294967295", true},
      {".login.json.tmp-", false},   {".login.json.tmp-12x", false},
      {"login.json.tmp-5", false},   {".other.json.tmp-7", false},
  };
  for (const auto& c : cases) write(dir + "/" + c.name, "{\"password\": \"secret\"}\n");
  // The run stops at the first prompt, before it writes a profile of its own.
  ChildResult r = setupRaw({"-host", host}, "");
  EXPECT_NE(r.status, 0) << r.out;
  for (const auto& c : cases) EXPECT_EQ(exists(dir + "/" + c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace korvel::testing
