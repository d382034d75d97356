#pragma once
// The commands of mod diagnostics.

#include "core/command.hpp"

namespace kelvo::diagnostics {

// Adds check_instance_compatibility {instanceId, gameVersion, loader},
// get_minecraft_crash_help {instanceId} and scan_instance_mods {instanceId},
// all asynchronous; their blocking work runs on the blocking pool.
void register_commands(CommandTable& table);

}  // namespace kelvo::diagnostics
