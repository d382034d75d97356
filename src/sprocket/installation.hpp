#pragma once
// Where Sprocket is (Steam app 1674170), where the player's Sprocket data
// lives, and where the launcher keeps its backups of it.
//
// The game folder comes from Steam's libraries. The data folder is the
// game's "Documents\My Games\Sprocket" in the Windows user profile the game
// runs under: on Linux that is the steamuser profile of the game's Proton
// prefix (<library>/steamapps/compatdata/1674170/pfx/drive_c/users/steamuser);
// without a prefix, the folder the setting KELVO_SPROCKET_DATA_DIR /
// "sprocketDataDir" names (for a game run with plain Wine); else
// $HOME/Documents/My Games/Sprocket. A OneDrive copy of Documents
// (<profile>/OneDrive/Documents/…) counts only when the plain one is absent.
//
// Nothing about the game is cached: every command finds it afresh.
//
//   {"installed": true, "appId": "1674170",
//    "installDir": "/home/ada/.local/share/Steam/steamapps/common/Sprocket",
//    "executablePath": "/home/ada/.local/share/Steam/steamapps/common/Sprocket/Sprocket.exe",
//    "steamLibrary": "/home/ada/.local/share/Steam", "buildId": "14850130",
//    "dataDir": "/home/ada/.local/share/Steam/steamapps/compatdata/1674170/pfx/drive_c/users/steamuser/Documents/My Games/Sprocket",
//    "melonLoaderInstalled": false, "kelvoRuntimeInstalled": false, "kelvoRuntimeVersion": null,
//    "securityScannerAvailable": true, "scannerName": "ClamAV"}
//
// `scannerName` (the scanner that checks mods, the host's usual one when none
// is found) follows the other members so the window can name it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

inline constexpr std::string_view kAppId = "1674170";
inline constexpr std::string_view kExecutable = "Sprocket.exe";
inline constexpr std::string_view kDefaultFolder = "Sprocket";
inline constexpr std::string_view kModsFolder = "Mods";
inline constexpr std::string_view kLoaderFolder = "MelonLoader";
inline constexpr std::string_view kDisabledSuffix = ".disabled";
// The managed runtime of this game (btd6/managed_runtime.hpp).
inline constexpr std::string_view kRuntimeGameId = "sprocket";
inline constexpr std::string_view kRuntimeVersion = "0.7.3";
// The Windows user of every Proton prefix.
inline constexpr std::string_view kProtonUser = "steamuser";

struct SprocketInstallation {
  bool installed = false;
  std::string appId{kAppId};
  std::optional<std::string> installDir;
  std::optional<std::string> executablePath;
  std::optional<std::string> steamLibrary;
  std::optional<std::string> buildId;
  std::string dataDir;
  bool melonLoaderInstalled = false;
  bool kelvoRuntimeInstalled = false;
  std::optional<std::string> kelvoRuntimeVersion;
  bool securityScannerAvailable = false;
  std::string scannerName;
  // Not sent: the paths as the system has them.
  std::optional<std::filesystem::path> game_dir;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> library;
  std::filesystem::path data_dir;
};
json::Json to_json(const SprocketInstallation& installation);

// The installation without the runtime state (always "not installed") and
// without looking for the scanner, which may ask a scanner daemon. Never
// fails.
SprocketInstallation locate_sprocket_installation(const AppHandle& app);
// The whole picture for the window: also the managed runtime and the scanner.
SprocketInstallation detect_sprocket_installation(const AppHandle& app);

// The data folder (see the top of this file); creates nothing.
std::filesystem::path find_sprocket_data_dir(const AppHandle& app);
// The same for given Steam libraries, the game's own library first when
// known, and the launcher data folder that holds the settings.
std::filesystem::path find_sprocket_data_dir(const std::vector<std::filesystem::path>& libraries,
                                             const std::optional<std::filesystem::path>& game_library,
                                             const std::filesystem::path& launcher_data);
// The data folder of a Windows user profile: <profile>/Documents/My Games/Sprocket,
// or the OneDrive one when only that exists.
std::filesystem::path data_dir_in_profile(const std::filesystem::path& profile);

// <data folder>/Factions, the root of the player's blueprints.
std::filesystem::path sprocket_factions_dir(const std::filesystem::path& data_dir);
// <launcher data>/sprocket/backups, created on every call.
Result<std::filesystem::path> sprocket_backups_dir(const AppHandle& app);

// A name from the window that must be one plain entry of a folder: not empty
// or white space only, no "/", "\" or NUL, not "." or "..", no drive.
// "The file name is not valid."
Status validate_file_name_component(std::string_view name);

// The system's text of a failed file operation.
std::string error_text(const std::error_code& ec);

}  // namespace kelvo::sprocket
