// The restore of an update's backup (undo and rollback), and the cancel of
// a prepared preview.

#include <sys/stat.h>

#include <set>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "modpack_updates/update_apply.hpp"
#include "modpack_updates/update_paths.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

// The empty file an undo of a completed update leaves in the backup folder
// once it starts changing the profile, and the folder where it stages old
// files that must be copied back from `original`.
constexpr std::string_view kUndoStartedMarker = "undo-started";
constexpr std::string_view kRestoringFolder = "restoring";

bool exists_following_links(const stdfs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_plain_file(const stdfs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A free name for a file moved aside when its place in `restored-new` is
// taken: its extension (after a dot that is not the first character)
// becomes a new UUID and ".retired".
stdfs::path retired_alternative(const stdfs::path& taken) {
  const std::string name = taken.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return taken.parent_path() / (stem + "." + hash::uuid_v4() + ".retired");
}

std::optional<std::string> value_of(const ProfileSnapshot& snapshot, const std::string& key) {
  const auto it = snapshot.find(key);
  if (it == snapshot.end()) return std::nullopt;
  return it->second;
}

// The old file of `change`, ready to be renamed into the profile. The swap
// left it in `retired` (or, when it stopped between its two renames, in
// `incoming`), and putting it back from there needs no space at all; only
// when neither holds it is the verified copy in `original` copied, to a
// place inside the backup folder, so a full disk stops the restore before
// the live file is touched.
Result<stdfs::path> old_file_source(const stdfs::path& backup, const UpdateChange& change, UpdateFileSystem& files) {
  for (const char* folder : {"retired", "incoming"}) {
    const auto candidate = backup / folder / change.path;
    if (!is_plain_file(candidate)) continue;
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(candidate));
    if (digest == *change.before) return candidate;
  }
  const auto copy = backup / kRestoringFolder / change.path;
  if (is_plain_file(copy)) {
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(copy));
    if (digest == *change.before) return copy;
  }
  // Whatever an earlier attempt left there is only its own partial copy.
  std::error_code ec;
  stdfs::remove(copy, ec);
  if (!files.create_folders(copy.parent_path()).has_value()) return fail("The original folder cannot be restored.");
  if (!files.copy_file(backup / "original" / change.path, copy).has_value())
    return fail("The original update files cannot be restored.");
  return copy;
}

}  // namespace

