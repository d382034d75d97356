#pragma once
// The per-user folders of the platform. On Linux the local application data
// folder is $XDG_DATA_HOME (default ~/.local/share) and the roaming one
// $XDG_CONFIG_HOME (default ~/.config); both are joined with the application
// identifier. On Windows these would be LOCALAPPDATA and APPDATA.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::platform {

inline constexpr std::string_view kAppIdentifier = "dev.kelvo.launcher";

// The base folders, without the identifier. A relative value of the variable
// is ignored (XDG rules). Fail when neither the variable nor the home folder
// gives an absolute path.
Result<std::filesystem::path> local_app_data_folder();
Result<std::filesystem::path> roaming_app_data_folder();
// The user's cache: $XDG_CACHE_HOME, default ~/.cache (on Windows the
// temporary folder would serve).
Result<std::filesystem::path> cache_folder();

// local_app_data_folder() / kAppIdentifier. Creates nothing.
Result<std::filesystem::path> launcher_data_folder();
// roaming_app_data_folder() / kAppIdentifier. Creates nothing.
Result<std::filesystem::path> launcher_roaming_folder();

// Creates the folder (and parents) and sets it to 0700 when it was created.
Status ensure_private_folder(const std::filesystem::path& folder);

// Narrows an existing folder that other users may enter or read (any group
// or other bit) to 0700, so the secrets kept in it are not left in a folder
// an older install or a copy made wider. A folder already private is left
// alone. Fails with "The launcher data folder could not be made private
// (<reason>)." when the mode cannot be changed.
Status narrow_to_private_folder(const std::filesystem::path& folder);

// The user's home folder: HOME when absolute, else the user database.
Result<std::filesystem::path> home_folder();

}  // namespace kelvo::platform
