#include "thunderstore/commands.hpp"

namespace kelvo::thunderstore {

void register_commands(CommandTable& table) {
  register_game_commands(table);
  register_catalog_commands(table);
}

}  // namespace kelvo::thunderstore
