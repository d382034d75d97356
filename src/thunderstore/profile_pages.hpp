#pragma once
// A profile's folder in the file manager, and the removal of a profile. Each
// answers nothing or one sentence.

#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

// Creates the profile's folder when needed and opens it.
Status open_thunderstore_profile_folder(AppHandle& app, const ThunderstoreGame& game, std::string_view profile_id);
// Deletes the profile folder with its content; a missing one is fine.
// Refused while a modded run uses it: "<name> is running with this profile.
// Close the game before removing the profile."
Status remove_thunderstore_profile(AppHandle& app, const ThunderstoreGame& game, std::string_view profile_id);

}  // namespace kelvo::thunderstore
