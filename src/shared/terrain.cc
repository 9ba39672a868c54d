/*
 * Defines the constant ground and base object tables and the test for whether an object joins
 * walls. Because of constinit, both tables are constant-initialised, so they hold their values
 * before any dynamic initialiser reads them.
 */
#include "shared/terrain.h"

namespace korvel {

// clang-format off
constinit const std::array<GroundType, 5> groundCatalog = {{
    {.ID = GroundGrass, .Name = "Grass",        .Color = 0x4F7A3A, .Walkable = true,  .Speed = 150},
    {.ID = GroundDirt,  .Name = "Dirt",         .Color = 0x7A5C3C, .Walkable = true,  .Speed = 110},
    {.ID = GroundStone, .Name = "Stone Floor",  .Color = 0x8A8A84, .Walkable = true,  .Speed = 100},
    {.ID = GroundWood,  .Name = "Wooden Floor", .Color = 0x9A6B3E, .Walkable = true,  .Speed = 100},
    {.ID = GroundWater, .Name = "Water",        .Color = 0x2F5F9A, .Walkable = false, .Speed = 0},
}};

// The two door rows point at each other through Toggle, and only the closed one blocks walking and
// missiles. Only the stone wall carries a model tile, a rise and the pack's category.
constinit const std::array<ObjectType, 6> baseObjects = {{
    {.ID = ObjOakTree,    .Name = "Oak Tree",         .Kind = ObjKindTree, .Color = 0x2F5A24, .Height = 1.6f, .BlocksWalk = true,  .BlocksMissile = true,  .Toggle = 0},
    {.ID = ObjPineTree,   .Name = "Pine Tree",        .Kind = ObjKindTree, .Color = 0x1F4A2C, .Height = 1.9f, .BlocksWalk = true,  .BlocksMissile = true,  .Toggle = 0},
    {.ID = ObjStoneWall,  .Name = "Stone Wall",       .Kind = ObjKindWall, .Color = 0x6E6A62, .Height = 1.4f, .BlocksWalk = true,  .BlocksMissile = true,  .Toggle = 0, .Model = "kaykit/wall", .ModelTile = 4, .ModelRise = 1.4f, .Category = "KayKit Dungeon Remastered"},
    {.ID = ObjDoorClosed, .Name = "Wooden Door",      .Kind = ObjKindDoor, .Color = 0x6B4423, .Height = 1.3f, .BlocksWalk = true,  .BlocksMissile = true,  .Toggle = ObjDoorOpen},
    {.ID = ObjDoorOpen,   .Name = "Open Wooden Door", .Kind = ObjKindDoor, .Color = 0x6B4423, .Height = 1.3f, .BlocksWalk = false, .BlocksMissile = false, .Toggle = ObjDoorClosed},
    {.ID = ObjTree,       .Name = "Tree",             .Kind = ObjKindTree, .Color = 0x3D6B2A, .Height = 2.0f, .BlocksWalk = true,  .BlocksMissile = true,  .Toggle = 0, .Model = "env_tree"},
}};
// clang-format on

bool ObjectType::JoinsWall() const {
  // Openings join walls as doors do, while trees and ObjKindNone do not; for example, Stone Wall
  // and both door rows give true and Oak Tree gives false.
  return Kind == ObjKindWall || Kind == ObjKindDoor || Kind == ObjKindOpening;
}

}  // namespace korvel
