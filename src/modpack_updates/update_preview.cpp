/*
 * Turns an imported pack archive into a stored plan of add, replace and remove changes for one
 * profile. prepare_modpack_update checks the instance and the archive, has the importer fill a
 * staging folder, passes both folders to build_update_plan and saves the result inside staging.
 * The plan rests on two snapshots of path and hash, with mods matched by file name or by declared
 * mod id. The staging folder survives only when every step up to the save succeeds.
 */
#include "modpack_updates/update_preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "diagnostics/compatibility.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "modpack_updates/update_manifest.hpp"
#include "modpack_updates/update_paths.hpp"
#include "modpacks/job_progress.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

// Entries must be lower case, because they are compared with a name that was lowered first.
constexpr std::array<std::string_view, 7> kExcludedNames = {
    "id_rsa",        "id_ed25519", "tokens.json", "accounts.json", "credentials.json", "kelvo-bridge.json",
    "kelvo-client.properties"};

// Gives a view into `path`, so the caller's text must outlive it.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_disabled_lower(std::string_view path) { return text::unicode_lower(path).ends_with(".disabled"); }

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// An empty set shares nothing, so a jar without readable metadata can be matched by file name
// only.
bool share_an_id(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& id : a)
    if (b.contains(id)) return true;
  return false;
}

// Removes the staging folder of a preview that failed, unless it succeeded.
class StagingCleanup {
 public:
  StagingCleanup(stdfs::path profile, std::string plan_id) : profile_(std::move(profile)), plan_id_(std::move(plan_id)) {}
  // A destructor cannot report a failed removal, so its result is dropped.
  ~StagingCleanup() {
    if (!kept_) (void)remove_update_staging(profile_, plan_id_);
  }
  // A copy would carry its own `kept_` flag and could delete the folder that the other object had
  // kept.
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  void keep() { kept_ = true; }

 private:
  stdfs::path profile_;
  std::string plan_id_;
  bool kept_ = false;
};

}  // namespace

bool is_excluded_update_name(std::string_view path) {
  const auto name = text::unicode_lower(file_name_of(path));
  if (name.starts_with('.')) return true;
  if (std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end()) return true;
  if (name.size() >= 4 && (name.ends_with(".key") || name.ends_with(".pem"))) return true;
  return name.size() >= 5 && name.ends_with(".part");
}

std::set<std::string> collect_jar_mod_ids(const stdfs::path& root, std::string_view relative) {
  std::set<std::string> ids;
  auto records = diagnostics::check_candidate_jar(root / std::string(relative), file_name_of(relative));
  if (!records.has_value()) return ids;
  // Bundled mods are skipped because two unrelated jars may carry the same library, and would then
  // count as the same mod.
  for (const auto& record : *records)
    if (!record.nested) ids.insert(record.modId);
  return ids;
}

