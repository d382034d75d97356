#pragma once
// The managed mod runtime: one pinned MelonLoader release per game, kept in
// the launcher data folder, and everything a modded start of a MelonLoader
// game needs from it. Bloons TD 6 uses it with ("btd6", "0.7.2"); any other
// MelonLoader game passes its own game id and pin.
//
//   <data>/managed-runtimes/<game id>/melonloader-<version>/
//       version.dll, dobby.dll, MelonLoader/…   the release as unpacked
//       kelvo-runtime.json                      the marker, written last
//       Mods/                                   the mods of the running start
//
// The install (`ensure_managed_runtime`) looks the release up by its tag on
// the code host's release API, takes the asset "MelonLoader.x64.zip" only
// from the allow-listed address, downloads it capped in memory, checks size
// and SHA-256 against the release's own digest (a release without one is
// refused), scans it, unpacks it with libarchive into a private staging
// folder within the entry and byte caps, checks the unpacked tree, writes
// the marker and moves the folder into place with one rename. A ready
// runtime is reused without any request.
//
// A modded start copies the two bridge files into the game folder, stages
// the enabled mods in the runtime folder, sets a game folder's own
// "MelonLoader" aside (`prepare_modded_launch`), starts the game through the
// one Windows-game runner with the proxy's DLL override and the loader's base
// folder (`start_melonloader_game`), and undoes the game folder's changes when
// it ends (`cleanup_modded_launch`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/keyed_lock.hpp"
#include "platform/process.hpp"
#include "platform/scan.hpp"
#include "platform/game_runner.hpp"

