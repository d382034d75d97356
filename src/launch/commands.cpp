/*
 * Hands the command table on to register_launch_commands, which fills it.
 */
#include "launch/commands.hpp"

#include "launch/launch_instance.hpp"

namespace kelvo::launch {

void register_commands(kelvo::CommandTable& table) { register_launch_commands(table); }

}  // namespace kelvo::launch
