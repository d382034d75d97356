#pragma once
// The deployment commands of the window: preview, install, restore and
// one-click deployment of an instance's mods and configuration to a saved
// server (see deploy/deploy_commands.hpp).

#include "core/command.hpp"

namespace kelvo::deploy {

void register_commands(CommandTable& table);

}  // namespace kelvo::deploy
