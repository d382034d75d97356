#pragma once
// The "launch-status" events of the games started from a Steam library
// (Thunderstore games, Bloons TD 6, Sprocket): one payload form for the
// window and Discord presence.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/command.hpp"

namespace kelvo::steam {

inline constexpr std::string_view kLaunchStatusEvent = "launch-status";

// Sends {instanceId, status, detail, exitCode}; a lost event changes nothing
// of the run, so a failed send is not reported.
void emit_launch_status(AppHandle& app, std::string_view game_id, std::string_view status,
                        std::string_view detail, std::optional<std::int32_t> exit_code = std::nullopt);

}  // namespace kelvo::steam
