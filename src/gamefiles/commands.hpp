#pragma once
// The commands of Minecraft versions and game files.

#include "core/command.hpp"

namespace kelvo::gamefiles {

// Adds `list_minecraft_versions` (async, no arguments: the release ids as a
// JSON array of strings).
void register_commands(kelvo::CommandTable& table);

}  // namespace kelvo::gamefiles
