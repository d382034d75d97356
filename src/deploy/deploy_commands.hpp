#pragma once
// The bodies of the four deployment commands, each one operation over the
// application handle so the one-click deployment can run the preview and the
// install unchanged.
//
// Every body opens its own SFTP session and releases it at its end; the
// preview, the install and the restore each hold the server's operation lock
// for their whole run, and the preview and the install also hold the
// instance's activity lease, so a mod repair cannot change the files being
// compared or sent. Progress goes out as "server-deploy-progress" under the
// window's job id.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "deploy/deploy_records.hpp"
#include "servers/server_store.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::deploy {

// What the bodies reach outside: the SFTP session, the clock and the time
// limits. Tests replace the session with the in-memory one.
struct DeployEnvironment {
  std::function<Result<std::unique_ptr<servers::SftpSession>>(const servers::StoredServer&)> open_session;
  UnixClock clock = unix_time_now;
  servers::ServerTimings timings;
};
// The real SSH session with the default limits.
DeployEnvironment default_deploy_environment();

void emit_deploy_progress(AppHandle& app, std::string_view job_id, std::uint64_t percent, std::string_view detail);

struct PreviewRequest {
  std::string serverId;
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::string jobId;
};

struct InstallRequest {
  std::string previewId;
  std::vector<std::string> selectedFiles;
  bool replaceMods = false;
  bool serverStopped = false;
  std::string jobId;
  bool includeConfigs = false;
};

// A panel-linked NeoForge server must already hold the runtime of this
// Minecraft version (its unix_args.txt names it): the launcher deploys mods
// and configuration, never the server itself.
Status check_neoforge_runtime(servers::SftpSession& session, const std::string& root,
                              const std::filesystem::path& instance, std::string_view game_version,
                              std::string_view loader);

Result<DeploymentPreview> preview_server_deployment(AppHandle& app, const PreviewRequest& request,
                                                    const DeployEnvironment& env);
Result<DeploymentResult> install_server_deployment(AppHandle& app, const InstallRequest& request,
                                                   const DeployEnvironment& env);
Status restore_server_deployment(AppHandle& app, std::string_view server_id, std::string_view backup_id,
                                 bool server_stopped, const DeployEnvironment& env);
Result<OneClickDeploymentResult> deploy_server_modpack(AppHandle& app, const PreviewRequest& request,
                                                       const DeployEnvironment& env);

}  // namespace kelvo::deploy
