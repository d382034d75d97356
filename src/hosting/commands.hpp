#pragma once
// The commands of local world hosting, and the feature's start and stop: the
// one `HostState` is registered at start, and a launcher that closes while a
// world is hosted stops the server first (asked to stop, then ended after
// the stop grace).

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::hosting {

// get_host_server_settings, save_host_server_settings (sync);
// get_hosted_world_status, get_host_console, send_host_console_command,
// stop_hosted_world (sync); start_hosted_world (async).
void register_commands(kelvo::CommandTable& table);

Status start(AppHandle& app);
void stop(AppHandle& app);

}  // namespace kelvo::hosting
