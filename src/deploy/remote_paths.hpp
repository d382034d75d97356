#pragma once
// Every remote step of a deployment happens inside the saved server folder
// (the server root): live files at their deployment paths, and each
// deployment's backup below ".kelvo-deploy/<backup id>". These operations
// turn a relative path into a remote one only after checking that the root,
// every folder on the way and the target are real folders and files, never
// links; and they take the server's mod inventory.
//
// They are not atomic against other programs on the server: each check holds
// at the moment of its request, which is why the install repeats its checks.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::deploy {

// "mods/<name as listed>" → SHA-256, in ascending key order.
using RemoteModInventory = std::map<std::string, std::string>;

// One path for resolve_remote_paths: a live deployment path, or a path
// inside the deployment's backup folder; with `create` the missing folders on
// the way are made (a backup's own folders too), without it nothing on the
// server changes (and a missing backup folder is the general SFTP failure).
struct RemotePathRequest {
  std::string relative;
  bool in_backup = false;
  bool create = false;
};
struct ResolvedRemotePath {
  std::string path;
  bool exists = false;  // the target answered as a file
};
// The paths in order, each with the checks of the calls below, the LSTATs of
// all of them sent together; the first refusal ends it. `backup_id` only
// matters to paths in the backup.
Result<std::vector<ResolvedRemotePath>> resolve_remote_paths(servers::SftpSession& session, const std::string& root,
                                                             std::string_view backup_id,
                                                             const std::vector<RemotePathRequest>& requests);

// The live target of a deployment path; with `create_folders` the missing
// folders on the way are made, without it nothing on the server changes.
Result<std::string> resolve_remote_target(servers::SftpSession& session, const std::string& root,
                                          std::string_view relative, bool create_folders);
// A path inside one deployment's backup folder, making the folders on the way.
Result<std::string> resolve_backup_path(servers::SftpSession& session, const std::string& root,
                                        std::string_view backup_id, std::string_view relative);
// The same checks for reading a backup: nothing is created, and a missing
// backup folder is the general SFTP failure.
Result<std::string> resolve_existing_backup_path(servers::SftpSession& session, const std::string& root,
                                                 std::string_view backup_id, std::string_view relative);
// The jars of the server's mods folder with their SHA-256 (at most 4 GiB).
Result<RemoteModInventory> inventory_remote_mods(servers::SftpSession& session, const std::string& root);

}  // namespace kelvo::deploy
