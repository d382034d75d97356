/*
 * Turns a stored update plan into changes on a live instance, so that a failure at any step leaves
 * either the old files in place or a backup to restore them from. The command body resolves the
 * instance, takes the repair guard and loads the plan; the plan's apply then stages, backs up and
 * records, and the swap moves live files. Snapshots tie the stages together: the profile must
 * match the plan's before state until the swap and the record's predicted after state once it
 * ends. The order is essential, since the rollback relies on copies and a record that were saved
 * before the first live file moved.
 */
#include "modpack_updates/update_apply.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "modpack_updates/update_metadata.hpp"
#include "modpack_updates/update_paths.hpp"
#include "modpacks/job_progress.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kChangedAfterPreview =
    "Modpack or update files changed after the preview. Prepare a new update first.";

// A stat that fails for whatever reason counts as absent, so a link whose target is gone reads as
// no file.
bool exists_following_links(const stdfs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a failed apply's backup folder when it goes out of scope, unless
// told to keep it.
struct BackupDiscard {
  stdfs::path folder;
  // Starts false so that each early return of the apply cleans up; the apply sets it once the
  // profile may depend on the folder.
  bool keep = false;
  explicit BackupDiscard(stdfs::path f) : folder(std::move(f)) {}
  // Not copyable, since a second guard would remove the same folder while the first still meant to
  // keep it.
  BackupDiscard(const BackupDiscard&) = delete;
  BackupDiscard& operator=(const BackupDiscard&) = delete;
  ~BackupDiscard() {
    if (keep) return;
    // The error is dropped: a destructor must not throw, and a folder left behind does not change
    // the outcome already being returned.
    std::error_code ec;
    stdfs::remove_all(folder, ec);
  }
};

std::optional<std::uint64_t> clock_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time and make each plan look expired.
  // None makes the load skip the age check instead.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

}  // namespace

Result<LoadedUpdatePlan> load_update_plan_for_apply(const stdfs::path& profile, std::string_view plan_id,
                                                    std::optional<std::uint64_t> now) {
  KELVO_ASSIGN_OR_RETURN(auto loaded, load_update_plan(profile, plan_id));
  // The comparison comes before the subtraction because both values are unsigned and would wrap if
  // the plan were dated later than now. Such a plan counts as fresh. With created at 1000, 2800 is
  // still accepted (a difference of 1800) and 2801 is refused.
  if (now && *now >= loaded.plan.created && *now - loaded.plan.created > kUpdatePlanLifetimeSeconds)
    return fail("This update preview expired. Choose the update archive again.");
  return loaded;
}

// Requires the record to be on the disk already and the incoming files to be verified. It stops at
// the first failure without undoing earlier changes, so the caller has to roll back after an
// error.
Status swap_update_files(UpdateBackupRecord& record, const stdfs::path& profile, const stdfs::path& backup,
                         const stdfs::path& incoming, UpdateFileSystem& files) {
  bool first = true;
  for (const auto& change : record.changes) {
    KELVO_ASSIGN_OR_RETURN(auto live, resolve_profile_update_path(profile, change.path));
    const bool present = exists_following_links(live);
    if (present) {
      KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(live));
      // The hash is compared with an optional: when the plan expected no file here, before is
      // empty and never equals a digest. A file that appeared at a path the update wanted to add
      // is therefore refused, not overwritten.
      if (change.before != digest) return fail("A profile file changed while updating. Review the update again.");
      const auto retired = backup / "retired" / change.path;
      if (!files.create_folders(retired.parent_path()).has_value()) return fail("The old files cannot be retired.");
      // A replaced file (the instance record among them) changes in one
      // swap of names, so its path never stands empty; the old file, now at
      // the incoming place, then goes to `retired`.
      if (change.after && files.exchange(incoming / change.path, live).has_value()) {
        // The new content is live by now, so an error here leaves a changed profile for the
        // caller's rollback, with the old file still under incoming.
        if (!files.move(incoming / change.path, retired).has_value())
          return fail("Close Minecraft before updating this modpack.");
        if (first) update_pause_point("swapping");
        first = false;
        continue;
      }
      // Reached when the update removes the file, or when the exchange failed, for example on a
      // file system without it. In the second case the path stands empty until the move below
      // fills it.
      if (!files.move(live, retired).has_value()) return fail("Close Minecraft before updating this modpack.");
    } else if (change.before) {
      return fail("A profile file changed while updating. Review the update again.");
    }
    // Serves added files and replacements that could not be exchanged; a removal has no after and
    // is finished once the old file is retired.
    if (change.after) {
      if (!files.create_folders(live.parent_path()).has_value()) return fail("The update folder cannot be created.");
      if (!files.move(incoming / change.path, live).has_value()) return fail("The updated file cannot be installed.");
    }
    if (first) update_pause_point("swapping");
    first = false;
  }
  // Every rename reaches the disk before the record may call the update
  // complete: a crash before this point leaves an incomplete record, which
  // the undo restores in rollback mode.
  if (!files.flush(profile).has_value()) return fail("The installed update could not be verified.");
  update_pause_point("swapped");
  KELVO_ASSIGN_OR_RETURN(auto now, snapshot_profile_files(profile));
  // Compares the whole snapshot, not just the changed paths, so an unrelated file that changed
  // during the swap also fails the update.
  if (now != record.after) return fail("The installed update could not be verified.");
  record.complete = true;
  return save_update_backup(backup / kUpdateRecordFile, record);
}

