#include "servers/commands.hpp"

namespace kelvo::servers {

void register_commands(CommandTable& table) { (void)table; }

}  // namespace kelvo::servers
