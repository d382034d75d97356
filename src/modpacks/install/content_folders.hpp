#pragma once
// The content folders every new pack instance starts with.

#include <array>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::modpacks {

inline constexpr std::array<std::string_view, 6> kPackContentFolders = {
    "mods", "resourcepacks", "shaderpacks", "datapacks", "saves", "screenshots"};

// Creates the six folders in this order below `instance` (an existing one is
// kept with what it holds). The first failure stops: "The modpack folders
// could not be created."; folders made before it stay.
Status create_modpack_content_folders(const std::filesystem::path& instance);

}  // namespace kelvo::modpacks
