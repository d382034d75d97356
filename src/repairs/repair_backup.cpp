/*
 * Swaps mod files in an instance's `mods` folder behind a backup and puts the old ones back after
 * a failed commit or on undo. Snapshots tie the steps together: the caller's is compared with a
 * fresh one before and after the backup copies are made, and the one taken at the end of the
 * commit is stored so that an undo can tell whether the scope has changed since. The order is
 * copies, pending record, moves, complete record. Rollback and undo both end in
 * restore_repair_backup, which reads the copies in `files` and not the moved originals in
 * `retired`.
 */
#include "repairs/repair_backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "diagnostics/path_util.hpp"
#include "instances/file_copy.hpp"

namespace kelvo::repairs {

namespace stdfs = std::filesystem;
// The mod folder scan of diagnostics, which these checks build on.
using diagnostics::CompatibilityReport;
using diagnostics::is_component_prefix;
using diagnostics::kMaxModFolderEntries;
using diagnostics::scan_mod_folder;

namespace {

constexpr std::string_view kInvalidName = "Invalid repair filename.";
constexpr std::string_view kInvalidBackup = "Invalid repair backup.";
// Bytes per read; measure_repair_scope allocates one buffer of this size and reuses it for the
// whole snapshot.
constexpr std::size_t kHashBlock = 65536;
// The fields of repair.json in their written order (also the array form).
constexpr std::array<std::string_view, 7> kRecordFields = {"oldFiles", "addedFiles", "metadataExisted", "after",
                                                           "undone",   "pending",    "addedDigests"};

// Only the letters of `name` are folded, so `suffix` must be given in lower case: "Mod.JAR"
// matches ".jar", but no name would match ".JAR".
bool ends_with_ascii_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The text becomes a folder name, and this form leaves no room for separators or "..". Hyphens
// belong at offsets 8, 13, 18 and 23 and hex digits of either case elsewhere; the version digit is
// not looked at.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Hashes one kept entry of the scope, adding its size to `total`.
Result<std::string> hash_scope_file(const stdfs::path& instance_dir, const stdfs::path& path, std::uint64_t& total,
                                    std::vector<char>& buffer) {
  // lstat describes the name itself, so a link is refused here, before canonical() would follow it
  // to its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("A repair file is unavailable.");
  if (S_ISLNK(st.st_mode)) return fail("Linked files cannot be repaired automatically.");
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail("A repair file is unavailable.");
  // Catches links in the folders above the file as well. The comparison goes by path components,
  // so `instance_dir` must already be canonical, as measure_repair_scope makes it.
  if (!is_component_prefix(instance_dir, canonical) || canonical == instance_dir)
    return fail("Linked files cannot be repaired automatically.");
  // O_NONBLOCK: a FIFO named like a JAR must not hang the repair on its open.
  fs::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail("Close Minecraft and try again.");
  struct stat opened {};
  // The type is taken from the open descriptor and not from the path, so it describes the very
  // file that is hashed below. A folder named "x.jar" opens without error and is refused here.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return fail("A repair file is unavailable.");
  hash::Hasher hasher(hash::Algorithm::sha256);
  for (;;) {
    // A read may return fewer bytes than asked for; only zero means the end of the file, and an
    // interrupted read is simply repeated.
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("A mod could not be read.");
    }
    if (n == 0) break;
    // The sum runs across all files of one snapshot, and it counts bytes really read instead of a
    // size asked for beforehand, so a file that grows meanwhile is still held to the limit. A
    // total of exactly 12,884,901,888 bytes passes and one more fails.
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxRepairScopeBytes) return fail("The repair exceeds the 12 GB safety limit.");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.final_hex();
}

// A dangling link counts as present, because the name is taken. A name whose status cannot be read
// counts as absent.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

// Replaces the copier's own error with `sentence`, so that the message says at which stage the
// repair or restore stopped.
Status copy_new(const stdfs::path& from, const stdfs::path& to, std::string_view sentence) {
  if (!instances::copy_picked_file_new(from, to, kMaxRepairScopeBytes).has_value())
    return fail(std::string(sentence));
  return ok();
}

// A std::set iterates in byte order, so the copy needs no sort of its own.
std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// The commit: every step through `ops`. `installed` collects the candidates
// that reached mods.
Status write_repair_record(const stdfs::path& instance_dir, const stdfs::path& staging_dir,
                           const stdfs::path& backup_dir, RepairBackupRecord& record,
                           std::vector<instances::InstalledContentMetadata>& entries,
                           std::vector<std::string>& installed, const RepairFileOps& ops) {
  const stdfs::path mods = instance_dir / "mods";
  // Old files leave first because a candidate may carry the same name and a move never replaces:
  // with a.jar both retired and added, installing first would fail on the occupied name.
  for (const std::string& name : record.oldFiles) {
    if (!ops.move_file(mods / name, backup_dir / "retired" / name).has_value())
      return fail("Close Minecraft and the host server before repairing mods.");
  }
  for (const std::string& name : record.addedFiles) {
    if (!ops.move_file(staging_dir / "mods" / name, mods / name).has_value())
      return fail("The candidate mod could not be installed.");
    // Noted only after the move succeeded. If a.jar went in and b.jar failed, the list holds a.jar
    // alone and the rollback leaves a b.jar from elsewhere untouched.
    installed.push_back(name);
  }
  KELVO_TRY(ops.record_content(instance_dir, entries));
  // Measured after the content metadata is written, since that file is part of the snapshot. Taken
  // earlier, `after` would differ from the folder at once and block the undo.
  KELVO_ASSIGN_OR_RETURN(record.after, measure_repair_scope(instance_dir));
  record.pending = false;
  // Until this write lands, the record on disk still says pending, so a crash just before it
  // leaves a repair that undo restores without comparing `after`.
  if (!ops.write_record(backup_dir / kRepairRecordFile, write_repair_backup_record(record)).has_value())
    return fail("The repair record could not be saved.");
  return ok();
}

}  // namespace

