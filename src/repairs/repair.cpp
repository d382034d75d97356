/*
 * Carries out a mod repair and its undo for the window. A repair never edits the mods folder while
 * it is still preparing: the replacement files are first gathered in a staging folder beside the
 * instance, and only then does apply_mod_repair get the names to retire and the names to bring in.
 * Disabling a mod and installing a release both reduce to that same Solution, so they share one
 * path to the end. The instance guard is taken before anything is measured or staged and is held
 * until the command returns. Staging folders left by a killed process are found again by their
 * name pattern.
 */
#include "repairs/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "content/download.hpp"
#include "content/resolution.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/content_metadata.hpp"
#include "instances/file_copy.hpp"
#include "instances/instance_dirs.hpp"
#include "repairs/repair_backup.hpp"
#include "repairs/repair_candidates.hpp"

namespace kelvo::repairs {

namespace stdfs = std::filesystem;

namespace {

// Upper bound on the files one release may bring in with its dependencies: 100 pass, 101 are
// refused before the first download.
constexpr std::size_t kMaxPlanFiles = 100;

// The staging folder of one repair: made new beside the instance, held for
// as long as the repair lives, removed with everything in it when the
// repair ends (successful or not) while it still resolves to itself.
class RepairStaging {
 public:
  // The parent is opened once and the folder is made and reopened relative to that descriptor, so
  // both steps act in the same directory even if its path changes meanwhile. The instance
  // directory should come in canonical form, since the destructor deletes only a path that
  // resolves to itself.
  static Result<RepairStaging> create(const stdfs::path& instance_dir) {
    std::string id = hash::uuid_v4();
    // A UUID of 36 characters loses its 4 hyphens and leaves 32 hex digits, the exact length
    // is_repair_staging_name asks for. Change the two together, or the start-up sweep no longer
    // recognises the folders.
    std::erase(id, '-');
    const std::string name = std::string(kRepairStagingPrefix) + id;
    const stdfs::path parent = instance_dir.parent_path();
    fs::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // mkdirat fails when the name already exists, so an older folder is never reused.
    if (!parent_fd.valid() || ::mkdirat(parent_fd.get(), name.c_str(), 0755) != 0)
      return fail("The repair staging folder could not be created.");
    // From here the object owns the folder, so the failure return below also removes it through
    // the destructor.
    RepairStaging staging(parent / name, name);
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since it was made.
    staging.held_.reset(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held, so the start-up sweep of another launcher process leaves it be.
    if (!staging.held_.valid() || !fs::hold_temporary(staging.held_.get()).has_value() ||
        ::mkdirat(staging.held_.get(), "mods", 0755) != 0) {
      return fail("The staging mod folder could not be created.");
    }
    return staging;
  }

  // The source's path is emptied explicitly, because a moved-from path has no promised value and
  // the destructor takes an empty path to mean there is nothing to delete. Without this, moving
  // the object out of create() could remove the folder still in use.
  RepairStaging(RepairStaging&& other) noexcept
      : path_(std::exchange(other.path_, {})), name_(std::move(other.name_)), held_(std::move(other.held_)) {}
  // Assignment would have to dispose of the folder the target already owns, so only construction
  // by move is allowed.
  RepairStaging& operator=(RepairStaging&&) = delete;
  ~RepairStaging() {
    if (path_.empty()) return;
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(path_, ec);
    // An error here includes a folder that is already gone.
    if (ec || canonical != path_) return;  // moved or replaced by a link: not ours to delete
    // held_ is closed after this body has run, so the folder is still held while its contents are
    // deleted. Errors are dropped, as a destructor has no way to report them.
    stdfs::remove_all(path_, ec);
  }

  const stdfs::path& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  RepairStaging(stdfs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  stdfs::path path_;
  std::string name_;
  fs::UniqueFd held_;
};

struct RepairRequest {
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::string fileName;
  std::uint64_t issueIndex = 0;
  std::string issueSummary;
  std::string action;
  std::optional<std::string> provider;
  std::optional<std::string> projectId;
  std::optional<std::string> releaseId;
  std::string downloadId;
};

// What a repair wants changed: retire names the files that leave the instance's mods folder,
// candidates names the files waiting in the staging mods folder, and entries holds the metadata of
// downloaded candidates, in the same order. A disable has no entries.
struct Solution {
  std::set<std::string> retire;
  std::vector<std::string> candidates;
  std::vector<instances::InstalledContentMetadata> entries;
};

// Treats disabling as a swap: for "a.jar" a copy is staged as "a.jar.disabled" and "a.jar" is
// retired. The original stays where it is until the solution is applied, so a failed copy costs
// nothing.
Result<Solution> prepare_disable(const stdfs::path& instance_dir, const RepairStaging& staging,
                                 const std::string& file_name) {
  const std::string disabled = file_name + ".disabled";
  if (!instances::copy_picked_file_new(instance_dir / "mods" / file_name, staging.path() / "mods" / disabled,
                                       kMaxRepairScopeBytes)
           .has_value()) {
    return fail("The mod could not be prepared for disabling.");
  }
  return Solution{{file_name}, {disabled}, {}};
}

// Downloads every file of the chosen release into staging, then lets choose_repair_release decide
// which installed files must go. Any error return leaves the instance's own mods as they were.
Result<Solution> prepare_install(AppHandle& app, const stdfs::path& instance_dir, const RepairStaging& staging,
                                 const RepairRequest& r, const diagnostics::CompatibilityIssue& issue) {
  if (issue.kind != "loader" && issue.kind != "minecraft" && issue.kind != "dependency" &&
      issue.kind != "dependency-version") {
    return fail("This warning has no verified automatic install solution.");
  }
  // Missing optional values become empty strings and are left for the resolver to judge. The
  // lower-casing lets "Modrinth" match the comparison below.
  const std::string provider = text::unicode_lower(r.provider.value_or(""));
  const std::string project_id = r.projectId.value_or("");
  const std::string release_id = r.releaseId.value_or("");
  auto plan = content::resolve_content_release_files(app, {provider, project_id, release_id, r.gameVersion, r.loader});
  // The catalogue's code is for its own commands; a repair answers the sentence.
  if (!plan.has_value()) return fail(plan.error().message);
  if (plan->files.empty() || plan->files.size() > kMaxPlanFiles)
    return fail("The selected release has an invalid dependency plan.");

  // Anything but "modrinth" is labelled CurseForge, so a further provider would need its own case
  // here.
  const std::string source = provider == "modrinth" ? "Modrinth" : "CurseForge";
  Solution solution;
  std::set<std::string> seen;
  for (const content::ContentInstallFile& f : plan->files) {
    if (!check_repair_file_name(f.fileName).has_value()) return fail("Invalid repair filename.");
    // The comparison is case-sensitive, so "a.JAR" is refused. A repeated name is refused too,
    // since both files would need the same place in staging.
    if (!f.fileName.ends_with(".jar") || !seen.insert(f.fileName).second)
      return fail("The candidate contains duplicate or non-JAR files.");
    content::ContentDownload d;
    // The staging folder stands in for an instance: it sits beside the real ones, and giving its
    // name as the instance id sends the download into its mods folder instead of the player's.
    d.instanceId = staging.name();
    d.section = "mods";
    d.downloadUrl = f.downloadUrl;
    d.fileName = f.fileName;
    d.name = f.name;
    d.version = f.versionNumber;
    d.source = source;
    d.projectId = f.projectId;
    d.releaseId = f.releaseId;
    d.iconUrl = f.iconUrl;
    d.downloadId = r.downloadId;
    // The provider's digests are checked before a candidate takes its name.
    d.sha1 = f.sha1;
    d.sha512 = f.sha512;
    KELVO_TRY(content::download_instance_content(app, app.events(), d));
    solution.entries.push_back(
        {"mods", f.fileName, f.name, f.versionNumber, source, f.projectId, f.releaseId, f.iconUrl, false});
    solution.candidates.push_back(f.fileName);
  }
  // Runs after the loop because the choice is made with the complete set of candidates in staging.
  KELVO_ASSIGN_OR_RETURN(solution.retire, choose_repair_release(instance_dir, staging.path(), r.fileName,
                                                                             issue, r.gameVersion, r.loader));
  return solution;
}

// The order matters: the guard comes first, then the snapshot and the check of the warning, and
// only then staging and downloads. The snapshot from before the preparation is passed on to
// apply_mod_repair.
Result<json::Json> run_repair(AppHandle& app, const RepairRequest& r) {
  if (r.instanceId == instances::kManagedProfileId)
    return fail("The official Kelvo profile is protected. Use a separate modpack for other mods.");
  if (r.gameVersion.size() > 80 || r.loader.size() > 30 || r.issueSummary.size() > 2000)
    return fail("Invalid repair request.");
  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_contained_instance_dir(app, r.instanceId));
  // Declared before the staging folder, so the folder is gone before the
  // instance is released.
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::begin_instance_repair(instance_dir));
  KELVO_ASSIGN_OR_RETURN(auto snapshot, measure_repair_scope(instance_dir));
  // The window sends the index and summary of the warning it showed, and the repair goes on only
  // if that warning still stands.
  KELVO_ASSIGN_OR_RETURN(auto issue, verify_issue_unchanged(instance_dir, r.gameVersion, r.loader,
                                                                         r.fileName, r.issueIndex, r.issueSummary));
  KELVO_ASSIGN_OR_RETURN(auto staging, RepairStaging::create(instance_dir));

