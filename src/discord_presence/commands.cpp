/*
 * Connects the window's two presence commands and the application's start and stop to the presence
 * service. The commands keep nothing themselves: they look up the shared handle on every call and
 * answer with a sentence when it is null.
 */
#include "discord_presence/commands.hpp"

#include "discord_presence/service.hpp"
#include "discord_presence/state.hpp"

namespace kelvo::discord_presence {
namespace {

// configure_discord_presence {enabled, shareModpackName} → null
Result<json::Json> configure_discord_presence(Call& call) {
  // Both arguments are read before the handle is looked up, so a bad argument is reported first
  // and the settings are replaced only as a complete pair.
  KELVO_ASSIGN_OR_RETURN(bool enabled, call.boolean("enabled"));
  KELVO_ASSIGN_OR_RETURN(bool share, call.boolean("shareModpackName"));
  auto handle = call.state<PresenceHandle>();
  if (handle == nullptr) return fail(std::string(kSettingsUnavailable));
  KELVO_TRY(handle->configure(PresenceSettings{enabled, share}));
  return answer_null();
}

// get_discord_presence_status {} → {state, message}
Result<json::Json> get_discord_presence_status(Call& call) {
  auto handle = call.state<PresenceHandle>();
  if (handle == nullptr) return fail(std::string(kStatusUnavailable));
  KELVO_ASSIGN_OR_RETURN(auto status, handle->status());
  return to_json(status);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add_sync("configure_discord_presence",
                 {{"enabled", ArgKind::boolean}, {"shareModpackName", ArgKind::boolean}},
                 configure_discord_presence);
  table.add_sync("get_discord_presence_status", {}, get_discord_presence_status);
}

Status start(AppHandle& app) {
  std::filesystem::path folder;
  // An unresolved data folder is no reason to stop: the path stays empty and presence starts with
  // whatever options that yields.
  if (auto resolved = app.resolve_launcher_data_folder(); resolved.has_value()) folder = *resolved;
  start_discord_presence(app, configured_presence_options(folder));
  return ok();
}

void stop(AppHandle& app) { stop_discord_presence(app); }

}  // namespace kelvo::discord_presence
