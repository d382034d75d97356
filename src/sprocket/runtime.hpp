#pragma once
// Sprocket's copy of the managed MelonLoader runtime (game id "sprocket",
// pinned 0.7.3): a repair throws the launcher's copy away and installs it
// afresh; a removal deletes from the game folder the bridge files that still
// hold the launcher's bytes and then the launcher's copy. Neither touches the
// player's mods, the game's own "MelonLoader" or the Sprocket data folder.

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::sprocket {

// Errors: the runtime folder's, "Could not reset the Kelvo mod runtime: …",
// the install's.
Status repair_sprocket_runtime(const AppHandle& app);
// Errors: the runtime folder's, the digest's, "Could not remove the Kelvo mod
// bridge: …", "Could not remove the Kelvo mod runtime: …".
Status remove_sprocket_runtime(const AppHandle& app);

}  // namespace kelvo::sprocket
