// Object types made from the KayKit Dungeon Remastered model pack.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shared/terrain.h"

namespace korvel {

inline constexpr std::uint16_t KayKitBase = 1000;  // ID of the first pack object

// --- Internal to the shared definitions (the export tool and the tests read them too) ---

// The 204 pack objects, IDs 1000 to 1203, as listed: colour, model tile, model rise and category
// are left for kayKit() to fill in. Constant from program start.
extern const std::array<ObjectType, 204> kayKitObjects;

// The completed pack objects: a copy of every row of kayKitObjects, in order, with the pack's
// colour 0x8A8478, model tile 4, model rise 1.4 and category "KayKit Dungeon Remastered".
// kayKitObjects itself is left unchanged.
std::vector<ObjectType> kayKit();

}  // namespace korvel
