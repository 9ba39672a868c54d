// Vocations (character classes), their growth and regeneration figures, and vocation masks.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "shared/skills.h"

namespace korvel {

enum Vocation : std::uint8_t {
  VocNone = 0,
  VocSorcerer = 1,
  VocDruid = 2,
  VocPaladin = 3,
  VocKnight = 4,
  NumVocations = 5,
};

// A set of vocations: bit v stands for vocation v (VocNone 0x01 ... VocKnight 0x10).
using VocationMask = std::uint8_t;

struct VocationInfo {
  std::string_view Name{};  // as the player types it
  std::uint32_t HPPerLevel = 0;
  std::uint32_t ManaPerLevel = 0;
  std::uint32_t HPRegenMs = 0;
  std::uint32_t HPRegenAmount = 0;
  std::uint32_t ManaRegenMs = 0;
  std::uint32_t ManaRegenAmount = 0;
  double ManaMultiplier = 0;
  std::array<double, NumSkills> SkillMultiplier{};  // indexed by SkillID

  bool operator==(const VocationInfo&) const = default;
};

// The five vocation records, indexed by Vocation. Internal to the shared definitions (the export
// tool and the tests read it too); constant from program start.
extern const std::array<VocationInfo, NumVocations> vocations;

// The vocation that `s` names, compared as a whole name after trimming White_Space and under
// simple case folding ("  KNIGHT\t" and "\u212Anight" are Knight). A blank text gives
// {VocNone, true}; a text that names no vocation gives {VocNone, false}.
std::pair<Vocation, bool> VocationByName(std::string_view s);

// The mask of the given vocations: vocs() is 0, vocs(VocPaladin, VocKnight) is 0x18. Numbers
// that name no vocation add nothing, so bits 5 to 7 stay clear.
constexpr VocationMask vocs(std::same_as<Vocation> auto... vs) {
  unsigned mask = 0;
  ((mask |= vs < NumVocations ? 1u << vs : 0u), ...);
  return static_cast<VocationMask>(mask);
}

}  // namespace korvel
