#pragma once
// Sprocket's mods: MelonLoader DLLs in the game's "Mods" folder, enabled as
// "Foo.dll" and disabled as "Foo.dll.disabled". The folder is the only list.
// An import copies the player's file into the launcher's quarantine folder,
// scans that private copy and installs the copy; turning a mod on or off
// renames it; removing one unlinks that one file.
//
//   {"fileName": "Foo.dll.disabled", "displayName": "Foo", "path": "/…/Mods/Foo.dll.disabled",
//    "enabled": false, "sizeBytes": 39936}

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

struct SprocketMod {
  std::string fileName;
  std::string displayName;
  std::string path;
  bool enabled = false;
  std::uint64_t sizeBytes = 0;
};
json::Json to_json(const SprocketMod& mod);

// By display name in Unicode lower case (stable). Never fails.
std::vector<SprocketMod> list_sprocket_mods(const AppHandle& app);
// Errors: "Install Sprocket through Steam first.", "Choose a valid .dll mod
// file.", the DLL test's, the scanner's (the blocked copy stays in the
// quarantine as blocked-<sha256>.dll), "Could not stage the mod for
// scanning: …", "The mod has no file name.", "Could not add mod: …".
Status import_sprocket_mod(const AppHandle& app, const std::filesystem::path& source);
// Errors: "The file name is not valid.", "Sprocket is not installed.", "The
// selected mod no longer exists.", "Could not change mod state: …".
Status set_sprocket_mod_enabled(const AppHandle& app, std::string_view file_name, bool enabled);
// Unlinks the one file (a folder of that name is refused). Errors: the
// name's, "Sprocket is not installed.", "Could not remove mod: …".
Status remove_sprocket_mod(const AppHandle& app, std::string_view file_name);
// "backups", "game", "mods", else the factions folder; created, then opened.
Status open_sprocket_path(const AppHandle& app, std::string_view section);
Status open_sprocket_store();

}  // namespace kelvo::sprocket
