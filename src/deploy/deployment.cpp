/*
 * Installs the selected files of a preview on a server over SFTP and can put the server back
 * afterwards. An install plans its changes, compares server and instance with the preview, stages
 * new files under "incoming/" and copies of replaced ones under "original/", checks again, saves
 * the record and only then swaps files by renaming. The record has to be on the server before the
 * first rename, because a restore works from it. record.json is written once; later progress is
 * told by marker files beside it. A failed swap runs the restore itself, in its relaxed mode.
 */
#include "deploy/deployment.hpp"

#include <unistd.h>

#include <array>
#include <span>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "deploy/deployable_files.hpp"
#include "deploy/remote_paths.hpp"
#include "servers/remote_files.hpp"

namespace kelvo::deploy {

namespace {

// Has no counterpart in record.json: the restoring flag reaches the server only as this marker.
constexpr const char* kRestoringMarker = "restoring.txt";

constexpr std::string_view kServerFilesChanged =
    "Server files changed after this deployment. Restore is blocked to preserve those changes.";

// No value stands for "no such file", so two absent files are the same state and an absent file
// differs from any hash.
bool same_state(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::unexpected<Error> sftp_failure() { return fail(std::string(servers::kSftpFailure)); }

// A change without `before` added a file, one without `after` removed it, and one with both
// replaced it. The install and the restore choose their steps by this.
Result<DeploymentChange> read_change(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"path", "before", "after"};
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kFields));
  DeploymentChange c;
  KELVO_ASSIGN_OR_RETURN(c.path, rec.req_string("path"));
  KELVO_ASSIGN_OR_RETURN(c.before, rec.opt_string("before"));
  KELVO_ASSIGN_OR_RETURN(c.after, rec.opt_string("after"));
  return c;
}

// Moves a live file out of the live tree into a fresh "discarded-<uuid>" area.
Status discard_live_file(servers::SftpSession& session, const std::string& root, const std::string& id,
                         const std::string& path, const std::string& live) {
  // The file is kept, not deleted. The new UUID gives each move its own folder, so a repeated
  // restore does not meet a file moved away by an earlier try.
  KELVO_ASSIGN_OR_RETURN(auto away, resolve_backup_path(session, root, id, "discarded-" + hash::uuid_v4() + "/" + path));
  return servers::rename_remote_entry(session, live, away);
}

// A write may take fewer bytes than offered, so the rest is offered again. An answer of 0 would
// repeat forever, and one above the size would make remove_prefix undefined; both count as
// failures.
Status write_all(servers::RemoteFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = file.write(bytes);
    if (!n.has_value() || *n == 0 || *n > bytes.size()) return sftp_failure();
    bytes.remove_prefix(*n);
  }
  return ok();
}

