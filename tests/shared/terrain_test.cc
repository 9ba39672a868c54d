/*
 * Tests the object and ground tables: objectCatalog is six base objects followed by pack rows that
 * the pack builder completes from kayKitObjects, while objectByID and groundByID spread rows into
 * dense vectors indexed by ID with default records in the gaps. Checks cover counts, IDs, kinds,
 * chosen rows, door toggle pairs and the JoinsWall query. denseByID is also run on a small list to
 * pin down duplicates, gaps and empty input. kPackCategory is the category string each completed
 * pack row must carry.
 */
#include "shared/terrain.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "shared/kaykit.h"

namespace korvel {
namespace {

constexpr std::string_view kPackCategory = "KayKit Dungeon Remastered";

TEST(ObjectCatalog, BaseObjectsThenPackObjects) {
  const std::vector<ObjectType>& objects = objectCatalog();
  // 210 is the 6 base rows plus 204 pack rows; the pack row at index i has ID KayKitBase + i - 6,
  // and index 209 holding 1203 puts that base at 1000.
  ASSERT_EQ(objects.size(), 210u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(objects[i], baseObjects[i]);
  for (std::size_t i = 6; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].ID, KayKitBase + i - 6);
  }
  EXPECT_EQ(objects[6].Name, "Banner Blue");
  EXPECT_EQ(objects[209].ID, 1203);
  EXPECT_EQ(objects[209].Name, "Wall Doorway Scaffold Open");
}

TEST(ObjectCatalog, BaseObjects) {
  // Fields left out of these literals default to zero, so the open door has no model and blocks
  // nothing, and the Stone Wall carries pack model settings and category while keeping its own
  // Color.
  const ObjectType stoneWall = {.ID = 3,
                                .Name = "Stone Wall",
                                .Kind = ObjKindWall,
                                .Color = 0x6E6A62,
                                .Height = 1.4f,
                                .BlocksWalk = true,
                                .BlocksMissile = true,
                                .Model = "kaykit/wall",
                                .ModelTile = 4,
                                .ModelRise = 1.4f,
                                .Category = kPackCategory};
  const ObjectType openDoor = {.ID = 5,
                               .Name = "Open Wooden Door",
                               .Kind = ObjKindDoor,
                               .Color = 0x6B4423,
                               .Height = 1.3f,
                               .Toggle = 4};
  const ObjectType tree = {.ID = 6,
                           .Name = "Tree",
                           .Kind = ObjKindTree,
                           .Color = 0x3D6B2A,
                           .Height = 2.0f,
                           .BlocksWalk = true,
                           .BlocksMissile = true,
                           .Model = "env_tree"};
  // The pack builder touches pack rows only: the Stone Wall keeps its own colour.
  EXPECT_EQ(objectByID()[ObjStoneWall], stoneWall);
  EXPECT_EQ(objectByID()[ObjDoorOpen], openDoor);
  EXPECT_EQ(objectByID()[ObjTree], tree);
}

TEST(KayKit, BuilderCompletesCopiesAndLeavesTheSourceList) {
  // The builder returns completed copies: the source rows must still have Color, ModelTile,
  // ModelRise and Category empty after the call, and each expected row is its source with those
  // four fields set, matching both the copy and catalog position 6 + i.
  const std::vector<ObjectType> pack = kayKit();
  ASSERT_EQ(pack.size(), kayKitObjects.size());
  ASSERT_EQ(pack.size(), 204u);
  for (std::size_t i = 0; i < pack.size(); ++i) {
    const ObjectType& source = kayKitObjects[i];
    EXPECT_EQ(source.Color, 0u);
    EXPECT_EQ(source.ModelTile, 0.0f);
    EXPECT_EQ(source.ModelRise, 0.0f);
    EXPECT_EQ(source.Category, "");

    ObjectType want = source;
    want.Color = 0x8A8478;
    want.ModelTile = 4;
    want.ModelRise = 1.4f;
    want.Category = kPackCategory;
    EXPECT_EQ(pack[i], want) << source.Name;
    EXPECT_EQ(objectCatalog()[6 + i], want) << source.Name;
  }
}

TEST(KayKit, RowsAreNumberedAndSortedByModelStem) {
  for (std::size_t i = 0; i < kayKitObjects.size(); ++i) {
    const ObjectType& row = kayKitObjects[i];
    EXPECT_EQ(row.ID, KayKitBase + i);
    EXPECT_TRUE(row.Model.starts_with("kaykit/")) << row.Name;
    // The strict less-than also forbids two rows among indexes 0 to 201 sharing a model; 202 and
    // 203 are skipped because they reuse earlier models.
    if (i > 0 && i < 202) {
      EXPECT_LT(kayKitObjects[i - 1].Model, row.Model) << row.Name;  // byte order
    }
  }
  // The open doorways come last and share the model of their closed forms.
  EXPECT_EQ(kayKitObjects[202].Model, objectByID()[1184].Model);
  EXPECT_EQ(kayKitObjects[203].Model, objectByID()[1186].Model);
}

TEST(KayKit, Kinds) {
  std::map<ObjectKind, std::set<std::uint16_t>> byKind;
  // operator[] creates an empty set for a kind with no rows, so the tree count reads 0 instead of
  // failing.
  for (const ObjectType& row : kayKitObjects) byKind[row.Kind].insert(row.ID);
  EXPECT_EQ(byKind[ObjKindWall],
            (std::set<std::uint16_t>{1173, 1174, 1175, 1176, 1177, 1182, 1189, 1194, 1195, 1196,
                                     1197, 1198, 1199, 1200, 1201}));
  EXPECT_EQ(byKind[ObjKindDoor], (std::set<std::uint16_t>{1184, 1186, 1202, 1203}));
  EXPECT_EQ(byKind[ObjKindOpening], (std::set<std::uint16_t>{1193}));
  EXPECT_EQ(byKind[ObjKindTree].size(), 0u);
  // 204 rows minus 15 walls, 4 doors and 1 opening leaves 184 with no kind.
  EXPECT_EQ(byKind[ObjKindNone].size(), 204u - 15 - 4 - 1);
}

TEST(KayKit, RowsSingledOut) {
  struct Case {
    std::uint16_t id;
    std::string_view name;
    float height;
    bool blocksWalk, blocksMissile;
    std::array<float, 3> offset;
  };
  // Heights and offsets are compared with exact float equality, so each literal such as 0.89f or
  // 0.063f must be the very float the table holds.
  const Case cases[] = {
      {1000, "Banner Blue", 1.3f, false, false, {0, 0, -4}},
      {1043, "Barrel Large Decorated", 0.89f, true, false, {0, 0, 0}},
      {1047, "Barrier Column Half", 0.49f, true, false, {0, 0, 0}},
      {1065, "Box Stacked", 1.16f, true, true, {0, 0, 0}},
      {1075, "Coin", 0.04f, false, false, {0, 0.063f, 0}},
      {1117, "Key", 0.14f, false, false, {0, 0.201f, 0}},
      {1118, "Keyring", 0.09f, false, false, {0, 0.02f, 0}},
      {1119, "Keyring Hanging", 0.92f, false, false, {0, 2.6f, -3.5f}},
      {1127, "Rubble Half", 1.22f, true, true, {-2, 0, 0}},
      {1131, "Shelf Small Candles", 0.94f, false, false, {0, 2, -4}},
      {1132, "Shelves", 0.94f, false, false, {0, 0, -4}},
      {1138, "Stairs Wide", 1.78f, true, true, {0, 0, -2}},
      {1140, "Stairs Wood Decorated", 1.42f, true, true, {0, 0, -3}},
      {1143, "Sword Shield Broken", 1.11f, false, false, {0, 2, -3.5f}},
      {1160, "Torch Lit", 0.39f, false, false, {0, 0.395f, 0}},
      {1161, "Torch Mounted", 0.94f, false, false, {0, 2, -4}},
      {1171, "Wall T-split", 1.4f, true, true, {0, 0, 0}},
      {1176, "Wall Archedwindow Open", 1.4f, true, false, {0, 0, 0}},
      {1187, "Wall Doorway Sides", 1.4f, false, true, {0, 0, 0}},
      {1193, "Wall Open Scaffold", 1.4f, false, false, {0, 0, 0}},
      {1202, "Wall Doorway Open", 1.4f, false, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const ObjectType& row = objectByID()[c.id];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row.Name, c.name);
    EXPECT_EQ(row.Height, c.height);
    EXPECT_EQ(row.BlocksWalk, c.blocksWalk);
    EXPECT_EQ(row.BlocksMissile, c.blocksMissile);
    EXPECT_EQ(row.ModelOffset, c.offset);
  }
}

TEST(ObjectCatalog, TogglePairsAreMutual) {
  const std::map<std::uint16_t, std::uint16_t> want = {{4, 5},       {5, 4},       {1184, 1202},
                                                       {1202, 1184}, {1186, 1203}, {1203, 1186}};
  std::map<std::uint16_t, std::uint16_t> toggles;
  // Collects every nonzero Toggle; each pair must point both ways, such as 1184 to 1202 and 1202
  // back to 1184, and no other row may toggle.
  for (const ObjectType& row : objectCatalog()) {
    if (row.Toggle != 0) toggles[row.ID] = row.Toggle;
  }
  EXPECT_EQ(toggles, want);
  // Of the doorway rows shown, the open ones 1202 and 1203 carry a swing model and the closed 1184
  // carries none.
  EXPECT_EQ(objectByID()[1202].ModelSwing, "wall_doorway_door");
  EXPECT_EQ(objectByID()[1203].ModelSwing, "wall_doorway_scaffold_door");
  EXPECT_EQ(objectByID()[1184].ModelSwing, "");
}

TEST(GroundByID, DenseListWithZeroRecordAtVoid) {
  const std::vector<GroundType>& grounds = groundByID();
  // The size is the highest ground ID plus one, Water's 5 here, and the slot at GroundVoid holds a
  // default record.
  ASSERT_EQ(grounds.size(), 6u);
  EXPECT_EQ(grounds[GroundVoid], GroundType{});
  for (const GroundType& row : groundCatalog) EXPECT_EQ(grounds[row.ID], row);
  // Water sets no Walkable or Speed, so both stay at zero, while grass gets DefaultGroundSpeed.
  const GroundType water = {.ID = 5, .Name = "Water", .Color = 0x2F5F9A};
  EXPECT_EQ(grounds[GroundWater], water);
  EXPECT_EQ(grounds[GroundGrass].Speed, std::uint32_t{DefaultGroundSpeed});
}

TEST(ObjectByID, DenseListWithZeroRecordsInTheGaps) {
  const std::vector<ObjectType>& objects = objectByID();
  // 1204 is the highest object ID, 1203, plus one; IDs 7 up to the pack base are unused and must
  // hold default records.
  ASSERT_EQ(objects.size(), 1204u);
  EXPECT_EQ(objects[ObjNone], ObjectType{});
  // ASSERT rather than EXPECT, so one bad gap ends the test instead of reporting one failure per
  // ID.
  for (std::size_t id = 7; id < KayKitBase; ++id) ASSERT_EQ(objects[id], ObjectType{}) << id;
  for (const ObjectType& row : objectCatalog()) EXPECT_EQ(objects[row.ID], row);
  EXPECT_EQ(objects[1000].Name, "Banner Blue");
  // Confirms the dense copy of a pack row carries the completed fields, not the empty source
  // values.
  EXPECT_EQ(objects[1000].Color, 0x8A8478u);
  EXPECT_EQ(objects[1000].ModelTile, 4.0f);
  EXPECT_EQ(objects[1000].ModelRise, 1.4f);
  EXPECT_EQ(objects[1000].Category, kPackCategory);
}

TEST(DenseByID, LaterRowWinsAndGapsStayZero) {
  const GroundType rows[] = {
      {.ID = 3, .Name = "first"}, {.ID = 1, .Name = "one"}, {.ID = 3, .Name = "second"}};
  // The size is the highest ID plus one, so 4 here: IDs 0 and 2 stay default, and the later row
  // for ID 3 overwrites the earlier one; an empty input gives an empty vector, not one zero
  // record.
  const std::vector<GroundType> byID = denseByID<GroundType>(rows);
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID[0], GroundType{});
  EXPECT_EQ(byID[1].Name, "one");
  EXPECT_EQ(byID[2], GroundType{});
  EXPECT_EQ(byID[3].Name, "second");
  EXPECT_TRUE(denseByID<GroundType>({}).empty());
}

TEST(ObjectQueries, JoinsWall) {
  struct Case {
    std::uint16_t id;
    bool joins;
  };
  // Per the Kinds test, 1178 and 1187 are among the pack rows with no kind and do not join, while
  // 1193, the one opening, does; 1000 is a pack banner.
  const Case cases[] = {
      {ObjStoneWall, true}, {ObjDoorClosed, true}, {ObjDoorOpen, true}, {1173, true},
      {1184, true},         {1202, true},          {1193, true},        {ObjOakTree, false},
      {ObjTree, false},     {1000, false},         {1178, false},       {1187, false},
      {ObjNone, false},
  };
  for (const Case& c : cases) EXPECT_EQ(objectByID()[c.id].JoinsWall(), c.joins) << c.id;
}

}  // namespace
}  // namespace korvel
