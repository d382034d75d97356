#pragma once
// The BepInEx bridge: the doorstop loader's files copied from a profile into
// the game's folder for the length of one modded run, and the command-line
// options that point the loader at the profile's BepInEx.
//
// A file the launcher copies belongs to it for that run only: it is removed
// when the run ends (or its start or activation fails), unless its content
// changed meanwhile. A file that was in the game folder before (the same
// bytes as the profile's) is never touched.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/game_runner.hpp"

namespace kelvo::thunderstore {

// The bridge files, in the order they are handled. Only winhttp.dll (the
// doorstop proxy) is mandatory.
inline constexpr std::array<std::string_view, 3> kBridgeFileNames{"winhttp.dll", "doorstop_config.ini",
                                                                  ".doorstop_version"};

struct BridgeFile {
  std::filesystem::path target;  // in the game folder
  std::filesystem::path source;  // the same-named file of the profile
  bool placed = false;           // this activation copied it
};

// The SHA-256 of a file as 64 lower-case hex digits, read in pieces of at
// most 64 KiB; the system's error text when it cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Copies the profile's bridge files that the game folder lacks; a file that
// is there already must hold the same bytes. Failures:
//   "The game folder already contains a different <name>. Disable the other mod manager/runtime before launching with Kelvo."
//   "Could not activate the BepInEx bridge: <system text>"
//   "The selected profile has no BepInEx bootstrap DLL."
//   the system's text when a digest cannot be taken.
// On every failure the files this activation copied are removed again.
Result<std::vector<BridgeFile>> activate_bepinex_bridge(const std::filesystem::path& profile_dir,
                                                        const std::filesystem::path& game_dir);

// Removes each placed file whose content still equals the profile's (or
// when neither can be read); never fails.
void deactivate_bepinex_bridge(const std::vector<BridgeFile>& files);

// The doorstop generation of a profile: the leading digits of its
// `.doorstop_version` ("4.4.1PEAK" is 4); without them, 4 when its
// `doorstop_config.ini` has a [General] section (doorstop 4's layout), else 3.
// The two generations name their command-line options differently, and a
// loader given options it does not know starts the game without mods.
int doorstop_major_version(const std::filesystem::path& profile_dir);

// The options of a modded start, for the profile's doorstop generation:
//   3: --doorstop-enable true --doorstop-target <core>/BepInEx.Preloader.dll
//      --doorstop-dll-search-override <core> --r2profile <id>
//   4: --doorstop-enabled true --doorstop-target-assembly <core>/BepInEx.Preloader.dll
//      --doorstop-mono-dll-search-path-override <core> --r2profile <id>
// where <core> is <profile>/BepInEx/core; the two paths are path arguments
// (the game reads them in its own path form).
std::vector<platform::GameArgument> doorstop_arguments(const std::filesystem::path& profile_dir,
                                                       std::string_view profile_id);

}  // namespace kelvo::thunderstore