  // Starts out as a failure, so an action that matches neither branch ends with this message.
  Result<Solution> solution = fail("Unknown repair action.");
  if (r.action == "disable") {
    solution = prepare_disable(instance_dir, staging, r.fileName);
  } else if (r.action == "install") {
    solution = prepare_install(app, instance_dir, staging, r, issue);
  }
  if (!solution.has_value()) return fail(solution.error());

  KELVO_ASSIGN_OR_RETURN(auto applied,
                         apply_mod_repair(instance_dir, staging.path(), solution->retire,
                                                       solution->candidates, std::move(solution->entries), snapshot));
  // Scanned after the change, so the report shows the mods as the repair left them.
  KELVO_ASSIGN_OR_RETURN(auto report, diagnostics::scan_mod_folder(instance_dir, r.gameVersion, r.loader));
  json::Json out = json::Json::object();
  out["backupId"] = applied.backupId;
  out["changedFiles"] = applied.changedFiles;
  out["report"] = diagnostics::write_compatibility_report(report);
  return out;
}

// Arguments are read in turn and the first bad one ends the command before any file is touched.
// Provider, project and release are optional because a disable does not use them.
Result<json::Json> repair_command(Call& call) {
  RepairRequest r;
  KELVO_ASSIGN_OR_RETURN(r.instanceId, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(r.gameVersion, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(r.loader, call.string("loader"));
  KELVO_ASSIGN_OR_RETURN(r.fileName, call.string("fileName"));
  KELVO_ASSIGN_OR_RETURN(r.issueIndex, call.u64("issueIndex"));
  KELVO_ASSIGN_OR_RETURN(r.issueSummary, call.string("issueSummary"));
  KELVO_ASSIGN_OR_RETURN(r.action, call.string("action"));
  KELVO_ASSIGN_OR_RETURN(r.provider, call.opt_string("provider"));
  KELVO_ASSIGN_OR_RETURN(r.projectId, call.opt_string("projectId"));
  KELVO_ASSIGN_OR_RETURN(r.releaseId, call.opt_string("releaseId"));
  KELVO_ASSIGN_OR_RETURN(r.downloadId, call.string("downloadId"));
  return run_repair(call.app(), r);
}

// Takes the same guard as a repair, so the two follow one locking rule for an instance. No staging
// folder is made here.
Result<json::Json> undo_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto backup_id, call.string("backupId"));
  KELVO_ASSIGN_OR_RETURN(auto game_version, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(auto loader, call.string("loader"));
  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_contained_instance_dir(call.app(), instance_id));
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::begin_instance_repair(instance_dir));
  KELVO_ASSIGN_OR_RETURN(auto report, undo_mod_repair(instance_dir, backup_id, game_version, loader));
  return diagnostics::write_compatibility_report(report);
}

}  // namespace

