/*
 * Compares an instance's files with those on a saved server, installs a chosen set of them and
 * puts a backup back. A preview hashes both sides, gives every file an action and stores the
 * outcome under a fresh id; an install loads that stored preview by its id, so the preview has to
 * come first. Checks that can refuse the work run before the server is stopped through its panel,
 * and the files change only after that. The one-click path chains the preview and the install.
 */
#include "deploy/deploy_commands.hpp"

#include "content/modrinth_environment.hpp"
#include "content/modrinth_records.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "deploy/deployable_files.hpp"
#include "deploy/deployment.hpp"
#include "deploy/remote_paths.hpp"
#include "diagnostics/compatibility.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "instances/instance_record.hpp"
#include "servers/panel_client.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_compatibility.hpp"
#include "servers/server_lock.hpp"
#include "servers/server_selection.hpp"
#include "servers/server_versions.hpp"
#include "servers/ssh_connection.hpp"

namespace kelvo::deploy {

namespace {

// Bounds the summed size of the existing remote files outside mods/ that one preview hashes, since
// hashing them costs time in proportion to their size. The product is 4294967296 bytes, which
// needs the 64-bit literal.
constexpr std::uint64_t kRemoteConfigLimit = 4ull * 1024 * 1024 * 1024;

const servers::ModrinthSides kSides{content::parse_modrinth_environment, content::modrinth_version_project_id};

// A session function set in the environment wins, which is how a test gets its own session.
// Otherwise an SFTP session is opened with the environment's time limits and converted to the base
// type, so callers own it either way.
Result<std::unique_ptr<servers::SftpSession>> open_session(const DeployEnvironment& env,
                                                           const servers::StoredServer& saved) {
  if (env.open_session) return env.open_session(saved);
  KELVO_ASSIGN_OR_RETURN(auto session, servers::open_sftp_session(saved, env.timings));
  return std::unique_ptr<servers::SftpSession>(std::move(session));
}

// These two limits keep the runtime check short on a server with a crowded library folder: the
// first bounds how many version folders are tried, the second how large an argument file may be
// and still be read.
constexpr std::size_t kNeoForgeCandidates = 200;
constexpr std::uint64_t kNeoForgeArgsLimit = 128 * 1024;

// True when the launch arguments name this Minecraft version.
bool names_minecraft_version(std::string_view args, std::string_view game_version) {
  // The option and its value must be neighbouring words: "--fml.mcVersion 1.21.1" matches 1.21.1,
  // but not 1.21. The loop stops one word early because it reads a pair, and writing i + 1 < size
  // instead of i < size - 1 keeps an empty list from wrapping around.
  const std::string readable = text::lossy_utf8(args);
  const auto words = text::split_words(readable);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--fml.mcVersion" && words[i + 1] == game_version) return true;
  return false;
}

}  // namespace

// Looks for one version folder whose unix_args.txt names the game version. A loader version
// recorded in the instance leaves a single candidate; without one, every folder listed on the
// server is a candidate up to the limit. A candidate that does not fit is passed over, while a
// failed remote call ends the check with its error.
Status check_neoforge_runtime(servers::SftpSession& session, const std::string& root,
                              const std::filesystem::path& instance, std::string_view game_version,
                              std::string_view loader) {
  KELVO_ASSIGN_OR_RETURN(auto version, instances::read_instance_loader_version(
                                           instance / instances::kInstanceRecordFile, game_version, loader));
  // NeoForge for 1.20.1 still installs under the name of its predecessor.
  const bool legacy = game_version == "1.20.1";
  const std::string library = legacy ? "libraries/net/neoforged/forge" : "libraries/net/neoforged/neoforge";
  KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(session, join_remote_path(root, library)));
  if (kind != servers::RemoteEntryKind::folder)
    return fail("Install matching NeoForge once in your panel's Version Manager first. Kelvo will not reinstall "
                "the server or overwrite worlds.");
  std::vector<std::string> candidates;
  if (version) {
    // The older library folder carries the game version in its names, so a recorded "47.1.106"
    // becomes "1.20.1-47.1.106", while a version that already has the prefix is kept as it is.
    candidates.push_back(legacy && !version->starts_with("1.20.1-") ? "1.20.1-" + *version : *version);
  } else {
    KELVO_ASSIGN_OR_RETURN(candidates, servers::list_remote_folder(session, join_remote_path(root, library)));
  }
  // Folders beyond the limit are dropped in the order the server listed them, so a match among
  // those is not found.
  if (candidates.size() > kNeoForgeCandidates) candidates.resize(kNeoForgeCandidates);
  for (const auto& name : candidates) {
    const std::string relative = library + "/" + name + "/unix_args.txt";
    // The name comes from the instance record or from the server's own listing, so the path is
    // checked before it is resolved. A bad name costs only that candidate, not the whole check.
    if (!is_safe_relative_path(relative)) continue;
    KELVO_ASSIGN_OR_RETURN(auto target, resolve_remote_target(session, root, relative, false));
    KELVO_ASSIGN_OR_RETURN(auto entry, servers::stat_remote_entry(session, target));
    if (entry != servers::RemoteEntryKind::file) continue;
    KELVO_ASSIGN_OR_RETURN(auto size, servers::remote_file_size(session, target));
    // The size is asked for first, so an oversized file is skipped without being transferred.
    if (size > kNeoForgeArgsLimit) continue;
    KELVO_ASSIGN_OR_RETURN(auto args, servers::read_remote_record(session, target));
    if (names_minecraft_version(args, game_version)) return ok();
  }
  return fail("Matching NeoForge runtime files were not found. Set the modpack's Minecraft/NeoForge version in the "
              "panel first.");
}

