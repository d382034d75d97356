#pragma once
// The web pages of a Thunderstore game: its Steam store page, its community
// page and one package page on Thunderstore, each through the desktop's
// handlers. Each answers nothing or one sentence.

#include <string_view>

#include "core/error.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

// steam://store/<steam_app_id>.
Status open_game_store_page(const ThunderstoreGame& game);
// https://thunderstore.io/c/<community_slug>/.
Status open_thunderstore_community_page(const ThunderstoreGame& game);
// A package page of this game's community only: after parsing (scheme and
// host lower-cased, dot segments of the path resolved) the scheme must be
// https, the host exactly Thunderstore's, and the path start with
// /c/<community_slug>/p/ (letter case counts); the normalised address is
// what opens. "The Thunderstore URL is invalid." when it does not parse,
// "Only <name> package pages on Thunderstore can be opened." otherwise.
Status open_thunderstore_package_page(const ThunderstoreGame& game, std::string_view url);
}  // namespace kelvo::thunderstore
