/*
 * Adds the modpack commands to the table through two registrars.
 */
#include "modpacks/commands.hpp"

namespace kelvo::modpacks {

void register_commands(CommandTable& table) {
  register_install_commands(table);
  register_export_commands(table);
}

}  // namespace kelvo::modpacks