DeployEnvironment default_deploy_environment() { return DeployEnvironment{}; }

// Caps the percentage at 100 and ignores a failed event, because a progress display that cannot be
// updated must not end a deployment.
void emit_deploy_progress(AppHandle& app, std::string_view job_id, std::uint64_t percent, std::string_view detail) {
  json::Json payload = json::Json::object();
  payload["id"] = std::string(job_id);
  payload["progress"] = std::min<std::uint64_t>(percent, 100);
  payload["detail"] = std::string(detail);
  (void)app.emit_event("server-deploy-progress", payload);
}

// Builds the preview in stages: check the request against the saved connection, list and hash the
// local files, sort out mods that do not fit, compare with the server, then apply the remembered
// choices. It changes no server file itself; what it stores is the preview record that the install
// later loads.
Result<DeploymentPreview> preview_server_deployment(AppHandle& app, const PreviewRequest& request,
                                                    const DeployEnvironment& env) {
  auto progress = [&](std::uint64_t p, std::string_view detail) { emit_deploy_progress(app, request.jobId, p, detail); };
  KELVO_TRY(servers::validate_version_and_loader(request.gameVersion, request.loader));
  // The guard lives until the function returns. The saved server is read after it is taken, so the
  // record belongs to the locked run.
  KELVO_ASSIGN_OR_RETURN(auto guard, servers::lock_server_operation(app, request.serverId));
  KELVO_ASSIGN_OR_RETURN(auto saved, servers::load_saved_server(app, request.serverId));
  const auto& connection = saved.connection;
  // The version must match exactly, while the loader may differ in ASCII case: "Fabric" and
  // "fabric" count as equal.
  if (connection.gameVersion != request.gameVersion || !text::ascii_iequals(connection.loader, request.loader))
    return fail("This connection is configured for " + connection.gameVersion + " / " + connection.loader +
                ". Set the matching version and loader in your hoster panel, then reconnect it in Kelvo.");
  KELVO_ASSIGN_OR_RETURN(auto instance, instances::resolve_contained_instance_dir(app, request.instanceId));
  // The files are hashed and compared while no repair may change them.
  KELVO_ASSIGN_OR_RETURN(auto lease, diagnostics::ensure_no_repair_running(instance));
  progress(2, "Reading modpack files");

  // The optional tells three outcomes apart: still empty means the task ended without storing a
  // result, an error inside is the listing's own failure, and a value is the file list.
  std::optional<Result<std::vector<DeployFile>>> listed;
  servers::run_on_blocking_pool(&app, [&] { listed = collect_deployable_files(instance, request.loader); });
  if (!listed) return fail("Modpack inspection stopped unexpectedly.");
  if (!listed->has_value()) return fail(std::move(*listed).error());
  std::vector<DeployFile> files = std::move(**listed);
  if (files.empty()) return fail("This modpack has no deployable mods or configuration files.");

  KELVO_ASSIGN_OR_RETURN(auto report, diagnostics::scan_mod_folder(instance, request.gameVersion,
                                                                   text::ascii_lower(request.loader)));
  // Works on the side field that the comparison loop reads later, so it has to come before that
  // loop: a mod marked here as incompatible is skipped there.
  mark_incompatible_mods(files, report);
  progress(4, "Checking exact-file server compatibility");
  servers::lookup_server_compatibility(&app, instance, files, request.gameVersion, request.loader, kSides);

  KELVO_ASSIGN_OR_RETURN(auto session, open_session(env, saved));
  const std::string& root = connection.folder;
  // One inventory of the remote mods, from path to hash, serves the whole loop, so a mod needs
  // only a lookup there. Files outside mods/ are hashed one by one.
  KELVO_ASSIGN_OR_RETURN(auto existing, inventory_remote_mods(*session, root));
  std::uint64_t config_bytes = 0;
  const std::size_t n = files.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& f = files[i];
    if (f.side == "client" || f.side == "incompatible") {
      f.action = "skip";
    } else {
      // Resolved for mods too, although only the other branch uses the target: a path that cannot
      // be resolved on the server ends the preview here instead of surfacing during the install.
      KELVO_ASSIGN_OR_RETURN(auto target, resolve_remote_target(*session, root, f.path, false));
      if (f.path.starts_with("mods/")) {
        if (auto it = existing.find(f.path); it != existing.end()) f.previous = it->second;
      } else {
        KELVO_ASSIGN_OR_RETURN(auto kind, servers::stat_remote_entry(*session, target));
        if (kind) {
          KELVO_ASSIGN_OR_RETURN(auto size, servers::remote_file_size(*session, target));
          config_bytes += size;
          // The sum is tested before the file is hashed. The second test catches a sum that
          // wrapped around: after an overflow the total is smaller than the size just added.
          if (config_bytes > kRemoteConfigLimit || config_bytes < size)
            return fail("Remote config comparisons exceed 4 GB.");
        }
        KELVO_ASSIGN_OR_RETURN(f.previous, servers::hash_remote_file(*session, target));
      }
      // No previous hash means the file is new on the server, an equal hash means there is nothing
      // to send, and any other hash means it would be overwritten.
      f.action = !f.previous ? "add" : *f.previous == f.sha256 ? "unchanged" : "replace";
    }
    // Maps the loop onto the range from 5 to below 95: with four files, the last one (i = 3)
    // reports 5 + 270 / 4 = 72. Dividing by n is possible because an empty list was refused
    // earlier.
    progress(5 + (i * 90) / n, "Comparing server files");
  }

  KELVO_ASSIGN_OR_RETURN(auto choices, servers::load_server_selection(app, request.serverId, request.instanceId));
  DeploymentPreview preview;
  // Without remembered choices the preview needs a review from the start. The calls below can
  // raise the flag for a single file but do not clear it.
  preview.needsReview = !choices.has_value();
  for (const auto& f : files)
    if (auto path = recommend_deploy_file(f, choices, preview.needsReview)) preview.recommendedFiles.push_back(*path);
  preview.id = hash::uuid_v4();
  preview.serverId = request.serverId;
  preview.instanceId = request.instanceId;
  preview.gameVersion = request.gameVersion;
  preview.loader = request.loader;
  preview.files = std::move(files);
  preview.existingMods = std::move(existing);
  preview.notes = kPreviewNotes;
  // Stamped with the environment's clock, the same one the install passes when it checks the
  // preview's age, so a test that replaces the clock controls both ends.
  preview.created = env.clock();
  preview.replaceMods = choices ? choices->replace_mods : false;
  preview.includeConfigs = choices ? choices->include_configs : false;
  // Saved before it is returned, because the install gets only the id and reads everything else
  // from the cache.
  KELVO_TRY(store_deployment_preview(app, preview, env.clock));
  progress(100, "Preview ready");
  return preview;
}

