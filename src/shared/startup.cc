// Start-up of the shared definitions: the tables that are built rather than written out.
//
// Everything is built by one function, in a fixed order, the first time any table is asked for,
// and korvelSharedDefinitionsReady below asks before main() runs. Every program that links
// korvel_shared pulls this file in (see src/shared/CMakeLists.txt), so the tables are complete
// before main() whether or not the program reads them; a table asked for by another file's
// static initialiser is built on that first call instead, never read half-made.
#include "shared/items.h"
#include "shared/kaykit.h"
#include "shared/ranged.h"
#include "shared/terrain.h"

namespace korvel {
namespace {

struct Tables {
  std::vector<ItemType> catalog;
  std::unordered_map<std::uint32_t, ItemType> catalogByID;
  std::unordered_map<std::uint32_t, bool> noArticle;
  std::vector<ObjectType> objectCatalog;
  std::vector<GroundType> groundByID;
  std::vector<ObjectType> objectByID;
};

Tables build() {
  Tables t;
  // The constant tables (vocations, ground types, base and pack objects) already hold their
  // values. First the item catalog and its lookups...
  t.catalog = withRanged(std::vector<ItemType>(baseItems.begin(), baseItems.end()));
  t.catalogByID = itemsByID(t.catalog);
  t.noArticle.insert_or_assign(ItemCheese, true);
  t.noArticle.insert_or_assign(ItemSmoke, true);
  // ...then the object catalog...
  const std::vector<ObjectType> pack = kayKit();
  t.objectCatalog.reserve(baseObjects.size() + pack.size());
  t.objectCatalog.assign(baseObjects.begin(), baseObjects.end());
  t.objectCatalog.insert(t.objectCatalog.end(), pack.begin(), pack.end());
  // ...and last the lists indexed by ID.
  t.groundByID = denseByID<GroundType>(groundCatalog);
  t.objectByID = denseByID<ObjectType>(t.objectCatalog);
  return t;
}

const Tables& tables() {
  static const Tables t = build();
  return t;
}

}  // namespace

const std::vector<ItemType>& catalog() { return tables().catalog; }
const std::unordered_map<std::uint32_t, ItemType>& catalogByID() { return tables().catalogByID; }
const std::unordered_map<std::uint32_t, bool>& noArticle() { return tables().noArticle; }
const std::vector<ObjectType>& objectCatalog() { return tables().objectCatalog; }
const std::vector<GroundType>& groundByID() { return tables().groundByID; }
const std::vector<ObjectType>& objectByID() { return tables().objectByID; }

}  // namespace korvel

// A plain C name, so that the link option in CMakeLists.txt can name it on every platform.
extern "C" {
extern const bool korvelSharedDefinitionsReady;
const bool korvelSharedDefinitionsReady = (korvel::tables(), true);
}