// ---- names and snapshots ---------------------------------------------------------

Status check_repair_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return fail(std::string(kInvalidName));
  // Keeps the name a single path component, so that joining it to `mods` or a backup folder cannot
  // lead elsewhere; the leading dot rule also shuts out "..". front() relies on the empty name
  // having been refused above.
  if (name.find_first_of("/:\\") != std::string_view::npos || name.front() == '.')
    return fail(std::string(kInvalidName));
  // Only ASCII letters can lower-case to the letters of these endings, so an
  // ASCII comparison equals the full Unicode one here.
  if (!ends_with_ascii_ci(name, ".jar") && !ends_with_ascii_ci(name, ".jar.disabled"))
    return fail(std::string(kInvalidName));
  return ok();
}

// Collects the names first and hashes them afterwards, with one byte total and one buffer for all.
// Files in `mods` whose names fail check_repair_file_name are left out, so changing them neither
// stops a repair nor blocks an undo.
Result<RepairScopeSnapshot> measure_repair_scope(const stdfs::path& instance_dir) {
  std::error_code ec;
  const stdfs::path instance = stdfs::canonical(instance_dir, ec);
  if (ec) return fail("The modpack folder is unavailable.");
  const stdfs::path mods = stdfs::canonical(instance / "mods", ec);
  if (ec) return fail("The mod folder is unavailable.");
  // Both paths are canonical here, so a `mods` link that leads out of the instance resolves to a
  // path with another parent.
  if (mods.parent_path() != instance) return fail("Linked mod folders cannot be repaired automatically.");

  std::vector<std::string> kept;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(mods.c_str()), ::closedir);
    if (!dir) return fail("The mod folder cannot be read.");
    std::size_t entries = 0;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Entries are counted before their names are looked at, so notes and subfolders use up the
      // limit just as mods do.
      if (++entries > kMaxModFolderEntries) return fail("This mod folder is too large for an automatic repair.");
      if (check_repair_file_name(name).has_value()) kept.emplace_back(name);
    }
  }

  RepairScopeSnapshot snapshot;
  std::vector<char> buffer(kHashBlock);
  std::uint64_t total = 0;
  for (const std::string& name : kept) {
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_scope_file(instance, mods / name, total, buffer));
    // readdir promises no order; the map sorts by name, so two snapshots of the same files compare
    // equal.
    snapshot.insert_or_assign(name, std::move(digest));
  }
  const stdfs::path metadata = instance / instances::kContentMetadataFile;
  // Without metadata the snapshot simply has no such key, so creating or deleting that file counts
  // as a change just like editing it. The key cannot clash with a mod, whose name may not start
  // with a dot.
  if (exists_no_follow(metadata)) {
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_scope_file(instance, metadata, total, buffer));
    snapshot.insert_or_assign(std::string(instances::kContentMetadataFile), std::move(digest));
  }
  return snapshot;
}

