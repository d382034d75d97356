#pragma once
// The commands of Minecraft versions, game files and Java runtimes.

#include "core/command.hpp"

namespace kelvo::launch {

// Adds `list_minecraft_versions` (async, no arguments: the release ids as a
// JSON array of strings) and `launch_instance` (launch_instance.hpp).
void register_commands(kelvo::CommandTable& table);

}  // namespace kelvo::launch
