#pragma once
// The sign-in commands of the window: `begin_microsoft_login`,
// `complete_microsoft_login`, `get_active_account` and `sign_out`. All run on
// the worker pool; each finds `AuthState` in the shared states.

#include "core/command.hpp"

namespace kelvo::auth {

void register_commands(CommandTable& table);

// Start-up: registers the sign-in state (AuthState) as shared state.
Status start(AppHandle& app);
// Shut-down: cancels a sign-in still waiting for its browser callback, which
// would otherwise hold a worker for minutes and delay exit.
void stop(AppHandle& app);

}  // namespace kelvo::auth
