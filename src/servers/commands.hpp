#pragma once
// The remote server commands of the window. The checks of a server's input
// sit beside this header; other features reach them through
// servers/server_versions.hpp.

#include "core/command.hpp"

namespace kelvo::servers {

void register_commands(CommandTable& table);

}  // namespace kelvo::servers
