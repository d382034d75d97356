#pragma once
// The player's vehicle blueprints: files with the extension "blueprint" in
// folders below <data folder>/Factions. A profile id is a blueprint's path
// relative to the factions folder ("Germany/Blueprints/Vehicles/Tiger.blueprint");
// ids come from the listing and the import and return from the window
// unchanged, and `resolve_blueprint_path` is the one way from an id back to a
// file: it must lie inside the factions folder once links are resolved and
// end in ".blueprint". Imports land in the faction "Kelvo Imports".
//
//   {"id": "Germany/Blueprints/Vehicles/Tiger.blueprint", "name": "Tiger", "faction": "Germany",
//    "path": "/…/Factions/Germany/Blueprints/Vehicles/Tiger.blueprint", "modifiedAt": 1767225600,
//    "sizeBytes": 81234, "previewPath": "/…/Factions/Germany/Blueprints/Vehicles/Tiger.png"}
//
// The walk of the listing does not follow links to folders, so a link that
// leads back up cannot make it endless.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

inline constexpr std::string_view kImportFaction = "Kelvo Imports";

struct SprocketBlueprint {
  std::string id;
  std::string name;
  std::string faction;
  std::string path;
  std::uint64_t modifiedAt = 0;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> previewPath;
};
json::Json to_json(const SprocketBlueprint& blueprint);

// Newest first (stable, walk order for equal times). Never fails.
std::vector<SprocketBlueprint> list_sprocket_profiles(const AppHandle& app);
// The files below `folder` whose extension is "blueprint" in any case, depth
// first in listing order, links to folders not followed.
std::vector<std::filesystem::path> collect_blueprint_files(const std::filesystem::path& folder);
std::optional<SprocketBlueprint> describe_blueprint_file(const std::filesystem::path& factions,
                                                         const std::filesystem::path& file);

// The canonical file of a profile id. Errors: "No Sprocket profiles exist
// yet.", "The selected blueprint no longer exists.", "The selected blueprint
// path is not valid.".
Result<std::filesystem::path> resolve_blueprint_path(const std::filesystem::path& factions, std::string_view id);
Result<std::filesystem::path> resolve_blueprint_path(const AppHandle& app, std::string_view id);

// Errors: the resolution's, "Could not export blueprint: …".
Status export_sprocket_blueprint(const AppHandle& app, std::string_view profile_id,
                                 const std::filesystem::path& destination);
// Errors: "Choose a valid .blueprint file.", "The source file has no name.",
// "Could not import blueprint: …", "Could not create blueprint ID.".
Result<SprocketBlueprint> import_sprocket_blueprint(const AppHandle& app, const std::filesystem::path& source);

}  // namespace kelvo::sprocket
