/*
 * Leaves the command table as it was given: registering here adds no command.
 */
#include "modpacks/commands.hpp"

namespace kelvo::modpacks {

void register_install_commands(CommandTable& table) { (void)table; }

}  // namespace kelvo::modpacks
