#pragma once
// The first half of a modpack update: the chosen archive is imported as a
// complete instance into the plan's staging folder beside the instance,
// compared with the live profile file by file, and answered as an
// `UpdatePlan` the player confirms. The preview never changes a profile
// file; a failed preview removes its staging folder.
//
// The plan's policy: mods (jars directly in `mods`) follow the pack — new
// ones added, changed ones replaced, ones the pack dropped removed, a mod
// renamed by the pack replacing the installed file of the same mod, a
// disabled mod staying disabled. Files under `config`, `defaultconfigs`,
// `resourcepacks`, `shaderpacks` and `datapacks` are only ever added: a file
// the profile has stays as the player has it. Hidden files, secrets and
// partial downloads of the pack are never delivered.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "modpack_updates/update_records.hpp"
#include "modpacks/pack_summary.hpp"

namespace kelvo::modpack_updates {

inline constexpr std::string_view kPreparingUpdateDetail = "Preparing safe update preview";
inline constexpr std::uint8_t kPreparingUpdatePercent = 95;

// Imports a pack archive as a new instance folder named `folder_name` in
// `instances` (the pack import of the pack jobs), reporting under
// `download_id`.
using UpdatePackImporter = std::function<Result<modpacks::InstalledModpackSummary>(
    AppHandle& app, std::string_view folder_name, const std::filesystem::path& archive, std::string_view download_id)>;

struct PrepareUpdateRequest {
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::string sourcePath;
  std::string downloadId;
};

// True when the name of a staged file keeps it out of every update.
bool is_excluded_update_name(std::string_view path);

// The ids of the mods a jar declares itself (bundled ones left out); empty
// when it has no readable metadata.
std::set<std::string> collect_jar_mod_ids(const std::filesystem::path& root, std::string_view relative);

// Compares the staged pack with the profile; reads only. Besides the
// sentences of the snapshots and the scan: "The update contains duplicate
// mod filenames.", "The update contains a detected Minecraft-version or
// modloader mismatch. Choose a compatible update.", and, for a profile whose
// mod files differ only in letter case (two files on this system, one file
// where the pack was made), "This modpack has mod files whose names differ
// only in letter case. Rename or remove one of them before updating.".
Result<UpdatePlan> build_update_plan(const std::filesystem::path& profile, const std::filesystem::path& staging,
                                     std::string_view plan_id, std::string_view instance_id, std::string_view name,
                                     std::string_view pack_version, std::string_view game_version,
                                     std::string_view loader);

// The whole preview under the instance's repair guard: the official profile
// is refused, the archive's manifest must match the instance, the pack is
// imported into the staging folder, checked again, compared and stored.
// A plan whose stored form would pass the 16 MiB load cap is refused here
// ("The update preview is too large.") rather than by the apply.
Result<UpdatePlan> prepare_modpack_update(AppHandle& app, const PrepareUpdateRequest& request,
                                          const UpdatePackImporter& importer);

}  // namespace kelvo::modpack_updates