// ---- the record --------------------------------------------------------------------

std::string write_repair_backup_record(const RepairBackupRecord& record) {
  json::Json out = json::Json::object();
  out["oldFiles"] = record.oldFiles;
  out["addedFiles"] = record.addedFiles;
  out["metadataExisted"] = record.metadataExisted;
  json::Json after = json::Json::object();
  for (const auto& [name, digest] : record.after) after[name] = digest;
  out["after"] = std::move(after);
  out["undone"] = record.undone;
  out["pending"] = record.pending;
  // A repair that only retires files has no digests; the member is then left out and reads back as
  // an empty map.
  if (!record.addedDigests.empty()) {
    json::Json digests = json::Json::object();
    for (const auto& [name, digest] : record.addedDigests) digests[name] = digest;
    out["addedDigests"] = std::move(digests);
  }
  return json::to_compact(out);
}

// Checks the shape of the record but not the file names in it. Those come from disk and must pass
// check_repair_file_name before they are joined to a path, which undo_mod_repair and
// restore_repair_backup see to.
Result<RepairBackupRecord> read_repair_backup_record(std::string_view text) {
  auto invalid = [] { return fail(std::string(kInvalidBackup)); };
  auto doc = json::parse(text, json::Limits{kMaxRepairRecordBytes, 16});
  if (!doc.has_value()) return invalid();
  auto rec = doc->root().as_record_or_array(kRecordFields);
  if (!rec.has_value()) return invalid();
  RepairBackupRecord out;
  auto old_files = rec->req_string_array("oldFiles");
  auto added_files = rec->req_string_array("addedFiles");
  auto existed = rec->req_bool("metadataExisted");
  auto after = rec->req_map("after");
  auto undone = rec->req_bool("undone");
  auto pending = rec->bool_or("pending", false);
  // These tests ask whether each member could be read, not what it holds: an `undone` of false
  // passes.
  if (!old_files || !added_files || !existed || !after || !undone || !pending) return invalid();
  for (const auto& [name, value] : *after) {
    auto digest = value.as_string();
    if (!digest.has_value()) return invalid();
    out.after.insert_or_assign(name, std::move(*digest));
  }
  // The member may be absent, but a malformed one refuses the whole record. Reading it as empty
  // would make the undo of a pending record leave the added files in `mods`.
  if (rec->contains("addedDigests")) {
    auto digests = rec->req_map("addedDigests");
    if (!digests) return invalid();
    for (const auto& [name, value] : *digests) {
      auto digest = value.as_string();
      if (!digest.has_value()) return invalid();
      out.addedDigests.insert_or_assign(name, std::move(*digest));
    }
  }
  out.oldFiles = std::move(*old_files);
  out.addedFiles = std::move(*added_files);
  out.metadataExisted = *existed;
  out.undone = *undone;
  out.pending = *pending;
  return out;
}

// ---- backup folders ------------------------------------------------------------------