// Works from the stored preview, not from data sent by the window; the request adds only the
// selection and the flags. With a panel the server is stopped, changed and started again; without
// one the user's confirmation that it is stopped is required.
Result<DeploymentResult> install_server_deployment(AppHandle& app, const InstallRequest& request,
                                                   const DeployEnvironment& env) {
  auto progress = [&](std::uint64_t p, std::string_view detail) { emit_deploy_progress(app, request.jobId, p, detail); };
  // Loaded ahead of the lock because the id of the server to lock is found only in the preview.
  KELVO_ASSIGN_OR_RETURN(auto preview, load_deployment_preview(app, request.previewId, env.clock));
  // Counts the raw list, so repeated paths use up the limit too; the set built afterwards merges
  // them.
  if (request.selectedFiles.size() > kChangeLimit) return fail("Too many selected files.");
  const std::set<std::string> selected(request.selectedFiles.begin(), request.selectedFiles.end());
  KELVO_ASSIGN_OR_RETURN(auto guard, servers::lock_server_operation(app, preview.serverId));
  KELVO_ASSIGN_OR_RETURN(auto instance, instances::resolve_contained_instance_dir(app, preview.instanceId));
  // Held to the end, so a repair cannot change the files being sent.
  KELVO_ASSIGN_OR_RETURN(auto lease, diagnostics::ensure_no_repair_running(instance));
  KELVO_ASSIGN_OR_RETURN(auto saved, servers::load_saved_server(app, preview.serverId));
  const bool panel = saved.panel.has_value();
  if (!panel && !request.serverStopped)
    return fail("Connect the panel API for automatic stop/start, or stop the server in its panel and confirm.");
  // The connection may have been edited since the preview was made, so the saved record is
  // compared again. A preview for another version or loader would send mods that do not fit.
  if (saved.connection.gameVersion != preview.gameVersion || !text::ascii_iequals(saved.connection.loader, preview.loader))
    return fail("The saved server runtime changed. Refresh the preview.");

  KELVO_ASSIGN_OR_RETURN(auto session, open_session(env, saved));
  std::optional<servers::PanelClient> client;
  if (panel) {
    KELVO_ASSIGN_OR_RETURN(auto c, servers::open_panel_client(*saved.panel, env.timings));
    client.emplace(std::move(c));
  }
  // Run before the server is stopped, so a selection that cannot be planned leaves a running
  // server running.
  KELVO_TRY(plan_deployment_changes(preview, selected, request.replaceMods));
  const auto pause = servers::keep_alive_pause(*session, env.timings);
  if (client) {
    // The panel's server is checked against the saved one before the stop request, so a wrong link
    // fails without stopping anything.
    KELVO_TRY(servers::verify_panel_server(*client, saved));
    if (text::ascii_iequals(preview.loader, "neoforge"))
      KELVO_TRY(check_neoforge_runtime(*session, saved.connection.folder, instance, preview.gameVersion,
                                       preview.loader));
    progress(3, "Stopping server safely");
    KELVO_TRY(servers::stop_server_via_panel(*client, pause));
    // The state is asked for once more after the stop, since a server can come back up by itself.
    // Any state other than "offline" ends the run before a file is touched.
    KELVO_ASSIGN_OR_RETURN(auto state, servers::fetch_panel_server_state(*client));
    if (state != "offline") return fail("The server restarted before deployment. No files were changed.");
  }
  progress(5, "Checking server files");

  InstallJob job{*session,
                 saved.connection.folder,
                 instance,
                 preview,
                 selected,
                 request.replaceMods,
                 panel,
                 [&](std::uint64_t p, std::string_view detail) { progress(p, detail); }};
  auto core = run_deployment_install(job);
  if (!core.has_value()) {
    // With a panel the server was stopped above and stays stopped after a failed install, so the
    // message says so; without one the error is passed on as it is.
    if (panel) return fail(core.error().message + " Kelvo did not restart the server. Check the panel before continuing.");
    return fail(std::move(core).error());
  }
  DeploymentResult result = std::move(*core);
  // Kept apart from result.success, which a failed start sets to false further down. The files are
  // in place even then, so the choices are still saved.
  const bool installed = result.success;
  if (installed && client) {
    progress(94, "Starting server and checking panel status");
    if (auto started = servers::start_server_via_panel(*client, pause); started.has_value()) {
      result.message = "Installed. The panel confirms the server is running.";
    } else {
      result.message = "Files installed and backed up, but startup was not confirmed: " + started.error().message +
                       " Check the panel console before restoring.";
      result.success = false;
    }
  }
  if (installed) {
    // Saved only after an installation that succeeded, for use by the next preview of this server
    // and instance. A failed save adds a sentence to the message but does not turn the
    // installation into a failure.
    servers::Selection choices{request.replaceMods, request.includeConfigs,
                               collect_review_decisions(preview.files, selected)};
    if (!servers::save_server_selection(app, preview.serverId, preview.instanceId, choices).has_value())
      result.message += " Your one-click choices could not be saved; review again next time.";
  }
  progress(100, "Server operation finished");
  return result;
}

