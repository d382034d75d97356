#include "bridge/commands.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "bridge/client_settings.hpp"
#include "bridge/server.hpp"
#include "bridge/state.hpp"

namespace kelvo::bridge {

namespace {

// The running endpoint, kept for the stop.
struct BridgeRuntime {
  std::mutex mutex;
  std::unique_ptr<BridgeServer> server;
};

std::shared_ptr<ClientBridgeState> bridge_state(AppHandle& app) {
  auto state = app.state<ClientBridgeState>();
  if (!state) {
    state = std::make_shared<ClientBridgeState>();
    app.states().manage(state);
  }
  return state;
}

// complete_client_bridge_request {id, response} → null
Result<json::Json> complete_request(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto id, call.string("id"));
  KELVO_ASSIGN_OR_RETURN(auto response, call.any("response"));
  if (auto state = call.state<ClientBridgeState>()) complete_client_bridge_request(*state, id, std::move(response));
  return answer_null();
}

// client_bridge_ready {ready} → null
Result<json::Json> set_ready(Call& call) {
  KELVO_ASSIGN_OR_RETURN(bool ready, call.boolean("ready"));
  if (auto state = call.state<ClientBridgeState>()) state->set_ready(ready);
  return answer_null();
}

// get_kelvo_client_settings {instanceId} → KelvoClientSettings
Result<json::Json> get_settings(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto settings, get_kelvo_client_settings(call.app(), id));
  return to_json(settings);
}

// set_kelvo_client_settings {instanceId, settings} → null
Result<json::Json> set_settings(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto value, call.any("settings", false));
  // Read again through the strict reader, which takes the object or the
  // array of the eleven values in order.
  auto doc = json::parse(json::to_compact(value));
  if (!doc.has_value()) return fail(call.argument_error("settings", doc.error().message));
  auto record = doc->root().as_record_or_array(client_settings_fields());
  if (!record.has_value()) return fail(call.argument_error("settings", record.error().message));
  auto settings = read_client_settings(*record);
  if (!settings.has_value()) return fail(call.argument_error("settings", settings.error().message));
  KELVO_TRY(set_kelvo_client_settings(call.app(), id, *settings));
  return answer_null();
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add_sync("complete_client_bridge_request", {{"id", ArgKind::string}, {"response", ArgKind::any}},
                 complete_request);
  table.add_sync("client_bridge_ready", {{"ready", ArgKind::boolean}}, set_ready);
  table.add_sync("get_kelvo_client_settings", {{"instanceId", ArgKind::string}}, get_settings);
  table.add_sync("set_kelvo_client_settings", {{"instanceId", ArgKind::string}, {"settings", ArgKind::any}},
                 set_settings);
}

Status start(AppHandle& app) {
  auto state = bridge_state(app);
  auto options = app.state<BridgeOptions>();
  if (options && !options->listen) return ok();
  auto runtime = app.state<BridgeRuntime>();
  if (!runtime) {
    runtime = std::make_shared<BridgeRuntime>();
    app.states().manage(runtime);
  }
  auto server = BridgeServer::start(app, state, options ? options->timings : BridgeTimings{});
  if (!server.has_value()) {
    // A profile folder the bridge will not write through (a link planted
    // there, or made by hand) leaves the in-game features off, not the
    // whole launcher: the rest starts, and the reason is logged.
    if (!server.error().message.starts_with(kConfigFolderSentencePrefix)) return fail(std::move(server).error());
    const std::string line = fmt::format("kelvo-launcher: the client bridge is off: {}\n", server.error().message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return ok();
  }
  std::lock_guard lock(runtime->mutex);
  runtime->server = std::move(*server);
  return ok();
}

void stop(AppHandle& app) {
  auto runtime = app.state<BridgeRuntime>();
  if (!runtime) return;
  std::unique_ptr<BridgeServer> server;
  {
    std::lock_guard lock(runtime->mutex);
    server = std::move(runtime->server);
  }
}

}  // namespace kelvo::bridge