Result<stdfs::path> create_repair_backup_dir(const stdfs::path& instance_dir, std::string_view id) {
  // Both apply_mod_repair, with a fresh id, and undo_mod_repair, with its caller's id, come
  // through here, so the form is checked before the id joins a path.
  if (!is_uuid_text(id)) return fail(std::string(kInvalidBackup));
  std::error_code ec;
  const stdfs::path instance = stdfs::canonical(instance_dir, ec);
  if (ec) return fail("The instance is unavailable.");
  const stdfs::path root = instance / kRepairBackupsFolder;
  stdfs::create_directories(root, ec);
  if (ec) return fail("The backup folder could not be created.");
  // create_directories accepts a root that exists already, even as a link to a folder, so the
  // place it really leads to is compared with the instance afterwards.
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return fail("The backup folder is unavailable.");
  if (canonical_root.parent_path() != instance) return fail("The repair backup folder points outside this modpack.");
  // Built on the canonical root, so undo_mod_repair can compare it with its own canonical form and
  // know that a difference comes from the <id> folder itself.
  return canonical_root / std::string(id);
}

// ---- file operations -------------------------------------------------------------------

Status RepairFileOps::move_file(const stdfs::path& from, const stdfs::path& to) const {
  // Not replacing matters beyond the earlier checks: a file that turns up under a candidate's name
  // after the last snapshot makes the commit fail and roll back instead of being overwritten.
  return fs::rename_no_replace(from, to);
}

Status RepairFileOps::record_content(const stdfs::path& instance_dir,
                                     const std::vector<instances::InstalledContentMetadata>& entries) const {
  return instances::record_installed_content(instance_dir, entries);
}

Status RepairFileOps::write_record(const stdfs::path& file, std::string_view bytes) const {
  return fs::write_atomic(file, bytes);
}

const RepairFileOps& real_repair_file_ops() {
  // One object without state that lives until the program ends, so the default arguments can
  // safely bind a reference to it.
  static const RepairFileOps ops;
  return ops;
}

// ---- apply, restore ------------------------------------------------------------------------

