/*
 * Starts a game process, modded or not, and hands it to a thread that stays until the process
 * ends. What the run must undo, the copied bridge files and the in-use mark on the profile,
 * travels in one Run object that the launch fills step by step and the watcher then owns. The
 * in-use counts are shared between threads behind a mutex. When a start fails, the bridge files
 * are taken back by an explicit call and the mark by Run's destructor.
 */
#include "thunderstore/launch.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/game_runner.hpp"
#include "platform/process.hpp"
#include "steam/launch_status.hpp"
#include "steam/proton.hpp"
#include "thunderstore/bridge.hpp"
#include "thunderstore/detection.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;


// Profiles with a modded run, by folder: how many runs use each.
std::mutex in_use_mutex;
std::map<std::string, int> in_use;

// The path is normalised as text, without asking the disk: a/./b and a/b share one key, while a
// link and its target count as two profiles.
std::string profile_key(const stdfs::path& dir) { return dir.lexically_normal().string(); }

// Marks a profile in use for as long as it lives.
class ProfileUse {
 public:
  explicit ProfileUse(const stdfs::path& dir) : key_(profile_key(dir)) {
    std::lock_guard lock(in_use_mutex);
    ++in_use[key_];
  }
  ~ProfileUse() {
    std::lock_guard lock(in_use_mutex);
    // An entry goes when its count reaches zero, because is_profile_in_use only tests for the key.
    // With two runs of one profile the count goes 1, 2, 1, and the profile stays busy until the
    // second run ends.
    if (--in_use[key_] <= 0) in_use.erase(key_);
  }
  ProfileUse(const ProfileUse&) = delete;
  ProfileUse& operator=(const ProfileUse&) = delete;

 private:
  std::string key_;
};

// What the watcher owns for the length of the run.
struct Run {
  std::string game_id;
  std::string display_name;
  bool modded = false;
  std::unique_ptr<platform::Process> process;
  std::vector<BridgeFile> bridge;
  std::unique_ptr<ProfileUse> use;
};

void watch_thunderstore_game(AppHandle& app, Run& run) {
  steam::emit_launch_status(app, run.game_id, "running",
              run.modded ? run.display_name + " is running with the selected Kelvo profile."
                         : run.display_name + " is running without mods.");
  platform::ExitStatus status = run.process->wait();
  // The game folder is clean before the end is told, so a lost event leaves
  // nothing behind.
  deactivate_bepinex_bridge(run.bridge);
  // Released after the bridge files are taken away and before the end is told, so a listener
  // reacting to the event finds this run's mark gone.
  run.use.reset();
  std::string detail = run.display_name + " closed.";
  // A run counts as exited when the wait yields an exit code or a signal. With neither, its end is
  // unknown and it is told as failed.
  if (status.code || status.signal) steam::emit_launch_status(app, run.game_id, "exited", detail, status.reported_code());
  else steam::emit_launch_status(app, run.game_id, "failed", detail);
  run.process.reset();
}

}  // namespace

bool is_profile_in_use(const stdfs::path& profile_dir) {
  std::lock_guard lock(in_use_mutex);
  return in_use.contains(profile_key(profile_dir));
}

Result<ThunderstoreLaunchResult> launch_thunderstore_game(AppHandle& app, const ThunderstoreGame& game,
                                                          const std::optional<std::string>& profile_id,
                                                          const std::vector<std::string>& package_ids,
                                                          const ProfilePreparer& prepare) {
  const std::string name(game.display_name);
  auto installation = detect_thunderstore_game(game);
  if (!installation.executable)
    return fail(name + " was not found. Install it through Steam, then refresh detection.");
  stdfs::path game_dir = installation.executable->parent_path();
  if (game_dir.empty()) return fail("The " + name + " installation path is invalid.");
  const bool modded = profile_id.has_value() && !package_ids.empty();

  // How Windows games start here, learnt before anything is prepared or
  // copied: a missing Proton prefix is told at once, not after downloads.
  auto data_folder = app.resolve_launcher_data_folder();
  steam::SteamWindowsGame steam_game{std::string(game.steam_app_id), installation.library.value_or(stdfs::path()),
                                     name};
  // A data folder that can't be resolved does not end the launch here: an empty path is passed on
  // and the layer lookup decides.
  auto layer = steam::windows_game_layer(steam_game, data_folder.has_value() ? *data_folder : stdfs::path());
  if (!layer.has_value()) return std::unexpected(layer.error());

  Run run;
  run.game_id = std::string(game.game_id);
  run.display_name = name;
  run.modded = modded;
  std::uint64_t installed_packages = 0;
  platform::WindowsGame start;
  start.executable = *installation.executable;
  start.working_folder = game_dir;

  if (modded) {
    steam::emit_launch_status(app, game.game_id, "preparing", "Preparing the selected Thunderstore profile.");
    auto prepared = prepare(app, game, *profile_id, package_ids);
    if (!prepared.has_value()) return std::unexpected(prepared.error());
    installed_packages = prepared->installedPackages;
    auto profile_dir = resolve_thunderstore_profile_dir(app, game, *profile_id);
    if (!profile_dir.has_value()) return std::unexpected(profile_dir.error());
    // The mark is set before the bridge is copied. From here on an early return destroys run, and
    // the mark with it.
    run.use = std::make_unique<ProfileUse>(*profile_dir);
    auto bridge = activate_bepinex_bridge(*profile_dir, game_dir);
    if (!bridge.has_value()) return std::unexpected(bridge.error());
    run.bridge = std::move(*bridge);
    start.args = doorstop_arguments(*profile_dir, *profile_id);
    // Wine prefers its built-in winhttp unless told otherwise; this asks for the native one.
    start.native_dlls = {"winhttp"};
  }

  auto process = platform::start_windows_game(start, *layer);
  if (!process.has_value()) {
    // Run's destructor does not remove bridge files, so this path has to. For a vanilla run the
    // list is empty.
    deactivate_bepinex_bridge(run.bridge);
    return fail(name + " could not start: " + process.error().message);
  }
  run.process = std::move(*process);
  // Read before run is moved from and before the watcher can reset the process.
  const auto pid = static_cast<std::uint32_t>(run.process->pid());

  // The unique_ptr members make Run move-only. The shared pointer keeps the lambda copyable and
  // leaves this function a hold on the process in case the thread does not start.
  auto shared = std::make_shared<Run>(std::move(run));
  AppHandle* handle = &app;
  if (!app.spawn_thread([handle, shared] { watch_thunderstore_game(*handle, *shared); })) {
    // Nothing could watch the game: end it rather than leave its bridge
    // files behind with no one to take them away.
    shared->process->kill_tree();
    // The files are taken away only once the process has ended.
    shared->process->wait();
    deactivate_bepinex_bridge(shared->bridge);
    return fail(name + " could not start: the launcher is shutting down.");
  }

  ThunderstoreLaunchResult result;
  result.pid = pid;
  result.versionId = installation.buildId.value_or("Steam");
  result.modded = modded;
  result.installedPackages = modded ? installed_packages : 0;
  return result;
}

}  // namespace kelvo::thunderstore
