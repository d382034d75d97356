/*
 * Turns the presence state into the JSON document that Discord displays, and maps game ids to
 * display names. The builder starts from the idle texts and the launcher's start time, overwrites
 * them when a game is running, and only then assembles the document, so both cases share one
 * layout.
 */
#include "discord_presence/activity.hpp"

#include <array>
#include <utility>

#include "core/endpoints.hpp"
#include "discord_presence/names.hpp"

namespace kelvo::discord_presence {

ActivitySite launcher_activity_site() {
  // Trailing slashes go first because both paths below bring their own: a site ending in "//"
  // still yields a single slash before "download".
  std::string site = endpoints::current().launcher_site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return {site + "/kelvo-icon.png", site + "/download"};
}

std::optional<json::Json> build_discord_activity(const PresenceState& state, const ActivitySite& site) {
  if (!state.settings.enabled) return std::nullopt;

  std::string details(kIdleDetails);
  std::string line(kIdleState);
  std::uint64_t start = state.launcherStartedAt;
  const RunningGame* shown = nullptr;
  // Picks the highest sequence whatever order the map iterates in: of 3, 7 and 5 the game with 7
  // is shown. With no games the pointer stays null and the idle values stand. It points into the
  // state, hence the lock the caller must hold throughout.
  for (const auto& [id, game] : state.runningGames)
    if (shown == nullptr || game.sequence > shown->sequence) shown = &game;
  if (shown != nullptr) {
    details = shown->displayName;
    line = std::string(kPlayingState);
    // The stored name passed the check once; it is checked again on its way
    // out, so nothing unchecked reaches Discord whatever filled the entry.
    if (state.settings.shareModpackName && shown->modpackName.has_value())
      if (auto name = sanitize_presence_name(*shown->modpackName)) line = std::move(*name);
    start = shown->startedAt;
  }

  json::Json assets = json::Json::object();
  assets["large_image"] = site.icon_url;
  assets["large_text"] = "Kelvo Launcher";
  json::Json button = json::Json::object();
  button["label"] = "Kelvo herunterladen";
  button["url"] = site.download_url;
  json::Json timestamps = json::Json::object();
  timestamps["start"] = start;

  json::Json activity = json::Json::object();
  activity["assets"] = std::move(assets);
  activity["buttons"] = json::Json::array({std::move(button)});
  activity["details"] = std::move(details);
  activity["instance"] = false;
  activity["state"] = std::move(line);
  activity["timestamps"] = std::move(timestamps);
  activity["type"] = 0;
  return activity;
}

std::string game_display_name(std::string_view id) {
  // Keep the size equal to the number of rows. Too many rows do not compile; too few leave empty
  // pairs at the end, and an empty id would then match one and return an empty name instead of the
  // fallback.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNames{{
      {"btd6", "Bloons TD 6"},
      {"repo", "R.E.P.O."},
      {"peak", "PEAK"},
      {"fivem", "GTA V \u00B7 FiveM"},
      {"sprocket", "Sprocket"},
      {"battlefront2", "Star Wars Battlefront II"},
      {"battlefront-2", "Star Wars Battlefront II"},
      {"lethal-company", "Lethal Company"},
      {"content-warning", "Content Warning"},
  }};
  for (const auto& [key, name] : kNames)
    if (key == id) return std::string(name);
  return std::string(kMinecraft);
}

}  // namespace kelvo::discord_presence
