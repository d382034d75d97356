#pragma once
// Installing a deployment on a server and undoing it.
//
// The install stages and verifies every new file and a copy of every live
// file it replaces inside the deployment's backup folder, checks once more
// that the server did not change meanwhile, writes the deployment record, and
// only then swaps files into the live tree; a swap that fails part way is
// rolled back at once. The record stays on the server ("record.json" with the
// markers "complete.txt" and "undone.txt"), so a deployment can be restored
// later by its backup id, over a new connection.
//
// The restore first verifies every live file and every backup copy and
// changes nothing unless all pass, then undoes the changes in reverse order;
// a live file that someone changed after the deployment blocks it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "deploy/deploy_records.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::deploy {

inline constexpr std::string_view kMarkerTag = "kelvo-deployment-v1";
inline constexpr std::size_t kChangeLimit = 5000;

struct DeploymentChange {
  std::string path;
  std::optional<std::string> before;  // none: the deployment added the file
  std::optional<std::string> after;   // none: the deployment removed the file
};

struct DeploymentBackup {
  std::string id;
  std::vector<DeploymentChange> changes;
  bool complete = false;
  bool undone = false;
  // Not part of record.json: an earlier restore of this deployment began
  // (its marker "restoring.txt"), so live files may already be put back.
  bool restoring = false;
};

std::string serialize_deployment_backup(const DeploymentBackup& record);
// Object or array form; `before` and `after` may be missing or null.
Result<DeploymentBackup> deserialize_deployment_backup(std::string_view bytes);

// Writes record.json when it is absent (never rewrites it), then the markers
// of the flags that are set when they are absent.
Status save_deployment_record(servers::SftpSession& session, const std::string& root, const DeploymentBackup& record);
// The record of `backup_id` with its markers merged in (also whether a
// restore of it began), checked against the requested id. Reads only.
Result<DeploymentBackup> read_deployment_record(servers::SftpSession& session, const std::string& root,
                                                std::string_view backup_id);

// Puts back every live file the deployment changed; `relaxed` also accepts
// live files still in their earlier state or absent (a deployment, or an
// earlier restore, that stopped part way). Before it changes a live file it
// leaves the marker "restoring.txt", so a restore cut off by a dropped
// connection can be repeated in the relaxed mode. Sets `undone` and writes
// undone.txt on success.
Status restore_deployment(servers::SftpSession& session, const std::string& root, DeploymentBackup& record,
                          bool relaxed);

Result<std::vector<DeploymentChange>> plan_deployment_changes(const DeploymentPreview& preview,
                                                              const std::set<std::string>& selected, bool replace_mods);

// Percent and detail of one progress report.
using DeployProgress = std::function<void(std::uint64_t percent, std::string_view detail)>;

struct InstallJob {
  servers::SftpSession& session;
  std::string root;                  // the saved server folder
  std::filesystem::path instance;    // canonical instance folder
  const DeploymentPreview& preview;
  std::set<std::string> selected;
  bool replace_mods = false;
  bool panel = false;                // only changes the progress values
  DeployProgress progress;
};

// Removes the launcher's own staging that no record references: every
// folder `.kelvo-deploy/<UUID>` of the server root without its
// `record.json` (what an install cut off during its upload left). Files of
// the server itself and recorded backups are never touched; failures are
// left for the next deployment.
void remove_unrecorded_staging(servers::SftpSession& session, const std::string& root);

// Before it stages anything, the install removes the unrecorded staging.
Result<DeploymentResult> run_deployment_install(InstallJob& job);

}  // namespace kelvo::deploy