// Accepts the prefix followed by exactly 32 digits or lower-case letters a to f. The strict form
// matters because a match makes a folder eligible for deletion, and ordinary instances live in the
// same parent.
bool is_repair_staging_name(std::string_view name) {
  if (!name.starts_with(kRepairStagingPrefix)) return false;
  const std::string_view hex = name.substr(kRepairStagingPrefix.size());
  if (hex.size() != 32) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t sweep_repair_staging_folders(const stdfs::path& instances) {
  // A folder is held from a moment after it is made; the one that loses
  // that race is only emptied downloads, and its repair then fails on its
  // own staging folder without touching the instance.
  return fs::sweep_unheld(instances, is_repair_staging_name, std::chrono::seconds(0));
}

void register_repair_commands(CommandTable& table) {
  using K = ArgKind;
  // The names and kinds must agree with what repair_command reads; the entries marked true are the
  // ones it fetches with opt_string.
  table.add_async("repair_minecraft_mod",
                  {{"instanceId", K::string},
                   {"gameVersion", K::string},
                   {"loader", K::string},
                   {"fileName", K::string},
                   {"issueIndex", K::number},
                   {"issueSummary", K::string},
                   {"action", K::string},
                   {"provider", K::string, true},
                   {"projectId", K::string, true},
                   {"releaseId", K::string, true},
                   {"downloadId", K::string}},
                  repair_command);
  table.add_async("undo_minecraft_mod_repair",
                  {{"instanceId", K::string}, {"backupId", K::string}, {"gameVersion", K::string}, {"loader", K::string}},
                  undo_command);
}

}  // namespace kelvo::repairs
