#pragma once
// The Bloons TD 6 commands. Detection and the quick mods-folder commands run
// on the calling thread; the commands that scan, download or unpack (the
// import, the rescan, the mod list with its digests, the launch, the repair,
// the installs and the submissions) run on the worker pool, and those that
// change the game folder or its runtime hold the game's operation lock
// (managed_runtime.hpp), so a scanner that takes its time never stalls the
// window and two of them never interleave.

#include <vector>

#include "core/command.hpp"
#include "core/staging.hpp"

namespace kelvo::btd6 {

void register_commands(CommandTable& table);

// Takes away the bridge files a modded run left in the game folder when its
// launcher died during the game (recover_bridge_files). Never fails.
Status start(AppHandle& app);

// `security/quarantine`: the private copies that imports, downloads and
// installs of BTD6 and Sprocket mods scan before anything reaches a game.
std::vector<fs::StagingPlace> staging_places();

}  // namespace kelvo::btd6
