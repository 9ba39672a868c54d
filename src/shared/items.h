// Item types: what every kind of item is, and the values that fighting, equipment, containers
// and stacking work with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/skills.h"
#include "shared/vocations.h"

namespace korvel {

enum ItemCategory : std::uint8_t {
  CatNone = 0,
  CatWeapon = 1,
  CatShield = 2,
  CatHelmet = 3,
  CatArmor = 4,
  CatLegs = 5,
  CatBoots = 6,
  CatAmulet = 7,
  CatRing = 8,
  CatContainer = 9,
  CatRune = 10,
  CatAmmo = 11,
  CatTorch = 12,
};

enum WeaponKind : std::uint8_t { WeaponMelee = 0, WeaponBow = 1, WeaponThrow = 2, WeaponWand = 3 };

enum AmmoKind : std::uint8_t { AmmoNone = 0, AmmoArrow = 1, AmmoBolt = 2 };

enum AmmoSpecial : std::uint8_t { SpecialNone = 0, SpecialPoison = 1, SpecialBurst = 2 };

enum Element : std::uint8_t { ElemPhysical = 0, ElemFire = 1, ElemEnergy = 2, ElemPoison = 3 };

// One item type. A field that a row does not set is zero, false or empty.
struct ItemType {
  std::uint32_t ID = 0;
  std::string_view Name{};
  ItemCategory Cat = CatNone;
  std::uint32_t Atk = 0;
  SkillID Skill = SkillFist;        // weapons only
  WeaponKind Weapon = WeaponMelee;  // also 0 for every item that is no weapon
  std::int32_t Range = 0;
  AmmoKind Ammo = AmmoNone;     // what a bow shoots, or what ammunition is
  std::uint32_t Missile = 0;    // missile effect number (EffectMissile...), 0 for none
  std::uint32_t Fragility = 0;  // breakage value of a shot or thrown item
  AmmoSpecial Special = SpecialNone;
  std::uint32_t SpecialStrength = 0;
  std::uint32_t Mana = 0;  // wands and rods
  std::uint32_t WandDamage = 0;
  std::uint32_t WandVariation = 0;
  korvel::Element Element = ElemPhysical;
  std::uint32_t MinLevel = 0;
  VocationMask Vocs = 0;
  std::uint32_t Def = 0;
  std::uint32_t Arm = 0;
  std::uint32_t Capacity = 0;
  bool Fixed = false;  // cannot be moved
  bool Blocking = false;
  bool Stackable = false;
  bool Corpse = false;

  // Holds other items: backpacks and corpses (category CatContainer).
  bool IsContainer() const;
  // Attacks from a distance: bows, crossbows, thrown weapons, wands and rods. Ammunition is
  // what a ranged weapon shoots, not a ranged weapon itself.
  bool IsRanged() const;

