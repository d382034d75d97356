#pragma once
// Where Bloons TD 6 is (Steam app 960090) and what every BTD6 command shares:
// the game's fixed names, the installation record, the mod file-name rules,
// the enabled mod files of a folder, the scan records in the launcher data
// folder's `security` folder, and the virus scanner the application uses.
//
// Nothing about the game is cached: every command finds it afresh, so the
// answer follows installs, moves and mod changes made outside the launcher.
//
//   {"installed": true, "appId": "960090",
//    "installDir": "/home/ada/.local/share/Steam/steamapps/common/BloonsTD6",
//    "executablePath": "/home/ada/.local/share/Steam/steamapps/common/BloonsTD6/BloonsTD6.exe",
//    "buildId": "15770385", "melonLoaderReady": false, "modHelperInstalled": false,
//    "securityScannerAvailable": true, "securityScannerName": "ClamAV", "enabledModCount": 0}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/scan.hpp"

namespace kelvo::btd6 {

inline constexpr std::string_view kAppId = "960090";
inline constexpr std::string_view kDefaultFolder = "BloonsTD6";
inline constexpr std::string_view kExecutable = "BloonsTD6.exe";
inline constexpr std::string_view kModsFolder = "Mods";
inline constexpr std::string_view kLoaderFolder = "MelonLoader";
inline constexpr std::string_view kProxyLibrary = "version.dll";
inline constexpr std::string_view kModHelperFile = "Btd6ModHelper.dll";
inline constexpr std::string_view kDisabledSuffix = ".disabled";
// The pinned managed runtime of this game.
inline constexpr std::string_view kRuntimeGameId = "btd6";
inline constexpr std::string_view kRuntimeVersion = "0.7.2";
// Mods are refused above this size (256 MiB).
inline constexpr std::uint64_t kMaxModBytes = 268435456;

struct Btd6Installation {
  bool installed = false;
  std::string appId{kAppId};
  std::optional<std::string> installDir;
  std::optional<std::string> executablePath;
  std::optional<std::string> buildId;
  bool melonLoaderReady = false;
  bool modHelperInstalled = false;
  bool securityScannerAvailable = false;
  std::uint64_t enabledModCount = 0;
  // Not sent: the paths as the system has them.
  std::optional<std::filesystem::path> game_dir;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> library;  // the Steam library holding the manifest
};
json::Json to_json(const Btd6Installation& installation);

// The scanner the application was set up with (its shared ScanSettings),
// else the one the environment names.
platform::ScanSettings scan_settings_of(const AppHandle& app);

// The installation as Steam's libraries and the game folder tell it; its
// `melonLoaderReady` looks at the game folder only, and the scanner is not
// looked for (`securityScannerAvailable` stays false): finding it may ask a
// scanner daemon, which the commands that only need the game folder do not
// wait for. Never fails.
Btd6Installation find_btd6_installation();
// The same, also counting a ready managed runtime as a usable loader, and
// with the scanner looked for.
Btd6Installation detect_btd6_installation(const AppHandle& app);

// The enabled mod files directly in `folder` (regular files, links
// followed, whose extension is "dll" in any case), in listing order. A
// folder that cannot be listed gives nothing.
std::vector<std::filesystem::path> list_dll_files(const std::filesystem::path& folder);

// A bare file name from the window: its trimmed text is not empty and it is
// exactly one path component (no `/`, `\`, drive, `.` or `..`, no NUL).
// Answers the name unchanged, or "The mod file name is invalid."
Result<std::string> validate_mod_file_name(std::string_view name);

// The name without every trailing ".disabled" is "Btd6ModHelper.dll", ASCII
// case ignored.
bool is_mod_helper_file_name(std::string_view name);

// `name` without every trailing `suffix` (exact case).
std::string strip_suffixes(std::string name, std::string_view suffix);

// The extension of a file name as text ("dll"), empty when it has none
// (".dll" alone has none) or is not UTF-8.
std::string extension_of(const std::filesystem::path& path);

// The scan record of one mod content, kept as
// <data>/security/btd6-scans/<sha256>.json (pretty, two-space indent):
//   {"sha256": "…", "scannedAt": 1767225600,
//    "engine": "Microsoft Defender + Kelvo static inspection", "riskSignals": []}
struct Btd6ScanRecord {
  std::string sha256;
  std::uint64_t scannedAt = 0;
  std::string engine;
  std::vector<std::string> riskSignals;
};
json::Json to_json(const Btd6ScanRecord& record);
Result<Btd6ScanRecord> read_scan_record(const json::Record& record);

// <data>/security, /security/quarantine.
Result<std::filesystem::path> security_dir(const AppHandle& app);
Result<std::filesystem::path> quarantine_dir(const AppHandle& app);
// The record path for `digest`, creating the btd6-scans folder.
Result<std::filesystem::path> btd6_scan_record_path(const AppHandle& app, std::string_view digest);
// <data>/security/btd6-helper-build.json; creates nothing.
Result<std::filesystem::path> btd6_helper_build_record_path(const AppHandle& app);

}  // namespace kelvo::btd6