Result<UpdateApplyResult> apply_update_plan(const stdfs::path& profile, const stdfs::path& staging,
                                            const UpdatePlan& plan, bool keep_extra_mods, UpdateFileSystem& files) {
  KELVO_ASSIGN_OR_RETURN(auto live_now, snapshot_profile_files(profile));
  if (live_now != plan.before) return fail(std::string(kChangedAfterPreview));
  KELVO_ASSIGN_OR_RETURN(auto staged_now, snapshot_profile_files(staging));
  if (staged_now != plan.incoming) return fail(std::string(kChangedAfterPreview));

  std::vector<UpdateChange> working;
  // A skipped extra needs no other handling: the predicted snapshot starts from the old one, so
  // the kept mod remains in it.
  for (const auto& change : plan.changes)
    if (!(keep_extra_mods && change.extra)) working.push_back(change);

  const std::string backup_id = hash::uuid_v4();
  KELVO_ASSIGN_OR_RETURN(auto backup_root, ensure_update_backup_root(profile));
  const auto backup = backup_root / backup_id;
  if (!files.create_folder(backup).has_value()) return fail("The update backup cannot be created.");
  // A failed apply that left the profile as it was has nothing to undo: its
  // copies go, so retrying on a nearly full disk does not fill it further.
  // Only a backup the profile may still need (a completed update, a
  // rollback that did not finish) stays.
  BackupDiscard discard{backup};
  const auto incoming = backup / "incoming";
  if (!files.create_folder(incoming).has_value()) return fail("The update files cannot be staged.");

  for (const auto& change : working) {
    // Run even for a change without a source, so that a target path that does not resolve is
    // refused here, while nothing live has moved.
    KELVO_TRY(resolve_profile_update_path(profile, change.path));
    if (!change.source) continue;
    KELVO_ASSIGN_OR_RETURN(auto source, resolve_profile_update_path(staging, *change.source));
    const auto target = incoming / change.path;
    if (!files.create_folders(target.parent_path()).has_value())
      return fail("The update staging folder cannot be created.");
    if (!files.copy_file(source, target).has_value())
      return fail("The new modpack files cannot be staged. No live files were changed.");
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(target));
    // The copy is hashed, not the source, which catches both a bad copy and a staged file altered
    // since the snapshot above.
    if (change.after != digest) return fail("A staged update file failed verification.");
  }
  update_pause_point("staged");

  // The metadata's changes join the list here, so they are checked, backed up, recorded and
  // swapped like the pack's own files.
  KELVO_ASSIGN_OR_RETURN(auto metadata, stage_update_metadata(profile, staging, plan, working, incoming));
  working.insert(working.end(), metadata.begin(), metadata.end());

  // Predicts the profile the swap must produce. From {a: 1, b: 2}, replacing a with 3, removing b
  // and adding c as 4 gives {a: 3, c: 4}.
  ProfileSnapshot after = plan.before;
  std::set<std::string> seen;
  for (const auto& change : working) {
    // Lower-casing makes mods/A.jar and mods/a.jar one target, as they would be on a file system
    // that ignores case. Two changes to one path would also spoil the backup and the prediction.
    if (!check_update_write_path(change.path) || !seen.insert(text::unicode_lower(change.path)).second)
      return fail("The update contains duplicate or unsafe targets.");
    if (change.before) {
      KELVO_ASSIGN_OR_RETURN(auto live, resolve_profile_update_path(profile, change.path));
      const auto copy = backup / "original" / change.path;
      if (!files.create_folders(copy.parent_path()).has_value()) return fail("The backup folder cannot be created.");
      if (!files.copy_file(live, copy).has_value())
        return fail("The update backup cannot be completed. No live files were changed.");
      KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(copy));
      if (digest != *change.before) return fail("The original backup failed verification.");
    }
    if (change.after) {
      after.insert_or_assign(change.path, *change.after);
    } else {
      after.erase(change.path);
    }
  }
  // One flush of the whole file system puts every copy on the disk before
  // the record that relies on them exists.
  if (!files.flush(backup).has_value())
    return fail("The update backup cannot be completed. No live files were changed.");
  // Copying takes time, in which a file may have changed after it was backed up; this second
  // snapshot refuses the update while the profile is still untouched.
  KELVO_ASSIGN_OR_RETURN(auto live_again, snapshot_profile_files(profile));
  if (live_again != plan.before) return fail("Modpack files changed during backup. No live files were changed.");
  update_pause_point("backed-up");

  // The record starts incomplete, so a process killed during the swap leaves one that asks for a
  // rollback. The working list is copied, not moved, because its size is reported at the end.
  UpdateBackupRecord record{backup_id, plan.packVersion, working, plan.before, std::move(after), false, false};
  KELVO_TRY(save_update_backup(backup / kUpdateRecordFile, record));
  update_pause_point("recorded");

  auto swapped = swap_update_files(record, profile, backup, incoming, files);
  if (!swapped.has_value()) {
    const std::string first = swapped.error().message;
    UpdateBackupRecord restoring = record;
    // The swap sets complete before it saves the record, so a failed save can leave it true in
    // memory; the rollback must see an unfinished update.
    restoring.complete = false;
    auto restored = restore_update_backup(profile, backup, restoring, RestoreMode::rollback, files);
    if (restored.has_value()) {
      auto back = snapshot_profile_files(profile);
      // A restore that reports success is still checked: if the snapshot fails or differs from the
      // old state, the copies stay.
      if (!back.has_value() || *back != plan.before) discard.keep = true;
      return fail(first + " Original profile files were restored.");
    }
    discard.keep = true;
    return fail(first + " " + restored.error().message + " Original files remain in .kelvo-update-backups/" +
                backup_id + ".");
  }
  discard.keep = true;
  update_pause_point("completed");
  // The count includes the metadata changes and leaves out the extras that were kept.
  return UpdateApplyResult{backup_id, plan.packVersion, working.size()};
}