// Checks the id, reads the backup record, stops the server if a panel is linked, puts the files
// back and starts the server again. Without a panel the caller must confirm that the server is
// stopped, and it is not started here afterwards.
Status restore_server_deployment(AppHandle& app, std::string_view server_id, std::string_view backup_id,
                                 bool server_stopped, const DeployEnvironment& env) {
  // Two checks give two messages: text that is no UUID is refused here, while a UUID in another
  // form, such as one with upper-case digits, passes this line and is refused by the next check.
  if (!is_uuid_text(backup_id)) return fail("Enter a valid backup UUID before restoring.");
  // Backups are only ever made under the lower-case hyphenated id: any other
  // form of it is refused here, before a connection, instead of looking for
  // (or making) a folder of that name on the server.
  if (!is_backup_id_text(backup_id)) return fail("Invalid deployment backup path.");
  KELVO_ASSIGN_OR_RETURN(auto guard, servers::lock_server_operation(app, server_id));
  KELVO_ASSIGN_OR_RETURN(auto saved, servers::load_saved_server(app, server_id));
  if (!saved.panel && !server_stopped) return fail("Stop the server before restoring its backup.");
  KELVO_ASSIGN_OR_RETURN(auto session, open_session(env, saved));
  const std::string& root = saved.connection.folder;
  // The record is read and checked before the server is stopped, so a wrong
  // id or a broken record leaves a running server running.
  KELVO_ASSIGN_OR_RETURN(auto record, read_deployment_record(*session, root, backup_id));
  std::optional<servers::PanelClient> client;
  const auto pause = servers::keep_alive_pause(*session, env.timings);
  if (saved.panel) {
    KELVO_ASSIGN_OR_RETURN(auto c, servers::open_panel_client(*saved.panel, env.timings));
    client.emplace(std::move(c));
    KELVO_TRY(servers::verify_panel_server(*client, saved));
    KELVO_TRY(servers::stop_server_via_panel(*client, pause));
  }
  // A restore that an earlier attempt began may find files already back.
  KELVO_TRY(restore_deployment(*session, root, record, !record.complete || record.restoring));
  // A failed start is reported as an error even though the files are already back, so the message
  // says which part succeeded.
  if (client) {
    if (auto started = servers::start_server_via_panel(*client, pause); !started.has_value())
      return fail("Original files were restored, but startup was not confirmed: " + started.error().message +
                  " Check the panel console.");
  }
  return ok();
}

