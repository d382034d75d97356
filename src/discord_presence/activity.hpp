#pragma once
// What Discord shows: the activity document built from the presence state,
// and the display names of the games. Pure; no I/O.
//
//   {"assets": {"large_image": "https://…/kelvo-icon.png", "large_text": "Kelvo Launcher"},
//    "buttons": [{"label": "Kelvo herunterladen", "url": "https://…/download"}],
//    "details": "Minecraft", "instance": false, "state": "Playing with Kelvo",
//    "timestamps": {"start": 1767225600}, "type": 0}

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "discord_presence/state.hpp"

namespace kelvo::discord_presence {

inline constexpr std::string_view kIdleDetails = "In the launcher";
inline constexpr std::string_view kIdleState = "Ready to play";
inline constexpr std::string_view kPlayingState = "Playing with Kelvo";

// The launcher's web site addresses the activity links to.
struct ActivitySite {
  std::string icon_url;      // <site>/kelvo-icon.png
  std::string download_url;  // <site>/download
};
// The addresses under the configured launcher web site (core/endpoints).
ActivitySite launcher_activity_site();

// The activity for `state` (its lock held by the caller): nothing while
// presence is off; the launcher while no game runs; else the game started
// last, with its modpack name when sharing is on and the name passes
// `sanitize_presence_name` again.
std::optional<json::Json> build_discord_activity(const PresenceState& state, const ActivitySite& site);

// The game's name for an instance or game id, compared exactly; every other
// id (each Minecraft instance) is "Minecraft".
std::string game_display_name(std::string_view id);

inline constexpr std::string_view kMinecraft = "Minecraft";

}  // namespace kelvo::discord_presence