// Streams a file without hashing what it sends. The caller must read the staged file back and
// compare its SHA-256 before using it.
Status upload_local_file(servers::SftpSession& session, const std::filesystem::path& local, const std::string& remote) {
  const int fd = open_regular(local);
  if (fd < 0) return fail("A selected local file is unavailable.");
  // Closes the descriptor on every way out, including the returns hidden in KELVO_TRY.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto file = session.open_write(remote);
  if (!file.has_value()) return sftp_failure();
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("A selected local file could not be read.");
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked again although the file was hashed before, since it may have grown in the meantime.
    if (total > kDeployFileLimit) return fail("A local file exceeds 512 MB.");
    KELVO_TRY(write_all(**file, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  // The upload counts only once the close has succeeded, as an error of the last writes may show
  // up there.
  if (!(*file)->close().has_value()) return sftp_failure();
  return ok();
}

// The live file's SHA-256 (or none), resolved without creating folders.
Result<std::optional<std::string>> live_hash(servers::SftpSession& session, const std::string& root,
                                             const std::string& path) {
  KELVO_ASSIGN_OR_RETURN(auto target, resolve_remote_target(session, root, path, false));
  return servers::hash_remote_file(session, target);
}

// Local files up to this size are read once, hashed and sent from memory,
// together with the others of their group; a larger one is streamed.
constexpr std::uint64_t kInMemoryFileLimit = 1024 * 1024;
// A group of changes staged together: its uploads, their read-back and the
// walks of their paths share round trips.
constexpr std::size_t kGroupFiles = 32;
// Bounds the memory a group holds: sixteen files of 512 KiB fill it, so the seventeenth waits for
// the next group although 32 places exist. Streamed files hold no bytes and do not count.
constexpr std::uint64_t kGroupBytes = 8 * 1024 * 1024;

// The local file of a selected path, unchanged since the preview: no link,
// inside the instance, the same SHA-256. `linked` is the sentence for a link
// or a path that leads out of the instance. With `keep`, a small file's
// bytes, which were the ones hashed.
Result<std::optional<std::string>> check_local_file(const std::filesystem::path& instance, const std::string& path,
                                                    const std::string& sha256, std::string_view linked,
                                                    bool keep = false) {
  const auto local = instance / path;
  std::error_code ec;
  const auto own = std::filesystem::symlink_status(local, ec);
  if (ec) return fail("A local file is unavailable.");
  if (std::filesystem::is_symlink(own)) return fail(std::string(linked));
  // Resolves links in the folders above the file too, which the test of the file itself does not
  // show.
  const auto canonical = std::filesystem::canonical(local, ec);
  if (ec) return fail("A local file is unavailable.");
  if (!fs::is_within(instance, canonical)) return fail(std::string(linked));
  // Stays empty without `keep` or when the capped read fails for whatever reason. The streamed
  // hash below then decides, and the empty result tells the caller to stream the upload.
  std::optional<std::string> bytes;
  // A file above the limit (or one that grew past it) is streamed instead.
  if (keep)
    if (auto read = fs::read_capped(local, kInMemoryFileLimit); read.has_value()) bytes = std::move(*read);
  std::string digest;
  // The very bytes that are returned get hashed, so a later change on disk cannot alter what is
  // uploaded from memory.
  if (bytes) {
    digest = hash::sha256_hex(*bytes);
  } else {
    KELVO_ASSIGN_OR_RETURN(auto streamed, hash_deployable_file(local));
    digest = std::move(streamed.sha256);
  }
  if (digest != sha256) return fail("Modpack files changed after the preview. Refresh it before installing.");
  return bytes;
}

// The live SHA-256 (or none) of each deployment path, resolved without
// creating folders: every walk in one round trip, the existing files hashed
// together.
Result<std::vector<std::optional<std::string>>> live_hashes(servers::SftpSession& session, const std::string& root,
                                                            const std::vector<std::string>& relatives) {
  // Relies on answers coming back in the order of the requests. No backup id is passed, because
  // these are live paths.
  std::vector<RemotePathRequest> requests;
  for (const auto& r : relatives) requests.push_back({r, false, false});
  KELVO_ASSIGN_OR_RETURN(auto resolved, resolve_remote_paths(session, root, {}, requests));
  std::vector<std::string> existing;
  for (const auto& r : resolved)
    if (r.exists) existing.push_back(r.path);
  KELVO_ASSIGN_OR_RETURN(auto hashes, servers::hash_remote_files(session, existing));
  // `hashes` has entries for existing files only, so k moves on just for those. With a, b and c
  // requested and b absent, two hashes come back and the result is hash, none, hash.
  std::vector<std::optional<std::string>> out(relatives.size());
  for (std::size_t i = 0, k = 0; i < resolved.size(); ++i)
    if (resolved[i].exists) out[i] = std::move(hashes[k++]);
  return out;
}

// Each change's live file still as it was before the deployment; `changed`
// is the sentence when one is not.
Status check_live_states(servers::SftpSession& session, const std::string& root,
                         std::span<const DeploymentChange> changes, std::string_view changed) {
  // Looks at 64 paths at a time: 150 changes are checked as 64, 64 and 22. The first difference
  // ends the check.
  for (std::size_t start = 0; start < changes.size(); start += kGroupFiles * 2) {
    const auto part = changes.subspan(start, std::min(kGroupFiles * 2, changes.size() - start));
    std::vector<std::string> relatives;
    for (const auto& c : part) relatives.push_back(c.path);
    KELVO_ASSIGN_OR_RETURN(auto live, live_hashes(session, root, relatives));
    for (std::size_t i = 0; i < part.size(); ++i)
      if (!same_state(live[i], part[i].before)) return fail(std::string(changed));
  }
  return ok();
}

}  // namespace

// Leaves out `restoring`, which read_deployment_record takes from its marker file instead. An
// absent `before` or `after` is written as null.
std::string serialize_deployment_backup(const DeploymentBackup& record) {
  json::Json j = json::Json::object();
  j["id"] = record.id;
  json::Json changes = json::Json::array();
  for (const auto& c : record.changes) {
    json::Json o = json::Json::object();
    o["path"] = c.path;
    o["before"] = json::text_or_null(c.before);
    o["after"] = json::text_or_null(c.after);
    changes.push_back(std::move(o));
  }
  j["changes"] = std::move(changes);
  j["complete"] = record.complete;
  j["undone"] = record.undone;
  return json::to_compact(j);
}

Result<DeploymentBackup> deserialize_deployment_backup(std::string_view bytes) {
  static constexpr std::array<std::string_view, 4> kFields = {"id", "changes", "complete", "undone"};
  // A record cut off while it was being written does not parse, so a restore never works from part
  // of a change list.
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(bytes, json::Limits{servers::kRemoteRecordLimit, 16}));
  KELVO_ASSIGN_OR_RETURN(auto rec, doc.root().as_record_or_array(kFields));
  DeploymentBackup b;
  KELVO_ASSIGN_OR_RETURN(b.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(auto changes, rec.req_array("changes"));
  KELVO_ASSIGN_OR_RETURN(b.changes, json::read_each<DeploymentChange>(changes, read_change));
  KELVO_ASSIGN_OR_RETURN(b.complete, rec.req_bool("complete"));
  KELVO_ASSIGN_OR_RETURN(b.undone, rec.req_bool("undone"));
  return b;
}

// Writes record.json only when it is not there yet, so later calls add markers and never touch the
// list of changes; a dropped connection then cannot damage it. Edits to `changes` after the first
// save do not reach the server. A false flag writes nothing and removes no marker.
Status save_deployment_record(servers::SftpSession& session, const std::string& root, const DeploymentBackup& record) {
  KELVO_ASSIGN_OR_RETURN(auto path, resolve_backup_path(session, root, record.id, "record.json"));
  KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, path));
  if (!kind) {
    std::string bytes;
    try {
      bytes = serialize_deployment_backup(record);
    } catch (const std::exception&) {
      return fail("The backup record could not be encoded.");
    }
    KELVO_TRY(servers::write_remote_file(session, path, bytes));
  }
  for (auto [flag, name] : {std::pair{record.complete, "complete.txt"}, std::pair{record.undone, "undone.txt"}}) {
    if (!flag) continue;
    KELVO_ASSIGN_OR_RETURN(auto marker, resolve_backup_path(session, root, record.id, name));
    KELVO_ASSIGN_OR_RETURN(auto marker_kind, servers::stat_remote_entry(session, marker));
    if (!marker_kind) KELVO_TRY(servers::write_remote_file(session, marker, kMarkerTag));
  }
  return ok();
}

