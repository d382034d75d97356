#pragma once
// The managed client profile: the instance "kelvo-1-20-1" that runs the
// launcher's own client mod for Minecraft 1.20.1 and nothing else in `mods`.
// Provisioning moves every foreign mod into a backup folder, installs or
// refreshes the client mod from the application's resources, and records it
// as a hidden metadata item (which the listing leaves out and the content
// commands refuse to touch).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "instances/content_metadata.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kClientModFileName = "kelvo-client-1.20.1.jar";
// Relative to the application's resource folder.
inline constexpr std::string_view kClientModResource = "resources/kelvo/kelvo-client-1.20.1.jar";
inline constexpr std::string_view kRetiredModsFolder = "retired-kelvo-mods";

// The hidden metadata item of the client mod.
InstalledContentMetadata client_mod_metadata();

struct ClientProfileProvisionResult {
  std::uint32_t installedFiles = 0;  // 1 when this call wrote the client mod
  std::uint32_t systemFiles = 1;
  bool alreadyReady = false;         // nothing moved or written, and the shipped bytes in place
};
json::Json to_json(const ClientProfileProvisionResult& result);

// Where the client mod resource is looked for: the application's resource
// folder (the folder of the running program), then a folder fixed when the
// program was built (its build tree), when there is one.
struct ClientModResourceFolders {
  std::function<Result<std::filesystem::path>()> resource_folder;
  std::optional<std::filesystem::path> fallback_folder;
};
ClientModResourceFolders default_client_mod_resource_folders();
// Test seam: replaces the folders until called again with nullopt.
void set_client_mod_resource_folders_for_testing(std::optional<ClientModResourceFolders> folders);

// Moves every entry of the profile's `mods` but the client mod itself into
// `backup_folder` (created on the first move) and answers how many moved.
// Refuses a `mods` that is a link or lies outside the profile.
Result<std::uint64_t> retire_foreign_client_mods(const std::filesystem::path& profile_dir,
                                                 const std::filesystem::path& backup_folder);

// What the client mod's installation found and did.
struct ClientComponentState {
  bool written = false;  // this call wrote the shipped bytes
  bool shipped = false;  // the file now holds the shipped bytes
};

// Records the client mod's hidden item first, then writes the bundled client
// mod into the profile's `mods` unless the same bytes are there. When the
// file cannot be replaced, an existing jar is kept (`shipped` false) and
// anything else fails with "The Kelvo Client component could not be
// installed.".
Result<ClientComponentState> install_kelvo_client_component(const std::filesystem::path& profile_dir);

// The command body; reports 1 and 100 on "download-progress" under
// `download_id`.
Result<ClientProfileProvisionResult> provision_kelvo_profile(AppHandle& app,
                                                             std::string_view instance_id,
                                                             std::string_view download_id);

}  // namespace kelvo::instances
