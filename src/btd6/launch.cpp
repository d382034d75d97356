#include "btd6/launch.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "btd6/installation.hpp"
#include "btd6/managed_runtime.hpp"
#include "btd6/mod_helper.hpp"
#include "btd6/mod_scan.hpp"
#include "platform/game_runner.hpp"
#include "platform/process.hpp"
#include "steam/launch_status.hpp"
#include "steam/proton.hpp"

namespace kelvo::btd6 {
namespace {

namespace stdfs = std::filesystem;

void send_status(AppHandle& app, std::string_view status, std::string_view detail,
                 std::optional<std::int32_t> exit_code = std::nullopt) {
  steam::emit_launch_status(app, "btd6", status, detail, exit_code);
}

// What the watcher owns for the length of the run.
struct Run {
  std::unique_ptr<platform::Process> process;
  bool modded = false;
  std::optional<ModdedLaunchActivation> activation;
};

void undo_activation(const std::optional<ModdedLaunchActivation>& activation) {
  if (!activation) return;
  const KeyedLock lock = game_operation_lock(kRuntimeGameId);
  cleanup_modded_launch(*activation);
}

void watch_btd6_game(AppHandle& app, Run& run) {
  send_status(app, "running",
              run.modded ? "Bloons TD 6 is running with scanned mods." : "Bloons TD 6 is running in vanilla mode.");
  const platform::ExitStatus status = run.process->wait();
  // The game folder is back to how it was before the end is told.
  undo_activation(run.activation);
  std::optional<std::int32_t> code;
  if (status.code || status.signal) code = status.reported_code();
  send_status(app, "exited", "Bloons TD 6 closed.", code);
  run.process.reset();
}

}  // namespace

json::Json to_json(const Btd6LaunchResult& r) {
  json::Json out = json::Json::object();
  out["pid"] = r.pid;
  out["modded"] = r.modded;
  out["loader"] = r.loader;
  return out;
}

Result<Btd6LaunchResult> launch_btd6(AppHandle& app, bool modded, bool risk_acknowledged) {
  const auto installation = find_btd6_installation();
  if (!installation.executable)
    return fail("Bloons TD 6 was not found. Install it through Steam, then refresh detection.");
  const stdfs::path game_dir = installation.executable->parent_path();
  if (game_dir.empty()) return fail("The BTD6 installation path is invalid.");

  // How Windows games start here, learnt before anything is scanned or
  // copied: a game never started through Steam is told at once.
  auto data = app.resolve_launcher_data_folder();
  const steam::SteamWindowsGame steam_game{std::string(kAppId), installation.library.value_or(stdfs::path()),
                                           "Bloons TD 6"};
  auto layer = steam::windows_game_layer(steam_game, data.has_value() ? *data : stdfs::path());
  if (!layer.has_value()) return std::unexpected(layer.error());

  const auto mods = list_dll_files(game_dir / std::string(kModsFolder));
  bool start_modded = false;
  if (!mods.empty()) {
    if (modded && !risk_acknowledged)
      return fail("A fresh ban/flag risk acknowledgement is required for every modded launch.");
    start_modded = modded;
  }

  // Where the bridge files of a modded run are recorded; a vanilla start
  // first takes away what a launcher that died during a modded game left,
  // so the game never loads the mod runtime unasked.
  const stdfs::path bridge_record_folder = data.has_value() ? *data / "security" : stdfs::path();
  if (!start_modded && !bridge_record_folder.empty()) {
    const KeyedLock lock = game_operation_lock(kRuntimeGameId);
    recover_bridge_files(bridge_record_folder);
  }

  Run run;
  std::optional<stdfs::path> runtime_dir;
  if (start_modded) {
    const KeyedLock lock = game_operation_lock(kRuntimeGameId);
    send_status(app, "preparing", "Scanning every enabled BTD6 mod before launch.");
    for (const auto& mod : mods) KELVO_TRY(scan_btd6_mod_file(app, mod));
    KELVO_ASSIGN_OR_RETURN(bool current, is_mod_helper_current(app, installation, game_dir));
    if (!current) KELVO_TRY(install_btd6_mod_helper(app, game_dir));
    KELVO_ASSIGN_OR_RETURN(auto dir, ensure_managed_runtime(app, kRuntimeGameId, kRuntimeVersion));
    KELVO_ASSIGN_OR_RETURN(auto activation, prepare_modded_launch(dir, game_dir, bridge_record_folder));
    runtime_dir = dir;
    run.activation = std::move(activation);
  }
  run.modded = start_modded;

  const std::vector<std::string> args =
      start_modded ? std::vector<std::string>{"--melonloader.hideconsole", "--melonloader.disablestartscreen",
                                              "--modhelper.offline"}
                   : std::vector<std::string>{};
  auto process = platform::start_windows_game(melonloader_game(*installation.executable, runtime_dir, args), *layer);
  if (!process.has_value()) {
    undo_activation(run.activation);
    return fail("Bloons TD 6 could not start: " + process.error().message);
  }
  run.process = std::move(*process);
  const auto pid = static_cast<std::uint32_t>(run.process->pid());

  auto shared = std::make_shared<Run>(std::move(run));
  AppHandle* handle = &app;
  if (!app.spawn_thread([handle, shared] { watch_btd6_game(*handle, *shared); })) {
    // Nothing could watch the game: end it rather than leave the bridge
    // files in the game folder with no one to take them away.
    shared->process->kill_tree();
    shared->process->wait();
    undo_activation(shared->activation);
    return fail("Bloons TD 6 could not start: the launcher is shutting down.");
  }
  return Btd6LaunchResult{pid, start_modded,
                          start_modded ? "Kelvo managed MelonLoader " + std::string(kRuntimeVersion) : "Vanilla"};
}

}  // namespace kelvo::btd6
