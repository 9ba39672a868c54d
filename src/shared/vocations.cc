/*
 * Holds the five vocation records and the name lookup. The table's order must follow the Vocation
 * enum, because VocationByName returns the matching index cast to Vocation.
 */
#include "shared/vocations.h"

#include "base/text.h"

namespace korvel {

// clang-format off
constinit const std::array<VocationInfo, NumVocations> vocations = {{
    {.Name = "None",     .HPPerLevel = 5,  .ManaPerLevel = 5,  .HPRegenMs = 3000, .HPRegenAmount = 1, .ManaRegenMs = 3000, .ManaRegenAmount = 2, .ManaMultiplier = 1.1, .SkillMultiplier = {1.1, 1.1, 1.1, 1.1, 1.25, 1.1, 1.1}},
    {.Name = "Sorcerer", .HPPerLevel = 5,  .ManaPerLevel = 30, .HPRegenMs = 6000, .HPRegenAmount = 5, .ManaRegenMs = 3000, .ManaRegenAmount = 5, .ManaMultiplier = 1.1, .SkillMultiplier = {1.5, 2.0, 2.0, 2.0, 2.0,  1.5, 1.1}},
    {.Name = "Druid",    .HPPerLevel = 5,  .ManaPerLevel = 30, .HPRegenMs = 6000, .HPRegenAmount = 5, .ManaRegenMs = 3000, .ManaRegenAmount = 5, .ManaMultiplier = 1.1, .SkillMultiplier = {1.5, 1.8, 1.8, 1.8, 1.8,  1.5, 1.1}},
    {.Name = "Paladin",  .HPPerLevel = 10, .ManaPerLevel = 15, .HPRegenMs = 4000, .HPRegenAmount = 5, .ManaRegenMs = 4000, .ManaRegenAmount = 5, .ManaMultiplier = 1.4, .SkillMultiplier = {1.2, 1.2, 1.2, 1.2, 1.1,  1.1, 1.1}},
    {.Name = "Knight",   .HPPerLevel = 15, .ManaPerLevel = 5,  .HPRegenMs = 3000, .HPRegenAmount = 5, .ManaRegenMs = 6000, .ManaRegenAmount = 5, .ManaMultiplier = 3.0, .SkillMultiplier = {1.1, 1.1, 1.1, 1.1, 1.4,  1.1, 1.1}},
}};
// clang-format on

std::pair<Vocation, bool> VocationByName(std::string_view s) {
  // Trimming comes first, so surrounding spaces or tabs neither block a match nor count as a name.
  const std::string_view name = text::trimSpace(s);
  // Blank input counts as a valid choice of no vocation, unlike a name that is not recognised.
  if (name.empty()) return {VocNone, true};
  // Index 0 is included, so typing "none" in any case gives {VocNone, true}.
  for (unsigned v = 0; v < NumVocations; ++v) {
    if (text::equalFold(name, vocations[v].Name)) return {static_cast<Vocation>(v), true};
  }
  // The false flag separates an unknown name from the blank case, which returns the same VocNone.
  return {VocNone, false};
}

}  // namespace korvel