Status restore_update_backup(const stdfs::path& profile, const stdfs::path& backup, UpdateBackupRecord& record,
                             RestoreMode mode, UpdateFileSystem& files) {
  if (record.undone) return fail("This update has already been restored.");
  KELVO_ASSIGN_OR_RETURN(auto now, snapshot_profile_files(profile));
  // An undo that stopped part-way (a full disk, a killed process) has
  // already put some old files back, so the profile no longer equals
  // `after`; it goes on as a rollback does, accepting each changed path in
  // its old or its new state and nothing else changed.
  const auto marker = backup / kUndoStartedMarker;
  const bool resumed = mode == RestoreMode::strict && is_plain_file(marker);
  if (resumed) mode = RestoreMode::rollback;
  if (mode == RestoreMode::strict && now != record.after)
    return fail(
        "This modpack changed after the update. Restore is blocked to preserve later settings and mod changes. The "
        "original files remain in the backup folder.");
  if (mode == RestoreMode::rollback) {
    std::set<std::string> changed;
    for (const auto& change : record.changes) changed.insert(change.path);
    std::set<std::string> keys;
    for (const auto& [key, hash] : now) keys.insert(key);
    for (const auto& [key, hash] : record.before) keys.insert(key);
    for (const auto& key : keys) {
      if (changed.contains(key)) continue;
      if (value_of(now, key) != value_of(record.before, key))
        return fail("Other profile files changed. Restore is blocked to preserve those changes.");
    }
  }
  for (const auto& change : record.changes) {
    KELVO_TRY(resolve_profile_update_path(profile, change.path));
    if (change.before) {
      const auto copy = backup / "original" / change.path;
      if (!is_plain_file(copy))
        return fail("An original update backup file is missing or changed. No restore was started.");
      KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(copy));
      if (digest != *change.before)
        return fail("An original update backup file is missing or changed. No restore was started.");
    }
    if (mode == RestoreMode::rollback) {
      if (const auto live = value_of(now, change.path); live && live != change.before && live != change.after)
        return fail("A profile file changed during the update. Restore is blocked to preserve it.");
    }
  }
  // From here the undo changes the profile: the marker (an empty file, so a
  // full disk does not refuse it) lets a later run finish what this one
  // could not.
  if (mode == RestoreMode::strict && !files.create_file(marker).has_value())
    return fail("The undo cannot be started. No files were changed.");

  for (auto it = record.changes.rbegin(); it != record.changes.rend(); ++it) {
    const auto& change = *it;
    KELVO_ASSIGN_OR_RETURN(auto live, resolve_profile_update_path(profile, change.path));
    const bool plain = is_plain_file(live);
    if (plain) {
      KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(live));
      if (change.before == digest) continue;
      if (change.after != digest) return fail("A profile file changed during restore. Its contents were preserved.");
    } else if (!change.before) {
      continue;
    }
    std::optional<stdfs::path> source;
    if (change.before) {
      KELVO_ASSIGN_OR_RETURN(auto found, old_file_source(backup, change, files));
      source = std::move(found);
    }
    if (exists_following_links(live)) {
      auto aside = backup / "restored-new" / change.path;
      if (!files.create_folders(aside.parent_path()).has_value()) return fail("Restored files cannot be backed up.");
      struct ::stat st {};
      if (::lstat(aside.c_str(), &st) == 0) aside = retired_alternative(aside);
      // The old file takes the live name in one step (the instance record
      // is never missing, even for a moment); the update's file, now at the
      // source's place in the backup folder, then goes to `restored-new`.
      if (source && plain && files.exchange(*source, live).has_value()) {
        if (!files.move(*source, aside).has_value()) return fail("Restored files cannot be backed up.");
        continue;
      }
      if (!files.move(live, aside).has_value()) return fail("Close Minecraft before restoring this update.");
    }
    if (source) {
      if (!files.create_folders(live.parent_path()).has_value()) return fail("The original folder cannot be restored.");
      if (!files.move(*source, live).has_value()) return fail("The original update files cannot be restored.");
    }
  }
  // The restored files reach the disk before the record says so.
  if (!files.flush(profile).has_value()) return fail("The original update files cannot be restored.");
  record.undone = true;
  KELVO_TRY(save_update_backup(backup / kUpdateRecordFile, record));
  std::error_code ec;
  stdfs::remove(marker, ec);
  stdfs::remove_all(backup / kRestoringFolder, ec);
  return ok();
}

Result<std::string> undo_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view backup_id,
                                        UpdateFileSystem& files) {
  KELVO_ASSIGN_OR_RETURN(auto profile, instances::resolve_contained_instance_dir(app, instance_id));
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::begin_instance_repair(profile));
  if (!is_uuid_text(backup_id)) return fail("Invalid update backup ID.");
  KELVO_ASSIGN_OR_RETURN(auto root, ensure_update_backup_root(profile));
  const auto backup = root / std::string(backup_id);
  std::error_code ec;
  const auto canonical = stdfs::canonical(backup, ec);
  if (ec || canonical != backup) return fail("The update backup is unavailable or linked.");
  const auto file = backup / kUpdateRecordFile;
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("The backup record is unavailable.");
  if (static_cast<std::uint64_t>(st.st_size) > kUpdateRecordLimit) return fail("Invalid update backup record.");
  auto bytes = fs::read_capped(file, kUpdateRecordLimit);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("Invalid update backup record.");
    return fail("The backup record is unavailable.");
  }
  auto record = read_update_backup(*bytes);
  if (!record.has_value()) return fail("Invalid update backup record.");
  if (record->id != backup_id) return fail("The backup identity does not match.");
  KELVO_TRY(restore_update_backup(profile, backup, *record, record->complete ? RestoreMode::strict : RestoreMode::rollback,
                                  files));
  return std::string(backup_id);
}

Status cancel_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view plan_id) {
  KELVO_ASSIGN_OR_RETURN(auto profile, instances::resolve_contained_instance_dir(app, instance_id));
  KELVO_ASSIGN_OR_RETURN(auto staging, update_staging_dir(profile, plan_id));
  if (!exists_following_links(staging)) return ok();
  KELVO_ASSIGN_OR_RETURN(auto loaded, load_update_plan(profile, plan_id));
  if (loaded.plan.instanceId != instance_id) return fail("This update belongs to a different modpack.");
  return remove_update_staging(profile, plan_id);
}

}  // namespace kelvo::modpack_updates