// Works in two passes: staged files first, each claiming a target path, then the installed mods,
// where those nobody claimed become removals.
Result<UpdatePlan> build_update_plan(const stdfs::path& profile, const stdfs::path& staging, std::string_view plan_id,
                                     std::string_view instance_id, std::string_view name,
                                     std::string_view pack_version, std::string_view game_version,
                                     std::string_view loader) {
  UpdatePlan plan;
  KELVO_ASSIGN_OR_RETURN(plan.before, snapshot_profile_files(profile));
  KELVO_ASSIGN_OR_RETURN(plan.incoming, snapshot_profile_files(staging));

  struct ProfileMod {
    std::string path;
    std::set<std::string> ids;
  };
  std::vector<ProfileMod> managed;
  {
    // On this system two mod files may differ only in letter case; where
    // the pack was made they are one file, so which one a staged mod means
    // cannot be known.
    std::set<std::string> lowered;
    for (const auto& [path, hash] : plan.before) {
      if (!is_managed_mod_jar(path)) continue;
      if (!lowered.insert(text::unicode_lower(path)).second)
        return fail(
            "This modpack has mod files whose names differ only in letter case. Rename or remove one of them before "
            "updating.");
      // The ids are read once here, so the loop over staged files need not open the installed jars
      // again.
      managed.push_back({path, collect_jar_mod_ids(profile, path)});
    }
  }
  // Profile paths outside `mods` by their ASCII-lower-cased form (the first).
  std::map<std::string, std::string> before_by_lower;
  for (const auto& [path, hash] : plan.before) before_by_lower.emplace(text::ascii_lower(path), path);

  std::set<std::string> lower_targets;
  std::set<std::string> superseded;
  for (const auto& [key, staged_hash] : plan.incoming) {
    // A file skipped here still stands in `plan.incoming`, but it yields neither a change nor a
    // kept file.
    if (!check_update_relative_path(key) || is_excluded_update_name(key)) continue;
    if (!is_managed_mod_jar(key)) {
      // Letter case is ignored: a staged "config/Foo.toml" leaves an installed "config/foo.toml"
      // alone, and the installed spelling is listed.
      if (auto kept = before_by_lower.find(text::ascii_lower(key)); kept != before_by_lower.end()) {
        plan.keptFiles.push_back(kept->second);
      } else {
        plan.changes.push_back({key, "add", false, key, std::nullopt, staged_hash});
      }
      continue;
    }
    const auto staged_ids = collect_jar_mod_ids(staging, key);
    const auto key_base = strip_disabled_suffix(key);
    std::vector<const ProfileMod*> matched;
    for (const auto& mod : managed) {
      // Either test is enough: "sodium-0.5.jar" and "sodium-0.6.jar" match through a shared id,
      // "a.jar" and "a.jar.disabled" through the name. One staged jar may therefore match several
      // installed ones.
      if (text::ascii_iequals(strip_disabled_suffix(mod.path), key_base) || share_an_id(mod.ids, staged_ids))
        matched.push_back(&mod);
    }
    // A new mod follows the pack's own suffix. A known one is disabled only if all its installed
    // matches are, so a single enabled copy keeps it enabled.
    const bool disabled =
        matched.empty() ? ends_with_disabled_lower(key)
                        : std::all_of(matched.begin(), matched.end(),
                                      [](const ProfileMod* m) { return ends_with_disabled_lower(m->path); });
    std::string target = std::string(key_base) + (disabled ? ".disabled" : "");
    // Takes over the installed spelling, so "mods/sodium.jar" over "mods/Sodium.jar" becomes one
    // replace rather than an add beside a differently spelled file.
    if (!plan.before.contains(target)) {
      for (const auto& mod : managed) {
        if (text::ascii_iequals(mod.path, target)) {
          target = mod.path;
          break;
        }
      }
    }
    // Two staged jars can reach one target: "a.jar" and "a.jar.disabled" both become "a.jar" when
    // that is installed and enabled.
    if (!lower_targets.insert(text::unicode_lower(target)).second)
      return fail("The update contains duplicate mod filenames.");
    // Equal hashes give no change, yet the target is already claimed, so the last pass does not
    // remove it. `source` stays the staged path, which may differ from the target by the suffix or
    // letter case.
    if (auto live = plan.before.find(target); live == plan.before.end()) {
      plan.changes.push_back({target, "add", false, key, std::nullopt, staged_hash});
    } else if (live->second != staged_hash) {
      plan.changes.push_back({target, "replace", false, key, live->second, staged_hash});
    }
    for (const auto* mod : matched)
      if (mod->path != target) superseded.insert(mod->path);
  }
  for (const auto& mod : managed) {
    // A matched mod under another name is removed with `extra` false, such as "sodium-0.5.jar"
    // giving way to "sodium-0.6.jar". A mod that no staged jar matched gets `extra` true.
    if (lower_targets.contains(text::unicode_lower(mod.path))) continue;
    plan.changes.push_back(
        {mod.path, "remove", !superseded.contains(mod.path), std::nullopt, plan.before.at(mod.path), std::nullopt});
  }
  std::stable_sort(plan.changes.begin(), plan.changes.end(),
                   [](const UpdateChange& a, const UpdateChange& b) { return a.path < b.path; });

  // Only loader and Minecraft mismatches refuse the update; other issues are merely counted for
  // the plan.
  KELVO_ASSIGN_OR_RETURN(auto report, diagnostics::scan_mod_folder(staging, game_version, loader));
  std::uint64_t warnings = 0;
  for (const auto& file : report.mods) {
    for (const auto& issue : file.issues) {
      if (issue.kind == "loader" || issue.kind == "minecraft")
        return fail("The update contains a detected Minecraft-version or modloader mismatch. Choose a compatible update.");
      ++warnings;
    }
  }

  plan.id = std::string(plan_id);
  plan.instanceId = std::string(instance_id);
  plan.name = text::cut_scalars(name, 120);
  plan.packVersion = text::cut_scalars(pack_version, 120);
  plan.gameVersion = std::string(game_version);
  plan.loader = std::string(loader);
  plan.warningCount = warnings;
  plan.created = now_seconds();
  return plan;
}

