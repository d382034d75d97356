#include "deploy/remote_paths.hpp"

#include "core/text.hpp"
#include "deploy/deploy_records.hpp"
#include "deploy/deployable_files.hpp"
#include "servers/remote_files.hpp"

namespace kelvo::deploy {

using servers::RemoteEntryKind;

Result<std::string> resolve_remote_target(servers::SftpSession& session, const std::string& root,
                                          std::string_view relative, bool create_folders) {
  if (!is_safe_relative_path(relative)) return fail("Unsafe remote deployment path.");
  KELVO_ASSIGN_OR_RETURN(auto root_kind, servers::stat_remote_entry(session, root));
  if (root_kind != RemoteEntryKind::folder) return fail("The saved server folder is unavailable or linked.");
  const auto parts = text::split(relative, "/");
  std::string current = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    current = join_remote_path(current, parts[i]);
    KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, current));
    if (!kind) {
      // Without creating folders the target cannot exist, so it is not looked at.
      if (!create_folders) return join_remote_path(root, relative);
      KELVO_TRY(servers::create_remote_folder(session, current));
      continue;
    }
    if (*kind != RemoteEntryKind::folder) return fail("A deployment folder is linked or is not a directory.");
  }
  std::string target = join_remote_path(root, relative);
  KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, target));
  if (kind && *kind != RemoteEntryKind::file) return fail("A deployment target is linked or is a directory.");
  return target;
}

namespace {

Result<std::string> backup_path(servers::SftpSession& session, const std::string& root, std::string_view backup_id,
                                std::string_view relative, bool create) {
  if (!is_backup_id_text(backup_id) || !is_safe_relative_path(relative)) return fail("Invalid deployment backup path.");
  KELVO_ASSIGN_OR_RETURN(auto root_kind, servers::stat_remote_entry(session, root));
  if (root_kind != RemoteEntryKind::folder) return fail("The server root is linked or unavailable.");
  const std::string backups = join_remote_path(root, ".kelvo-deploy");
  KELVO_ASSIGN_OR_RETURN(auto backups_kind, servers::stat_remote_entry(session, backups));
  if (!backups_kind && !create) return fail(std::string(servers::kSftpFailure));
  if (!backups_kind) KELVO_TRY(servers::create_remote_folder(session, backups));
  else if (*backups_kind != RemoteEntryKind::folder) return fail("The server backup folder is linked or invalid.");
  const std::string folder = join_remote_path(backups, backup_id);
  KELVO_ASSIGN_OR_RETURN(auto folder_kind, servers::stat_remote_entry(session, folder));
  if (!folder_kind && !create) return fail(std::string(servers::kSftpFailure));
  if (!folder_kind) KELVO_TRY(servers::create_remote_folder(session, folder));
  else if (*folder_kind != RemoteEntryKind::folder) return fail("The deployment backup is linked or invalid.");
  return resolve_remote_target(session, folder, relative, create);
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
