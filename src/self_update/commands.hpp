#pragma once
// The launcher's self-update commands: check_launcher_update,
// download_launcher_update, install_launcher_update and
// take_launcher_update_result.

#include <functional>

#include "core/command.hpp"

namespace kelvo::self_update {

void register_commands(CommandTable& table);

// How install_launcher_update asks the application to exit once the
// hand-off runs: by default a SIGTERM to this process, which the window and
// headless mode answer by closing. Tests replace it.
void set_exit_request_for_testing(std::function<void()> request);

}  // namespace kelvo::self_update