Result<UpdateApplyResult> apply_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view plan_id,
                                               bool keep_extra_mods, std::string_view download_id,
                                               UpdateFileSystem& files) {
  if (text::ascii_iequals(instance_id, instances::kManagedProfileId))
    return fail("The official Kelvo profile is protected.");
  KELVO_ASSIGN_OR_RETURN(auto profile, instances::resolve_contained_instance_dir(app, instance_id));
  // Checked again on the resolved folder, whose name need not be spelled like the id that was
  // passed in.
  if (text::ascii_iequals(profile.filename().string(), instances::kManagedProfileId))
    return fail("The official Kelvo profile is protected.");
  // Taken before the plan is loaded and held by this local until the function returns, so it spans
  // the checks, the swap and a rollback.
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::begin_instance_repair(profile));
  KELVO_ASSIGN_OR_RETURN(auto loaded, load_update_plan_for_apply(profile, plan_id, clock_seconds()));
  if (loaded.plan.instanceId != instance_id) return fail("This update belongs to a different modpack.");
  modpacks::report_pack_progress(app.events(), download_id, kBackingUpPercent, kBackingUpDetail);
  KELVO_ASSIGN_OR_RETURN(auto result, apply_update_plan(profile, loaded.staging, loaded.plan, keep_extra_mods, files));
  modpacks::report_pack_progress(app.events(), download_id, modpacks::kDonePercent, kUpdatedDetail);
  (void)remove_update_staging(profile, plan_id);
  // Reached only after a successful apply. An earlier error returns before the staging folder is
  // removed, which leaves the prepared plan in place.
  return result;
}

}  // namespace kelvo::modpack_updates
