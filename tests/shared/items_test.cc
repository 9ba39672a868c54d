/*
 * Checks the assembled item catalog: its size and ID order, the rows the ranged layer replaces or
 * appends, chosen rows field by field, and rules that must hold across all rows. catalogByID,
 * itemsByID and withRanged are also run on small hand-made lists to pin down how duplicates,
 * replaced IDs and empty input behave. The ItemType queries IsContainer and IsRanged and the slot
 * rules DefaultSlot and AllowsSlot are checked by tables of cases. The helpers idsOf, range and
 * concat build expected ID sequences, so a whole ordering is compared in one assertion.
 */
#include "shared/items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shared/ranged.h"

namespace korvel {
namespace {

std::vector<std::uint32_t> idsOf(const std::vector<ItemType>& rows) {
  std::vector<std::uint32_t> ids;
  for (const ItemType& row : rows) ids.push_back(row.ID);
  return ids;
}

// Inclusive at both ends: range(60, 65) yields the six IDs 60, 61, 62, 63, 64 and 65.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// at() throws for an ID missing from the map, and gtest reports that as a failure instead of
// handing back a default row.
const ItemType& byID(std::uint32_t id) { return catalogByID().at(id); }

// The three rows that the ranged layer puts in place of their base rows.
const ItemType kCrossbow = {.ID = 29,
                            .Name = "Crossbow",
                            .Cat = CatWeapon,
                            .Skill = SkillDistance,
                            .Weapon = WeaponBow,
                            .Range = 7,
                            .Ammo = AmmoBolt};
// Fields left out of these initializers are value-initialized, so comparing a catalog row against
// one of these also checks that every other field is zero or false.
const ItemType kBurstArrow = {.ID = 27,
                              .Name = "Burst Arrow",
                              .Cat = CatAmmo,
                              .Ammo = AmmoArrow,
                              .Missile = 107,
                              .Fragility = 100,
                              .Special = SpecialBurst,
                              .SpecialStrength = 30,
                              .Stackable = true};
const ItemType kWandOfInferno = {.ID = 36,
                                 .Name = "Wand of Inferno",
                                 .Cat = CatWeapon,
                                 .Weapon = WeaponWand,
                                 .Range = 2,
                                 .Mana = 13,
                                 .WandDamage = 65,
                                 .WandVariation = 9,
                                 .Element = ElemFire,
                                 .MinLevel = 33,
                                 .Vocs = 2};

TEST(Catalog, HoldsAllItemTypesInCatalogOrder) {
  // 78 is 42 + 6 + 4 + 7 + 1 + 18, the lengths of the ID runs listed below.
  ASSERT_EQ(catalog().size(), 78u);
  // 60 to 65 stand before 43 to 46; 330 to 336 and 3059 before the ranged rows 3001 to 3018.
  EXPECT_EQ(idsOf(catalog()), concat({range(1, 42),
                                      range(60, 65),
                                      range(43, 46),
                                      range(330, 336),
                                      {3059},
                                      range(3001, 3018)}));
  // Position 59 holds ID 3059, the last base row, and position 60 holds ID 3001, the first ranged
  // row, so these names mark the seam between the two parts.
  EXPECT_EQ(catalog()[0].Name, "Sword");
  EXPECT_EQ(catalog()[59].Name, "Spellbook");
  EXPECT_EQ(catalog()[60].Name, "Bow");
  EXPECT_EQ(catalog()[77].Name, "Tempest Rod");
}

TEST(Catalog, ReplacedRowsKeepNothingOfTheirBaseRows) {
  // Positions 26, 28 and 35 hold IDs 27, 29 and 36, because IDs 1 to 42 fill positions 0 to 41.
  EXPECT_EQ(catalog()[26], kBurstArrow);
  EXPECT_EQ(catalog()[28], kCrossbow);
  EXPECT_EQ(catalog()[35], kWandOfInferno);
}

TEST(Catalog, EveryOtherBaseRowIsUnchanged) {
  // Assumes baseItems lines up position for position with the front of catalog(); the three
  // replaced IDs are skipped because their rows differ on purpose, and the failure message counts
  // positions from 1.
  for (std::size_t i = 0; i < baseItems.size(); ++i) {
    const std::uint32_t id = baseItems[i].ID;
    if (id == ItemBurstArrow || id == ItemCrossbow || id == ItemWandOfInferno) continue;
    EXPECT_EQ(catalog()[i], baseItems[i]) << "position " << i + 1;
  }
}

TEST(Catalog, RowsSingledOut) {
  // Each row lists only its non-zero fields, so equality also confirms that the omitted fields are
  // zero in the catalog.
  const ItemType rows[] = {
      {.ID = 1, .Name = "Sword", .Cat = CatWeapon, .Atk = 14, .Skill = SkillSword, .Def = 12},
      {.ID = 11, .Name = "Backpack", .Cat = CatContainer, .Capacity = 20},
      {.ID = 16, .Name = "Magic Wall", .Fixed = true, .Blocking = true},
      {.ID = 23, .Name = "Cheese"},
      {.ID = 28, .Name = "Life Crystal"},
      {.ID = 32, .Name = "Double Axe", .Cat = CatWeapon, .Atk = 35, .Skill = SkillAxe, .Def = 12},
      {.ID = 46,
       .Name = "Dead Spider",
       .Cat = CatContainer,
       .Capacity = 6,
       .Fixed = true,
       .Corpse = true},
      {.ID = 60, .Name = "Meat", .Stackable = true},
      {.ID = 3059, .Name = "Spellbook"},
      {.ID = 3001,
       .Name = "Bow",
       .Cat = CatWeapon,
       .Skill = SkillDistance,
       .Weapon = WeaponBow,
       .Range = 7,
       .Ammo = AmmoArrow},
      {.ID = 3004,
       .Name = "Poison Arrow",
       .Cat = CatAmmo,
       .Atk = 10,
       .Ammo = AmmoArrow,
       .Missile = EffectMissilePoisonArrow,
       .Fragility = 100,
       .Special = SpecialPoison,
       .SpecialStrength = 50,
       .Stackable = true},
      {.ID = 3005,
       .Name = "Power Bolt",
       .Cat = CatAmmo,
       .Atk = 40,
       .Ammo = AmmoBolt,
       .Missile = EffectMissilePowerBolt,
       .Fragility = 100,
       .Stackable = true},
      {.ID = 3006,
       .Name = "Spear",
       .Cat = CatWeapon,
       .Atk = 25,
       .Skill = SkillDistance,
       .Weapon = WeaponThrow,
       .Range = 7,
       .Missile = EffectMissileSpear,
       .Fragility = 3,
       .Stackable = true},
      {.ID = 3010,
       .Name = "Wand of Vortex",
       .Cat = CatWeapon,
       .Weapon = WeaponWand,
       .Range = 3,
       .Mana = 2,
       .WandDamage = 13,
       .WandVariation = 5,
       .Element = ElemEnergy,
       .MinLevel = 7,
       .Vocs = 2},
      {.ID = 3014,
       .Name = "Snakebite Rod",
       .Cat = CatWeapon,
       .Weapon = WeaponWand,
       .Range = 4,
       .Mana = 2,
       .WandDamage = 13,
       .WandVariation = 5,
       .Element = ElemPoison,
       .MinLevel = 7,
       .Vocs = 4},
      {.ID = 3018,
       .Name = "Tempest Rod",
       .Cat = CatWeapon,
       .Weapon = WeaponWand,
       .Range = 1,
       .Mana = 13,
       .WandDamage = 65,
       .WandVariation = 9,
       .Element = ElemEnergy,
       .MinLevel = 33,
       .Vocs = 4},
  };
  // Looks each row up by ID, so this checks catalogByID as well as the rows themselves; the item
  // name labels any failure.
  for (const ItemType& want : rows) EXPECT_EQ(byID(want.ID), want) << want.Name;
}

// Six IDs share just two names, so item names cannot serve as keys.
TEST(Catalog, NamesRepeatAcrossTorchStages) {
  for (std::uint32_t id : {ItemTorch, ItemTorchHalf, ItemTorchStub}) {
    EXPECT_EQ(byID(id).Name, "Torch");
  }
  for (std::uint32_t id : {ItemTorchLit, ItemTorchHalfLit, ItemTorchStubLit}) {
    EXPECT_EQ(byID(id).Name, "Lit Torch");
  }
}

TEST(Catalog, OnlyWandsAndRodsCarryVocationsAndLevels) {
  // The wand set is ID 36 plus 3010 through 3018, and Weapon == WeaponWand must hold for exactly
  // these rows.
  const std::vector<std::uint32_t> wands = concat({{36}, range(3010, 3018)});
  for (const ItemType& row : catalog()) {
    const bool wand = std::ranges::find(wands, row.ID) != wands.end();
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Weapon == WeaponWand, wand);
    if (!wand) {
      EXPECT_EQ(row.Vocs, 0);
      EXPECT_EQ(row.MinLevel, 0u);
      continue;
    }
    // Matching the rows above, sorcerer wands carry mask 2 and druid rods mask 4; every wand ID
    // below ItemSnakebiteRod, including 36, must carry the sorcerer bit.
    EXPECT_EQ(row.Vocs, row.ID >= ItemSnakebiteRod ? vocs(VocDruid) : vocs(VocSorcerer));
    EXPECT_EQ(row.Cat, CatWeapon);
    // Wand rows leave Skill and Atk at these values and are never stackable, unlike thrown weapons
    // such as the spear.
    EXPECT_EQ(row.Skill, SkillFist);
    EXPECT_EQ(row.Atk, 0u);
    EXPECT_FALSE(row.Stackable);
  }
}

TEST(Catalog, StackableItems) {
  EXPECT_FALSE(byID(ItemCheese).Stackable);
  // Each loop walks every ID between two constants, so it requires each ID in that span to exist;
  // byID throws for a gap.
  for (std::uint32_t id = ItemMeat; id <= ItemBrownMushroom; ++id) EXPECT_TRUE(byID(id).Stackable);
  for (std::uint32_t id = ItemArrow; id <= ItemSmallStone; ++id) EXPECT_TRUE(byID(id).Stackable);
  EXPECT_TRUE(byID(ItemGoldCoin).Stackable);
  // Ties the first loot item to the gold coin and the backpack's Capacity to BackpackCapacity, so
  // changing either side alone fails here.
  EXPECT_EQ(FirstLootItem, ItemGoldCoin);
  EXPECT_EQ(byID(ItemBackpack).Capacity, std::uint32_t{BackpackCapacity});
}

TEST(CatalogByID, HoldsEveryRowUnderItsID) {
  ASSERT_EQ(catalogByID().size(), 78u);
  for (const ItemType& row : catalog()) EXPECT_EQ(byID(row.ID), row);
  // 0, 47, 66 and 3019 sit just outside the catalog's ID runs (below 1, after 46, after 65, after
  // 3018), so each must be absent.
  for (std::uint32_t id : {0, 47, 66, 3019}) EXPECT_FALSE(catalogByID().contains(id)) << id;
}

TEST(CatalogByID, LaterRowWins) {
  const ItemType rows[] = {
      {.ID = 7, .Name = "first"}, {.ID = 8, .Name = "other"}, {.ID = 7, .Name = "second"}};
  // With duplicate IDs itemsByID keeps the row seen last, so two entries remain and ID 7 maps to
  // "second".
  const auto byID = itemsByID(rows);
  ASSERT_EQ(byID.size(), 2u);
  EXPECT_EQ(byID.at(7).Name, "second");
}

TEST(NoArticle, HoldsCheeseAndSmoke) {
  // The map holds true for each listed ID and has no other entries; ID 23 is Cheese in
  // RowsSingledOut.
  const std::unordered_map<std::uint32_t, bool> want = {{18, true}, {23, true}};
  EXPECT_EQ(noArticle(), want);
}

TEST(WithRanged, AppendsTheRangedRowsToAnEmptyList) {
  // With no input rows withRanged returns just the 18 ranged rows, and they equal the last 18 rows
  // of catalog().
  const std::vector<ItemType> rows = withRanged({});
  EXPECT_EQ(idsOf(rows), range(3001, 3018));
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), catalog().end() - 18));
}

