/*
 * Maps each SkillID to its title and its lower-case noun through one table indexed by the enum
 * value. A number at or past NumSkills gives an empty view instead of a read past the table.
 */
#include "shared/skills.h"

#include <array>

namespace korvel {
namespace {

struct SkillText {
  std::string_view name;
  std::string_view noun;
};

// Indexed by SkillID.
constexpr std::array<SkillText, NumSkills> kSkillTexts = {{
    {"Fist Fighting", "fist fighting"},
    {"Club Fighting", "club fighting"},
    {"Sword Fighting", "sword fighting"},
    {"Axe Fighting", "axe fighting"},
    {"Distance Fighting", "distance fighting"},
    {"Shielding", "shielding"},
    {"Fishing", "fishing"},
}};

}  // namespace

std::string_view Name(SkillID s) {
  return s < NumSkills ? kSkillTexts[s].name : std::string_view();
}

std::string_view Noun(SkillID s) {
  return s < NumSkills ? kSkillTexts[s].noun : std::string_view();
}

}  // namespace korvel
