/*
 * Layers bows, ammunition, thrown weapons, wands and rods onto the base item list. Small constexpr
 * helpers fill the fields that every row of one kind shares, and two tables built from them are
 * fixed at compile time. withRanged takes the base list, swaps in each whole row of kReplacements
 * whose ID it finds, and then appends kAppended in table order. No state is kept between calls.
 */
#include "shared/ranged.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace korvel {
namespace {

// Wand and rod rows: the category is always weapon and the weapon kind wand, while the remaining
// fields come from the arguments; fields not named here, such as Atk and Skill, keep ItemType's
// defaults.
constexpr ItemType wand(std::uint32_t id, std::string_view name, VocationMask vocs,
                        std::uint32_t minLevel, std::uint32_t mana, std::uint32_t damage,
                        std::uint32_t variation, Element element, std::int32_t range) {
  // Designated initialisers must name fields in ItemType's declaration order, or the code does not
  // compile; keep this order when adding fields.
  return {.ID = id,
          .Name = name,
          .Cat = CatWeapon,
          .Weapon = WeaponWand,
          .Range = range,
          .Mana = mana,
          .WandDamage = damage,
          .WandVariation = variation,
          .Element = element,
          .MinLevel = minLevel,
          .Vocs = vocs};
}

// Thrown weapons all use distance skill, a range of 7 and stack; only attack, fragility and
// missile differ per row.
constexpr ItemType thrown(std::uint32_t id, std::string_view name, std::uint32_t atk,
                          std::uint32_t fragility, std::uint32_t missile) {
  return {.ID = id,
          .Name = name,
          .Cat = CatWeapon,
          .Atk = atk,
          .Skill = SkillDistance,
          .Weapon = WeaponThrow,
          .Range = 7,
          .Missile = missile,
          .Fragility = fragility,
          .Stackable = true};
}

// Ammunition always gets Fragility 100 and no Skill or Range; for example, ammo(ItemArrow, ...,
// 25, ...) yields Atk 25 and Fragility 100.
constexpr ItemType ammo(std::uint32_t id, std::string_view name, AmmoKind kind, std::uint32_t atk,
                        std::uint32_t missile) {
  return {.ID = id,
          .Name = name,
          .Cat = CatAmmo,
          .Atk = atk,
          .Ammo = kind,
          .Missile = missile,
          .Fragility = 100,
          .Stackable = true};
}

// Takes the row by value and returns the changed copy, so a helper call can be wrapped inside a
// constant table, as Poison Arrow is with SpecialPoison and strength 50.
constexpr ItemType withSpecial(ItemType row, AmmoSpecial special, std::uint32_t strength) {
  row.Special = special;
  row.SpecialStrength = strength;
  return row;
}

// One bit each: vocs(VocSorcerer) is 0x02 and vocs(VocDruid) is 0x04.
constexpr VocationMask sorcerer = vocs(VocSorcerer);
constexpr VocationMask druid = vocs(VocDruid);

// clang-format off
constexpr std::array<ItemType, 3> kReplacements = {{
    {.ID = ItemCrossbow, .Name = "Crossbow", .Cat = CatWeapon, .Skill = SkillDistance, .Weapon = WeaponBow, .Range = 7, .Ammo = AmmoBolt},
    {.ID = ItemBurstArrow, .Name = "Burst Arrow", .Cat = CatAmmo, .Atk = 0, .Ammo = AmmoArrow, .Missile = EffectMissileBurstArrow, .Fragility = 100, .Special = SpecialBurst, .SpecialStrength = 30, .Stackable = true},
    //   ID                      Name                     Vocs      MinLevel Mana Damage Variation Element     Range
    wand(ItemWandOfInferno,      "Wand of Inferno",       sorcerer, 33,      13,  65,    9,        ElemFire,   2),
}};

// The element count must equal the rows given: a larger count would leave trailing rows
// value-initialised (ID 0), and a smaller one fails to compile.
constexpr std::array<ItemType, 18> kAppended = {{
    {.ID = ItemBow, .Name = "Bow", .Cat = CatWeapon, .Atk = 0, .Skill = SkillDistance, .Weapon = WeaponBow, .Range = 7, .Ammo = AmmoArrow},

    //   ID               Name            Ammo       Atk Missile
    ammo(ItemArrow,       "Arrow",        AmmoArrow, 25, EffectMissileArrow),
    ammo(ItemBolt,        "Bolt",         AmmoBolt,  30, EffectMissileBolt),
    withSpecial(ammo(ItemPoisonArrow, "Poison Arrow", AmmoArrow, 10, EffectMissilePoisonArrow), SpecialPoison, 50),
    ammo(ItemPowerBolt,   "Power Bolt",   AmmoBolt,  40, EffectMissilePowerBolt),

    //     ID                 Name              Atk Fragility Missile
    thrown(ItemSpear,         "Spear",          25, 3,        EffectMissileSpear),
    thrown(ItemThrowingStar,  "Throwing Star",  35, 10,       EffectMissileThrowingStar),
    thrown(ItemThrowingKnife, "Throwing Knife", 25, 7,        EffectMissileThrowingKnife),
    thrown(ItemSmallStone,    "Small Stone",    10, 7,        EffectMissileSmallStone),

    //   ID                      Name                     Vocs      MinLevel Mana Damage Variation Element     Range
    wand(ItemWandOfVortex,       "Wand of Vortex",        sorcerer, 7,       2,   13,    5,        ElemEnergy, 3),
    wand(ItemWandOfDragonbreath, "Wand of Dragonbreath",  sorcerer, 13,      3,   19,    6,        ElemFire,   3),
    wand(ItemWandOfPlague,       "Wand of Plague",        sorcerer, 19,      5,   30,    7,        ElemPoison, 2),
    wand(ItemWandOfCosmicEnergy, "Wand of Cosmic Energy", sorcerer, 26,      8,   45,    8,        ElemEnergy, 1),
    wand(ItemSnakebiteRod,       "Snakebite Rod",         druid,    7,       2,   13,    5,        ElemPoison, 4),
    wand(ItemMoonlightRod,       "Moonlight Rod",         druid,    13,      3,   19,    6,        ElemEnergy, 2),
    wand(ItemVolcanicRod,        "Volcanic Rod",          druid,    19,      5,   30,    7,        ElemFire,   3),
    wand(ItemQuagmireRod,        "Quagmire Rod",          druid,    26,      8,   45,    8,        ElemPoison, 2),
    wand(ItemTempestRod,         "Tempest Rod",           druid,    33,      13,  65,    9,        ElemEnergy, 1),
}};
// clang-format on

}  // namespace

// Taken by value, so the caller's list is never altered; the caller may move a temporary in.
std::vector<ItemType> withRanged(std::vector<ItemType> base) {
  for (ItemType& row : base) {
    // The lookup is by ID, and only the first matching replacement is used; every base row
    // carrying that ID is replaced, duplicates included.
    auto replacement = std::ranges::find(kReplacements, row.ID, &ItemType::ID);
    // The whole row is overwritten, so any base field that the replacement leaves unset falls back
    // to its default.
    if (replacement != kReplacements.end()) row = *replacement;
  }
  // The rows are appended without comparing IDs against base, so a clash would leave both rows in
  // the list.
  base.insert(base.end(), kAppended.begin(), kAppended.end());
  return base;
}

}  // namespace korvel
