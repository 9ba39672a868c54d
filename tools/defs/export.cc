/*
 * Serialises the shared definition tables into JSON through JsonWriter. A writeRecord overload per
 * record type writes one object, writeRecords wraps a span of them in an array, and writeTable
 * maps a table name to its source. ExportAll writes every name of kTableNames as a member of one
 * object, while ExportTable writes one bare array.
 */
#include "export.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "json_writer.h"
#include "shared/items.h"
#include "shared/terrain.h"
#include "shared/vocations.h"

namespace korvel::defs {
namespace {

// Records become objects whose member names are the field names, every field present, in
// field order; enumerations and colours are numbers.

void writeRecord(JsonWriter& w, const VocationInfo& v) {
  w.beginObject();
  w.key("Name"), w.string(v.Name);
  // Brace-initialising std::uint64_t picks JsonWriter's unsigned overload, which an argument of
  // another integer type would not choose unambiguously among the four number overloads, and fails
  // to compile if the field's value would narrow.
  w.key("HPPerLevel"), w.number(std::uint64_t{v.HPPerLevel});
  w.key("ManaPerLevel"), w.number(std::uint64_t{v.ManaPerLevel});
  w.key("HPRegenMs"), w.number(std::uint64_t{v.HPRegenMs});
  w.key("HPRegenAmount"), w.number(std::uint64_t{v.HPRegenAmount});
  w.key("ManaRegenMs"), w.number(std::uint64_t{v.ManaRegenMs});
  w.key("ManaRegenAmount"), w.number(std::uint64_t{v.ManaRegenAmount});
  w.key("ManaMultiplier"), w.number(v.ManaMultiplier);
  w.key("SkillMultiplier");
  w.beginArray();
  // Multipliers go through the double overload, so a value that is not finite becomes null.
  for (double m : v.SkillMultiplier) w.number(m);
  w.endArray();
  w.endObject();
}

void writeRecord(JsonWriter& w, const ItemType& t) {
  w.beginObject();
  w.key("ID"), w.number(std::uint64_t{t.ID});
  w.key("Name"), w.string(t.Name);
  w.key("Cat"), w.number(std::uint64_t{t.Cat});
  w.key("Atk"), w.number(std::uint64_t{t.Atk});
  w.key("Skill"), w.number(std::uint64_t{t.Skill});
  w.key("Weapon"), w.number(std::uint64_t{t.Weapon});
  // Range is the only item field written through the signed overload, so a negative value keeps
  // its sign.
  w.key("Range"), w.number(std::int64_t{t.Range});
  w.key("Ammo"), w.number(std::uint64_t{t.Ammo});
  w.key("Missile"), w.number(std::uint64_t{t.Missile});
  w.key("Fragility"), w.number(std::uint64_t{t.Fragility});
  w.key("Special"), w.number(std::uint64_t{t.Special});
  w.key("SpecialStrength"), w.number(std::uint64_t{t.SpecialStrength});
  w.key("Mana"), w.number(std::uint64_t{t.Mana});
  w.key("WandDamage"), w.number(std::uint64_t{t.WandDamage});
  w.key("WandVariation"), w.number(std::uint64_t{t.WandVariation});
  w.key("Element"), w.number(std::uint64_t{t.Element});
  w.key("MinLevel"), w.number(std::uint64_t{t.MinLevel});
  w.key("Vocs"), w.number(std::uint64_t{t.Vocs});
  w.key("Def"), w.number(std::uint64_t{t.Def});
  w.key("Arm"), w.number(std::uint64_t{t.Arm});
  w.key("Capacity"), w.number(std::uint64_t{t.Capacity});
  w.key("Fixed"), w.boolean(t.Fixed);
  w.key("Blocking"), w.boolean(t.Blocking);
  w.key("Stackable"), w.boolean(t.Stackable);
  w.key("Corpse"), w.boolean(t.Corpse);
  w.endObject();
}

void writeRecord(JsonWriter& w, const GroundType& g) {
  w.beginObject();
  w.key("ID"), w.number(std::uint64_t{g.ID});
  w.key("Name"), w.string(g.Name);
  w.key("Color"), w.number(std::uint64_t{g.Color});
  w.key("Walkable"), w.boolean(g.Walkable);
  w.key("Speed"), w.number(std::uint64_t{g.Speed});
  w.endObject();
}

void writeRecord(JsonWriter& w, const ObjectType& o) {
  w.beginObject();
  w.key("ID"), w.number(std::uint64_t{o.ID});
  w.key("Name"), w.string(o.Name);
  w.key("Kind"), w.number(std::uint64_t{o.Kind});
  w.key("Color"), w.number(std::uint64_t{o.Color});
  w.key("Height"), w.number(o.Height);
  w.key("BlocksWalk"), w.boolean(o.BlocksWalk);
  w.key("BlocksMissile"), w.boolean(o.BlocksMissile);
  w.key("Toggle"), w.number(std::uint64_t{o.Toggle});
  w.key("Model"), w.string(o.Model);
  w.key("ModelTile"), w.number(o.ModelTile);
  w.key("ModelRise"), w.number(o.ModelRise);
  w.key("ModelOffset");
  w.beginArray();
  for (float f : o.ModelOffset) w.number(f);
  w.endArray();
  w.key("ModelSwing"), w.string(o.ModelSwing);
  w.key("Category"), w.string(o.Category);
  w.endObject();
}

// T is given at each call because a span's element type is not deduced from the containers passed
// in.
template <class T>
void writeRecords(JsonWriter& w, std::span<const T> rows) {
  w.beginArray();
  for (const T& row : rows) writeRecord(w, row);
  w.endArray();
}

// Writes, as an array, only the ids whose mapped flag is true; ids mapped to false are left out.
void writeNoArticle(JsonWriter& w) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, member] : noArticle()) {
    if (member) ids.push_back(id);
  }
  // Sorting makes the output independent of the order in which noArticle() yields its entries.
  std::ranges::sort(ids);
  w.beginArray();
  for (std::uint32_t id : ids) w.number(std::uint64_t{id});
  w.endArray();
}

// Writes the table `name`; false when there is none of that name.
bool writeTable(JsonWriter& w, std::string_view name) {
  // Each name in kTableNames needs a branch here, or ExportAll would write that key with no value
  // after it.
  if (name == "vocations")
    writeRecords<VocationInfo>(w, vocations);
  else if (name == "items")
    writeRecords<ItemType>(w, catalog());
  else if (name == "noArticle")
    writeNoArticle(w);
  else if (name == "grounds")
    writeRecords<GroundType>(w, groundCatalog);
  else if (name == "objects")
    writeRecords<ObjectType>(w, objectCatalog());
  else if (name == "groundByID")
    writeRecords<GroundType>(w, groundByID());
  else if (name == "objectByID")
    writeRecords<ObjectType>(w, objectByID());
  else
    return false;
  return true;
}

}  // namespace

std::string ExportAll() {
  JsonWriter w;
  w.beginObject();
  for (std::string_view name : kTableNames) {
    w.key(name);
    // The result goes unchecked because each name of kTableNames has a branch in writeTable, so a
    // value always follows the key.
    writeTable(w, name);
  }
  w.endObject();
  return w.text();
}

std::optional<std::string> ExportTable(std::string_view name) {
  JsonWriter w;
  // An unknown name returns before anything is written; a known one yields the bare array, ending
  // in a line feed because the array is the outermost value.
  if (!writeTable(w, name)) return std::nullopt;
  return w.text();
}

}  // namespace korvel::defs
