// The list and prepare families: one entry per game, each bound to its
// game's row by its name.

#include <fmt/format.h>

#include "platform/scan.hpp"
#include "thunderstore/catalog_listing.hpp"
#include "thunderstore/commands.hpp"
#include "thunderstore/profile_prepare.hpp"

namespace kelvo::thunderstore {

namespace {

// Fails as a whole when the listing fails; an empty listing gives an empty array, not null.
Result<json::Json> list_catalog(const ThunderstoreGame& game) {
  KELVO_ASSIGN_OR_RETURN(auto items, list_thunderstore_catalog(game));
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Both arguments are read before any work starts, so a bad one returns its error with nothing
// prepared.
Result<json::Json> prepare_modpack(Call& call, const ThunderstoreGame& game) {
  KELVO_ASSIGN_OR_RETURN(auto profile_id, call.string("profileId"));
  KELVO_ASSIGN_OR_RETURN(auto package_ids, call.string_list("packageIds"));
  PrepareOptions options;
  // Without registered scan settings the defaults of PrepareOptions stand.
  if (auto settings = call.state<platform::ScanSettings>()) options.scan = *settings;
  KELVO_ASSIGN_OR_RETURN(auto result,
                         prepare_thunderstore_profile(call.app(), game, profile_id, std::move(package_ids), options));
  return to_json(result);
}

}  // namespace

// A command word "abc" gives list_abc_catalog and prepare_abc_modpack. The handlers capture the
// game pointer by value, since the loop variable is gone when they run; the row it points to must
// outlive the table.
void register_catalog_commands(CommandTable& table) {
  for (const ThunderstoreGame* game : kGames) {
    table.add_async(fmt::format("list_{}_catalog", game->command_word), {},
                    [game](Call&) { return list_catalog(*game); });
    table.add_async(fmt::format("prepare_{}_modpack", game->command_word),
                    {{"profileId", ArgKind::string}, {"packageIds", ArgKind::array}},
                    [game](Call& call) { return prepare_modpack(call, *game); });
  }
}

}  // namespace kelvo::thunderstore