Result<UpdatePlan> prepare_modpack_update(AppHandle& app, const PrepareUpdateRequest& request,
                                          const UpdatePackImporter& importer) {
  if (text::ascii_iequals(request.instanceId, instances::kManagedProfileId))
    return fail("The official Kelvo profile is protected. Use a separate modpack.");
  KELVO_ASSIGN_OR_RETURN(auto profile, instances::resolve_contained_instance_dir(app, request.instanceId));
  // Checks the folder the id resolved to, in addition to the text of the request.
  if (text::ascii_iequals(profile.filename().string(), instances::kManagedProfileId))
    return fail("The official Kelvo profile is protected.");
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::begin_instance_repair(profile));

  KELVO_ASSIGN_OR_RETURN(auto target, read_update_archive_manifest(request.sourcePath));
  // Checking the manifest first means a mismatched pack is refused before anything is imported.
  KELVO_TRY(check_update_compatibility(request.gameVersion, request.loader, target.gameVersion, target.loader));

  const std::string plan_id = hash::uuid_v4();
  KELVO_ASSIGN_OR_RETURN(auto staging_path, update_staging_dir(profile, plan_id));
  struct ::stat st {};
  if (::stat(staging_path.c_str(), &st) == 0) return fail("An update staging folder already exists. Please retry.");
  // Must come after the existence check, or a refusal would delete a folder this call did not
  // create. Being declared after `guard`, it is destroyed first, so staging is removed while the
  // guard is still held.
  StagingCleanup cleanup(profile, plan_id);

  KELVO_ASSIGN_OR_RETURN(auto summary, importer(app, std::string(kUpdateStagingPrefix) + plan_id,
                                                stdfs::path(request.sourcePath), request.downloadId));
  // The second check uses what the importer reports, not what the manifest promised.
  KELVO_TRY(check_update_compatibility(request.gameVersion, request.loader, summary.gameVersion, summary.loader));
  KELVO_ASSIGN_OR_RETURN(auto staging, resolve_update_staging_dir(profile, plan_id));
  modpacks::report_pack_progress(app.events(), request.downloadId, kPreparingUpdatePercent, kPreparingUpdateDetail);
  KELVO_ASSIGN_OR_RETURN(auto plan, build_update_plan(profile, staging, plan_id, request.instanceId, summary.name,
                                                      summary.version, request.gameVersion, request.loader));
  // Measures the same text that save_update_plan writes.
  if (write_update_plan(plan).size() > kUpdateRecordLimit) return fail("The update preview is too large.");
  KELVO_TRY(save_update_plan(staging / kUpdatePlanFile, plan));
  // Only after the save, so that a failed write does not leave a staging folder without its plan.
  cleanup.keep();
  return plan;
}

}  // namespace kelvo::modpack_updates
