#pragma once
// The in-game client bridge as a feature: the endpoint for the launcher's
// own client mod, started with the application, the window's two commands
// that open the forwarding path and deliver answers, and the client mod's
// settings.

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::bridge {

// complete_client_bridge_request, client_bridge_ready,
// get_kelvo_client_settings, set_kelvo_client_settings (all sync).
void register_commands(kelvo::CommandTable& table);

// Registers `ClientBridgeState` and starts the endpoint (unless a
// `BridgeOptions` state says not to listen); a failure aborts start-up.
Status start(AppHandle& app);
void stop(AppHandle& app);

}  // namespace kelvo::bridge
