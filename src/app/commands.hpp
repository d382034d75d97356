#pragma once
// The one table of every command the window can call.

#include <memory>

#include "core/command.hpp"

namespace kelvo::app {

// Builds the table from every feature's register_commands.
std::shared_ptr<const CommandTable> build_command_table();

}  // namespace kelvo::app
