#pragma once
// The mod repairs' window commands: repair_minecraft_mod and
// undo_minecraft_mod_repair (async, repairs/repair.hpp). A repair settles a
// compatibility warning that diagnostics found, with a release the catalogue
// (content) resolves and downloads, so this feature builds on both.

#include "core/command.hpp"

namespace kelvo::repairs {

void register_commands(CommandTable& table);

// Removes the staging folders of mod repairs that a killed launcher left.
Status start(AppHandle& app);

}  // namespace kelvo::repairs
