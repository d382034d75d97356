#pragma once
// The 36 Thunderstore commands: nine families, one entry per game, each bound
// to its game's row. The game side (detection, launch, pages, removal) and the
// catalogue side (listing, profile preparation) register their own families.

#include <vector>

#include "core/command.hpp"
#include "core/staging.hpp"

namespace kelvo::thunderstore {

void register_commands(CommandTable& table);

// Each game's `profiles` folder: the preparations' staging folders.
std::vector<fs::StagingPlace> staging_places();

// detect, launch, the four page openers and profile removal.
void register_game_commands(CommandTable& table);
// list catalogue and prepare.
void register_catalog_commands(CommandTable& table);

}  // namespace kelvo::thunderstore