Result<AppliedRepair> apply_mod_repair(const stdfs::path& instance_dir, const stdfs::path& staging_dir,
                                       const std::set<std::string>& retire,
                                       const std::vector<std::string>& candidates,
                                       std::vector<instances::InstalledContentMetadata> entries,
                                       const RepairScopeSnapshot& prepared, const RepairFileOps& ops) {
  // Compared before anything is created, so an outdated `prepared` leaves no backup folder behind.
  KELVO_ASSIGN_OR_RETURN(auto first, measure_repair_scope(instance_dir));
  if (first != prepared) return fail("The modpack changed while preparing the solution. Refresh and try again.");
  for (const std::string& name : retire) KELVO_TRY(check_repair_file_name(name));
  for (const std::string& name : candidates) KELVO_TRY(check_repair_file_name(name));
  const stdfs::path mods = instance_dir / "mods";
  for (const std::string& name : candidates) {
    // A candidate may take an occupied name only when the file there retires in the same repair:
    // a.jar in both lists is fine, a.jar among the candidates alone is refused.
    if (exists_no_follow(mods / name) && !retire.contains(name))
      return fail(name + " already exists and will not be overwritten.");
  }
  for (const std::string& name : candidates) {
    // Found out here, a missing candidate costs nothing; inside the commit it would surface only
    // after the old files had left `mods`.
    if (!exists_no_follow(staging_dir / "mods" / name))
      return fail("A prepared candidate file is missing. No mods were changed.");
  }

  const std::string id = hash::uuid_v4();
  KELVO_ASSIGN_OR_RETURN(auto backup_dir, create_repair_backup_dir(instance_dir, id));
  std::error_code ec;
  // create_directory answers false without an error when the folder exists, so both results are
  // tested and a folder already there is refused, not shared. A refusal from here until the
  // pending record is written leaves a folder without repair.json, which an undo reports as
  // unavailable.
  if (!stdfs::create_directory(backup_dir, ec) || ec || !stdfs::create_directory(backup_dir / "files", ec) || ec)
    return fail("The repair backup could not be created.");

  RepairBackupRecord record;
  record.oldFiles = sorted(retire);
  for (const std::string& name : record.oldFiles) {
    // Copies and does not move, so `mods` stays as it was until the second snapshot agrees. A
    // `retire` name that is not in `mods` ends the repair here.
    KELVO_TRY(copy_new(mods / name, backup_dir / "files" / name,
                       "The backup could not be completed. No mods were changed."));
  }
  const stdfs::path metadata = instance_dir / instances::kContentMetadataFile;
  // Absence is recorded too: a restore then deletes the metadata file instead of writing an old
  // one back.
  record.metadataExisted = exists_no_follow(metadata);
  if (record.metadataExisted) {
    KELVO_TRY(copy_new(metadata, backup_dir / "metadata.json", "The metadata backup could not be completed."));
  }
  record.addedFiles = candidates;
  for (const std::string& name : candidates) {
    auto digest = hash::file_hex_digest(hash::Algorithm::sha256, staging_dir / "mods" / name);
    if (!digest.has_value()) return fail("A prepared candidate file is missing. No mods were changed.");
    record.addedDigests.insert_or_assign(name, std::move(*digest));
  }

  // Copying large mods takes time; a file that was changed, added or removed meanwhile shows up
  // here, before the first move.
  KELVO_ASSIGN_OR_RETURN(auto second, measure_repair_scope(instance_dir));
  if (second != prepared) return fail("The modpack changed while creating its backup. No mods were changed.");
  if (!stdfs::create_directory(backup_dir / "retired", ec) || ec) return fail("The repair could not be prepared.");
  // The copies reach the disk before any original moves, and the pending
  // record names what the commit is about to change, so a crash from here
  // on leaves a backup that the undo can restore.
  (void)fs::sync_file_system(backup_dir);
  record.pending = true;
  if (!ops.write_record(backup_dir / kRepairRecordFile, write_repair_backup_record(record)).has_value())
    return fail("The repair could not be prepared.");

  std::vector<std::string> installed;
  auto committed = write_repair_record(instance_dir, staging_dir, backup_dir, record, entries, installed, ops);
  if (committed.has_value()) {
    // The set merges names that are both retired and installed: retiring a.jar and adding a.jar
    // and b.jar answers a.jar and b.jar.
    std::set<std::string> changed(retire.begin(), retire.end());
    changed.insert(candidates.begin(), candidates.end());
    return AppliedRepair{id, {changed.begin(), changed.end()}};
  }

  const std::string first_error = committed.error().message;
  // Narrowed to what really arrived in `mods`. `oldFiles` stays whole even when only some were
  // moved, since the restore skips names that are still in place.
  RepairBackupRecord rollback = record;
  rollback.addedFiles = installed;
  auto restored = restore_repair_backup(instance_dir, backup_dir, rollback);
  if (restored.has_value()) {
    // Nothing is left to undo: the record of the rolled-back repair goes.
    stdfs::remove(backup_dir / kRepairRecordFile, ec);
    return fail(first_error + " The original mod files were restored.");
  }
  // The pending record stays: an undo later finishes the restore.
  return fail(first_error + " " + restored.error().message + " Original files remain in " +
              std::string(kRepairBackupsFolder) + "/" + id + "/files.");
}

