/*
 * Joins the game and catalogue families into one registration call and derives each game's staging
 * folder, a relative path, from its row in kGames.
 */
#include "thunderstore/commands.hpp"

#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

std::vector<fs::StagingPlace> staging_places() {
  std::vector<fs::StagingPlace> places;
  for (const ThunderstoreGame* game : kGames)
    places.push_back({std::filesystem::path(std::string(game->data_folder)) / "profiles", 0});
  return places;
}

void register_commands(CommandTable& table) {
  register_game_commands(table);
  register_catalog_commands(table);
}

}  // namespace kelvo::thunderstore
