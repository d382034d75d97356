#pragma once
// The presence commands of the window, both synchronous:
// `configure_discord_presence` {enabled, shareModpackName} pushes the
// stored options, `get_discord_presence_status` answers the status record.
// Each finds the presence handle in the shared states.

#include "core/command.hpp"

namespace kelvo::discord_presence {

void register_commands(CommandTable& table);

// Start-up: the presence handle, the launch listener and the loop, with the
// options of this installation (its Discord application id). Never fails.
Status start(AppHandle& app);
// Shut-down: ends the loop so the runtime can join its thread.
void stop(AppHandle& app);

}  // namespace kelvo::discord_presence
