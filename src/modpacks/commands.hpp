#pragma once
// The modpack commands of the window. What every pack job and the catalogue
// share (pack records, limits, paths, provider requests and downloads) sits
// beside this header; the pack formats, archives and the install and import
// jobs are in install/, the exports and code snapshots in export/. Other
// features reach them through modpacks/modpacks.hpp. Modpack updates are a
// feature of their own (modpack_updates) that builds on these.

#include "core/command.hpp"

namespace kelvo::modpacks {

void register_commands(CommandTable& table);
// Before the launcher's runtime is joined: installs waiting for the player's
// manual downloads end as cancelled, removing their staging folders.
void stop(AppHandle& app);

// Each family of pack jobs registers its own commands from its own file.
void register_install_commands(CommandTable& table);
void register_export_commands(CommandTable& table);

}  // namespace kelvo::modpacks
