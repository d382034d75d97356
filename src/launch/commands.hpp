#pragma once
// The commands of the launch.

#include "core/command.hpp"

namespace kelvo::launch {

// Adds `launch_instance` (launch_instance.hpp).
void register_commands(kelvo::CommandTable& table);

}  // namespace kelvo::launch
