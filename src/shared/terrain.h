// Terrain: ground types, object types, and the lists that find a type by its number.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel {

struct GroundType {
  std::uint16_t ID = 0;
  std::string_view Name{};
  std::uint32_t Color = 0;  // 0xRRGGBB
  bool Walkable = false;
  std::uint32_t Speed = 0;

  bool operator==(const GroundType&) const = default;
};

inline constexpr std::uint16_t GroundVoid = 0;  // no ground; no catalog row
inline constexpr std::uint16_t GroundGrass = 1;
inline constexpr std::uint16_t GroundDirt = 2;
inline constexpr std::uint16_t GroundStone = 3;
inline constexpr std::uint16_t GroundWood = 4;
inline constexpr std::uint16_t GroundWater = 5;
inline constexpr int DefaultGroundSpeed = 150;

enum ObjectKind : std::uint8_t {
  ObjKindNone = 0,
  ObjKindTree = 1,
  ObjKindWall = 2,
  ObjKindDoor = 3,
  ObjKindOpening = 4,
};

struct ObjectType {
  std::uint16_t ID = 0;
  std::string_view Name{};
  ObjectKind Kind = ObjKindNone;
  std::uint32_t Color = 0;  // 0xRRGGBB
  float Height = 0;
  bool BlocksWalk = false;
  bool BlocksMissile = false;
  std::uint16_t Toggle = 0;  // the closed or open counterpart of a door; 0 = none
  std::string_view Model{};  // model path without extension; empty = no model
  float ModelTile = 0;
  float ModelRise = 0;
  std::array<float, 3> ModelOffset{};
  std::string_view ModelSwing{};  // stem of the swinging door model of an open doorway
  std::string_view Category{};

  // Whether wall pieces next to this object connect to it: walls, doors and openings do, which
  // lets a wall line run through a doorway. Trees and free-standing pieces do not.
  bool JoinsWall() const;

  bool operator==(const ObjectType&) const = default;
};

inline constexpr std::uint16_t ObjNone = 0;  // no object; no catalog row
inline constexpr std::uint16_t ObjOakTree = 1;
inline constexpr std::uint16_t ObjPineTree = 2;
inline constexpr std::uint16_t ObjStoneWall = 3;
inline constexpr std::uint16_t ObjDoorClosed = 4;
inline constexpr std::uint16_t ObjDoorOpen = 5;
inline constexpr std::uint16_t ObjTree = 6;

// --- Internal to the shared definitions (the export tool and the tests read them too) ---

// Constant from program start.
extern const std::array<GroundType, 5> groundCatalog;
extern const std::array<ObjectType, 6> baseObjects;

// Built once before main() runs, read-only afterwards: the six base objects followed by the
// completed pack objects (IDs 1 to 6, then 1000 to 1203)...
const std::vector<ObjectType>& objectCatalog();
// ...and the ground and object types indexed by ID, each list as long as its highest ID plus one,
// with zero records (ID 0, reading as GroundVoid and ObjNone) where no type has that number.
const std::vector<GroundType>& groundByID();
const std::vector<ObjectType>& objectByID();

// A list indexed by ID: a copy of each row at index row.ID, later rows replacing earlier ones
// with the same ID, and zero records in between.
template <class T>
std::vector<T> denseByID(std::span<const T> rows) {
  std::vector<T> byID;
  for (const T& row : rows) {
    if (byID.size() <= row.ID) byID.resize(std::size_t{row.ID} + 1);
    byID[row.ID] = row;
  }
  return byID;
}

}  // namespace korvel