TEST(WithRanged, ReplacesEveryRowWithAReplacedIDAndAddsNoOther) {
  const ItemType stale = {.ID = 29, .Name = "Old Crossbow", .Atk = 99, .Def = 3, .Fixed = true};
  const ItemType sword = {.ID = 1, .Name = "Sword", .Atk = 14};
  // A row whose ID the ranged layer replaces is swapped each time it occurs, duplicates included;
  // other rows keep their place and the 18 ranged rows follow, giving 21 rows.
  const std::vector<ItemType> rows = withRanged({stale, sword, stale});
  ASSERT_EQ(rows.size(), 3u + 18u);
  EXPECT_EQ(rows[0], kCrossbow);
  EXPECT_EQ(rows[1], sword);
  EXPECT_EQ(rows[2], kCrossbow);
  // The first appended row is the Bow, ID 3001, so replacements for IDs absent from the input,
  // such as 27 and 36, are not added.
  EXPECT_EQ(rows[3].ID, ItemBow);  // no Burst Arrow or Wand of Inferno added
}

TEST(ItemQueries, ContainerAndRanged) {
  struct Case {
    std::uint32_t id;
    bool container;
    bool ranged;
  };
  // Crossbow, bow, spear, wand and rod count as ranged while arrows and coins do not; backpack and
  // dead rat are containers.
  const Case cases[] = {
      {ItemBackpack, true, false},      {ItemDeadRat, true, false},    {1, false, false},
      {ItemCrossbow, false, true},      {ItemBow, false, true},        {ItemSpear, false, true},
      {ItemWandOfInferno, false, true}, {ItemTempestRod, false, true}, {ItemArrow, false, false},
      {ItemBurstArrow, false, false},   {ItemGoldCoin, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(byID(c.id).Name);
    EXPECT_EQ(byID(c.id).IsContainer(), c.container);
    EXPECT_EQ(byID(c.id).IsRanged(), c.ranged);
  }
}

TEST(ItemQueries, Slots) {
  struct Case {
    ItemCategory cat;
    int slot;
  };
  const Case cases[] = {
      {CatWeapon, SlotRightHand}, {CatShield, SlotLeftHand}, {CatHelmet, SlotHelmet},
      {CatArmor, SlotArmor},      {CatLegs, SlotLegs},       {CatBoots, SlotBoots},
      {CatAmulet, SlotAmulet},    {CatRing, SlotRing},       {CatContainer, SlotBackpack},
      {CatAmmo, SlotAmmo},        {CatTorch, SlotLeftHand},  {CatRune, SlotNone},
      {CatNone, SlotNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cat));
    EXPECT_EQ(DefaultSlot(c.cat), c.slot);
    // Sweeps from -1 to NumSlots inclusive, so numbers outside the slot range are tried as well.
    for (int slot = -1; slot <= NumSlots; ++slot) {
      const bool hand = slot == SlotRightHand || slot == SlotLeftHand;
      // Each listed category, CatRune and CatNone included, fits either hand; otherwise only its
      // default slot fits, and SlotNone never counts as a match even when it is the default.
      EXPECT_EQ(AllowsSlot(c.cat, slot), hand || (slot == c.slot && slot != SlotNone)) << slot;
    }
  }
}

}  // namespace
}  // namespace korvel
