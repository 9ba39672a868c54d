// Skills: the numbers that index a vocation's skill multipliers.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

enum SkillID : std::uint8_t {
  SkillFist = 0,
  SkillClub = 1,
  SkillSword = 2,
  SkillAxe = 3,
  SkillDistance = 4,
  SkillShielding = 5,
  SkillFishing = 6,
  NumSkills = 7,
};

// The skill's title as a character sheet shows it ("Sword Fighting", "Shielding"); empty for a
// number that names no skill.
std::string_view Name(SkillID s);

// The skill in running text, lower case ("sword fighting"), as in "You advanced in %s.";
// empty for a number that names no skill.
std::string_view Noun(SkillID s);

}  // namespace korvel
