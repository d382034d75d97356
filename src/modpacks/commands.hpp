#pragma once
// The modpack commands of the window. The pack formats, archives and
// downloads, and what the catalogue needs of modpacks, sit beside this
// header; other features reach them through modpacks/modpacks.hpp.

#include "core/command.hpp"

namespace kelvo::modpacks {

void register_commands(CommandTable& table);
// Before the launcher's runtime is joined: installs waiting for the player's
// manual downloads end as cancelled, removing their staging folders.
void stop(AppHandle& app);

// Each family of pack jobs registers its own commands from its own file.
void register_install_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

}  // namespace kelvo::modpacks
