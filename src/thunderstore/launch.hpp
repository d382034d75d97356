#pragma once
// Starting a Thunderstore game, vanilla or with a prepared BepInEx profile,
// and the watcher that reports its run.
//
// A launch detects the game, finds how Windows games start here (the one
// game runner: Steam's Proton on Linux, or the runner set in the launcher
// settings), prepares the profile (modded only), copies the bridge files into
// the game folder and starts the executable with the doorstop options of the
// profile's doorstop generation. One watcher thread per started game sends
// "launch-status" "running", waits for the end, takes the bridge files away
// again and sends "exited" (or "failed" when the end could not be learnt):
//
//   {"instanceId": "peak", "status": "running", "detail": "PEAK is running with the selected Kelvo profile.", "exitCode": null}
//   {"instanceId": "peak", "status": "exited", "detail": "PEAK closed.", "exitCode": 0}
//
// While a modded run lasts its profile counts as in use, and the profile is
// not removed under the running game.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "thunderstore/games.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {

// Builds or reuses a profile (the preparation of the prepare commands).
using ProfilePreparer = std::function<Result<ThunderstorePrepareResult>(
    AppHandle& app, const ThunderstoreGame& game, const std::string& profile_id,
    const std::vector<std::string>& package_ids)>;

// A launch is modded when a profile id is given and the package list is not
// empty; otherwise vanilla, even with a profile id. Failures, each one
// sentence: "<name> was not found. Install it through Steam, then refresh
// detection.", "The <name> installation path is invalid.", the runner's
// sentence (no Proton prefix, no Proton, no runtime), the preparation's,
// the profile folder's and the bridge's sentences unchanged, and
// "<name> could not start: <cause>".
Result<ThunderstoreLaunchResult> launch_thunderstore_game(AppHandle& app, const ThunderstoreGame& game,
                                                          const std::optional<std::string>& profile_id,
                                                          const std::vector<std::string>& package_ids,
                                                          const ProfilePreparer& prepare);

// True while a modded run of the profile in `profile_dir` lasts (between the
// bridge activation and the watcher's end).
bool is_profile_in_use(const std::filesystem::path& profile_dir);

}  // namespace kelvo::thunderstore
