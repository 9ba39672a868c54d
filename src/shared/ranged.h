// Ranged combat: missile effects, hit chances, and the layer of bows, ammunition, thrown weapons,
// wands and rods on top of the base item list.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/items.h"

namespace korvel {

// Missile effect numbers (ItemType::Missile).
inline constexpr std::uint32_t EffectMissileSpear = 101;
inline constexpr std::uint32_t EffectMissileBolt = 102;
inline constexpr std::uint32_t EffectMissileArrow = 103;
inline constexpr std::uint32_t EffectMissilePoisonArrow = 106;
inline constexpr std::uint32_t EffectMissileBurstArrow = 107;
inline constexpr std::uint32_t EffectMissileThrowingStar = 108;
inline constexpr std::uint32_t EffectMissileThrowingKnife = 109;
inline constexpr std::uint32_t EffectMissileSmallStone = 110;
inline constexpr std::uint32_t EffectMissilePowerBolt = 114;

inline constexpr int DistanceHitChance = 90;
inline constexpr int ThrowHitChance = 75;
inline constexpr int BurstArrowRadius = 1;
inline constexpr int DistanceTries = 2;

// Internal to the shared definitions: `base` with every Crossbow (29), Burst Arrow (27) and Wand
// of Inferno (36) row replaced whole by its ranged version, followed by the 18 ranged item types
// 3001 to 3018 (bow, ammunition, thrown weapons, wands, rods). Replacements whose ID is not in
// `base` are not added.
std::vector<ItemType> withRanged(std::vector<ItemType> base);

}  // namespace korvel
