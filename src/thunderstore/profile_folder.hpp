#pragma once
// Where a Thunderstore profile lives, what its manifest holds, and the two
// answer records of the prepare and launch commands.
//
// A profile is one complete BepInEx set-up for one game, kept in the
// launcher's data folder at <data>/<game data_folder>/profiles/<profile id>
// and attached to the game only while a modded run lasts. Its manifest
// `kelvo-profile.json` records what it was built from, so an unchanged
// profile can be reused without downloading anything:
//
//   {
//     "formatVersion": 1,
//     "profileId": "default",
//     "directPackageIds": ["Owner-Mod"],
//     "installedPackageIds": ["Owner-Mod-1.0.0", "BepInEx-BepInExPack-5.4.2100"],
//     "installedFiles": 42
//   }

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

inline constexpr std::string_view kProfileManifestName = "kelvo-profile.json";
inline constexpr std::uint8_t kProfileFormatVersion = 1;
inline constexpr std::string_view kInvalidProfileId = "The Thunderstore profile ID is invalid.";

// 1 to 80 bytes, each an ASCII letter, digit, '-' or '_'. Used unchanged
// (letter case kept).
bool is_valid_profile_id(std::string_view id);

// <data>/<data_folder>/profiles: the folder that holds a game's profiles
// and their staging folders. Touches nothing on disk.
std::filesystem::path profiles_folder(const std::filesystem::path& data_folder, const ThunderstoreGame& game);

// The folder of profile `id`: the id is checked first (kInvalidProfileId),
// then the launcher data folder is resolved (its sentence passes on). Neither
// creates, tests nor canonicalises anything on disk.
Result<std::filesystem::path> profile_dir_in(const std::filesystem::path& data_folder, const ThunderstoreGame& game,
                                             std::string_view id);
Result<std::filesystem::path> resolve_thunderstore_profile_dir(const AppHandle& app, const ThunderstoreGame& game,
                                                               std::string_view id);

// Removes the staging folders of the profile in `profile_dir` (beside it,
// named as launcher temporaries of it) that no preparation holds: what a
// killed preparation left, or what goes with a removed profile. Answers how
// many went.
std::size_t remove_profile_staging(const std::filesystem::path& profile_dir);

// The manifest. Reading requires all five members with their exact types
// (a repeated member is refused) and ignores members it does not know.
struct ProfileManifest {
  std::uint8_t formatVersion = kProfileFormatVersion;
  std::string profileId;
  std::vector<std::string> directPackageIds;
  std::vector<std::string> installedPackageIds;
  std::uint64_t installedFiles = 0;

  bool operator==(const ProfileManifest&) const = default;
};
Result<ProfileManifest> read_profile_manifest(const json::Value& value);
json::Json write_profile_manifest(const ProfileManifest& manifest);

// The manifest of the profile in `profile_dir`; nullopt when it is missing,
// not a regular file, too large, or unreadable as a manifest (each of which
// only means "not reusable").
std::optional<ProfileManifest> load_profile_manifest(const std::filesystem::path& profile_dir);
// Writes `kelvo-profile.json` into `profile_dir` (two-space indentation, no
// trailing newline), replacing any earlier one atomically. A failure is the
// system's sentence.
Status store_profile_manifest(const std::filesystem::path& profile_dir, const ProfileManifest& manifest);

// True when `winhttp.dll` at the root and BepInEx/core/BepInEx.Preloader.dll
// are regular files (a link to one does not count).
bool profile_runtime_ready(const std::filesystem::path& profile_dir);

// The answer of the prepare commands.
struct ThunderstorePrepareResult {
  std::string profileId;
  std::string path;
  std::uint64_t directPackages = 0;
  std::uint64_t installedPackages = 0;
  std::uint64_t installedFiles = 0;
  bool runtimeReady = false;
};
json::Json to_json(const ThunderstorePrepareResult& result);

// The counts of `manifest` for the profile folder `profile_dir`; the
// manifest's own profile id is not used. `runtimeReady` is true when no
// package was asked for, else whether the folder's runtime is complete.
ThunderstorePrepareResult build_profile_result(std::string_view profile_id, const std::filesystem::path& profile_dir,
                                               const ProfileManifest& manifest);

// The answer of the launch commands. `versionId` is the Steam build id, or
// "Steam" when none is known; `installedPackages` is 0 without mods.
struct ThunderstoreLaunchResult {
  std::uint32_t pid = 0;
  std::string versionId;
  bool modded = false;
  std::uint64_t installedPackages = 0;
};
json::Json to_json(const ThunderstoreLaunchResult& result);

// A package's folder name inside BepInEx/plugins and its siblings: ASCII
// letters, digits, '-', '.' and '_' stay, every other character (one UTF-8
// sequence, whatever its length; an invalid byte on its own) becomes one '_'.
std::string sanitize_package_folder_name(std::string_view text);

}  // namespace kelvo::thunderstore
