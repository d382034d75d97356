#pragma once
// The 36 Thunderstore commands: nine families, one entry per game, each bound
// to its game's row. The game side (detection, launch, pages, removal) and the
// catalogue side (listing, profile preparation) register their own families.

#include "core/command.hpp"

namespace kelvo::thunderstore {

void register_commands(CommandTable& table);

// detect, launch, the four page openers and profile removal.
void register_game_commands(CommandTable& table);
// list catalogue and prepare.
void register_catalog_commands(CommandTable& table);

}  // namespace kelvo::thunderstore
