#pragma once
// The commands of the FiveM server feature, and its start and stop: the one
// `FiveMState` is registered at start, and a server still running when the
// launcher closes is ended with its process group.

#include "core/command.hpp"
#include <vector>

#include "core/error.hpp"
#include "core/staging.hpp"

namespace kelvo::fivem {

// get_fivem_settings, save_fivem_settings, set_fivem_unlock_all,
// get_fivem_status, stop_fivem_server, get_fivem_console,
// send_fivem_console_command, get_fivem_resources,
// set_fivem_resource_enabled, remove_fivem_resource,
// open_fivem_resource_folder, join_fivem_server, open_fivem_download,
// open_fivem_key_portal, open_fivem_tailscale_setup (sync);
// start_fivem_server, install_fivem_server, import_fivem_resource (async).
void register_commands(kelvo::CommandTable& table);

Status start(AppHandle& app);
void stop(AppHandle& app);

// `fivem`: an installation's and a resource import's staging folders.
std::vector<fs::StagingPlace> staging_places();

}  // namespace kelvo::fivem