Result<DeploymentBackup> read_deployment_record(servers::SftpSession& session, const std::string& root,
                                                std::string_view backup_id) {
  KELVO_ASSIGN_OR_RETURN(auto path, resolve_existing_backup_path(session, root, backup_id, "record.json"));
  KELVO_ASSIGN_OR_RETURN(auto bytes, servers::read_remote_record(session, path));
  auto record = deserialize_deployment_backup(bytes);
  if (!record.has_value()) return fail("Invalid server backup record.");
  // Later backup paths are built from the id inside the record, so it must be the one that was
  // asked for.
  if (record->id != backup_id) return fail("The backup identity does not match.");
  // The pointers lead into the record, so a marker can only turn a flag on. Where a marker is
  // absent, the value from record.json stays.
  for (auto [flag, name] : {std::pair{&record->complete, "complete.txt"}, std::pair{&record->undone, "undone.txt"},
                            std::pair{&record->restoring, kRestoringMarker}}) {
    KELVO_ASSIGN_OR_RETURN(auto marker, resolve_existing_backup_path(session, root, backup_id, name));
    KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, marker));
    if (!kind) continue;
    KELVO_ASSIGN_OR_RETURN(auto content, servers::read_remote_record(session, marker));
    if (content == kMarkerTag) {
      *flag = true;
      continue;
    }
    // A connection dropped while a marker was written leaves its beginning
    // (or nothing). A cut-off complete.txt only means the deployment is not
    // known to have finished, which the relaxed restore allows for; a cut-off
    // restoring.txt still means that a restore began. Anything else, and any
    // undone.txt but the whole marker, stops the restore.
    const bool cut_off = content.size() < kMarkerTag.size() && kMarkerTag.starts_with(content);
    if (cut_off && flag != &record->undone) {
      if (flag == &record->restoring) *flag = true;
      continue;
    }
    return fail("The backup status marker is incomplete. Keep the server stopped and inspect its backup folder.");
  }
  return std::move(*record);
}

