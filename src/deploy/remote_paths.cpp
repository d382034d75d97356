#include "deploy/remote_paths.hpp"

#include "core/text.hpp"
#include "deploy/deploy_records.hpp"
#include "deploy/deployable_files.hpp"
#include "servers/remote_files.hpp"

namespace kelvo::deploy {

using servers::RemoteEntryKind;

namespace {

// The checks of resolve_remote_target below `root`, whose own LSTAT answer
// is the first of `paths`: each folder of `relative` in turn, then the
// target. `paths` holds the folder's path, each folder's and the target's.
struct TargetWalk {
  std::vector<std::string> paths;
  std::size_t first = 0;  // index of the folder whose walk starts here
  std::string target;
};

void add_target_walk(TargetWalk& walk, const std::string& root, std::string_view relative) {
  walk.first = walk.paths.size();
  walk.paths.push_back(root);
  const auto parts = text::split(relative, "/");
  std::string current = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    current = join_remote_path(current, parts[i]);
    walk.paths.push_back(current);
  }
  walk.target = join_remote_path(root, relative);
  walk.paths.push_back(walk.target);
}

// One answer of a target walk. `done` is set once the walk has its result.
Result<bool> check_target_step(servers::SftpSession& session, const TargetWalk& walk, std::size_t i,
                               std::optional<RemoteEntryKind> kind, bool create_folders, std::string_view root_refusal,
                               bool& done) {
  if (i == walk.first) {
    if (kind != RemoteEntryKind::folder) return fail(std::string(root_refusal));
    return true;
  }
  if (i + 1 < walk.paths.size()) {
    if (!kind) {
      // Without creating folders the target cannot exist, so it is not looked at.
      if (!create_folders) {
        done = true;
        return false;
      }
      // The folders below a missing one were answered missing too: they are
      // made in turn.
      KELVO_TRY(servers::create_remote_folder(session, walk.paths[i]));
      return true;
    }
    if (*kind != RemoteEntryKind::folder) return fail("A deployment folder is linked or is not a directory.");
    return true;
  }
  if (kind && *kind != RemoteEntryKind::file) return fail("A deployment target is linked or is a directory.");
  done = true;
  return false;
}

}  // namespace

// Every LSTAT of a walk goes out at once (one round trip for the whole path
// instead of one per folder); the answers are checked in the same order and
// with the same refusals as one request after another.
Result<std::string> resolve_remote_target(servers::SftpSession& session, const std::string& root,
                                          std::string_view relative, bool create_folders) {
  if (!is_safe_relative_path(relative)) return fail("Unsafe remote deployment path.");
  TargetWalk walk;
  add_target_walk(walk, root, relative);
  bool done = false;
  KELVO_TRY(servers::each_remote_entry(session, walk.paths, [&](std::size_t i, std::optional<RemoteEntryKind> kind) {
    return check_target_step(session, walk, i, kind, create_folders, "The saved server folder is unavailable or linked.",
                             done);
  }));
  return walk.target;
}

namespace {

Result<std::string> backup_path(servers::SftpSession& session, const std::string& root, std::string_view backup_id,
                                std::string_view relative, bool create) {
  if (!is_backup_id_text(backup_id) || !is_safe_relative_path(relative)) return fail("Invalid deployment backup path.");
  const std::string backups = join_remote_path(root, ".kelvo-deploy");
  const std::string folder = join_remote_path(backups, backup_id);
  // The root, the backups folder, this backup's folder, then the walk below it.
  TargetWalk walk;
  walk.paths = {root, backups, folder};
  add_target_walk(walk, folder, relative);
  bool done = false;
  KELVO_TRY(servers::each_remote_entry(session, walk.paths, [&](std::size_t i, std::optional<RemoteEntryKind> kind) -> Result<bool> {
    switch (i) {
      case 0:
        if (kind != RemoteEntryKind::folder) return fail("The server root is linked or unavailable.");
        return true;
      case 1:
        if (!kind && !create) return fail(std::string(servers::kSftpFailure));
        if (!kind) KELVO_TRY(servers::create_remote_folder(session, backups));
        else if (*kind != RemoteEntryKind::folder) return fail("The server backup folder is linked or invalid.");
        return true;
      case 2:
        if (!kind && !create) return fail(std::string(servers::kSftpFailure));
        if (!kind) KELVO_TRY(servers::create_remote_folder(session, folder));
        else if (*kind != RemoteEntryKind::folder) return fail("The deployment backup is linked or invalid.");
        return true;
      case 3:
        // The backup folder again, as the walk below it starts: answered
        // before it was made, it is a folder now.
        return true;
      default:
        return check_target_step(session, walk, i, kind, create, "The saved server folder is unavailable or linked.",
                                 done);
    }
  }));
  return walk.target;
}

}  // namespace

Result<std::string> resolve_backup_path(servers::SftpSession& session, const std::string& root,
                                        std::string_view backup_id, std::string_view relative) {
  return backup_path(session, root, backup_id, relative, true);
}

Result<std::string> resolve_existing_backup_path(servers::SftpSession& session, const std::string& root,
                                                 std::string_view backup_id, std::string_view relative) {
  return backup_path(session, root, backup_id, relative, false);
}

Result<RemoteModInventory> inventory_remote_mods(servers::SftpSession& session, const std::string& root) {
  RemoteModInventory out;
  const std::string mods = join_remote_path(root, "mods");
  KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, mods));
  if (!kind) return out;
  if (*kind != RemoteEntryKind::folder) return fail("The remote mods folder is linked or invalid.");
  KELVO_ASSIGN_OR_RETURN(auto names, servers::list_remote_folder(session, mods));
  std::uint64_t total = 0;
  for (const auto& name : names) {
    if (!text::ascii_lower(name).ends_with(".jar")) continue;
    const std::string key = "mods/" + name;
    if (!is_deployable_path(key)) return fail("The server contains an unsafe mod filename.");
    KELVO_ASSIGN_OR_RETURN(auto target, resolve_remote_target(session, root, key, false));
    KELVO_ASSIGN_OR_RETURN(auto size, servers::remote_file_size(session, target));
    if (total + size < total) return fail("The remote mod inventory is too large.");
    total += size;
    if (total > kDeployTotalLimit) return fail("Remote mod comparisons are limited to 4 GB.");
    KELVO_ASSIGN_OR_RETURN(auto sha, servers::hash_remote_file(session, target));
    if (sha) out[key] = std::move(*sha);
  }
  return out;
}

}  // namespace kelvo::deploy
