#pragma once
// The catalogue's window commands: search_content, get_content_project_detail,
// get_content_releases, resolve_content_install and download_instance_content
// (async), open_content_project (sync); the mod repairs' repair_minecraft_mod
// and undo_minecraft_mod_repair (async, content/repair.hpp).

#include "core/command.hpp"

namespace kelvo::content {

void register_commands(CommandTable& table);

// Removes the staging folders of mod repairs that a killed launcher left.
Status start(AppHandle& app);

}  // namespace kelvo::content
