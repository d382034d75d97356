#include "launch/launch_instance.hpp"

#include <algorithm>
#include <future>
#include <variant>

#include <fmt/format.h>

#include "auth/accounts.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/java_discovery.hpp"
#include "gamefiles/java_runtime.hpp"
#include "gamefiles/version_install.hpp"
#include "instances/file_names.hpp"
#include "instances/instance_dirs.hpp"
#include "instances/instance_record.hpp"
#include "instances/shared_settings.hpp"
#include "launch/launch_arguments.hpp"

namespace kelvo::launch {

namespace stdfs = std::filesystem;

namespace {

// The sign-in failure as the launch shows it: the kind's sentence only.
Error plain(const Error& error) { return Error(error.message); }

}  // namespace

Result<LaunchResult> launch_instance(AppHandle& app, auth::AuthState& auth,
                                     const LaunchRequest& request) {
  auto& events = app.events();
  const std::string& instance_id = request.instanceId;
  const std::string& game_version = request.gameVersion;

  // 1, 2. Arguments.
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  if (text::trim(game_version).empty())
    return fail("Choose a Minecraft version before launching.");

  // Two slow parts of the start that depend on nothing checked below run
  // meanwhile: the log relay's own process start and the Java search's walk
  // of the folders. A launch that fails before it needs them ends the relay
  // and drops the walk.
  PendingRelay relay;
  if (auto data = app.resolve_launcher_data_folder(); data.has_value())
    relay = PendingRelay::start(*data / instances::kInstancesFolder / instance_id);
  const gamefiles::JavaSearch java_search = gamefiles::current_java_search();
  auto java_candidates = std::async(std::launch::async,
                                    [&plan = java_search.plan] { return gamefiles::gather_java_candidates(plan); });

  // 3 to 5.
  const std::string progress_id = "launch-" + instance_id;
  emit_launch_status(events, instance_id, "preparing", "Preparing Minecraft runtime");
  progress::emit_download_progress(events, progress_id, 1, "Checking account session");

  // 6, 7. The session, renewed when needed, and the stored account itself,
  // taken from the same read of the store.
  auto active = auth::resolve_active_stored_account(auth);
  if (!active.has_value()) return fail(plain(active.error()));
  if (!active->has_value()) return fail(std::string(kSessionExpired));
  const auth::StoredAccount account = std::move(**active);

  // 8. Ownership.
  if (!account.account.ownsJava) return fail("This account does not own Minecraft Java Edition.");

  // 9. One download client for the whole launch.
  const gamefiles::GameDownloadClient client = gamefiles::make_game_download_client();

  // 10. The loader version the instance record pins.
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  const stdfs::path instance_dir = *data / instances::kInstancesFolder / instance_id;
  KELVO_ASSIGN_OR_RETURN(auto pinned, instances::read_instance_loader_version(instance_dir / instances::kInstanceRecordFile,
                                                                   game_version, request.loader));

  // 11. Version install.
  auto prepared = gamefiles::install_minecraft_version(
      app, client, gamefiles::VersionInstallRequest{progress_id, game_version, request.loader, pinned});
  if (!prepared.has_value()) {
    emit_launch_status(events, instance_id, "failed", prepared.error().message);
    return fail(std::move(prepared).error());
  }

  // 12. Java.
  const std::uint32_t major = prepared->java_major_version;
  progress::emit_download_progress(events, progress_id, 88, fmt::format("Finding Java {}", major));
  // A loader's installer may have added a Java runtime since the walk: its
  // loaders search afresh. So does a launch that found none among the
  // candidates when the folders now hold others.
  const std::string loader = text::ascii_lower(request.loader);
  Result<stdfs::path> java = fail("");
  if (loader == "forge" || loader == "neoforge") {
    java = gamefiles::find_java_executable(major);
  } else {
    const auto gathered = java_candidates.get();
    java = gamefiles::find_java_among(major, gathered, java_search.options);
    if (!java.has_value()) {
      const auto now = gamefiles::gather_java_candidates(java_search.plan);
      if (now != gathered) java = gamefiles::find_java_among(major, now, java_search.options);
    }
  }
  if (!java.has_value()) {
    java = gamefiles::install_mojang_java_runtime(app, progress_id, client, major);
    if (!java.has_value()) {
      emit_launch_status(events, instance_id, "failed", java.error().message);
      return fail(std::move(java).error());
    }
  }

  // 13. The instance folder.
  if (!app.resolve_launcher_data_folder().has_value())
    return fail("The launcher data folder is unavailable.");
  std::error_code ec;
  stdfs::create_directories(instance_dir, ec);
  if (ec || !stdfs::is_directory(instance_dir, ec)) return fail("The instance folder could not be created.");

  // 14. The lease keeps mod repairs away until the game has ended.
  KELVO_ASSIGN_OR_RETURN(auto lease, diagnostics::ensure_no_repair_running(instance_dir));

  // 15. Shared settings: a problem is only a warning.
  auto settings_data = app.resolve_launcher_data_folder();
  if (!settings_data.has_value()) return fail("Launcher data is unavailable.");
  std::optional<instances::SharedSettingsSession> session;
  auto outcome = instances::apply_shared_settings(*settings_data, instance_dir, game_version,
                                                  request.syncSettings.value_or(true));
  if (auto* warning = std::get_if<instances::SettingsWarning>(&outcome)) {
    (void)events.emit(kSettingsWarningEvent, json::Json(warning->sentence));
  } else if (auto* live = std::get_if<instances::SharedSettingsSession>(&outcome)) {
    session.emplace(std::move(*live));
  }

  // 16. Command line.
  auto arguments =
      build_launch_arguments(*prepared, account, instance_dir, auth.client_id_or_empty(), request.memoryGb);

  // 17. Start.
  GameLaunch launch;
  launch.progress_id = progress_id;
  launch.instance_id = instance_id;
  launch.game_version = game_version;
  launch.loader = request.loader;
  launch.instance_dir = instance_dir;
  launch.java = *java;
  launch.jvm_arguments = std::move(arguments.jvm);
  launch.main_class = prepared->metadata.main_class;
  launch.game_arguments = std::move(arguments.game);
  launch.secrets = {account.minecraftAccessToken, account.microsoftRefreshToken};
  KELVO_ASSIGN_OR_RETURN(auto started,
                         start_game_process(app, std::move(launch), std::move(lease), std::move(session),
                                            std::move(relay)));

  // 18. Answer.
  return LaunchResult{started.pid, prepared->version_name, request.loader,
                      instances::path_text(started.log_path)};
}

void register_launch_commands(CommandTable& table) {
  table.add_async("launch_instance",
                  {{"instanceId", ArgKind::string},
                   {"gameVersion", ArgKind::string},
                   {"loader", ArgKind::string},
                   {"memoryGb", ArgKind::number},
                   {"syncSettings", ArgKind::boolean, true}},
                  [](Call& call) -> Result<json::Json> {
    LaunchRequest request;
    KELVO_ASSIGN_OR_RETURN(request.instanceId, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(request.gameVersion, call.string("gameVersion"));
    KELVO_ASSIGN_OR_RETURN(request.loader, call.string("loader"));
    KELVO_ASSIGN_OR_RETURN(request.memoryGb, call.u8("memoryGb"));
    KELVO_ASSIGN_OR_RETURN(request.syncSettings, call.opt_boolean("syncSettings"));
    auto auth = call.state<auth::AuthState>();
    if (!auth) return fail(std::string(kSessionExpired));
    KELVO_ASSIGN_OR_RETURN(auto result, launch_instance(call.app(), *auth, request));
    return to_json(result);
  });
}

}  // namespace kelvo::launch
