#pragma once
// The Minecraft version and loader a server runs, as the player types them
// for a saved server and as a shared pack names them.

#include <string_view>

#include "core/error.hpp"

namespace kelvo::servers {

// The loaders a server can run, lower case.
inline constexpr std::string_view kServerLoaders[] = {"vanilla", "fabric", "forge", "quilt", "neoforge"};

// Nothing when `version` is 1 to 40 bytes of ASCII letters, digits, '.', '-'
// and '_', and `loader` lower-cased (ASCII) is one of kServerLoaders; else
// "Choose a valid Minecraft version and server modloader." Neither text is
// changed: a saved server keeps the loader as typed.
Status validate_version_and_loader(std::string_view version, std::string_view loader);

}  // namespace kelvo::servers
