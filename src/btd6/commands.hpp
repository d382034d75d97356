#pragma once
// The Bloons TD 6 commands. Detection and the quick mods-folder commands run
// on the calling thread; the commands that scan, download or unpack (the
// import, the rescan, the mod list with its digests, the launch, the repair,
// the installs and the submissions) run on the worker pool, and those that
// change the game folder or its runtime hold the game's operation lock
// (managed_runtime.hpp), so a scanner that takes its time never stalls the
// window and two of them never interleave.

#include "core/command.hpp"

namespace kelvo::btd6 {

void register_commands(CommandTable& table);

}  // namespace kelvo::btd6
