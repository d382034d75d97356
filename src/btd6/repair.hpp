#pragma once
// The way out when the private runtime or the Mod Helper is broken: delete
// the game's runtime folder, install the pinned runtime again and the Mod
// Helper afresh. The game's mods and its folder stay as they are.

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::btd6 {

// Errors: "Install Bloons TD 6 through Steam first.", "The private BTD6
// runtime could not be reset: <system text>", the runtime install's and the
// Mod Helper install's sentences.
Status repair_btd6_runtime(const AppHandle& app);

}  // namespace kelvo::btd6
