#pragma once
// The Sprocket commands. Every command that touches the disk runs on the
// worker pool, never the window's thread, and holds the one Sprocket lock
// (the game's operation lock of the managed runtime, so a runtime repair, a
// mod import, a launch's preparation, a backup, a restore and a blueprint
// edit never interleave). The launch takes the lock itself, for its
// preparation only: the watcher's clean-up takes it again when the game ends.

#include <vector>

#include "core/command.hpp"
#include "core/staging.hpp"

namespace kelvo::sprocket {

void register_commands(CommandTable& table);

// The mod import's quarantined copies share BTD6's quarantine folder.
std::vector<fs::StagingPlace> staging_places();

}  // namespace kelvo::sprocket