// Added files leave first, because an old file is copied back only where its name is free: with
// a.jar both added and retired, the new one goes and then the old one returns from `files`. The
// first failure ends the restore, and what was done before it stays done.
Status restore_repair_backup(const stdfs::path& instance_dir, const stdfs::path& backup_dir,
                             const RepairBackupRecord& record, bool only_recorded_added) {
  // On an undo the names come from a file on disk, so all of them are checked before the first
  // removal.
  for (const std::string& name : record.oldFiles) KELVO_TRY(check_repair_file_name(name));
  for (const std::string& name : record.addedFiles) KELVO_TRY(check_repair_file_name(name));
  const stdfs::path mods = instance_dir / "mods";
  std::error_code ec;
  for (const std::string& name : record.addedFiles) {
    if (!exists_no_follow(mods / name)) continue;
    if (only_recorded_added) {
      const auto recorded = record.addedDigests.find(name);
      // Without a recorded digest nothing shows that the repair put the file there, so it stays.
      if (recorded == record.addedDigests.end()) continue;
      // Only a plain file is hashed: a link or FIFO of that name is not ours.
      struct stat st {};
      if (::lstat((mods / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto digest = hash::file_hex_digest(hash::Algorithm::sha256, mods / name);
      // A file that cannot be hashed stays as well. If the repair was cut short before its first
      // move, the old a.jar may still sit under a candidate's name; its digest differs, so it is
      // kept here and the copy below is skipped.
      if (!digest.has_value() || *digest != recorded->second) continue;
    }
    if (!stdfs::remove(mods / name, ec) || ec)
      return fail("A repaired file is locked. Close Minecraft before restoring the backup.");
  }
  for (const std::string& name : record.oldFiles) {
    // A file already there is never overwritten: it either had not been moved yet or arrived
    // later.
    if (exists_no_follow(mods / name)) continue;
    KELVO_TRY(copy_new(backup_dir / "files" / name, mods / name, "The mod backup could not be restored."));
  }
  const stdfs::path metadata = instance_dir / instances::kContentMetadataFile;
  if (record.metadataExisted) {
    // The repair may have left a newer metadata file in place, so the old bytes replace it through
    // the atomic writer, not through copy_new, which serves names that are free.
    auto bytes = fs::read_capped(backup_dir / "metadata.json", kMaxRepairScopeBytes);
    if (!bytes.has_value() || !fs::write_atomic(metadata, *bytes).has_value())
      return fail("The content metadata backup could not be restored.");
  } else if (exists_no_follow(metadata)) {
    if (!stdfs::remove(metadata, ec) || ec) return fail("The new content metadata could not be removed.");
  }
  return ok();
}

// ---- undo -----------------------------------------------------------------------------------

Result<CompatibilityReport> undo_mod_repair(const stdfs::path& instance_dir, std::string_view backup_id,
                                            std::string_view game_version, std::string_view loader,
                                            const RepairFileOps& ops) {
  KELVO_ASSIGN_OR_RETURN(auto backup_dir, create_repair_backup_dir(instance_dir, backup_id));
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(backup_dir, ec);
  // Fails when the folder does not exist, and when <id> is a link, since its canonical path then
  // differs.
  if (ec || canonical != backup_dir) return fail("The repair backup is not a local folder.");
  auto text = fs::read_capped(backup_dir / kRepairRecordFile, kMaxRepairRecordBytes);
  if (!text.has_value()) {
    if (text.error().kind == fs::ReadFailure::too_large) return fail(std::string(kInvalidBackup));
    return fail("The repair backup is unavailable.");
  }
  KELVO_ASSIGN_OR_RETURN(auto record, read_repair_backup_record(*text));
  if (record.undone) return fail("This repair has already been undone.");
  // A pending record belongs to a repair that never finished its commit:
  // there is no `after` to compare, and putting the old files back is the
  // only way forward.
  if (!record.pending) {
    KELVO_ASSIGN_OR_RETURN(auto now, measure_repair_scope(instance_dir));
    // The whole maps are compared, so a mod that was merely added, disabled or renamed since the
    // repair blocks the undo as well as an edited one.
    if (now != record.after) {
      return fail(
          "The modpack changed after this repair. Undo is blocked to preserve your later changes. The original "
          "files remain in the repair backup folder.");
    }
  }
  for (const std::string& name : record.oldFiles) {
    KELVO_TRY(check_repair_file_name(name));
    // Every copy is looked for before the restore starts, because the restore begins by removing
    // the added files.
    if (!exists_no_follow(backup_dir / "files" / name)) return fail("A backup file is missing. No files were changed.");
  }
  // For a complete record the comparison above has already shown that the added files are the
  // repair's own; a pending one has no such proof and needs the digest test file by file.
  KELVO_TRY(restore_repair_backup(instance_dir, backup_dir, record, record.pending));
  // Set only after the restore succeeded, so a pending repair whose undo failed halfway can be
  // undone again.
  record.undone = true;
  record.pending = false;
  if (!ops.write_record(backup_dir / kRepairRecordFile, write_repair_backup_record(record)).has_value())
    return fail("The undo record could not be saved.");
  return scan_mod_folder(instance_dir, game_version, loader);
}

}  // namespace kelvo::repairs
