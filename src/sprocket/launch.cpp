#include "sprocket/launch.hpp"

#include <memory>
#include <optional>

#include "btd6/installation.hpp"
#include "btd6/managed_runtime.hpp"
#include "core/keyed_lock.hpp"
#include "platform/file_checks.hpp"
#include "platform/game_runner.hpp"
#include "platform/process.hpp"
#include "platform/scan.hpp"
#include "sprocket/installation.hpp"
#include "steam/launch_status.hpp"
#include "steam/proton.hpp"

namespace kelvo::sprocket {
namespace {

namespace stdfs = std::filesystem;

void send_status(AppHandle& app, std::string_view status, std::string_view detail,
                 std::optional<std::int32_t> exit_code = std::nullopt) {
  steam::emit_launch_status(app, "sprocket", status, detail, exit_code);
}

// What the watcher owns for the length of the run.
struct Run {
  std::unique_ptr<platform::Process> process;
  std::optional<btd6::ModdedLaunchActivation> activation;
};

void undo_activation(const std::optional<btd6::ModdedLaunchActivation>& activation) {
  if (!activation) return;
  const KeyedLock lock = btd6::game_operation_lock(kRuntimeGameId);
  btd6::cleanup_modded_launch(*activation);
}

void watch_sprocket_game(AppHandle& app, Run& run) {
  send_status(app, "running", "Sprocket is running.");
  const platform::ExitStatus status = run.process->wait();
  // The game folder is back to how it was before the end is told.
  undo_activation(run.activation);
  if (!status.code && !status.signal)
    send_status(app, "failed", "The launcher could not wait for the Sprocket process.");
  else
    send_status(app, "exited", "Sprocket closed.", status.reported_code());
  run.process.reset();
}

}  // namespace

json::Json to_json(const SprocketLaunchResult& r) {
  json::Json out = json::Json::object();
  out["pid"] = r.pid;
  out["versionId"] = r.versionId;
  out["loader"] = r.loader;
  out["logPath"] = r.logPath;
  return out;
}

Result<SprocketLaunchResult> launch_sprocket(AppHandle& app, bool safe_mode) {
  const auto installation = locate_sprocket_installation(app);
  if (!installation.executable)
    return fail("Sprocket was not found. Install it through Steam, then refresh detection.");
  const stdfs::path game_dir = installation.executable->parent_path();
  if (game_dir.empty()) return fail("The Sprocket install path is invalid.");

  // How Windows games start here, learnt before anything is scanned or
  // copied: a game never started through Steam is told at once.
  auto data = app.resolve_launcher_data_folder();
  const steam::SteamWindowsGame steam_game{std::string(kAppId), installation.library.value_or(stdfs::path()),
                                           "Sprocket"};
  auto layer = steam::windows_game_layer(steam_game, data.has_value() ? *data : stdfs::path());
  if (!layer.has_value()) return std::unexpected(layer.error());

  const stdfs::path mods = game_dir / std::string(kModsFolder);
  const bool modded = !safe_mode && !btd6::list_dll_files(mods).empty();

  Run run;
  std::optional<stdfs::path> runtime_dir;
  if (modded) {
    // Under the game's lock, so no import or removal changes the folder
    // between the scan and the staging of what was scanned.
    const KeyedLock lock = btd6::game_operation_lock(kRuntimeGameId);
    send_status(app, "preparing", "Verifying the Kelvo mod runtime and scanning enabled mods.");
    // Listed again: what is tested and scanned is what the activation stages.
    const auto enabled = btd6::list_dll_files(mods);
    for (const auto& mod : enabled) KELVO_TRY(platform::check_dll_file(mod));
    const auto settings = btd6::scan_settings_of(app);
    const auto scanner = platform::find_configured_scanner(settings);
    for (const auto& mod : enabled) KELVO_TRY(platform::scan_file_with_scanner(scanner, mod, settings.file_time_limit));
    KELVO_ASSIGN_OR_RETURN(auto dir, btd6::ensure_managed_runtime(app, kRuntimeGameId, kRuntimeVersion));
    KELVO_ASSIGN_OR_RETURN(auto activation, btd6::prepare_modded_launch(dir, game_dir));
    runtime_dir = dir;
    run.activation = std::move(activation);
  }

  platform::WindowsGame start;
  if (modded) {
    start = btd6::melonloader_game(*installation.executable, runtime_dir,
                                   {"--melonloader.hideconsole", "--melonloader.disablestartscreen"});
  } else {
    start = btd6::melonloader_game(*installation.executable, std::nullopt,
                                   safe_mode ? std::vector<std::string>{"--no-mods"} : std::vector<std::string>{});
  }
  auto process = platform::start_windows_game(start, *layer);
  if (!process.has_value()) {
    undo_activation(run.activation);
    return fail("Sprocket could not start: " + process.error().message);
  }
  run.process = std::move(*process);
  const auto pid = static_cast<std::uint32_t>(run.process->pid());

  auto shared = std::make_shared<Run>(std::move(run));
  AppHandle* handle = &app;
  if (!app.spawn_thread([handle, shared] { watch_sprocket_game(*handle, *shared); })) {
    // Nothing could watch the game: end it rather than leave the bridge
    // files in the game folder with no one to take them away.
    shared->process->kill_tree();
    shared->process->wait();
    undo_activation(shared->activation);
    return fail("Sprocket could not start: the launcher is shutting down.");
  }
  SprocketLaunchResult result;
  result.pid = pid;
  result.versionId = installation.buildId.value_or("Steam");
  result.loader = safe_mode ? "Safe mode" : modded ? "Kelvo Mod Runtime" : "Steam";
  return result;
}

}  // namespace kelvo::sprocket