// Runs the preview and goes straight on to the install when no decision is open. Otherwise it
// returns the preview with an empty result, so the window can tell that a review or a selection is
// still needed.
Result<OneClickDeploymentResult> deploy_server_modpack(AppHandle& app, const PreviewRequest& request,
                                                       const DeployEnvironment& env) {
  {
    // Asked before the long comparison, because the install below is called without a confirmation
    // that the server is stopped and would refuse a server without a panel. The block drops this
    // copy of the record; both operations load their own.
    KELVO_ASSIGN_OR_RETURN(auto saved, servers::load_saved_server(app, request.serverId));
    if (!saved.panel) return fail("Connect the panel API first for one-click installation.");
  }
  // The preview releases the server lock when it returns and the install takes it again, so the
  // two holds follow each other and do not nest. Holding the lock around both calls would make
  // them compete with their own caller.
  KELVO_ASSIGN_OR_RETURN(auto preview, preview_server_deployment(app, request, env));
  if (preview.needsReview || preview.recommendedFiles.empty()) return OneClickDeploymentResult{preview, std::nullopt};
  // The selection is the recommended list and the flags are the remembered ones. Both steps share
  // the job id, so the window sees the progress reach 100 for the preview and then start again low
  // for the install.
  InstallRequest install{preview.id, preview.recommendedFiles, preview.replaceMods, false, request.jobId,
                         preview.includeConfigs};
  KELVO_ASSIGN_OR_RETURN(auto result, install_server_deployment(app, install, env));
  return OneClickDeploymentResult{std::move(preview), std::move(result)};
}

}  // namespace kelvo::deploy
