#pragma once
// The catalogue's window commands: search_content, get_content_project_detail,
// get_content_releases, resolve_content_install and download_instance_content
// (async), open_content_project (sync). The mod repairs, which download
// through the catalogue, are a feature of their own (repairs).

#include "core/command.hpp"

namespace kelvo::content {

void register_commands(CommandTable& table);

}  // namespace kelvo::content
