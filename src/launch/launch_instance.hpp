#pragma once
// `launch_instance`: from the window's click to a running game. In order:
// the instance id and game version are checked, "preparing" is sent, the
// signed-in account is taken (its session renewed when needed) and must own
// the game, the version with its loader is installed and verified, a Java of
// the version's major release is found or installed, the instance folder is
// made, the instance lease is taken (refused while a mod repair runs), the
// shared Minecraft settings are merged in unless the player turned that off,
// the command line is built and the game started. The answer comes as soon
// as the game runs; its end is reported later by the monitor.
//
// Progress goes out as "download-progress" under "launch-" + the instance id:
// 1 account, 5..86 version install, 88 Java (88..97 when a runtime is
// installed), 98 start, 100 running.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/state.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "launch/game_process.hpp"

namespace kelvo::launch {

inline constexpr std::string_view kSessionExpired = "Your Microsoft session has expired. Please sign in again.";

// The arguments of `launch_instance`.
struct LaunchRequest {
  std::string instanceId;
  std::string gameVersion;
  std::string loader;
  std::uint8_t memoryGb = 0;
  std::optional<bool> syncSettings;  // absent: true
};

// Runs the whole launch; answers once the game runs, or with the sentence of
// the step that failed.
Result<LaunchResult> launch_instance(AppHandle& app, auth::AuthState& auth,
                                     const LaunchRequest& request);

// Adds `launch_instance` {instanceId, gameVersion, loader: texts; memoryGb:
// 0..255; syncSettings: optional boolean}, asynchronous.
void register_launch_commands(CommandTable& table);

}  // namespace kelvo::launch
