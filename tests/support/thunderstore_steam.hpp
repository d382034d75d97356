#pragma once
// The Thunderstore games in a fake Steam: each one's manifest, executable and
// Proton prefix in one library.

#include <filesystem>
#include <string>

#include "support/fake_steam.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::testing {

// Installs every Thunderstore game into `library` at build `build`.
inline void install_thunderstore_games(FakeSteam& steam, const std::filesystem::path& library,
                                       const std::string& build) {
  for (const thunderstore::ThunderstoreGame* game : thunderstore::kGames) {
    steam.add_manifest(library, std::string(game->steam_app_id), std::string(game->steam_folder), build);
    steam.add_game(library, std::string(game->steam_folder), std::string(game->executable_name));
    steam.add_compat_data(library, std::string(game->steam_app_id));
  }
}

}  // namespace kelvo::testing
