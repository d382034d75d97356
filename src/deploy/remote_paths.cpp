#include "deploy/remote_paths.hpp"

#include <set>
#include <unordered_map>

#include "core/text.hpp"
#include "deploy/deploy_records.hpp"
#include "deploy/deployable_files.hpp"
#include "servers/remote_files.hpp"

namespace kelvo::deploy {

using servers::RemoteEntryKind;

namespace {

// The checks of one path's walk below `root`, whose own LSTAT answer is the
// first of `paths`: each folder of `relative` in turn, then the target.
// `paths` holds the folder's path, each folder's and the target's.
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

// Folders this call made. The walks of several paths go out together, so a
// folder one walk made is answered missing to the walks after it.
using MadeFolders = std::set<std::string>;

// A missing folder on the way: made now (unless an earlier walk of the same
// call made it).
Status make_missing_folder(servers::SftpSession& session, const std::string& path, MadeFolders& made) {
  if (made.contains(path)) return ok();
  KELVO_TRY(servers::create_remote_folder(session, path));
  made.insert(path);
  return ok();
}

// One answer of a target walk. `done` is set once the walk has its result,
// `exists` when its target answered as a file.
Status check_target_step(servers::SftpSession& session, const TargetWalk& walk, std::size_t i,
                         std::optional<RemoteEntryKind> kind, bool create_folders, std::string_view root_refusal,
                         MadeFolders& made, bool& done, bool& exists) {
  if (i == walk.first) {
    if (kind != RemoteEntryKind::folder) return fail(std::string(root_refusal));
    return ok();
  }
  if (i + 1 < walk.paths.size()) {
    if (!kind) {
      // Without creating folders the target cannot exist, so it is not looked at.
      if (!create_folders) {
        done = true;
        return ok();
      }
      // The folders below a missing one were answered missing too: they are
      // made in turn.
      return make_missing_folder(session, walk.paths[i], made);
    }
    if (*kind != RemoteEntryKind::folder) return fail("A deployment folder is linked or is not a directory.");
    return ok();
  }
  if (kind && *kind != RemoteEntryKind::file) return fail("A deployment target is linked or is a directory.");
  exists = kind.has_value();
  done = true;
  return ok();
}

constexpr std::string_view kRootRefusal = "The saved server folder is unavailable or linked.";

// One path's walk within the call, and where its answers are.
struct PathWalk {
  TargetWalk walk;
  bool in_backup = false;
  bool create = false;
  std::size_t offset = 0;  // index of its first answer among the call's
  bool done = false;
  bool exists = false;
};

// The backup folder's own steps: the root, the backups folder, this backup's
// folder, then the walk below it (whose first step is that folder again).
Status check_backup_step(servers::SftpSession& session, PathWalk& w, std::size_t i, std::optional<RemoteEntryKind> kind,
                         MadeFolders& made) {
  switch (i) {
    case 0:
      if (kind != RemoteEntryKind::folder) return fail("The server root is linked or unavailable.");
      return ok();
    case 1:
    case 2:
      if (!kind && !w.create) return fail(std::string(servers::kSftpFailure));
      if (!kind) return make_missing_folder(session, w.walk.paths[i], made);
      if (*kind != RemoteEntryKind::folder)
        return fail(i == 1 ? "The server backup folder is linked or invalid." : "The deployment backup is linked or invalid.");
      return ok();
    case 3:
      // The backup folder again, as the walk below it starts: answered
      // before it was made, it is a folder now.
      return ok();
    default:
      return check_target_step(session, w.walk, i, kind, w.create, kRootRefusal, made, w.done, w.exists);
  }
}

}  // namespace

// Every LSTAT of every walk goes out at once (one round trip for all of
// them instead of one per folder); the answers are checked in the same order
// and with the same refusals as one request after another.
Result<std::vector<ResolvedRemotePath>> resolve_remote_paths(servers::SftpSession& session, const std::string& root,
                                                             std::string_view backup_id,
                                                             const std::vector<RemotePathRequest>& requests) {
  std::vector<PathWalk> walks;
  walks.reserve(requests.size());
  std::vector<std::string> paths;
  for (const auto& r : requests) {
    PathWalk w;
    w.in_backup = r.in_backup;
    w.create = r.create;
    if (r.in_backup) {
      if (!is_backup_id_text(backup_id) || !is_safe_relative_path(r.relative))
        return fail("Invalid deployment backup path.");
      const std::string backups = join_remote_path(root, ".kelvo-deploy");
      const std::string folder = join_remote_path(backups, backup_id);
      w.walk.paths = {root, backups, folder};
      add_target_walk(w.walk, folder, r.relative);
    } else {
      if (!is_safe_relative_path(r.relative)) return fail("Unsafe remote deployment path.");
      add_target_walk(w.walk, root, r.relative);
    }
    w.offset = paths.size();
    paths.insert(paths.end(), w.walk.paths.begin(), w.walk.paths.end());
    walks.push_back(std::move(w));
  }
  // A folder shared by many walks (the root, the backup's folders) is asked
  // once; its one answer serves every walk that passes it.
  std::vector<std::string> unique;
  std::unordered_map<std::string_view, std::size_t> index_of;
  std::vector<std::size_t> asked(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto [it, fresh] = index_of.try_emplace(paths[i], unique.size());
    if (fresh) unique.push_back(paths[i]);
    asked[i] = it->second;
  }
  std::vector<servers::SftpResult<servers::RemoteAttributes>> answers;
  answers.reserve(unique.size());
  session.lstat_each(unique, [&](std::size_t, const servers::SftpResult<servers::RemoteAttributes>& a) {
    answers.push_back(a);
    return true;
  });
  if (answers.size() != unique.size()) return fail(std::string(servers::kSftpFailure));
  MadeFolders made;
  for (auto& w : walks) {
    for (std::size_t step = 0; step < w.walk.paths.size() && !w.done; ++step) {
      KELVO_ASSIGN_OR_RETURN(auto kind, servers::remote_entry_kind(answers[asked[w.offset + step]]));
      if (w.in_backup) KELVO_TRY(check_backup_step(session, w, step, kind, made));
      else KELVO_TRY(check_target_step(session, w.walk, step, kind, w.create, kRootRefusal, made, w.done, w.exists));
    }
  }
  std::vector<ResolvedRemotePath> out;
  out.reserve(walks.size());
  for (auto& w : walks) out.push_back({std::move(w.walk.target), w.exists});
  return out;
}

namespace {

Result<std::string> resolve_one(servers::SftpSession& session, const std::string& root, std::string_view backup_id,
                                RemotePathRequest request) {
  KELVO_ASSIGN_OR_RETURN(auto resolved, resolve_remote_paths(session, root, backup_id, {std::move(request)}));
  return std::move(resolved.front().path);
}

}  // namespace

Result<std::string> resolve_remote_target(servers::SftpSession& session, const std::string& root,
                                          std::string_view relative, bool create_folders) {
  return resolve_one(session, root, {}, {std::string(relative), false, create_folders});
}

Result<std::string> resolve_backup_path(servers::SftpSession& session, const std::string& root,
                                        std::string_view backup_id, std::string_view relative) {
  return resolve_one(session, root, backup_id, {std::string(relative), true, true});
}

Result<std::string> resolve_existing_backup_path(servers::SftpSession& session, const std::string& root,
                                                 std::string_view backup_id, std::string_view relative) {
  return resolve_one(session, root, backup_id, {std::string(relative), true, false});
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
