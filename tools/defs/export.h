// The shared game definitions as JSON, for the programs that cannot link them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::defs {

// The tables that can be exported, in the order of the full export.
inline constexpr std::array<std::string_view, 7> kTableNames = {
    "vocations", "items", "noArticle", "grounds", "objects", "groundByID", "objectByID"};

// One object whose members are all the tables, in kTableNames order.
std::string ExportAll();

// Just the table `name` (a JSON array), or nothing when `name` is not in kTableNames.
std::optional<std::string> ExportTable(std::string_view name);

}  // namespace korvel::defs