  bool operator==(const ItemType&) const = default;
};

inline constexpr int MaxStack = 100;
inline constexpr int BackpackCapacity = 20;
inline constexpr std::uint32_t FirstLootItem = 22;  // Gold Coin
inline constexpr int CorpseLifeMs = 600000;

// Equipment slots.
inline constexpr int SlotHelmet = 0;
inline constexpr int SlotAmulet = 1;
inline constexpr int SlotBackpack = 2;
inline constexpr int SlotArmor = 3;
inline constexpr int SlotRightHand = 4;
inline constexpr int SlotLeftHand = 5;
inline constexpr int SlotLegs = 6;
inline constexpr int SlotBoots = 7;
inline constexpr int SlotRing = 8;
inline constexpr int SlotAmmo = 9;
inline constexpr int NumSlots = 10;
inline constexpr int SlotNone = -1;  // DefaultSlot of a category that is not worn

// The slot an item of this category goes to when equipped: weapons the right hand, shields and
// torches the left hand, containers the backpack slot, ammunition the ammo slot, each piece of
// armour, the amulet and the ring its own slot; SlotNone for runes and plain items.
int DefaultSlot(ItemCategory c);

// Whether an item of this category may be put into `slot`: both hands hold any item; every other
// slot takes only the category whose DefaultSlot it is. False for a slot outside 0 to 9.
bool AllowsSlot(ItemCategory c, int slot);

// Item IDs. A constant's name need not match the display name (ItemSteelHelmet is "Helmet").
inline constexpr std::uint32_t ItemMace = 3;
inline constexpr std::uint32_t ItemSteelHelmet = 5;
inline constexpr std::uint32_t ItemPlateArmor = 6;
inline constexpr std::uint32_t ItemPlateLegs = 7;
inline constexpr std::uint32_t ItemPlatinumAmulet = 9;
inline constexpr std::uint32_t ItemBackpack = 11;
inline constexpr std::uint32_t ItemGreatFireballRune = 12;
inline constexpr std::uint32_t ItemFireFieldRune = 13;
inline constexpr std::uint32_t ItemFireField = 14;
inline constexpr std::uint32_t ItemMagicWallRune = 15;
inline constexpr std::uint32_t ItemMagicWall = 16;
inline constexpr std::uint32_t ItemSmokeRune = 17;
inline constexpr std::uint32_t ItemSmoke = 18;
inline constexpr std::uint32_t ItemEnergyFieldRune = 19;
inline constexpr std::uint32_t ItemEnergyField = 20;
inline constexpr std::uint32_t ItemPoisonField = 21;
inline constexpr std::uint32_t ItemGoldCoin = 22;
inline constexpr std::uint32_t ItemCheese = 23;
inline constexpr std::uint32_t ItemWorm = 24;
inline constexpr std::uint32_t ItemDragonHam = 25;
inline constexpr std::uint32_t ItemSmallDiamond = 26;
inline constexpr std::uint32_t ItemBurstArrow = 27;
inline constexpr std::uint32_t ItemLifeCrystal = 28;
inline constexpr std::uint32_t ItemCrossbow = 29;
inline constexpr std::uint32_t ItemLongsword = 30;
inline constexpr std::uint32_t ItemBroadsword = 31;
inline constexpr std::uint32_t ItemDoubleAxe = 32;
inline constexpr std::uint32_t ItemDragonHammer = 33;
inline constexpr std::uint32_t ItemSerpentSword = 34;
inline constexpr std::uint32_t ItemShortSword = 35;
inline constexpr std::uint32_t ItemWandOfInferno = 36;
inline constexpr std::uint32_t ItemSteelShield = 37;
inline constexpr std::uint32_t ItemDragonShield = 38;
inline constexpr std::uint32_t ItemBrassLegs = 39;
inline constexpr std::uint32_t ItemKnightLegs = 40;
inline constexpr std::uint32_t ItemKnightArmor = 41;
inline constexpr std::uint32_t ItemTimeRing = 42;
inline constexpr std::uint32_t ItemDeadRat = 43;
inline constexpr std::uint32_t ItemDeadDragon = 44;
inline constexpr std::uint32_t ItemDeadGiantSpider = 45;
inline constexpr std::uint32_t ItemDeadPoisonSpider = 46;
inline constexpr std::uint32_t ItemMeat = 60;
inline constexpr std::uint32_t ItemHam = 61;
inline constexpr std::uint32_t ItemFish = 62;
inline constexpr std::uint32_t ItemBread = 63;
inline constexpr std::uint32_t ItemRedApple = 64;
inline constexpr std::uint32_t ItemBrownMushroom = 65;
inline constexpr std::uint32_t ItemTorch = 330;
inline constexpr std::uint32_t ItemTorchLit = 331;
inline constexpr std::uint32_t ItemTorchHalf = 332;
inline constexpr std::uint32_t ItemTorchHalfLit = 333;
inline constexpr std::uint32_t ItemTorchStub = 334;
inline constexpr std::uint32_t ItemTorchStubLit = 335;
inline constexpr std::uint32_t ItemTorchBurntDown = 336;
inline constexpr std::uint32_t ItemBow = 3001;
inline constexpr std::uint32_t ItemArrow = 3002;
inline constexpr std::uint32_t ItemBolt = 3003;
inline constexpr std::uint32_t ItemPoisonArrow = 3004;
inline constexpr std::uint32_t ItemPowerBolt = 3005;
inline constexpr std::uint32_t ItemSpear = 3006;
inline constexpr std::uint32_t ItemThrowingStar = 3007;
inline constexpr std::uint32_t ItemThrowingKnife = 3008;
inline constexpr std::uint32_t ItemSmallStone = 3009;
inline constexpr std::uint32_t ItemWandOfVortex = 3010;
inline constexpr std::uint32_t ItemWandOfDragonbreath = 3011;
inline constexpr std::uint32_t ItemWandOfPlague = 3012;
inline constexpr std::uint32_t ItemWandOfCosmicEnergy = 3013;
inline constexpr std::uint32_t ItemSnakebiteRod = 3014;
inline constexpr std::uint32_t ItemMoonlightRod = 3015;
inline constexpr std::uint32_t ItemVolcanicRod = 3016;
inline constexpr std::uint32_t ItemQuagmireRod = 3017;
inline constexpr std::uint32_t ItemTempestRod = 3018;
inline constexpr std::uint32_t ItemSpellbook = 3059;

// --- Internal to the shared definitions (the export tool and the tests read them too) ---

// The 60 item types before the ranged-combat layer, in catalog order; constant from program start.
extern const std::array<ItemType, 60> baseItems;

// Built once before main() runs, read-only afterwards: all 78 item types in catalog order (the
// base rows, three of them replaced by their ranged versions, then the appended ranged rows)...
const std::vector<ItemType>& catalog();
// ...the same records by ID (copies, not references into catalog())...
const std::unordered_map<std::uint32_t, ItemType>& catalogByID();
// ...and the IDs whose names take no article (Cheese, Smoke), each mapped to true.
const std::unordered_map<std::uint32_t, bool>& noArticle();

// A copy of each row stored under its ID, later rows replacing earlier ones with the same ID.
std::unordered_map<std::uint32_t, ItemType> itemsByID(std::span<const ItemType> rows);

}  // namespace korvel
