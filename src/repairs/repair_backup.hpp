#pragma once
// The safe step of a mod repair: the fingerprint of every file a repair may
// touch, the per-repair backup folder, the commit that retires and installs
// mod files, its rollback, and the undo record `repair.json`.
//
// Layout of one repair's backup, inside the instance folder:
//   .kelvo-repair-backups/<id>/files/NAME      copies of the retired files
//   .kelvo-repair-backups/<id>/metadata.json   copy of .kelvo-content.json (when it existed)
//   .kelvo-repair-backups/<id>/retired/NAME    the retired files themselves
//   .kelvo-repair-backups/<id>/repair.json     the undo record
//
// The record is written (atomically) with `pending` true before the first
// file moves and rewritten when the commit is complete, so a repair the
// process did not live to finish can still be undone from its backup. The
// program never deletes a backup folder.
//
// Every operation here runs while the caller holds the instance's
// RepairGuard, on the caller's thread, with plain blocking file access.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "diagnostics/compatibility.hpp"
#include "instances/content_metadata.hpp"

namespace kelvo::repairs {

inline constexpr std::string_view kRepairBackupsFolder = ".kelvo-repair-backups";
inline constexpr std::string_view kRepairRecordFile = "repair.json";
inline constexpr std::uint64_t kMaxRepairScopeBytes = 12'884'901'888ull;  // 12 GiB hashed per snapshot
inline constexpr std::uint64_t kMaxRepairRecordBytes = 2'097'152;

// A name in `mods` a repair may back up, retire, install or remove: at most
// 255 bytes, no `/`, `:` or `\`, not starting with `.`, ending (letter case
// aside) in ".jar" or ".jar.disabled". Else "Invalid repair filename.".
Status check_repair_file_name(std::string_view name);

// File name → lower-case hex SHA-256 of every repair file name in `mods`,
// and of ".kelvo-content.json" when it exists.
using RepairScopeSnapshot = std::map<std::string, std::string>;

// Fingerprints the instance. Refuses a linked `mods` folder or file, more
// than 2,000 entries in `mods`, more than 12 GiB of content, and anything
// that is not a regular file (a FIFO named like a JAR never blocks the
// open: "A repair file is unavailable.").
Result<RepairScopeSnapshot> measure_repair_scope(const std::filesystem::path& instance_dir);

// The undo record. Written compact with the members in this order; read
// from the object form (any order, each member once, unknown members
// ignored) or from an array of the values in this order. `pending` may be
// absent (false): a record without it is complete.
struct RepairBackupRecord {
  std::vector<std::string> oldFiles;    // retired from mods, sorted by bytes
  std::vector<std::string> addedFiles;  // installed into mods, in the caller's order
  bool metadataExisted = false;
  RepairScopeSnapshot after;            // the scope right after the repair
  bool undone = false;
  bool pending = false;                 // true until the commit is complete
  // Name → SHA-256 of each file the repair is about to install, taken from
  // the staging folder before the first move. An undo of a pending record
  // (which has no `after`) removes from mods only files that still hold
  // these bytes: one the player put there after the cut-short repair stays.
  // Written after `pending` when not empty; absent reads as empty.
  RepairScopeSnapshot addedDigests{};

  bool operator==(const RepairBackupRecord&) const = default;
};

std::string write_repair_backup_record(const RepairBackupRecord& record);
// "Invalid repair backup." for anything that is not such a record.
Result<RepairBackupRecord> read_repair_backup_record(std::string_view text);

// .kelvo-repair-backups/<id> (not created) after checking that `id` is a
// UUID ("Invalid repair backup.") and making the root when missing; the
// root must be a real folder directly inside the instance.
Result<std::filesystem::path> create_repair_backup_dir(const std::filesystem::path& instance_dir,
                                                       std::string_view id);

// The file operations of the commit, one seam so a test can fail any one of
// them. The real ones: a move that never replaces (renameat2
// RENAME_NOREPLACE), the content metadata's own recorder, the atomic writer.
class RepairFileOps {
 public:
  virtual ~RepairFileOps() = default;
  virtual Status move_file(const std::filesystem::path& from, const std::filesystem::path& to) const;
  virtual Status record_content(const std::filesystem::path& instance_dir,
                                const std::vector<instances::InstalledContentMetadata>& entries) const;
  virtual Status write_record(const std::filesystem::path& file, std::string_view bytes) const;
};
const RepairFileOps& real_repair_file_ops();

struct AppliedRepair {
  std::string backupId;
  std::vector<std::string> changedFiles;  // retired and installed names, sorted, each once
};

// Backs up, then moves every `retire` name from mods into the backup's
// `retired`, moves every candidate from `staging_dir`/mods into mods,
// records `entries` in the content metadata and writes the complete record.
// `prepared` is the snapshot the caller took before it prepared the
// candidates; any change since refuses the repair before a file moves. A
// failure inside the commit is rolled back from the backup, and the message
// says how that went (" The original mod files were restored." at its end,
// or both failures and where the backup copies are).
Result<AppliedRepair> apply_mod_repair(const std::filesystem::path& instance_dir,
                                       const std::filesystem::path& staging_dir,
                                       const std::set<std::string>& retire,
                                       const std::vector<std::string>& candidates,
                                       std::vector<instances::InstalledContentMetadata> entries,
                                       const RepairScopeSnapshot& prepared,
                                       const RepairFileOps& ops = real_repair_file_ops());

// Puts mods and the content metadata back as `record` says: removes its
// added files, copies back each old file that is not there, restores or
// removes .kelvo-content.json. Never touches `retired` or `repair.json`.
// With `only_recorded_added`, an added name is removed only while its file
// holds the digest `addedDigests` recorded for it; any other file of that
// name is the player's and stays.
Status restore_repair_backup(const std::filesystem::path& instance_dir, const std::filesystem::path& backup_dir,
                             const RepairBackupRecord& record, bool only_recorded_added = false);

// Undoes the repair `backup_id` of the instance (canonical folder; the
// caller holds its RepairGuard) while nothing in the repaired scope changed
// since; a pending record (a repair cut short) is restored without that
// test, removing only added files whose digests it recorded. Marks the
// record undone and answers the new report of the folder.
Result<diagnostics::CompatibilityReport> undo_mod_repair(const std::filesystem::path& instance_dir, std::string_view backup_id,
                                            std::string_view game_version, std::string_view loader,
                                            const RepairFileOps& ops = real_repair_file_ops());

}  // namespace kelvo::repairs
