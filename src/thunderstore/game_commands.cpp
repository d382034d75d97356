#include "thunderstore/commands.hpp"

namespace kelvo::thunderstore {

void register_game_commands(CommandTable& table) { (void)table; }

}  // namespace kelvo::thunderstore