// Works in two passes: the first only compares hashes, the second moves files. Strict mode wants
// each live file exactly as the deployment left it; relaxed mode also takes the states a cut-off
// swap or restore leaves behind. The caller's record is updated along the way.
Status restore_deployment(servers::SftpSession& session, const std::string& root, DeploymentBackup& record,
                          bool relaxed) {
  if (record.undone) return fail("This deployment has already been restored.");
  if (record.changes.size() > kChangeLimit) return fail("Invalid backup record.");

  // Verification: nothing on the server changes unless every change passes.
  std::set<std::string> seen;
  for (const auto& c : record.changes) {
    // The paths come from a file on the server and are about to name live files, so the deployment
    // path rule applies again. A path listed twice would have two changes undoing the same file.
    if (!is_deployable_path(c.path) || !seen.insert(c.path).second) return fail("Unsafe deployment backup record.");
    KELVO_ASSIGN_OR_RETURN(auto live, live_hash(session, root, c.path));
    if (!same_state(live, c.after)) {
      // Take before A and after B. B passes in both modes. Relaxed mode also accepts no file, as
      // between the two renames of a swap, and A, where the swap never came or the restore already
      // did its work. A third content C is refused in both, since it would be lost from the live
      // tree.
      const bool accepted = relaxed && (!live || (c.before && live == c.before));
      if (!accepted) return fail(std::string(kServerFilesChanged));
    }
    if (c.before) {
      KELVO_ASSIGN_OR_RETURN(auto copy, resolve_backup_path(session, root, record.id, "original/" + c.path));
      KELVO_ASSIGN_OR_RETURN(auto copy_hash, servers::hash_remote_file(session, copy));
      // A missing copy has no hash and fails the same comparison. This is settled for all changes
      // before the first live file moves.
      if (copy_hash != c.before) return fail("An original backup file is missing or changed. No restore was started.");
    }
  }

  // From here on live files change: a restore that is cut off leaves them
  // partly put back, which only the relaxed mode accepts on the next try.
  if (!record.restoring) {
    KELVO_ASSIGN_OR_RETURN(auto marker, resolve_backup_path(session, root, record.id, kRestoringMarker));
    KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, marker));
    if (!kind) KELVO_TRY(servers::write_remote_file(session, marker, kMarkerTag));
    record.restoring = true;
  }

  // Undo, last change first.
  for (auto it = record.changes.rbegin(); it != record.changes.rend(); ++it) {
    const auto& c = *it;
    KELVO_ASSIGN_OR_RETURN(auto live_path, resolve_remote_target(session, root, c.path, true));
    KELVO_ASSIGN_OR_RETURN(auto live, servers::hash_remote_file(session, live_path));
    // Already in its old state, as happens after a partial swap or an earlier restore. Passing
    // over it lets a restore be repeated until it finishes.
    if (same_state(live, c.before)) continue;
    // The deployment added this file, so undoing it means only taking it out of the live tree.
    if (!c.before) {
      KELVO_TRY(discard_live_file(session, root, record.id, c.path, live_path));
      continue;
    }
    KELVO_ASSIGN_OR_RETURN(auto original, resolve_backup_path(session, root, record.id, "original/" + c.path));
    KELVO_ASSIGN_OR_RETURN(auto copy, resolve_backup_path(session, root, record.id, "restore/" + c.path));
    // A second copy is put in place rather than the original itself, so the backup stays whole for
    // another try. It is verified while the live file still stands.
    KELVO_TRY(servers::copy_remote_file(session, original, copy));
    KELVO_ASSIGN_OR_RETURN(auto copy_hash, servers::hash_remote_file(session, copy));
    if (copy_hash != c.before) return fail("A restore copy could not be verified.");
    // Frees the live name before the rename. If the connection drops between the two steps the
    // file is absent, which a relaxed restore accepts.
    if (live) KELVO_TRY(discard_live_file(session, root, record.id, c.path, live_path));
    KELVO_TRY(servers::rename_remote_entry(session, copy, live_path));
  }
  // Comes last: until undone.txt exists, a restore that was cut off can be started again.
  record.undone = true;
  return save_deployment_record(session, root, record);
}

