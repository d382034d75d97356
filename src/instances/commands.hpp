#pragma once
// The commands of Minecraft instances and their installed content.

#include "core/command.hpp"

namespace kelvo::instances {

// Adds create_instance_structure, list_instance_content,
// import_instance_content, remove_instance_content,
// set_instance_content_enabled, set_instance_icon, open_instance_folder,
// open_instance_content_folder and open_launcher_data_folder (synchronous) and
// provision_kelvo_profile (asynchronous).
void register_commands(CommandTable& table);

}  // namespace kelvo::instances
