#pragma once
// The launcher's self-update commands: check_launcher_update,
// download_launcher_update, install_launcher_update and
// take_launcher_update_result.

#include <functional>

#include "core/command.hpp"

namespace kelvo::self_update {

void register_commands(CommandTable& table);

// How install_launcher_update asks the window or headless mode to exit once
// the hand-off runs: by default a SIGTERM to this process, which both answer
// by closing. Tests replace it.
void set_exit_request_for_testing(std::function<void()> request);

// Marks this process as the terminal door (`invoke`): an update then answers,
// is not followed by a SIGTERM and starts no launcher afterwards; the door
// ends its session once `update_handed_off()` says the hand-off waits for it.
void set_terminal_door();
bool update_handed_off();

}  // namespace kelvo::self_update