// Turns the selection into changes: additions and replacements in preview order, then the
// removals. It asks nothing of the server, so the hashes it records are those the preview saw and
// must be checked by the caller.
Result<std::vector<DeploymentChange>> plan_deployment_changes(const DeploymentPreview& preview,
                                                              const std::set<std::string>& selected,
                                                              bool replace_mods) {
  if (selected.empty()) return fail("Select at least one server file.");
  for (const auto& path : selected) {
    // "config" and "unknown" files are allowed here because the player selected them; a path the
    // preview does not contain is refused.
    auto it = std::find_if(preview.files.begin(), preview.files.end(), [&](const DeployFile& f) { return f.path == path; });
    if (it == preview.files.end() || it->side == "client" || it->side == "incompatible")
      return fail("The selection contains a client-only or unknown file.");
  }
  std::vector<DeploymentChange> changes;
  // A selected file that is already identical needs no change, so the plan can be empty although
  // the selection is not.
  for (const auto& f : preview.files)
    if (selected.count(f.path) && f.action != "unchanged") changes.push_back({f.path, f.previous, f.sha256});
  // Removes existing mods that were not selected. With a.jar and b.jar on the server and only
  // a.jar selected, b.jar becomes a change with its old hash and no new one.
  if (replace_mods) {
    for (const auto& [key, sha] : preview.existingMods)
      if (!selected.count(key)) changes.push_back({key, sha, std::nullopt});
  }
  // Checks both sources together, as the names of mods to remove come from the server's inventory
  // and not from the local walk.
  for (const auto& c : changes)
    if (!is_deployable_path(c.path)) return fail("Invalid deployment file path.");
  if (changes.size() > kChangeLimit) return fail("Too many changed files.");
  return changes;
}

// Cleans up on a best-effort basis: a failed answer ends or skips the work and never stops the
// install. It must run before the new deployment stages anything, because that folder has no
// record.json at first either and would be removed too.
void remove_unrecorded_staging(servers::SftpSession& session, const std::string& root) {
  using servers::RemoteEntryKind;
  const std::string backups = join_remote_path(root, ".kelvo-deploy");
  auto kind = servers::stat_remote_entry(session, backups);
  if (!kind.has_value() || *kind != RemoteEntryKind::folder) return;
  auto names = servers::list_remote_folder(session, backups);
  if (!names.has_value()) return;
  for (const auto& name : *names) {
    // Leaves alone whatever does not carry the name form of a backup folder.
    if (!is_uuid_text(name)) continue;
    const std::string folder = join_remote_path(backups, name);
    auto folder_kind = servers::stat_remote_entry(session, folder);
    if (!folder_kind.has_value() || *folder_kind != RemoteEntryKind::folder) continue;
    // A recorded deployment is the player's backup; an unreadable answer
    // leaves the folder for a later deployment.
    auto record = servers::stat_remote_entry(session, join_remote_path(folder, "record.json"));
    // The outer value says whether the server answered, the inner one whether the record exists.
    // Only a clear "not there" leads to the removal.
    if (!record.has_value() || *record) continue;
    (void)servers::remove_remote_tree(session, folder);
  }
}

