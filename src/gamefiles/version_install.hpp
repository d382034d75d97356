#pragma once
// Everything one launch needs of a Minecraft version and its mod loader, on
// disk and verified: the version document, the client jar, the loader
// profile (Fabric from its metadata service; Forge and NeoForge from their
// installers), the libraries selected for this platform, the natives, the
// assets and the logging configuration. Files already present with their
// published size and SHA-1 are reused. The version manifest is read afresh
// unless the saved version document still matches the manifest entry it was
// installed from; loader metadata is read afresh each time.
//
// Progress goes out on the launch's "download-progress" entry between 5 and
// 86 percent (a runtime installed for a loader installer sends its own 88 to
// 97 in between).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/version_metadata.hpp"

namespace kelvo::gamefiles {

// The game folder `minecraft` of the launcher data folder and the folders
// below it that one game version uses.
struct GameDirectories {
  std::filesystem::path root;         // <data>/minecraft
  std::filesystem::path versions;     // <root>/versions
  std::filesystem::path libraries;    // <root>/libraries
  std::filesystem::path assets;       // <root>/assets
  std::filesystem::path natives;      // <root>/natives/<game version>
  std::filesystem::path log_configs;  // <root>/log-configs
};
GameDirectories game_directories(const std::filesystem::path& launcher_data,
                                 std::string_view game_version);
// The same from the application's launcher data folder; "The launcher data
// folder is unavailable." when it cannot be resolved.
Result<GameDirectories> game_directories(const AppHandle& app, std::string_view game_version);

// What the install hands to the launch.
struct PreparedVersion {
  VersionMetadata metadata;  // vanilla, or vanilla with the loader profile merged onto it
  std::string version_name;  // metadata.id, or the game version when that is empty
  std::vector<std::filesystem::path> classpath;  // selected libraries in order, then the client jar
  std::filesystem::path libraries_dir;
  std::filesystem::path natives_dir;  // freshly refilled
  std::filesystem::path assets_dir;
  std::string asset_index_id;
  std::optional<std::string> logging_argument;  // `${path}` already filled
  std::uint32_t java_major_version = 8;
};

// The main class of modern Forge and NeoForge, which finds the game itself:
// the client jar then stays off the class path.
inline constexpr std::string_view kBootstrapLauncherClass = "cpw.mods.bootstraplauncher.BootstrapLauncher";

// What one install is asked for.
struct VersionInstallRequest {
  std::string progress_id;  // "launch-" + instance id
  std::string game_version;
  std::string loader;       // as the window sent it; compared after ASCII lower-casing
  std::optional<std::string> requested_loader_version;  // only NeoForge honours it
};

// What the install works with besides the request: where the game files go,
// where progress goes, the client, the addresses and how a Java for a loader
// installer is found.
struct VersionInstallContext {
  std::filesystem::path launcher_data;
  events::EventSink& events;
  const GameDownloadClient& client;
  const endpoints::Endpoints& endpoints;
  // Finds (or installs) a Java of the major version for a loader installer.
  std::function<Result<std::filesystem::path>(std::uint32_t major)> java_for_installer;
};

// Installs and verifies the version with its loader and answers what the
// command line needs, or the sentence of the step that failed (files
// already written stay). An unknown loader fails, after the client jar, with
// the loader name as sent followed by " launching is not ready yet. Use
// Vanilla, Fabric, Forge or NeoForge for this build.".
Result<PreparedVersion> install_minecraft_version(const VersionInstallContext& context,
                                                  const VersionInstallRequest& request);

// The same for a launch: the application's data folder, events and endpoints,
// and Java discovery with the Mojang runtime as the fallback for installers.
Result<PreparedVersion> install_minecraft_version(AppHandle& app, const GameDownloadClient& client,
                                                  const VersionInstallRequest& request);

// The Java for `major`: an installed one (discovery), else the Mojang runtime
// installed below `app`'s data folder with progress on `progress_id`.
Result<std::filesystem::path> find_or_install_java(AppHandle& app, const GameDownloadClient& client,
                                                   std::string_view progress_id,
                                                   std::uint32_t major);

}  // namespace kelvo::gamefiles