namespace kelvo::btd6 {

// The code host whose releases carry MelonLoader (and the BTD6 Mod Helper).
// Every member is a setting (environment variable, else the launcher
// settings file's member), with the public service as its default:
//   KELVO_CODE_HOST_API / "codeHostApi"                      https://api.github.com
//   KELVO_CODE_HOST_SITE / "codeHostSite"                    https://github.com
//   KELVO_CODE_HOST_DOWNLOAD_HOSTS / "codeHostDownloadHosts" the site's host and the hosts its
//                                                             release downloads redirect to (comma-separated)
//   KELVO_MELONLOADER_OWNER / "melonLoaderOwner"             LavaGang
//   KELVO_MELONLOADER_REPOSITORY / "melonLoaderRepository"   MelonLoader
//   KELVO_BTD6_MOD_HELPER_OWNER / "btd6ModHelperOwner"       gurrenm3
struct CodeHostSettings {
  std::string api_base = "https://api.github.com";
  std::string site_base = "https://github.com";
  std::vector<std::string> download_hosts = {"github.com", "objects.githubusercontent.com",
                                             "release-assets.githubusercontent.com"};
  std::string melonloader_owner = "LavaGang";
  std::string melonloader_repository = "MelonLoader";
  std::string mod_helper_owner = "gurrenm3";
};
CodeHostSettings code_host_settings(const std::filesystem::path& data_folder);
// The user agent of every request to the code host.
inline constexpr std::string_view kCodeHostUserAgent = "Kelvo-Launcher/0.6";

// Limits of the install.
inline constexpr std::uint64_t kMaxRuntimeArchiveBytes = 134217728;  // 128 MiB
inline constexpr std::size_t kMaxRuntimeEntries = 4096;
inline constexpr std::uint64_t kMaxRuntimeBytes = 805306368;        // 768 MiB
inline constexpr std::string_view kRuntimeAssetName = "MelonLoader.x64.zip";
inline constexpr std::string_view kRuntimeMarker = "kelvo-runtime.json";

// One lock per game id for the commands that change a game's folder or its
// runtime (launch preparation, repair, installs), so two of them never
// interleave; commands run on the worker pool and wait here, never the
// window.
KeyedLock game_operation_lock(std::string_view game_id);

// The marker, pretty-printed, no final line feed:
//   {"version": "0.7.2", "sourceUrl": "https://github.com/…/MelonLoader.x64.zip",
//    "archiveSha256": "…", "installedAt": 1767225600}
struct ManagedRuntimeManifest {
  std::string version;
  std::string sourceUrl;
  std::string archiveSha256;
  std::uint64_t installedAt = 0;
};
json::Json to_json(const ManagedRuntimeManifest& manifest);
Result<ManagedRuntimeManifest> read_runtime_manifest(const json::Record& record);

// <data>/managed-runtimes/<game id>/melonloader-<version>. The game id holds
// only a-z, 0-9 and '-' ("The managed runtime game ID is invalid."); then the
// data folder's own error. Touches nothing.
Result<std::filesystem::path> managed_runtime_dir(const std::filesystem::path& data_folder, std::string_view game_id,
                                                  std::string_view version);
Result<std::filesystem::path> managed_runtime_dir(const AppHandle& app, std::string_view game_id,
                                                  std::string_view version);

// "version.dll" is a regular file and "MelonLoader" a folder in `folder`.
bool is_runtime_bridge_present(const std::filesystem::path& folder);
// The marker reads, names `version` exactly, and the bridge is present.
bool is_runtime_ready(const std::filesystem::path& runtime_dir, std::string_view version);

struct RuntimeInstallOptions {
  platform::ScanSettings scan;
  CodeHostSettings host;
};

// The runtime folder once a complete runtime of `version` is there (see the
// top of this file); a stale folder is deleted before the network is asked,
// so a failure leaves the runtime absent, never half-installed. Blocks for
// the download, the scans and the unpacking.
Result<std::filesystem::path> ensure_managed_runtime(const std::filesystem::path& data_folder,
                                                     std::string_view game_id, std::string_view version,
                                                     const RuntimeInstallOptions& options);
// The same with the application's scanner and settings.
Result<std::filesystem::path> ensure_managed_runtime(const AppHandle& app, std::string_view game_id,
                                                     std::string_view version);

// Walks an unpacked runtime: at most 4096 entries and 768 MiB of files, no
// symbolic link, nothing that resolves outside `folder`.
Status check_unpacked_runtime(const std::filesystem::path& folder);

// Unpacks a runtime archive into `folder` (which exists): the listing is
// checked first (1 to 4096 entries, no absolute path, ':' or '..' with '\' read
// as '/'), then entries are written while counted and summed within the
// caps; links and special files are refused.
Status extract_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

// The bridge files in the order they are handled.
inline constexpr std::string_view kBridgeFiles[] = {"version.dll", "dobby.dll"};

struct BridgeFilePlacement {
  std::filesystem::path game_path;
  std::filesystem::path runtime_path;
  bool placed = false;  // this preparation copied it
};

// What a modded start changed; lives in memory until the cleanup. The
// bridge files it copies are also recorded in the data folder before they
// are copied (see recover_bridge_files), held by `record_lock` while the run
// lasts, so a launcher that dies during the game leaves them to be taken
// away by the next.
struct ModdedLaunchActivation {
  std::vector<BridgeFilePlacement> bridge_files;
  std::filesystem::path mod_staging_dir;
  std::optional<std::filesystem::path> isolated_loader_dir;
  std::string loader_name = "MelonLoader";  // the set-aside entry's own name
  std::filesystem::path record_file;        // empty: nothing recorded
  std::shared_ptr<fs::UniqueFd> record_lock;
};

// In `record_folder` (the data folder's `security`): the record of the bridge
// files a modded run placed in a game folder, and the lock its run holds.
inline constexpr std::string_view kBridgeRecordFile = "btd6-bridge-files.json";
inline constexpr std::string_view kBridgeRecordLock = "btd6-bridge-files.lock";

// Removes the bridge files a modded run recorded in `record_folder` when no
// run holds the record any more (its launcher died during the game): each
// only while it is a regular file that still holds the runtime's bytes
// (a file the player put there since stays). Then the record goes. Nothing
// happens while a run of any launcher process holds it. Never fails.
void recover_bridge_files(const std::filesystem::path& record_folder);

// Stages the game's enabled mods in <runtime>/Mods, copies the bridge files
// the game folder lacks (a file already there must hold the same bytes and
// carry the same name: one differing only in letter case is a different
// file, because Wine sees one name), and moves a game folder's own
// "MelonLoader" aside as "MelonLoader.user-disabled-<seconds>". Every
// failure after the staging folder was made removes the bridge files this
// call placed and the staging folder before it answers. With a
// `record_folder`, what a dead run left is recovered first, and the files
// about to be copied are recorded there before the first copy; "Bloons TD 6
// is already running with mods from another Kelvo Launcher." while a run of
// another process holds the record.
Result<ModdedLaunchActivation> prepare_modded_launch(const std::filesystem::path& runtime_dir,
                                                     const std::filesystem::path& game_dir,
                                                     const std::filesystem::path& record_folder = {});
// Removes the placed bridge files that still hold the runtime's bytes, moves
// the set-aside loader back when its name is free, deletes the staging
// folder. Never fails.
void cleanup_modded_launch(const ModdedLaunchActivation& activation);

// The start of a MelonLoader game for the one Windows-game runner
// (platform::start_windows_game with the layer of steam::windows_game_layer).
// With a runtime folder the loader's proxy is named to Wine ("version=n,b")
// and the first argument is "--melonloader.basedir=" and the runtime folder
// (as Z:\… under Wine); `args` follow. The working folder is the game's.
platform::WindowsGame melonloader_game(const std::filesystem::path& executable,
                                       const std::optional<std::filesystem::path>& runtime_dir,
                                       const std::vector<std::string>& args);

}  // namespace kelvo::btd6