// A returned error means that the install stopped before its swap and moved no live file. Once the
// swap has begun, a failure comes back as a DeploymentResult with the backup id, telling whether
// the old files were restored.
Result<DeploymentResult> run_deployment_install(InstallJob& job) {
  auto& session = job.session;
  const auto& root = job.root;
  const auto& preview = job.preview;
  auto report = [&](std::uint64_t percent, std::string_view detail) {
    if (job.progress) job.progress(std::min<std::uint64_t>(percent, 100), detail);
  };

  KELVO_ASSIGN_OR_RETURN(auto changes, plan_deployment_changes(preview, job.selected, job.replace_mods));

  // The server and the instance must still be what the preview saw.
  KELVO_ASSIGN_OR_RETURN(auto mods, inventory_remote_mods(session, root));
  // Compares the whole inventory, so a change to an unselected mod also stops the install. With
  // replace_mods the removals were planned from this very list.
  if (mods != preview.existingMods) return fail("Server mods changed after the preview. Refresh it before installing.");
  for (const auto& f : preview.files) {
    if (!job.selected.count(f.path)) continue;
    KELVO_TRY(check_local_file(job.instance, f.path, f.sha256,
                               "Modpack files changed after the preview. Refresh it before installing."));
    // Files under mods/ were covered by the inventory above; the others need a hash of their own.
    if (!f.path.starts_with("mods/")) {
      KELVO_ASSIGN_OR_RETURN(auto remote, live_hash(session, root, f.path));
      if (!same_state(remote, f.previous))
        return fail("Server config changed after the preview. Refresh it before installing.");
    }
  }
  // What an earlier deployment cut off before its record left (a dropped
  // upload's partial files) goes before anything new is staged.
  remove_unrecorded_staging(session, root);
  // Stands after the checks, so "already up to date" is said only when server and instance still
  // match the preview.
  if (changes.empty()) return DeploymentResult{true, "Selected files are already up to date.", std::nullopt, 0, false};

  DeploymentBackup record{hash::uuid_v4(), changes, false, false};
  const std::string& id = record.id;

  // Staging: every new file and a copy of every replaced one, verified, while
  // no live file is touched. Changes go in groups whose checks, uploads and
  // read-backs share round trips; every check still runs for every file.
  const std::size_t n = changes.size();
  // Has no step of its own: `start` moves to `end`, which is at least one further because the
  // first change is taken whatever its size.
  for (std::size_t start = 0; start < n;) {
    // The group: up to kGroupFiles changes whose in-memory bytes stay within
    // kGroupBytes (the first change always goes).
    std::vector<std::optional<std::string>> bytes;
    std::uint64_t held = 0;
    std::size_t end = start;
    const std::size_t planned = std::min(n, start + kGroupFiles);
    // Covers all planned changes, which may be more than the group finally takes. Those left over
    // are checked again with the next group.
    KELVO_TRY(check_live_states(session, root, std::span(changes).subspan(start, planned - start),
                                "Server files changed after the preview. No live files were changed."));
    while (end < planned) {
      const auto& c = changes[end];
      std::optional<std::string> kept;
      if (c.after) {
        KELVO_ASSIGN_OR_RETURN(kept, check_local_file(job.instance, c.path, *c.after,
                                                      "Linked local files cannot be deployed.", true));
      }
      // With 7.5 MiB held, a file of 0.75 MiB would make 8.25 MiB and waits. Its bytes are dropped
      // here, then read and hashed anew for the next group.
      if (end > start && kept && held + kept->size() > kGroupBytes) break;  // the next group's first
      held += kept ? kept->size() : 0;
      // Removals and streamed files push an empty entry, which keeps bytes[k] and group[k] on the
      // same change.
      bytes.push_back(std::move(kept));
      ++end;
    }
    const std::span<const DeploymentChange> group(changes.data() + start, end - start);

    std::vector<RemotePathRequest> incoming;
    // Joins two numberings. For an add, a removal and an add it holds 0 and 2, so staged[1]
    // belongs to group[2].
    std::vector<std::size_t> uploading;  // indices in the group of the changes with a new file
    for (std::size_t k = 0; k < group.size(); ++k)
      if (group[k].after) {
        incoming.push_back({"incoming/" + group[k].path, true, true});
        uploading.push_back(k);
      }
    KELVO_ASSIGN_OR_RETURN(auto staged, resolve_remote_paths(session, root, id, incoming));

    std::vector<servers::SftpSession::FileToWrite> writes;
    for (std::size_t u = 0; u < uploading.size(); ++u)
      if (bytes[uploading[u]]) writes.push_back({staged[u].path, *bytes[uploading[u]]});
    for (const auto& written : session.write_each(writes))
      if (!written.has_value()) return sftp_failure();
    for (std::size_t u = 0; u < uploading.size(); ++u)
      if (!bytes[uploading[u]])
        KELVO_TRY(upload_local_file(session, job.instance / group[uploading[u]].path, staged[u].path));

    std::vector<std::string> staged_paths;
    for (const auto& s : staged) staged_paths.push_back(s.path);
    // Reads back small and streamed uploads alike. For a streamed file this is the only check of
    // the bytes that were really sent.
    KELVO_ASSIGN_OR_RETURN(auto staged_hashes, servers::hash_remote_files(session, staged_paths));
    for (std::size_t u = 0; u < uploading.size(); ++u)
      if (staged_hashes[u] != group[uploading[u]].after)
        return fail("An uploaded file failed SHA-256 verification. No live files were changed.");

    for (const auto& c : group) {
      if (!c.before) continue;
      KELVO_ASSIGN_OR_RETURN(auto target, resolve_remote_target(session, root, c.path, false));
      KELVO_ASSIGN_OR_RETURN(auto copy, resolve_backup_path(session, root, id, "original/" + c.path));
      // The live file is copied, not moved, so the server's files stay in place during staging.
      // Comparing the copy with `before` also notices a live file that changed after the group's
      // check.
      KELVO_TRY(servers::copy_remote_file(session, target, copy));
      KELVO_ASSIGN_OR_RETURN(auto copy_hash, servers::hash_remote_file(session, copy));
      if (copy_hash != c.before)
        return fail("An original backup file could not be verified. No live files were changed.");
    }
    start = end;
    // With 40 changes the first group may end at 32: 31 * 75 / 40 + 5 is 63, or 58 with a panel.
    // Staging stays at or below 79, or 72 with a panel, which leaves room for the swap.
    std::uint64_t p = (start - 1) * 75 / n + 5;
    if (job.panel) p = p * 85 / 100 + 5;
    report(p, "Uploading and verifying backups");
  }

  // Uploads can take long, so the mods and all changed paths are compared once more just before
  // anything live moves.
  KELVO_ASSIGN_OR_RETURN(auto mods_after, inventory_remote_mods(session, root));
  if (mods_after != preview.existingMods)
    return fail("Server mods changed during the upload. No live files were changed.");
  KELVO_TRY(check_live_states(session, root, changes,
                              "Server files changed during the upload. No live files were changed."));
  // Must succeed before the first rename. Without record.json a later deployment would take this
  // folder for leftover staging and remove it together with the original copies.
  KELVO_TRY(save_deployment_record(session, root, record));

  // The walks of a group's paths go out together just before its renames;
  // the renames themselves go one after another, so the first that fails
  // stops the swap.
  auto swap = [&]() -> Status {
    for (std::size_t start = 0; start < n; start += kGroupFiles) {
      const std::span<const DeploymentChange> group(changes.data() + start, std::min(kGroupFiles, n - start));
      std::vector<RemotePathRequest> requests;
      for (const auto& c : group) {
        // The loop below takes the answers in this order and under the same conditions: three for
        // a replacement, two for an addition or a removal. Changing one loop without the other
        // would pair files with wrong paths.
        requests.push_back({c.path, false, true});
        if (c.before) requests.push_back({"retired/" + c.path, true, true});
        if (c.after) requests.push_back({"incoming/" + c.path, true, true});
      }
      KELVO_ASSIGN_OR_RETURN(auto paths, resolve_remote_paths(session, root, id, requests));
      std::size_t at = 0;
      for (const auto& c : group) {
        const std::string& target = paths[at++].path;
        // The old file leaves its name before the new one takes it. It goes to "retired/", apart
        // from the verified copy in "original/" that a restore uses.
        if (c.before) KELVO_TRY(servers::rename_remote_entry(session, target, paths[at++].path));
        if (c.after) KELVO_TRY(servers::rename_remote_entry(session, paths[at++].path, target));
      }
    }
    // Set only after the last rename; as record.json exists by now, the save just adds
    // complete.txt.
    record.complete = true;
    return save_deployment_record(session, root, record);
  };
  // A failure to save the completion marker lands here as well, so even a fully swapped deployment
  // is then rolled back.
  if (auto swapped = swap(); !swapped.has_value()) {
    const std::string reason = swapped.error().message;
    // The swap may have set the flag before its save failed; left on, the restore's own save would
    // write complete.txt.
    record.complete = false;
    // Relaxed, because a broken swap leaves a mixture: some files new, some still old, and
    // possibly one absent.
    if (restore_deployment(session, root, record, true).has_value())
      return DeploymentResult{false, reason + " Original server files were restored.", id, 0, true};
    return DeploymentResult{false, reason + " Reconnect and restore backup " + id + " before restarting the server.", id,
                            0, false};
  }
  report(job.panel ? 90 : 100, "Installed successfully");
  // `n` counts the planned changes, removed mods included, and not the selected files.
  return DeploymentResult{true, "Installed. Start your server in its hoster panel.", id, n, false};
}

}  // namespace kelvo::deploy
