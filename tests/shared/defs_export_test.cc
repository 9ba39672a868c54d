// Runs the built korvel-defs end to end and reads its JSON back.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "export.h"
#include "shared/items.h"
#include "shared/terrain.h"
#include "shared/vocations.h"

namespace korvel {
namespace {

using rapidjson::Value;

// Runs korvel-defs with `args` and no standard input.
testing::ChildResult runDefs(std::vector<std::string> args) {
  // The executable is taken from KORVEL_BUILD_DIR when that variable is set, else from the current
  // directory, and is put in front as the first argument, so callers pass only the real arguments.
  const char* dir = std::getenv("KORVEL_BUILD_DIR");
  args.insert(args.begin(), std::string(dir ? dir : ".") + "/korvel-defs");
  testing::ChildRun run;
  run.argv = std::move(args);
  return testing::runChild(run);
}

// Names come back in document order, so comparing with a vector checks both which fields exist and
// their order.
std::vector<std::string> memberNames(const Value& object) {
  std::vector<std::string> names;
  for (const auto& m : object.GetObject()) names.emplace_back(m.name.GetString());
  return names;
}

// Uses the stored length rather than searching for a terminator, so a string with an embedded NUL
// keeps its full length; the view points into the parsed document.
std::string_view str(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Designated initializers must follow the struct's declaration order, so this list keeps that
// order; SkillMultiplier is filled afterwards.
VocationInfo readVocation(const Value& v) {
  VocationInfo r{.Name = str(v["Name"]),
                 .HPPerLevel = v["HPPerLevel"].GetUint(),
                 .ManaPerLevel = v["ManaPerLevel"].GetUint(),
                 .HPRegenMs = v["HPRegenMs"].GetUint(),
                 .HPRegenAmount = v["HPRegenAmount"].GetUint(),
                 .ManaRegenMs = v["ManaRegenMs"].GetUint(),
                 .ManaRegenAmount = v["ManaRegenAmount"].GetUint(),
                 .ManaMultiplier = v["ManaMultiplier"].GetDouble()};
  const auto& skills = v["SkillMultiplier"].GetArray();
  // The length check reports a mismatch, while the copy is bounded by both sizes, so a short or
  // long array never reads or writes past either end.
  EXPECT_EQ(skills.Size(), r.SkillMultiplier.size());
  for (unsigned i = 0; i < skills.Size() && i < r.SkillMultiplier.size(); ++i) {
    r.SkillMultiplier[i] = skills[i].GetDouble();
  }
  return r;
}

ItemType readItem(const Value& v) {
  // Enum fields are exported as plain unsigned numbers and cast back here; Range alone is read as
  // signed.
  return {.ID = v["ID"].GetUint(),
          .Name = str(v["Name"]),
          .Cat = static_cast<ItemCategory>(v["Cat"].GetUint()),
          .Atk = v["Atk"].GetUint(),
          .Skill = static_cast<SkillID>(v["Skill"].GetUint()),
          .Weapon = static_cast<WeaponKind>(v["Weapon"].GetUint()),
          .Range = v["Range"].GetInt(),
          .Ammo = static_cast<AmmoKind>(v["Ammo"].GetUint()),
          .Missile = v["Missile"].GetUint(),
          .Fragility = v["Fragility"].GetUint(),
          .Special = static_cast<AmmoSpecial>(v["Special"].GetUint()),
          .SpecialStrength = v["SpecialStrength"].GetUint(),
          .Mana = v["Mana"].GetUint(),
          .WandDamage = v["WandDamage"].GetUint(),
          .WandVariation = v["WandVariation"].GetUint(),
          .Element = static_cast<Element>(v["Element"].GetUint()),
          .MinLevel = v["MinLevel"].GetUint(),
          .Vocs = static_cast<VocationMask>(v["Vocs"].GetUint()),
          .Def = v["Def"].GetUint(),
          .Arm = v["Arm"].GetUint(),
          .Capacity = v["Capacity"].GetUint(),
          .Fixed = v["Fixed"].GetBool(),
          .Blocking = v["Blocking"].GetBool(),
          .Stackable = v["Stackable"].GetBool(),
          .Corpse = v["Corpse"].GetBool()};
}

GroundType readGround(const Value& v) {
  // IDs are exported as unsigned numbers and narrowed back to the 16-bit field.
  return {.ID = static_cast<std::uint16_t>(v["ID"].GetUint()),
          .Name = str(v["Name"]),
          .Color = v["Color"].GetUint(),
          .Walkable = v["Walkable"].GetBool(),
          .Speed = v["Speed"].GetUint()};
}

// Floats are written as the shortest decimal for the float itself, so parsing to double and
// narrowing gives back that float, e.g. "0.89" becomes 0.89f.
float readFloat(const Value& v) { return static_cast<float>(v.GetDouble()); }

ObjectType readObject(const Value& v) {
  ObjectType r{.ID = static_cast<std::uint16_t>(v["ID"].GetUint()),
               .Name = str(v["Name"]),
               .Kind = static_cast<ObjectKind>(v["Kind"].GetUint()),
               .Color = v["Color"].GetUint(),
               .Height = readFloat(v["Height"]),
               .BlocksWalk = v["BlocksWalk"].GetBool(),
               .BlocksMissile = v["BlocksMissile"].GetBool(),
               .Toggle = static_cast<std::uint16_t>(v["Toggle"].GetUint()),
               .Model = str(v["Model"]),
               .ModelTile = readFloat(v["ModelTile"]),
               .ModelRise = readFloat(v["ModelRise"]),
               .ModelSwing = str(v["ModelSwing"]),
               .Category = str(v["Category"])};
  // ModelOffset has three entries and gets the same bounded copy as the skill multipliers.
  const auto& offset = v["ModelOffset"].GetArray();
  EXPECT_EQ(offset.Size(), 3u);
  for (unsigned i = 0; i < offset.Size() && i < 3; ++i) r.ModelOffset[i] = readFloat(offset[i]);
  return r;
}

// Every record of `table` has exactly `fields`, in order, and reads back to the row of `rows`
// at the same index.
template <class T, class Read>
void expectRecords(const Value& table, const auto& rows, const std::vector<std::string>& fields,
                   Read read) {
  // The shape checks are fatal, so a wrong count stops before indexing; T(...) turns the reader's
  // result into the row type, and SCOPED_TRACE tags each failure with its record index.
  ASSERT_TRUE(table.IsArray());
  ASSERT_EQ(table.Size(), rows.size());
  for (unsigned i = 0; i < table.Size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(memberNames(table[i]), fields);
    EXPECT_EQ(T(read(table[i])), rows[i]);
  }
}

// The export runs once for the suite and is parsed once; each test reads the shared full_ and
// doc_, which TearDownTestSuite frees.
class DefsExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    full_ = new testing::ChildResult(runDefs({}));
    doc_ = new rapidjson::Document();
    // Full-precision parsing rounds each decimal exactly, which the exact float and double
    // comparisons in the readers depend on.
    doc_->Parse<rapidjson::kParseFullPrecisionFlag>(full_->out.c_str());
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete full_;
  }
  static testing::ChildResult* full_;
  static rapidjson::Document* doc_;
};
testing::ChildResult* DefsExport::full_ = nullptr;
rapidjson::Document* DefsExport::doc_ = nullptr;

TEST_F(DefsExport, FullExportReadsBackToTheTables) {
  ASSERT_EQ(full_->status, 0);
  // On a parse error the first 200 characters of output are shown to help find the cause.
  ASSERT_FALSE(doc_->HasParseError()) << full_->out.substr(0, 200);
  ASSERT_TRUE(doc_->IsObject());
  // Top-level keys must appear in exactly this order.
  EXPECT_EQ(memberNames(*doc_),
            (std::vector<std::string>{"vocations", "items", "noArticle", "grounds", "objects",
                                      "groundByID", "objectByID"}));
  const std::vector<std::string> itemFields = {
      "ID",    "Name",       "Cat",           "Atk",       "Skill",    "Weapon",
      "Range", "Ammo",       "Missile",       "Fragility", "Special",  "SpecialStrength",
      "Mana",  "WandDamage", "WandVariation", "Element",   "MinLevel", "Vocs",
      "Def",   "Arm",        "Capacity",      "Fixed",     "Blocking", "Stackable",
      "Corpse"};
  const std::vector<std::string> vocationFields = {
      "Name",        "HPPerLevel",      "ManaPerLevel",   "HPRegenMs",      "HPRegenAmount",
      "ManaRegenMs", "ManaRegenAmount", "ManaMultiplier", "SkillMultiplier"};
  const std::vector<std::string> groundFields = {"ID", "Name", "Color", "Walkable", "Speed"};
  const std::vector<std::string> objectFields = {
      "ID",     "Name",  "Kind",      "Color",     "Height",      "BlocksWalk", "BlocksMissile",
      "Toggle", "Model", "ModelTile", "ModelRise", "ModelOffset", "ModelSwing", "Category"};

  const Value& d = *doc_;
  // Each JSON table must list its records in the same order as the table it is compared with; the
  // by-ID tables go through the same readers, so every entry, defaults included, must carry every
  // field.
  expectRecords<VocationInfo>(d["vocations"], vocations, vocationFields, readVocation);
  expectRecords<ItemType>(d["items"], catalog(), itemFields, readItem);
  expectRecords<GroundType>(d["grounds"], groundCatalog, groundFields, readGround);
  expectRecords<ObjectType>(d["objects"], objectCatalog(), objectFields, readObject);
  expectRecords<GroundType>(d["groundByID"], groundByID(), groundFields, readGround);
  expectRecords<ObjectType>(d["objectByID"], objectByID(), objectFields, readObject);

  // noArticle is exported as a bare array of IDs, checked in this order.
  const Value& none = d["noArticle"];
  ASSERT_TRUE(none.IsArray());
  ASSERT_EQ(none.Size(), 2u);
  EXPECT_EQ(none[0].GetUint(), 18u);
  EXPECT_EQ(none[1].GetUint(), 23u);
}

TEST_F(DefsExport, FloatsAreShortestDecimalsAtTheirOwnWidth) {
  // Searches the raw text, not parsed values: each float must print as its shortest decimal at its
  // own width, e.g. 0.89 rather than the longer digits of its double value, and whole values such
  // as 3 print with no fraction.
  for (std::string_view text :
       {R"("ManaMultiplier": 1.1,)", R"("ManaMultiplier": 3,)",
        R"("SkillMultiplier": [1.1, 1.1, 1.1, 1.1, 1.25, 1.1, 1.1])", R"("Height": 0.89,)",
        R"("ModelRise": 1.4,)", R"("ModelOffset": [0, 2.6, -3.5])", R"("Vocs": 4,)"}) {
    EXPECT_NE(full_->out.find(text), std::string::npos) << text;
  }
}

TEST_F(DefsExport, OneTableAlone) {
  // Each table name given alone must print JSON equal to the same member of the full export;
  // rapidjson's == compares the values deeply.
  for (std::string_view name : defs::kTableNames) {
    SCOPED_TRACE(name);
    const testing::ChildResult r = runDefs({std::string(name)});
    ASSERT_EQ(r.status, 0);
    rapidjson::Document one;
    one.Parse<rapidjson::kParseFullPrecisionFlag>(r.out.c_str());
    ASSERT_FALSE(one.HasParseError());
    EXPECT_TRUE(one == (*doc_)[std::string(name).c_str()]);
  }
}

TEST(DefsUsage, AnythingElseGetsTheUsageLineAndStatus2) {
  // Covers an unknown name, wrong case, an empty argument, an option, a repeated table and an
  // extra argument; each must exit with status 2.
  const std::vector<std::vector<std::string>> argLists = {
      {"bogus"}, {"ITEMS"}, {""}, {"-h"}, {"items", "items"}, {"items", "x"}};
  for (const auto& args : argLists) {
    // The trace shows only the first argument, so both two-argument cases appear as "items".
    SCOPED_TRACE(args[0]);
    const testing::ChildResult r = runDefs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "usage: korvel-defs "
              "[vocations|items|noArticle|grounds|objects|groundByID|objectByID]\n");
    EXPECT_EQ(r.out, "");  // the usage line goes to standard error only
  }
}

}  // namespace
}  // namespace korvel
