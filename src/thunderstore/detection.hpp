#pragma once
// Whether a Thunderstore game is installed through Steam, where, and which
// build. Only reads the disk and never fails: whatever is missing or
// unreadable leads to one of the answers below. Each call looks again.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

// The answer of the detect commands, members in this order, absent values
// written as null:
//   {"installed": true, "appId": "1966720",
//    "installDir": "/home/ada/.local/share/Steam/steamapps/common/Lethal Company",
//    "executablePath": "/home/ada/.local/share/Steam/steamapps/common/Lethal Company/Lethal Company.exe",
//    "buildId": "12345678"}
struct ThunderstoreInstallation {
  bool installed = false;
  std::string appId;                          // the row's id, never the manifest's
  std::optional<std::string> installDir;      // whenever a manifest was found
  std::optional<std::string> executablePath;  // only when the executable exists
  std::optional<std::string> buildId;         // "buildid" of the manifest, as written
  // Not sent: the paths as the system has them, for the game's start.
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> library;  // the Steam library holding the manifest
};
json::Json to_json(const ThunderstoreInstallation& installation);

// The first Steam library (in the order of steam::list_steam_library_folders)
// holding the game's app manifest decides; its "installdir" (else the row's
// `steam_folder`) under steamapps/common is the installation folder. A
// manifest that is not UTF-8 counts as empty.
ThunderstoreInstallation detect_thunderstore_game(const ThunderstoreGame& game);

}  // namespace kelvo::thunderstore
