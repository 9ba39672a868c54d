/*
 * Tests vocation lookup by name, the vocs bit-mask builder, the vocation table and the skill name
 * helpers. VocationByName returns a vocation with an ok flag: the cases show it trims Unicode
 * white space, folds case including the Kelvin sign, treats empty, blank and "none" input as
 * VocNone with ok true, and rejects partial, multi-word and malformed input as VocNone with ok
 * false.
 */
#include "shared/vocations.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/skills.h"

namespace korvel {
namespace {

TEST(VocationByName, MatchesWholeNamesAfterTrimmingWithoutRegardToCase) {
  struct Case {
    std::string input;
    Vocation voc;
    bool ok;
  };
  // A lone Kelvin sign folds to "k", which names nothing, and the lone \x80 byte is not valid
  // UTF-8, so both fail.
  const Case cases[] = {
      {"knight", VocKnight, true},
      {"KNIGHT", VocKnight, true},
      {"  Knight\t", VocKnight, true},
      {"\u212Anight", VocKnight, true},  // Kelvin sign folds to k
      {"Druid", VocDruid, true},
      {"paladin", VocPaladin, true},
      {"SORCERER", VocSorcerer, true},
      {"\u00A0\u0085Paladin\u3000\r\n", VocPaladin, true},  // Unicode white space trimmed
      {"", VocNone, true},
      {"   ", VocNone, true},
      {"\t\u2003\n", VocNone, true},
      {"none", VocNone, true},
      {"None", VocNone, true},
      {"knights", VocNone, false},
      {"kn", VocNone, false},
      {"sorcerer druid", VocNone, false},
      {"Kni ght", VocNone, false},
      {"\u212A", VocNone, false},
      {"knight\x80", VocNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto [voc, ok] = VocationByName(c.input);
    EXPECT_EQ(voc, c.voc);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(Vocs, SetsOneBitPerVocation) {
  // Each vocation sets the bit numbered by its value: VocSorcerer gives 0x02, VocPaladin with
  // VocKnight gives 0x08 | 0x10 = 0x18, a repeat changes nothing, and VocNone contributes 0x01.
  static_assert(vocs() == 0);
  static_assert(vocs(VocSorcerer) == 0x02);
  static_assert(vocs(VocDruid) == 0x04);
  static_assert(vocs(VocPaladin, VocKnight) == 0x18);
  static_assert(vocs(VocKnight, VocKnight) == 0x10);
  static_assert(vocs(VocNone, VocSorcerer, VocDruid, VocPaladin, VocKnight) == 0x1F);
  // A number that names no vocation sets nothing: bits 5 to 7 stay clear.
  EXPECT_EQ(vocs(static_cast<Vocation>(5), static_cast<Vocation>(7), static_cast<Vocation>(200)),
            0);
}

TEST(Vocations, TableRowsInVocationOrder) {
  const char* names[] = {"None", "Sorcerer", "Druid", "Paladin", "Knight"};
  ASSERT_EQ(vocations.size(), 5u);
  for (unsigned v = 0; v < NumVocations; ++v) EXPECT_EQ(vocations[v].Name, names[v]);

  // The doubles are compared exactly, so the table must hold the same double as each literal, such
  // as 1.1.
  EXPECT_EQ(vocations[VocNone].ManaMultiplier, 1.1);
  EXPECT_EQ(vocations[VocNone].SkillMultiplier[SkillDistance], 1.25);
  EXPECT_EQ(vocations[VocNone].HPRegenAmount, 1u);
  EXPECT_EQ(vocations[VocNone].ManaRegenAmount, 2u);
  EXPECT_EQ(vocations[VocPaladin].ManaMultiplier, 1.4);
  EXPECT_EQ(vocations[VocKnight].ManaMultiplier, 3.0);
  EXPECT_EQ(vocations[VocKnight].ManaRegenMs, 6000u);
  EXPECT_EQ(vocations[VocKnight].SkillMultiplier[SkillDistance], 1.4);
}

TEST(Vocations, SorcererAndDruidDifferOnlyInFourSkillMultipliers) {
  // Copies the druid row, lifts its four 1.8 multipliers to the sorcerer's 2.0 and renames it, so
  // whole-row equality then shows no other field differs.
  VocationInfo druid = vocations[VocDruid];
  for (SkillID s : {SkillClub, SkillSword, SkillAxe, SkillDistance}) {
    EXPECT_EQ(vocations[VocSorcerer].SkillMultiplier[s], 2.0);
    EXPECT_EQ(druid.SkillMultiplier[s], 1.8);
    druid.SkillMultiplier[s] = 2.0;
  }
  druid.Name = "Sorcerer";
  EXPECT_EQ(druid, vocations[VocSorcerer]);
}

TEST(Skills, NameAndNoun) {
  EXPECT_EQ(Name(SkillFist), "Fist Fighting");
  EXPECT_EQ(Name(SkillSword), "Sword Fighting");
  EXPECT_EQ(Name(SkillFishing), "Fishing");
  EXPECT_EQ(Noun(SkillDistance), "distance fighting");
  EXPECT_EQ(Noun(SkillShielding), "shielding");
  // Out-of-range IDs, NumSkills itself or 200, give an empty string instead of failing.
  EXPECT_EQ(Name(NumSkills), "");
  EXPECT_EQ(Noun(static_cast<SkillID>(200)), "");
}

}  // namespace
}  // namespace korvel
