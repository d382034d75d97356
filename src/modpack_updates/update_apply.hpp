#pragma once
// The apply, the undo and the cancel of a modpack update.
//
// The apply is the only step that changes live files, and at every moment
// one of three things holds: nothing live has changed yet; every change is
// recorded with verified copies of the old files; or the profile is back in
// its old state. It proves that neither the profile nor the staged pack
// changed since the preview, copies every incoming file and the merged
// metadata into a new backup folder and checks each by SHA-256, copies and
// checks every file it will replace or remove, flushes those copies to the
// disk and only then writes `record.json` and moves live files (renames that
// never replace anything). The result is verified against the snapshot the
// record predicted, flushed again, and only then is the record marked
// complete. A failed swap is rolled back at once from the backup.
//
// The backup folder `.kelvo-update-backups/<backup id>` holds `record.json`,
// `incoming` (the verified new files), `original` (verified copies of the
// old ones), `retired` (the old files themselves, moved aside by the swap)
// and `restored-new` (the update's files moved aside by an undo). A replaced
// file changes by one swap of names (renameat2 RENAME_EXCHANGE) where the
// file system allows it, so no path, the instance record's included, ever
// stands empty. The backup of a failed apply that left the profile as it
// was is removed (a retry on a nearly full disk starts from the same free
// space); every other backup folder stays. No restore deletes a live file:
// whatever it takes out of the profile goes to `restored-new`.
//
// A restore puts old files back by renaming them from `retired`, which
// needs no space; only an old file no longer there is copied from
// `original`, to the backup folder first, so a full disk stops the restore
// before the live file is touched.
//
// The undo of a completed update is strict: it starts only while the
// profile is exactly as the update left it, so later settings and mod
// changes are never lost. Before its first change it leaves the empty file
// `undo-started` in the backup folder; an undo that stopped part-way (a
// full disk, a killed process) is then finished by the next one in rollback
// mode. An update whose record never became complete (a failed rollback, a
// killed process) is undone in rollback mode too, which accepts each changed
// path holding either its old or its new content and nothing else changed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "modpack_updates/update_file_ops.hpp"
#include "modpack_updates/update_records.hpp"

namespace kelvo::modpack_updates {

inline constexpr std::string_view kBackingUpDetail = "Backing up profile files";
inline constexpr std::uint8_t kBackingUpPercent = 10;
inline constexpr std::string_view kUpdatedDetail = "Modpack updated \u00b7 personal data preserved";
inline constexpr std::uint64_t kUpdatePlanLifetimeSeconds = 1'800;

// The stored plan, refused when older than 30 minutes ("This update preview
// expired. Choose the update archive again."); `now` is seconds since 1970
// (none when the clock reads earlier).
Result<LoadedUpdatePlan> load_update_plan_for_apply(const std::filesystem::path& profile, std::string_view plan_id,
                                                    std::optional<std::uint64_t> now);

// Applies `plan` to the canonical `profile` from `staging`.
Result<UpdateApplyResult> apply_update_plan(const std::filesystem::path& profile, const std::filesystem::path& staging,
                                            const UpdatePlan& plan, bool keep_extra_mods,
                                            UpdateFileSystem& files = real_update_file_system());

// Moves the live files of `record` and completes it.
Status swap_update_files(UpdateBackupRecord& record, const std::filesystem::path& profile,
                         const std::filesystem::path& backup, const std::filesystem::path& incoming,
                         UpdateFileSystem& files = real_update_file_system());

enum class RestoreMode { strict, rollback };

// Puts the profile back from the backup folder and marks `record` undone.
Status restore_update_backup(const std::filesystem::path& profile, const std::filesystem::path& backup,
                             UpdateBackupRecord& record, RestoreMode mode,
                             UpdateFileSystem& files = real_update_file_system());

// The commands' bodies, with the instance resolved from `app`.
Result<UpdateApplyResult> apply_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view plan_id,
                                               bool keep_extra_mods, std::string_view download_id,
                                               UpdateFileSystem& files = real_update_file_system());
Result<std::string> undo_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view backup_id,
                                        UpdateFileSystem& files = real_update_file_system());
Status cancel_modpack_update(AppHandle& app, std::string_view instance_id, std::string_view plan_id);

}  // namespace kelvo::modpack_updates
